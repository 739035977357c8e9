/*
 * Keeps the list of files waiting in a spool directory, each with a count of holders, and deletes
 * a file once its last holder releases it. Entries enter through the list or add calls, which
 * raise the size statistics; the last release leads through _forget, which lowers them again.
 * Adding and forgetting sized entries also checks size, disk space and entry count, and reports
 * each change of state once. The list can be saved to XML and read back, after which holders claim
 * their places again. One lock guards the list and its name index, while each entry has its own
 * for its counts.
 */
#include "replication/rep_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/beneath_mount.h"
#include "platform/fs.h"
#include "platform/volumes.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/zip_packet_maker.h"
#include "transport/zlib_zk.h"
#include "utl/basic_file.h"
#include "utl/config.h"
#include "utl/content_map.h"
#include "utl/file_manipulation.h"
#include "utl/long_proc.h"
#include "utl/mono_clock.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

void append_child(xml_item_c* parent, xml_item_c* child) { generic_links_n::link_before(child, parent, nullptr); }

}  // namespace

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// True when name is a path below dir (either separator) with no "." or ".." step.
bool names_file_in(const std::string& dir, const char* name) {
  // Trailing separators are dropped so that "/spool/" and "/spool" behave alike. A directory made
  // only of separators becomes empty, and then no name is accepted.
  std::string base = dir;
  while (!base.empty() && is_separator(base.back())) base.pop_back();
  const std::string path = name;
  // The character after the prefix must be a separator; otherwise "/spool2/a" would pass as a file
  // of "/spool".
  if (base.empty() || path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
      !is_separator(path[base.size()]))
    return false;
  size_t start = base.size() + 1;
  // The <= lets a trailing separator produce one last empty step. For "/spool/a/" start goes from
  // 7 to 9, which equals the length, and the empty step is refused; "/spool/a" ends with start 9
  // past its length 8.
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string step = path.substr(start, end - start);
    if (step.empty() || step == "." || step == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

spool_file_c::spool_file_c(rep_spool_c* spool, const char* path, uint32_t holders)
    : _spool(spool), _name(path ? path : ""), _holders(holders) {}

spool_file_c::~spool_file_c() = default;

uint32_t spool_file_c::holders() {
  mtk_lock_c l(&_lock);
  return _holders;
}

void spool_file_c::add_holder() {
  mtk_lock_c l(&_lock);
  ++_holders;
}

// Lets holders claim their places one by one after a restore. An entry with 2 holders answers true
// twice and false from then on, so no more holders are matched than the entry counts.
bool spool_file_c::take_restored_holder() {
  mtk_lock_c l(&_lock);
  if (_restored_holders >= _holders) return false;
  ++_restored_holders;
  return true;
}

void spool_file_c::release() { _release(true); }
void spool_file_c::release_do_not_delete_file() { _release(false); }

// Only the call that brings the count to zero goes on to forget and destroy the entry, so the
// caller must not use the pointer after giving up its hold.
void spool_file_c::_release(bool delete_file) {
  {
    // This block ends before _forget and the delete. The lock is a member and must be free before
    // the object goes, and to_xml takes the spool's lock first and an entry's second, so holding
    // this one into _forget would reverse that order.
    mtk_lock_c l(&_lock);
    if (_holders == 0) return;
    if (--_holders != 0) return;
    _kept = !delete_file;
  }
  if (_spool) _spool->_forget(this, delete_file);
  delete this;
}

// A map's spool entry is its map file: the last release deletes that, and the
// map's destruction gives back its share of the raw journal (which other
// scenarios' maps may still read).
static const char* spool_entry_name(const z_file_c& message, content_map_c* map) {
  return map && map->map_file_name().is_not_empty() ? map->map_file_name().c_str() : message.file_name();
}

// The entry takes ownership of map and deletes it in its destructor.
z_spool_file_c::z_spool_file_c(rep_spool_c* spool, const z_file_c& message, uint32_t holders, content_map_c* map)
    : spool_file_c(spool, spool_entry_name(message, map), holders), _message(message), _map(map) {}

// Moving from message here is sound because the base class is built first and has copied the name
// by the time _message takes the contents.
z_spool_file_c::z_spool_file_c(rep_spool_c* spool, z_file_c&& message, uint32_t holders)
    : spool_file_c(spool, spool_entry_name(message, nullptr), holders), _message(std::move(message)) {}

z_spool_file_c::~z_spool_file_c() { delete _map; }

rep_spool_c::rep_spool_c(scenario_conf_c* conf, uint64_t host_index, const char* directory, spool_stats_c* stats)
    : _conf(conf), _host_index(host_index), _stats(stats), _directory(directory ? directory : "") {}

// Destroys the entries directly instead of releasing them, so the spooled files stay on disk and
// the size statistics are not lowered. The list is emptied under the lock and the entries are
// deleted outside it.
rep_spool_c::~rep_spool_c() {
  std::list<spool_file_c*> files;
  {
    mtk_lock_c l(&_lock);
    files.swap(_files);
    _by_name.clear();
  }
  for (spool_file_c* f : files) delete f;
}

// Read at each check: a setting changed while the engine runs takes effect, and
// nothing of it is kept process-wide.
uint32_t rep_spool_c::max_files() {
  cfg_value_c* v = cfg_find_value("MaxNumFilesInSpool", nullptr);
  return v ? v->as_uint() : 500000u;
}

std::string rep_spool_c::directory() {
  mtk_lock_c l(&_lock);
  return _directory;
}

void rep_spool_c::set_directory(const char* directory) {
  mtk_lock_c l(&_lock);
  _directory = directory ? directory : "";
}

// Without a registered callback the report is dropped.
void rep_spool_c::_report(const char* id, const std::vector<std::string>& params) {
  if (_notify) _notify(_notify_context, id, params);
}

// Measures the file system that holds the directory, using the path as given when it cannot be
// mapped. Free space counts the blocks available to ordinary users: 1000 blocks of 4096 bytes give
// 4096000. The outputs are untouched on failure.
bool rep_spool_c::_get_disk_free_space(const std::string& directory, uint64_t* free_bytes, uint64_t* total) {
  std::string host;
  if (!plat::map_engine_path(directory, &host, false)) host = directory;
  struct statvfs st {};
  if (plat::fs().statvfs(host.c_str(), &st) != 0) return false;
  *free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  *total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  return true;
}

namespace {

// The fallback serves both a missing configuration and a failed lookup. A configured 0 is returned
// as 0, which the checks treat as no threshold.
uint64_t host_number(scenario_conf_c* conf, uint32_t row, uint64_t host, uint64_t fallback) {
  if (!conf) return fallback;
  vkf_value_c v;
  conf->get_host_data(row, host, v);
  return v.lookup_failed() ? fallback : v.as_uint64();
}

// Negative values are shown as 0, since converting -1 to unsigned would print an enormous size.
std::string as_bytes(int64_t bytes) {
  char text[utl_n::number_text_size + 8];
  return utl_n::bytes_as_text(static_cast<uint64_t>(bytes < 0 ? 0 : bytes), text);
}

}  // namespace

// Answers from the last disk query while it is still usable: it was marked as kept, has not been
// used too often, is not too old, and the spool has not grown or shrunk too far since. A clock
// reading before the stored time also forces a new query.
bool rep_spool_c::_recent_answer(int64_t spool_size, int64_t now, disk_answer_s* out) {
  mtk_plain_lock_c hold(_disk_lock);
  disk_answer_s& d = _disk;
  const int64_t moved = spool_size - d.spool_size;
  if (!d.kept || d.uses >= disk_query_checks || moved >= disk_query_bytes || -moved >= disk_query_bytes ||
      now < d.at_ms || now - d.at_ms >= disk_query_ms)
    return false;
  // What the spool grew by since came off the free space.
  const uint64_t grown = moved > 0 ? static_cast<uint64_t>(moved) : 0;
  // With 500 bytes free at the query and 20 bytes of growth since, 480 are left. Shrinking adds
  // nothing back, so the estimate stays on the low side, and it stops at 0 instead of wrapping.
  const uint64_t left = d.free > grown ? d.free - grown : 0;
  // An estimate below the threshold is not trusted; refusing it makes the caller ask the disk
  // before it reports low space.
  if (d.free_threshold && left < d.free_threshold) return false;
  ++d.uses;
  *out = d;
  // Only the caller's copy is lowered. Growth is always measured from the size at the query, so
  // storing the reduced figure would subtract the same growth twice.
  out->free = left;
  return true;
}

// Returns the first state that applies, tested from the most serious down: size, free space, entry
// count, then the two warnings. fresh skips the kept answer, thresholds included. free_space is
// set to -1 when the disk could not be asked and stays unchanged on a size breach.
rep_spool_c::check_e rep_spool_c::_check_spool_size(int64_t& free_space, bool fresh) {
  ZKTR_ENTRY("rep_spool_c::_check_spool_size");
  std::string directory;
  size_t entries;
  {
    // The directory and count are copied so that the disk query runs without holding up the list.
    mtk_lock_c l(&_lock);
    directory = _directory;
    entries = _files.size();
  }
  const int64_t size = _stats ? _stats->get_size() : 0;
  const int64_t now = mono_clock_n::now_ms();
  disk_answer_s a;
  if (fresh || !_recent_answer(size, now, &a)) {
    a.threshold_mib = host_number(_conf, host_row::spool_space_threshold, _host_index, 0);
    // Without a configured value, free space below 1 GiB counts as low.
    a.free_threshold = host_number(_conf, host_row::free_space_threshold, _host_index, 1073741824ull);
    // The size breach needs no disk query.
    const bool over = a.threshold_mib && static_cast<double>(size) > static_cast<double>(a.threshold_mib) * 1048576.0;
    a.known = !over && _get_disk_free_space(directory, &a.free, &a.total);
    // A low or failed answer is not kept: the next check asks again.
    a.kept = a.known && !(a.free_threshold && a.free < a.free_threshold);
    a.spool_size = size;
    a.at_ms = now;
    a.uses = 0;
    mtk_plain_lock_c hold(_disk_lock);
    _disk = a;
  }
  const uint64_t threshold_mib = a.threshold_mib, free_threshold = a.free_threshold;
  const double limit = static_cast<double>(threshold_mib) * 1048576.0;
  // The limit itself is allowed. A threshold of 100 MiB is 104857600 bytes, and the state begins
  // at 104857601.
  if (threshold_mib && static_cast<double>(size) > limit) return size_exceeded;
  const uint64_t free_bytes = a.free, total = a.total;
  const bool have_disk = a.known;
  if (have_disk) {
    free_space = static_cast<int64_t>(free_bytes);
    if (free_threshold && free_bytes < free_threshold) return free_space_low;
  } else {
    // An unknown disk is logged but is no breach; the entry count and size warning are still
    // tested.
    free_space = -1;
    ZKTR_PRINT(TR_ERROR, "Unable to get free space for directory %s\n", directory.c_str());
  }
  // Exactly the maximum is still permitted: with 500000 allowed, the entry that makes it 500001 is
  // the first to exceed.
  if (entries > max_files()) return count_exceeded;
  // Warns from 80 percent of the size threshold, so 80 MiB of 100 MiB is enough.
  if (threshold_mib && static_cast<double>(static_cast<float>(static_cast<double>(size) / limit)) >= 0.8)
    return size_warning;
  // Warns when the spool fills 80 percent of what the disk offers beyond the free space to be
  // kept. With 100 GiB in total and 1 GiB to keep, room is 99 GiB and the warning starts at 79.2
  // GiB. Equal figures are excluded because they would divide by zero.
  if (have_disk && free_bytes && total && total != free_threshold) {
    const double room = static_cast<double>(total) - static_cast<double>(free_threshold);
    if (static_cast<double>(static_cast<float>(static_cast<double>(size) / room)) >= 0.8) return disk_share_warning;
  }
  return within_limits;
}

// Turns the check's single result into reports of change. Each state has a latch that is set when
// the state appears and cleared when another result replaces it, so a lasting breach is reported
// once.
void rep_spool_c::_check_size_and_send_notify() {
  int64_t free_space = -1;
  const check_e result = _check_spool_size(free_space);
  const int64_t size = _stats ? _stats->get_size() : 0;
  // This is the order of the reports. Going from size_exceeded to count_exceeded first sends
  // SR00004 for the state that ended, then ER00399 for the new one.
  static const check_e order[] = {size_exceeded, free_space_low, count_exceeded, size_warning, disk_share_warning};
  std::vector<std::pair<const char*, std::vector<std::string>>> reports;
  {
    // The latches change under their own lock while the reports are only collected; they are sent
    // after it is released, so the callback does not run with it held.
    mtk_plain_lock_c latch(_latch_lock);
    for (check_e c : order) {
      bool& raised = _raised[c];
      if (c == result) {
        if (raised) continue;
        raised = true;
        switch (c) {
          case size_exceeded: reports.push_back({"ER00002", {as_bytes(size)}}); break;
          case free_space_low: reports.push_back({"ER00003", {as_bytes(free_space)}}); break;
          case count_exceeded: reports.push_back({"ER00399", {std::to_string(max_files())}}); break;
          case size_warning: reports.push_back({"WR00549", {}}); break;
          default: reports.push_back({"WR00550", {}}); break;
        }
      } else if (raised) {
        raised = false;
        switch (c) {
          case size_exceeded: reports.push_back({"SR00004", {as_bytes(size)}}); break;
          case free_space_low: reports.push_back({"SR00005", {as_bytes(free_space)}}); break;
          case count_exceeded: reports.push_back({"SR00400", {}}); break;
          // The two warnings end silently; only the three breaches have a message for their end.
          default: break;
        }
      }
    }
  }
  for (const auto& [id, params] : reports) _report(id, params);
  // Unlike the reports this is not latched: it runs at every check that finds a breach.
  if (result == size_exceeded || result == free_space_low || result == count_exceeded) _on_spool_exceeded();
}

// The caller must hold _lock. The stored list position lets _unlink erase without a search, and it
// stays valid while other entries come and go.
void rep_spool_c::_link(spool_file_c* file) {
  file->_where = _files.insert(_files.end(), file);
  file->_listed = true;
  // Several entries may carry the same name, so the index keeps them all in order of arrival.
  _by_name[file->name()].push_back(file);
}

// The caller must hold _lock and the entry must be listed, because _where is used unchecked. Only
// this entry leaves the name index; others of the same name stay, and the key goes with the last
// one.
void rep_spool_c::_unlink(spool_file_c* file) {
  _files.erase(file->_where);
  file->_listed = false;
  auto it = _by_name.find(file->name());
  if (it == _by_name.end()) return;
  auto& same = it->second;
  same.erase(std::remove(same.begin(), same.end(), file), same.end());
  if (same.empty()) _by_name.erase(it);
}

int64_t rep_spool_c::measure(const char* path) {
  if (!path || !*path) return -1;
  // A file the receiver just wrote under the spool's own name: one look at
  // the entry, where the property loader makes five (attributes, alias).
  // Anything else is measured the loader's way.
  std::string host;
  struct stat st {};
  if (plat::map_engine_path(path, &host, false) &&
      plat::fs().fstatat(AT_FDCWD, plat::beneath_mount(std::move(host)).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode))
    return static_cast<int64_t>(st.st_size);
  uint64_t size = 0;
  if (file_manipulation_n::if_exists(path, &size)) return static_cast<int64_t>(size);
  return -1;
}

// An entry of unknown size is listed too but adds nothing to the statistics, and _forget applies
// the same test before subtracting. The size must therefore not change while the entry is listed.
bool rep_spool_c::_list(spool_file_c* file) {
  ZKTR_ENTRY("rep_spool_c::_list");
  // Read before the lock goes: another holder may release the entry then.
  const bool sized = file->size() >= 0;
  if (!sized) ZKTR_PRINT(TR_ERROR, "Unable to determine size of file %s for spool\n", file->name().c_str());
  mtk_lock_c l(&_lock);
  _link(file);
  if (sized && _stats) _stats->increase_size(file->size());
  return sized;
}

// Measures the file only if the caller gave no size. An entry that still cannot be measured is
// listed, but the limits are not checked for it.
void rep_spool_c::_add(spool_file_c* file) {
  ZKTR_ENTRY("rep_spool_c::_add");
  if (file->size() < 0) file->set_size(measure(file->name().c_str()));
  if (_list(file)) _check_size_and_send_notify();
}

// Unlike add_z_file_to_spool, the list calls neither measure a missing size nor check the limits.
// A caller adding many entries this way gets no reports from them.
z_spool_file_c* rep_spool_c::list_z_file(const z_file_c& message, uint32_t holders, int64_t size) {
  auto* f = new z_spool_file_c(this, message, holders);
  f->set_size(size);
  _list(f);
  return f;
}

z_spool_file_c* rep_spool_c::list_z_file(z_file_c&& message, uint32_t holders, int64_t size) {
  auto* f = new z_spool_file_c(this, std::move(message), holders);
  f->set_size(size);
  _list(f);
  return f;
}

z_spool_file_c* rep_spool_c::list_z_file(int32_t kind, content_map_c* map, z_data_c* values, uint32_t holders) {
  z_file_c message(kind, map, 'A', 0);
  if (values && message.data()) message.data()->copy(*values);
  auto* f = new z_spool_file_c(this, message, holders, map);
  // The size counted is the map's transfer size, not that of the small map file; without a map it
  // is unknown.
  f->set_size(map ? static_cast<int64_t>(map->get_transfer_size()) : -1);
  _list(f);
  return f;
}

// Takes an entry off the list; _release destroys it afterwards. An entry that is not listed is
// left alone, and its file is not deleted.
void rep_spool_c::_forget(spool_file_c* file, bool delete_file) {
  ZKTR_ENTRY("rep_spool_c::_forget");
  bool sized;
  size_t left = 0;
  {
    mtk_lock_c l(&_lock);
    if (!file->_listed) return;
    _unlink(file);
    // Counted under the same lock as the removal, so _on_forgotten gets the number left at that
    // moment.
    left = _files.size();
    sized = file->size() >= 0;
    if (sized && _stats) _stats->decrease_size(file->size());
  }
  if (sized) _check_size_and_send_notify();
  // A failed removal is reported only if the file still exists; one that was already gone is no
  // error.
  if (delete_file && !file->name().empty() && !file_manipulation_n::remove_file(file->name().c_str()) &&
      file_manipulation_n::if_exists(file->name().c_str(), nullptr))
    _report("ER00001", {file->name()});
  _on_forgotten(left);
}

spool_file_c* rep_spool_c::add_file_to_spool(const char* path) {
  auto* f = new spool_file_c(this, path, 1);
  _add(f);
  return f;
}

z_spool_file_c* rep_spool_c::add_z_file_to_spool(const z_file_c& message, uint32_t holders, int64_t size) {
  auto* f = new z_spool_file_c(this, message, holders);
  f->set_size(size);
  _add(f);
  return f;
}

z_spool_file_c* rep_spool_c::add_z_file_to_spool(int32_t kind, const char* path, z_data_c* values, uint32_t holders,
                                                 int32_t compressed, int32_t route, uint64_t recipient) {
  z_file_c message(kind, path, route, recipient);
  message.set_compr(compressed);
  if (values && message.data()) message.data()->copy(*values);
  return add_z_file_to_spool(message, holders);
}

z_spool_file_c* rep_spool_c::add_z_file_to_spool(int32_t kind, content_map_c* map, z_data_c* values,
                                                 uint32_t holders) {
  z_file_c message(kind, map, 'A', 0);
  if (values && message.data()) message.data()->copy(*values);
  auto* f = new z_spool_file_c(this, message, holders, map);
  // For these two kinds the transfer size is taken from the map. Any other kind keeps an unknown
  // size, and _add then measures the file under the entry's name.
  if (map && (kind == zft_jour_map || kind == zft_jour_consolidate_map))
    f->set_size(static_cast<int64_t>(map->get_transfer_size()));
  _add(f);
  return f;
}

// Adds a compressed copy as a new entry with its own holders. The source keeps its entry and its
// holders, so releasing it remains the caller's task. Null means nothing was added.
z_spool_file_c* rep_spool_c::compress_z_file(z_spool_file_c* file, uint32_t holders) {
  ZKTR_ENTRY("rep_spool_c::compress_z_file");
  if (!file || holders == 0) return nullptr;
  // Always a new name: a source already called "*.zkgz" would otherwise be
  // compressed onto itself and lost.
  const std::string target = file->name() + ".zkgz";
  if (content_map_c* map = file->map()) {
    if (!_compress_map(map, file->name(), target)) {
      // A stop request is not an error, so only real failures are reported. In both cases the
      // partly written target is removed.
      if (!_stop.signaled()) _report("ER00012", {map->map_file_name().c_str() ? map->map_file_name().c_str() : ""});
      file_manipulation_n::remove_path(target.c_str());
      return nullptr;
    }
  } else {
    stoppable_long_proc_c stop(&_stop);
    zlib_zk_c zk(&stop);
    utl_stream_c out;
    out << target.c_str();
    // The stop signal is tested again after compressing, so a package finished while stopping is
    // discarded and not listed.
    if (_stop.signaled() || !zk.compress(file->name().c_str(), &out) || _stop.signaled()) {
      if (!_stop.signaled()) _report("ER00013", {file->name()});
      file_manipulation_n::remove_path(target.c_str());
      return nullptr;
    }
  }
  // The compressed entry is a file message: a map's ranges are in the package.
  z_file_c& source = file->message();
  // Kind, route, recipient and values come from the source message; only the path and the
  // compression mark differ.
  z_spool_file_c* copy = add_z_file_to_spool(file->kind(), target.c_str(), source.data(), holders,
                                             z_file_c::compr_package, source.route(), source.recipient_id());
  if (copy) copy->share_in_tree(*file);
  return copy;
}

// The data a content map describes, cut into the file layer's chunks and
// written as one package at target.
bool rep_spool_c::_compress_map(content_map_c* map, const std::string& name, const std::string& target) {
  ZKTR_ENTRY("rep_spool_c::_compress_map");
  if (_stop.signaled()) return false;
  // A map may be known only by its file, with no entries in memory; its ranges must be loaded
  // before they can be cut.
  if (map->entry_count() == 0 && map->map_file_name().is_not_empty()) {
    // read_from_disk resets its own name before reading the one given: pass a copy.
    const std::string map_name = map->map_file_name().c_str();
    if (!map->read_from_disk(map_name.c_str())) return false;
  }
  if (!map->is_source_open() && !map->open_cm_source_file_for_read()) {
    ZKTR_PRINT(TR_ERROR, "Unable to open Content Map source file %s\n", name.c_str());
    return false;
  }
  base_packets_maker_c* cut = map->create_packets_maker(map, basic_file_c::chunk_length(), true);
  if (!cut) return false;
  zip_packets_maker_c zip(cut, false);  // owns cut
  return zip.compress_and_save(target.c_str()) && !_stop.signaled();
}

// Returns the oldest entry of that name, or null. The caller gains no hold on it.
spool_file_c* rep_spool_c::find_file_by_name(const char* name) {
  if (!name) return nullptr;
  mtk_lock_c l(&_lock);
  auto it = _by_name.find(name);
  return it == _by_name.end() || it->second.empty() ? nullptr : it->second.front();
}

size_t rep_spool_c::count() {
  mtk_lock_c l(&_lock);
  return _files.size();
}

// Asks the disk anew and accepts only within_limits, so the 80 percent warnings also give false.
bool rep_spool_c::is_current_spool_size_permitted() {
  int64_t free_space = -1;
  return _check_spool_size(free_space, true) == within_limits;
}

// Writes the entries in list order with the list locked throughout. If a message cannot be written
// the result is false, and the items already appended stay in element.
bool rep_spool_c::to_xml(xml_item_c* element) {
  if (!element) return false;
  mtk_lock_c l(&_lock);
  for (spool_file_c* f : _files) {
    auto* item = new xml_item_c("File");
    item->set_attribute("Name", f->name().c_str());
    if (auto* z = dynamic_cast<z_spool_file_c*>(f)) {
      auto* header = new xml_item_c("Z");
      append_child(item, header);
      if (!z->message().to_xml(header)) {
        delete item;
        return false;
      }
    }
    // An unknown size is left out; from_xml reads a missing Size as -1 again.
    if (f->size() >= 0) item->set_attribute("Size", static_cast<unsigned long long>(f->size()));
    item->set_attribute("Count", static_cast<unsigned int>(f->holders()));
    append_child(element, item);
  }
  return true;
}

// Restores entries up to the first bad one and returns false if it met one; those restored before
// it stay listed. The files themselves are not looked for, and saved sizes are taken as they
// stand.
bool rep_spool_c::from_xml(xml_item_c* element) {
  ZKTR_ENTRY("rep_spool_c::from_xml");
  if (!element) return false;
  const std::string dir = directory();
  bool ok = true;
  for (xml_item_c* item = element->first_child_item(); item; item = item->next_sibling_item()) {
    const char* name = item->attribute_text("Name");
    // "Holders" and "Message" are the names of an older saved state.
    labeled_value_c* count = item->find_attribute("Count");
    if (!count) count = item->find_attribute("Holders");
    // An entry without holders is refused, since no release could ever bring its count down to
    // zero and remove it.
    if (!item->name_equals("File") || !name || !*name || !count || count->as_uint() == 0) {
      ZKTR_PRINT(TR_ERROR, "Unexpected spool entry %s\n", name ? name : (item->name() ? item->name() : ""));
      ok = false;
      break;
    }
    // The last release deletes the file: a saved entry must name a file of
    // this spool, never one elsewhere (a damaged or edited state file).
    if (!names_file_in(dir, name)) {
      ZKTR_PRINT(TR_ERROR, "Spool entry %s is not in the spool %s\n", name, dir.c_str());
      ok = false;
      break;
    }
    // An entry already in the spool wins over the saved one and keeps its own holder count.
    if (find_file_by_name(name)) continue;
    labeled_value_c* size_value = item->find_attribute("Size");
    const int64_t size = size_value ? static_cast<int64_t>(size_value->as_uint64()) : -1;
    xml_item_c* header = item->first_child_item();
    spool_file_c* f;
    if (header) {
      z_file_c z(zft_config, name, 'P', 0);
      if (!(header->name_equals("Z") || header->name_equals("Message")) || !z.from_xml(header)) {
        ok = false;
        break;
      }
      // Reading the header may have set another name in the message. It is overwritten with the
      // one checked above, so the entry and its message refer to the same file.
      z.name().truncate(0);
      z.name() << name;
      f = new z_spool_file_c(this, z, count->as_uint());
    } else {
      f = new spool_file_c(this, name, count->as_uint());
    }
    f->set_size(size);
    mtk_lock_c l(&_lock);
    _link(f);
    if (size >= 0 && _stats) _stats->increase_size(size);
  }
  // One check after the whole list, also after a failure, instead of one for each entry.
  _check_size_and_send_notify();
  return ok;
}
