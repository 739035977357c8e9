// The few file operations the text readers and the message file writer need.
// Every direct call of the operating system for them lives in text_file.cpp,
// so they can move onto the file layer in one place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// A file opened for reading, read at its own position.
class text_file_c {
 public:
  text_file_c() = default;
  ~text_file_c();
  text_file_c(const text_file_c&) = delete;
  text_file_c& operator=(const text_file_c&) = delete;

  // Opens an existing file for reading; false (errno-based last error set)
  // when it cannot be opened.
  bool open(const char* path);
  void close();
  // Up to n bytes at the position: the count, 0 at the end, -1 on failure
  // (last error set) or when nothing is open.
  int64_t read(void* buffer, size_t n);
  bool seek(int64_t position);
  // -1 when nothing is open.
  int64_t tell() const;
  // The path the file was opened with.
  const char* path() const { return _path.c_str(); }

 private:
  int _fd = -1;
  std::string _path;
};

namespace text_file_n {
// True when the path names an existing file or directory.
bool exists(const char* path);
// Size of the file in bytes, -1 when it cannot be read.
int64_t size(const char* path);
// Makes new_path hold the file at old_path in one step, replacing what was
// there, with the data on disk first. On failure the last error is set and
// new_path is untouched.
bool replace_file(const char* old_path, const char* new_path);
}  // namespace text_file_n

namespace text_file_n {
// Removes the file; true when it is gone afterwards (also when it never was).
bool remove_file(const char* path);
}  // namespace text_file_n
