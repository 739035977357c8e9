/*
 * Decides which selected views become rewind points for each application. A factory picks the list
 * class by application code, and several constructors read the chosen files or storage groups from
 * the configuration. An aggregation run takes the selected views from _begin, matches them against
 * patterns of file events, marks points through _show with a type character and sometimes a label,
 * and finishes with _end. _begin has to come first because it resets the shown count. Pattern
 * state lives in locals of one run, so nothing carries over to the next.
 */
#include "undo_lists/app_undo_lists.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

#include "journal/journal_event_types.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/db_obj.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "tlog/zktr.h"
#include "utl/path.h"
#include "utl/root_dir.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"

namespace {

using view_c = event_rewind_view_c;

bool is_point_type(const view_c& v) { return v.type() == jtype::user || v.type() == jtype::application; }

bool is_write_of(const view_c& v, uint64_t offset, uint64_t length) {
  if (v.type() != jtype::write) return false;
  const auto& w = static_cast<const write_event_rewind_view_c&>(v);
  return w.offset() == offset && w.length() == length;
}

bool ends_with(const char* text, const char* tail, bool case_sensitive) {
  const size_t n = std::strlen(text), m = std::strlen(tail);
  if (m > n) return false;
  return case_sensitive ? std::strcmp(text + n - m, tail) == 0 : utl_n::utf8_stricmp(text + n - m, tail) == 0;
}

// Items of the type below start, in document order.
void collect(const xml_item_c* item, int32_t type, std::vector<const xml_item_c*>& out, int depth = 0) {
  for (; item && depth < 256; item = item->next_sibling_item()) {
    if (db_obj_type(item) == type) out.push_back(item);
    collect(item->first_child_item(), type, out, depth + 1);
  }
}

std::vector<const xml_item_c*> chosen(const xml_item_c* root, int32_t type) {
  std::vector<const xml_item_c*> out;
  if (root) collect(root, type, out);
  // The check mark is tested after the whole tree was searched, so an unchecked parent does not
  // hide its children from the search.
  std::erase_if(out, [](const xml_item_c* i) { return !db_obj_is_checked(i); });
  return out;
}

}  // namespace

// ===== the factory

namespace {

template <class List>
std::unique_ptr<undo_list_c> make_list(scenario_conf_c* conf, uint64_t host) {
  return std::make_unique<List>(conf, host);
}

// The applications with rules of their own; any other gets the file rules.
struct app_list_s {
  uint32_t application;
  std::unique_ptr<undo_list_c> (*make)(scenario_conf_c*, uint64_t);
};
constexpr app_list_s app_lists[] = {
    {VKF_APP_EXCHANGE, make_list<exchange_undo_list_c>},
    {VKF_APP_ORACLE, make_list<ora_undo_list_c>},
    {VKF_APP_SQL, make_list<sql_serv_undo_list_c>},
    {VKF_APP_CONTROL_SERVICE, make_list<cs_undo_list_c>},
    {VKF_APP_HYPER_V, make_list<hyper_v_undo_list_c>},
    {VKF_APP_SHAREPOINT, make_list<sharepoint_undo_list_c>},
};

}  // namespace

std::unique_ptr<undo_list_c> undo_list_c::new_undo_list(scenario_conf_c* conf, uint64_t host, uint32_t application) {
  for (const app_list_s& a : app_lists)
    if (a.application == application) return a.make(conf, host);
  return make_list<file_undo_list_c>(conf, host);
}

// ===== app_undo_list_c

std::vector<event_rewind_view_c*> app_undo_list_c::_begin() {
  // Starts a run: the shown count returns to zero and each view, selected or not, loses its
  // earlier aggregation info. The result is in index order, oldest first, which the pattern rules
  // depend on.
  _shown_now = 0;
  std::vector<view_c*> out;
  for (int64_t i = 0, n = _events.count(); i < n; ++i) {
    view_c* v = _events[i];
    v->clear_aggr_info();
    if (v->is_selected()) out.push_back(v);
  }
  return out;
}

