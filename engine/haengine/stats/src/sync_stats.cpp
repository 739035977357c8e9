#include "stats/sync_stats.h"

#include <cstring>
#include <mutex>

#include "scenario_conf/scenario_conf.h"
#include "host_records.h"
#include "stats_xml.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/stream.h"

using namespace stats_xml_n;

namespace {

const char* const sub_state_names[] = {
    "PrepDirSS",          "CalcSign",     "WaitSirSS",     "CompSirSS",          "SendReqToMaster",
    "WaitReqFromMaster",  "SendFilesToReplica", "WaitFilesFromMaster", "PrepFileSS", "ProcFileSS",
    "ProcFilesFromMaster", "WaitFinishFromReplica", "WaitLastJobFromMaster", "Completed", "CompletedAndConsist"};

const char* const sync_state_texts[] = {"No synchronization",
                                   "Synchronization start",
                                   "Synchronize with parent",
                                   "Synchronize with parent finished",
                                   "Synchronize with kids",
                                   "Synchronization finished"};

bool valid_sub_state(int32_t index) { return index >= 0 && index < sync_stats_data_c::ss_count; }

// The times and bytes a sub-state's and the overall record's attributes start
// with; false for a later attribute.
template <class R>
bool read_stats_fields(R& r, size_t at, labeled_value_c* v) {
  switch (at) {
    case 0: r.init_time = v->as_int64(); return true;
    case 1: r.curr_time = v->as_int64(); return true;
    case 2: r.init_byte = v->as_int64(); return true;
    case 3: r.curr_byte = v->as_int64(); return true;
    default: return false;
  }
}

// An assigned copy of a record, or none.
template <class T>
std::shared_ptr<T> copy_of(const std::shared_ptr<T>& from) {
  if (!from) return nullptr;
  auto made = std::make_shared<T>();
  *made = *from;
  return made;
}

}  // namespace

// ----- sync_stats_data_c

const char* sync_stats_data_c::sub_state_name(int32_t index) {
  return valid_sub_state(index) ? sub_state_names[index] : "";
}

bool sync_stats_data_c::sub_state_data_s::to_xml(xml_item_c* item) const {
  return put(item, "InitTime", init_time) && put(item, "CurrTime", curr_time) && put(item, "InitByte", init_byte) &&
         put(item, "CurrByte", curr_byte) && put(item, "InitFile", init_file) && put(item, "CurrFile", curr_file) &&
         item->set_attribute("FileName", file_name.c_str()) != nullptr;
}

bool sync_stats_data_c::sub_state_data_s::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("sub_state_data_s::from_xml");
  static const char* const names[] = {"InitTime", "CurrTime", "InitByte", "CurrByte", "InitFile", "CurrFile",
                                      "FileName"};
  file_name.clear();
  init_time = curr_time = init_byte = curr_byte = 0;
  init_file = curr_file = 0;
  for (size_t a = 0; a < item->attribute_count(); ++a) {
    labeled_value_c* v = item->attribute_at(a);
    const char* expected = a < 7 ? names[a] : "TBD";
    if (!v->has_label(expected)) {
      ZKTR_PRINT(TR_ERROR, "No %s field in attribute #%u in sync stats for %s\n", expected,
                 static_cast<unsigned>(a), sub_state_name(index));
      return false;
    }
    if (read_stats_fields(*this, a, v)) continue;
    switch (a) {
      case 4: init_file = v->as_uint64(); break;
      case 5: curr_file = v->as_uint64(); break;
      default: file_name = v->as_text() ? v->as_text() : ""; break;
    }
  }
  return true;
}

int64_t sync_stats_data_c::overall_data_s::time_left() const {
  const int64_t processed = sat_add(curr_byte, sync_byte);
  if (curr_time > init_time && processed > 0 && processed < init_byte)
    return truncated(static_cast<double>(init_byte - processed) *
                     static_cast<double>(sat_sub(curr_time, init_time)) / static_cast<double>(processed));
  return 0;
}

