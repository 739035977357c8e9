// The undo filter: what a management user selects of the history or of a
// rewind (a time window, event types and root directories to leave out,
// file-name patterns, full paths to keep or drop, the view, the case rule).
// A plain value; read from the request's "undo_filter" element.
//
//   undo_filter_c f;
//   f.read(request_item->first_child_item());   // <undo_filter>...</undo_filter>
//   if (f._is_file_included_in_filter("dir/a.log")) ...
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class xml_item_c;

class undo_filter_c {
 public:
  // Stands for every type: excluding it does nothing, cancelling it clears all.
  static constexpr int all_types = 41;

  undo_filter_c() = default;
  undo_filter_c(const undo_filter_c&) = delete;
  undo_filter_c& operator=(const undo_filter_c&) = delete;

  // Takes the settings of an "undo_filter" element over the current ones;
  // false only without an element.
  bool read(const xml_item_c* element);

  void clear();
  void copy(const undo_filter_c& from);
  bool is_filter_consecutive() const;
  bool is_filter_empty() const;

  void exclude_event_type(int type);
  void cancel_exclude_event_type(int type);
  bool is_event_type_excluded(int type) const;
  // Codes 18 to 39 compare case-sensitively.
  void set_case_sensitivity(int code) { case_sensitive = code >= 18 && code <= 39; }

  void exclude_root_dir(uint32_t id);
  void include_root_dir(uint32_t id);
  // The walk over the excluded ids; -1 when it is over.
  int64_t first_excluded_root_dir() const;
  int64_t next_excluded_root_dir() const;
  bool is_root_dir_excluded(uint32_t id) const;
  bool has_excluded_root_dirs() const { return !_excluded_roots.empty(); }

  void add_filter(const char* pattern);
  void remove_filter(const char* pattern);
  // Null when there is none (after the last).
  const char* first_filter() const;
  const char* next_filter(const char* pattern) const;

  void add_full_path(const char* path, bool with_subdirectories);
  void remove_full_path(const char* path);
  const char* first_full_path(bool* with_subdirectories) const;
  const char* next_full_path(const char* path, bool* with_subdirectories) const;

  // Whether a file pattern matches the file-name part of the path.
  bool _is_file_included_in_filter(const char* path) const;
  bool _is_full_path_excluded(const char* path) const;

  int full_path_mode = 1;  // 1 unused, 2 keep only listed paths, 3 drop them
  int file_pattern_mode = 1;  // 1 none, 2 keep matching files, 3 keep the others
  int view = 1;               // 4: bookmarks only (history queries)
  int64_t min_time = 0;
  int64_t max_time = 0;
  bool case_sensitive = false;

 private:
  bool _same(const std::string& a, const char* b) const;
  size_t _find_full_path(const char* normalised) const;

  uint8_t _excluded_types[all_types] = {};
  std::vector<std::pair<std::string, int>> _full_paths;  // value 2: with subdirectories
  std::vector<uint64_t> _excluded_roots;                 // id + 1
  std::vector<std::string> _patterns;
  mutable size_t _root_cursor = 0;
};
