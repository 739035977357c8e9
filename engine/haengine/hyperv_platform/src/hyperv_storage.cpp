// Where the replica's files are kept on the Hyper-V host, and their removal:
// the storage folder is moved out of Hyper-V's own configuration store, and
// a deletion reaches only names beneath a storage folder this platform handed
// out, walked on the host without following a link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "application_services/p2v_util.h"
#include "hyperv_platform/hyperv_paths.h"
#include "hyperv_platform/hyperv_platform_impl.h"
#include "platform/fs.h"
#include "platform/last_error.h"
#include "platform/unique_fd.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/volume.h"
#include "system_wrappers/volume_enum.h"
#include "tlog/zktr.h"
#include "utl/program_dirs.h"
#include "utl/stream.h"

namespace virtualization::unified_virtual {

namespace {

std::string storage_u8(const std::u16string& s) { return wstring_to_utf8(s); }

// Folds the ASCII letters A to Z and leaves other characters as they are, so "C:\PÄ" becomes
// "c:\pÄ". The result serves comparisons; folders that are returned or stored keep the case they
// came with.
std::u16string lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}

// A folder as a prefix: "\" separators and one trailing "\".
std::u16string as_folder(std::u16string path) {
  // An empty path stays without a separator if normalizing leaves it empty, so it does not turn
  // into "\", the root of a drive. "D:/R" becomes "D:\R\", and a path that already ends in "\"
  // gets no second one.
  path = win32::file_system::make_normalized_path(path);
  if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
  return path;
}

// Folders nest no deeper than this below a storage folder removed whole.
constexpr int max_tree_depth = 128;

// name in dir, and everything below it when it is a folder; a link is
// removed, never followed. ENOENT when it is not there.
int remove_entry_at(int dir, const char* name, bool tree, int depth) {
  // Works by recursion on open folder descriptors, so a path is never built from the root again
  // and a folder renamed meanwhile cannot redirect the walk. Returns 0 or an errno value; the
  // caller starts with depth 0.
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports on the link itself. A link to a folder is therefore no S_ISDIR
  // entry, and the next test unlinks it instead of descending into its target.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 ? 0 : errno;
  // Without tree a folder is left untouched, even an empty one. This is what keeps destroy_disk to
  // single files.
  if (!tree) return EISDIR;
  // The named entry has depth 0 and its children depth 1, so a folder at depth 128 ends its branch
  // with ELOOP. Each level keeps a descriptor open while its children are removed, so the limit
  // also bounds the descriptors in use. A plain file at depth 128 is still removed, as it was
  // handled above.
  if (depth >= max_tree_depth) return ELOOP;
  // O_NOFOLLOW and O_DIRECTORY repeat the check at the moment of opening: a name exchanged for a
  // link since the fstatat makes the open fail.
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // errno is kept before close, which may change it. The descriptor is closed by hand only here;
    // once fdopendir succeeds it belongs to d, and closedir releases it.
    const int e = errno;
    ::close(fd);
    return e;
  }
  int failed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    // A child that is gone by now counts as removed. Another error is remembered, the last one
    // winning, and the loop goes on, so one stubborn entry does not keep its siblings from being
    // removed.
    if (const int r = remove_entry_at(::dirfd(d), child.c_str(), true, depth + 1); r != 0 && r != ENOENT) failed = r;
  }
  ::closedir(d);
  // A child that could not be removed leaves the folder non-empty. Returning its error here
  // reports the cause, where the rmdir below would say only that the folder is not empty.
  if (failed) return failed;
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// rel ('/'-separated names) beneath root_dir: its folder opened beneath the
// root without links, then the last name removed and the folder synced, so
// that a removal reported done stays done.
int remove_beneath(const std::string& root_dir, const std::string& rel, bool tree) {
  // The root itself is opened by its plain path and may be reached through a link; the ban on
  // links covers what lies below it.
  plat::unique_fd root(::open(root_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return errno;
  // For rel "v/d.vhdx" the slash is at 1: the folder opened is "v" and the name removed is
  // "d.vhdx". For rel "d.vhdx" there is no slash, and the root is the folder.
  const size_t slash = rel.rfind('/');
  plat::unique_fd parent;
  if (slash == std::string::npos) {
    // A duplicate, because root and parent each close the descriptor they own.
    parent.reset(::dup(root.get()));
  } else {
    parent.reset(plat::fs().open_beneath(root.get(), rel.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY, 0));
  }
  if (parent.get() < 0) return errno;
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const int e = remove_entry_at(parent.get(), name.c_str(), tree, 0);
  // The sync runs on the parent, since that folder holds the removed name. When it fails, its
  // errno is returned although the name has already been removed.
  if (e == 0 && plat::fs().sync_dir(parent.get()) != 0) return errno;
  return e;
}

}  // namespace

// Keeps the storage text as given. _beneath_storage resolves it through _prefer_folder at each
// deletion, so a later change of settings or environment takes effect without another step.
void hyperv_platform_impl_c::set_platform_info(const p2v_platform_info_s& info) {
  std::lock_guard<std::mutex> hold(_storage_latch);
  _settings_storage = info.storage;
}

// Reads an environment variable as a folder. An empty value counts as not set and leaves folder
// unchanged. The trailing "\" from as_folder lets callers append a name directly.
bool hyperv_platform_impl_c::_env_folder(const char16_t* name, std::u16string& folder) {
  utl_stream_c value;
  if (!*utl_n::get_env_value(storage_u8(name).c_str(), value)) return false;
  folder = as_folder(utf8_to_wstring(value.c_str()));
  return true;
}

// Chooses the folder for path, or for the host's default root when path is empty, and replaces it
// with one under PUBLIC when it lies in Hyper-V's store. ProgramData is needed for every path,
// since the store's place is derived from it: without it even "D:\R" fails. PUBLIC is read only
// when the folder has to move. On failure, folder may already hold the unmoved choice, so callers
// must not use it.
bool hyperv_platform_impl_c::_prefer_folder(const std::u16string& path, std::u16string& folder) {
  ZKTR_ENTRY("hyperv_platform_impl_c::_prefer_folder");
  folder = path.empty() ? as_folder(_host.get_default_external_data_root()) : as_folder(path);
  std::u16string program_data;
  if (!_env_folder(u"ProgramData", program_data)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get env environment \"$ProgramData\".\n");
    return false;
  }
  const std::u16string store = lower(program_data + u"Microsoft\\Windows\\Hyper-V\\");
  // Both sides are lower case and end in "\", so the store itself matches as well as its
  // subfolders, in whatever case they are written. A sibling such as "Hyper-V2\" does not match,
  // because the separator after "hyper-v" is part of the search.
  if (lower(folder).find(store) == std::u16string::npos) return true;
  std::u16string public_folder;
  if (!_env_folder(u"PUBLIC", public_folder)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get env environment \"$PUBLIC\".\n");
    return false;
  }
  folder = public_folder + public_store_folder;
  return true;
}

