/*
 * Manages a disk through the Virtual Disk Service: reads its properties, extents and partitions,
 * and cleans, initializes, converts, partitions and formats it. A vds_disk_c keeps the service's
 * disk object in _disk and a copy of its properties in _prop, and the methods that create
 * partitions choose between MBR and GPT by that copy. Further interfaces are fetched when an
 * operation needs them and released at the end of its scope. Where the service hands out a job,
 * run_job waits for it and gathers its codes. The static methods take a disk number and look the
 * disk up first.
 */
#include "storage_utilities/vds_disk.h"

#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/thread_id.h"
#include "platform/wintoken.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/vds_ops.h"
#include "tlog/zktr.h"
#include "vds_held.h"

namespace vds = plat::vds;
namespace com = plat::com;
using vds_detail::held_c;
using vds_detail::to_com;
using vds_detail::to_guid;

namespace {

constexpr uint64_t small_free_extent = 0x800000;  // free space below 8 MiB is not counted
// Bit 63 of the GPT attributes, which keeps Windows from giving the new partition a drive letter
// by itself.
constexpr uint64_t no_drive_letter = 0x8000000000000000ull;
constexpr int64_t layout_look_ms = 20;  // between looks at a disk for its new layout

// Windows Server 2008 and later manage disks as this class does; older
// systems are left as they are (an unknown version counts as new).
bool older_than_2008() { return win32::get_os_version() < win32::windows_2008; }

const char* style_name(uint32_t style) {
  return style == vds::VDS_PST_MBR ? "VDS_PST_MBR" : style == vds::VDS_PST_GPT ? "VDS_PST_GPT" : "VDS_PST_UNKNOWN";
}

// A job of the service: how its start went, then Wait's own answer and the
// job's result (E_FAIL when Wait does not set it).
struct job_outcome_s {
  // The codes begin as failures, so an outcome that was never filled in cannot pass for success.
  HRESULT start = com::E_FAIL;
  bool started = false;
  HRESULT wait = com::E_FAIL;
  HRESULT result = com::E_FAIL;
  vds::VDS_ASYNC_OUTPUT output = vds::VDS_ASYNC_OUTPUT();
};

// start hands out the job; it is waited for without an end and released
// (also when the start fails but a job came back).
template <class Start>
job_outcome_s run_job(Start&& start) {
  job_outcome_s o;
  IVdsAsync* job = nullptr;
  o.start = start(&job);
  // A start that succeeds without handing out a job also counts as not started. start then holds a
  // success code, so callers test started instead.
  if (com::failed(o.start) || !job) {
    if (job) job->Release();
    return o;
  }
  o.started = true;
  // There are two answers: the return value says whether the waiting worked, and result says
  // whether the job did. The output is stored in the outcome, so it can still be read after the
  // job is released.
  o.wait = job->Wait(&o.result, &o.output);
  job->Release();
  return o;
}

}  // namespace

// A failed read could leave _prop partly filled, so it is reset to defaults. The object still
// counts as valid, because is_valid looks only at _disk.
vds_disk_c::vds_disk_c(IVdsDisk* disk) : _disk(disk) {
  if (_disk && !get_disk_prop(_disk, _prop)) _prop = vds_disk_prop_s();
}

void vds_disk_c::release() {
  _disk.reset();
  _prop = vds_disk_prop_s();
}

std::string vds_disk_c::name() const { return wstring_to_utf8(_prop.name); }

bool vds_disk_c::is_valid() const {
  if (_disk) return true;
  ZKTR_ENTRY("vds_disk_c::is_valid");
  ZKTR_PRINT(TR_DEBUG, "Disk handle is not valid.");
  return false;
}

// On success the caller owns a reference and has to release it. Without a disk, *out is not
// written.
HRESULT vds_disk_c::query_interface(const com::IID& iid, void** out) const {
  ZKTR_ENTRY("vds_disk_c::query_interface");
  ZKTR_PRINT(TR_DEBUG, "Query interface by using disk %s.", name().c_str());
  if (!is_valid()) return com::E_NOINTERFACE;
  return _disk->QueryInterface(iid, out);
}

