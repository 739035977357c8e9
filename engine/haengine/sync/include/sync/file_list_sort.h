// The file records of one large directory sorted on disk: appended one page
// each to "<snapshot>.tmp", sorted in runs of 50000 pages that are merged
// pairwise through "<snapshot>.tmp_msort", then read back in name order.
// Memory stays bounded whatever the directory's size. A page keeps the whole
// name, the link target and the owner ids.
//
//   file_list_sort_c sort("/var/snap/root0.snap");
//   for (...) sort.append_record(props);
//   sort.sort_all_records();
//   for (bool ok = sort.get_first_record(&p); ok; ok = sort.get_next_record(&p)) ...;
#pragma once
#include <cstdint>
#include <string>

struct file_prop_data_s;

class file_list_sort_c {
 public:
  static constexpr uint64_t run_pages = 50000;
  // A run also ends at this many bytes of pages.
  static constexpr uint64_t run_bytes = 32u << 20;

  explicit file_list_sort_c(const std::string& snapshot_path);
  ~file_list_sort_c();
  file_list_sort_c(const file_list_sort_c&) = delete;
  file_list_sort_c& operator=(const file_list_sort_c&) = delete;

  bool append_record(const file_prop_data_s& props);
  bool sort_all_records();
  bool get_first_record(file_prop_data_s* out);
  bool get_next_record(file_prop_data_s* out);
  uint64_t record_count() const { return _count; }
  const std::string& path() const { return _path; }

 private:
  bool _open();
  bool _read_page(file_prop_data_s* out);
  bool _flush_out();

  std::string _path;
  int _fd = -1;
  uint64_t _count = 0;
  uint64_t _read_pos = 0;
  uint64_t _file_end = 0;
  // Write-behind and read-ahead buffer of the temporary file.
  std::string _out;
  std::string _in;
  size_t _in_at = 0;
  uint64_t _in_file_off = 0;
};
