/*
 * Keeps the synchronization counters that one host holds about its neighbours in the replication
 * tree: at most one parent record and a list of replica records, with entries indexed by root
 * directory number. Replica events go through _update, which finds the entry under the lock _cs
 * and runs a small function on it, while received data goes straight to the parent's entries.
 * Records are built from the scenario or read from XML; without them events change nothing. Whole
 * holders can also be copied, compared, subtracted, dumped and written to XML.
 */
#include "stats/sync_stats_holder.h"

#include <string>

#include "scenario_conf/scenario_conf.h"
#include "host_records.h"
#include "stats_xml.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

using namespace stats_xml_n;

namespace {

// The fields file_name and changed, which are also set on these records, take no part, so holders
// that differ just in them count as equal.
bool same(const synch_root_dir_short_stat_data_s& a, const synch_root_dir_short_stat_data_s& b) {
  return a.state == b.state && a.synch_byte == b.synch_byte && a.synch_file == b.synch_file;
}

bool same(const synch_root_dir_stat_data_s& a, const synch_root_dir_stat_data_s& b) {
  return a.state == b.state && a.init_time == b.init_time && a.past_time == b.past_time &&
         a.total_byte == b.total_byte && a.saved_byte == b.saved_byte && a.synch_byte == b.synch_byte &&
         a.to_send_byte == b.to_send_byte && a.failed_byte == b.failed_byte &&
         a.completed_num_files == b.completed_num_files && a.total_num_files == b.total_num_files &&
         a.saved_num_files == b.saved_num_files && a.synch_file == b.synch_file && a.failed_file == b.failed_file &&
         a.orig_synch_byte == b.orig_synch_byte && a.mapped_num_files == b.mapped_num_files;
}

// The sizes are compared first because the loop indexes b by a's size.
template <class V>
bool same_records(const V& a, const V& b) {
  if (a.size() != b.size() || a.host_index != b.host_index) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

// The children of a parent or replica element: "RootDir" numbered from 0.
template <class V, class Make>
bool read_root_dirs(V& records, xml_item_c* item, Make make) {
  ZKTR_ENTRY("synch_stats_holder_c::read_root_dirs");
  bool ok = true;
  // Follows the position in the document, not the number of records stored, as it also advances
  // past a refused element. With IDs 0, 5, 2 the second element fails; the third matches n = 2 but
  // lands at index 1, and the result is false.
  uint64_t n = 0;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item(), ++n) {
    // The number is taken from the first attribute whatever its name, so a writer must put it
    // before the others.
    if (!c->name_equals("RootDir") || c->attribute_count() == 0 || c->attribute_at(0)->as_uint64() != n) {
      ZKTR_PRINT(TR_ERROR, "Invalid XML item \"%s\"\n", start_tag(c).c_str());
      ok = false;
      continue;
    }
    // The record is added before it is read, so one that fails stays in the list and turns the
    // result to false.
    records.push_back(make());
    if (!records.back().from_xml(c)) ok = false;
  }
  return ok;
}

}  // namespace

bool synch_stats_holder_c::synch_papa_stat_data_c::from_xml(xml_item_c* item) {
  return read_root_dirs(*this, item, [] { return synch_root_dir_short_stat_data_s(); });
}

// This record type is built from a path, here empty, which is why the reader takes a maker
// function.
bool synch_stats_holder_c::synch_kid_stat_data_c::from_xml(xml_item_c* item) {
  return read_root_dirs(*this, item, [] { return synch_root_dir_stat_data_s(std::string()); });
}