void app_undo_list_c::_show(event_rewind_view_c* v) {
  if (v->is_shown()) return;
  v->set_flags(view_c::shown);
  ++_shown_now;
}

bool app_undo_list_c::_has_extension(const event_rewind_view_c& v, const char* extension) const {
  return ends_with(path_n::file_from_path(v.name()), extension, filter().case_sensitive);
}

// The result points into s.open and is valid only until that vector grows or shrinks. Root
// directory and name together identify a file, so equal names under two roots stay apart.
event_rewind_view_c** app_undo_list_c::_open_of(file_state_s& s, const event_rewind_view_c& v) {
  for (view_c*& o : s.open)
    if (o->root_dir_id() == v.root_dir_id() && _same_name(o->name(), v.name())) return &o;
  return nullptr;
}

// Applies one event to the open files and the points. The point of an edit is the view of the
// open, so that a rewind to it undoes the whole session: open a.doc, write, write, close marks the
// open with ')' at the first write and shows it at the close. An open and close without a change
// between them show nothing.
bool app_undo_list_c::_file_rule(file_state_s& s, event_rewind_view_c* v, bool mail_store_mark, utl_stream_c& error) {
  ZKTR_ENTRY("file_undo_list_c::_aggregate_file_events");
  view_c** open = _open_of(s, *v);
  auto close_open = [&] {
    if (open) s.open.erase(s.open.begin() + (open - s.open.data()));
  };
  switch (v->type()) {
    case jtype::create:
      if (open) {
        ZKTR_PRINT(TR_NOTE, "Received create while file %s is open\n", v->name());
        _show(*open);
      } else {
        _show(v);
      }
      return true;
    case jtype::open:
      if (!open) s.open.push_back(v);
      return true;
    case jtype::write:
      // A .pst write at offset 0 with a length of exactly 479 is a point whether or not the file
      // is open. Being point_only, it is kept by a rewind to it: id_to_rewind_to goes on to the
      // next newer selected event.
      if (mail_store_mark && !v->is_dir() && is_write_of(*v, 0, 479) && _has_extension(*v, ".pst")) {
        v->set_flags(view_c::point_only);
        v->set_aggr_type('.');
        _show(v);
      }
      [[fallthrough]];
    case jtype::truncate:
      // A content change outranks an attribute change: ')' overwrites '*' here, while the
      // attribute case leaves a ')' alone.
      if (open) (*open)->set_aggr_type(')');
      return true;
    case jtype::close:
      if (open) {
        if ((*open)->aggr_type() == ')' || (*open)->aggr_type() == '*') _show(*open);
        close_open();
      }
      return true;
    case jtype::remove:
      close_open();
      _show(v);
      return true;
    case jtype::rename:
      _show(v);
      return true;
    case jtype::change_attributes: {
      const auto* a = static_cast<const change_attr_event_rewind_view_c*>(v);
      // An event that repeats both the attributes and the time last seen for its name is dropped,
      // and any difference replaces the stored view. Setting a to null records that the name was
      // found, so the view is not appended a second time after the loop.
      for (view_c*& last : s.last_attr) {
        if (!_same_name(last->name(), v->name())) continue;
        const auto* l = static_cast<const change_attr_event_rewind_view_c*>(last);
        if (l->attributes() == a->attributes() && l->time() == a->time()) return true;
        last = v;
        a = nullptr;
        break;
      }
      if (a) s.last_attr.push_back(v);
      if (!open) {
        _show(v);
      } else if ((*open)->aggr_type() != ')') {
        (*open)->set_aggr_type('*');
      }
      return true;
    }
    case jtype::user:
    case jtype::application:
      _show(v);
      return true;
    default:
      error << "Unknown event type " << static_cast<unsigned>(v->type());
      return false;
  }
}