bool sync_stats_data_c::overall_data_s::to_xml(xml_item_c* item) const {
  return put(item, "InitTime", init_time) && put(item, "CurrTime", curr_time) && put(item, "InitByte", init_byte) &&
         put(item, "CurrByte", curr_byte) && put(item, "SyncByte", sync_byte) && put(item, "SentByte", sent_byte) &&
         put(item, "InitFile", init_file) && put(item, "CurrFile", curr_file) && put(item, "SyncFile", sync_file);
}

bool sync_stats_data_c::overall_data_s::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("overall_data_s::from_xml");
  static const char* const names[] = {"InitTime", "CurrTime", "InitByte", "CurrByte", "SyncByte",
                                      "SentByte", "InitFile", "CurrFile", "SyncFile"};
  *this = overall_data_s{};
  std::vector<std::string> missing;
  for (size_t a = 0; a < item->attribute_count(); ++a) {
    labeled_value_c* v = item->attribute_at(a);
    const char* expected = a < 9 ? names[a] : "TBD";
    if (!v->has_label(expected)) {
      missing.push_back(expected);
      continue;
    }
    if (read_stats_fields(*this, a, v)) continue;
    switch (a) {
      case 4: sync_byte = v->as_int64(); break;
      case 5: sent_byte = v->as_int64(); break;
      case 6: init_file = v->as_uint64(); break;
      case 7: curr_file = v->as_uint64(); break;
      default: sync_file = v->as_uint64(); break;
    }
  }
  if (missing.empty()) return true;
  std::string list;
  for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
  ZKTR_PRINT(TR_ERROR, "Fiel%s %s %s missing in overall synchron. statistics\n%s\n", missing.size() == 1 ? "" : "s",
             list.c_str(), missing.size() == 1 ? "is" : "are", start_tag(item).c_str());
  return false;
}

bool sync_stats_data_c::host_sub_state_data_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("host_sub_state_data_c::from_xml");
  uint64_t n = 0;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item(), ++n) {
    if (!c->name_equals("RootDir") || c->attribute_count() != 1 || c->attribute_at(0)->as_uint64() != n) {
      ZKTR_PRINT(TR_ERROR, "Invalid XML item \"%s\"\n", "RootDir");
      return false;
    }
    // Records are made per element present, whatever "NumRootDirs" says.
    emplace_back();
    rd_sub_state_data_s& rd = back();
    int32_t next = 0;
    for (xml_item_c* s = c->first_child_item(); s; s = s->next_sibling_item()) {
      int32_t k = next;
      while (k < ss_count && !s->name_equals(sub_state_names[k])) ++k;
      if (k < ss_count) {
        rd.slots[k].emplace();
        rd.slots[k]->index = k;
        if (!rd.slots[k]->from_xml(s)) return false;
        next = k + 1;
        continue;
      }
      if (!s->name_equals("TotalData")) {
        ZKTR_PRINT(TR_ERROR, "Invalid set kids of XML item \"%s\"\n", "RootDir");
        return false;
      }
      if (!rd.overall.from_xml(s)) return false;
      break;
    }
  }
  return true;
}

sync_stats_data_c::sync_stats_data_c(scenario_conf_c* conf, uint64_t host_index) {
  ZKTR_ENTRY("sync_stats_data_c::sync_stats_data_c");
  if (!conf) return;
  if (!conf->_check_mixed_tree(nullptr)) {
    ZKTR_PRINT(TR_ERROR, "%s\n", "VKF tree is missing");
    return;
  }
  std::optional<uint64_t> parent;
  if (uint64_t p = conf->parent_host_index(host_index)) parent = p;
  std::vector<uint64_t> kids;
  for (uint64_t kid = conf->first_child_host_index(host_index); kid; kid = conf->next_sibling_host_index(kid))
    kids.push_back(kid);
  init(parent, kids, conf->master_root_dir_count());
}

sync_stats_data_c& sync_stats_data_c::operator=(const sync_stats_data_c& other) {
  if (&other == this) return *this;
  auto theirs = copy_host_records(other._cs, other._papa, other._kids);
  mtk_lock_c l(&_cs);
  _papa = std::move(theirs.papa);
  _kids = std::move(theirs.kids);
  return *this;
}

