// The Hyper-V writer's requestor: its components are the machines, named by
// their GUID. The file list walks the writer's metadata; a copy backup of one
// machine snapshots every volume its files lie on (and every volume mounted
// on those, for recursive files) through the maker's provider, which knows
// the set for the engine's by the named event that lives while the volumes
// are added.
#include "hyperv_mng/hyperv_vss_req.h"

#include <strings.h>

#include <cctype>
#include <cstdio>

#include "named_event/named_event.h"
#include "platform/xml_text.h"
#include "platform/volume_facts.h"
#include "tlog/zktr.h"

namespace {

namespace vss = plat::vss;
using hyperv_mng_n::hyperv_writer_id;

bool wait_for(std::unique_ptr<vss::async_c>& async, zktr_entry_c& zktr) {
  if (!async) {
    ZKTR_PRINT(TR_ERROR, "NULL Async Object passed\n");
    return false;
  }
  const vss::HRESULT hr = async->Wait(vss::INFINITE_WAIT);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to wait for Async Operation hr = 0x%x\n", unsigned(hr));
    async.reset();
    return false;
  }
  vss::HRESULT status = 0;
  async->QueryStatus(&status);
  async.reset();
  if (status >= 0) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to Query Status returned hr = 0x%x\n", unsigned(status));
  return false;
}

// The first writer of the Hyper-V writer's id, with its instance.
const vss::writer_s* hyperv_writer(vss::backup_components_c& backup, vss::id_s* instance, zktr_entry_c& zktr) {
  uint32_t count = 0;
  if (backup.GetWriterMetadataCount(&count) < 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to obtain writer count \n");
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const vss::writer_s* md = nullptr;
    if (backup.GetWriterMetadata(i, instance, &md) < 0 || !md) {
      ZKTR_PRINT(TR_ERROR, "Failed to get writer meta data for writer %ld \n", long(i));
      continue;
    }
    if (md->class_id != hyperv_writer_id) continue;
    ZKTR_PRINT(TR_DEBUG, "Writer Name %s\n", md->name.c_str());
    return md;
  }
  return nullptr;
}

bool same_any_case(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// A component's files and database files, each once (any case), in order.
void add_vm(const vss::component_s& c, std::string& text) {
  text += "<vm uuid=\"";
  plat::append_xml_attribute(text, c.name);
  text += "\">";
  std::vector<std::string> listed;
  auto add = [&](const std::string& f) {
    for (const std::string& l : listed)
      if (same_any_case(l, f)) return;
    listed.push_back(f);
    text += "<vm_file>";
    plat::append_xml_attribute(text, f);
    text += "</vm_file>";
  };
  for (const std::string& f : c.files) add(f);
  for (const std::string& f : c.recursive_files) add(f);
  for (const std::string& f : c.database_files) add(f);
  text += "</vm>";
}

// The unique volume name of the volume that holds path.
bool volume_of(const std::string& path, std::string* volume, zktr_entry_c& zktr) {
  if (path.empty()) return false;
  std::string mount;
  if (!plat::get_volume_path_name(path, &mount)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get volume for path name %s, rc = %ld\n", path.c_str(), 0L);
    return false;
  }
  std::string name;
  if (!plat::get_volume_name_for_volume_mount_point(mount, &name)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get volume name for mount point rc = %ld\n", 0L);
    return false;
  }
  std::string unique;
  if (!plat::get_volume_name_for_volume_mount_point(name, &unique)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get volume name for volume mount point second time rc = %ld\n", 0L);
    return false;
  }
  *volume = unique;
  return true;
}

}  // namespace

int32_t hyperv_vss_req_c::_fail(int32_t hr) {
  if (_backup) _backup->AbortBackup();
  return hr;
}

bool hyperv_vss_req_c::_add_unique_volume(const std::string& volume) {
  for (const std::string& v : _volumes)
    if (same_any_case(v, volume)) return false;
  if (_volumes.size() >= hyperv_mng_n::max_snapshot_volumes) return false;
  _volumes.push_back(volume);
  return true;
}

void hyperv_vss_req_c::_add_mounted_path(const std::string& volume, const std::string& path) {
  ZKTR_ENTRY("hyperv_vss_req_c::_AddMountedPath");
  std::vector<std::string> mounted;
  if (!plat::find_volume_mount_points(volume, &mounted)) return;
  for (const std::string& folder : mounted) {
    std::string mount;
    if (!plat::get_volume_path_name(path, &mount)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get volume for path name %s rc = %ld\n", path.c_str(), 0L);
      continue;
    }
    if (mount.empty() || mount.back() != '\\') mount += '\\';
    std::string name;
    if (plat::get_volume_name_for_volume_mount_point(mount + folder, &name))
      _add_unique_volume(name);
    else
      ZKTR_PRINT(TR_ERROR, "Failed to get volume name for mount point %s rc = %ld\n", (mount + folder).c_str(), 0L);
  }
}