const xml_item_c* app_undo_list_c::_db_root() const {
  auto* db = _conf ? dynamic_cast<db_conf_c*>(_conf->get_generic_object(db_conf_c::object_id)) : nullptr;
  return db ? db->tree().root() : nullptr;
}

// Fills _data_files and _data_file_dbs in step, one index for a file and its database. The name
// comes from the nearest database item above; it stays empty without one, and _data_file_rules
// then passes over that file.
void app_undo_list_c::_read_data_files() {
  for (const xml_item_c* item : chosen(_db_root(), DB_OBJ_CONTAINER)) {
    const char* path = db_obj_path(item);
    if (!path || !*path) continue;
    std::string database;
    for (const xml_item_c* up = item->parent_item(); up; up = up->parent_item()) {
      if (db_obj_type(up) != DB_OBJ_DATABASE) continue;
      const char* name = db_obj_name(up);
      database = name ? name : "";
      break;
    }
    _data_files.emplace_back(path);
    _data_file_dbs.push_back(std::move(database));
  }
}

// The order of _ctrl matters: _oracle_rules gives each path the slot of its index and makes the
// last slot's view the point.
void app_undo_list_c::_read_oracle_files() {
  for (const xml_item_c* item : chosen(_db_root(), DB_OBJ_CTRL)) {
    const char* path = db_obj_path(item);
    if (path && *path && std::strcmp(path, "TEMP") != 0) _ctrl.emplace_back(path);
  }
  for (const xml_item_c* item : chosen(_db_root(), DB_OBJ_TBS)) {
    const char* path = db_obj_path(item);
    if (path && *path) _tbs.emplace_back(path);
  }
}

int64_t app_undo_list_c::_index_in(const std::vector<std::string>& paths, const event_rewind_view_c& v) const {
  std::string full;
  // A path that does not fit the buffers matches nothing (traced there).
  if (paths.empty() || !_full_path(v, v.name(), &full)) return -1;
  for (size_t i = 0; i < paths.size(); ++i)
    if (_same_name(paths[i].c_str(), full.c_str())) return static_cast<int64_t>(i);
  return -1;
}

// Makes a point of each selected write of 8192 bytes at offset 73728 that gets a database label.
// When data files are known, the label comes from the file with the same full path; when none are,
// a .MDF file is labelled Database Unknown. The fallback labels a .MDF file that matched nothing
// with its own name.
bool app_undo_list_c::_data_file_rules(utl_stream_c& error, bool new_dbs_fallback, bool sharepoint) {
  std::map<std::string, view_c*> latest;
  for (view_c* v : _begin()) {
    if (is_point_type(*v)) {
      if (sharepoint) {
        v->set_aggr_type('9');
        _set_aggr_data(v, v->name());
      }
      _show(v);
      continue;
    }
    if (v->is_shown() || !is_write_of(*v, 73728, 8192)) continue;
    std::string label;
    if (!_data_files.empty()) {
      std::string full;
      if (_full_path(*v, v->name(), &full)) {
        for (size_t i = 0; i < _data_files.size() && label.empty(); ++i)
          if (!_data_file_dbs[i].empty() && _same_name(_data_files[i].c_str(), full.c_str()))
            label = "Database " + _data_file_dbs[i];
      }
    } else if (ends_with(v->name(), ".MDF", filter().case_sensitive)) {
      label = "Database Unknown";
    }
    if (label.empty() && new_dbs_fallback && ends_with(v->name(), ".MDF", filter().case_sensitive))
      label = std::string("Database ") + v->name();
    if (label.empty()) continue;
    _set_aggr_data(v, label);
    v->set_aggr_type('-');
    _show(v);
    // Only the newest point of a label stays flagged as latest: a second write for the same
    // database clears the flag on the first and takes it over.
    v->set_flags(view_c::latest | view_c::point_only);
    view_c*& before = latest[label];
    if (before) before->clear_flags(view_c::latest);
    before = v;
  }
  return _end(error);
}