bool sync_stats_data_c::operator==(const sync_stats_data_c& other) const {
  if (&other == this) return true;
  std::unique_ptr<host_sub_state_data_c> papa;
  {
    mtk_lock_c l(&other._cs);
    if (other._papa) papa = std::make_unique<host_sub_state_data_c>(*other._papa);
  }
  mtk_lock_c l(&_cs);
  if (!papa != !_papa) return false;
  return !papa || (papa->host_index == _papa->host_index &&
                   static_cast<const std::vector<rd_sub_state_data_s>&>(*papa) ==
                       static_cast<const std::vector<rd_sub_state_data_s>&>(*_papa));
}

void sync_stats_data_c::clean() {
  mtk_lock_c l(&_cs);
  _papa.reset();
  _kids.clear();
}

void sync_stats_data_c::init(std::optional<uint64_t> parent, const std::vector<uint64_t>& kids, size_t root_dirs) {
  mtk_lock_c l(&_cs);
  _papa.reset();
  _kids.clear();
  if (parent) {
    _papa = std::make_unique<host_sub_state_data_c>();
    _papa->host_index = *parent;
    _papa->resize(root_dirs);
  }
  for (uint64_t kid : kids) {
    _kids.emplace_back();
    _kids.back().host_index = kid;
    _kids.back().resize(root_dirs);
  }
}

sync_stats_data_c::rd_sub_state_data_s* sync_stats_data_c::_get_root_dir_table(uint64_t host, uint32_t root) {
  ZKTR_ENTRY("sync_stats_data_c::_get_root_dir_table");
  host_sub_state_data_c* h = nullptr;
  if (_papa && _papa->host_index == host) {
    h = _papa.get();
  } else {
    for (auto& k : _kids)
      if (k.host_index == host) {
        h = &k;
        break;
      }
  }
  if (h && root < h->size()) return &(*h)[root];
  ZKTR_PRINT(TR_NOTE, "Unable to find root dir. %u of host #%d\n", root, static_cast<int>(host));
  return nullptr;
}

void sync_stats_data_c::_enter(rd_sub_state_data_s& rd, int32_t sub_state, int64_t bytes, uint64_t files) {
  if (!valid_sub_state(sub_state)) return;
  std::optional<sub_state_data_s>& slot = rd.slots[sub_state];
  if (!slot) {
    slot.emplace();
    slot->index = sub_state;
  }
  slot->init_time = slot->curr_time = stats_n::now();
  slot->init_byte = bytes;
  slot->init_file = files;
  slot->curr_byte = 0;
  slot->curr_file = 0;
}

void sync_stats_data_c::init_overall_data(uint64_t host, uint32_t root, uint64_t files, int64_t bytes) {
  mtk_lock_c l(&_cs);
  if (rd_sub_state_data_s* rd = _get_root_dir_table(host, root)) {
    rd->overall = overall_data_s{};
    rd->overall.init_time = stats_n::now();
    rd->overall.init_file = files;
    rd->overall.init_byte = bytes;
  }
}

void sync_stats_data_c::update_overall_data(uint64_t host, uint32_t root, uint64_t files, int64_t bytes,
                                            bool skipped) {
  mtk_lock_c l(&_cs);
  rd_sub_state_data_s* rd = _get_root_dir_table(host, root);
  if (!rd) return;
  if (skipped) {
    rd->overall.curr_time = stats_n::now();
    rd->overall.curr_byte += bytes;
    rd->overall.curr_file += files;
  } else {
    rd->overall.sync_byte += bytes;
    rd->overall.sync_file += files;
  }
}

void sync_stats_data_c::update_sent_overall_data(uint64_t host, uint32_t root, int64_t bytes) {
  mtk_lock_c l(&_cs);
  if (rd_sub_state_data_s* rd = _get_root_dir_table(host, root)) rd->overall.sent_byte += bytes;
}

