// Disk and volume operations of the Virtual Disk Service module: disks
// online, offline and writable, found by number, their volumes while the
// service still discovers them; volumes mounted, given access paths and
// formatted. Every test asks the service anew; every wait goes through the
// one clock's sleep (plat::sleep_ms).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "system_wrappers/guid_text.h"
#include "system_wrappers/vds.h"

bool online_disk(IVdsDisk* disk);
bool offline_disk(IVdsDisk* disk);
bool online_disk_ex(IVdsDisk* disk, int tries);
bool offline_disk_ex(IVdsDisk* disk);
bool is_disk_online(IVdsDisk* disk);
bool is_disk_offline(IVdsDisk* disk);
bool is_disk_writable(IVdsDisk* disk);
bool make_disk_writable(IVdsDisk* disk);
bool is_disk_dynamic(IVdsDisk* disk);
IVdsAdvancedDisk* get_vds_advanced_disk(IVdsDisk* disk);
// The n of "\\?\PhysicalDrive<n>" of a fixed disk; -1 otherwise or when the
// digits do not fit.
int64_t get_disk_number(IVdsDisk* disk);
std::vector<IVdsVolume*> get_volumes(IVdsDisk* disk, int tries);

void online_volume(IVdsVolume* volume);
IVdsVolumeMF* get_volume_formatter(IVdsVolume* volume);
void mount_volume(IVdsVolumeMF* volume);
// Waits for the format at most format_limit_ms of the library's sleeps.
bool format_volume(IVdsVolumeMF* volume, uint32_t type, const std::u16string& label, uint32_t unit_size, bool force,
                   bool quick, bool compression);
inline constexpr uint32_t format_limit_ms = 3600 * 1000;
std::vector<std::u16string> get_mount_point(IVdsVolumeMF* volume);
bool remove_mount_point(IVdsVolumeMF* volume, const std::u16string& path);
bool remove_mount_point(IVdsVolumeMF* volume);
bool add_mount_point(IVdsVolumeMF* volume, const std::u16string& path);

std::vector<IVdsDisk*> get_software_provider_disks();
std::vector<IVdsDisk*> get_fixed_disks();
std::vector<IVdsDisk*> get_unallocated_fixed_disks();
IVdsDisk* wait_for_vds_disk(int64_t number, int tries);
std::vector<IVdsVolume*> get_all_volumes();
std::vector<IVdsVolume*> get_fixed_disk_volumes();
IVdsVolume* find_vds_volume_by_name(const std::u16string& path);
IVdsVolume* find_vds_volume_by_id(const GUID& id);
// The name string of the answer is the caller's (CoTaskMemFree).
VDS_VOLUME_PROP get_vol_prop(const GUID& id);
IVdsDisk* get_mounted_disk(const std::u16string& access_path);
