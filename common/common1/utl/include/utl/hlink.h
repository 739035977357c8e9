// Hard links: the record of one linked path with its group id, the info file
// that carries the records from master to replica, the group map that hands
// out group ids on the master and the manager that keeps them on the replica.
//
//   hlink_manager_c m;
//   m.process_new_hlink_info("C:/tmp/x.hlink", "D:/data");
//   utl_stream_c other;
//   if (m.find_hlink_target_on_list("D:/data/a.txt", &other)) ...;
#pragma once
#include <cstddef>
#include <cstdint>

#include "mtk/ptr_list.h"
#include "mtk/sync.h"
#include "utl/hash.h"
#include "utl/stream.h"

class base_serial_data_c;
class FILE_c;

class hlink_file_c {
 public:
  hlink_file_c() = default;
  hlink_file_c(const char* path, uint64_t group_id);
  virtual ~hlink_file_c() = default;

  // The path as a length-prefixed string, then the group id.
  void write(base_serial_data_c& out) const;
  // Bytes taken; 0 at the end of the data or at a bad or end-mark record.
  size_t read(base_serial_data_c& in);

  uint64_t group_id() const { return _group_id; }
  void set_group_id(uint64_t id) { _group_id = id; }
  utl_stream_c& path() { return _path; }
  const utl_stream_c& path() const { return _path; }

 private:
  utl_stream_c _path;
  uint64_t _group_id = 0;
};

class hlink_info_c {
 public:
  static constexpr size_t max_name = 4095;

  hlink_info_c();
  ~hlink_info_c();
  hlink_info_c(const hlink_info_c&) = delete;
  hlink_info_c& operator=(const hlink_info_c&) = delete;

  void set_file_name(const char* name);
  const char* file_name() const { return _name; }
  FILE_c* file() const { return _file; }
  void clear_all();
  // 0 reading, 1 writing, other values reading and writing.
  bool open_file(int mode);
  void add_hlink_to_file(const char* rel_path, uint64_t group_id);

 private:
  FILE_c* _file = nullptr;
  char _name[max_name + 1];
  bool _open_failure_reported = false;
};

struct hlink_map_entry_s {
  uint64_t volume_serial;
  uint64_t file_id;
  uint64_t group_id;
};

class hlink_group_map_c {
 public:
  hlink_group_map_c() = default;
  ~hlink_group_map_c();
  hlink_group_map_c(const hlink_group_map_c&) = delete;
  hlink_group_map_c& operator=(const hlink_group_map_c&) = delete;

  // The group of the file, made on first sight (1, 2, 3 ...).
  uint64_t add_hlink_to_group_map(uint64_t volume_serial, uint64_t file_id);

 protected:
  uint64_t _check_hlink_group_id(uint64_t volume_serial, uint64_t file_id);
  uint64_t _add_hlink_group_id(uint64_t volume_serial, uint64_t file_id);

 private:
  ptr_list_c _entries;
  mtk_crit_section_c _cs;
};

class hlink_manager_c {
 public:
  typedef utl_hash2_ct<hlink_file_c> table_t;

  hlink_manager_c();
  virtual ~hlink_manager_c();
  hlink_manager_c(const hlink_manager_c&) = delete;
  hlink_manager_c& operator=(const hlink_manager_c&) = delete;

  void process_new_hlink_info(const char* info_path, const char* root);
  // Another path of the path's group into target (when given).
  bool find_hlink_target_on_list(const char* path, utl_stream_c* target);
  void add_hlink_to_list(const char* new_path, const char* existing_path);
  // Takes over the record.
  void add_hlink_to_list(hlink_file_c* record);
  // True when the path's link was dropped; target gets the first remaining
  // path of its group.
  bool remove_hlinks_on_list(const char* path, utl_stream_c* target);
  void rename_hlink_on_list(const char* old_path, const char* new_path);

  uint64_t count() const { return _table->num(); }
  // The group of the path, 0 when it has none.
  uint64_t group_of(const char* path);

 protected:
  struct search_state_s {
    const char* path;
    uint64_t* counter;
    hlink_file_c* first;
  };
  hlink_file_c* _find_hlink_on_list(const char* path, table_t* table);
  uint64_t _get_hlink_group_id(const char* path, table_t* table);
  hlink_file_c* _find_hlink_target_on_list(uint64_t group_id, const char* path, table_t* table,
                                           uint64_t* counter);
  static bool _travel_hlink_target_by_id(hlink_file_c* record, void* state);
  void _remove_hlink_from_list(const char* path, table_t* table);

  table_t* _table;
};
