// Writes the language library's boot configuration stores, resources of type
// "BootF", as registry hive files beside the catalogue at build time:
//   bootf_stores <folder> <stem>   ->  <folder>/<stem>.BootF.2002, .2011, .2003
// 2002 and 2011 start through BIOS and offer the two images of a two-platform
// medium, \X86\Sources\Boot.wim and \AMD64\Sources\Boot.wim (2002 for the TDX
// family, 2011 for the Q5Q family); 2003 starts through UEFI the image at
// \AMD64\Sources\Boot.wim. An empty hive is written first, then filled with
// libhivex and committed.
#include <hivex.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> bytes_t;

void put32(bytes_t& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(bytes_t& b, size_t at, uint16_t v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}

// A hive of one top key "BCD" with the security cell a system's store has
// (Administrators and LocalSystem all, Everyone read).
bytes_t empty_hive() {
  bytes_t b(8192, 0);
  std::memcpy(b.data(), "regf", 4);
  put32(b, 4, 1);
  put32(b, 8, 1);
  put32(b, 20, 1);
  put32(b, 24, 3);
  put32(b, 32, 1);
  put32(b, 36, 0x20);
  put32(b, 40, 0x1000);
  put32(b, 44, 1);
  const size_t bin = 0x1000;
  std::memcpy(b.data() + bin, "hbin", 4);
  put32(b, bin + 8, 0x1000);
  const std::string name = "BCD";
  const size_t nk = bin + 0x20;
  const size_t nk_size = (80 + name.size() + 7) & ~size_t{7};
  put32(b, nk, uint32_t(-int32_t(nk_size)));
  std::memcpy(b.data() + nk + 4, "nk", 2);
  put16(b, nk + 6, 0x2C);
  const size_t sk_at = 0x20 + nk_size;
  put32(b, nk + 32, 0xFFFFFFFF);
  put32(b, nk + 36, 0xFFFFFFFF);
  put32(b, nk + 44, 0xFFFFFFFF);
  put32(b, nk + 48, uint32_t(sk_at));
  put32(b, nk + 52, 0xFFFFFFFF);
  put16(b, nk + 76, uint16_t(name.size()));
  std::memcpy(b.data() + nk + 80, name.data(), name.size());
  static const unsigned char sd[] = {
      1, 0, 0x04, 0x80, 92, 0, 0, 0, 108, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,  //
      2, 0, 72, 0, 3, 0, 0, 0,                                                //
      0, 0, 24, 0, 0x3F, 0, 0x0F, 0, 1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0,
      0, 0, 20, 0, 0x3F, 0, 0x0F, 0, 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0,
      0, 0, 20, 0, 0x19, 0, 0x02, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
      1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0,
      1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  const size_t sk = bin + sk_at;
  const size_t sk_size = (24 + sizeof sd + 7) & ~size_t{7};
  put32(b, sk, uint32_t(-int32_t(sk_size)));
  std::memcpy(b.data() + sk + 4, "sk", 2);
  put32(b, sk + 8, uint32_t(sk_at));
  put32(b, sk + 12, uint32_t(sk_at));
  put32(b, sk + 16, 1);
  put32(b, sk + 20, sizeof sd);
  std::memcpy(b.data() + sk + 24, sd, sizeof sd);
  const size_t free_at = sk + sk_size;
  put32(b, free_at, uint32_t(bin + 0x1000 - free_at));
  uint32_t sum = 0;
  for (size_t i = 0; i < 508; i += 4) sum ^= uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 | uint32_t(b[i + 3]) << 24;
  put32(b, 508, sum);
  return b;
}

std::string utf16z(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out + std::string(2, '\0');
}
std::string u32le(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[size_t(i)] = char(v >> (8 * i));
  return out;
}
std::string u64le(uint64_t v) { return u32le(uint32_t(v)) + u32le(uint32_t(v >> 32)); }

constexpr const char* boot_manager = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr const char* ramdisk_options = "{7619dcc8-fafe-11d9-b411-000476eba25f}";
constexpr const char* loader_amd64 = "{a4d1b5c0-1f2e-4c3b-9d8a-7e6f5a4b3c21}";
constexpr const char* loader_x86 = "{b5e2c6d1-2a3f-4d4c-8e9b-8f7a6b5c4d32}";

// The options object's identifier as its 16 bytes (the first three fields little-endian).
std::string guid_bytes(const char* text) {
  unsigned v[11];
  std::sscanf(text, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
              &v[8], &v[9], &v[10]);
  std::string out = u32le(v[0]);
  out += {char(v[1]), char(v[1] >> 8), char(v[2]), char(v[2] >> 8)};
  for (int i = 3; i < 11; ++i) out += char(v[i]);
  return out;
}

// A device element: the options object, then the device. Device types: 5 the
// partition the boot manager started from, 4 a RAM disk made from a file on
// that partition, the file's path following as UTF-16 ending in a NUL.
std::string boot_device() {
  const std::string device = u32le(5) + u32le(0) + u32le(16) + u32le(0);
  return std::string(16, '\0') + u32le(0) + u32le(1) + u32le(uint32_t(device.size())) + u32le(0) + device;
}
std::string ramdisk_device(const std::string& path) {
  const std::string parent = u32le(5) + u32le(0) + u32le(16) + u32le(0);
  const std::string file = utf16z(path);
  const std::string device = u32le(4) + u32le(0) + u32le(uint32_t(16 + parent.size() + file.size())) + u32le(0) + parent + file;
  return guid_bytes(ramdisk_options) + u32le(0) + u32le(1) + u32le(uint32_t(device.size())) + u32le(0) + device;
}

struct element_s {
  const char* name;
  hive_type type;
  std::string data;
};
struct object_s {
  std::string id;
  uint32_t type;
  std::vector<element_s> elements;
};

std::string multi(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += utf16z(s).substr(0, 2 * s.size() + 2);
  return out + std::string(2, '\0');
}

object_s loader(const char* id, const std::string& family, const char* arch, const char* winload) {
  const std::string wim = std::string("\\") + arch + "\\Sources\\Boot.wim";
  return {id,
          0x10200003,
          {{"11000001", hive_t_REG_BINARY, ramdisk_device(wim)},
           {"12000002", hive_t_REG_SZ, utf16z(winload)},
           {"12000004", hive_t_REG_SZ, utf16z(family + " Recovery (" + arch + ")")},
           {"21000001", hive_t_REG_BINARY, ramdisk_device(wim)},
           {"22000002", hive_t_REG_SZ, utf16z("\\Windows")},
           {"26000010", hive_t_REG_BINARY, std::string(1, '\1')},
           {"26000022", hive_t_REG_BINARY, std::string(1, '\1')}}};
}

std::vector<object_s> store(int number) {
  const bool uefi = number == 2003;
  const std::string family = number == 2011 ? "Q5Q" : "TDX";
  std::vector<object_s> objects;
  std::vector<std::string> order{loader_amd64};
  if (!uefi) order.push_back(loader_x86);
  objects.push_back({boot_manager,
                     0x10100002,
                     {{"11000001", hive_t_REG_BINARY, boot_device()},
                      {"12000002", hive_t_REG_SZ, utf16z(uefi ? "\\EFI\\Microsoft\\Boot\\bootmgfw.efi" : "\\bootmgr")},
                      {"12000004", hive_t_REG_SZ, utf16z("Windows Boot Manager")},
                      {"23000003", hive_t_REG_SZ, utf16z(loader_amd64)},
                      {"24000001", hive_t_REG_MULTI_SZ, multi(order)},
                      {"25000004", hive_t_REG_BINARY, u64le(uefi ? 0 : 30)}}});
  const char* winload = uefi ? "\\Windows\\system32\\boot\\winload.efi" : "\\Windows\\system32\\boot\\winload.exe";
  objects.push_back(loader(loader_amd64, family, "AMD64", winload));
  if (!uefi) objects.push_back(loader(loader_x86, family, "X86", winload));
  objects.push_back({ramdisk_options,
                     0x30000000,
                     {{"11000001", hive_t_REG_BINARY, boot_device()},
                      {"12000004", hive_t_REG_SZ, utf16z("Ramdisk Options")},
                      {"31000003", hive_t_REG_BINARY, boot_device()},
                      {"32000004", hive_t_REG_SZ, utf16z("\\boot\\boot.sdi")}}});
  return objects;
}

bool set_one(hive_h* h, hive_node_h node, const char* key, hive_type type, const std::string& data) {
  hive_set_value v{};
  v.key = const_cast<char*>(key);
  v.t = type;
  v.len = data.size();
  v.value = const_cast<char*>(data.data());
  return hivex_node_set_values(h, node, 1, &v, 0) == 0;
}

bool write_store(const std::string& file, int number) {
  const std::string empty = file + ".empty";
  const bytes_t base = empty_hive();
  FILE* f = std::fopen(empty.c_str(), "wb");
  if (!f) return false;
  const bool wrote = std::fwrite(base.data(), 1, base.size(), f) == base.size();
  if (std::fclose(f) != 0 || !wrote) return false;
  hive_h* h = hivex_open(empty.c_str(), HIVEX_OPEN_WRITE);
  if (!h) return false;
  bool ok = true;
  const hive_node_h root = hivex_root(h);
  const hive_node_h description = hivex_node_add_child(h, root, "Description");
  ok = description && set_one(h, description, "KeyName", hive_t_REG_SZ, utf16z("BCD00000001"));
  const hive_node_h objects = ok ? hivex_node_add_child(h, root, "Objects") : 0;
  ok = ok && objects;
  for (const object_s& o : store(number)) {
    if (!ok) break;
    const hive_node_h node = hivex_node_add_child(h, objects, o.id.c_str());
    const hive_node_h desc = node ? hivex_node_add_child(h, node, "Description") : 0;
    ok = desc && set_one(h, desc, "Type", hive_t_REG_DWORD, u32le(o.type));
    const hive_node_h elements = ok ? hivex_node_add_child(h, node, "Elements") : 0;
    ok = ok && elements;
    for (const element_s& e : o.elements) {
      const hive_node_h el = ok ? hivex_node_add_child(h, elements, e.name) : 0;
      ok = el && set_one(h, el, "Element", e.type, e.data);
    }
  }
  const std::string tmp = file + ".tmp";
  ok = ok && hivex_commit(h, tmp.c_str(), 0) == 0;
  hivex_close(h);
  std::remove(empty.c_str());
  if (ok && std::rename(tmp.c_str(), file.c_str()) == 0) return true;
  std::remove(tmp.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bootf_stores FOLDER STEM\n");
    return 2;
  }
  for (int number : {2002, 2011, 2003}) {
    const std::string file = std::string(argv[1]) + "/" + argv[2] + ".BootF." + std::to_string(number);
    if (!write_store(file, number)) {
      std::fprintf(stderr, "bootf_stores: %s not written\n", file.c_str());
      return 1;
    }
  }
  return 0;
}
