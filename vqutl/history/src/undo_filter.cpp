/*
 * Holds the criteria by which history events are picked out: a time range, name patterns, full
 * paths, excluded root directories and excluded event types. read() puts the criteria of an XML
 * element on top of what the object already holds, so a reused object needs clear() first. The
 * lists keep their insertion order and refuse duplicates, and the first/next pairs walk them.
 * _is_file_included_in_filter() and _is_full_path_excluded() judge one path against the patterns
 * and the listed paths. Mode 1, which clear() sets, stands for no restriction.
 */
#include "history/undo_filter.h"

#include <cstdlib>
#include <cstring>

#include "tlog/zktr.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/string_reader.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"

namespace {

// An attribute as a number; absent (or not a number) gives the default.
int64_t number_of(const xml_item_c* item, const char* name, int64_t absent) {
  const char* text = item ? item->attribute_text(name) : nullptr;
  if (!text || !*text) return absent;
  char* end = nullptr;
  // Text after the digits is tolerated, so "12ab" gives 12; a number too large for 64 bits comes
  // back as the nearest limit.
  const long long v = std::strtoll(text, &end, 10);
  return end == text ? absent : static_cast<int64_t>(v);
}

// A value outside int gives the default instead of being cut down: "4294967297" with default 0
// yields 0, where a plain cast would yield 1.
int int_of(const xml_item_c* item, const char* name, int absent) {
  const int64_t v = number_of(item, name, absent);
  return v < INT32_MIN || v > INT32_MAX ? absent : static_cast<int>(v);
}

// A time element counts only when "checked" is exactly "True".
void read_time(const xml_item_c* item, int64_t* time) {
  const char* checked = item->attribute_text("checked");
  // Without the check mark the old time stays. With it but no usable value the time becomes 0,
  // which is_filter_empty() takes as no limit.
  if (checked && std::strcmp(checked, "True") == 0) *time = number_of(item, "value", 0);
}

}  // namespace

bool undo_filter_c::read(const xml_item_c* element) {
  ZKTR_ENTRY("undo_filter_c::read");
  if (!element) return false;
  for (const xml_item_c* c = element->first_child_item(); c; c = c->next_sibling_item()) {
    const char* tag = c->name() ? c->name() : "";
    if (std::strcmp(tag, "view") == 0) {
      view = int_of(c, "type", 1);
    } else if (std::strcmp(tag, "excl_dirs") == 0) {
      // The count serves as a switch: zero, negative or missing skips the children, and a positive
      // one isn't compared with how many there are.
      if (int_of(c, "count", 0) <= 0) continue;
      for (const xml_item_c* d = c->first_child_item(); d; d = d->next_sibling_item()) {
        const int64_t id = number_of(d, "value", 0);
        // The range is tested before the cast, which would turn 4294967296 into root 0.
        if (id >= 0 && id <= int64_t(UINT32_MAX)) exclude_root_dir(static_cast<uint32_t>(id));
      }
    } else if (std::strcmp(tag, "flt") == 0) {
      file_pattern_mode = int_of(c, "mode", 1);
      // Mode 1, also the result of a missing attribute, leaves the patterns in the element unread.
      if (file_pattern_mode == 1) continue;
      const xml_item_c* first = c->first_child_item();
      const char* words = first ? first->attribute_text("flt_str_val") : nullptr;
      if (!words) continue;
      string_reader_c reader(words);
      utl_stream_c word;
      while (reader.get_word(word)) add_filter(word.c_str());
    } else if (std::strcmp(tag, "min_time") == 0) {
      read_time(c, &min_time);
    } else if (std::strcmp(tag, "max_time") == 0) {
      read_time(c, &max_time);
    } else if (std::strcmp(tag, "excl_ev_types") == 0) {
      const char* words = c->attribute_text("value");
      if (int_of(c, "count", 0) <= 0 || !words) continue;
      string_reader_c reader(words);
      utl_stream_c word;
      while (reader.get_word(word)) {
        char* end = nullptr;
        const long v = std::strtol(word.c_str(), &end, 10);
        // Stricter than number_of(): the whole word has to be a number, so "7x" is dropped. The
        // range test matters where long is wider than int.
        if (end != word.c_str() && *end == 0 && v >= INT32_MIN && v <= INT32_MAX) exclude_event_type(int(v));
      }
    }
  }
  return true;
}