template <class I>
I* vds_disk_c::_interface(zktr_entry_c& zktr, const com::IID& iid, const char* iface, const char* purpose) const {
  if (!is_valid()) return nullptr;
  void* p = nullptr;
  const HRESULT hr = query_interface(iid, &p);
  if (com::succeeded(hr) && p) return static_cast<I*>(p);
  ZKTR_PRINT(TR_ERROR, "Failed to get interface %s for %s on disk %s. Code %d.", iface, purpose, name().c_str(),
             int(hr));
  return nullptr;
}

IVdsAdvancedDisk* vds_disk_c::_advanced(zktr_entry_c& zktr, const char* purpose) const {
  return _interface<IVdsAdvancedDisk>(zktr, vds::IID_IVdsAdvancedDisk, "IVdsAdvancedDisk", purpose);
}

vds::IVdsCreatePartitionEx* vds_disk_c::_partition_creator(zktr_entry_c& zktr, const char* purpose) const {
  return _interface<vds::IVdsCreatePartitionEx>(zktr, vds::IID_IVdsCreatePartitionEx, "IVdsCreatePartitionEx",
                                                purpose);
}

int64_t vds_disk_c::get_disk_number() const { return ::get_disk_number(_disk); }

// Reads into a local first, so a failure leaves both _prop and out as they were. Methods that test
// the partition style look at _prop and not at the disk, so this has to run after a change of
// style made elsewhere.
bool vds_disk_c::refresh_property(vds_disk_prop_s& out) {
  vds_disk_prop_s p;
  if (!get_disk_prop(_disk, p)) return false;
  _prop = p;
  out = p;
  return true;
}

bool vds_disk_c::get_extents(std::vector<vds_extent_s>& list) const {
  ZKTR_ENTRY("vds_disk_c::get_extents");
  ZKTR_PRINT(TR_DEBUG, "Get extent for disk %s.", name().c_str());
  if (!is_valid()) return false;
  return get_disk_extents(_disk, list);
}

// Returns 0 for a failure as well as for a disk without countable free space. Free extents of 4
// MiB and 100 MiB give 100 MiB, because the first is below the limit.
uint64_t vds_disk_c::get_free_disk_space() const {
  ZKTR_ENTRY("vds_disk_c::get_free_disk_space");
  ZKTR_PRINT(TR_DEBUG, "Get free space for disk %s.", name().c_str());
  if (!is_valid()) return 0;
  std::vector<vds_extent_s> extents;
  if (!get_extents(extents)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get extent for disk %s.", name().c_str());
    return 0;
  }
  uint64_t total = 0;
  for (const auto& e : extents)
    if (e.extent.type == vds::VDS_DET_FREE && e.extent.ullSize >= small_free_extent) total += e.extent.ullSize;
  return total;
}

bool vds_disk_c::is_dynamic() const { return is_disk_dynamic(_disk); }

bool vds_disk_c::make_writable() {
  ZKTR_ENTRY("vds_disk_c::make_writable");
  ZKTR_PRINT(TR_DEBUG, "Make writable of disk %s.", name().c_str());
  if (!is_valid()) return false;
  // The read-only flag comes from the cached properties, so it is as old as the last refresh.
  if (older_than_2008() || !(_prop.prop.ulFlags & vds::VDS_DF_READ_ONLY)) return true;
  if (make_disk_writable(_disk)) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to make writable of disk %s.", name().c_str());
  return false;
}

bool vds_disk_c::clean_disk() {
  ZKTR_ENTRY("vds_disk_c::clean_disk");
  ZKTR_PRINT(TR_DEBUG, "Clean disk %s.", name().c_str());
  if (!is_valid()) return false;
  held_c<IVdsAdvancedDisk> adv(get_vds_advanced_disk(_disk));
  if (!adv.p) {
    ZKTR_PRINT(TR_ERROR, "Failed to get interface IVdsAdvancedDisk for cleaning disk %s.", name().c_str());
    return false;
  }
  // The flags force the clean, OEM partitions included, but do not ask for the whole disk to be
  // overwritten.
  const job_outcome_s job = run_job([&](IVdsAsync** j) { return adv.p->Clean(true, true, false, j); });
  if (!job.started) {
    ZKTR_PRINT(TR_ERROR, "Failed to clean disk %s. Code %d.", name().c_str(), int(job.start));
    return false;
  }
  // A failed start, a failed wait and a failed job are told apart only in the trace; the caller
  // gets false for all three.
  if (com::failed(job.wait)) {
    ZKTR_PRINT(TR_ERROR, "Failed to wait result for cleaning disk %s. Code %d.", name().c_str(), int(job.wait));
    return false;
  }
  if (com::failed(job.result)) {
    ZKTR_PRINT(TR_ERROR, "Failed to clean disk %s after waiting. Code %d.", name().c_str(), int(job.result));
    return false;
  }
  return true;
}