// Walks from the newest view to the oldest and gathers one write of each control file. A full set
// becomes a point once the walk meets an older write to a control file or a tablespace file. With
// control files A and B and writes A1 B1 A2 B2, it gathers B2 and A2, meets B1, makes B2 the point
// and starts the next set with B1.
bool app_undo_list_c::_oracle_rules(utl_stream_c& error) {
  std::vector<view_c*> views = _begin();
  std::vector<view_c*> slots(_ctrl.size(), nullptr);
  view_c* first_point = nullptr;
  // Without control files no set is ever complete, which keeps make_point from calling back() on
  // an empty vector.
  auto complete = [&] { return !slots.empty() && std::all_of(slots.begin(), slots.end(), [](view_c* s) { return s; }); };
  auto make_point = [&](uint8_t kind) {
    view_c* p = slots.back();
    if (!p->is_shown()) {
      _show(p);
      p->set_flags(view_c::point_only);
      p->set_aggr_type(kind);
      if (!first_point) first_point = p;
    }
  };
  for (auto it = views.rbegin(); it != views.rend(); ++it) {
    view_c* v = *it;
    if (v->type() == jtype::user) {
      v->set_flags(view_c::point_only);
      _show(v);
      continue;
    }
    if (v->type() == jtype::application) {
      _show(v);
      continue;
    }
    if (!is_write_of(*v, 4096, 4096)) continue;
    const int64_t k = _index_in(_ctrl, *v);
    if (k >= 0) {
      // A repeated control file before the set is full means the set has a gap. It is dropped, a
      // text is left in error if that is still empty, and gathering restarts from this older
      // write.
      if (view_c* taken = slots[static_cast<size_t>(k)]) {
        if (complete()) {
          make_point('0');
        } else if (!error.is_not_empty()) {
          error << "Control file event id " << static_cast<unsigned long long>(v->id()) << " while such event exists (id "
                << static_cast<unsigned long long>(taken->id()) << ")";
        }
        std::fill(slots.begin(), slots.end(), nullptr);
      }
      slots[static_cast<size_t>(k)] = v;
    } else if (complete() && _index_in(_tbs, *v) >= 0) {
      make_point('/');
      std::fill(slots.begin(), slots.end(), nullptr);
    }
  }
  if (first_point) first_point->set_flags(view_c::latest);
  return _end(error);
}

// ===== file and IIS lists

bool file_undo_list_c::_aggregate_file_events(utl_stream_c& error) {
  file_state_s s;
  for (view_c* v : _begin())
    if (!_file_rule(s, v, true, error)) return false;
  return _end(error);
}

iis_undo_list_c::iis_undo_list_c(scenario_conf_c* conf, uint64_t host) : app_undo_list_c(conf, host) {
  ZKTR_ENTRY("iis_undo_list_c::iis_undo_list_c");
  if (!conf) {
    ZKTR_PRINT(TR_ERROR, "VKF tree is missing\n");
    return;
  }
  for (uint64_t i = 0, n = conf->root_dir_count(host); i < n; ++i) {
    root_dir_c* dir = conf->get_root_dir(i, host);
    if (dir && dir->is_install_tmp_dir()) _tmp_root = static_cast<int64_t>(i);
  }
}

bool iis_undo_list_c::_aggregate_file_events(utl_stream_c& error) {
  file_state_s s;
  for (view_c* v : _begin()) {
    // Under this root a close is a point even without a change before it, and other events are
    // ignored.
    if (_tmp_root >= 0 && v->root_dir_id() == _tmp_root) {
      if (v->type() == jtype::close) {
        v->set_aggr_type(':');
        _show(v);
      }
      continue;
    }
    if (!_file_rule(s, v, true, error)) return false;
  }
  return _end(error);
}

// ===== control service

