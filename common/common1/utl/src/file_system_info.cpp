/*
 * Keeps a list of the machine's drives with their file system type, flags, volume name and device,
 * and answers questions about paths from it. init_drives builds the list; before that, and after
 * release_drives, path lookups find nothing. A lookup cuts the path to its drive, searches the
 * list and adds a drive it has not met. The list and the shared type g_common are guarded by
 * g_drive_lock, which the public lookups take and the helpers expect to be held. The volume and
 * mount point queries near the end ask the platform directly, without the list or the lock.
 */
#include "utl/file_system_info.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mtk/sync.h"
#include "platform/last_error.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"
#include "utl/typed_list.h"
#include "utl/utl_n.h"

namespace file_system_info_n {
namespace {

mtk_crit_section_c g_drive_lock;
// Null means not built. first() and next() move one cursor kept in the list, so walks cannot be
// nested and the lock must be held for a whole walk.
ptr_list_ct<drive_info_c>* g_drives = nullptr;
// The type that all listed drives share, or fs_none when the list is empty or mixed. With NTFS on
// C: and D: it is fs_ntfs; adding a FAT drive makes it fs_none.
uint32_t g_common = fs_none;

char* copy_of(const std::string& s) { return utl_n::str_copy(s.c_str()); }

bool starts_with_nocase(const char* text, const char* prefix) {
  return text && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Under the drive-list lock.
void recompute_common() {
  if (!g_drives || g_drives->num() == 0) {
    g_common = fs_none;
    return;
  }
  drive_info_c* first = g_drives->first();
  uint32_t code = first->_fs_type;
  for (drive_info_c* d = first; d; d = g_drives->next())
    if (d->_fs_type != code) {
      code = fs_none;
      break;
    }
  g_common = code;
}

// The drive part of a path as the drive list names drives ("D:\"); empty when
// the path has none.
std::string drive_of_path(const char* path) {
  char root[path_n::max_path] = {};
  if (!path || !path_n::drive_name_from_path(path, root)) return {};
  std::string r = root;
  // "\\?\C:\..." names the drive "C:\".
  if (r.size() >= 6 && r.compare(0, 4, "\\\\?\\") == 0 && r[5] == ':') r = r.substr(4, 3);
  return r;
}

// Under the drive-list lock: the record of the path's drive, added when the
// drive is not yet listed; null when there is none.
drive_info_c* find_drive(const char* path) {
  // The record found or added belongs to the list, so the pointer is good only while the caller
  // holds the lock.
  if (!g_drives) return nullptr;
  const std::string root = drive_of_path(path);
  if (root.empty()) return nullptr;
  for (drive_info_c* d = g_drives->first(); d; d = g_drives->next())
    if (d->_drive_name && utl_n::utf8_stricmp(d->_drive_name, root.c_str()) == 0) return d;
  // A drive that init turns down is not remembered, so the next lookup for it tries again.
  auto* d = new drive_info_c;
  if (!d->init(root.c_str())) {
    delete d;
    return nullptr;
  }
  g_drives->append(d);
  recompute_common();
  return d;
}

// Returns to the not-built state; drive_info_c pointers taken from the list earlier must not be
// used afterwards.
void discard_list() {
  if (!g_drives) return;
  g_drives->remove_all();
  delete g_drives;
  g_drives = nullptr;
  g_common = fs_none;
}

// '/' becomes '\' and one '\' ends the text.
std::string normalised(const char* path) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  // back() needs a non-empty text, so callers turn empty paths away first. D:/mnt becomes D:\mnt\,
  // and a path that already ends in a backslash gets no second one.
  if (p.back() != '\\') p += '\\';
  return p;
}

bool copy_out(const std::string& text, char* out, size_t size) {
  // size counts the terminator: a volume name of 49 characters fits in 50 bytes but not in 49.
  // Text that does not fit is refused whole and out stays untouched.
  if (!out || size == 0 || text.size() >= size) {
    plat::set_last_error(plat::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

// State of one search: points holds the complete result taken at the start and next is the index
// of the entry to hand out, so a mount made during the search does not appear.
struct mount_point_find_s {
  std::string root;
  std::vector<std::string> points;
  size_t next = 0;
};

const char* fs_type_name(uint32_t code) {
  switch (code) {
    case '-': return "None(-)";
    case '?': return "Unknown";
    case 'E': return "REFS";
    case 'F': return "FAT";
    case 'N': return "NTFS";
    case 'R': return "remote NTFS";
    case 'U': return "UNIX";
    default: return "Unknown2";
  }
}

// --- drive_info_c ------------------------------------------------------------------------

drive_info_c::drive_info_c() = default;

drive_info_c::~drive_info_c() { clear(); }

void drive_info_c::clear() {
  delete[] _drive_name;
  delete[] _volume_name;
  delete[] _dos_device;
  _drive_name = _volume_name = _dos_device = nullptr;
  _fs_type = fs_none;
  _bytes_per_sector = 0;
}

// False means a missing name or a drive type that is not listed. Failed queries for the file
// system, sector size, volume name or device are traced and leave their fields empty, so readers
// must allow for null.
bool drive_info_c::init(const char* drive) {
  ZKTR_ENTRY("file_system_info_n::drive_info_c::init");
  clear();
  if (!drive || !*drive) return false;
  _drive_type = plat::get_drive_type(drive);
  // By the numbers in _drive_type_name, types 3, 4 and 6 pass, while 0, 1, 2 and 5 are refused;
  // this keeps removable and CD drives out of the list.
  if (_drive_type < plat::DRIVE_FIXED || _drive_type == plat::DRIVE_CDROM) return false;
  _drive_name = utl_n::str_copy(drive);
  _fs_type = fs_none;

  std::string fs;
  uint32_t flags = 0;
  if (!plat::get_volume_information(drive, &fs, &flags)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get volume %s information (%d)\n", _drive_name, int(plat::last_error()));
    _fs_flags = 0;
  } else {
    _fs_flags = flags;
    // The flag is tested before the name, so a file system without Unicode names on disk counts as
    // unknown whatever it is called.
    if (!(flags & plat::FILE_UNICODE_ON_DISK))
      _fs_type = fs_unknown;
    else if (strcasecmp(fs.c_str(), "FAT") == 0 || strcasecmp(fs.c_str(), "FAT32") == 0 ||
             strcasecmp(fs.c_str(), "exFAT") == 0)
      _fs_type = fs_fat;
    else if (strcasecmp(fs.c_str(), "NTFS") == 0)
      _fs_type = fs_ntfs;
    else if (strcasecmp(fs.c_str(), "ReFS") == 0)
      _fs_type = fs_refs;
    else
      _fs_type = fs_unknown;
  }
  uint32_t spc = 0, bps = 0;
  uint64_t free_clusters = 0, total_clusters = 0;
  if (plat::get_disk_free_space(drive, &spc, &bps, &free_clusters, &total_clusters))
    _bytes_per_sector = bps;
  else
    ZKTR_PRINT(TR_ERROR, "Unable to get volume %s size (%d)\n", _drive_name, int(plat::last_error()));
  // Remote and RAM drives stop here with _volume_name and _dos_device null, so they have no volume
  // name to give and never count as substituted.
  if (_drive_type != plat::DRIVE_FIXED) return true;

  std::string guid;
  if (plat::get_volume_name_for_volume_mount_point(drive, &guid))
    _volume_name = copy_of(guid);
  else
    ZKTR_PRINT(TR_ERROR, "Unable to get Volume GUID for %s (%d)\n", drive, int(plat::last_error()));
  std::string device;
  // The device query takes the letter and colon alone, as in D:, so drive has to begin with its
  // letter.
  const char letter[3] = {drive[0], ':', 0};
  if (!plat::query_dos_device(letter, &device) || device.empty())
    ZKTR_PRINT(TR_ERROR, "Unable to QueryDosDevice for drive %s\n", drive);
  else
    _dos_device = copy_of(device);
  return true;
}

bool drive_info_c::_is_third_party_drive() const {
  return _dos_device && starts_with_nocase(_dos_device, "\\Device\\TrueCryptVolume");
}

bool drive_info_c::_is_subst_drive() const {
  return _dos_device && !starts_with_nocase(_dos_device, "\\Device\\Harddisk") && !_is_third_party_drive();
}

const char* drive_info_c::_drive_type_name() const {
  switch (_drive_type) {
    case 2: return "Removable";
    case 3: return "Fixed";
    case 4: return "Remote";
    case 5: return "CDRom";
    case 6: return "RAM Disk";
    default: return "Unknown";
  }
}

void drive_info_c::_print(utl_stream_c& line) const {
  // The sizes are asked for at print time, not kept in the record, and stay 0 when the drive has
  // no host path.
  uint64_t free_bytes = 0, total = 0;
  std::string host;
  if (_drive_name && plat::map_engine_path(_drive_name, &host, false))
    utl_n::get_disk_free_space(host.c_str(), &free_bytes, &total);
  char total_text[utl_n::number_text_size + 8], free_text[utl_n::number_text_size + 8];
  line << "Drive " << (_drive_name ? _drive_name : "") << " (" << (_volume_name ? _volume_name : "?") << " DosName "
       << (_dos_device ? _dos_device : "?") << ") "
       << "FS " << fs_type_name(_fs_type) << ", drive type " << _drive_type_name() << ", sector "
       << _bytes_per_sector << " bytes"
       << ", file-based compression " << ((_fs_flags & plat::FILE_FILE_COMPRESSION) ? "Enabled" : "Disabled")
       << ", total size " << utl_n::bytes_as_text(total, total_text) << ", free "
       << utl_n::bytes_as_text(free_bytes, free_text) << "\n";
}

// Prints the type as its character code and the flags in decimal, then one line for each known bit
// in table order: flags 7 give the lines for 0x2, 0x1 and 0x4. Bits outside the table show only in
// the number.
void drive_info_c::volume_report(utl_stream_c& out) const {
  char head[512];
  std::snprintf(head, sizeof head, "Volume %s Information:\nFS name:\t%c\nFS flags: %lu\n",
                _drive_name ? _drive_name : "", char(_fs_type), static_cast<unsigned long>(_fs_flags));
  out << head;
  static const struct {
    uint32_t flag;
    const char* text;
  } lines[] = {
      {0x2, "FS preserves the case of file names when it places a name on disk.\n"},
      {0x1, "FS supports case-sensitive file names.\n"},
      {0x4, "FS supports Unicode in file names as they appear on disk.\n"},
      {0x8, "FS preserves and enforces ACLs.\n"},
      {0x10, "FS supports file-based compression.\n"},
      {0x8000, "The specified volume is a compressed volume.\n"},
      {0x40000, "FS supports named streams.\n"},
      {0x80000, "Windows XP: The specified volume is read-only.\n"},
      {0x20000, "FS supports the Encrypted File System (EFS).\n"},
      {0x10000, "FS supports object identifiers.\n"},
      {0x80, "FS supports reparse points.\n"},
      {0x40, "FS supports sparse files.\n"},
      {0x20, "FS supports disk quotas.\n"},
  };
  for (const auto& l : lines)
    if (_fs_flags & l.flag) out << l.text;
  out << "\n\n";
}

bool drive_info_c::print_volume_info() const {
  ZKTR_ENTRY("file_system_info_n::drive_info_c::print_volume_info");
  utl_stream_c report;
  volume_report(report);
  ZKTR_PRINT(TR_DEBUG, "%s", report.c_str());
  return true;
}

// Works on a temporary record, so it needs neither the drive list nor its lock.
bool drive_info_c::print_volume_info(const char* drive_name) {
  ZKTR_ENTRY("file_system_info_n::drive_info_c::print_volume_info");
  if (!drive_name || !*drive_name) return false;
  drive_info_c d;
  if (!d.init(drive_name)) return false;
  return d.print_volume_info();
}

// --- the drive list ------------------------------------------------------------------------

bool _init() {
  ZKTR_ENTRY("file_system_info_n::_init");
  // Runs with the lock held by init_drives. The names are fetched before the list is created, so a
  // failure here creates none.
  std::vector<std::string> roots;
  if (!plat::get_logical_drive_strings(&roots)) {
    ZKTR_PRINT(TR_ERROR, "GetLogicalDriveStrings fails %u\n", plat::last_error());
    return false;
  }
  if (!g_drives) g_drives = new ptr_list_ct<drive_info_c>(true);
  for (const auto& r : roots) {
    auto* d = new drive_info_c;
    if (d->init(r.c_str()))
      g_drives->append(d);
    else
      delete d;
  }
  return true;
}

// Gives the root names as the platform reports them, without init's type filter, so it can name
// drives that the drive list leaves out.
bool _init(string_list_c& list) {
  ZKTR_ENTRY("file_system_info_n::_init");
  std::vector<std::string> roots;
  if (!plat::get_logical_drive_strings(&roots)) {
    ZKTR_PRINT(TR_ERROR, "GetLogicalDriveStrings fails %u\n", plat::last_error());
    return false;
  }
  for (const auto& r : roots) list.add_string(r.c_str());
  return true;
}

// Without force an existing list is kept. With force the old list is dropped before the new one is
// read, so a failure leaves no list at all.
bool init_drives(bool force) {
  ZKTR_ENTRY("file_system_info_n::init_drives");
  mtk_lock_c lock(&g_drive_lock);
  if (!force && g_drives) return true;
  discard_list();
  if (!_init()) {
    discard_list();
    return false;
  }
  recompute_common();
  return true;
}

void release_drives() {
  ZKTR_ENTRY("file_system_info_n::release_drives");
  mtk_lock_c lock(&g_drive_lock);
  discard_list();
}

bool drives_initialized() {
  mtk_lock_c lock(&g_drive_lock);
  return g_drives != nullptr;
}

mtk_crit_section_c* drive_list_lock() { return &g_drive_lock; }

uint32_t common_fs_type() {
  mtk_lock_c lock(&g_drive_lock);
  return g_common;
}

bool first_drive(utl_stream_c& name) {
  mtk_lock_c lock(&g_drive_lock);
  name << char(1);
  drive_info_c* d = g_drives ? g_drives->first() : nullptr;
  if (!d || !d->_drive_name) return false;
  name << d->_drive_name;
  return true;
}

// Puts the cursor on prev and steps once. With prev null it steps from where the cursor stands,
// and other lookups move that cursor too, so pass the previous name if they may run in between.
bool next_drive(const char* prev, utl_stream_c& name) {
  mtk_lock_c lock(&g_drive_lock);
  name << char(1);
  if (!g_drives) return false;
  if (prev) {
    for (drive_info_c* d = g_drives->first(); d; d = g_drives->next())
      if (d->_drive_name && utl_n::utf8_stricmp(d->_drive_name, prev) == 0) break;
  }
  drive_info_c* d = g_drives->current() ? g_drives->next() : nullptr;
  if (!d || !d->_drive_name) return false;
  name << d->_drive_name;
  return true;
}

// Replaces the record of one drive, which then stands at the end of the list. A drive that init
// now refuses is just dropped, and fs_none is returned.
uint32_t refresh_drive(const char* path) {
  ZKTR_ENTRY("file_system_info_n::refresh_drive");
  mtk_lock_c lock(&g_drive_lock);
  if (!g_drives) return fs_none;
  const std::string root = drive_of_path(path);
  if (root.empty()) return fs_none;
  for (drive_info_c* d = g_drives->first(); d; d = g_drives->next())
    if (d->_drive_name && utl_n::utf8_stricmp(d->_drive_name, root.c_str()) == 0) {
      // Unlinked before it is deleted, and the loop is left at once because d is gone.
      g_drives->remove_current(d);
      delete d;
      break;
    }
  auto* d = new drive_info_c;
  uint32_t code = fs_none;
  if (d->init(root.c_str())) {
    code = d->_fs_type;
    g_drives->append(d);
  } else {
    delete d;
  }
  // Needed even when init failed, since the removal alone can change the shared type.
  recompute_common();
  return code;
}

uint32_t path_fs_type(const char* path) {
  ZKTR_ENTRY("file_system_info_n::path_fs_type");
  mtk_lock_c lock(&g_drive_lock);
  if (!g_drives) return fs_none;
  // When the listed drives agree on a type, that type is the answer without a look at the path, so
  // even a path with no drive gets it.
  if (g_common != fs_none) return g_common;
  drive_info_c* d = find_drive(path);
  return d ? d->_fs_type : fs_none;
}

bool is_compression_supported(const char* path) {
  mtk_lock_c lock(&g_drive_lock);
  drive_info_c* d = find_drive(path);
  return d && (d->_fs_flags & plat::FILE_FILE_COMPRESSION);
}

bool drive_volume_name(const char* path, utl_stream_c& name) {
  mtk_lock_c lock(&g_drive_lock);
  name << char(1);
  drive_info_c* d = find_drive(path);
  if (!d || !d->_volume_name) return false;
  name << d->_volume_name;
  return true;
}

bool is_drive_substituted_drive(const char* path) {
  mtk_lock_c lock(&g_drive_lock);
  drive_info_c* d = find_drive(path);
  return d && d->_is_subst_drive();
}

uint32_t drive_type(const char* path) {
  mtk_lock_c lock(&g_drive_lock);
  drive_info_c* d = find_drive(path);
  // 0 stands for no such drive, which _drive_type_name would show as Unknown.
  return d ? d->_drive_type : 0;
}

void print(bool verbose, utl_stream_c* out) {
  ZKTR_ENTRY("file_system_info_n::print");
  utl_stream_c text;
  text << "Drive List:\n";
  {
    // The report is composed under the lock so a concurrent rebuild cannot
    // free a record under it; it is traced after.
    mtk_lock_c lock(&g_drive_lock);
    // A copy of the pointers is needed because the mount point loop searches the drives again
    // inside the outer walk, and the list's single cursor cannot serve both.
    std::vector<drive_info_c*> drives;
    if (g_drives)
      for (drive_info_c* d = g_drives->first(); d; d = g_drives->next()) drives.push_back(d);
    for (drive_info_c* d : drives) {
      d->_print(text);
      if (verbose) d->volume_report(text);
      // Volume mount points are reparse points, so a drive without support for them has none to
      // show. _volume_name is null for drives that are not fixed or whose name query failed.
      if (!(d->_fs_flags & plat::FILE_SUPPORTS_REPARSE_POINTS) || !d->_volume_name || !d->_drive_name) continue;
      char point[path_n::max_path];
      mount_point_find_t h = find_first_volume_mount_point(d->_drive_name, point, sizeof point);
      // find_first has already filled point, so the body runs once before the first find_next.
      for (bool more = h != invalid_find_handle; more; more = find_next_volume_mount_point(h, point, sizeof point)) {
        std::string at = d->_drive_name;
        if (at.back() != '\\') at += '\\';
        for (const char* p = point; *p; ++p) at += *p == '/' ? '\\' : *p;
        if (at.back() != '\\') at += '\\';
        std::string guid;
        if (!plat::get_volume_name_for_volume_mount_point(at, &guid)) continue;
        // The GUID name stays in the report when no listed drive holds the mounted volume.
        std::string mounted = guid;
        for (drive_info_c* other : drives)
          if (other->_volume_name && guid == other->_volume_name && other->_drive_name) {
            mounted = other->_drive_name;
            break;
          }
        text << mounted.c_str() << " mounted on " << at.c_str() << "\n";
      }
      find_volume_mount_point_close(h);
    }
  }
  ZKTR_PRINT(TR_DEBUG, "%s", text.c_str());
  if (out) *out << text;
}

// --- volume queries ------------------------------------------------------------------------------

bool is_volume_readonly(const char* path) {
  ZKTR_ENTRY("file_system_info_n::is_volume_readonly");
  if (sys_info_n::os_ver() <= 3) return false;
  if (!path || !*path) return false;
  std::string root;
  // A query that fails gives false as well, so false does not prove that the volume can be
  // written.
  if (!plat::get_volume_path_name(path, &root)) return false;
  std::string fs;
  uint32_t flags = 0;
  std::string guid;
  // A folder mount point answers for the volume mounted there.
  if (root.size() > 3 && plat::get_volume_name_for_volume_mount_point(root, &guid)) root = guid;
  return plat::get_volume_information(root, &fs, &flags) && (flags & plat::FILE_READ_ONLY_VOLUME);
}

bool get_volume_name_for_volume_mount_point(const char* path, char* out, size_t size) {
  ZKTR_ENTRY("file_system_info_n::get_volume_name_for_volume_mount_point");
  if (!path || !*path) return false;
  std::string guid;
  if (!plat::get_volume_name_for_volume_mount_point(normalised(path), &guid)) return false;
  return copy_out(guid, out, size);
}

// Here path may lie anywhere inside a volume: it is first cut to the root of the volume that holds
// it, and that root is then looked up.
bool get_volume_name_outside_nearest_dir(const char* path, char* out, size_t size) {
  ZKTR_ENTRY("file_system_info_n::get_volume_name_outside_nearest_dir");
  if (!path || !*path) return false;
  std::string root, guid;
  if (!plat::get_volume_path_name(normalised(path), &root)) return false;
  if (!plat::get_volume_name_for_volume_mount_point(root, &guid)) return false;
  return copy_out(guid, out, size);
}

// Reads the whole result at once and hands out its first entry through find_next. No mount points,
// a failed query and a short buffer all give invalid_find_handle with the state freed. A valid
// handle is the caller's to close.
mount_point_find_t find_first_volume_mount_point(const char* root, char* out, size_t size) {
  ZKTR_ENTRY("file_system_info_n::find_first_volume_mount_point");
  if (!root || !*root) return invalid_find_handle;
  auto* h = new mount_point_find_s;
  h->root = normalised(root);
  if (!plat::find_volume_mount_points(h->root, &h->points) || !find_next_volume_mount_point(h, out, size)) {
    delete h;
    return invalid_find_handle;
  }
  return h;
}

// False means the end or a point too long for out; ERROR_NO_MORE_FILES and
// ERROR_INSUFFICIENT_BUFFER tell them apart. The index moves before the copy, so a point that did
// not fit is not offered again.
bool find_next_volume_mount_point(mount_point_find_t h, char* out, size_t size) {
  if (!h || !out) return false;
  if (h->next >= h->points.size()) {
    plat::set_last_error(plat::ERROR_NO_MORE_FILES);
    return false;
  }
  char standard[path_n::max_path];
  path_n::standard_dir_path(h->points[h->next++].c_str(), standard, sizeof standard, true);
  return copy_out(standard, out, size);
}

void find_volume_mount_point_close(mount_point_find_t h) { delete h; }

// Goes by the volume that holds the path: for a FAT volume mounted at D:\mnt on an NTFS drive it
// gives fat, while path_fs_type goes by the drive. The returned texts are literals and must not be
// freed.
const char* fs_name_of_path(const char* path) {
  ZKTR_ENTRY("file_system_info_n::fs_name_of_path");
  char guid[path_n::max_path];
  if (!get_volume_name_outside_nearest_dir(path, guid, sizeof guid)) return "unknown";
  std::string fs;
  uint32_t flags = 0;
  if (!plat::get_volume_information(guid, &fs, &flags) || !(flags & plat::FILE_UNICODE_ON_DISK)) return "unknown";
  if (strcasecmp(fs.c_str(), "FAT") == 0 || strcasecmp(fs.c_str(), "FAT32") == 0 || strcasecmp(fs.c_str(), "exFAT") == 0)
    return "fat";
  if (strcasecmp(fs.c_str(), "NTFS") == 0) return "ntfs";
  if (strcasecmp(fs.c_str(), "ReFS") == 0) return "refs";
  return "unknown";
}

// Levels 0 and 1 take NTFS and ReFS, level 4 takes NTFS alone, and other levels take nothing.
// fs_none fits no level, so each path is refused until init_drives has built the list.
bool is_path_fs_accepted(const char* path, int level) {
  const uint32_t code = path_fs_type(path);
  switch (level) {
    case 0:
    case 1: return code == fs_ntfs || code == fs_refs;
    case 4: return code == fs_ntfs;
    default: return false;
  }
}

}  // namespace file_system_info_n
