// Two small file classes of the synchronisation: the extents a file occupies
// (FIEMAP, in volume byte positions; where the file system lacks it, the data
// ranges of SEEK_DATA/SEEK_HOLE in file positions), and a file that lives in
// memory in 128 KiB pages, with a read-once mode that gives pages back as
// soon as they have been read (the data file of an aggregate job).
//
//   memory_file_c m;
//   m.open("", "read-once");
//   m.write(data, n);
//   m.seek(0);
//   while (m.read(buf, sizeof buf) > 0) ...;
#pragma once
#include <cstdint>
#include <vector>

#include "utl/file.h"

class file_allocation_c {
 public:
  static constexpr uint32_t buffer_size = 4096;
  // The file is not owned and stays open while the object is used.
  explicit file_allocation_c(FILE_c* file);
  virtual ~file_allocation_c();
  file_allocation_c(const file_allocation_c&) = delete;
  file_allocation_c& operator=(const file_allocation_c&) = delete;
  // The next extent that occupies space; false when there is none left.
  bool next_dirty_entry(int64_t* offset, int64_t* length);

 private:
  bool _request();
  FILE_c* _file;
  std::vector<unsigned char> _buffer;
  uint32_t _returned = 0;  // extents of the last request
  uint32_t _next = 0;      // the next extent to hand out
  uint64_t _logical = 0;   // where the next request starts
  bool _complete = false;
  bool _seek_mode = false;  // no FIEMAP: data ranges by SEEK_DATA
};

class memory_file_c : public FILE_c {
 public:
  static constexpr uint64_t page_size = 131072;
  enum : uint32_t { option_read_once = 0x1 };

  memory_file_c();
  ~memory_file_c() override;

  bool open(const char* path, const char* mode, void* transaction = nullptr, uint32_t flags = 0) override;
  int64_t read(void* buffer, size_t length) override;
  int64_t write(const void* buffer, size_t length) override;
  bool flush() override { return true; }
  int64_t tell() override { return _open ? int64_t(_position) : 0; }
  bool seek(int64_t position) override;
  bool close() override;
  bool is_open() override { return _open; }
  bool truncate(uint64_t length) override;
  int64_t size() override { return int64_t(_size); }

  // The current position inside its page; *length is cut to the rest of
  // that page. Null when closed or *length is 0.
  char* current_page(uint64_t* length);
  size_t free_pages() const { return _free.size(); }
  size_t held_pages() const;

 private:
  char* _take_page();
  void _give_back(size_t index);
  std::vector<char*> _pages;
  std::vector<char*> _free;
  uint64_t _size = 0;
  uint64_t _position = 0;
  bool _open = false;
  uint32_t _options = 0;
};