std::optional<sync_stats_data_c::overall_data_s> sync_stats_data_c::get_overall_data(uint64_t host, uint32_t root) {
  mtk_lock_c l(&_cs);
  if (rd_sub_state_data_s* rd = _get_root_dir_table(host, root)) return rd->overall;
  return std::nullopt;
}

bool sync_stats_data_c::is_sub_state_on(uint64_t host, uint32_t root, int32_t sub_state) {
  mtk_lock_c l(&_cs);
  rd_sub_state_data_s* rd = _get_root_dir_table(host, root);
  return rd && valid_sub_state(sub_state) && rd->slots[sub_state].has_value();
}

std::optional<sync_stats_data_c::sub_state_data_s> sync_stats_data_c::sub_state_data(uint64_t host, uint32_t root,
                                                                                     int32_t sub_state) {
  mtk_lock_c l(&_cs);
  rd_sub_state_data_s* rd = _get_root_dir_table(host, root);
  if (!rd || !valid_sub_state(sub_state)) return std::nullopt;
  return rd->slots[sub_state];
}

void sync_stats_data_c::set_sub_state(uint64_t host, uint32_t root, int32_t sub_state) {
  mtk_lock_c l(&_cs);
  if (rd_sub_state_data_s* rd = _get_root_dir_table(host, root)) _enter(*rd, sub_state, 0, 0);
}

void sync_stats_data_c::set_sub_state(uint64_t host, uint32_t root, int64_t bytes, const char* file_name) {
  mtk_lock_c l(&_cs);
  if (rd_sub_state_data_s* rd = _get_root_dir_table(host, root)) {
    _enter(*rd, ss_prep_file, bytes, 0);
    rd->slots[ss_prep_file]->file_name = file_name ? file_name : "";
  }
}

void sync_stats_data_c::change_sub_state(uint64_t host, uint32_t root, int32_t new_state, int32_t clear,
                                         int32_t prevent, int64_t bytes, uint64_t files) {
  mtk_lock_c l(&_cs);
  rd_sub_state_data_s* rd = _get_root_dir_table(host, root);
  if (!rd) return;
  if (clear == ss_count) {
    for (auto& s : rd->slots) s.reset();
  } else {
    if (valid_sub_state(clear)) rd->slots[clear].reset();
    if (prevent != ss_count && valid_sub_state(prevent) && rd->slots[prevent]) return;
  }
  _enter(*rd, new_state, bytes, files);
}

void sync_stats_data_c::unset_sub_state(uint64_t host, uint32_t root) {
  mtk_lock_c l(&_cs);
  if (rd_sub_state_data_s* rd = _get_root_dir_table(host, root)) rd->slots[ss_send_req_to_master].reset();
}

void sync_stats_data_c::update_sub_state(uint64_t host, uint32_t root, int32_t sub_state, int64_t bytes,
                                         uint64_t files) {
  mtk_lock_c l(&_cs);
  rd_sub_state_data_s* rd = _get_root_dir_table(host, root);
  if (!rd || !valid_sub_state(sub_state) || !rd->slots[sub_state]) return;
  sub_state_data_s& s = *rd->slots[sub_state];
  s.curr_time = stats_n::now();
  s.curr_byte += bytes;
  s.curr_file += files;
}

void sync_stats_data_c::synced_totals(uint32_t root, uint64_t& files, int64_t& bytes) {
  mtk_lock_c l(&_cs);
  auto add = [&](host_sub_state_data_c& h) {
    if (root < h.size()) {
      files += h[root].overall.sync_file;
      bytes += h[root].overall.sync_byte;
    }
  };
  if (_papa) add(*_papa);
  for (auto& k : _kids) add(k);
}

