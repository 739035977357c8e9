// The drivers beside the disks of storage/disk_device.h: the SCSI ports
// "\\.\Scsi<p>:" of the disks' addresses, and the failover cluster's disk
// driver "\Device\ClusDisk". Their handles go to device_io_control
// (storage/disk_ioctl.h) and close_handle.
//
// A disk's SCSI address is disk<n>.cfg "scsi_address = <port>:<path>:<target>:<lun>"
// (0:0:<n>:0 without it); a port is there while a disk names it. The port's
// miniport answers the "CLUSDISK" query (IOCTL_SCSI_MINIPORT, control
// clusdisk_query) only when one of its disks says "cluster_capable = no":
// a cluster-capable adapter does not know the query.
//
// ClusDisk is there on a cluster node (the host has its cluster state,
// platform/cluster.h). Attach and detach take the 36-byte record below; the
// disk of the model with that style and signature becomes "clustered = yes"
// or "no" in its .cfg. faults.cfg "clusdisk.<call> = <error>" (open, attach,
// detach) makes a call fail.
//
// No real device or driver is ever opened.
#pragma once
#include <cstdint>
#include <string_view>

#include "storage/disk_ioctl.h"

namespace plat::storage {

inline constexpr uint32_t clusdisk_query = 0x1B0521;
inline constexpr uint32_t IOCTL_CLUSDISK_ATTACH = 0x00049414;
inline constexpr uint32_t IOCTL_CLUSDISK_DETACH = 0x00049418;

inline constexpr uint32_t STATUS_SUCCESS = 0;
inline constexpr uint32_t STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034u;
inline constexpr uint32_t STATUS_INVALID_PARAMETER = 0xC000000Du;

#pragma pack(push, 1)
struct CLUSDISK_RECORD {
  win_guid_s Owner;
  uint32_t PartitionStyle;
  uint8_t Signature[16];  // MBR: the 32-bit signature, then zeros; GPT: the disk GUID
};
#pragma pack(pop)
static_assert(sizeof(CLUSDISK_RECORD) == 36);

// CreateFileW of "\\.\Scsi<p>:" (also "\\?\"): a descriptor, or -1 with
// ERROR_FILE_NOT_FOUND when no disk is on port p.
int open_scsi_port(std::u16string_view name);
// NtCreateFile of "\Device\ClusDisk" (case does not matter): an NTSTATUS,
// *handle the descriptor on success.
uint32_t nt_create_file(int* handle, std::u16string_view object_name);
uint32_t nt_close(int handle);

// The calls of disk_ioctl.h on these handles: -1 for a descriptor that is
// not one, 0 failed (last error set), 1 done.
int driver_call(int fd, uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                uint32_t* returned);
void forget_driver_handle(int fd);

}  // namespace plat::storage
