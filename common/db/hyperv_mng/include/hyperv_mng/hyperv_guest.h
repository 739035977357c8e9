// The replica machine's guest changed while it is off: the virtual-disk
// files of its IDE drives read from its first-generation definition, the
// offline SYSTEM hive under a mounted volume, and the full-system helper
// registered there as a service that starts with the guest.
//
//   std::vector<std::u16string> disks;
//   if (hyperv_mng_n::get_startup_disk(u"D:\\VMs\\x.xml", disks)) ...;
//   utl_stream_c hive;
//   bool is_32bit = false;
//   if (hyperv_mng_n::get_registry_file(mount_point, hive) &&
//       hyperv_mng_n::run_vq_p2v_as_service(hive, is_32bit, backward)) ...;
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "system_wrappers/vds.h"

class utl_stream_c;

namespace hyperv_mng_n {

// Drive paths a definition yields at most, and the longest one taken.
inline constexpr size_t max_startup_disks = 64;
inline constexpr size_t max_disk_path_units = 4095;

// The "VHD"/"VHDX" drives of "controller0"/"controller1" (not the SCSI
// controller), "drive0"/"drive1", appended to disks in document order; a
// path with an empty, "." or ".." part, or of 4,096 units or more, is
// refused. True when disks is not empty afterwards.
bool get_startup_disk(const std::u16string& definition, std::vector<std::u16string>& disks);

// The file attached to this host (ten tries a second apart unless attached
// already), the new disk found within "DiskAttachWaitTime" rounds a second
// apart (default 120), brought online, and each valid volume given a new
// folder "<program directory>/ScenarioID/{GUID}/" as its only access path,
// appended to mount_points. One mount at a time in the process. A failure
// leaves the file attached: unmount_disk it in any case.
bool mount_disk(const utl_stream_c& file, std::vector<std::u16string>& mount_points);
// The access paths of the disks mounted at mount_points (those mount_disk
// gave) removed with their folders, the file detached, and the host's disks
// read within "DiskAttachWaitTime" rounds until one fewer shows.
bool unmount_disk(const utl_stream_c& file, const std::vector<std::u16string>& mount_points = {});
// The first disk of current that none of earlier has (same signature and
// address), with a reference added; false when the lists are as long.
bool find_new_mount_disk(const std::vector<IVdsDisk*>& current, const std::vector<IVdsDisk*>& earlier,
                         IVdsDisk*& found);

// hive gets the mount point followed by "windows/system32/config/system";
// true when something is there.
bool get_registry_file(const utl_stream_c& mount_point, utl_stream_c& hive);

// The helper's service and the guest's service-start time-out.
inline constexpr const char16_t* helper_service_name = u"Keldrane Full System HA helper";
inline constexpr const char16_t* former_helper_service_name = u"QV Full System HA Helper";
inline constexpr const char16_t* helper_tools_folder = u"%SystemDrive%\\Program Files\\QV\\Keldrane TDX\\Engine\\tools\\";
inline constexpr uint32_t least_services_pipe_timeout_ms = 120000;
// The command line the service runs: the forward settings file and "true
// true" for a backward scenario, the backward file and "true false" else.
std::u16string helper_image_path(bool backward);

// The helper written into the hive file's current control set (the hive
// loaded under a new key name for the call, the backup, restore and system
// environment privileges held); is_32bit_guest set when the guest's
// KnownDLLs has "DllDirectory" but no "DllDirectory32". False for a missing
// file or a directory, a hive that does not load, a missing KnownDLLs key or
// DllDirectory value (the service is written by then).
bool run_vq_p2v_as_service(const utl_stream_c& hive, bool& is_32bit_guest, bool backward);

}  // namespace hyperv_mng_n
