#include "platform/firmware.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace plat {

namespace {

std::string firmware_dir() { return host_path("firmware/acpi"); }

// A table's name: four printable ASCII characters.
bool firmware_name(const std::string& file, uint32_t* id) {
  if (file.size() != 8 || file.compare(4, 4, ".bin") != 0) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(file[size_t(i)]);
    if (c < 0x21 || c > 0x7E) return false;
    v |= uint32_t(c) << (8 * i);
  }
  *id = v;
  return true;
}

std::string firmware_trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

std::string firmware_fact(const char* key) {
  std::ifstream in(host_path("host_facts.cfg"));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (firmware_trim(line.substr(0, eq)) == key) return firmware_trim(line.substr(eq + 1));
  }
  return {};
}

}  // namespace

uint32_t EnumSystemFirmwareTables(uint32_t provider, void* buffer, uint32_t size) {
  if (provider != FIRMWARE_PROVIDER_ACPI) {
    set_last_error(ERROR_INVALID_FUNCTION);
    return 0;
  }
  std::vector<std::string> names;
  if (DIR* d = ::opendir(firmware_dir().c_str())) {
    while (dirent* e = ::readdir(d)) {
      uint32_t id = 0;
      if (firmware_name(e->d_name, &id) && names.size() < 1024) names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    set_last_error(ERROR_NOT_FOUND);
    return 0;
  }
  const uint32_t needed = uint32_t(names.size() * 4);
  if (buffer && size >= needed)
    for (size_t i = 0; i < names.size(); ++i) {
      uint32_t id = 0;
      firmware_name(names[i], &id);
      std::memcpy(static_cast<char*>(buffer) + 4 * i, &id, 4);
    }
  return needed;
}

uint32_t GetSystemFirmwareTable(uint32_t provider, uint32_t id, void* buffer, uint32_t size) {
  if (provider != FIRMWARE_PROVIDER_ACPI) {
    set_last_error(ERROR_INVALID_FUNCTION);
    return 0;
  }
  std::string name(4, ' ');
  for (int i = 0; i < 4; ++i) name[size_t(i)] = char((id >> (8 * i)) & 0xFF);
  uint32_t check = 0;
  if (!firmware_name(name + ".bin", &check)) {
    set_last_error(ERROR_NOT_FOUND);
    return 0;
  }
  const int fd = ::open((firmware_dir() + "/" + name + ".bin").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > firmware_table_max) {
    if (fd >= 0) ::close(fd);
    set_last_error(ERROR_NOT_FOUND);
    return 0;
  }
  const uint32_t bytes = uint32_t(st.st_size);
  if (buffer && size >= bytes) {
    const ssize_t got = ::pread(fd, buffer, bytes, 0);
    if (got != ssize_t(bytes)) {
      ::close(fd);
      set_last_error(ERROR_NOT_FOUND);
      return 0;
    }
  }
  ::close(fd);
  return bytes;
}

std::string processor_brand_string() {
  if (std::string given = firmware_fact("processor_brand"); !given.empty()) return given.substr(0, 48);
  char brand[49] = {};
#if defined(__x86_64__) || defined(__i386__)
  unsigned int regs[12] = {};
  if (static_cast<unsigned int>(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000004u)
    for (unsigned int leaf = 0; leaf < 3; ++leaf)
      __get_cpuid(0x80000002 + leaf, &regs[4 * leaf], &regs[4 * leaf + 1], &regs[4 * leaf + 2], &regs[4 * leaf + 3]);
  std::memcpy(brand, regs, 48);
#endif
  return firmware_trim(brand);
}

}  // namespace plat
