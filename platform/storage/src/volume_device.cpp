/*
 * Lets the model's volumes be opened and used as devices. A name is resolved to a volume, the disk
 * beneath it is opened as a physical drive and placed at the volume's offset, and the descriptor
 * is filed with the volume's facts in a process-wide table. Later calls on that descriptor work
 * from a copy of its entry and convert between positions in the volume and positions in the disk
 * image. Reads and writes are only checked and bounded here, then left to the disk's own transfer.
 * A mutex guards the table, and slow work such as locking is done outside it, so the entry is
 * looked up again afterwards.
 */
#include "storage/volume_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "disk_model.h"
#include "platform/disk_images.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "storage/disk_device.h"
#include "storage/disk_ioctl.h"
#include "storage/volume_bitmap.h"

namespace plat::storage {
namespace {

// The volume's facts are those found at open time; later changes to the partition table do not
// reach an open handle.
struct open_volume_s {
  model_volume_s volume;
  bool unbuffered = false;
  bool write_through = false;
  // Holds the volume's lock for as long as it stays open, -1 when not locked. Copies of the struct
  // carry the same number, but the table's entry is the one that owns it.
  int lock_fd = -1;
};

// The open volume handles of this process, as the system's handle table holds
// them.
std::mutex table_mutex;
// Allocated once and not destroyed, so that handles can still be closed while the process runs its
// static destructors. Callers hold table_mutex.
std::map<int, open_volume_s>& table() {
  static auto* t = new std::map<int, open_volume_s>;
  return *t;
}

// Each UTF-16 unit gives exactly one char, so lengths and offsets stay valid. A NUL becomes '?'
// too, or it would cut the C string comparisons short.
std::string ascii_name(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 && c != 0 ? char(c) : '?');
  return out;
}

// The error scripted for a call on this volume, 0 for none: "volume3.open = 5" makes opening
// volume 3 fail with error 5. Base 0 lets the value be written in hex as well. The file is read on
// each call, so an edit takes effect at once.
uint32_t volume_fault(const model_volume_s& v, const char* call) {
  const auto faults = read_settings(storage_dir() + "/faults.cfg");
  const auto it = faults.find("volume" + std::to_string(v.number) + "." + call);
  return it == faults.end() ? 0 : uint32_t(std::strtoul(it->second.c_str(), nullptr, 0));
}

std::string numbers_file() { return storage_dir() + "/volumes.cfg"; }

// The numbers file maps volume ids to numbers, so finding a number means going through its values.
bool numbered(uint32_t number) {
  for (const auto& [id, k] : read_settings(numbers_file()))
    if (std::strtoul(k.c_str(), nullptr, 10) == number) return true;
  return false;
}

// When every volume was last numbered (storage/volumes.scanned).
std::string scan_marker() { return storage_dir() + "/volumes.scanned"; }

// Strictly newer: equal times do not count as a change.
bool newer(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec > b.st_mtim.tv_sec ||
         (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec > b.st_mtim.tv_nsec);
}

// Volume numbers are given on first sight: they are all known when neither a
// disk image nor the numbers file changed after the last walk over the disks.
bool numbers_current() {
  struct stat marker {
  }, other{};
  // Without a marker no walk has been recorded, so the caller must do one.
  if (::stat(scan_marker().c_str(), &marker) != 0) return false;
  if (::stat(numbers_file().c_str(), &other) == 0 && newer(other, marker)) return false;
  // A folder's time changes when an entry is added to it or removed from it, which is how a new
  // raw-volume image is noticed.
  if (::stat(host_path("rawvol").c_str(), &other) == 0 && newer(other, marker)) return false;
  for (uint64_t n : disk_image_numbers())
    if (::stat((storage_dir() + "/disk" + std::to_string(n) + ".img").c_str(), &other) == 0 && newer(other, marker))
      return false;
  return true;
}

// Creates the marker if need be and sets its time to now. A failure is ignored, as it only costs
// another walk at the next look-up.
void mark_numbers_current() {
  const int fd = ::open(scan_marker().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  ::futimens(fd, nullptr);
  ::close(fd);
}

// The model's volume a device name stands for.
bool resolve(std::u16string_view name, model_volume_s* out) {
  std::string n = ascii_name(name);
  // A bare drive ("C:") is the device of its letter.
  if (n.size() == 2 && n[1] == ':') n = "\\\\.\\" + n;
  // Both prefixes "\\?\" and "\\.\" are accepted, and at least one character must follow.
  if (n.size() < 5 || n[0] != '\\' || n[1] != '\\' || (n[2] != '?' && n[2] != '.') || n[3] != '\\') return false;
  const std::string_view rest = std::string_view(n).substr(4);
  static constexpr std::string_view device = "GLOBALROOT\\Device\\HarddiskVolume";
  std::string id;
  uint32_t number = 0;
  // "Volume{", 36 characters of GUID and "}" make 44. The id taken from position 6 keeps its
  // braces, as the model's ids do.
  if (rest.size() == 44 && strncasecmp(rest.data(), "Volume{", 7) == 0 && rest.back() == '}') {
    id = std::string(rest.substr(6));
  } else if (n[2] == '?' && rest.size() > device.size() && rest.size() <= device.size() + 9 &&
             strncasecmp(rest.data(), device.data(), device.size()) == 0) {
    // The length test above allows at most nine digits, so number stays within 999999999 and
    // cannot overflow 32 bits.
    for (char c : rest.substr(device.size())) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + uint32_t(c - '0');
    }
    // Zero is no volume's number here; below it means that the look-up goes by id.
    if (!number) return false;
  } else if (rest.size() == 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    std::string guid_name;
    // A drive letter is followed to the volume mounted there, and the search goes on by that
    // volume's id.
    if (!get_volume_name_for_volume_mount_point(std::string(rest) + "\\", &guid_name)) return false;
    // "\\?\Volume{...}\"
    if (guid_name.size() != 49) return false;
    id = guid_name.substr(10, 38);
  } else {
    return false;
  }
  // A number not yet given out is refused without a walk, provided nothing changed since the last
  // one. Otherwise the walk below may be what gives the number out.
  if (number && !numbered(number) && numbers_current()) return false;
  for (auto& v : model_volumes())
    if (number ? v.number == number : strcasecmp(v.id.c_str(), id.c_str()) == 0) {
      *out = std::move(v);
      return true;
    }
  // Every volume has its number now: later look-ups of absent ones need no walk.
  if (number) mark_numbers_current();
  return false;
}

// Hands out a copy, so callers can go on without holding the mutex. False means the descriptor is
// not a volume's.
bool handle_of(int fd, open_volume_s* out) {
  std::lock_guard<std::mutex> g(table_mutex);
  const auto it = table().find(fd);
  if (it == table().end()) return false;
  *out = it->second;
  return true;
}

// The volume's position of a handle (its image's position less the volume's
// offset).
bool position(int fd, const model_volume_s& v, uint64_t* at) {
  // With a volume at offset 1048576, an image position of 1049088 is position 512 of the volume. A
  // position before the volume's start is refused, as the subtraction would wrap.
  const off_t p = ::lseek(fd, 0, SEEK_CUR);
  if (p < 0 || uint64_t(p) < v.offset) return fail(ERROR_INVALID_PARAMETER);
  *at = uint64_t(p) - v.offset;
  return true;
}

// An unbuffered handle must start at, and move, whole sectors, as Windows demands under
// FILE_FLAG_NO_BUFFERING; other handles may use any position and count.
bool aligned(const open_volume_s& h, uint64_t at, uint32_t count) {
  const uint32_t bps = h.volume.bytes_per_sector;
  return !h.unbuffered || (at % bps == 0 && count % bps == 0);
}

// A file of any process open beneath the volume's backing folder: what keeps
// Windows from locking a volume.
bool has_open_files(const std::string& id) {
  // The closing slash makes the match cover what lies beneath the folder, so a descriptor on the
  // folder itself does not count.
  const std::string below = storage_dir() + "/vol/" + id + "/";
  DIR* procs = ::opendir("/proc");
  if (!procs) return false;
  bool open = false;
  while (dirent* p = ::readdir(procs)) {
    if (open || p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* d = ::opendir(fds.c_str());
    // Processes may end during the scan or belong to another user; those whose descriptors cannot
    // be listed are passed over.
    if (!d) continue;
    while (dirent* f = ::readdir(d)) {
      char target[4096];
      const ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
      // readlink writes no terminating NUL, so the view is built from the length it returned.
      if (n > 0 && std::string_view(target, size_t(n)).substr(0, below.size()) == below) {
        open = true;
        break;
      }
    }
    ::closedir(d);
  }
  ::closedir(procs);
  return open;
}

// Takes an exclusive lock that other processes see as well, and leaves its descriptor in h. The
// caller then owns that descriptor and must file it in the table or close it.
bool lock(open_volume_s& h) {
  if (h.lock_fd >= 0) return fail(ERROR_ACCESS_DENIED);
  if (!h.volume.raw && has_open_files(h.volume.id)) return fail(ERROR_ACCESS_DENIED);
  const std::string dir = storage_dir() + "/vol";
  make_dirs(dir);
  // A raw-volume image is locked on itself, as the engine's volume files lock it.
  const int lfd = h.volume.raw ? ::open(h.volume.image.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)
                               : ::open((dir + "/" + h.volume.id + ".lock").c_str(),
                                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lfd < 0) return fail(ERROR_ACCESS_DENIED);
  // Does not wait for another holder. An flock lock belongs to the open file, so a second handle
  // on the same volume in this process is refused too.
  if (::flock(lfd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lfd);
    return fail(ERROR_ACCESS_DENIED);
  }
  h.lock_fd = lfd;
  return true;
}

// The GPT entry at the volume's offset replaced, through the disk's layout.
bool set_partition(int fd, const model_volume_s& v, const void* in, uint32_t in_size) {
  SET_PARTITION_INFORMATION_EX want;
  if (!in || in_size < sizeof want) return fail(ERROR_INVALID_PARAMETER);
  std::memcpy(&want, in, sizeof want);
  if (want.PartitionStyle != PARTITION_STYLE_GPT) return fail(ERROR_INVALID_PARAMETER);
  // The disk is opened anew below with full access, so the volume handle's own right to write has
  // to be checked here.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return fail(ERROR_ACCESS_DENIED);
  std::u16string drive = u"\\\\?\\PhysicalDrive";
  for (char c : std::to_string(v.disk)) drive.push_back(char16_t(c));
  const int disk = create_file(drive, GENERIC_READ | GENERIC_WRITE);
  if (disk < 0) return false;
  std::vector<uint8_t> buf(drive_layout_size(128));
  uint32_t got = 0;
  bool ok = device_io_control(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(), uint32_t(buf.size()), &got);
  auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(buf.data());
  if (ok && layout->PartitionStyle != PARTITION_STYLE_GPT) ok = fail(ERROR_INVALID_PARAMETER);
  PARTITION_INFORMATION_EX* entry = nullptr;
  // The buffer has room for 128 entries, so the loop stops there whatever count the layout gives.
  for (uint32_t i = 0; ok && i < layout->PartitionCount && i < 128; ++i)
    if (uint64_t(layout->PartitionEntry[i].StartingOffset) == v.offset) entry = &layout->PartitionEntry[i];
  if (ok && !entry) ok = fail(ERROR_FILE_NOT_FOUND);
  // The whole layout is written back as it was read, with only this entry's GPT part replaced and
  // the entry marked for rewriting.
  if (ok) {
    entry->Gpt = want.Gpt;
    entry->RewritePartition = 1;
    ok = device_io_control(disk, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, buf.data(),
                           uint32_t(drive_layout_size(layout->PartitionCount)), nullptr, 0, &got);
  }
  // Closing the disk may change the last error, so the one the caller should see is saved around
  // it.
  const uint32_t error = last_error();
  close_handle(disk);
  set_last_error(error);
  return ok;
}

}  // namespace

// Returns the descriptor of the disk beneath the volume, placed at the volume's first byte, or -1.
// Scripted failures come before the disk is opened, so they leave nothing to close.
int open_volume(std::u16string_view name, uint32_t access, uint32_t flags) {
  open_volume_s h;
  if (!resolve(name, &h.volume)) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  if (const uint32_t e = volume_fault(h.volume, "open")) {
    set_last_error(e);
    return -1;
  }
  // While the "hidden_opens" count lasts, the volume looks absent. A scripted open error returns
  // earlier and so does not use up the count.
  if (take_model_volume_count(h.volume, "hidden_opens") > 0) {
    set_last_error(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  std::u16string drive = u"\\\\?\\PhysicalDrive";
  for (char c : std::to_string(h.volume.disk)) drive.push_back(char16_t(c));
  const int fd = create_file(drive, access);
  if (fd < 0) return -1;
  // The descriptor's position is kept in terms of the disk image; seek and position() rely on it
  // never lying before the volume's offset.
  if (::lseek(fd, off_t(h.volume.offset), SEEK_SET) < 0) {
    close_handle(fd);
    set_last_error(ERROR_IO_DEVICE);
    return -1;
  }
  h.unbuffered = (flags & FILE_FLAG_NO_BUFFERING) != 0;
  h.write_through = (flags & FILE_FLAG_WRITE_THROUGH) != 0;
  // Filed last, once nothing can fail any more, so that a failed open leaves no entry behind.
  std::lock_guard<std::mutex> g(table_mutex);
  table()[fd] = h;
  return fd;
}

bool find_model_volume(std::u16string_view name, model_volume_name_s* out) {
  // resolve takes names without a closing backslash, while callers may pass the root form
  // "\\?\Volume{...}\".
  if (name.size() > 1 && name.back() == u'\\') name.remove_suffix(1);
  model_volume_s v;
  if (!resolve(name, &v)) return false;
  out->guid_name = "\\\\?\\Volume" + v.id + "\\";
  out->device = "\\Device\\HarddiskVolume" + std::to_string(v.number);
  out->disk = v.disk;
  out->offset = v.offset;
  out->length = v.length;
  out->bytes_per_sector = v.bytes_per_sector;
  return true;
}

// A null label clears it, like an empty one. A root that is no volume of the model gives
// ERROR_NOT_SUPPORTED.
bool set_volume_label(std::u16string_view root, const char16_t* label) {
  if (root.size() > 1 && root.back() == u'\\') root.remove_suffix(1);
  model_volume_s v;
  if (!resolve(root, &v)) return fail(ERROR_NOT_SUPPORTED);
  const std::u16string text = label ? std::u16string(label) : std::u16string();
  if (text.size() > 32) return fail(ERROR_INVALID_NAME);
  // The label is stored as a setting's value, so control characters, '#' and '=' are refused.
  for (char16_t c : text)
    if (c < 0x20 || c == u'#' || c == u'=') return fail(ERROR_INVALID_NAME);
  return set_model_volume_setting(v, "label", utf16_to_utf8(text)) || fail(ERROR_IO_DEVICE);
}

// An unknown root and a volume without a label both give an empty string.
std::string volume_label(std::u16string_view root) {
  if (root.size() > 1 && root.back() == u'\\') root.remove_suffix(1);
  model_volume_s v;
  return resolve(root, &v) ? model_volume_setting(v, "label") : std::string();
}

std::vector<std::string> model_volume_guid_names() {
  std::vector<std::string> out;
  for (const auto& v : model_volumes()) out.push_back("\\\\?\\Volume" + v.id + "\\");
  return out;
}

// Makes sure a volume of the model has a backing folder, then leaves the mounting to the
// platform's function of the same name. A name the model does not know goes straight there.
bool set_volume_mount_point(std::u16string_view mount_point, std::u16string_view volume_name) {
  std::u16string_view device = volume_name;
  if (device.size() > 1 && device.back() == u'\\') device.remove_suffix(1);
  model_volume_s v;
  const std::string guid_name = ascii_name(volume_name);
  const bool modelled = resolve(device, &v);
  if (modelled) {
    // "mount" fails every mount point of the volume, "mount.<letter>" one drive letter.
    uint32_t e = volume_fault(v, "mount");
    // Asked only when the volume as a whole has no scripted failure: mounting volume 3 at "D:\"
    // looks for "volume3.mount.d".
    if (!e && mount_point.size() == 3 && mount_point[1] == u':' && mount_point[0] < 0x80)
      e = volume_fault(v, (std::string("mount.") + char(std::tolower(int(mount_point[0])))).c_str());
    if (e) return fail(e);
  }
  // Needed only for the full GUID name with its closing backslash, and only while that name has no
  // folder yet.
  if (modelled && strcasecmp(guid_name.c_str(), ("\\\\?\\Volume" + v.id + "\\").c_str()) == 0 &&
      volume_dir(guid_name).empty()) {
    // A volume bound to a drive keeps the drive's folder: both are one volume.
    std::string drive_dir;
    std::vector<std::string> roots;
    get_logical_drive_strings(&roots);
    // Looks for the first drive letter that already leads to this volume, whose folder is then
    // reused.
    for (const auto& r : roots) {
      std::string g;
      if (drive_dir.empty() && get_volume_name_for_volume_mount_point(r, &g) &&
          strcasecmp(g.c_str(), guid_name.c_str()) == 0)
        drive_dir = volume_dir(r);
    }
    const bool known = drive_dir.empty() ? make_model_volume_known(v)
                                         : add_volume(guid_name, drive_dir,
                                                      "\\Device\\HarddiskVolume" + std::to_string(v.number), false);
    // A failure to register matters only if the name still has no folder; one made in the meantime
    // serves as well.
    if (!known && volume_dir(guid_name).empty()) return fail(ERROR_NOT_READY);
  }
  return plat::set_volume_mount_point(utf16_to_utf8(std::u16string(mount_point)), guid_name);
}

bool is_volume_handle(int fd) {
  std::lock_guard<std::mutex> g(table_mutex);
  return table().count(fd) != 0;
}

// ---- the calls of disk_device.h and disk_ioctl.h on a volume handle ----

namespace {

// The number of the partition under a volume, 0 when the layout does not show it.
uint32_t partition_number(const model_volume_s& v) {
  // The layout is a matter of the whole disk, so the drive is opened separately for reading and
  // closed again before returning.
  const int disk = create_file(u"\\\\.\\PhysicalDrive" + utf8_to_utf16(std::to_string(v.disk)), GENERIC_READ);
  if (disk < 0) return 0;
  std::vector<uint8_t> buf(drive_layout_size(128));
  uint32_t got = 0, number = 0;
  if (device_io_control(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buf.data(), uint32_t(buf.size()), &got)) {
    DRIVE_LAYOUT_INFORMATION_EX head{};
    std::memcpy(&head, buf.data(), offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));
    // Stops at the count in the header or at the last entry that lies wholly within the bytes
    // received, whichever comes first.
    for (uint32_t i = 0; i < head.PartitionCount && drive_layout_size(i + 1) <= got; ++i) {
      PARTITION_INFORMATION_EX e;
      std::memcpy(&e, buf.data() + drive_layout_size(i), sizeof e);
      // Entries numbered 0 are unused slots and are skipped even if their offset matches.
      if (e.PartitionNumber && uint64_t(e.StartingOffset) == v.offset) number = e.PartitionNumber;
    }
  }
  close_handle(disk);
  return number;
}

// Answers a control with one structure (the caller has checked that it fits).
template <class T>
bool reply(volume_call_s* call, const T& value) {
  std::memcpy(call->out, &value, sizeof value);
  if (call->returned) *call->returned = sizeof value;
  return true;
}

}  // namespace

// Returns -1 when the descriptor is not a volume's, 0 for failure, 1 when the call is done, and 2
// when the caller must still carry out the disk transfer with the adjusted count.
int volume_call(int fd, volume_call_s* call) {
  open_volume_s h;
  if (!handle_of(fd, &h)) return -1;
  const model_volume_s& v = h.volume;
  switch (call->kind) {
    case volume_call_s::seek: {
      // All three bases are positions in the disk image. For a volume at 1048576 of 4096 bytes,
      // FILE_END with distance -512 seeks the image to 1052160 and reports 3584.
      const int64_t base = call->method == FILE_BEGIN ? int64_t(v.offset)
                           : call->method == FILE_END ? int64_t(v.offset + v.length)
                                                      : int64_t(::lseek(fd, 0, SEEK_CUR));
      if (call->method > FILE_END) return fail(ERROR_INVALID_PARAMETER);
      const int64_t to = base + call->distance;
      // Seeking before the volume's start is refused, seeking past its end is not: a read there is
      // cut to zero bytes and a write of data fails.
      if (to < int64_t(v.offset)) return fail(ERROR_NEGATIVE_SEEK);
      if (::lseek(fd, off_t(to), SEEK_SET) < 0) return fail(ERROR_NEGATIVE_SEEK);
      call->position = to - int64_t(v.offset);
      return true;
    }
    case volume_call_s::read:
    case volume_call_s::write: {
      const bool write = call->kind == volume_call_s::write;
      // The bytes of a volume over several extents are not modelled.
      if (!v.more.empty()) return fail(ERROR_NOT_SUPPORTED);
      if (const uint32_t e = volume_fault(v, write ? "write" : "read")) return fail(e);
      uint64_t at = 0;
      if (!position(fd, v, &at)) return false;
      // Checked on the count asked for, before it is cut at the volume's end.
      if (!aligned(h, at, call->count)) return fail(ERROR_INVALID_PARAMETER);
      // A write must fit whole, while a read is shortened: at 3584 of a 4096-byte volume, 1024
      // bytes fail to write but read as 512.
      if (write && at + call->count > v.length) return fail(ERROR_INVALID_PARAMETER);
      call->count = uint32_t(std::min<uint64_t>(call->count, at < v.length ? v.length - at : 0));
      call->write_through = write && h.write_through;
      return 2;  // the disk's own transfer, now bounded to the volume
    }
    case volume_call_s::control: break;
  }
  const auto out_fail = [&](uint32_t e) {
    if (call->returned) *call->returned = 0;
    return fail(e);
  };
  // Cleared before any control runs, so a failure reports no bytes unless its case sets a count of
  // its own.
  if (call->returned) *call->returned = 0;
  switch (call->code) {
    case FSCTL_LOCK_VOLUME: {
      if (const uint32_t e = volume_fault(v, "lock")) return out_fail(e);
      // The lock file is taken outside the table's lock.
      open_volume_s taken = h;
      if (!lock(taken)) return false;
      // No file is open beneath the volume now: what it holds reaches its disk.
      if (const uint32_t e = write_back_model_volume(v)) {
        ::close(taken.lock_fd);
        return fail(e);
      }
      std::lock_guard<std::mutex> g(table_mutex);
      auto it = table().find(fd);
      // Another thread may have closed or locked this handle while the mutex was free; the new
      // lock is then dropped and the entry left alone.
      if (it == table().end() || it->second.lock_fd >= 0) {
        ::close(taken.lock_fd);
        return fail(ERROR_ACCESS_DENIED);
      }
      it->second.lock_fd = taken.lock_fd;
      return true;
    }
    case FSCTL_UNLOCK_VOLUME: {
      if (const uint32_t e = volume_fault(v, "unlock")) return out_fail(e);
      int lock_fd = -1;
      {
        std::lock_guard<std::mutex> g(table_mutex);
        auto it = table().find(fd);
        // Swapped out under the mutex, so of two threads unlocking at once only one gets the
        // descriptor to close.
        if (it != table().end()) std::swap(lock_fd, it->second.lock_fd);
      }
      if (lock_fd < 0) return fail(ERROR_NOT_LOCKED);
      ::close(lock_fd);
      return true;
    }
    case FSCTL_DISMOUNT_VOLUME:
      if (const uint32_t e = volume_fault(v, "dismount")) return out_fail(e);
      // Written back before the flag is cleared, so a failure leaves the volume marked as mounted.
      if (const uint32_t e = write_back_model_volume(v)) return fail(e);
      return set_model_volume_flag(v, "mounted", false) || fail(ERROR_IO_DEVICE);
    case FSCTL_IS_VOLUME_MOUNTED:
      if (const uint32_t e = volume_fault(v, "mounted")) return out_fail(e);
      return model_volume_flag(v, "mounted") || fail(ERROR_NOT_READY);
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
      if (const uint32_t e = volume_fault(v, "extents")) return out_fail(e);
      if (!call->out || call->out_size < sizeof(VOLUME_DISK_EXTENTS)) return fail(ERROR_INSUFFICIENT_BUFFER);
      // The volume's own disk, offset and length form the first extent; those in v.more follow in
      // order.
      std::vector<DISK_EXTENT> all = {{uint32_t(v.disk), int64_t(v.offset), int64_t(v.length)}};
      for (const auto& e : v.more) all.push_back({uint32_t(e.disk), int64_t(e.offset), int64_t(e.length)});
      const uint32_t count = uint32_t(all.size());
      // The count goes out before the size is checked, so a caller that gets ERROR_MORE_DATA can
      // tell how large a buffer to bring.
      std::memcpy(call->out, &count, sizeof count);
      const size_t need = offsetof(VOLUME_DISK_EXTENTS, Extents) + all.size() * sizeof(DISK_EXTENT);
      if (call->out_size < need) {
        if (call->returned) *call->returned = sizeof(VOLUME_DISK_EXTENTS);
        return fail(ERROR_MORE_DATA);
      }
      std::memcpy(static_cast<uint8_t*>(call->out) + offsetof(VOLUME_DISK_EXTENTS, Extents), all.data(),
                  all.size() * sizeof(DISK_EXTENT));
      if (call->returned) *call->returned = uint32_t(need);
      return true;
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
      if (const uint32_t e = volume_fault(v, "length")) return out_fail(e);
      if (!call->out || call->out_size < sizeof(GET_LENGTH_INFORMATION)) return fail(ERROR_INSUFFICIENT_BUFFER);
      // Reports v.size and not v.length, which is the length of the first extent.
      const GET_LENGTH_INFORMATION l{int64_t(v.size)};
      return reply(call, l);
    }
    case IOCTL_VOLUME_PHYSICAL_TO_LOGICAL: {
      VOLUME_PHYSICAL_OFFSET p{};
      if (!call->in || call->in_size < sizeof p) return fail(ERROR_INVALID_PARAMETER);
      if (!call->out || call->out_size < sizeof(VOLUME_LOGICAL_OFFSET)) return fail(ERROR_INSUFFICIENT_BUFFER);
      std::memcpy(&p, call->in, sizeof p);
      // Only the first extent is translated. With the volume at 1048576, disk offset 1049600
      // becomes 1024; the test against v.offset comes first so that the subtraction cannot wrap.
      if (p.DiskNumber != v.disk || p.Offset < int64_t(v.offset) || uint64_t(p.Offset) - v.offset >= v.length)
        return fail(ERROR_INVALID_PARAMETER);
      const VOLUME_LOGICAL_OFFSET l{p.Offset - int64_t(v.offset)};
      return reply(call, l);
    }
    case IOCTL_VOLUME_LOGICAL_TO_PHYSICAL: {
      VOLUME_LOGICAL_OFFSET l{};
      if (!call->in || call->in_size < sizeof l) return fail(ERROR_INVALID_PARAMETER);
      if (!call->out || call->out_size < sizeof(VOLUME_PHYSICAL_OFFSETS)) return fail(ERROR_INSUFFICIENT_BUFFER);
      std::memcpy(&l, call->in, sizeof l);
      // The sign is tested before the cast, which would turn a negative offset into a huge one.
      if (l.LogicalOffset < 0 || uint64_t(l.LogicalOffset) >= v.length) return fail(ERROR_INVALID_PARAMETER);
      VOLUME_PHYSICAL_OFFSETS o{};
      o.NumberOfPhysicalOffsets = 1;
      o.PhysicalOffset[0] = {uint32_t(v.disk), int64_t(v.offset) + l.LogicalOffset};
      return reply(call, o);
    }
    case IOCTL_DISK_SET_PARTITION_INFO_EX:
      if (const uint32_t e = volume_fault(v, "set_partition")) return out_fail(e);
      return set_partition(fd, v, call->in, call->in_size);
    case IOCTL_VOLUME_IS_CLUSTERED: {
      // One clustered disk among the volume's extents is enough. The answer lies in the result
      // alone: success means clustered, ERROR_INVALID_FUNCTION means not.
      bool clustered = setting_is_yes(read_settings(config_path(storage_dir(), v.disk)), "clustered");
      for (const auto& e : v.more)
        clustered = clustered || setting_is_yes(read_settings(config_path(storage_dir(), e.disk)), "clustered");
      return clustered || fail(ERROR_INVALID_FUNCTION);
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
      // A volume over several extents has no one device.
      if (!v.more.empty()) return fail(ERROR_INVALID_FUNCTION);
      if (!call->out || call->out_size < sizeof(STORAGE_DEVICE_NUMBER)) return fail(ERROR_INSUFFICIENT_BUFFER);
      // The partition number is 0 when the disk's layout cannot be read or shows no partition at
      // the volume's offset.
      const STORAGE_DEVICE_NUMBER d{FILE_DEVICE_DISK, uint32_t(v.disk), partition_number(v)};
      return reply(call, d);
    }
    case FSCTL_GET_VOLUME_BITMAP:
      if (const uint32_t e = volume_fault(v, "bitmap")) return out_fail(e);
      return volume_bitmap_control(fd, v, call);
    case FSCTL_EXTEND_VOLUME:
      if (const uint32_t e = volume_fault(v, "extend")) return out_fail(e);
      return extend_volume_control(fd, v, call);
    default: return fail(ERROR_INVALID_FUNCTION);
  }
}

// Drops the handle's entry and releases its lock, but does not close fd itself. An entry left
// behind would make a later file with the same descriptor number pass for a volume. A descriptor
// not in the table is ignored.
void forget_volume_handle(int fd) {
  int lock_fd = -1;
  {
    std::lock_guard<std::mutex> g(table_mutex);
    const auto it = table().find(fd);
    if (it == table().end()) return;
    lock_fd = it->second.lock_fd;
    table().erase(it);
  }
  if (lock_fd >= 0) ::close(lock_fd);
}

}  // namespace plat::storage
