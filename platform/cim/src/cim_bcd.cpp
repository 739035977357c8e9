// root\wmi's boot configuration classes over BCD store files (registry hives),
// read only: BcdStore ("OpenStore", "GetSystemDisk", "GetSystemPartition",
// "EnumerateObjects", "OpenObject") and BcdObject ("EnumerateElements"), with
// element objects of each data format and device data decoded from a device
// element's bytes. Every call mounts the store under a fresh name, reads it
// and unloads it (nothing is changed, so nothing is written).
//
// Stores: an empty file name is the system store, <host root>/firmware/BCD;
// any other name must be a drive or volume path of the host's table, and the
// file a plain file (a link is refused). The system store's disk and
// partition are the "disk = ..." and "partition = ..." lines of
// <host root>/firmware/bcd_system.cfg; without them the methods fail.
//
// A device element ("Element", REG_BINARY):
//    0  16  the GUID of its additional-options object (zero: none)
//   16   4  device type of the boot library: 0 block device, 2 partition by
//           path, 5 boot device, 6 partition, 8 locate, 9 locate_ex
//   24   4  the descriptor's length, counted from offset 16
//   32      block device: its kind (u32; 3 ramdisk, 5 file); partition by
//           path: the path in UTF-16, up to a NUL or the descriptor's end;
//           partition: at 32 the partition's offset (MBR, u64) or GUID (GPT),
//           at 52 the style (1 MBR, 0 GPT), at 56 the disk's signature (MBR,
//           4 bytes) or GUID (GPT)
// Anything shorter than its header, a length past the element's end or a
// type or kind not listed is an unknown device that carries the bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cim/cim.h"
#include "cim_host.h"
#include "cim_names.h"
#include "platform/byte_order.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"