void hyperv_vss_req_c::_volumes_for_component(const vss::component_s& c) {
  ZKTR_ENTRY("hyperv_vss_req_c::_GetVolumesForComponent");
  auto one = [&](const std::string& path, bool recursive) {
    std::string volume;
    if (!volume_of(path, &volume, zktr) || !_add_unique_volume(volume)) return;
    ZKTR_PRINT(TR_DEBUG, "        Path %s\n", path.c_str());
    ZKTR_PRINT(TR_DEBUG, "   Recursive %s\n", recursive ? "yes" : "no");
    if (recursive) _add_mounted_path(volume, path);
  };
  for (const std::string& f : c.files) one(f, false);
  for (const std::string& f : c.recursive_files) one(f, true);
}

bool hyperv_vss_req_c::_select_writer_and_vm() {
  ZKTR_ENTRY("hyperv_vss_req_c::_SelectWriterAndVM");
  vss::id_s instance;
  const vss::writer_s* md = hyperv_writer(*_backup, &instance, zktr);
  if (!md) return true;  // nothing selected
  for (const vss::component_s& c : md->components) {
    if (!same_any_case(c.name, _vm_id)) continue;
    ZKTR_PRINT(TR_DEBUG, "    Caption - %s\n", c.caption.c_str());
    ZKTR_PRINT(TR_DEBUG, "    Name    - %s\n", c.name.c_str());
    ZKTR_PRINT(TR_DEBUG, "    Path    - %s\n", c.logical_path.c_str());
    if (const vss::HRESULT hr = _backup->AddComponent(instance, md->class_id, c.type, c.logical_path, c.name); hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Failed to add %s component hr = 0x%x\n", _vm_id.c_str(), unsigned(hr));
      continue;
    }
    _volumes_for_component(c);
  }
  return true;
}

int32_t hyperv_vss_req_c::GetSnapshotSetID(const char* vm_id, utl_stream_c& set_id) {
  ZKTR_ENTRY("hyperv_vss_req_c::GetSnapshotSetID");
  _vm_id = vm_id ? vm_id : "";
  vss::HRESULT hr = vss::CreateVssBackupComponents(&_backup);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to create Backup Component hr = 0x%x\n", unsigned(hr));
    return hr;
  }
  if ((hr = _backup->InitializeForBackup()) < 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to initalize backup component for backup hr = 0x%x\n", unsigned(hr));
    return hr;
  }
  std::unique_ptr<vss::async_c> async;
  if ((hr = _backup->GatherWriterMetadata(&async)) < 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to gather writer meta data hr = 0x%x\n", unsigned(hr));
    return hr;
  }
  if (!wait_for(async, zktr)) {
    ZKTR_PRINT(TR_ERROR, "Failed to wait for GatherWriterMetadate\n");
    return plat::com::E_FAIL;
  }
  if (!_select_writer_and_vm()) {
    ZKTR_PRINT(TR_ERROR, "Failed to select writer and VM\n");
    return plat::com::E_FAIL;
  }
  vss::id_s set;
  if ((hr = _backup->StartSnapshotSet(&set)) < 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to start snapshot set\n");
    return hr;
  }
  char formed[40];
  std::snprintf(formed, sizeof(formed), "{%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}", unsigned(set.d1),
                unsigned(set.d2), unsigned(set.d3), set.d4[0], set.d4[1], set.d4[2], set.d4[3], set.d4[4], set.d4[5],
                set.d4[6], set.d4[7]);
  std::string text = formed;
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  set_id.truncate(0);
  set_id << text.c_str();
  return hr;
}

bool hyperv_vss_req_c::_add_volumes_to_snapshot() {
  ZKTR_ENTRY("hyperv_vss_req_c::_AddVolumesToSnapshot");
  if (_volumes.empty()) {
    ZKTR_PRINT(TR_ERROR, "hyperv_vss_req_c::_AddVolumesToSnapshot volume list is empty\n");
    return false;
  }
  plat::named_event_c event;
  if (!event.open(hyperv_mng_n::maker_requestor_event, plat::event_reset_e::automatic)) {
    ZKTR_PRINT(TR_ERROR,
               "_AddVolumesToSnapshot() : CreateEventW() call failed to create a global event to notify QV Keldrane TDX "
               "VSS Provider that this is a QV specific requestor, rc= %ld\n",
               0L);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG,
             "CHyperVBookMarkVSS::_AddVolumesToSnapshot() : Create a global event to indicate that this is a QV "
             "specific requestor, which will be checked by QV Keldrane TDX VSS Provider, OK\n");
  bool all = true;
  for (const std::string& v : _volumes) {
    vss::id_s snapshot;
    const vss::HRESULT hr = _backup->AddToSnapshotSet(v, hyperv_mng_n::maker_provider_id, &snapshot);
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Failed to add volume %s, hr = 0x%x\n", v.c_str(), unsigned(hr));
      all = false;
      break;
    }
    ZKTR_PRINT(TR_DEBUG, "Will snapshot volume %s hr = 0x%x\n", v.c_str(), unsigned(hr));
  }
  ZKTR_PRINT(TR_DEBUG,
             "CHyperVBookMarkVSS::_AddVolumesToSnapshot() : Close the global event just created for QV Keldrane TDX "
             "VSS Provider\n");
  return all;
}

