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

#include "hyperv_mng/hyperv_mng_util.h"
#include "hyperv_mng/p2v_hooks.h"

class scenario_conf_c;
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

// The helper put into the guest while it is off, for a switch-over whose
// adapters do not all keep the master's settings: each disk file of the
// machine (its existing vhd_paths on OS codes 12 and 13, else its startup
// disks) mapped from the failover replica's roots onto host 1's at a
// component boundary, refused unless beneath a root of either, mounted with
// automatic mounting held off; on each volume with a SYSTEM hive the service
// written and the files copied; the file detached. True when nothing was to
// change, or the helper went onto a volume and every file was detached.
bool inject_ip_tool_and_run(const vm_start_params_s& adapter_settings, const failover_vm_detail_s& detail,
                            bool backward, scenario_conf_c& scenario);
// The helper, its libraries ("<exe>/vq_p2v/" for a 32-bit guest) and, when
// backward, the settings file "hyperv_config_forward.dat" written into
// "Program Files/QV/Keldrane TDX/Engine/tools/" beneath the mount point, no
// link followed; a stale "vq_p2v.xml" removed. A failed copy is traced only.
bool copy_tools_to_vm(const vm_start_params_s& adapter_settings, const std::string& mount_point, bool is_32bit_guest,
                      bool backward);
// The network mapping file through the installed full-system hooks.
bool save_to_ip_file(const vm_start_params_s& adapter_settings, const std::u16string& path);
// The machine's virtual-disk files (".vhd", ".avhd", ".vhdx", ".avhdx", any
// case) from the Hyper-V writer's file list.
bool get_vm_vhd_list(const char* vm, std::vector<std::string>& out);

}  // namespace hyperv_mng_n