bool sync_stats_data_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  mtk_lock_c l(&_cs);
  const size_t roots = _papa ? _papa->size() : !_kids.empty() ? _kids.front().size() : 0;
  bool ok = put(item, "NumRootDirs", static_cast<uint64_t>(roots));
  auto host = [&](host_sub_state_data_c& h, const char* name) {
    xml_item_c* e = new_child(item, name);
    ok = ok && put(e, "ID", h.host_index);
    for (size_t i = 0; ok && i < h.size(); ++i) {
      xml_item_c* dir = new_child(e, "RootDir");
      ok = put(dir, "ID", static_cast<uint64_t>(i));
      for (const auto& s : h[i].slots)
        if (ok && s) ok = s->to_xml(new_child(dir, sub_state_names[s->index]));
      ok = ok && h[i].overall.to_xml(new_child(dir, "TotalData"));
    }
  };
  if (_papa) host(*_papa, "Master");
  for (auto& k : _kids)
    if (ok) host(k, "Replica");
  return ok;
}

bool sync_stats_data_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("sync_stats_data_c::from_xml");
  if (!item) return false;
  xml_item_c* c = item->first_child_item();
  if (!c) return true;
  if (item->attribute_count() == 0 || !item->attribute_at(0)->has_label("NumRootDirs")) {
    ZKTR_PRINT(TR_ERROR, "Invalid first kid of XML item \"%s\"\n", "SynchData");
    return false;
  }
  mtk_lock_c l(&_cs);
  _papa.reset();
  _kids.clear();
  if (c->name_equals("Master")) {
    uint64_t id = 0;
    if (!get(c, "ID", id)) {
      ZKTR_PRINT(TR_ERROR, "Invalid attribute %s of XML item \"%s\"\n", "ID", "Master");
      return false;
    }
    _papa = std::make_unique<host_sub_state_data_c>();
    _papa->host_index = id;
    if (!_papa->from_xml(c)) return false;
    c = c->next_sibling_item();
  }
  for (unsigned n = 0; c; c = c->next_sibling_item(), ++n) {
    uint64_t id = 0;
    if (!get(c, "ID", id)) {
      ZKTR_PRINT(TR_ERROR, "Invalid attribute %s of XML item \"%s\" #%u\n", "ID", "Replica", n);
      return false;
    }
    host_sub_state_data_c kid;
    kid.host_index = id;
    if (!kid.from_xml(c)) return false;
    _kids.push_back(std::move(kid));
  }
  return true;
}

// ----- sync_stats_c

sync_stats_c::form_e sync_stats_c::configured_form() {
  static cfg_setting_ct<form_e> form([] {
    cfg_value_c* v = cfg_find_value("UseNewSynchStatistics", nullptr);
    return !v || v->as_bool() ? form_e::holder : form_e::sub_states;
  });
  return form.get();
}

const char* sync_stats_c::state_text(int32_t state) { return state >= 0 && state < 6 ? sync_state_texts[state] : ""; }

sync_stats_c::sync_stats_c() : sync_stats_c(configured_form()) {}

sync_stats_c::sync_stats_c(form_e form) {
  if (form == form_e::holder)
    _holder = std::make_shared<synch_stats_holder_c>();
  else
    _data = std::make_shared<sync_stats_data_c>();
}

sync_stats_c::sync_stats_c(scenario_conf_c* conf, uint64_t host_index)
    : sync_stats_c(conf, host_index, configured_form()) {}

sync_stats_c::sync_stats_c(scenario_conf_c* conf, uint64_t host_index, form_e form) {
  if (form == form_e::holder)
    _holder = std::make_shared<synch_stats_holder_c>(conf, host_index);
  else
    _data = std::make_shared<sync_stats_data_c>(conf, host_index);
}

sync_stats_c::~sync_stats_c() = default;

#define SYNC_STATS_FIELD(getter, setter, type, field) \
  type sync_stats_c::getter() {                       \
    mtk_lock_c l(&_cs);                               \
    return field;                                     \
  }                                                   \
  void sync_stats_c::setter(type value) {             \
    mtk_lock_c l(&_cs);                               \
    field = value;                                    \
  }
SYNC_STATS_FIELD(get_state, set_state, int32_t, _state)
SYNC_STATS_FIELD(get_current_sync_type, set_current_sync_type, int32_t, _type)
SYNC_STATS_FIELD(get_current_sync_md5_flag, set_current_md5_flag, bool, _md5)
SYNC_STATS_FIELD(is_sync, set_sync_vs_verif, bool, _sync)
SYNC_STATS_FIELD(is_sync_master, set_is_sync_master, bool, _sync_master)
#undef SYNC_STATS_FIELD