int32_t hyperv_vss_req_c::TriggerSnapshot(const char* vm_id) {
  ZKTR_ENTRY("hyperv_vss_req_c::TriggerSnapshot");
  if (!_backup) return plat::com::E_FAIL;
  _vm_id = vm_id ? vm_id : "";
  if (!_add_volumes_to_snapshot()) {
    ZKTR_PRINT(TR_ERROR, "Failed to add volumes to snapshot set\n");
    return _fail(plat::com::E_FAIL);
  }
  constexpr int32_t copy_backup = 5;  // VSS_BT_COPY
  vss::HRESULT hr = _backup->SetBackupState(true, true, copy_backup, false);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to set backup state hr = 0x%x\n", unsigned(hr));
    return _fail(hr);
  }
  struct step_s {
    vss::HRESULT (vss::backup_components_c::*call)(std::unique_ptr<vss::async_c>*);
    const char* failed;
    const char* wait_failed;
  } steps[] = {
      {&vss::backup_components_c::PrepareForBackup, "Failed to prepare for backup hr = 0x%x\n",
       "Failed to wait for PrepareForBackup\n"},
      {&vss::backup_components_c::DoSnapshotSet, "Failed in DoSnapshotSet hr = 0x%x\n",
       "Failed to wait for DoSnapshotSet\n"},
      {&vss::backup_components_c::BackupComplete, "Failed in Backupcomplete hr = 0x%x\n",
       "Failed to wait for Backupcomplete\n"},
  };
  for (const step_s& s : steps) {
    std::unique_ptr<vss::async_c> async;
    if ((hr = ((*_backup).*s.call)(&async)) < 0) {
      ZKTR_PRINT(TR_ERROR, s.failed, unsigned(hr));
      return _fail(hr);
    }
    if (!wait_for(async, zktr)) {
      ZKTR_PRINT(TR_ERROR, "%s", s.wait_failed);
      return _fail(plat::com::E_FAIL);
    }
  }
  return 0;
}

int32_t hyperv_vss_req_c::GetVMFileList(const char* vm_id, utl_stream_c& out) {
  ZKTR_ENTRY("hyperv_vss_req_c::GetVMFileList");
  const bool all = !vm_id || !*vm_id;
  std::unique_ptr<vss::backup_components_c> backup;
  vss::HRESULT hr = vss::CreateVssBackupComponents(&backup);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to create Backup Component hr = 0x%x\n", unsigned(hr));
    return hr;
  }
  if ((hr = backup->InitializeForBackup()) < 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to initalize backup component for backuphr = 0x%x\n", unsigned(hr));
    return hr;
  }
  std::unique_ptr<vss::async_c> async;
  if ((hr = backup->GatherWriterMetadata(&async)) < 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to gather writer meta data\n");
    return hr;
  }
  if (!wait_for(async, zktr)) {
    ZKTR_PRINT(TR_ERROR, "Failed to wait for GatherWriterMetadate\n");
    return plat::com::E_FAIL;
  }
  vss::id_s instance;
  const vss::writer_s* md = hyperv_writer(*backup, &instance, zktr);
  if (!md) {
    ZKTR_PRINT(TR_ERROR, "The Hyper-V writer is not on this host\n");
    return plat::com::E_FAIL;
  }
  std::string text = "<vm_filelist>";
  out.truncate(0);
  if (all) {
    for (const vss::component_s& c : md->components) add_vm(c, text);
  } else {
    const vss::component_s* found = nullptr;
    for (const vss::component_s& c : md->components)
      if (!found && same_any_case(c.name, vm_id)) found = &c;
    if (!found) {
      out << text.c_str();
      return plat::com::E_FAIL;
    }
    add_vm(*found, text);
  }
  text += "</vm_filelist>";
  out << text.c_str();
  ZKTR_PRINT(TR_DEBUG, "Returned XML string: %s\n", text.c_str());
  return hr;
}