// Finds the volume that holds path by its mount point and reports its sizes. The outputs are
// written only on success; a volume that has no usable information, cannot be opened or is
// dismounted is passed over, so its path ends in false.
bool hyperv_platform_impl_c::_get_volume_info_from_path(const std::u16string& path, uint64_t& free_bytes,
                                                        uint64_t& capacity) {
  ZKTR_ENTRY("hyperv_platform_impl_c::_get_volume_info_from_path");
  std::string volume_path;
  if (!plat::get_volume_path_name(storage_u8(path), &volume_path) || volume_path.size() >= 260) {
    ZKTR_PRINT(TR_ERROR, "Failed to get volume for path name %s, rc = %ld\n", storage_u8(path).c_str(),
               long(plat::last_error()));
    return false;
  }
  // The whole mount point is compared, ignoring ASCII case, not just a prefix. A volume mounted in
  // a folder is thus not confused with the drive that contains that folder.
  const std::u16string wanted = lower(utf8_to_wstring(volume_path));
  for (win32::file_system::volume& v : win32::file_system::enum_volumes()) {
    v.open_volume();
    v.query_information();
    const std::string shown = storage_u8(v.name());
    if (!v.information_available()) {
      ZKTR_PRINT(TR_DEBUG, "volume [%s] is unformatted, skip it.\n", shown.c_str());
      continue;
    }
    if (!v.handle().valid()) {
      ZKTR_PRINT(TR_DEBUG, "volume [%s] is inaccessible, skip it.\n", shown.c_str());
      continue;
    }
    if (!v.is_mounted()) {
      ZKTR_PRINT(TR_DEBUG, "volume [%s] is dismounted, skip it.\n", shown.c_str());
      continue;
    }
    for (const std::u16string& point : v.mount_points()) {
      if (lower(point) != wanted) continue;
      v.get_volume_size();
      free_bytes = v.total_free_size();
      capacity = v.capacity();
      return true;
    }
  }
  return false;
}