bool cs_undo_list_c::_aggregate_db_events(utl_stream_c& error) {
  ZKTR_ENTRY("cs_undo_list_c::_aggregate_db_events");
  const bool cs = filter().case_sensitive;
  std::vector<view_c*> views = _begin();
  file_state_s files;
  std::vector<view_c*> open;
  bool replacing = false, created = false, scenario_changed = false;
  auto same = [&](const char* a, const char* b) { return _same_name(a, b); };
  auto contains = [&](const char* text, const char* part) {
    std::string t(text), p(part);
    if (!cs) {
      std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
      std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    return t.find(p) != std::string::npos;
  };
  for (size_t j = 0; j < views.size(); ++j) {
    view_c* v = views[j];
    if (is_point_type(*v)) {
      _show(v);
      continue;
    }
    if (!v->is_dir() && (_has_extension(*v, ".cfg") || _has_extension(*v, ".config") || _has_extension(*v, ".tlog"))) {
      if (!_file_rule(files, v, false, error)) return false;
      continue;
    }
    static const std::map<uint8_t, const char*> traces = {
        {jtype::create, "create event"},  {jtype::open, "open event"},   {jtype::write, "write events"},
        {jtype::truncate, "truncate event"}, {jtype::close, "close event"}, {jtype::remove, "remove event"}};
    if (auto t = traces.find(v->type()); t != traces.end())
      ZKTR_PRINT(TR_DEBUG, "####### Receive %s for %s.\n", t->second, v->name());
    const bool groups = same(v->name(), "vq_scenarios/scenario_groups.xml");
    // scenario_changed is not reset during a run, so after one scenario change the groups file
    // adds no further points.
    if (same(v->name(), "vq_scenarios/reports_ds.xml") || (groups && scenario_changed)) continue;
    const bool scenario = !v->is_dir() && _has_extension(*v, ".vkf");
    const bool tmpl = scenario && contains(v->name(), "vq_templates/");
    auto open_at = std::find_if(open.begin(), open.end(), [&](view_c* o) {
      return o->root_dir_id() == v->root_dir_id() && same(o->name(), v->name());
    });
    switch (v->type()) {
      case jtype::open:
        if (open_at == open.end()) open.push_back(v);
        break;
      case jtype::write:
      case jtype::truncate:
        break;
      case jtype::create:
        if (open_at != open.end()) {
          ZKTR_PRINT(TR_NOTE, "Received create while file %s is open\n", v->name());
          _show(*open_at);
        } else if (!(replacing && !created)) {
          _show(v);
          if (scenario) {
            v->set_aggr_type(tmpl ? '7' : '3');
            scenario_changed = true;
          }
        }
        if (!replacing) created = true;
        break;
      case jtype::remove: {
        if (open_at != open.end()) open.erase(open_at);
        // The look ahead covers one selected view, so an event between the two breaks the pair.
        // replacing then holds until the next close and also applies to other removes before it.
        if (j + 1 < views.size() && views[j + 1]->type() == jtype::create && same(views[j + 1]->name(), v->name()))
          replacing = true;
        if (replacing) {
          v->set_aggr_type(scenario ? (tmpl ? '6' : '2') : groups ? '5' : ')');
        } else if (scenario) {
          v->set_aggr_type(tmpl ? '8' : '4');
          scenario_changed = true;
        }
        _show(v);
        // Without point_only, id_to_rewind_to returns the id of the remove itself, so a rewind to
        // this point brings the file back.
        v->clear_flags(view_c::point_only);
        v->set_flags(view_c::selected);
        break;
      }
      case jtype::close:
        created = replacing = false;
        break;
      default:
        error << "Unknown event type " << static_cast<unsigned>(v->type());
        return false;
    }
  }
  return _end(error);
}

// ===== Exchange

exchange_undo_list_c::exchange_undo_list_c(scenario_conf_c* conf, uint64_t host) : app_undo_list_c(conf, host) {
  ZKTR_ENTRY("exchange_undo_list_c::exchange_undo_list_c");
  // A group number is one character after "E0": '0' up to the highest byte.
  constexpr uint32_t highest_group = 0xFF - '0';
  std::map<uint32_t, std::string> named;
  for (const xml_item_c* item : chosen(_db_root(), DB_OBJ_EX2K_INFO_STORE)) {
    const uint32_t bs = db_obj_bs(item);
    if (bs == db_obj_bs_none) continue;
    if (bs > highest_group) {
      ZKTR_PRINT(TR_ERROR, "Storage group number %u skipped: no log name carries it\n", bs);
      continue;
    }
    const char* name = db_obj_name(item);
    named.emplace(bs, name ? name : "");
  }
  if (!named.empty()) {
    // _groups is indexed by group number, so gaps need an entry: with groups 0 and 2 configured,
    // entry 1 becomes Storage Group 01. The limit of 207 above also bounds this table.
    for (uint32_t g = 0; g <= named.rbegin()->first; ++g) {
      auto at = named.find(g);
      char fill[32];
      std::snprintf(fill, sizeof fill, "Storage Group %02u", g);
      _groups.push_back(at != named.end() ? at->second : fill);
      ZKTR_PRINT(TR_DEBUG, "group table name:%s\n", _groups.back().c_str());
    }
  }
}

// Returns the group number in a name, or -1. The third character minus '0' is the number, so
// E01tmp.log with length 10 gives 1 if _groups reaches that far. The length is compared first,
// which makes the read of file[2] valid for the lengths passed here.
int exchange_undo_list_c::_group_of(const char* file, const char* tail, size_t length) const {
  const bool cs = filter().case_sensitive;
  if (std::strlen(file) != length || (cs ? std::strncmp(file, "E0", 2) : utl_n::utf8_prefix_strnicmp("E0", file)) != 0)
    return -1;
  const unsigned char c = static_cast<unsigned char>(file[2]);
  if (c < '0' || static_cast<size_t>(c - '0') >= _groups.size()) return -1;
  if (tail && !ends_with(file, tail, cs)) return -1;
  return c - '0';
}

// Accepts the group prefix followed by five or eight hexadecimal digits and .log. E000000A.log has
// 12 characters and gives group 0, while the shorter E00.log gives -1.
int exchange_undo_list_c::_rotated_group(const char* file) const {
  const size_t n = std::strlen(file);
  if (n != 12 && n != 15) return -1;
  const int g = _group_of(file, ".log", n);
  if (g < 0) return -1;
  for (size_t i = 3; i < n - 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(file[i]))) return -1;
  return g;
}