// Writes a fresh MBR layout through disk control calls instead of the service, replacing the
// partition table that was there. The result tells whether the layout was written and the update
// accepted; a disk that does not show the layout within pause_ms still gives true.
bool vds_disk_c::initialize(int pause_ms) {
  ZKTR_ENTRY("vds_disk_c::initialize");
  ZKTR_PRINT(TR_DEBUG, "Initialize disk %s. Need wait milliseconds=%d.", name().c_str(), pause_ms);
  if (!is_valid()) return false;
  vds_disk_prop_s ignored;
  // The name in _prop is the path opened next, so it is read again first. When that fails, the
  // cached name is used.
  refresh_property(ignored);
  const int fd = plat::storage::create_file(_prop.name, plat::FILE_ALL_ACCESS);
  if (fd < 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to open disk %s. Error code %d.", name().c_str(), int(plat::last_error()));
    return false;
  }
  // The old layout form: eight entries, the first an empty extended
  // partition at 1 MiB, none of them to be rewritten.
  std::vector<uint8_t> buffer(1024, 0);
  plat::storage::DRIVE_LAYOUT_INFORMATION head{};
  head.PartitionCount = 8;
  // The signature also serves as a mark: the loop at the end recognizes the new layout by it.
  head.Signature = plat::tick_count();
  head.PartitionEntry[0].StartingOffset = 0x100000;
  head.PartitionEntry[0].PartitionLength = 0x100000;
  head.PartitionEntry[0].HiddenSectors = 2048;
  head.PartitionEntry[0].PartitionNumber = 0;
  head.PartitionEntry[0].PartitionType = 5;
  // The structure goes to the front of a zeroed block, so whatever it does not cover is sent as
  // zeros.
  std::memcpy(buffer.data(), &head, sizeof head);
  uint32_t returned = 0;
  if (!plat::storage::device_io_control(fd, plat::storage::IOCTL_DISK_SET_DRIVE_LAYOUT, buffer.data(), 1024, nullptr,
                                        0, &returned)) {
    // The error code is traced before the handle is closed, since closing could change it.
    ZKTR_PRINT(TR_ERROR, "Failed to set layout for disk %s. Error code %d.", name().c_str(), int(plat::last_error()));
    plat::storage::close_handle(fd);
    return false;
  }
  // Tells the system to drop its cached view of the partition table; without it the old layout
  // could go on being reported.
  if (!plat::storage::device_io_control(fd, plat::storage::IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0,
                                        &returned)) {
    ZKTR_PRINT(TR_ERROR, "Failed to update properties for disk %s. Error code %d.", name().c_str(),
               int(plat::last_error()));
    plat::storage::close_handle(fd);
    return false;
  }
  plat::storage::close_handle(fd);
  // The disk shows its new layout a moment after the update: looked at until
  // it does, for at most pause_ms, rather than slept through.
  const int64_t until = plat::clock().mono_ms() + (pause_ms > 0 ? pause_ms : 0);
  for (;;) {
    vds_disk_prop_s now;
    // The style alone would not do, because a disk that was MBR before shows that style at once.
    // Only the signature separates the new layout from the old one.
    if (get_disk_prop(_disk, now) && now.prop.PartitionStyle == vds::VDS_PST_MBR && now.prop.dwSignature == head.Signature)
      break;
    // Time is checked after the look, so a pause_ms of zero or less still gives the disk one look.
    if (plat::clock().mono_ms() >= until) break;
    plat::sleep_ms(layout_look_ms);
  }
  return true;
}

// Dynamic disks are refused before the service is asked.
bool vds_disk_c::convert_style(uint32_t style) {
  ZKTR_ENTRY("vds_disk_c::convert_style");
  ZKTR_PRINT(TR_DEBUG, "Convert style to %s for disk %s.", style_name(style), name().c_str());
  if (!is_valid()) return false;
  if (is_disk_dynamic(_disk)) {
    ZKTR_PRINT(TR_ERROR, "Currently does not support dynamic disk %s.", name().c_str());
    return false;
  }
  const HRESULT hr = _disk->ConvertStyle(style);
  if (com::failed(hr)) {
    ZKTR_PRINT(TR_ERROR, "Failed to convert style to %s for disk %s. Code %d.", style_name(style), name().c_str(),
               int(hr));
    return false;
  }
  // Later calls choose their partition parameters by the cached style, so it is read again after
  // the conversion.
  vds_disk_prop_s ignored;
  refresh_property(ignored);
  return true;
}

