// BCD stores written as real hive files by hivexregedit: a boot manager, a
// default loader and a recovery loader whose device elements hold a pattern,
// and the settings objects beside them; an element read back with hivexget.
#pragma once
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "regf_fixture.h"

namespace ha_test {

inline constexpr const char* boot_manager = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
inline constexpr const char* loader = "{11111111-2222-3333-4444-555555555555}";
inline constexpr const char* recovery = "{22222222-2222-3333-4444-555555555555}";

// A device element whose byte i holds 0x40 + i, so untouched bytes show.
inline std::vector<uint8_t> pattern(size_t size = 88) {
  std::vector<uint8_t> b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(0x40 + i);
  return b;
}

struct store_s {
  bool boot_manager = true;
  bool default_element = true;
  bool loaders = true;
  size_t manager_device_size = 88;
  int extra_objects = 0;  // loaders that make the store large
};

inline std::string object_text(const std::string& id, uint32_t type, const std::vector<std::pair<std::string, std::string>>& elements) {
  const std::string base = "[HKEY_LOCAL_MACHINE\\BCD\\Objects\\" + id;
  char t[16];
  std::snprintf(t, sizeof t, "%08x", type);
  std::string r = base + "]\n\n" + base + "\\Description]\n\"Type\"=dword:" + t + "\n\n" + base + "\\Elements]\n\n";
  for (const auto& [name, value] : elements) r += base + "\\Elements\\" + name + "]\n\"Element\"=" + value + "\n\n";
  return r;
}

inline std::string text_value(const std::string& s) { return "\"" + s + "\""; }

inline std::string store_text(const store_s& s) {
  std::string r = "[HKEY_LOCAL_MACHINE\\BCD\\Description]\n\"KeyName\"=\"BCD00000001\"\n\n[HKEY_LOCAL_MACHINE\\BCD\\Objects]\n\n";
  const std::string device = "hex:" + ha_test::reg_hex(pattern());
  if (s.boot_manager) {
    std::vector<std::pair<std::string, std::string>> e = {
        {"11000001", "hex:" + ha_test::reg_hex(pattern(s.manager_device_size))}};
    if (s.default_element) e.push_back({"23000003", text_value(loader)});
    r += object_text(boot_manager, 0x10100002, e);
  }
  if (s.loaders) {
    r += object_text(loader, 0x10200003,
                     {{"11000001", device}, {"21000001", device}, {"12000004", text_value("Windows Server 2012 R2")}});
    r += object_text(recovery, 0x10200003,
                     {{"11000001", device}, {"21000001", device}, {"12000004", text_value("Windows Recovery Environment")}});
  }
  for (int i = 0; i < s.extra_objects; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "{33333333-2222-3333-4444-%012d}", i);
    r += object_text(id, 0x10200003, {{"11000001", device}, {"21000001", device}, {"12000004", text_value("Other")}});
  }
  const uint32_t others[] = {0x10200004, 0x10200005, 0x10300006, 0x20100000, 0x20200003, 0x20200004};
  for (uint32_t t : others) {
    char id[64];
    std::snprintf(id, sizeof id, "{%08x-0000-0000-0000-000000000000}", t);
    r += object_text(id, t, {{"12000004", text_value("settings")}});
  }
  return r;
}

// An element's bytes as the store file holds them; empty when it has none.
inline std::vector<uint8_t> bcd_element(const std::string& store, const std::string& object, const std::string& name) {
  std::string out;
  if (!hivexget(store, "\\Objects\\" + object + "\\Elements\\" + name, "", &out)) return {};
  const size_t at = out.find("hex(3):");
  std::vector<uint8_t> b;
  if (at == std::string::npos) return b;
  std::istringstream in(out.substr(at + 7));
  std::string byte;
  while (std::getline(in, byte, ',')) b.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
  return b;
}

}  // namespace ha_test