void undo_filter_c::clear() {
  full_path_mode = file_pattern_mode = view = 1;
  min_time = max_time = 0;
  case_sensitive = false;
  _full_paths.clear();
  _excluded_roots.clear();
  _patterns.clear();
  std::memset(_excluded_types, 0, sizeof _excluded_types);
  _root_cursor = 0;
}

void undo_filter_c::copy(const undo_filter_c& from) {
  ZKTR_ENTRY("undo_filter_c::copy");
  // Needed because clear() below would empty the source as well.
  if (&from == this) return;
  clear();
  min_time = from.min_time;
  max_time = from.max_time;
  view = from.view;
  file_pattern_mode = from.file_pattern_mode;
  full_path_mode = from.full_path_mode;
  case_sensitive = from.case_sensitive;
  _patterns = from._patterns;
  _excluded_roots = from._excluded_roots;
  _full_paths = from._full_paths;
  std::memcpy(_excluded_types, from._excluded_types, sizeof _excluded_types);
}

bool undo_filter_c::is_filter_consecutive() const {
  // Time limits and event types don't count here; is_filter_empty() checks them on top of this.
  return _excluded_roots.empty() && file_pattern_mode == 1 && _full_paths.empty();
}

bool undo_filter_c::is_filter_empty() const {
  if (!is_filter_consecutive() || min_time != 0 || max_time != 0) return false;
  for (uint8_t t : _excluded_types)
    if (t) return false;
  return true;
}

void undo_filter_c::exclude_event_type(int type) {
  if (type >= 0 && type < all_types) _excluded_types[type] = 1;
}

void undo_filter_c::cancel_exclude_event_type(int type) {
  // all_types is one past the largest valid type and here means "allow everything again"; other
  // values out of range are ignored.
  if (type == all_types) {
    std::memset(_excluded_types, 0, sizeof _excluded_types);
  } else if (type >= 0 && type < all_types) {
    _excluded_types[type] = 0;
  }
}

bool undo_filter_c::is_event_type_excluded(int type) const {
  return type >= 0 && type < all_types && _excluded_types[type] != 0;
}

void undo_filter_c::exclude_root_dir(uint32_t id) {
  // Stored as id + 1 in 64 bits, so id 0 is held as 1 and 4294967295 as 4294967296 without
  // wrapping. Code that reads the list has to take the 1 off again.
  if (!is_root_dir_excluded(id)) _excluded_roots.push_back(uint64_t(id) + 1);
}

void undo_filter_c::include_root_dir(uint32_t id) {
  for (auto it = _excluded_roots.begin(); it != _excluded_roots.end(); ++it) {
    if (*it == uint64_t(id) + 1) {
      _excluded_roots.erase(it);
      return;
    }
  }
}

// The position of the walk lives in the object even though the method is const, so two walks over
// one filter disturb each other. Leave the list unchanged until next_excluded_root_dir() gives -1.
int64_t undo_filter_c::first_excluded_root_dir() const {
  _root_cursor = 0;
  return next_excluded_root_dir();
}

int64_t undo_filter_c::next_excluded_root_dir() const {
  if (_root_cursor >= _excluded_roots.size()) return -1;
  return static_cast<int64_t>(_excluded_roots[_root_cursor++]) - 1;
}

bool undo_filter_c::is_root_dir_excluded(uint32_t id) const {
  for (uint64_t v : _excluded_roots)
    if (v == uint64_t(id) + 1) return true;
  return false;
}

void undo_filter_c::add_filter(const char* pattern) {
  if (!pattern) return;
  for (const std::string& p : _patterns)
    if (p == pattern) return;
  _patterns.emplace_back(pattern);
}

void undo_filter_c::remove_filter(const char* pattern) {
  if (!pattern) return;
  for (auto it = _patterns.begin(); it != _patterns.end(); ++it) {
    if (*it == pattern) {
      _patterns.erase(it);
      return;
    }
  }
}