namespace cim {
namespace {

using names::iequal;

// What one store may make the provider hold: a store is a few dozen objects
// of a few dozen small elements.
constexpr uint32_t max_objects = 4096;
constexpr uint32_t max_elements = 1024;
constexpr uint32_t max_value_bytes = 64 * 1024;
constexpr uint32_t max_key_name = 255;
constexpr size_t max_file_name = 32767;

struct element_s {
  uint32_t type = 0;
  uint32_t reg_type = 0;
  std::vector<uint8_t> data;
};

struct bcd_object_s {
  std::string id;
  uint32_t type = 0;
  std::vector<element_s> elements;
};

// The host file of a store's name; false for a name this host does not hold.
bool store_file(const std::string& name, std::string* file) {
  if (name.empty()) {
    *file = plat::host_root() + "/firmware/BCD";
  } else {
    if (name.size() > max_file_name || name.find('\0') != std::string::npos) return false;
    // Only paths of the host's table: anything else would pass through as a host path.
    const bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
    const bool volume = name.rfind("\\\\?\\", 0) == 0 || name.rfind("\\\\.\\", 0) == 0;
    if (!drive && !volume) return false;
    if (!plat::map_engine_path(name, file, false) || file->empty() || (*file)[0] != '/') return false;
  }
  struct stat st{};
  return ::lstat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class key_c {
 public:
  key_c() = default;
  key_c(plat::hkey_t parent, const std::u16string& sub) {
    if (plat::reg_open_key(parent, sub.c_str(), plat::KEY_READ, &_k) != 0) _k = nullptr;
  }
  ~key_c() {
    if (_k) plat::reg_close_key(_k);
  }
  key_c(const key_c&) = delete;
  key_c& operator=(const key_c&) = delete;
  plat::hkey_t get() const { return _k; }

  // Subkey names in order, at most `limit`; false past it or on a failure.
  bool sub_keys(uint32_t limit, std::vector<std::u16string>* out) const {
    for (uint32_t i = 0;; ++i) {
      char16_t name[max_key_name + 1];
      uint32_t len = max_key_name + 1;
      const uint32_t rc = plat::reg_enum_key(_k, i, name, &len);
      if (rc == plat::ERROR_NO_MORE_ITEMS) return true;
      if (rc != 0 || out->size() >= limit) return false;
      out->emplace_back(name, len);
    }
  }
  // A value of at most max_value_bytes; false when absent or larger.
  bool value(const char16_t* name, uint32_t* type, std::vector<uint8_t>* out) const {
    uint32_t size = 0;
    if (plat::reg_query_value(_k, name, type, nullptr, &size) != 0 || size > max_value_bytes) return false;
    out->assign(size, 0);
    if (plat::reg_query_value(_k, name, type, out->data(), &size) != 0 || size > out->size()) return false;
    out->resize(size);
    return true;
  }

 private:
  plat::hkey_t _k = nullptr;
};

// An element key's name: exactly eight hexadecimal digits.
bool element_type_of(const std::u16string& name, uint32_t* type) {
  if (name.size() != 8) return false;
  uint32_t v = 0;
  for (char16_t c : name) {
    int d = -1;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
    if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    if (d < 0) return false;
    v = v << 4 | uint32_t(d);
  }
  *type = v;
  return true;
}

std::string lowered_id(const std::u16string& name) { return names::lowered(plat::utf16_to_utf8(name)); }

// The objects of a store (only the one named `only` when it is not empty),
// with their elements when asked. False when the store cannot be read whole.
bool read_store(const std::string& file, const std::string& only, bool elements, std::vector<bcd_object_s>* out) {
  // A hive is mounted once at a time: two readers of one store would refuse each other.
  static std::mutex one_reader;
  static std::atomic<uint32_t> mounts{0};
  std::lock_guard<std::mutex> reading(one_reader);
  const std::u16string mount =
      plat::utf8_to_utf16("cim-bcd-" + std::to_string(::getpid()) + "-" + std::to_string(mounts++));
  const std::u16string wide = plat::utf8_to_utf16(file);
  if (plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, mount.c_str(), wide.c_str()) != 0) return false;
  bool ok = true;
  {
    key_c objects(plat::HKEY_LOCAL_MACHINE, mount + u"\\Objects");
    std::vector<std::u16string> ids;
    ok = objects.get() && objects.sub_keys(max_objects, &ids);
    for (size_t i = 0; ok && i < ids.size(); ++i) {
      bcd_object_s o;
      o.id = lowered_id(ids[i]);
      if (!only.empty() && o.id != only) continue;
      key_c description(objects.get(), ids[i] + u"\\Description");
      std::vector<uint8_t> t;
      uint32_t type = 0;
      if (description.get() && description.value(u"Type", &type, &t) && type == plat::REG_DWORD && t.size() == 4)
        o.type = le_n::get32(t.data());
      if (elements) {
        key_c list(objects.get(), ids[i] + u"\\Elements");
        std::vector<std::u16string> names;
        if (list.get() && !list.sub_keys(max_elements, &names)) ok = false;
        for (const auto& n : names) {
          element_s e;
          if (!element_type_of(n, &e.type)) continue;
          key_c element(list.get(), n);
          if (!element.get() || !element.value(u"Element", &e.reg_type, &e.data)) continue;
          o.elements.push_back(std::move(e));
        }
      }
      out->push_back(std::move(o));
    }
  }
  // Every key of the mount is closed: the unload can only fail for a hive that vanished.
  plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, mount.c_str());
  return ok;
}

// ---- values --------------------------------------------------------------------------

std::string guid_text(const uint8_t* b, bool upper) {
  static const char lower_digits[] = "0123456789abcdef", upper_digits[] = "0123456789ABCDEF";
  const char* digits = upper ? upper_digits : lower_digits;
  // The first three groups are little-endian numbers, the rest bytes in order.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out = "{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[b[order[i]] >> 4];
    out += digits[b[order[i]] & 15];
  }
  return out + "}";
}