bool hyperv_platform_impl_c::_get_prefer_storage(const std::u16string& path, storage_s& out) {
  ZKTR_ENTRY("hyperv_platform_impl_c::_get_prefer_storage");
  std::u16string folder;
  if (!_prefer_folder(path, folder)) return false;
  uint64_t free_bytes = 0, capacity = 0;
  if (!_get_volume_info_from_path(folder, free_bytes, capacity)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get storage information from path %s.\n", storage_u8(folder).c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Get storage information successfully from path %s. capacity=%llu, free_size=%llu\n",
             storage_u8(folder).c_str(), (unsigned long long)capacity, (unsigned long long)free_bytes);
  // The result is filled only after both steps succeeded, so a failed call leaves out as it was.
  out.folder = folder;
  out.free_bytes = free_bytes;
  out.capacity = capacity;
  return true;
}

bool hyperv_platform_impl_c::_get_storage(const std::u16string& path, object_property_tree& tree) {
  ZKTR_ENTRY("hyperv_platform_impl_c::_get_storage");
  storage_s storage;
  if (!_get_prefer_storage(path, storage)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get prefer storage.\n");
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(_storage_latch);
    // Recording the folder is what later lets _beneath_storage accept paths below it. The latch is
    // taken only for the insert, after the volume queries are over; a set also means that repeated
    // requests add nothing.
    _handed_out.insert(storage.folder);
  }
  // The assignment replaces the entry's whole property map, so a Path left from an earlier call
  // does not survive. Other entries of the tree are kept.
  tree[prefer_saved_directory] = {{u"Name", property_value(prefer_saved_directory)},
                                  {u"Path", property_value(storage.folder)}};
  return true;
}

bool hyperv_platform_impl_c::get_obj_list(int32_t kind, const std::u16string& path, object_property_tree& tree) {
  ZKTR_ENTRY("hyperv_platform_impl_c::get_obj_list");
  // Any kind but 3 fails before _get_storage runs, so the tree stays untouched and no folder
  // becomes open to deletion.
  return kind == 3 && _get_storage(path, tree);
}

// Returns the number of objects, or -1 with an empty list. The objects are made with new and not
// kept here, so the caller deletes them.
int32_t hyperv_platform_impl_c::get_obj_list(int32_t kind, const std::u16string& path,
                                             std::vector<virtual_object_impl_c*>& out, const std::u16string&) {
  out.clear();
  object_property_tree tree;
  if (!get_obj_list(kind, path, tree)) return -1;
  for (auto& [key, properties] : tree) out.push_back(new p2v_object_impl_c(key, kind, properties[u"Path"].wide));
  return int32_t(out.size());
}

