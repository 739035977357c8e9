// Listing of one directory: each entry becomes a property record with mode,
// time, size, link count, file identifier and, for links, the link target.
// A full listing reads every entry at init; an iteration listing keeps the
// search open and reads entry by entry.
//
//   dir_content_c dir(nullptr);
//   file_prop_data_s e;
//   if (dir.init("C:/data", false, "*"))
//     while (dir.next_entry(e, true)) use(e.name.c_str());
//   if (dir.enumeration_error()) ...
#pragma once
#include <cstdint>

#include "mtk/ptr_list.h"
#include "utl/file_mode.h"
#include "utl/stream.h"

class dir_content_c {
 public:
  typedef bool (*foreach_callback_t)(file_prop_data_s* entry, void* user_data);

  explicit dir_content_c(void* transaction = nullptr);
  virtual ~dir_content_c();
  dir_content_c(const dir_content_c&) = delete;
  dir_content_c& operator=(const dir_content_c&) = delete;

  // Starts a listing of directory (mask: a file-name pattern, "*" when empty
  // or null). False when it cannot be read or nothing matches the mask.
  bool init(const char* directory, bool full, const char* mask = "*");
  void reset();
  // The next entry into record (its name alone, or with full_path the
  // directory's path before it); false at the end.
  bool next_entry(file_prop_data_s& record, bool full_path);
  // Bytes of the files of directory (and below it, with recursive); -1 on failure.
  static int64_t dir_size(const char* directory, bool recursive);
  // Calls callback for every entry (full paths), depth first into the
  // directories whose call returned true.
  static void foreach_file(const char* directory, foreach_callback_t callback, void* user_data);

  bool enumeration_error() const { return _enumeration_error; }
  uint64_t entry_count() const { return _entry_count; }

  static bool _if_dots_dirs(const char* name);
  // Fills record from the entry name of the open directory.
  void _fill_new_entry(const char* name, file_prop_data_s& record, bool name_only);
  bool _fill_list();

 private:
  // The next entry of the open search that matches the mask (not "." or
  // ".."); null at its end.
  const char* _read_next();
  void _close_search(bool ended_normally);
  // The entry is the named-stream store (when a drive holds the host root).
  bool _is_store(const char* name) const;

  void* _find = nullptr;  // the open directory search
  void* _transaction;
  utl_stream_c _prefix;
  uint64_t _entry_count = 0;
  ptr_list_c _entries;
  bool _enumeration_error = false;
  utl_stream_c _mask;
  utl_stream_c _host_dir;  // the host directory being listed
  utl_stream_c _store;     // the named-stream store, never listed
  int _search_error = 0;
};
