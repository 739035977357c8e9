/*
 * Plays two drivers that are not disks: the SCSI ports, opened as "\\.\Scsi<n>:", and the cluster
 * disk driver, opened as "\Device\ClusDisk". Opening one yields a descriptor on the storage
 * folder, recorded with its port number in a table under a mutex. driver_call looks the descriptor
 * up there to choose the driver, and answers -1 for others so that device_io_control treats them
 * as disks. Attach and detach find their disk by its signature and store "clustered" in its
 * config, where IOCTL_VOLUME_IS_CLUSTERED reads it.
 */
#include "storage/disk_drivers.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "disk_model.h"
#include "platform/cluster.h"
#include "platform/disk_images.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "storage/disk_device.h"

namespace plat::storage {
namespace {

// A port handle's port number; clusdisk_port for the cluster disk driver.
constexpr int clusdisk_port = -1;

// Guards the table from handles(); hold it for each access.
std::mutex handles_mutex;
std::map<int, int>& handles() {
  // Allocated and not freed, so a handle closed while static objects are being destroyed still
  // finds the table.
  static auto* t = new std::map<int, int>;
  return *t;
}

// False means the descriptor is not a driver's.
bool handle_port(int fd, int* port) {
  std::lock_guard<std::mutex> g(handles_mutex);
  const auto it = handles().find(fd);
  if (it == handles().end()) return false;
  *port = it->second;
  return true;
}

// A descriptor standing for a driver: the storage folder itself, never written.
int open_handle(int port) {
  // A real descriptor gives a number that no other open file shares and that close_handle can
  // close like a disk's.
  const int fd = ::open(storage_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> g(handles_mutex);
  handles()[fd] = port;
  return fd;
}

struct scsi_address_s {
  unsigned port = 0, path = 0, target = 0, lun = 0;
};

// disk<n>.cfg "scsi_address"; false for a text that is not four bytes.
bool scsi_address_of(uint64_t disk, const std::map<std::string, std::string>& settings, scsi_address_s* a) {
  *a = scsi_address_s{};
  // The default without a setting: port 0, path 0, lun 0, and the disk number's low byte as
  // target, so disk 258 gets target 2.
  a->target = unsigned(disk & 0xFF);
  const auto it = settings.find("scsi_address");
  if (it == settings.end()) return true;
  char tail = 0;
  scsi_address_s r;
  // The extra %c catches trailing text: "1:0:3:0" gives four conversions, "1:0:3:0x" gives five
  // and is refused. The parse goes to a local, so a bad text leaves the default in *a.
  if (std::sscanf(it->second.c_str(), "%u:%u:%u:%u%c", &r.port, &r.path, &r.target, &r.lun, &tail) != 4 ||
      r.port > 255 || r.path > 255 || r.target > 255 || r.lun > 255)
    return false;
  *a = r;
  return true;
}

// The disks on a port: none means no port.
std::vector<std::map<std::string, std::string>> disks_on_port(unsigned port) {
  std::vector<std::map<std::string, std::string>> out;
  const std::string dir = storage_dir();
  for (uint64_t n : disk_image_numbers()) {
    auto settings = read_settings(config_path(dir, n));
    scsi_address_s a;
    // A disk whose address text is malformed is on no port.
    if (scsi_address_of(n, settings, &a) && a.port == port) out.push_back(std::move(settings));
  }
  return out;
}

uint32_t clusdisk_fault(const char* call) {
  const auto faults = read_settings(storage_dir() + "/faults.cfg");
  const auto it = faults.find(std::string("clusdisk.") + call);
  return it == faults.end() ? 0 : uint32_t(std::strtoul(it->second.c_str(), nullptr, 0));
}

// The disk of the model with this style and signature area.
bool find_disk(uint32_t style, const uint8_t* signature, disk_model_s* out) {
  // Goes through the same calls a program would use, so a disk that cannot be opened or read is
  // passed over. The first match wins.
  for (uint64_t n : disk_image_numbers()) {
    const std::u16string name = u"\\\\.\\PhysicalDrive" + utf8_to_utf16(std::to_string(n));
    const int fd = create_file(name, GENERIC_READ);
    if (fd < 0) continue;
    std::vector<uint8_t> layout(drive_layout_size(4));
    uint32_t got = 0;
    bool ok = false;
    // The buffer starts with room for 4 entries and doubles while the call says it is too small,
    // up to room for 4096. Other errors end the loop at once.
    while (!(ok = device_io_control(fd, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, layout.data(),
                                    uint32_t(layout.size()), &got)) &&
           last_error() == ERROR_INSUFFICIENT_BUFFER && layout.size() < drive_layout_size(4096))
      layout.resize(layout.size() * 2);
    DRIVE_LAYOUT_INFORMATION_EX head{};
    if (ok) std::memcpy(&head, layout.data(), offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));
    bool same = ok && head.PartitionStyle == style;
    if (same && style == PARTITION_STYLE_MBR) {
      // An MBR signature fills the first 4 of the 16 bytes, and the other 12 must be zero to
      // match.
      uint8_t area[16] = {};
      std::memcpy(area, &head.Mbr.Signature, 4);
      same = std::memcmp(area, signature, 16) == 0;
    } else if (same) {
      same = style == PARTITION_STYLE_GPT && std::memcmp(&head.Gpt.DiskId, signature, 16) == 0;
    }
    // The model is read through the descriptor, so this must come before the close.
    const bool found = same && model_of(fd, out);
    close_handle(fd);
    if (found) return true;
  }
  return false;
}

// The record must have exactly the expected size. The setting goes to the config file, so it
// outlasts restart().
bool attach_detach(bool attach, const void* in, uint32_t in_size) {
  if (const uint32_t e = clusdisk_fault(attach ? "attach" : "detach")) return fail(e);
  if (!in || in_size != sizeof(CLUSDISK_RECORD)) return fail(ERROR_INVALID_PARAMETER);
  CLUSDISK_RECORD r;
  std::memcpy(&r, in, sizeof r);
  disk_model_s m;
  if (!find_disk(r.PartitionStyle, r.Signature, &m)) return fail(ERROR_FILE_NOT_FOUND);
  return write_setting(m, "clustered", attach ? "yes" : "no") || fail(ERROR_IO_DEVICE);
}

bool miniport(unsigned port, const void* in, uint32_t in_size) {
  SRB_IO_CONTROL h;
  if (!in || in_size < sizeof h) return fail(ERROR_INVALID_PARAMETER);
  std::memcpy(&h, in, sizeof h);
  if (h.HeaderLength != sizeof h || std::memcmp(h.Signature, "CLUSDISK", 8) != 0 || h.ControlCode != clusdisk_query)
    return fail(ERROR_INVALID_FUNCTION);
  for (const auto& s : disks_on_port(port)) {
    const auto it = s.find("cluster_capable");
    // Success needs a disk on the port with "cluster_capable" present and not a yes. A missing
    // setting or a yes leads to ERROR_INVALID_FUNCTION.
    if (it != s.end() && !setting_is_yes(s, "cluster_capable")) return true;
  }
  return fail(ERROR_INVALID_FUNCTION);
}

}  // namespace

int open_scsi_port(std::u16string_view name) {
  const std::string n = utf16_to_utf8(std::u16string(name));
  unsigned port = 0;
  char colon = 0, tail = 0;
  // The length test comes first because the indexes up to 8 rely on it. The digit test stops
  // sscanf from accepting blanks or a sign, and comparing with the number printed again refuses
  // leading zeros: "Scsi2:" passes, "Scsi02:" does not. A port without disks does not exist.
  if (n.size() < 9 || n.compare(0, 2, "\\\\") != 0 || (n[2] != '.' && n[2] != '?') || n[3] != '\\' ||
      strncasecmp(n.c_str() + 4, "Scsi", 4) != 0 || n[8] < '0' || n[8] > '9' ||
      std::sscanf(n.c_str() + 8, "%3u%c%c", &port, &colon, &tail) != 2 || colon != ':' || port > 255 ||
      std::to_string(port) + ":" != n.substr(8) || disks_on_port(port).empty()) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  const int fd = open_handle(int(port));
  if (fd < 0) set_last_error(ERROR_FILE_NOT_FOUND);
  return fd;
}

// Reports through the status and leaves -1 in *handle on failure. The device exists only on a host
// where the cluster state can be read and is not "not installed"; a "clusdisk.open" fault hides it
// too, whatever its number.
uint32_t nt_create_file(int* handle, std::u16string_view object_name) {
  if (handle) *handle = -1;
  if (!handle || strcasecmp(utf16_to_utf8(std::u16string(object_name)).c_str(), "\\Device\\ClusDisk") != 0)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  uint32_t state = clus::node_not_installed;
  if (clusdisk_fault("open") || clus::GetNodeClusterState(nullptr, &state) != ERROR_SUCCESS ||
      state == clus::node_not_installed)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  *handle = open_handle(clusdisk_port);
  return *handle >= 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

uint32_t nt_close(int handle) {
  close_handle(handle);
  return STATUS_SUCCESS;
}

// Returns -1 for a descriptor that is not a driver's, otherwise 1 for success or 0 with the last
// error set. The output buffer stays untouched: success or the error is the whole answer.
int driver_call(int fd, uint32_t code, const void* in, uint32_t in_size, void*, uint32_t, uint32_t* returned) {
  int port = 0;
  if (!handle_port(fd, &port)) return -1;
  if (returned) *returned = 0;
  if (port == clusdisk_port) {
    if (code == IOCTL_CLUSDISK_ATTACH || code == IOCTL_CLUSDISK_DETACH)
      return attach_detach(code == IOCTL_CLUSDISK_ATTACH, in, in_size);
    return fail(ERROR_INVALID_FUNCTION);
  }
  if (code == IOCTL_SCSI_MINIPORT) return miniport(unsigned(port), in, in_size);
  return fail(ERROR_INVALID_FUNCTION);
}

// close_handle calls this for disks as well; erasing an absent number does nothing.
void forget_driver_handle(int fd) {
  std::lock_guard<std::mutex> g(handles_mutex);
  handles().erase(fd);
}

// disk_ioctl.cpp's answer to IOCTL_SCSI_GET_ADDRESS.
bool scsi_address(const disk_model_s& m, SCSI_ADDRESS* out) {
  scsi_address_s a;
  if (!scsi_address_of(m.number, m.settings, &a)) return fail(ERROR_INVALID_DATA);
  *out = SCSI_ADDRESS{sizeof(SCSI_ADDRESS), uint8_t(a.port), uint8_t(a.path), uint8_t(a.target), uint8_t(a.lun)};
  return true;
}

}  // namespace plat::storage
