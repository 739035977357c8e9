// BCD stores written as real hive files by hivexregedit: a boot manager, a
// default loader and a recovery loader whose device elements hold a pattern,
// and the settings objects beside them; an element read back with hivexget.
// And stores of the shapes a Windows system and a recovery medium carry,
// written through the host's registry (libhivex underneath) and read back
// through it whole.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "regf_fixture.h"

namespace ha_test {

inline constexpr const char* boot_manager = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
inline constexpr const char* loader = "{11111111-2222-3333-4444-555555555555}";
inline constexpr const char* recovery = "{22222222-2222-3333-4444-555555555555}";

// A device element whose byte i holds 0x40 + i, so untouched bytes show, but
// for its header: a partition's device of 0x48 bytes.
inline std::vector<uint8_t> pattern(size_t size = 88) {
  std::vector<uint8_t> b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(0x40 + i);
  const uint8_t header[16] = {6, 0, 0, 0, 0, 0, 0, 0, 0x48, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 16; i < 32 && i < size; ++i) b[i] = header[i - 16];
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

// A device element naming a partition as a Windows system's store holds it:
// the device type 6 at 16 and its length (from 16) at 24, the partition's
// offset (MBR) or GUID (GPT) at 32, the style at 52 (1 MBR), the disk's
// signature or GUID at 56; GUIDs as their 16 bytes.
inline std::vector<uint8_t> partition_element(bool gpt, const std::vector<uint8_t>& disk,
                                              const std::vector<uint8_t>& partition) {
  std::vector<uint8_t> b(88, 0);
  b[16] = 6;
  b[24] = 0x48;
  for (size_t i = 0; i < partition.size() && i < 16; ++i) b[32 + i] = partition[i];
  b[52] = gpt ? 0 : 1;
  for (size_t i = 0; i < disk.size() && i < 32; ++i) b[56 + i] = disk[i];
  return b;
}

inline void append32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline std::vector<uint8_t> utf16z(const std::string& ascii) {
  std::vector<uint8_t> b;
  for (char c : ascii) b.insert(b.end(), {uint8_t(c), 0});
  b.insert(b.end(), {0, 0});
  return b;
}

// The devices a recovery medium's store names, as the medium builder writes
// them: the boot device (the partition the boot manager started from, 5) and
// a RAM disk (4) made from a file on it, each at 32 below a header of type 0.
inline std::vector<uint8_t> medium_device(bool ramdisk, const std::string& file = "") {
  std::vector<uint8_t> device, boot;
  for (uint32_t v : {5u, 0u, 16u, 0u}) append32(boot, v);
  if (ramdisk) {
    const std::vector<uint8_t> path = utf16z(file);
    for (uint32_t v : {4u, 0u, uint32_t(16 + boot.size() + path.size()), 0u}) append32(device, v);
    device.insert(device.end(), boot.begin(), boot.end());
    device.insert(device.end(), path.begin(), path.end());
  } else {
    device = boot;
  }
  std::vector<uint8_t> b(16, 0);
  if (ramdisk)  // the RAM disk's options object {7619dcc8-fafe-11d9-b411-000476eba25f}
    b = {0xc8, 0xdc, 0x19, 0x76, 0xfe, 0xfa, 0xd9, 0x11, 0xb4, 0x11, 0x00, 0x04, 0x76, 0xeb, 0xa2, 0x5f};
  for (uint32_t v : {0u, 1u, uint32_t(device.size()), 0u}) append32(b, v);
  b.insert(b.end(), device.begin(), device.end());
  return b;
}

struct bcd_value_s {
  std::string element;
  uint32_t type;
  std::vector<uint8_t> data;
};
struct bcd_object_s {
  std::string id;
  uint32_t type;
  std::vector<bcd_value_s> elements;
};

inline constexpr const char* resume = "{44444444-2222-3333-4444-555555555555}";

// A Windows system's store: the boot manager on the system partition, one
// Windows loader and its resume object on the boot partition.
inline std::vector<bcd_object_s> windows_store(const std::vector<uint8_t>& system, const std::vector<uint8_t>& boot) {
  std::vector<uint8_t> order = utf16z(loader);
  order.insert(order.end(), {0, 0});
  return {{boot_manager,
           0x10100002,
           {{"11000001", plat::REG_BINARY, system},
            {"12000002", plat::REG_SZ, utf16z("\\bootmgr")},
            {"12000004", plat::REG_SZ, utf16z("Windows Boot Manager")},
            {"23000003", plat::REG_SZ, utf16z(loader)},
            {"24000001", plat::REG_MULTI_SZ, order},
            {"25000004", plat::REG_BINARY, {30, 0, 0, 0, 0, 0, 0, 0}}}},
          {loader,
           0x10200003,
           {{"11000001", plat::REG_BINARY, boot},
            {"12000002", plat::REG_SZ, utf16z("\\Windows\\system32\\winload.exe")},
            {"12000004", plat::REG_SZ, utf16z("Windows Server 2012 R2")},
            {"21000001", plat::REG_BINARY, boot},
            {"22000002", plat::REG_SZ, utf16z("\\Windows")},
            {"23000006", plat::REG_SZ, utf16z(resume)}}},
          {resume,
           0x10200004,
           {{"11000001", plat::REG_BINARY, boot},
            {"12000002", plat::REG_SZ, utf16z("\\Windows\\system32\\winresume.exe")},
            {"12000004", plat::REG_SZ, utf16z("Windows Resume Application")},
            {"21000001", plat::REG_BINARY, boot},
            {"22000002", plat::REG_SZ, utf16z("\\hiberfil.sys")}}}};
}

// A recovery medium's store: the boot manager on the boot device, its loader
// on a RAM disk of the medium's image.
inline std::vector<bcd_object_s> medium_store() {
  const std::vector<uint8_t> wim = medium_device(true, "\\AMD64\\Sources\\Boot.wim");
  return {{boot_manager,
           0x10100002,
           {{"11000001", plat::REG_BINARY, medium_device(false)}, {"23000003", plat::REG_SZ, utf16z(loader)}}},
          {loader,
           0x10200003,
           {{"11000001", plat::REG_BINARY, wim},
            {"12000004", plat::REG_SZ, utf16z("TDX Recovery (AMD64)")},
            {"21000001", plat::REG_BINARY, wim}}}};
}

// The store's objects in a new hive file, through the host's registry.
inline bool write_store(const std::string& file, const std::vector<bcd_object_s>& objects) {
  const std::u16string wide = plat::utf8_to_utf16(file);
  if (!write_empty_regf(file, "BCD") || plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"BcdFixture", wide.c_str()) != 0)
    return false;
  const std::vector<uint8_t> name = utf16z("BCD00000001");
  bool ok = reg_put(u"BcdFixture\\Description", u"KeyName", plat::REG_SZ, name.data(), uint32_t(name.size()));
  for (const bcd_object_s& o : objects) {
    const std::u16string base = u"BcdFixture\\Objects\\" + plat::utf8_to_utf16(o.id);
    ok = ok && reg_put((base + u"\\Description").c_str(), u"Type", plat::REG_DWORD, &o.type, 4);
    for (const bcd_value_s& e : o.elements)
      ok = ok && reg_put((base + u"\\Elements\\" + plat::utf8_to_utf16(e.element)).c_str(), u"Element", e.type,
                         e.data.data(), uint32_t(e.data.size()));
  }
  return plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"BcdFixture") == 0 && ok;
}