bool all_zero(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// UTF-16LE text up to a NUL or the end of the bytes.
std::string utf16_text(const uint8_t* b, size_t n) {
  std::u16string s = plat::utf16le_units(b, n);
  s.erase(std::min(s.find(u'\0'), s.size()));
  return plat::utf16_to_utf8(s);
}

// The NUL-separated strings of a REG_MULTI_SZ, an empty one ending the list.
std::vector<std::string> multi_text(const std::vector<uint8_t>& b) {
  std::vector<std::string> out;
  std::u16string s;
  for (const char16_t c : plat::utf16le_units(b.data(), b.size())) {
    if (c != 0) {
      s.push_back(c);
      continue;
    }
    if (s.empty()) break;
    out.push_back(plat::utf16_to_utf8(s));
    s.clear();
  }
  if (!s.empty()) out.push_back(plat::utf16_to_utf8(s));
  return out;
}

// "{8-4-4-4-12}" hexadecimal, in either case.
bool is_guid_text(const std::string& t) { return plat::com::guid_from_text(t, nullptr); }

std::shared_ptr<object> device_object(const char* cls, uint32_t kind, std::string options) {
  auto d = std::make_shared<object>();
  d->class_name = cls;
  if (std::string_view(cls) != "BcdDeviceData") d->derivation = {"BcdDeviceData"};
  d->set("DeviceType", value::integer(kind, CIM_UINT32));
  d->set("AdditionalOptions", value::text(std::move(options)));
  return d;
}

// WMI's device kinds.
enum : uint32_t {
  boot_device = 1, partition_device = 2, file_device = 3, ramdisk_device = 4, unknown_device = 5,
  qualified_partition = 6, locate_device = 7, locate_ex_device = 8,
};

std::shared_ptr<object> device_data(const std::vector<uint8_t>& b) {
  auto unknown = [&] {
    auto d = device_object("BcdDeviceUnknownData", unknown_device,
                           b.size() >= 16 && !all_zero(b.data(), 16) ? guid_text(b.data(), false) : "");
    d->set("Data", value::bytes(b));
    return d;
  };
  if (b.size() < 32) return unknown();
  const uint32_t type = le_n::get32(b.data() + 16);
  const uint32_t length = le_n::get32(b.data() + 24);
  if (length < 16 || length > b.size() - 16) return unknown();
  const size_t end = 16 + size_t(length);
  const std::string options = all_zero(b.data(), 16) ? "" : guid_text(b.data(), false);
  switch (type) {
    case 0: {
      if (end < 36) return unknown();
      const uint32_t kind = le_n::get32(b.data() + 32);
      if (kind == 3) return device_object("BcdDeviceData", ramdisk_device, options);
      if (kind == 5) return device_object("BcdDeviceData", file_device, options);
      return unknown();
    }
    case 2: {
      const std::string path = utf16_text(b.data() + 32, end - 32);
      if (path.empty()) return unknown();
      auto d = device_object("BcdDevicePartitionData", partition_device, options);
      d->set("Path", value::text(path));
      return d;
    }
    case 5: return device_object("BcdDeviceData", boot_device, options);
    case 6: {
      if (end < 88) return unknown();
      const uint32_t style = le_n::get32(b.data() + 52);
      if (style > 1) return unknown();
      const bool mbr = style == 1;
      auto d = device_object("BcdDeviceQualifiedPartitionData", qualified_partition, options);
      // Windows' partition styles: 0 MBR, 1 GPT.
      d->set("PartitionStyle", value::integer(mbr ? 0 : 1, CIM_UINT32));
      if (mbr) {
        static const char digits[] = "0123456789ABCDEF";
        std::string sig;
        for (int i = 0; i < 4; ++i) {
          sig += digits[b[56 + i] >> 4];
          sig += digits[b[56 + i] & 15];
        }
        d->set("DiskSignature", value::text(sig));
        d->set("PartitionIdentifier", value::text(std::to_string(le_n::get64(b.data() + 32))));
      } else {
        d->set("DiskSignature", value::text(guid_text(b.data() + 56, true)));
        d->set("PartitionIdentifier", value::text(guid_text(b.data() + 32, true)));
      }
      return d;
    }
    case 8: return device_object("BcdDeviceData", locate_device, options);
    case 9: return device_object("BcdDeviceData", locate_ex_device, options);
    default: return unknown();
  }
}

bool is_text(uint32_t reg_type) { return reg_type == plat::REG_SZ || reg_type == plat::REG_EXPAND_SZ; }

// Little-endian unsigned integers of 8 bytes each; false for another length.
bool integers(const element_s& e, std::vector<value>* out) {
  if (e.reg_type != plat::REG_BINARY || e.data.empty() || e.data.size() % 8) return false;
  for (size_t i = 0; i < e.data.size(); i += 8) {
    value v = value::text(std::to_string(le_n::get64(e.data.data() + i)), CIM_UINT64);
    v.i = int64_t(le_n::get64(e.data.data() + i));
    out->push_back(std::move(v));
  }
  return true;
}

// One element as its class by the format of its type; a value that does not
// fit the format stays null.
std::shared_ptr<object> element_object(const std::string& store, const std::string& id, const element_s& e) {
  static const char* const classes[8] = {
      "BcdUnknownElement",  "BcdDeviceElement",     "BcdStringElement",  "BcdObjectElement",
      "BcdObjectListElement", "BcdIntegerElement", "BcdBooleanElement", "BcdIntegerListElement",
  };
  const uint32_t format = (e.type >> 24) & 0xF;
  auto o = std::make_shared<object>();
  o->class_name = format < 8 ? classes[format] : classes[0];
  o->derivation = {"BcdElement"};
  o->keys = {"ObjectId", "StoreFilePath", "Type"};
  o->set("StoreFilePath", value::text(store));
  o->set("ObjectId", value::text(id));
  o->set("Type", value::integer(e.type, CIM_UINT32));
  switch (format) {
    case 1:
      o->set("Device", e.reg_type == plat::REG_BINARY ? value::embedded(device_data(e.data)) : value::none(CIM_OBJECT));
      break;
    case 2:
      o->set("String", is_text(e.reg_type) ? value::text(utf16_text(e.data.data(), e.data.size()))
                                           : value::none(CIM_STRING));
      break;
    case 3: {
      const std::string t = is_text(e.reg_type) ? utf16_text(e.data.data(), e.data.size()) : "";
      o->set("Id", is_guid_text(t) ? value::text(t) : value::none(CIM_STRING));
      break;
    }
    case 4: {
      std::vector<std::string> ids = e.reg_type == plat::REG_MULTI_SZ ? multi_text(e.data) : std::vector<std::string>();
      bool ok = e.reg_type == plat::REG_MULTI_SZ;
      for (const auto& t : ids) ok = ok && is_guid_text(t);
      o->set("Ids", ok ? value::strings(ids) : value::none(CIM_STRING | CIM_FLAG_ARRAY));
      break;
    }
    case 5: {
      std::vector<value> v;
      o->set("Integer", integers(e, &v) && v.size() == 1 ? v[0] : value::none(CIM_UINT64));
      break;
    }
    case 6:
      o->set("Boolean", e.reg_type == plat::REG_BINARY && !e.data.empty()
                            ? value::boolean(!all_zero(e.data.data(), e.data.size()))
                            : value::none(CIM_BOOLEAN));
      break;
    case 7: {
      value list = value::none(CIM_UINT64 | CIM_FLAG_ARRAY);
      if (integers(e, &list.items)) list.null = false;
      o->set("Integers", list);
      break;
    }
    default: break;
  }
  return o;
}

std::shared_ptr<object> store_object(const std::string& name) {
  auto s = std::make_shared<object>();
  s->class_name = "BcdStore";
  s->keys = {"FilePath"};
  s->set("FilePath", value::text(name));
  return s;
}

std::shared_ptr<object> object_of(const std::string& store, const bcd_object_s& o) {
  auto r = std::make_shared<object>();
  r->class_name = "BcdObject";
  r->keys = {"Id", "StoreFilePath"};
  r->set("Id", value::text(o.id));
  r->set("StoreFilePath", value::text(store));
  r->set("Type", value::integer(o.type, CIM_UINT32));
  return r;
}

// A method's out-parameters with its Boolean answer; the caller adds the rest.
std::shared_ptr<object> answer(bool ok) {
  auto out = std::make_shared<object>();
  out->class_name = "__PARAMETERS";
  out->set("ReturnValue", value::boolean(ok));
  return out;
}

std::string key_of(const object_path& p, std::string_view name, bool* found) {
  for (const auto& [k, v] : p.keys)
    if (iequal(k, name)) {
      *found = true;
      return v;
    }
  *found = false;
  return "";
}

std::string text_in(const object* in, std::string_view name) {
  const property* p = in ? in->find(name) : nullptr;
  return p && !p->val.null ? p->val.as_text() : "";
}

// The system store's "disk" or "partition" line.
std::string system_fact(const std::string& key) {
  std::ifstream in(plat::host_root() + "/firmware/bcd_system.cfg");
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      const size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
      return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    if (iequal(trim(line.substr(0, eq)), key)) return trim(line.substr(eq + 1));
  }
  return "";
}

