/*
 * Wraps one C FILE handle and its path; open first closes whatever was open, and without an open
 * file read, write, seek, tell and flush report failure as -1 or false.
 */
#include "utl/xml_file.h"

#include <cerrno>
#include <cstring>

bool xml_file_c::open(const char* path, const char* mode) {
  close();
  if (!path || !*path || !mode) {
    errno = EINVAL;
    return false;
  }
  // Plain "r" and "w" become binary, so no platform translates line ends; other modes reach fopen
  // unchanged.
  const char* m = std::strcmp(mode, "r") == 0 ? "rb" : std::strcmp(mode, "w") == 0 ? "wb" : mode;
  _fp = std::fopen(path, m);
  if (!_fp) return false;
  _path = path;
  return true;
}

int64_t xml_file_c::read(void* buffer, size_t count) {
  if (!_fp) return -1;
  size_t n = std::fread(buffer, 1, count, _fp);
  // Zero bytes without a stream error, as at the end of the file, return 0 and not -1.
  if (n == 0 && std::ferror(_fp)) return -1;
  return static_cast<int64_t>(n);
}

int64_t xml_file_c::write(const void* buffer, size_t count) {
  if (!_fp) return -1;
  size_t n = std::fwrite(buffer, 1, count, _fp);
  if (n != count) return n ? static_cast<int64_t>(n) : -1;
  return static_cast<int64_t>(n);
}

bool xml_file_c::seek(int64_t position) {
  return _fp && std::fseek(_fp, static_cast<long>(position), SEEK_SET) == 0;
}

int64_t xml_file_c::tell() { return _fp ? std::ftell(_fp) : -1; }

bool xml_file_c::flush() { return _fp && std::fflush(_fp) == 0; }

void xml_file_c::close() {
  if (_fp) std::fclose(_fp);
  _fp = nullptr;
  _path.clear();
}
