#include "platform/dynlib.h"

#include <dlfcn.h>

#include <cctype>
#include <cstring>

#include "platform/last_error.h"
#include "platform/win_error.h"

namespace plat {
namespace {

struct peer_s {
  const char* windows;
  const char* shared_object;
};

// Libraries whose functions have no peer on this system are mapped to
// nothing, so that no look-alike library found on the path is ever called.
// program_itself: the functions are the running program's own exports (a
// stand-in linked into it: platform/dnsapi, platform/spfarm).
const peer_s peers[] = {
    {"ktmw32.dll", ""},
    {"kernel32.dll", ""},
    {"dnsapi.dll", program_itself},
    {"spfarmlink.dll", program_itself},
};

}  // namespace

std::string shared_object_name(const char* windows_name) {
  if (!windows_name) return {};
  std::string lower = windows_name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& p : peers)
    if (lower == p.windows) return p.shared_object;
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".dll") == 0)
    return "lib" + lower.substr(0, lower.size() - 4) + ".so";
  return windows_name;
}

void* load_library(const char* windows_name) {
  std::string name = shared_object_name(windows_name);
  void* h = name.empty()            ? nullptr
            : name == program_itself ? ::dlopen(nullptr, RTLD_NOW)
                                     : ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) set_last_error(ERROR_MOD_NOT_FOUND);
  return h;
}

void* load_library_file(const std::string& host_path) {
  void* h = host_path.empty() ? nullptr : ::dlopen(host_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) set_last_error(ERROR_MOD_NOT_FOUND);
  return h;
}

void free_library(void* library) {
  if (library) ::dlclose(library);
}

void* get_proc_address(void* library, const char* function) {
  void* f = library && function ? ::dlsym(library, function) : nullptr;
  if (!f) set_last_error(ERROR_PROC_NOT_FOUND);
  return f;
}

void* library_on_demand_c::_handle() {
  std::call_once(_once, [this] { _library = load_library(_name); });
  return _library;
}

}  // namespace plat