class bcd_store_provider_c : public provider {
 public:
  // Stores are opened, never listed.
  HRESULT enumerate(std::vector<std::shared_ptr<object>>*) override { return S_OK; }

  HRESULT invoke(const object_path& target, const std::string& method, const object* in,
                 std::shared_ptr<object>* out) override {
    std::string file;
    if (iequal(method, "OpenStore")) {
      const std::string name = text_in(in, "File");
      std::vector<bcd_object_s> objects;
      // A store that does not read as one is not opened.
      const bool ok = store_file(name, &file) && read_store(file, "", false, &objects);
      *out = answer(ok);
      if (ok) (*out)->set("Store", value::embedded(store_object(name)));
      return S_OK;
    }
    bool keyed = false;
    const std::string name = key_of(target, "FilePath", &keyed);
    if (!keyed) return WBEM_E_INVALID_OBJECT_PATH;
    if (!store_file(name, &file)) {
      *out = answer(false);
      return S_OK;
    }
    if (iequal(method, "GetSystemDisk") || iequal(method, "GetSystemPartition")) {
      const bool disk = iequal(method, "GetSystemDisk");
      const std::string fact = name.empty() ? system_fact(disk ? "disk" : "partition") : "";
      *out = answer(!fact.empty());
      if (!fact.empty()) (*out)->set(disk ? "Disk" : "Partition", value::text(fact));
      return S_OK;
    }
    if (iequal(method, "EnumerateObjects")) {
      const property* t = in ? in->find("Type") : nullptr;
      std::vector<bcd_object_s> all;
      const bool ok = t && !t->val.null && read_store(file, "", false, &all);
      *out = answer(ok);
      if (ok) {
        value list = value::none(CIM_OBJECT | CIM_FLAG_ARRAY);
        list.null = false;
        for (const auto& o : all)
          if (o.type == uint32_t(t->val.i)) list.items.push_back(value::embedded(object_of(name, o)));
        (*out)->set("Objects", list);
      }
      return S_OK;
    }
    if (iequal(method, "OpenObject")) {
      const std::string id = names::lowered(text_in(in, "Id"));
      std::vector<bcd_object_s> found;
      const bool ok = is_guid_text(id) && read_store(file, id, false, &found) && found.size() == 1;
      *out = answer(ok);
      if (ok) (*out)->set("Object", value::embedded(object_of(name, found[0])));
      return S_OK;
    }
    return WBEM_E_INVALID_METHOD;
  }
};