synch_stats_holder_c::synch_stats_holder_c(scenario_conf_c* conf, uint64_t host_index)
    : _own_host(host_index) {
  ZKTR_ENTRY("synch_stats_holder_c::synch_stats_holder_c");
  if (!conf) return;
  if (!conf->_check_mixed_tree(nullptr)) {
    ZKTR_PRINT(TR_ERROR, "%s\n", "VKF tree is missing");
    return;
  }
  // Index 0 stands for no host, here and as the end of the loop over the children.
  if (uint64_t parent = conf->parent_host_index(host_index)) {
    _papa = std::make_unique<synch_papa_stat_data_c>();
    _papa->host_index = parent;
  }
  for (uint64_t kid = conf->first_child_host_index(host_index); kid; kid = conf->next_sibling_host_index(kid)) {
    _kids.emplace_back();
    _kids.back().host_index = kid;
  }
  // The parent and replica records must exist before this loop, which gives each of them an entry
  // for root i at index i. The path is the one on this host, for the replica entries too.
  const uint64_t roots = conf->master_root_dir_count();
  for (uint64_t i = 0; i < roots; ++i) {
    const std::string path = conf->get_root_dir_path(i, host_index);
    if (_papa) _papa->emplace_back(path);
    for (auto& k : _kids) k.emplace_back(path);
  }
}

synch_stats_holder_c& synch_stats_holder_c::operator=(const synch_stats_holder_c& other) {
  if (&other == this) return *this;
  // The other holder's records are copied before the own lock is taken, so the moves below touch
  // nothing of the other holder.
  auto theirs = copy_host_records(other._cs, other._papa, other._kids);
  mtk_lock_c l(&_cs);
  _own_host = other._own_host;
  _papa = std::move(theirs.papa);
  _kids = std::move(theirs.kids);
  return *this;
}

bool synch_stats_holder_c::operator==(const synch_stats_holder_c& other) const {
  if (&other == this) return true;
  // The comparison uses a copy of the other's records, so under concurrent updates the two sides
  // may stem from slightly different moments. The own host index is not compared.
  const auto theirs = copy_host_records(other._cs, other._papa, other._kids);
  const auto& papa = theirs.papa;
  const auto& kids = theirs.kids;
  mtk_lock_c l(&_cs);
  // Negating both pointers makes them booleans, so the first test is true when just one side has a
  // parent. Past it, a parent in the copy implies one here, and both can be dereferenced.
  if (!papa != !_papa || (papa && !same_records(*papa, *_papa))) return false;
  if (kids.size() != _kids.size()) return false;
  for (size_t i = 0; i < kids.size(); ++i)
    if (!same_records(kids[i], _kids[i])) return false;
  return true;
}

// The own host index survives, so events naming this host are still dropped without a trace.
void synch_stats_holder_c::clean() {
  mtk_lock_c l(&_cs);
  _papa.reset();
  _kids.clear();
}

// The caller must hold _cs and use the pointer only while holding it, since it points into a
// vector that assignment, clean and from_xml replace.
synch_root_dir_stat_data_s* synch_stats_holder_c::_get_root_dir_stat_data(uint64_t host, uint32_t root) {
  ZKTR_ENTRY("synch_stats_holder_c::_get_root_dir_stat_data");
  // Parent entries are of the short type, which this function cannot return.
  if (_papa && _papa->host_index == host) return nullptr;
  // Without a trace too: an error line per received event flooded the replica's log.
  if (_own_host != 0 && host == _own_host) return nullptr;
  for (auto& k : _kids)
    if (k.host_index == host) {
      // A known host with a root past its end is traced like an unknown host: with 2 entries, root
      // 2 gives null.
      if (root < k.size()) return &k[root];
      break;
    }
  ZKTR_PRINT(TR_ERROR, "Unable to find root dir. %u of host #%d\n", root, static_cast<int>(host));
  return nullptr;
}

// Lookup and change happen under one lock, so no other method can replace the records between
// them. The function runs at once, which is why the lambdas may capture their arguments by
// reference. When no entry is found, the event is dropped and the caller is not told.
template <class F>
void synch_stats_holder_c::_update(uint64_t host, uint32_t root, F&& f) {
  mtk_lock_c l(&_cs);
  if (synch_root_dir_stat_data_s* r = _get_root_dir_stat_data(host, root)) f(*r);
}