bool sync_stats_c::is_sync_and_replicated() { return _get_locked(_sync_replicated); }

void sync_stats_c::set_is_sync_and_replicated(bool flag) {
  mtk_lock_c l(&_cs);
  _sync_replicated = flag;
  _sync_replicated_time = stats_n::now();
}

int64_t sync_stats_c::get_is_sync_and_replicated_time() { return _get_locked(_sync_replicated_time); }

bool sync_stats_c::is_active() {
  mtk_lock_c l(&_cs);
  return _state == st_sync_with_parent || _state == st_sync_with_parent_finished || _state == st_sync_with_kids;
}

std::shared_ptr<synch_stats_holder_c> sync_stats_c::holder() { return _get_locked(_holder); }

std::shared_ptr<sync_stats_data_c> sync_stats_c::sub_states() { return _get_locked(_data); }

void sync_stats_c::drop_forms() {
  mtk_lock_c l(&_cs);
  _holder.reset();
  _data.reset();
}

void sync_stats_c::update_overall_data(uint64_t host, uint32_t root, uint64_t files, int64_t bytes, bool skipped,
                                       const char* path) {
  if (auto d = sub_states()) d->update_overall_data(host, root, files, bytes, skipped);
  if (auto h = holder()) h->update_overall_data(host, root, files, bytes, skipped, path);
}

void sync_stats_c::add_sent_file(uint64_t host, uint32_t root, const char* path, int64_t size, bool failed) {
  if (auto d = sub_states(); d && !failed) d->update_sent_overall_data(host, root, size);
  if (auto h = holder()) h->file_sent(host, root, path, size, failed);
}

void sync_stats_c::add_finished_files(uint64_t host, uint32_t root, uint64_t count, bool failed) {
  if (auto h = holder()) h->add_finished_files(host, root, count, failed);
}

void sync_stats_c::add_received_file(uint32_t root, int64_t bytes) {
  if (auto h = holder()) h->add_received_file(root, bytes);
}

void sync_stats_c::add_sent_bytes(uint64_t host, uint32_t root, const char* path, int64_t bytes,
                                  std::optional<int64_t> second) {
  if (auto h = holder()) h->add_sent_bytes(host, root, path, bytes, second);
}

void sync_stats_c::file_acknowledged(uint64_t host, uint32_t root, const char* path, int64_t bytes, bool finished) {
  if (auto h = holder()) h->file_acknowledged(host, root, path, bytes, finished);
}

void sync_stats_c::finish_received_root(uint32_t root) {
  if (auto h = holder()) h->finish_received_root(root);
}

void sync_stats_c::add_received(uint32_t root, int64_t bytes, bool count_file) {
  if (auto h = holder()) h->add_received(root, bytes, count_file);
}

void sync_stats_c::finish_root_dir(uint64_t host, uint32_t root) {
  const bool sync = is_sync();
  if (auto h = holder()) h->finish_root_dir(host, root, sync);
}

void sync_stats_c::reset_content_clean(const char* path, int64_t root) {
  if (auto h = holder()) h->reset_content_clean(path, root);
}

void sync_stats_c::synced_totals(uint32_t root, uint64_t& files, int64_t& bytes) {
  if (auto d = sub_states()) d->synced_totals(root, files, bytes);
  if (auto h = holder()) h->synced_totals(root, files, bytes);
}

bool sync_stats_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  std::shared_ptr<synch_stats_holder_c> h;
  std::shared_ptr<sync_stats_data_c> d;
  xml_item_c* synch = nullptr;
  bool ok;
  {
    mtk_lock_c l(&_cs);
    ok = put(item, "State", static_cast<uint32_t>(_state));
    if (ok && _type != no_sync_type)
      ok = put(item, "Type", static_cast<uint32_t>(_type)) && put(item, "CalcMD5", _md5) &&
           put(item, "IsSync", _sync) && put(item, "IsSyncMaster", _sync_master);
    ok = ok && put(item, "IsSyncReplicated", _sync_replicated) &&
         put(item, "IsSyncReplicatedTime", _sync_replicated_time);
    synch = new_child(item, "SynchData");
    h = _holder;
    d = _data;
  }
  if (h) ok = put(item, "Changed", true) && h->to_xml(synch) && ok;
  if (d) ok = d->to_xml(synch) && ok;
  return ok;
}

