#include "platform/dynlib.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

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
    {"farmlink.dll", program_itself},
    // OpenSSL's two libraries under their old Windows names.
    {"libeay32.dll", "libcrypto.so.3"},
    {"ssleay32.dll", "libssl.so.3"},
};

// A stand-in loaded from its place: the program, and the functions the place's
// file lets it export (empty: all).
struct placed_s {
  void* program = nullptr;
  std::vector<std::string> exports;
};
std::mutex placed_lock;
std::set<placed_s*>& placed_handles() {
  static std::set<placed_s*> handles;
  return handles;
}
constexpr size_t max_placed_bytes = 64 * 1024;

placed_s* placed_of(void* library) {
  std::lock_guard<std::mutex> hold(placed_lock);
  auto* p = static_cast<placed_s*>(library);
  return placed_handles().count(p) ? p : nullptr;
}

void* load_placed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string text(max_placed_bytes + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  if (text.size() > max_placed_bytes) return nullptr;
  auto p = std::make_unique<placed_s>();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) p->exports.push_back(line);
  }
  p->program = ::dlopen(nullptr, RTLD_NOW);
  if (!p->program) return nullptr;
  std::lock_guard<std::mutex> hold(placed_lock);
  placed_handles().insert(p.get());
  return p.release();
}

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
  const std::string given = windows_name ? windows_name : "";
  const size_t slash = given.find_last_of("/\\");
  if (slash != std::string::npos) {
    std::string dir = given.substr(0, slash), name = shared_object_name(given.substr(slash + 1).c_str());
    std::replace(dir.begin(), dir.end(), '\\', '/');
    void* h = name.empty() || dir.empty()  ? nullptr
              : name == program_itself    ? load_placed(dir + "/" + given.substr(slash + 1))
                                          : ::dlopen((dir + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) set_last_error(ERROR_MOD_NOT_FOUND);
    return h;
  }
  std::string name = shared_object_name(windows_name);
  void* h = name.empty()            ? nullptr
            : name == program_itself ? ::dlopen(nullptr, RTLD_NOW)
                                     : ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) set_last_error(ERROR_MOD_NOT_FOUND);
  return h;
}

void* load_library_file(const std::string& host_path, bool keep_mapped) {
  const int mode = RTLD_NOW | RTLD_LOCAL | (keep_mapped ? RTLD_NODELETE : 0);
  void* h = host_path.empty() ? nullptr : ::dlopen(host_path.c_str(), mode);
  if (!h) set_last_error(ERROR_MOD_NOT_FOUND);
  return h;
}

void free_library(void* library) {
  if (placed_s* p = placed_of(library)) {
    {
      std::lock_guard<std::mutex> hold(placed_lock);
      placed_handles().erase(p);
    }
    ::dlclose(p->program);
    delete p;
    return;
  }
  if (library) ::dlclose(library);
}

void* get_proc_address(void* library, const char* function) {
  if (placed_s* p = placed_of(library)) {
    const bool offered = function && (p->exports.empty() || std::find(p->exports.begin(), p->exports.end(),
                                                                      std::string(function)) != p->exports.end());
    library = offered ? p->program : nullptr;
  }
  void* f = library && function ? ::dlsym(library, function) : nullptr;
  if (!f) set_last_error(ERROR_PROC_NOT_FOUND);
  return f;
}

void* library_on_demand_c::_handle() {
  std::call_once(_once, [this] { _library = load_library(_name); });
  return _library;
}

}  // namespace plat