// Finds two kinds of points for each storage group. A .chk file has to be opened, written with
// 4096 bytes at 0 and then at 4096, and closed. A log change takes two renames: E00.log to
// E000000A.log stores the rotated name, and E00tmp.log to E00.log makes the point with that name
// in its label. A sequence that does not fit is noted in error and dropped, and the walk goes on.
bool exchange_undo_list_c::_aggregate_db_events(utl_stream_c& error) {
  struct group_s {
    // Counts the checkpoint steps already seen, 0 to 3, and doubles as the index into the
    // unexpected texts.
    int state = 0;
    std::string rotated;
    // Both kinds of points share this, so a group has one latest point.
    view_c* latest = nullptr;
  };
  std::vector<group_s> groups(_groups.size());
  auto point = [&](view_c* v, int g, std::string label, uint8_t kind) {
    group_s& s = groups[static_cast<size_t>(g)];
    if (v->is_shown()) return;
    _set_aggr_data(v, std::move(label));
    v->set_aggr_type(kind);
    _show(v);
    v->set_flags(view_c::latest | view_c::point_only);
    if (s.latest) s.latest->clear_flags(view_c::latest);
    s.latest = v;
  };
  auto note = [&](const std::string& text) { _note(error, text.c_str()); };
  for (view_c* v : _begin()) {
    if (is_point_type(*v)) {
      _show(v);
      continue;
    }
    const char* file = path_n::file_from_path(v->name());
    const std::string id = " (id " + std::to_string(v->id()) + ")";
    if (int g = _group_of(file, ".chk", 7); g >= 0) {
      group_s& s = groups[static_cast<size_t>(g)];
      static const char* unexpected[] = {"Unexpected open of file ", "Unexpected first write to file ",
                                         "Unexpected second write to file ", "Unexpected close of file "};
      const bool fits = (s.state == 0 && v->type() == jtype::open) || (s.state == 1 && is_write_of(*v, 0, 4096)) ||
                        (s.state == 2 && is_write_of(*v, 4096, 4096)) || (s.state == 3 && v->type() == jtype::close);
      if (!fits) {
        note(unexpected[s.state] + std::string(v->name()) + id);
        s.state = 0;
      } else if (s.state == 3) {
        char label[512];
        std::snprintf(label, sizeof label, "%s (E%02d)", _groups[static_cast<size_t>(g)].c_str(), g);
        point(v, g, label, '+');
        s.state = 0;
      } else {
        ++s.state;
      }
      continue;
    }
    if (v->type() != jtype::rename) continue;
    const char* second = v->second_name();
    const char* second_file = path_n::file_from_path(second);
    if (int g = _group_of(file, ".log", 7); g >= 0) {
      group_s& s = groups[static_cast<size_t>(g)];
      // The new name must carry the same group. Any other target forgets the pending name, so the
      // next temporary log rename makes no point.
      if (_rotated_group(second_file) == g) {
        if (s.rotated.empty()) {
          s.rotated = second_file;
        } else {
          note("Unexpected rename of file " + std::string(v->name()) + id);
          s.rotated.clear();
        }
      } else {
        note("Log file " + std::string(v->name()) + " renamed to " + second + id);
        s.rotated.clear();
      }
    } else if (int t = _group_of(file, "tmp.log", 10); t >= 0) {
      group_s& s = groups[static_cast<size_t>(t)];
      if (_group_of(second_file, ".log", 7) == t) {
        if (!s.rotated.empty()) {
          char label[512];
          std::snprintf(label, sizeof label, "%s, log %s", _groups[static_cast<size_t>(t)].c_str(), s.rotated.c_str());
          point(v, t, label, ',');
          s.rotated.clear();
        } else {
          note("Unexpected rename of file " + std::string(v->name()) + id);
        }
      } else {
        note("Temporary log file " + std::string(v->name()) + " renamed to " + second + id);
        s.rotated.clear();
      }
    }
  }
  return _end(error);
}

