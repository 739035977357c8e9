// The small file object the XML classes read and write through: the few
// operations they need of the file layer (open with "r" or "w", byte reads,
// writes, tell and seek), over the C library's buffered files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class xml_file_c {
 public:
  xml_file_c() = default;
  ~xml_file_c() { close(); }
  xml_file_c(const xml_file_c&) = delete;
  xml_file_c& operator=(const xml_file_c&) = delete;

  // "r" reads an existing file; "w" creates it or empties it. On failure errno tells why.
  bool open(const char* path, const char* mode);
  // Bytes read, 0 at the end, -1 on failure or when closed.
  int64_t read(void* buffer, size_t count);
  // Bytes written, -1 on failure or when closed.
  int64_t write(const void* buffer, size_t count);
  bool seek(int64_t position);
  int64_t tell();
  bool flush();
  void close();
  bool is_open() const { return _fp != nullptr; }
  const char* path() const { return _path.c_str(); }

 private:
  std::FILE* _fp = nullptr;
  std::string _path;
};
