// Named sections (file mappings) shared by the processes of one host, per
// host root like the named events: "<host root>/named_sections/<name>", a
// file of the creator's size mapped shared, made 0600. A section lives while
// some handle of it is open (in any process): the first create makes it
// zeroed, later ones open it; open_existing finds it only while it lives.
//
//   plat::named_section_c s;
//   if (!s.create("Global\\InjectDriverShMem", 528)) fail();
//   std::memcpy(s.data(), msg, 528);
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

class named_section_c {
 public:
  named_section_c() = default;
  ~named_section_c();
  named_section_c(const named_section_c&) = delete;
  named_section_c& operator=(const named_section_c&) = delete;

  // Opens the section, making it (all zero) when no handle of it is open;
  // false with the last error on a bad name, a size of 0 or over 1 MiB, a
  // living section of another size (ERROR_INVALID_PARAMETER) or a file failure.
  bool create(std::string_view name, size_t size);
  // Only a living section of that size; else ERROR_FILE_NOT_FOUND.
  bool open_existing(std::string_view name, size_t size);
  void close();
  bool is_open() const { return _view != nullptr; }
  void* data() const { return _view; }
  size_t size() const { return _size; }

  static std::string section_file(std::string_view name);

 private:
  bool open_as(std::string_view name, size_t size, bool existing_only);
  void* _view = nullptr;
  size_t _size = 0;
  int _holder_fd = -1;  // a shared lock on the file: this handle keeps the section alive
};

}  // namespace plat
