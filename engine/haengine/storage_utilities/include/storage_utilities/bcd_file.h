// The Boot Configuration Data store of a copied system, edited as the
// registry hive it is: the boot manager's device is pointed at the new system
// partition, every Windows loader but the recovery environment's at the new
// boot partition (only device elements that name a partition: a RAM disk, the
// boot device or a file stay as they are; a store with an element that is no
// device element is refused whole before anything is written), and the
// default loader gets the boot-status policy
// IgnoreAllFailures and the boot log. The store is mounted under HKLM by a
// fresh name while open, with full access for the process's user on its
// "Objects" key; closing revokes the grant and unloads the hive.
//
//   bool ok = bcd_file_c::update_boot_information(u"F:\\EFI\\Microsoft\\Boot\\BCD",
//       u"{...disk...}", 1048576, u"{...partition...}", u"1A2B3C4D", 105906176, u"");
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "system_wrappers/hive_loader.h"
#include "system_wrappers/privilege.h"

// Object types of the store ("Description" "Type").
enum bcd_object_type_n : uint32_t {
  bcd_boot_manager = 0x10100002,
  bcd_os_loader = 0x10200003,
  bcd_resume = 0x10200004,
  bcd_memory_tester = 0x10200005,
  bcd_legacy_loader = 0x10300006,
  bcd_inherit_any = 0x20100000,
  bcd_inherit_os_loader = 0x20200003,
  bcd_inherit_resume = 0x20200004,
};

class bcd_file_c {
 public:
  static constexpr size_t device_element_size = 88;
  // A device element: the options object's GUID, then its device's header
  // (the boot library's device type at byte 16, 6 a partition, and the
  // length), then the device.
  static constexpr size_t device_header_end = 32;
  static constexpr size_t device_kind_at = 16;
  static constexpr uint32_t partition_device = 6;
  // Longer than any device a store holds (a RAM disk's file path included).
  static constexpr size_t max_device_element = 4096;
  typedef uint8_t device_element_t[device_element_size];

  bcd_file_c() = default;
  ~bcd_file_c() { close(); }
  bcd_file_c(const bcd_file_c&) = delete;
  bcd_file_c& operator=(const bcd_file_c&) = delete;

  // A disk identifier of 38 characters is a GPT disk GUID, anything else an
  // MBR signature in hexadecimal; the source machine's identifiers are taken
  // and not used.
  static bool update_boot_information(const std::u16string& path, const std::u16string& system_disk,
                                      uint64_t system_offset, const std::u16string& system_partition,
                                      const std::u16string& boot_disk, uint64_t boot_offset,
                                      const std::u16string& boot_partition,
                                      const std::u16string& source_system_disk = u"",
                                      const std::u16string& source_system_partition = u"",
                                      const std::u16string& source_boot_disk = u"",
                                      const std::u16string& source_boot_partition = u"");

  bool open(const std::u16string& path);
  void close();
  bool is_open() const { return _hive != nullptr; }
  // The mount key's name below HKLM; empty when closed.
  std::u16string hive_key() const { return _hive ? _hive->key_name() : std::u16string(); }

  // Object key paths (below HKLM) of the objects of a type; true when the
  // listing ran to its end.
  bool find_objects_by_type(uint32_t type, std::vector<std::u16string>& objects) const;
  bool find_boot_objects(std::vector<std::u16string>& objects) const;
  // An element's "Element" value; true when its key could be opened. Text
  // ends at the first NUL or the value's end.
  bool get_element_string(const std::u16string& object, const std::u16string& element, std::u16string& text) const;
  bool get_element_binary(const std::u16string& object, const std::u16string& element,
                          std::vector<uint8_t>& bytes) const;
  bool set_element_binary(const std::u16string& object, const std::u16string& element,
                          const std::vector<uint8_t>& bytes);
  // At most 88 bytes (the rest zero) and the stored size.
  bool get_device_element(const std::u16string& object, const std::u16string& element, device_element_t& buffer,
                          uint32_t& size) const;
  bool set_device_element(const std::u16string& object, const std::u16string& element,
                          const device_element_t& buffer);

 private:
  friend struct bcd_file_test_access;
  enum device_read_n { device_unread, device_partition, device_other, device_refused };
  // The element's kind, read with a bound and before anything is written.
  device_read_n _read_device(const std::u16string& object, const std::u16string& element) const;
  bool _update_device_element(const std::u16string& object, const std::u16string& element,
                              const std::u16string& disk, uint64_t offset, const std::u16string& partition);
  bool _update_recovery_mode();
  bool _enable_boot_log();
  bool _set_default_loader_option(const std::u16string& element, const std::vector<uint8_t>& value);

  std::unique_ptr<win32::hive_loader> _hive;
  std::u16string _path;
  std::unique_ptr<win32::privilege::registry_access_guard> _guard;
};
