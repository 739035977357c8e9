#include "utl/root_dir.h"

#include <cstring>
#include <string>

#include "mtk/mix.h"
#include "tlog/zktr.h"
#include "utl/system_owned_paths.h"
#include "utl/path.h"
#include "utl/program_dirs.h"
#include "utl/string_list.h"
#include "utl/utl_n.h"

namespace {

const char* const kind_names[3] = {"FileRegExpr", "DirRegExpr", "DirPath"};

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_sep_or_end(char c) { return c == 0 || is_sep(c); }

// Whether text begins with prefix, exactly or without regard to case.
bool begins_with(const char* prefix, const char* text, bool case_sensitive) {
  if (case_sensitive) return std::strncmp(prefix, text, std::strlen(prefix)) == 0;
  return utl_n::utf8_prefix_strnicmp(prefix, text) == 0;
}

// The path in standard form with the long-path prefix stripped.
std::string standard(const char* path) {
  std::string buf(path_n::max_path, '\0');
  path_n::standard_dir_path(path, buf.data(), buf.size(), true);
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

}  // namespace

// --- filter ------------------------------------------------------------------

root_dir_c::filter_c::filter_c(int type) : _type(type) {}

root_dir_c::filter_c::filter_c(const filter_c& other)
    : string_array_c(other), _type(other._type), _exclude(other._exclude) {}

root_dir_c::filter_c::~filter_c() = default;

bool root_dir_c::filter_c::operator==(const filter_c& other) const {
  return _type == other._type && _exclude == other._exclude && string_array_c::operator==(other);
}

const char* root_dir_c::filter_c::filt_match(const char* path, bool case_sensitive, bool is_dir,
                                             bool match_ancestors) const {
  ZKTR_ENTRY("root_dir_c::filter_c::filt_match");
  if (!path) return nullptr;
  const size_t n = count();
  switch (_type) {
    case file_regexpr:
      for (size_t i = 0; i < n; ++i)
        if (utl_n::utf8_regcmp(at(i), path, case_sensitive)) return at(i);
      return nullptr;
    case dir_regexpr: {
      std::string component;
      for (const char* p = path;; ++p) {
        if (*p && !is_sep(*p)) {
          component += *p;
          continue;
        }
        if (!component.empty()) {
          for (size_t i = 0; i < n; ++i)
            if (utl_n::utf8_regcmp(at(i), component.c_str(), case_sensitive)) return at(i);
          component.clear();
        }
        if (!*p) return nullptr;
      }
    }
    case dir_path: {
      const size_t plen = std::strlen(path);
      for (size_t i = 0; i < n; ++i) {
        const char* e = at(i);
        const size_t elen = std::strlen(e);
        if (std::strcmp(e, ".") == 0) {
          if (plen == 0) return e;
          if (!is_dir && !std::strpbrk(path, "/\\")) return e;
          continue;
        }
        if (plen >= elen) {
          if (begins_with(e, path, case_sensitive) && is_sep_or_end(path[elen])) return e;
        } else if (match_ancestors) {
          if (begins_with(path, e, case_sensitive) && is_sep_or_end(e[plen])) return e;
        }
      }
      return nullptr;
    }
    default:
      return nullptr;
  }
}

bool root_dir_c::filter_c::passes(const char* path, bool case_sensitive, bool is_dir) const {
  if (is_empty()) return true;
  const bool found = filt_match(path, case_sensitive, is_dir, false) != nullptr;
  return _exclude ? !found : found;
}

void root_dir_c::filter_c::describe(utl_stream_c& out) const {
  out << (_exclude ? "Exclude " : "Include ");
  out << (_type >= 0 && _type < 3 ? kind_names[_type] : "");
  if (is_empty()) {
    out << " Filter is Empty";
    return;
  }
  out << " Filter: {";
  for (size_t i = 0; i < count(); ++i) {
    if (i) out << ", ";
    out << at(i);
  }
  out << "}";
}

// --- root directory ------------------------------------------------------------

root_dir_c::root_dir_c(const char* path, bool standardise) {
  _set_path(path, standardise);
  set_alt_path(path);
  for (int k = 0; k < 3; ++k) _filters[k] = new filter_c(k);
}

root_dir_c::root_dir_c(const root_dir_c& other)
    : _case_sensitive(other._case_sensitive),
      _filters_active(other._filters_active),
      _auto_created(other._auto_created),
      _match_all_kids_volume(other._match_all_kids_volume),
      _id(other._id),
      _alt_path(other._alt_path),
      _last_flag(other._last_flag) {
  _set_path(other._path, true);
  for (int k = 0; k < 3; ++k) _filters[k] = new filter_c(*other._filters[k]);
  if (other._temp_filter) _temp_filter = new filter_c(*other._temp_filter);
}

root_dir_c::~root_dir_c() {
  delete _temp_filter;
  delete[] _path;
  for (filter_c* f : _filters) delete f;
}

void root_dir_c::update_filter_state() {
  _filters_active = (_temp_filter && !_temp_filter->is_empty());
  for (filter_c* f : _filters) _filters_active = _filters_active || !f->is_empty();
}

void root_dir_c::copy_filters(int kind, const root_dir_c& source) {
  if (kind == 3) {
    for (int k = 0; k < 3; ++k) copy_filters(k, source);
    return;
  }
  if (kind < 0 || kind > 2 || &source == this) return;
  delete _filters[kind];
  _filters[kind] = new filter_c(*source._filters[kind]);
}

void root_dir_c::set_path(const char* path) { _set_path(path, true); }

void root_dir_c::set_alt_path(const char* path) {
  if (!path || !*path) return;
  char buf[path_n::max_path];
  path_n::standard_dir_path(path, buf, sizeof buf, false);
  _alt_path << char(1) << buf;
}

void root_dir_c::set_filter_exclude(int kind, bool exclude) {
  if (filter_c* f = get_filter(kind)) f->set_exclude(exclude);
}

void root_dir_c::_set_path(const char* path, bool standardise) {
  // The source may be our own path (assign to itself).
  char* old = _path;
  _path = nullptr;
  _path_len = 0;
  if (path && *path) {
    std::string text = path;
    if (standardise) {
      char buf[path_n::max_path];
      path_n::standard_dir_path(path, buf, sizeof buf, false);
      text = buf;
    }
    _path = utl_n::str_copy(text.c_str());
    _path_len = text.size();
  }
  delete[] old;
}

void root_dir_c::assign(const root_dir_c& other) {
  if (&other == this) return;
  _case_sensitive = other._case_sensitive;
  set_auto_created(other._auto_created);
  set_match_all_kids_volume(other._match_all_kids_volume);
  set_id(other._id);
  _set_path(other._path, true);
  _alt_path = other._alt_path;
  copy_filters(3, other);
  delete _temp_filter;
  _temp_filter = other._temp_filter ? new filter_c(*other._temp_filter) : nullptr;
  update_filter_state();
  _last_flag = other._last_flag;
}

bool root_dir_c::is_equal(const root_dir_c& other, bool compare_id) const {
  if (_case_sensitive != other._case_sensitive || _auto_created != other._auto_created ||
      _match_all_kids_volume != other._match_all_kids_volume)
    return false;
  if (compare_id && _id != other._id) return false;
  if (!_path != !other._path) return false;
  if (_path && std::strcmp(_path, other._path) != 0) return false;
  for (int k = 0; k < 3; ++k)
    if (*_filters[k] != *other._filters[k]) return false;
  if (!_temp_filter != !other._temp_filter) return false;
  return !_temp_filter || *_temp_filter == *other._temp_filter;
}

const char* root_dir_c::_get_rel_path(const char* full_path) const {
  if (!_path || !full_path) return nullptr;
  if (std::strlen(full_path) < _path_len) return nullptr;
  if (!begins_with(_path, full_path, _case_sensitive)) return nullptr;
  const char* p = full_path + _path_len;
  if (!*p) return p;
  if (is_sep(*p)) {
    while (is_sep(*p)) ++p;
    return p;
  }
  return is_sep(_path[_path_len - 1]) ? p : nullptr;
}

size_t root_dir_c::get_expr_count(int kind) const {
  const filter_c* f = get_filter(kind);
  return f ? f->count() : 0;
}

const char* root_dir_c::get_expr(int kind, size_t index) const {
  const filter_c* f = get_filter(kind);
  return f ? f->at(index) : nullptr;
}

bool root_dir_c::has_expression(int kind, const char* text) const {
  const filter_c* f = get_filter(kind);
  if (!f || !text) return false;
  if (f->find(text)) return true;
  if (kind != filter_c::dir_path || !path_n::is_full_path_name(text)) return false;
  const std::string full = standard(text);
  const char* rel = _get_rel_path(full.c_str());
  return rel && f->find(rel);
}

void root_dir_c::rem_all_expressions(int kind) {
  if (filter_c* f = get_filter(kind)) f->clear();
  update_filter_state();
}

bool root_dir_c::_add_rel_path_filt(filter_c* filter, const char* path) {
  ZKTR_ENTRY("root_dir_c::_add_rel_path_filt");
  if (!filter || !path) return false;
  const std::string std_path = standard(path);
  const char* rel = std_path.c_str();
  if (path_n::is_full_path_name(rel)) {
    if (!_path) {
      ZKTR_PRINT(TR_ERROR, "Unable to add DirPath filter \"%s\", Root Path is not set\n", path);
      return false;
    }
    rel = _get_rel_path(std_path.c_str());
    if (!rel) {
      ZKTR_PRINT(TR_ERROR, "Unable to add filter \"%s\", doesn't fit root directory path %s\n", path, _path);
      return false;
    }
    if (!*rel) {
      ZKTR_PRINT(TR_ERROR, "Unable to add empty relative path as filter to root directory %s\n", _path);
      return false;
    }
  }
  if (!filter->find(rel)) filter->add(rel);
  return true;
}

bool root_dir_c::_add_expression(int kind, const char* expression) {
  ZKTR_ENTRY("root_dir_c::_add_expression");
  filter_c* f = get_filter(kind);
  if (!expression || !*expression) {
    ZKTR_PRINT(TR_ERROR, "Unable to add empty string as filter\n");
    return false;
  }
  if (!f) return false;
  if (f->find(expression)) return true;
  bool added;
  if (kind == filter_c::dir_path) {
    added = _add_rel_path_filt(f, expression);
  } else {
    f->add(expression);
    added = true;
  }
  update_filter_state();
  return added;
}

bool root_dir_c::_rem_expression(int kind, const char* expression) {
  ZKTR_ENTRY("root_dir_c::_rem_expression");
  filter_c* f = get_filter(kind);
  if (!f || !expression) return false;
  const std::string text = standard(expression);
  bool removed = f->delete_string(text.c_str());
  if (!removed && kind == filter_c::dir_path && path_n::is_full_path_name(text.c_str())) {
    const char* rel = _path ? _get_rel_path(text.c_str()) : nullptr;
    if (!rel)
      ZKTR_PRINT(TR_ERROR, "Unable to remove filter \"%s\", doesn't fit root_dir_path %s\n", expression,
                 _path ? _path : "");
    else if (!*rel)
      ZKTR_PRINT(TR_ERROR, "Unable to remove empty relative path as filter for root_dir_path %s\n", _path);
    else
      removed = f->delete_string(rel);
  }
  update_filter_state();
  return removed;
}

bool root_dir_c::is_path_included(const char* path, bool is_dir, bool path_is_full) const {
  ZKTR_ENTRY("root_dir_c::is_path_included");
  if (!path) return false;
  const std::string copy(path, strnlen(path, path_n::max_path - 1));
  const char* rel = copy.c_str();
  if (path_is_full) {
    rel = _get_rel_path(rel);
    if (!rel) return false;
  }
  if (!_filters_active) return true;

  const filter_c& names = *_filters[filter_c::file_regexpr];
  const filter_c& dirs = *_filters[filter_c::dir_regexpr];
  const filter_c& paths = *_filters[filter_c::dir_path];
  bool ok = true;
  if (!is_dir) {
    const char* slash = std::strrchr(rel, '/');
    const char* name = slash ? slash + 1 : rel;
    ok = names.passes(name, _case_sensitive, false);
    if (!names.is_exclude() && ok) {
      if (!paths.is_exclude()) return true;
    } else if (!paths.is_exclude() && !paths.is_empty()) {
      // The directory filter decides alone.
    } else if (!ok) {
      return false;
    }
  }
  if (*rel) {
    ok = paths.passes(rel, _case_sensitive, is_dir);
    if (!paths.is_exclude()) return ok;
    if (!ok) return false;
    ok = !_temp_filter || _temp_filter->passes(rel, _case_sensitive, is_dir);
  }
  if (!ok || !*rel) return ok;
  if (dirs.is_empty()) return true;

  const char* p = rel;
  for (;;) {
    const char* end = std::strchr(p, '/');
    const std::string component = end ? std::string(p, end) : std::string(p);
    for (size_t i = 0; i < dirs.count(); ++i) {
      const bool match = utl_n::utf8_regcmp(dirs.at(i), component.c_str(), _case_sensitive);
      if (dirs.is_exclude() ? match : !match) return false;
    }
    if (!end) break;
    p = end + 1;
  }
  return true;
}

bool root_dir_c::is_install_tmp_dir() {
  if (_install_tmp_dir) return true;
  if (!_path || !*_path) return false;
  if (std::strncmp(_path, "[INSTALL_TMP]/", 14) == 0) return _install_tmp_dir = true;
  std::string parent = _path;
  const size_t slash = parent.find_last_of("/\\");
  if (slash == std::string::npos) return false;
  parent.resize(slash);
  char tmp[path_n::max_path] = {};
  utl_n::get_tmp_dir(tmp);
  std::string tmp_dir = standard(tmp);
  while (!tmp_dir.empty() && is_sep(tmp_dir.back())) tmp_dir.pop_back();
  if (utl_n::utf8_stricmp(parent.c_str(), tmp_dir.c_str()) == 0) _install_tmp_dir = true;
  return _install_tmp_dir;
}

int root_dir_c::_add_temp_exclude_filt(ptr_string_list_c* extra_paths) {
  ZKTR_ENTRY("root_dir_c::_add_temp_exclude_filt()");
  int count = 0;
  if (!_temp_filter) _temp_filter = new filter_c(filter_c::dir_path);

  // This host is never a Windows cluster node: no cluster folder to leave out.
  if (_path) {
    string_list_c files, dirs;
    file_system_info_n::get_special_paths(_path, files, dirs);
    if (files.num_strings() || dirs.num_strings()) {
      _filters_active = true;
      ZKTR_PRINT(TR_DEBUG, "System special paths, excluded from synchronization: \n");
      for (const char* f = files.first_string(); f; f = files.next_string()) {
        ZKTR_PRINT(TR_DEBUG, "\tFile %s\n", f);
        _add_rel_path_filt(_temp_filter, f);
      }
      for (const char* d = dirs.first_string(); d; d = dirs.next_string()) {
        ZKTR_PRINT(TR_DEBUG, "\tDirectory %s\n", d);
        _add_rel_path_filt(_temp_filter, d);
      }
      ZKTR_PRINT(TR_DEBUG, "\n");
      count = 1;
    }
  }
  if (extra_paths) {
    const uint64_t n = extra_paths->num();
    for (uint64_t i = 0; i < n; ++i) {
      if (i == 0)
        extra_paths->first();
      else
        extra_paths->next();
      const char* name = extra_paths->get_current_name();
      if (!name) continue;
      const std::string full = standard(name);
      const char* rel = _path ? _get_rel_path(full.c_str()) : nullptr;
      const char* what = rel ? rel : name;
      ZKTR_PRINT(TR_DEBUG, "\tAdding exclude path-filter %s\n", what);
      if (*what) _add_rel_path_filt(_temp_filter, what);
      ++count;
    }
  }

  const char* exe_dir = mix_n::get_exe_dir();
  if (_path && exe_dir && *exe_dir) {
    const std::string full = standard(exe_dir);
    const char* rel = _get_rel_path(full.c_str());
    if (rel) {
      // Checked by the folders added, so that preparing the root again adds nothing.
      const std::string log = std::string(rel) + (*rel ? "/" : "") + "log";
      const std::string snap = std::string(rel) + (*rel ? "/" : "") + "snap_db";
      if (!_temp_filter->find(log.c_str())) {
        _temp_filter->add(log.c_str());
        if (!_temp_filter->find(snap.c_str())) _temp_filter->add(snap.c_str());
        ZKTR_PRINT(TR_DEBUG, "Adding temporary log and snap_db exclude dir %s,%s\n", log.c_str(), snap.c_str());
        _filters_active = true;
        ++count;
      }
    }
  }
  update_filter_state();
  return count;
}

const char* root_dir_c::describe(utl_stream_c& out) const {
  out << "RootDirectory" << " " << '"' << (_path && *_path ? _path : "Undefined");
  out << '"' << ", " << (_auto_created ? "AutoCreated" : "UserDefined");
  out << '"' << ", " << (_match_all_kids_volume ? "MatchAllKidsVolume" : "NotMatchAllKidsVolume");
  out << '"' << ", ID = " << static_cast<unsigned int>(_id);
  for (const filter_c* f : _filters) {
    out << "\n\t";
    f->describe(out);
  }
  out << "\n";
  if (_temp_filter) {
    out << "Temporary \t";
    _temp_filter->describe(out);
    out << "\n";
  }
  return out.c_str();
}
