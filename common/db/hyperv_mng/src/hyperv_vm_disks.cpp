// The replica machine's disks as the host sees them before its first start:
// the virtual-disk files of its IDE drives, read from its first-generation
// definition (replicated from the master, so read as hostile), and the
// offline SYSTEM hive of a mounted volume.
#include <strings.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "hyperv_mng/hyperv.h"
#include "hyperv_mng/hyperv_guest.h"
#include "hyperv_mng/hyperv_mng_util.h"
#include "mtk/mix.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/volumes.h"
#include "storage_utilities/vds_volume.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/vds_ops.h"
#include "utl/config.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_document.h"

namespace hyperv_mng_n {
namespace {

bool same_any_case(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool named(const xml_node_c* n, const char* a, const char* b) {
  const char* name = n->name() ? n->name() : "";
  return std::string(name) == a || std::string(name) == b;
}

const char* attribute(const xml_node_c* n, const char* wanted) {
  xml_attr_list_c* attrs = n->attributes();
  for (xml_attr_c* a = attrs ? attrs->first() : nullptr; a; a = attrs->next(nullptr))
    if (a->name() && same_any_case(a->name(), wanted)) return a->value();
  return nullptr;
}

// Every part a name: no empty, "." or ".." part (a drive's "C:" is a part).
bool plain_parts(const std::u16string& path) {
  size_t at = 0;
  if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') at = 2;  // a share's "\\host"
  for (;;) {
    const size_t end = path.find_first_of(u"\\/", at);
    const std::u16string part = path.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at);
    if (part.empty() || part == u"." || part == u".." || part.find(u'\0') != std::u16string::npos) return false;
    if (end == std::u16string::npos) return true;
    at = end + 1;
  }
}

constexpr int attach_tries = 10;
constexpr int64_t pause_ms = 1000;
constexpr int online_tries = 10;
constexpr int volume_tries = 30;

int wait_rounds() { return cfg_get_int("DiskAttachWaitTime", 120); }

hyperv_server local_connection() {
  return win32::wmi::connect_local(hyperv::namespace_of(int32_t(win32::get_os_version())));
}

// Releases the disks of a list on every road.
struct disk_list_s {
  std::vector<IVdsDisk*> disks = get_fixed_disks();
  ~disk_list_s() { release_all(disks); }
};

std::u16string signature_of(IVdsDisk* d) {
  const int64_t number = get_disk_number(d);
  if (number < 0) return {};
  win32::disk disk(number, 0);
  return disk.open_failed() ? std::u16string() : disk.get_disk_signature();
}

// The folder's access paths of every volume of its disk, then the folder.
void remove_mount_folder(const std::u16string& folder) {
  std::u16string access = folder;
  for (char16_t& c : access)
    if (c == u'/') c = u'\\';
  if (access.empty() || access.back() != u'\\') access += u'\\';
  if (IVdsDisk* d = get_mounted_disk(access)) {
    std::vector<IVdsVolume*> volumes = get_volumes(d, 1);
    for (IVdsVolume* v : volumes) vds_volume_c(v).dele_all_access_path();
    release_all(volumes);
    d->Release();
  }
  std::u16string path = folder;
  while (!path.empty() && (path.back() == u'/' || path.back() == u'\\')) path.pop_back();
  win32::file_system::folder::remove(path);
}

// The program's directory as a path on the drive that holds it: a volume's
// mount folder lies on a drive, and a program started from a host directory
// (its host root) has one mapped there.
std::string program_dir_on_drive() {
  const char* exe = mix_n::get_exe_dir();
  std::string dir = exe ? exe : "";
  std::string on_drive;
  if (!dir.empty() && dir[0] == '/' && plat::host_to_engine_path(dir, &on_drive)) dir = on_drive;
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  return dir;
}

}  // namespace

bool find_new_mount_disk(const std::vector<IVdsDisk*>& current, const std::vector<IVdsDisk*>& earlier,
                         IVdsDisk*& found) {
  if (current.size() == earlier.size()) return false;
  std::vector<std::pair<std::u16string, std::u16string>> known;
  for (IVdsDisk* d : earlier) {
    vds_disk_prop_s prop;
    known.emplace_back(signature_of(d), get_disk_prop(d, prop) ? prop.disk_address : std::u16string());
  }
  for (IVdsDisk* d : current) {
    vds_disk_prop_s prop;
    const std::pair<std::u16string, std::u16string> id(signature_of(d),
                                                       get_disk_prop(d, prop) ? prop.disk_address : std::u16string());
    if (std::find(known.begin(), known.end(), id) != known.end()) continue;
    d->AddRef();
    found = d;
    return true;
  }
  return false;
}

bool mount_disk(const utl_stream_c& file, std::vector<std::u16string>& mount_points) {
  ZKTR_ENTRY("hyperv_mng_n::mount_disk");
  static std::mutex one_mount;
  const std::lock_guard<std::mutex> hold(one_mount);
  const disk_list_s earlier;
  const std::string name = file.c_str() ? file.c_str() : "";
  ZKTR_PRINT(TR_DEBUG, "Attach virtual disk %s.\n", name.c_str());
  virtual_hard_disk vhd(utf8_to_wstring(name), local_connection());
  if (!vhd.is_mounted()) {
    for (int i = 0; i < attach_tries; ++i) {
      if (i > 0) ZKTR_PRINT(TR_DEBUG, "Fail to attach vdisk %s. Try again\n", name.c_str());
      if (!vhd.attach()) ZKTR_PRINT(TR_ERROR, "Fail to attach vdisk %s.\n", name.c_str());
      plat::sleep_for_ms(pause_ms);
      if (vhd.is_mounted()) break;
    }
    if (!vhd.is_mounted()) {
      ZKTR_PRINT(TR_DEBUG, "Fail to attach vdisk %s after trying %d times. Abort.\n", name.c_str(), attach_tries);
      return false;
    }
  }
  IVdsDisk* found = nullptr;
  const int rounds = wait_rounds();
  for (int round = 0; round < rounds && !found; ++round) {
    ZKTR_PRINT(TR_DEBUG, "Check whether attached disk is shown in disk manager, acquired disk changes round %d.\n",
               round);
    const disk_list_s current;
    if (!find_new_mount_disk(current.disks, earlier.disks, found)) plat::sleep_for_ms(pause_ms);
  }
  if (!found) {
    ZKTR_PRINT(TR_ERROR, "Can't locate the new created disk after %d seconds\n", rounds);
    return false;
  }
  const std::unique_ptr<IVdsDisk, void (*)(IVdsDisk*)> disk(found, [](IVdsDisk* d) { d->Release(); });
  if (!online_disk_ex(disk.get(), online_tries)) {
    ZKTR_PRINT(TR_ERROR, "Failed to online the new disk.\n");
    return false;
  }
  std::vector<IVdsVolume*> volumes = get_volumes(disk.get(), volume_tries);
  const std::unique_ptr<std::vector<IVdsVolume*>, void (*)(std::vector<IVdsVolume*>*)> release(
      &volumes, [](std::vector<IVdsVolume*>* v) { release_all(*v); });
  ZKTR_PRINT(TR_DEBUG, "Set mount points to volume. The volume size is %d\n", int(volumes.size()));
  const std::string exe = program_dir_on_drive();
  for (size_t i = 0; i < volumes.size(); ++i) {
    ZKTR_PRINT(TR_DEBUG, "Set mount point to volume %d.\n", int(i));
    vds_volume_c volume(volumes[i]);
    if (!volume.is_valid()) continue;
    IVdsVolumeMF* mf = get_volume_formatter(volumes[i]);
    if (!mf) continue;
    const std::unique_ptr<IVdsVolumeMF, void (*)(IVdsVolumeMF*)> formatter(mf, [](IVdsVolumeMF* m) { m->Release(); });
    mount_volume(mf);
    const std::u16string folder =
        utf8_to_wstring(exe + "/ScenarioID/") + guid_to_wstring(new_guid()) + u"/";
    std::u16string made = folder;
    win32::file_system::normalize_path(made);
    if (!win32::file_system::file(made + u"x").create_parent_folders() &&
        !win32::file_system::is_directory(made) && !win32::file_system::folder::create(made))
      return false;
    remove_mount_point(mf);
    if (!add_mount_point(mf, folder)) {
      ZKTR_PRINT(TR_ERROR, "Set mount point %s failed!\n", wstring_to_utf8(folder).c_str());
      return false;
    }
    mount_points.push_back(folder);
    ZKTR_PRINT(TR_DEBUG, "Set mount point %s.\n", wstring_to_utf8(folder).c_str());
  }
  return true;
}

bool unmount_disk(const utl_stream_c& file, const std::vector<std::u16string>& mount_points) {
  ZKTR_ENTRY("hyperv_mng_n::unmount_disk");
  for (const std::u16string& folder : mount_points) remove_mount_folder(folder);
  const disk_list_s earlier;
  const std::string name = file.c_str() ? file.c_str() : "";
  virtual_hard_disk vhd(utf8_to_wstring(name), local_connection());
  if (!vhd.detach()) {
    ZKTR_PRINT(TR_DEBUG, "Fail to detach vdisk %s . Abort.\n", name.c_str());
    return false;
  }
  const int rounds = wait_rounds();
  for (int round = 0;; ++round) {
    if (round >= rounds) {
      ZKTR_PRINT(TR_ERROR, "The disk is still show in disk manager after %d seconds\n", rounds);
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Check whether attached disk is disappeared in disk manager, acquired disk changes round %d.\n",
               round);
    const disk_list_s current;
    if (current.disks.size() < earlier.disks.size()) break;
    plat::sleep_for_ms(pause_ms);
  }
  ZKTR_PRINT(TR_DEBUG, "Detach vdisk %s successfully. \n", name.c_str());
  return true;
}

bool get_startup_disk(const std::u16string& definition, std::vector<std::u16string>& disks) {
  ZKTR_ENTRY("hyperv_mng_n::get_startup_disk");
  const std::string path = wstring_to_utf8(definition);
  if (path.empty() || !win32::file_system::is_file(definition)) {
    ZKTR_PRINT(TR_ERROR, "XML definition file for VM %s not found on replica.\n", path.c_str());
    return false;
  }
  std::unique_ptr<char[]> text(hyperv_mng_util_c::load_VM_config_in_utf8(path.c_str()));
  if (!text) return false;
  xml_document_c doc;
  if (!doc.load_from_str(text.get(), true, false)) return false;
  const xml_node_c* root = doc.root();
  if (!root || std::string(root->name() ? root->name() : "") != "configuration") {
    ZKTR_PRINT(TR_ERROR, "Unable to load root node from xml.\n");
    return false;
  }
  for (const xml_node_c* l1 = root->first_child_node(); l1; l1 = l1->next_sibling_node()) {
    for (const xml_node_c* c = l1->first_child_node(); c; c = c->next_sibling_node()) {
      const char* element = attribute(c, "ElementName");
      if ((element && same_any_case(element, "SCSI Controller")) || !named(c, "controller0", "controller1")) continue;
      for (const xml_node_c* d = c->first_child_node(); d; d = d->next_sibling_node()) {
        if (!named(d, "drive0", "drive1")) continue;
        std::string type, disk;
        for (const xml_node_c* p = d->first_child_node(); p; p = p->next_sibling_node()) {
          const char* name = p->name() ? p->name() : "";
          if (same_any_case(name, "type")) type = p->text().c_str();
          if (same_any_case(name, "pathname")) disk = p->text().c_str();
        }
        if ((type != "VHD" && type != "VHDX") || disk.empty()) continue;
        const std::u16string wide = utf8_to_wstring(disk);
        if (wide.empty() || wide.size() > max_disk_path_units || !plain_parts(wide)) {
          ZKTR_PRINT(TR_ERROR, "Refused the disk path %s of the definition.\n", disk.c_str());
          continue;
        }
        if (disks.size() >= max_startup_disks) break;
        ZKTR_PRINT(TR_DEBUG, "Find a disk: %s\n", disk.c_str());
        disks.push_back(wide);
      }
    }
  }
  if (!disks.empty()) return true;
  ZKTR_PRINT(TR_ERROR, "No boot disk path found.\n");
  return false;
}

bool get_registry_file(const utl_stream_c& mount_point, utl_stream_c& hive) {
  // A guest's volume names its folders as Windows wrote them ("Windows",
  // "System32", "SYSTEM"), and finds them in any case: each part is looked
  // up that way beneath the mount point, and named as the volume names it.
  const std::string mount = mount_point.c_str() ? mount_point.c_str() : "";
  std::string found = mount, host;
  bool listed = plat::map_engine_path(mount, &host, false);
  for (const char* part : {"windows", "system32", "config", "system"}) {
    std::vector<std::string> names;
    const std::string* same = nullptr;
    if (listed && plat::fs().list_dir(host.c_str(), &names))
      for (const std::string& n : names)
        if (strcasecmp(n.c_str(), part) == 0 && (!same || n == part)) same = &n;
    listed = same != nullptr;
    const std::string name = same ? *same : std::string(part);
    if (found.size() > mount.size()) found += '/';
    found += name;
    host += "/" + name;
  }
  hive << found.c_str();
  return listed &&
         win32::file_system::path_exists(win32::file_system::make_normalized_path(utf8_to_wstring(hive.c_str())));
}

}  // namespace hyperv_mng_n