void synch_stats_holder_c::file_compared(uint64_t host, uint32_t root, const char* path) {
  _update(host, root, [&](auto& r) { r.file_compared(path); });
}
void synch_stats_holder_c::add_compared_bytes(uint64_t host, uint32_t root, const char* path, int64_t bytes,
                                              bool equal) {
  _update(host, root, [&](auto& r) { r.add_compared_bytes(path, bytes, equal); });
}
void synch_stats_holder_c::file_failed(uint64_t host, uint32_t root, const char* path, int64_t size) {
  _update(host, root, [&](auto& r) { r.file_failed(path, size); });
}
void synch_stats_holder_c::file_to_send(uint64_t host, uint32_t root, const char* path) {
  _update(host, root, [&](auto& r) { r.file_to_send(path); });
}
void synch_stats_holder_c::switch_to_whole_file(uint64_t host, uint32_t root, const char* path, int64_t size,
                                                int64_t to_send_before) {
  _update(host, root, [&](auto& r) { r.switch_to_whole_file(path, size, to_send_before); });
}
void synch_stats_holder_c::file_identical(uint64_t host, uint32_t root, const char* path, int64_t size) {
  _update(host, root, [&](auto& r) { r.file_identical(path, size); });
}
void synch_stats_holder_c::file_saved(uint64_t host, uint32_t root, const char* path, bool not_finished) {
  _update(host, root, [&](auto& r) { r.file_saved(path, not_finished); });
}
void synch_stats_holder_c::update_overall_data(uint64_t host, uint32_t root, uint64_t files, int64_t bytes,
                                               bool equal, const char* path) {
  _update(host, root, [&](auto& r) { r.update_overall_data(files, bytes, equal, path); });
}
void synch_stats_holder_c::file_sent(uint64_t host, uint32_t root, const char* path, int64_t size, bool failed) {
  _update(host, root, [&](auto& r) { r.file_sent(path, size, failed); });
}
void synch_stats_holder_c::add_finished_files(uint64_t host, uint32_t root, uint64_t count, bool failed) {
  _update(host, root, [&](auto& r) { r.add_finished_files(count, failed); });
}
void synch_stats_holder_c::file_acknowledged(uint64_t host, uint32_t root, const char* path, int64_t bytes,
                                             bool finished) {
  _update(host, root, [&](auto& r) { r.file_acknowledged(path, bytes, finished); });
}
void synch_stats_holder_c::add_sent_bytes(uint64_t host, uint32_t root, const char* path, int64_t bytes,
                                          std::optional<int64_t> second) {
  _update(host, root, [&](auto& r) { r.add_sent_bytes(path, bytes, second); });
}
void synch_stats_holder_c::finish_root_dir(uint64_t host, uint32_t root, bool keep_file_states) {
  _update(host, root, [&](auto& r) { r.finish(keep_file_states); });
}

// The entry is copied under the lock, so the caller can read it afterwards without one. The parent
// and the own host give nullopt, as an unknown host does.
std::optional<synch_root_dir_stat_data_s> synch_stats_holder_c::get_overall_data(uint64_t host, uint32_t root) {
  mtk_lock_c l(&_cs);
  if (synch_root_dir_stat_data_s* r = _get_root_dir_stat_data(host, root)) return *r;
  return std::nullopt;
}

void synch_stats_holder_c::add_found_file(uint32_t root, const char* path, int64_t size) {
  ZKTR_ENTRY("synch_stats_holder_c::add_found_file");
  mtk_lock_c l(&_cs);
  // The file is counted for every replica that has this root. One without it is traced and the
  // others still get the file; a replica with no entries shows last = -1.
  for (auto& k : _kids) {
    if (root < k.size())
      k[root].add_found_file(path, size);
    else
      ZKTR_PRINT(TR_ERROR, "array_ct(last = %d), received index %d\n", static_cast<int>(k.size()) - 1,
                 static_cast<int>(root));
  }
}