// The state of the disk decides the result, not the answer of online_disk. Each try asks once,
// looks, sleeps a second and looks again, so 5 tries sleep for at most 5 seconds. With tries at
// zero or less nothing is attempted, and only a disk already online gives true.
bool vds_disk_c::online(int tries) {
  ZKTR_ENTRY("vds_disk_c::online");
  ZKTR_PRINT(TR_DEBUG, "Online disk %s.", name().c_str());
  if (!is_valid()) return false;
  if (older_than_2008()) return true;
  if (!is_disk_online(_disk)) {
    for (int i = 0; i < tries; ++i) {
      // Only a refusal on the last try is traced, as earlier ones may still be made good.
      if (!online_disk(_disk) && i == tries - 1) ZKTR_PRINT(TR_DEBUG, "Unable to online disk %s.", name().c_str());
      if (is_disk_online(_disk)) break;
      plat::sleep_ms(1000);
      if (is_disk_online(_disk)) break;
    }
  }
  if (is_disk_online(_disk)) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to online disk %s. Retry time %d.", name().c_str(), tries);
  return false;
}

bool vds_disk_c::offline() {
  ZKTR_ENTRY("vds_disk_c::offline");
  ZKTR_PRINT(TR_DEBUG, "Offline disk %s.", name().c_str());
  if (older_than_2008()) return true;
  if (!is_valid()) return false;
  if (offline_disk_ex(_disk)) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to offline disk %s.", name().c_str());
  return false;
}