// Decides whether path may be deleted and splits it into a host folder and the names below it. For
// root "D:\R\" and path "D:\R\v\d.vhdx", root_dir is the host folder of D:\R and rel is
// "v/d.vhdx". Both deletions go through here first, and the outputs are set only when it returns
// true.
bool hyperv_platform_impl_c::_beneath_storage(const std::u16string& path, std::string& root_dir, std::string& rel) {
  ZKTR_ENTRY("hyperv_platform_impl_c::_beneath_storage");
  // A drive path of plain names only: no "..", no empty part, no link of
  // the engine's own forms (UNC, device, volume GUID paths).
  std::u16string below;
  // The 0x20 bit folds "D" and "d" together. Requiring more than three characters rules out a bare
  // "D:\", so a whole drive cannot be named.
  const bool drive = path.size() > 3 && ((path[0] | 0x20) >= u'a' && (path[0] | 0x20) <= u'z') && path[1] == u':' &&
                     (path[2] == u'\\' || path[2] == u'/');
  if (drive) below = path.substr(3);
  if (!drive || below.empty() || below.back() == u'\\' || below.back() == u'/' || !is_relative_folder(below)) {
    ZKTR_PRINT(TR_ERROR, "Refused to delete \"%s\": not a drive path of plain names.\n", storage_u8(path).c_str());
    return false;
  }
  std::string host;
  if (!plat::map_engine_path(storage_u8(path), &host, false)) {
    ZKTR_PRINT(TR_ERROR, "Refused to delete %s: no drive of the host holds it.\n", storage_u8(path).c_str());
    return false;
  }
  std::vector<std::u16string> roots;
  std::u16string settings;
  {
    // The roots are copied so that the latch is free during _prefer_folder and the path mapping.
    // Neither needs it, and neither should make other threads wait.
    std::lock_guard<std::mutex> hold(_storage_latch);
    roots.assign(_handed_out.begin(), _handed_out.end());
    settings = _settings_storage;
  }
  // The settings' storage as get_obj_list would hand it out.
  std::u16string moved;
  if (!settings.empty() && _prefer_folder(settings, moved)) roots.push_back(moved);
  for (const std::u16string& root : roots) {
    std::string dir;
    // A root whose drive does not map is skipped instead of ending the search, since another root
    // may still hold the path.
    if (!plat::map_engine_path(storage_u8(root), &dir, false)) continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The "/" after the prefix keeps root ".../R" from matching ".../R2/x". The length test
    // demands at least one character below it, so the storage folder itself can never be the thing
    // deleted.
    if (host.size() > dir.size() + 1 && host.compare(0, dir.size(), dir) == 0 && host[dir.size()] == '/') {
      root_dir = dir;
      rel = host.substr(dir.size() + 1);
      return true;
    }
  }
  ZKTR_PRINT(TR_ERROR, "Refused to delete %s: not below a storage folder of this platform.\n", storage_u8(path).c_str());
  return false;
}

bool hyperv_platform_impl_c::destroy_disk(virtual_object_impl_c* disk, const vdisk_create_params_s&) {
  ZKTR_ENTRY("hyperv_platform_impl_c::destroy_disk");
  if (!disk) return false;
  const std::u16string path = disk->get_id();
  std::string root, rel;
  if (_beneath_storage(path, root, rel)) {
    // Only a single file or link is accepted. A file that is already gone gives false here, unlike
    // in delete_datastore_file.
    const int e = remove_beneath(root, rel, false);
    if (e == 0) return true;
    ZKTR_PRINT(TR_ERROR, "Fail to remove vhd file %s (errno %d).\n", storage_u8(path).c_str(), e);
  }
  return false;
}

bool hyperv_platform_impl_c::delete_datastore_file(const std::u16string& path, const std::u16string&) {
  ZKTR_ENTRY("hyperv_platform_impl_c::delete_datastore_file");
  std::string root, rel;
  if (!_beneath_storage(path, root, rel)) return false;
  const int e = remove_beneath(root, rel, true);
  ZKTR_PRINT(TR_DEBUG, "Delete datastore file(%s) on hyper-v platform successfully:[%s]\n", storage_u8(path).c_str(),
             e == 0 ? "Y" : e == ENOENT ? "Y (not there)" : " N");
  // ENOENT counts as done, so a deletion can be repeated after an interrupted run. It covers a
  // missing parent folder as well as a missing last name.
  return e == 0 || e == ENOENT;
}

}  // namespace virtualization::unified_virtual