void synch_stats_holder_c::add_found_files(uint32_t root, uint64_t files, int64_t bytes) {
  ZKTR_ENTRY("synch_stats_holder_c::add_found_files");
  mtk_lock_c l(&_cs);
  for (auto& k : _kids) {
    if (root < k.size())
      k[root].add_found_files(files, bytes);
    else
      ZKTR_PRINT(TR_ERROR, "array_ct(last = %d), received index %d\n", static_cast<int>(k.size()) - 1,
                 static_cast<int>(root));
  }
}

void synch_stats_holder_c::add_received(uint32_t root, int64_t bytes, bool count_file) {
  // The receiver's counters are the parent record's alone; held briefly.
  mtk_lock_c l(&_cs);
  if (!_papa || root >= _papa->size()) return;
  (*_papa)[root].synch_byte += bytes;
  // The bytes of one file may come in several calls: three calls of 100 bytes with count_file set
  // once give 300 bytes and one file.
  if (count_file) ++(*_papa)[root].synch_file;
}

void synch_stats_holder_c::finish_received_root(uint32_t root) {
  mtk_lock_c l(&_cs);
  if (!_papa || root >= _papa->size()) return;
  (*_papa)[root].state = fs_finished;
  (*_papa)[root].changed = true;
}

void synch_stats_holder_c::reset_content_clean(int64_t root) {
  mtk_lock_c l(&_cs);
  auto each = [root](auto& records, auto&& f) {
    // A negative root selects every entry, and the sign is tested before the cast, which would
    // turn -1 into a huge index. A root past the end selects nothing.
    for (size_t i = 0; i < records.size(); ++i)
      if (root < 0 || static_cast<uint64_t>(root) == i) f(records[i]);
  };
  if (_papa) each(*_papa, [](auto& r) { r.reset(); });
  for (auto& k : _kids) each(k, [](auto& r) { r.reset(); });
}

void synch_stats_holder_c::reset_content_clean(const char* path, int64_t root) {
  mtk_lock_c l(&_cs);
  // A std::string cannot be built from a null pointer, so a null path is stored as empty text.
  const std::string text = path ? path : "";
  auto each = [&](auto& records) {
    for (size_t i = 0; i < records.size(); ++i)
      if (root < 0 || static_cast<uint64_t>(root) == i) records[i].file_name = text;
  };
  if (_papa) each(*_papa);
  for (auto& k : _kids) each(k);
}

void synch_stats_holder_c::synced_totals(uint32_t root, uint64_t& files, int64_t& bytes) {
  ZKTR_ENTRY("synch_stats_holder_c::synced_totals");
  mtk_lock_c l(&_cs);
  for (auto& k : _kids) {
    if (root < k.size()) {
      // Added to what the caller passes in, so both totals must be set beforehand. Replicas with 3
      // and 4 files for this root raise files by 7.
      files += k[root].synch_file;
      bytes += k[root].synch_byte;
    } else {
      ZKTR_PRINT(TR_ERROR, "array_ct(last = %d), received index %d\n", static_cast<int>(k.size()) - 1,
                 static_cast<int>(root));
    }
  }
}

void synch_stats_holder_c::subtract_synced(const synch_stats_holder_c& previous) {
  if (&previous == this) return;
  std::vector<synch_kid_stat_data_c> before;
  {
    mtk_lock_c l(&previous._cs);
    // Copied under the other's lock, which is released before the own one is taken, so two holders
    // subtracting from each other cannot deadlock.
    before = previous._kids;
  }
  mtk_lock_c l(&_cs);
  // Replicas are matched by host index, not by position. One without a counterpart keeps its
  // figures, as do roots beyond the shorter list.
  for (auto& k : _kids)
    for (const auto& b : before)
      if (b.host_index == k.host_index)
        for (size_t i = 0; i < k.size() && i < b.size(); ++i) {
          // Held at 0 when the earlier figure is larger: 500 now and 200 before leave 300, while
          // 100 now and 200 before leave 0.
          k[i].synch_byte = k[i].synch_byte > b[i].synch_byte ? k[i].synch_byte - b[i].synch_byte : 0;
          k[i].synch_file = k[i].synch_file > b[i].synch_file ? k[i].synch_file - b[i].synch_file : 0;
        }
}