// DOS, LBA and Linux extended; 0x0C is a FAT32 volume (LBA), not a container.
bool vds_disk_c::is_extended_type(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Also false when the partitions cannot be read, so false does not prove that there is none.
bool vds_disk_c::has_extended_partition() const {
  std::vector<VDS_PARTITION_PROP> list;
  if (!get_partitions(list)) return false;
  // A GPT record's union holds a type GUID, not a type byte: only MBR records count.
  for (const auto& p : list)
    if (p.PartitionStyle == vds::VDS_PST_MBR && is_extended_type(p.Mbr.partitionType)) return true;
  return false;
}

// offset is in bytes. A disk of unknown style is answered from the cached properties, without
// asking the service.
bool vds_disk_c::is_extended_partition(uint64_t offset) const {
  if (_prop.prop.PartitionStyle == vds::VDS_PST_UNKNOWN) return false;
  VDS_PARTITION_PROP p;
  if (!get_partition_properties(offset, p)) return false;
  return p.PartitionStyle == vds::VDS_PST_MBR && is_extended_type(p.Mbr.partitionType);
}

// Appends to list and keeps what the caller already had in it.
bool vds_disk_c::get_partitions(std::vector<VDS_PARTITION_PROP>& list) const {
  ZKTR_ENTRY("vds_disk_c::get_partitions");
  ZKTR_PRINT(TR_DEBUG, "Get partitions for disk %s.", name().c_str());
  held_c<IVdsAdvancedDisk> adv(_advanced(zktr, "getting partitions"));
  if (!adv.p) return false;
  // The service allocates this array and the caller has to free it, so each way out below passes
  // through CoTaskMemFree, which accepts null.
  VDS_PARTITION_PROP* props = nullptr;
  int32_t count = 0;
  const HRESULT hr = adv.p->QueryPartitions(&props, &count);
  // A disk without a partition table is an ordinary case: it has no partitions, so the call
  // succeeds and adds nothing.
  if (hr == vds::VDS_E_DISK_NOT_INITIALIZED) {
    com::CoTaskMemFree(props);
    ZKTR_PRINT(TR_DEBUG, "Disk %s is not initialized.", name().c_str());
    return true;
  }
  if (com::failed(hr)) {
    com::CoTaskMemFree(props);
    ZKTR_PRINT(TR_ERROR, "Failed to get partitions for disk %s. Code %d.", name().c_str(), int(hr));
    return false;
  }
  // The records are copied out before the array is freed; the null test covers an answer without
  // an array.
  for (int32_t i = 0; props && i < count; ++i) list.push_back(props[i]);
  com::CoTaskMemFree(props);
  return true;
}

bool vds_disk_c::get_partition_properties(uint64_t offset, VDS_PARTITION_PROP& out) const {
  ZKTR_ENTRY("vds_disk_c::get_partition_properties");
  ZKTR_PRINT(TR_DEBUG, "Get partition property for disk %s, offset(byte) %lld.", name().c_str(),
             static_cast<long long>(offset));
  held_c<IVdsAdvancedDisk> adv(_advanced(zktr, "getting partition properties"));
  if (!adv.p) return false;
  // Filled in place of out, so the caller's record stays unchanged when the call fails.
  VDS_PARTITION_PROP prop;
  const HRESULT hr = adv.p->GetPartitionProperties(offset, &prop);
  if (com::failed(hr)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get partition properties for disk %s. Code %d.", name().c_str(), int(hr));
    return false;
  }
  out = prop;
  return true;
}

// CreatePartitionEx with the alignment of the host, once more at 4096 bytes
// when the service refuses the alignment; then the job's outcome.
bool vds_disk_c::create(vds::IVdsCreatePartitionEx* cp, uint64_t offset, uint64_t size,
                        const vds::CREATE_PARTITION_PARAMETERS& params, GUID* volume_id) {
  ZKTR_ENTRY("vds_disk_c::create");
  const uint32_t alignment = older_than_2008() ? 0 : 512;
  const job_outcome_s job = run_job([&](IVdsAsync** j) {
    const HRESULT hr = cp->CreatePartitionEx(offset, size, alignment, &params, j);
    // Only a refused alignment earns the second attempt; any other answer, success included, goes
    // back to run_job as it is.
    if (hr != vds::VDS_E_BAD_ALIGNMENT) return hr;
    // The refused call may still have handed out a job. It is released here, because the next call
    // overwrites the pointer and the reference would be lost.
    if (*j) (*j)->Release();
    *j = nullptr;
    return cp->CreatePartitionEx(offset, size, 4096, &params, j);
  });
  if (!job.started) {
    ZKTR_PRINT(TR_ERROR, "Failed to create partition for disk %s. Code %d.", name().c_str(), int(job.start));
    return false;
  }
  // A null volume_id stands for an extended partition, which holds other partitions and has no
  // volume of its own.
  const char* kind = volume_id ? "partition" : "extent partition";
  // A failed wait is traced but does not end the method: the verdict rests on job.result, which
  // stays a failure unless Wait has set it.
  if (com::failed(job.wait))
    ZKTR_PRINT(TR_ERROR, "Failed to wait result for creating %s on disk %s. Code %d.", kind, name().c_str(),
               int(job.wait));
  if (com::failed(job.result)) {
    ZKTR_PRINT(TR_ERROR, "Failed to create %s on disk %s after waiting. Code %d.", kind, name().c_str(),
               int(job.result));
    return false;
  }
  // The output is read only after the job has succeeded, so volume_id is unchanged on failure.
  if (volume_id) *volume_id = to_guid(job.output.cp.volumeId);
  return true;
}

// offset and size are in bytes. The cached style picks the parameters: boot counts only on an MBR
// disk and gpt_type only on a GPT disk, and the other one is ignored.
bool vds_disk_c::create_partition(uint64_t offset, uint64_t size, GUID& volume_id, uint8_t boot,
                                  const GUID& gpt_type) {
  ZKTR_ENTRY("vds_disk_c::create_partition");
  ZKTR_PRINT(TR_DEBUG, "Create partition for disk %s, offset(byte) %lld, size(byte) %lld.", name().c_str(),
             static_cast<long long>(offset), static_cast<long long>(size));
  if (!is_valid()) return false;
  // Checked before the interface is fetched, because a disk without a style has no table to put
  // the partition in.
  if (_prop.prop.PartitionStyle == vds::VDS_PST_UNKNOWN) {
    ZKTR_PRINT(TR_ERROR, "Failed to create partition for disk %s. Disk is not initialized.", name().c_str());
    return false;
  }
  held_c<vds::IVdsCreatePartitionEx> cp(_partition_creator(zktr, "create partition"));
  if (!cp.p) return false;
  vds::CREATE_PARTITION_PARAMETERS params;
  if (_prop.prop.PartitionStyle == vds::VDS_PST_MBR) {
    params.style = vds::VDS_PST_MBR;
    params.MbrPartInfo.partitionType = 0x06;
    params.MbrPartInfo.bootIndicator = boot;
  } else {
    params.style = vds::VDS_PST_GPT;
    params.GptPartInfo.partitionType = to_com(gpt_type);
    params.GptPartInfo.attributes = no_drive_letter;
  }
  return create(cp.p, offset, size, params, &volume_id);
}

// Makes the container for logical partitions, which exists only in the MBR scheme, so a disk of
// any other style is turned down.
bool vds_disk_c::create_extent_partition(uint64_t offset, uint64_t size) {
  ZKTR_ENTRY("vds_disk_c::create_extent_partition");
  ZKTR_PRINT(TR_DEBUG, "Create extent partition for disk %s, offset(byte) %lld, size(byte) %lld.", name().c_str(),
             static_cast<long long>(offset), static_cast<long long>(size));
  if (!is_valid()) return false;
  if (_prop.prop.PartitionStyle != vds::VDS_PST_MBR) {
    ZKTR_PRINT(TR_WARNING, "This is not a MBR disk.");
    return false;
  }
  held_c<vds::IVdsCreatePartitionEx> cp(_partition_creator(zktr, "creating extent partition"));
  if (!cp.p) return false;
  vds::CREATE_PARTITION_PARAMETERS params;
  params.style = vds::VDS_PST_MBR;
  // The LBA form of the extended type. is_extended_type accepts it, so has_extended_partition
  // finds the partition made here.
  params.MbrPartInfo.partitionType = 0x0F;
  params.MbrPartInfo.bootIndicator = 0;
  return create(cp.p, offset, size, params, nullptr);
}

bool vds_disk_c::delete_partition(uint64_t offset) {
  ZKTR_ENTRY("vds_disk_c::delete_partition");
  ZKTR_PRINT(TR_DEBUG, "Delete partition for disk %s, offset(byte) %lld.", name().c_str(),
             static_cast<long long>(offset));
  held_c<IVdsAdvancedDisk> adv(_advanced(zktr, "deleting partition"));
  if (!adv.p) return false;
  // Both flags force the deletion, so a partition that is in use or protected is not spared. The
  // call hands out no job, and its return value is the final answer.
  const HRESULT hr = adv.p->DeletePartition(offset, true, true);
  if (com::failed(hr)) {
    ZKTR_PRINT(TR_ERROR, "Failed to delete partition for disk %s. Code %d.", name().c_str(), int(hr));
    return false;
  }
  return true;
}

// With a minimum, takes the first free extent that is large enough; with 0, takes the largest. For
// free extents of 10, 50 and 30 GB, a minimum of 5 GB gives the 10, a minimum of 20 GB gives the
// 50, and 0 gives the 50. out is written only when an extent is found.
bool vds_disk_c::find_free_extent(vds_extent_s& out, uint64_t minimum) const {
  std::vector<vds_extent_s> extents;
  get_extents(extents);
  const vds_extent_s* chosen = nullptr;
  for (const auto& e : extents) {
    if (e.extent.type != vds::VDS_DET_FREE) continue;
    if (minimum > 0) {
      if (e.extent.ullSize >= minimum) {
        chosen = &e;
        break;
      }
    } else if (e.extent.ullSize > (chosen ? chosen->extent.ullSize : 0)) {
      chosen = &e;
    }
  }
  if (!chosen) return false;
  // chosen points into the local list, so the extent is copied out before the list goes away.
  out = *chosen;
  return true;
}

namespace {

// The disk of that number found with the given tries, released when it goes.
struct found_disk_c {
  IVdsDisk* p;
  found_disk_c(int64_t number, int tries) : p(wait_for_vds_disk(number, tries)) {}
  ~found_disk_c() {
    if (p) p->Release();
  }
  // A copy would release the same disk a second time.
  found_disk_c(const found_disk_c&) = delete;
  found_disk_c& operator=(const found_disk_c&) = delete;
};

// The advanced interface of the disk of that number, found with one try; null
// after the static operations' error line.
IVdsAdvancedDisk* advanced_disk_by_number(int number) {
  ZKTR_ENTRY("vds_disk_c::advanced_disk_by_number");
  found_disk_c found(number, 1);
  if (!found.p) {
    ZKTR_PRINT(TR_ERROR, "Incorrect disk number.");
    return nullptr;
  }
  void* p = nullptr;
  const HRESULT hr = found.p->QueryInterface(vds::IID_IVdsAdvancedDisk, &p);
  if (com::failed(hr) || !p) {
    ZKTR_PRINT(TR_ERROR, "Fail to query IVdsAdvanceDisk. error code: %#X. ", unsigned(hr));
    return nullptr;
  }
  // The interface holds a reference of its own, so it stays usable after found releases the disk
  // on return. The caller has to release it, which held_c does in the methods below.
  return static_cast<IVdsAdvancedDisk*>(p);
}

}  // namespace

// tries is used twice: for finding the disk and then for bringing it online, so the longest wait
// covers both.
bool vds_disk_c::online_disk_by_number(int64_t number, int tries) {
  found_disk_c found(number, tries);
  if (!found.p) return false;
  return vds_disk_c(found.p).online(tries);
}

bool vds_disk_c::offline_disk_by_number(int64_t number) {
  found_disk_c found(number, 5);
  if (!found.p) return false;
  // The temporary object is gone before found releases the disk, because found was declared first.
  return vds_disk_c(found.p).offline();
}

// offset is the byte position of an existing partition on the disk. The method waits for the
// format to end, so a true result means that it is complete.
bool vds_disk_c::format_partition(int number, uint64_t offset, uint32_t fs_type, uint32_t unit_size) {
  ZKTR_ENTRY("vds_disk_c::format_partition");
  held_c<IVdsAdvancedDisk> adv(advanced_disk_by_number(number));
  if (!adv.p) return false;
  const job_outcome_s job = run_job([&](IVdsAsync** j) {
    // The flags ask for a forced quick format without compression.
    return adv.p->FormatPartition(offset, fs_type, u"", unit_size, true, true, false, j);
  });
  if (!job.started) {
    ZKTR_PRINT(TR_ERROR, "Fail to format partition. error code: %#X. ", unsigned(job.start));
    return false;
  }
  // Both codes go into one line, because either may carry the reason: the wait can fail by itself,
  // or it can work and report a failed format.
  if (com::failed(job.wait) || com::failed(job.result)) {
    ZKTR_PRINT(TR_ERROR, "Fail to wait for FormatPartition done. error code %#X; out result: %#X. ", unsigned(job.wait),
               unsigned(job.result));
    return false;
  }
  return true;
}

// Reads the partition first and writes only when the flag has to change, so a repeated call
// succeeds without touching the disk.
bool vds_disk_c::active_partition(int number, uint64_t offset) {
  ZKTR_ENTRY("vds_disk_c::active_partition");
  ZKTR_PRINT(TR_DEBUG, "Activate partition on disk %d, offset %lld. ", number, static_cast<long long>(offset));
  held_c<IVdsAdvancedDisk> adv(advanced_disk_by_number(number));
  if (!adv.p) return false;
  VDS_PARTITION_PROP prop;
  HRESULT hr = adv.p->GetPartitionProperties(offset, &prop);
  if (com::failed(hr)) {
    ZKTR_PRINT(TR_ERROR, "Fail to GetPartitionProperties. error code %#X. ", unsigned(hr));
    return false;
  }
  // GPT has no active flag (its disks boot from the EFI system partition):
  // its attributes are left as they are.
  if (prop.PartitionStyle != vds::VDS_PST_MBR) {
    ZKTR_PRINT(TR_DEBUG, "A GPT partition has no active flag. ");
    return true;
  }
  if (prop.Mbr.bootIndicator) {
    ZKTR_PRINT(TR_DEBUG, "The partition was already activated. ");
    return true;
  }
  vds::CHANGE_ATTRIBUTES_PARAMETERS change;
  // The style tells the service which part of the parameters is valid; only MBR gets this far.
  change.style = prop.PartitionStyle;
  change.MbrPartInfo.bootIndicator = 1;
  hr = adv.p->ChangeAttributes(offset, &change);
  if (com::failed(hr)) {
    ZKTR_PRINT(TR_ERROR, "Fail to ChangeAttributes. error code %#X. ", unsigned(hr));
    return false;
  }
  return true;
}
