// Loading shared libraries by the Windows names the system's code uses
// ("KtmW32.dll"), and looking functions up in them.
#pragma once
#include <mutex>
#include <string>

namespace plat {

// What stands for a library whose peer is the running program itself.
inline constexpr const char* program_itself = "<program>";

// The shared object that stands for a Windows library name: a known name is
// mapped by a small table (empty: the library has no peer here;
// program_itself: the program's own exported functions); any other
// name ending in ".dll" becomes "lib<name>.so" in lower case; other names
// are used unchanged.
std::string shared_object_name(const char* windows_name);
// Loads the library (never unloaded by the callers that use this); null with
// the last error 126 when it cannot be loaded or has no peer.
//
// A name with a directory ("/x/farmlink.dll") loads the library of that
// place only, never one found by search. For a stand-in linked into the
// program the place holds a text file that stands for the library: without
// the file nothing is loaded; its non-empty lines, when there are any, name
// the only functions that library exports (a build that lacks some). Such a
// handle is freed with free_library.
void* load_library(const char* windows_name);
// Loads the shared object at a host path as it is (a library an installation
// keeps in its own folder, whatever its file is called); null with the last
// error 126. The caller frees it with free_library once nothing uses it.
// keep_mapped: its code and statics stay mapped after the last free (a
// library whose objects or threads may outlive its handle); loading it again
// finds the same copy.
void* load_library_file(const std::string& host_path, bool keep_mapped = false);
void free_library(void* library);
// The function's address, or null with the last error 127.
void* get_proc_address(void* library, const char* function);

// A shared library loaded by the first look-up of one of its functions and
// never unloaded: the stand-ins of a library's calls, so that a process maps it
// (and what it pulls in) only once it uses it.
class library_on_demand_c {
 public:
  explicit library_on_demand_c(const char* shared_object) : _name(shared_object) {}
  // The function (of the library or one it depends on) as F*; null when
  // either cannot be found.
  template <class F>
  F* function(const char* name) {
    return reinterpret_cast<F*>(get_proc_address(_handle(), name));
  }

 private:
  void* _handle();
  const char* const _name;
  std::once_flag _once;
  void* _library = nullptr;
};

}  // namespace plat
