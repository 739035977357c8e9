// Sparse files: whether a file and its volume are sparse, marking a file
// sparse, zeroing ranges (deallocating them where the volume allows, writing
// zeros where it does not) and walking a file's allocated ranges and holes so
// that copies can skip the holes.
//
//   sparse_file_c sparse(&file);
//   sparse_file_c::range_s r;
//   if (sparse.start_walk_to_size(false, 0, -1))
//     while (sparse.get_next_block(&r)) { if (!r.hole) copy(r.offset, r.length); }
#pragma once
#include <cstdint>

#include "utl/file_handle.h"
#include "utl/typed_list.h"

class basic_file_c;

class sparse_file_c {
 public:
  struct range_s {
    int64_t offset = 0;
    int64_t length = 0;
    bool hole = false;  // true: a hole, false: allocated data
  };
  // A list that owns its ranges.
  class range_list_c : public ptr_list_ct<range_s> {
   public:
    ~range_list_c() override { remove_all(); }
    void clear() override { remove_all(); }
  };

  static constexpr uint32_t range_buffer_size = 16384;  // 1024 pairs of offset and length

  // file is not owned and must outlive the object.
  explicit sparse_file_c(basic_file_c* file);
  virtual ~sparse_file_c();
  sparse_file_c(const sparse_file_c&) = delete;
  sparse_file_c& operator=(const sparse_file_c&) = delete;

  bool is_volume_support_sparse();
  bool is_sparse();
  // Bytes the file takes on disk; -1 when not open or unknown.
  int64_t compressed_size();

  // Marks the file behind handle sparse; true when it then reads as sparse.
  static bool set_sparse(zk_handle_t handle);
  static bool set_sparse(basic_file_c* file);
  bool set_sparse();

  // Zeroes [offset, beyond_final_zero).
  bool set_zero_data(int64_t offset, int64_t beyond_final_zero);

  bool start_walk(bool allocated_only, int64_t offset, int64_t length);
  // The walk over [offset, the smaller of the file size and limit); limit -1
  // means the file size.
  bool start_walk_to_size(bool allocated_only, int64_t offset, int64_t limit);
  // The next allocated range, or (unless allocated only) the next hole; false
  // when the walk is over. A failed range query also ends the walk, with the
  // thread's last error set (never reported as a hole).
  bool get_next_block(range_s* range);
  bool _get_next_ranges(int64_t offset, int64_t length);

  // Replaces the list's ranges with the holes and allocated ranges near
  // [offset, offset + length) (length -1: to the end of the file).
  bool query_nearby_sparseness(range_list_c& list, int64_t offset, int64_t length);

 private:
  void _reset_walk();
  bool _file_open() const;

  // Walk state.
  int64_t _range_start = 0;
  int64_t _range_length = 0;
  int64_t _walk_position = 0;
  bool _allocated_only = false;
  uint32_t _next_index = 0;
  uint32_t _range_count = 0;
  int64_t* _ranges = nullptr;  // range_buffer_size bytes of offset/length pairs
  bool _query_failed = false;

  basic_file_c* _file;
  uint32_t _volume_sparse = 2;  // 0 yes, 1 no, 2 unknown
  uint32_t _file_sparse = 2;    // 0 yes, 1 no, 2 unknown
  char* _zero = nullptr;
  uint64_t _zero_size = 0;
};