bool synch_stats_holder_c::has_parent() {
  mtk_lock_c l(&_cs);
  return _papa != nullptr;
}

size_t synch_stats_holder_c::replica_count() {
  mtk_lock_c l(&_cs);
  return _kids.size();
}

bool synch_stats_holder_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_cs);
  bool ok = true;
  if (_papa) {
    xml_item_c* master = new_child(item, "Master");
    ok = put(master, "ID", _papa->host_index);
    for (size_t i = 0; ok && i < _papa->size(); ++i) {
      xml_item_c* dir = new_child(master, "RootDir");
      // The ID goes in ahead of the record's own values because read_root_dirs looks for the
      // number in the first attribute. A failure ends the writing, and elements already added stay
      // in the item.
      ok = put(dir, "ID", static_cast<uint64_t>(i)) && (*_papa)[i].to_xml(dir);
    }
  }
  for (auto& k : _kids) {
    if (!ok) break;
    xml_item_c* replica = new_child(item, "Replica");
    ok = put(replica, "ID", k.host_index);
    for (size_t i = 0; ok && i < k.size(); ++i) {
      xml_item_c* dir = new_child(replica, "RootDir");
      ok = put(dir, "ID", static_cast<uint64_t>(i)) && k[i].to_xml(dir);
    }
  }
  return ok;
}

bool synch_stats_holder_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("synch_stats_holder_c::from_xml");
  if (!item) return false;
  xml_item_c* c = item->first_child_item();
  // Tested before anything is cleared, so an item without children leaves the present records as
  // they are and counts as success.
  if (!c) {
    ZKTR_PRINT(TR_DEBUG, "Synchronization statistics is absent\n");
    return true;
  }
  mtk_lock_c l(&_cs);
  _papa.reset();
  _kids.clear();
  bool ok = true;
  // A "Master" element may be absent, as to_xml writes it only when there is a parent. It is
  // accepted as the first child alone; the loop below refuses a later one.
  if (c->name_equals("Master")) {
    uint64_t id = 0;
    if (!get(c, "ID", id)) {
      ZKTR_PRINT(TR_ERROR, "Missing attribute %s in XML item \"%s\"...\n", "ID", start_tag(c).c_str());
      ok = false;
    } else {
      _papa = std::make_unique<synch_papa_stat_data_c>();
      _papa->host_index = id;
      ok = _papa->from_xml(c);
    }
    c = c->next_sibling_item();
  }
  for (; c; c = c->next_sibling_item()) {
    uint64_t id = 0;
    if (!c->name_equals("Replica")) {
      ZKTR_PRINT(TR_ERROR, "Invalid XML node \"%s\", %s is expected\n", start_tag(c).c_str(), "Replica");
      ok = false;
      continue;
    }
    if (!get(c, "ID", id)) {
      ZKTR_PRINT(TR_ERROR, "Missing attribute %s in XML item \"%s\"...\n", "ID", start_tag(c).c_str());
      ok = false;
      continue;
    }
    synch_kid_stat_data_c kid;
    kid.host_index = id;
    // A replica is stored only when all of it was read, whereas the parent above stays with what
    // could be read. Either failure makes the result false, and reading goes on with the next
    // element.
    if (kid.from_xml(c))
      _kids.push_back(std::move(kid));
    else
      ok = false;
  }
  return ok;
}

void synch_stats_holder_c::dump(utl_stream_c& stream) {
  mtk_lock_c l(&_cs);
  if (_papa) {
    if (_papa->host_index == 1)
      stream << "Master\n";
    else
      stream << ("Parent Host index=" + std::to_string(_papa->host_index) + "\n").c_str();
    for (const auto& r : *_papa) r.dump(stream);
  }
  for (const auto& k : _kids) {
    stream << ("\nReplica index=" + std::to_string(k.host_index) + "\n").c_str();
    for (const auto& r : k) r.dump(stream);
  }
}