class bcd_object_provider_c : public provider {
 public:
  HRESULT enumerate(std::vector<std::shared_ptr<object>>*) override { return S_OK; }

  HRESULT invoke(const object_path& target, const std::string& method, const object*,
                 std::shared_ptr<object>* out) override {
    if (!iequal(method, "EnumerateElements")) return WBEM_E_INVALID_METHOD;
    bool has_store = false, has_id = false;
    const std::string name = key_of(target, "StoreFilePath", &has_store);
    const std::string id = names::lowered(key_of(target, "Id", &has_id));
    if (!has_store || !has_id) return WBEM_E_INVALID_OBJECT_PATH;
    std::string file;
    std::vector<bcd_object_s> found;
    const bool ok = is_guid_text(id) && store_file(name, &file) && read_store(file, id, true, &found) &&
                    found.size() == 1;
    *out = answer(ok);
    if (ok) {
      value list = value::none(CIM_OBJECT | CIM_FLAG_ARRAY);
      list.null = false;
      for (const auto& e : found[0].elements) list.items.push_back(value::embedded(element_object(name, id, e)));
      (*out)->set("Elements", list);
    }
    return S_OK;
  }
};

}  // namespace

std::shared_ptr<provider> bcd_provider(std::string_view cls) {
  static const auto stores = std::make_shared<bcd_store_provider_c>();
  static const auto objects = std::make_shared<bcd_object_provider_c>();
  if (iequal(cls, "BcdStore")) return stores;
  if (iequal(cls, "BcdObject")) return objects;
  return nullptr;
}

}  // namespace cim
