// One disk of the Virtual Disk Service, as the full-system work prepares it:
// online and writable, cleaned, given a first table, converted between MBR
// and GPT, partitioned at byte offsets, formatted and marked active. Every
// operation blocks until the service is done (its jobs are waited for without
// an end), answers false on failure and writes the failure to the trace;
// every fixed pause goes through the one clock's sleep (plat::sleep_ms).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/com_ref.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/vds.h"

using vds_extent_s = vds_disk_extent_s;

class zktr_entry_c;

class vds_disk_c {
 public:
  // Takes a reference of its own (disk may be null: the object is then not valid).
  explicit vds_disk_c(IVdsDisk* disk = nullptr);
  void release();

  bool is_valid() const;
  HRESULT query_interface(const plat::com::IID& iid, void** out) const;
  int64_t get_disk_number() const;
  bool refresh_property(vds_disk_prop_s& out);
  const vds_disk_prop_s& properties() const { return _prop; }
  bool get_extents(std::vector<vds_extent_s>& list) const;
  uint64_t get_free_disk_space() const;
  bool is_dynamic() const;
  bool make_writable();
  bool clean_disk();
  bool initialize(int pause_ms);
  bool convert_style(uint32_t style);
  bool online(int tries);
  bool offline();
  bool has_extended_partition() const;
  bool is_extended_partition(uint64_t offset) const;
  bool get_partitions(std::vector<VDS_PARTITION_PROP>& list) const;
  bool get_partition_properties(uint64_t offset, VDS_PARTITION_PROP& out) const;
  bool create_partition(uint64_t offset, uint64_t size, GUID& volume_id, uint8_t boot, const GUID& gpt_type);
  bool create_extent_partition(uint64_t offset, uint64_t size);
  bool delete_partition(uint64_t offset);
  bool find_free_extent(vds_extent_s& out, uint64_t minimum) const;

  static bool online_disk_by_number(int64_t number, int tries);
  static bool offline_disk_by_number(int64_t number);
  static bool format_partition(int number, uint64_t offset, uint32_t fs_type, uint32_t unit_size);
  static bool active_partition(int number, uint64_t offset);

  // The MBR type bytes that count as an extended partition (0x05, 0x0F, 0x85).
  static bool is_extended_type(uint8_t type);

 private:
  std::string name() const;
  // The disk's interfaces, a reference for the caller; null when the disk is
  // not valid or, traced with what they were wanted for, gives none.
  IVdsAdvancedDisk* _advanced(zktr_entry_c& zktr, const char* purpose) const;
  plat::vds::IVdsCreatePartitionEx* _partition_creator(zktr_entry_c& zktr, const char* purpose) const;
  template <class I>
  I* _interface(zktr_entry_c& zktr, const plat::com::IID& iid, const char* iface, const char* purpose) const;
  // volume_id null: the extended partition's traces.
  bool create(plat::vds::IVdsCreatePartitionEx* cp, uint64_t offset, uint64_t size,
              const plat::vds::CREATE_PARTITION_PARAMETERS& params, GUID* volume_id);

  plat::com::ref_c<IVdsDisk> _disk;
  vds_disk_prop_s _prop;
};