// Every value of a store file, by its key's path and name, read through the
// host's registry: its type and bytes.
using store_values_t = std::map<std::string, std::pair<uint32_t, std::vector<uint8_t>>>;
inline void read_values(plat::hkey_t k, const std::string& path, store_values_t& out) {
  char16_t name[512];
  for (uint32_t i = 0;; ++i) {
    uint32_t len = 512, type = 0;
    if (plat::reg_enum_value(k, i, name, &len, &type) != 0) break;
    std::vector<uint8_t> data(8192);
    uint32_t size = uint32_t(data.size());
    if (plat::reg_query_value(k, name, &type, data.data(), &size) != 0) size = 0;
    data.resize(size);
    out[path + ":" + plat::utf16_to_utf8(std::u16string(name, len))] = {type, data};
  }
  for (uint32_t i = 0;; ++i) {
    uint32_t len = 512;
    if (plat::reg_enum_key(k, i, name, &len) != 0) break;
    const std::u16string sub(name, len);
    plat::hkey_t child = nullptr;
    if (plat::reg_open_key(k, sub.c_str(), plat::KEY_READ, &child) != 0) continue;
    read_values(child, path + "\\" + plat::utf16_to_utf8(sub), out);
    plat::reg_close_key(child);
  }
}
inline store_values_t store_values(const std::string& file) {
  store_values_t out;
  const std::u16string wide = plat::utf8_to_utf16(file);
  if (plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"BcdFixture", wide.c_str()) != 0) return out;
  plat::hkey_t k = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"BcdFixture", plat::KEY_READ, &k) == 0) {
    read_values(k, "", out);
    plat::reg_close_key(k);
  }
  plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"BcdFixture");
  return out;
}
inline std::vector<uint8_t> store_value(const store_values_t& v, const std::string& object, const std::string& element) {
  const auto it = v.find("\\Objects\\" + object + "\\Elements\\" + element + ":Element");
  return it == v.end() ? std::vector<uint8_t>() : it->second.second;
}

}  // namespace ha_test