const char* undo_filter_c::first_filter() const { return _patterns.empty() ? nullptr : _patterns.front().c_str(); }

// Finds its place by the pattern's text, which works because add_filter() keeps the texts unique.
// The last pattern and an unknown one both give null. The returned pointer belongs to the list and
// may dangle once the list changes.
const char* undo_filter_c::next_filter(const char* pattern) const {
  if (!pattern) return nullptr;
  for (size_t i = 0; i + 1 < _patterns.size(); ++i)
    if (_patterns[i] == pattern) return _patterns[i + 1].c_str();
  return nullptr;
}

bool undo_filter_c::_same(const std::string& a, const char* b) const {
  return case_sensitive ? a == b : utl_n::utf8_stricmp(a.c_str(), b) == 0;
}

// Expects a path already normalised by the caller; a result equal to the list's size means not
// found.
size_t undo_filter_c::_find_full_path(const char* normalised) const {
  for (size_t i = 0; i < _full_paths.size(); ++i)
    if (_same(_full_paths[i].first, normalised)) return i;
  return _full_paths.size();
}

void undo_filter_c::add_full_path(const char* path, bool with_subdirectories) {
  ZKTR_ENTRY("undo_filter_c::add_full_path");
  if (!path) return;
  char normalised[path_n::max_path];
  path_n::standard_dir_path(path, normalised, sizeof normalised, true);
  const int value = with_subdirectories ? 2 : 1;
  const size_t at = _find_full_path(normalised);
  if (at < _full_paths.size()) {
    // Adding a listed path again changes just its subdirectory mark; the first spelling and its
    // position stay.
    _full_paths[at].second = value;
  } else {
    _full_paths.emplace_back(normalised, value);
  }
}

void undo_filter_c::remove_full_path(const char* path) {
  if (!path) return;
  char normalised[path_n::max_path];
  path_n::standard_dir_path(path, normalised, sizeof normalised, true);
  const size_t at = _find_full_path(normalised);
  if (at < _full_paths.size()) _full_paths.erase(_full_paths.begin() + static_cast<std::ptrdiff_t>(at));
}

const char* undo_filter_c::first_full_path(bool* with_subdirectories) const {
  if (_full_paths.empty()) return nullptr;
  if (with_subdirectories) *with_subdirectories = _full_paths.front().second == 2;
  return _full_paths.front().first.c_str();
}

const char* undo_filter_c::next_full_path(const char* path, bool* with_subdirectories) const {
  if (!path) return nullptr;
  for (size_t i = 0; i + 1 < _full_paths.size(); ++i) {
    // An exact comparison without normalising, so pass back the string that the previous call
    // returned, not the path once given to add_full_path().
    if (_full_paths[i].first == path) {
      if (with_subdirectories) *with_subdirectories = _full_paths[i + 1].second == 2;
      return _full_paths[i + 1].first.c_str();
    }
  }
  return nullptr;
}

// Patterns are tried on the last component of the path, and one match is enough. With no patterns
// the answer is false; file_pattern_mode isn't looked at here, so the caller has to.
bool undo_filter_c::_is_file_included_in_filter(const char* path) const {
  if (!path) return false;
  const char* file = path_n::file_from_path(path);
  if (!file || !*file) return false;
  for (const std::string& p : _patterns)
    if (utl_n::utf8_regcmp(p.c_str(), file, case_sensitive)) return true;
  return false;
}

// In mode 2 the listed paths pass and the rest are excluded; in mode 3 it is the other way round.
// For a file below a directory listed with value 2, mode 3 gives true and mode 2 false; with value
// 1 just the listed path itself matches. An empty list excludes nothing, even in mode 2.
bool undo_filter_c::_is_full_path_excluded(const char* path) const {
  if (full_path_mode == 1 || _full_paths.empty() || !path) return false;
  for (const auto& [listed, value] : _full_paths) {
    if (_same(listed, path) || (value == 2 && path_n::is_file_in_dir(listed.c_str(), path, case_sensitive))) {
      return full_path_mode == 3;
    }
  }
  return full_path_mode == 2;
}
