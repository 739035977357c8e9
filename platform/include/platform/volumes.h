// The host's drive and volume table: where each drive letter and volume GUID
// name of the engine's Windows paths lives on this host.
//
// The table is the text file <host root>/volumes.cfg, one mapping a line:
//   C: = drives/C          # relative directories are below the host root
//   D: = /srv/data
//   Volume{01234567-89ab-cdef-0123-456789abcdef} = /srv/vol1
// '#' starts a comment. Without the file the table is "C:" -> <host root>/drives/C.
// A directory below the host root is created when a path on it is first mapped;
// one given by its absolute path is the host's and must be there: it is never
// made (missing_volume_dir).
//
// A raw volume (the device path "\\.\C:", "\\?\C:" or a volume GUID root) is the
// image file <host root>/rawvol/<C or volume{...}>.img, with optional side files:
//   <image>.geometry  "key = value" lines: bytes_per_sector, cluster_size, file_system
//   <image>.bitmap    one bit per cluster in use, least significant bit first
// The disk model (platform/storage, storage/volume_device.h) serves each such
// image also as a volume on a disk of its own, whose one partition is the image.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

inline constexpr const char* volumes_file_name = "volumes.cfg";
// The volumes and mount points the host adds itself (exposed shadow copies),
// written by the functions below:
//   Volume{...} = /host/dir                    a volume of the host's own
//   device Volume{...} = \Device\HarddiskVolumeShadowCopy3
//   readonly Volume{...}
//   mount X:\ = Volume{...}                     a drive letter (a drive of the table)
//   mount C:\mnt\data\ = Volume{...}            a folder: paths below it resolve into the volume
inline constexpr const char* mount_points_file_name = "mount_points.cfg";

// The host directory of a drive ("C:", "c") or a volume GUID name
// ("Volume{...}", also with a "\\?\" prefix and trailing separator); empty when
// the table does not hold it.
std::string volume_dir(std::string_view name);

// Maps an engine path to the host path that holds it. Drive paths ("C:/x",
// "C:\x", "C:"), their long ("\\?\C:\x") and device ("\\.\C:") forms and volume
// GUID paths are looked up in the table; '.' and '..' are resolved, and a '..'
// that would climb above the drive's directory is refused. Other paths
// (host paths beginning with '/', relative paths) are returned as they are.
// Refusals return false with the last error ERROR_PATH_NOT_FOUND (a drive not
// in the table, climbing out, UNC and device paths other than a shadow copy's
// "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<n>\x", which maps into the
// copy, platform/vss.h, and a volume's "\\?\GLOBALROOT\Device\HarddiskVolume<k>\x",
// which maps into the volume the host gave that device, add_volume). With
// create_drive_dir a missing drive directory below the host root is made
// (look-ups that only compare pass false).
// The names below a drive or volume root leave the engine's form for the
// host's (platform/host_names.h).
bool map_engine_path(std::string_view engine_path, std::string* host_path, bool create_drive_dir = true);
// A line of volumes.cfg that names by its absolute path a directory not there,
// for the drive or volume the engine path lies on (a mistyped line: nothing
// may make that directory and take it for the volume): its name ("D:",
// "Volume{...}") and directory. False when the directory is there, for a
// directory below the host root, the host's own volumes and paths on no drive
// or volume.
bool missing_volume_dir(std::string_view engine_path, std::string* name, std::string* dir);

// The engine path ("C:/x") of a host path inside a drive's directory (the
// drive whose directory is the longest match), its names in the engine's form
// (platform/host_names.h); false when none holds it.
bool host_to_engine_path(std::string_view host_path, std::string* engine_path);
// The mount paths of a volume GUID name: the roots ("C:\") of the drives that
// share its directory, then its mount points (the drive letter upper case, the
// rest lower case).
std::vector<std::string> volume_mount_paths(std::string_view volume_name);
// The volume GUID name ("\\?\Volume{...}\") whose directory is host_dir (the
// volume mounted there); empty when none is.
std::string volume_mounted_at(std::string_view host_dir);

// A volume of the host's own (a GUID name not in the table yet) at host_dir.
bool add_volume(std::string_view volume_name, const std::string& host_dir, std::string_view device, bool read_only);
// Drops such a volume with its mount points.
bool remove_volume(std::string_view volume_name);
// SetVolumeMountPointW: mounts a volume at a free drive letter ("X:\") or an
// empty folder of a drive ("C:\mnt\"); both end in '\'. False with the last error.
bool set_volume_mount_point(std::string_view mount_point, std::string_view volume_name);
// DeleteVolumeMountPointW of a mount point set so.
bool delete_volume_mount_point(std::string_view mount_point);
// The device and read-only flag the host gave one of its volumes (also through
// a drive letter it is mounted at); empty and false otherwise.
std::string volume_device(std::string_view volume_name);
bool volume_read_only(std::string_view volume_name);

// The names the table holds: drive roots ("C:\") in letter order, then volume
// GUID names ("Volume{...}").
std::vector<std::string> volume_table_names();

// The volume GUID name ("Volume{...}") of the volume the host gave the device
// of a device path ("\\?\GLOBALROOT\Device\HarddiskVolume2", a trailing
// separator allowed; add_volume); empty for any other text.
std::string volume_of_device(std::string_view device_path);

// The image file of a raw volume's device path (a volume's device path too); empty with ERROR_PATH_NOT_FOUND
// when the table holds no such drive or volume.
std::string raw_volume_image(std::string_view device_path);

struct raw_volume_geometry_s {
  uint32_t bytes_per_sector = 512;
  uint32_t cluster_size = 4096;
  std::string file_system;  // empty when not given
};
// The geometry of an image (defaults for what its side file does not say).
raw_volume_geometry_s raw_volume_geometry(const std::string& image);

}  // namespace plat
