// A Boot Configuration Data store read through WMI's BCD provider
// ("\root\WMI" BcdStore and BcdObject): the system store or a store file, its
// file path, the system disk and partition, objects by type or GUID, an
// object's elements and each element's value as text. Read only: editing a
// copied system's store goes through its hive (bcd_file.h).
//
// Failures are not thrown: they set the record's failure flag, or give empty
// text and empty lists. Each call connects afresh; the records belong to one
// thread at a time.
//
//   win32::bcd::store s = win32::bcd::open_store(u"");       // the system store
//   win32::bcd::object manager = win32::bcd::open_object(s, win32::bcd::well_known_object(0));
//   for (const auto& e : win32::bcd::enumerate_elements(manager))
//     trace(win32::bcd::element_name(e.type), win32::bcd::element_value_text(e));
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "system_wrappers/wmi.h"

namespace win32::bcd {

class store_proxy : public wmi::server_proxy {
 public:
  explicit store_proxy(wmi::server_connection c) : server_proxy(std::move(c)) {}
  ~store_proxy() override = default;
  _bstr_t class_name() const override { return _bstr_t(u"BcdStore"); }
};

class obj_proxy : public wmi::server_proxy {
 public:
  explicit obj_proxy(wmi::server_connection c) : server_proxy(std::move(c)) {}
  ~obj_proxy() override = default;
  _bstr_t class_name() const override { return _bstr_t(u"BcdObject"); }
};

// The provider's objects are named by their relative paths.
class bcd_handle : public wmi::obj_handle {
 public:
  bcd_handle() = default;
  explicit bcd_handle(const wmi::obj_handle& h) : obj_handle(h) {}
  explicit bcd_handle(cim::object* obj) : obj_handle(obj) {}
  const char16_t* path_property() const override { return u"__RELPATH"; }
};

struct store {
  bool failed = true;
  bcd_handle handle;
};

struct object {
  bool failed = true;
  bcd::store store;
  bcd_handle handle;
};

struct element {
  std::u16string store_file_path;
  std::u16string object_id;
  uint32_t type = 0;
  bcd_handle handle;
};

// A device element's "Device" object, read by the readers below.
struct device_data {
  bool failed = true;
  std::u16string additional_options;
  uint32_t device_type = 0;
};
struct partition_data : device_data {
  std::u16string path;
};
struct qualified_partition_data : device_data {
  std::u16string disk_signature;
  std::u16string partition_identifier;
  uint32_t partition_style = 0;
};
struct raw_device_data : device_data {
  std::vector<uint8_t> data;
};

// Data formats: bits 24 to 27 of an element's type.
enum element_format_n : uint32_t {
  format_device = 1,
  format_string = 2,
  format_object = 3,
  format_object_list = 4,
  format_integer = 5,
  format_boolean = 6,
  format_integer_list = 7,
};
inline uint32_t element_format(uint32_t type) { return (type >> 24) & 0xF; }

// DeviceType of the device data.
enum device_type_n : uint32_t {
  boot_device = 1,
  partition_device = 2,
  file_device = 3,
  ramdisk_device = 4,
  unknown_device = 5,
  qualified_partition = 6,
  locate_device = 7,
  locate_ex_device = 8,
};

// An empty file name opens the system store.
store open_store(const std::u16string& file);
std::u16string store_file_path(const store& s);
std::u16string get_system_disk(const store& s);
std::u16string get_system_partition(const store& s);
// The store's objects of one type ("Description" "Type"); empty on a failure.
std::vector<object> enumerate_objects(const store& s, uint32_t type);
object open_object(const store& s, const std::u16string& id);
std::vector<element> enumerate_elements(const object& o);

// The "Device" object of a device element; empty when it has none.
bcd_handle element_device(const element& e);
device_data read_device_data(const bcd_handle& device);
partition_data read_partition_data(const bcd_handle& device);
qualified_partition_data read_qualified_partition_data(const bcd_handle& device);
raw_device_data read_raw_device_data(const bcd_handle& device);

// The value by the element's format; empty when it cannot be read.
std::u16string element_value_text(const element& e);
// "{boot device}", a partition's path, a qualified partition's disk signature ...
std::u16string device_text(const bcd_handle& device);
// "<unknown type>" for a type outside the table.
const char16_t* element_name(uint32_t type);
// The GUID text of well-known object `index` (0 the Windows Boot Manager ... 5
// the current boot entry); empty past the table.
const char16_t* well_known_object(size_t index);
inline constexpr size_t well_known_object_count = 6;

}  // namespace win32::bcd