bool sync_stats_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("sync_stats_c::from_xml");
  if (!item) return false;
  xml_item_c* synch = nullptr;
  bool changed = false;
  {
    mtk_lock_c l(&_cs);
    uint32_t value = 0;
    if (!get(item, "State", value) || value >= 6) return false;
    _state = static_cast<int32_t>(value);
    if (get(item, "Type", value)) {
      if (value > 5) return false;
      _type = static_cast<int32_t>(value);
    }
    const struct {
      const char* name;
      bool* field;
      const char* trace;
    } flags[] = {{"CalcMD5", &_md5, "No CalcMD5 flag in sync stats\n"},
                 {"IsSync", &_sync, "No IsSync flag in sync stats\n"},
                 {"IsSyncMaster", &_sync_master, "No IsSyncMaster flag in sync stats\n"}};
    for (const auto& f : flags)
      if (!get(item, f.name, *f.field) && _type != no_sync_type) {
        ZKTR_PRINT(TR_ERROR, "%s", f.trace);
        return false;
      }
    get(item, "IsSyncReplicated", _sync_replicated);
    get(item, "IsSyncReplicatedTime", _sync_replicated_time);
    changed = item->find_attribute("Changed") != nullptr;
    synch = item->child_named("SynchData");
    if (!synch) {
      ZKTR_PRINT(TR_DEBUG, "No %s in sync stats\n", "SynchData");
      return true;
    }
  }
  // The form follows the document; the new form is built outside the lock.
  std::shared_ptr<synch_stats_holder_c> h = holder();
  std::shared_ptr<sync_stats_data_c> d = sub_states();
  if (!changed && h) {
    h.reset();
    d = std::make_shared<sync_stats_data_c>();
  } else if (changed && d) {
    d.reset();
    h = std::make_shared<synch_stats_holder_c>();
  }
  const bool ok = h ? h->from_xml(synch) : d ? d->from_xml(synch) : false;
  mtk_lock_c l(&_cs);
  _holder = h;
  _data = d;
  return ok;
}

sync_stats_c::fields_s sync_stats_c::_fields() {
  mtk_lock_c l(&_cs);
  return {_state, _type, _md5, _sync, _sync_master, _holder, _data};
}

bool sync_stats_c::copy(base_stats_c* other) {
  return _with_other<sync_stats_c>(other, "sync_stats_c", [&](sync_stats_c* o) {
    const fields_s f = o->_fields();
    // The other's records are copied before this one's lock is taken.
    std::shared_ptr<synch_stats_holder_c> h = copy_of(f.holder);
    std::shared_ptr<sync_stats_data_c> d = copy_of(f.data);
    mtk_lock_c l(&_cs);
    _state = f.state, _type = f.type, _md5 = f.md5, _sync = f.sync, _sync_master = f.master;
    _holder = h;
    _data = d;
    return true;
  });
}

bool sync_stats_c::is_equal(base_stats_c* other, bool) {
  return _with_other<sync_stats_c>(other, "sync_stats_c", [&](sync_stats_c* o) {
    const fields_s f = o->_fields();
    std::shared_ptr<synch_stats_holder_c> h;
    std::shared_ptr<sync_stats_data_c> d;
    {
      mtk_lock_c l(&_cs);
      if (f.state != _state || f.type != _type || f.md5 != _md5 || f.sync != _sync || f.master != _sync_master)
        return false;
      h = _holder;
      d = _data;
    }
    if (d && f.data && !(*d == *f.data)) return false;
    if (h && f.holder && !(*h == *f.holder)) return false;
    return true;
  });
}