// ===== SQL Server, CRM, vCenter, Hyper-V

sql_serv_undo_list_c::sql_serv_undo_list_c(scenario_conf_c* conf, uint64_t host) : app_undo_list_c(conf, host) {
  _read_data_files();
  auto* db = conf ? dynamic_cast<db_conf_c*>(conf->get_generic_object(db_conf_c::object_id)) : nullptr;
  _new_dbs = db && db->include_new_sql_dbs();
}

vc_serv_undo_list_c::vc_serv_undo_list_c(scenario_conf_c* conf, uint64_t host) : app_undo_list_c(conf, host) {
  std::vector<const xml_item_c*> roots;
  if (const xml_item_c* root = _db_root()) collect(root, DB_OBJ_VC_DB_ROOT, roots);
  if (!roots.empty()) {
    const char* text = roots.front()->attribute_text("is_sql");
    // A missing attribute counts as SQL; a present one must say True, in any letter case.
    _is_sql = !text || utl_n::utf8_stricmp(text, "True") == 0;
  }
  if (_is_sql) {
    _read_data_files();
  } else {
    _read_oracle_files();
  }
}

// Only user and application events become points here. Selected file events stay hidden, yet a
// rewind by list still includes them.
bool hyper_v_undo_list_c::_aggregate_db_events(utl_stream_c& error) {
  for (view_c* v : _begin())
    if (is_point_type(*v)) _show(v);
  return _end(error);
}
