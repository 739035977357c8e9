#include "platform/dynlib.h"

#include <cctype>
#include <cstring>

namespace plat {

namespace {
// System libraries whose functions, where Linux has them, live in the C library.
struct known_dll_s {
  const char* dll;
  const char* so;
};
const known_dll_s known_dlls[] = {
    {"kernel32.dll", "libc.so.6"},
    {"msvcrt.dll", "libc.so.6"},
    {"ntdll.dll", "libc.so.6"},
};
}  // namespace

std::string so_name_for_dll(const std::string& name) {
  std::string path = name;
  for (char& c : path)
    if (c == '\\') c = '/';
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string lower = file;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".dll") != 0) return path;
  for (const known_dll_s& k : known_dlls)
    if (lower == k.dll) return k.so;
  std::string base = lower.substr(0, lower.size() - 4);
  if (base.compare(0, 3, "lib") != 0) base = "lib" + base;
  return dir + base + ".so";
}

}  // namespace plat
