// The EC2 machines' operations other than snapshots: the instance's through
// the repository, the dummy's in the object, the snapshot-volume mapping kept
// up to date by the attaches and detaches.
#include "ec2/ec2_vm_impl.h"

#include "ec2/ec2_repository.h"
#include "ec2/ec2_snapshot_volume.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/message.h"

bool ec2_is_snapshot_name(const std::u16string& name) { return name.find(u"snap-") != std::u16string::npos; }

std::vector<std::u16string> ec2_split_snapshot_ids(const std::u16string& name) {
  std::vector<std::u16string> out;
  size_t from = 0;
  while (from <= name.size()) {
    const size_t comma = std::min(name.find(u',', from), name.size());
    if (comma > from) out.push_back(name.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}

namespace virtualization::unified_virtual {

namespace {

std::string narrow(const std::u16string& text) { return plat::utf16_to_utf8(text); }

}  // namespace

std::u16string ec2_vm_base_c::get_id() { return plat::utf8_to_utf16(_id); }

ec2_repository_c* ec2_vm_base_c::repo(const char* operation) {
  ZKTR_ENTRY("ec2_vm_base_c::repo");
  if (_ref && _ref->repository) return _ref->repository.get();
  ZKTR_PRINT(TR_ERROR, "%s of %s after its platform was released.\n", operation, _id.c_str());
  return nullptr;
}

void ec2_vm_base_c::_fail(const char* id, const std::vector<std::string>& params) {
  ZKTR_ENTRY("ec2_vm_base_c::_fail");
  message_c m(id);
  for (const std::string& p : params) m << p.c_str();
  _last_error = plat::utf8_to_utf16(m.text());
  ZKTR_PRINT(TR_ERROR, "%s\n", m.text());
}

int32_t ec2_vm_base_c::get_free_disk_num() {
  ec2_repository_c* r = repo("get_free_disk_num");
  return r ? static_cast<int32_t>(r->get_free_volume_num()) : 0;
}

bool ec2_vm_base_c::config_vm(const vm_settings_s& settings) {
  const bool cpu = set_cpu_core(settings.processors);
  const bool memory = set_memory_size(settings.memory_mb);
  return cpu && memory;
}

std::u16string ec2_vm_base_c::_volume_for(ec2_repository_c& r, const std::u16string& name, bool flag) {
  ZKTR_ENTRY("ec2_vm_base_c::_volume_for");
  if (!ec2_is_snapshot_name(name)) return name;
  ec2_snapshot_volume_info_mng_c mapping(r.data_folder);
  mapping.load_snapshot_volume_info();
  std::u16string volume;
  if (mapping.find_volume_by_snapshot(name, &volume)) return volume;
  const std::string snapshot = narrow(name);
  const std::string made = r.create_volume(0, &snapshot, flag);
  if (made.empty()) {
    _fail("ER04909", {snapshot, r.last_error});
    return {};
  }
  ZKTR_PRINT(TR_DEBUG, "New volume %s created from snapshot %s.\n", made.c_str(), snapshot.c_str());
  volume = plat::utf8_to_utf16(made);
  mapping.records().push_back({u"", name, volume});
  if (!mapping.save_snapshot_volume_info())
    ZKTR_PRINT(TR_ERROR, "The volume %s of snapshot %s is not recorded.\n", made.c_str(), snapshot.c_str());
  return volume;
}

bool ec2_vm_base_c::attach_disk(virtual_object_impl_c* disk, bool flag) {
  return disk && _attach_disk(disk->get_id(), flag);
}

bool ec2_vm_base_c::attach_multi_disks(const std::map<std::u16string, bool>& disks) {
  for (const auto& [name, flag] : disks)
    if (!_attach_disk(name, flag)) return false;
  return true;
}

bool ec2_vm_base_c::detach_disk(virtual_object_impl_c* disk) { return disk && _detach_name(disk->get_id()); }

bool ec2_vm_base_c::detach_multi_disks(const std::list<virtual_object_impl_c*>& disks) {
  for (virtual_object_impl_c* disk : disks)
    if (!detach_disk(disk)) return false;
  return true;
}

// The instance.

bool ec2_vm_impl_c::destroy() {
  ec2_repository_c* r = repo("destroy");
  return r && r->destroy_instance(_id);
}

bool ec2_vm_impl_c::rename(const std::u16string& name) {
  ec2_repository_c* r = repo("rename");
  return r && r->rename(_id, narrow(name));
}

void ec2_vm_impl_c::disk_images(std::vector<std::u16string>& out) {
  out.clear();
  if (ec2_repository_c* r = repo("disk_images")) out = r->disk_images(_id);
}

bool ec2_vm_impl_c::is_running() {
  ec2_repository_c* r = repo("is_running");
  return r && r->is_instance_running(_id);
}

bool ec2_vm_impl_c::is_stopped() {
  ec2_repository_c* r = repo("is_stopped");
  return r && r->is_instance_stopped(_id);
}

bool ec2_vm_impl_c::power_on() {
  ec2_repository_c* r = repo("power_on");
  if (!r) return false;
  const bool ok = r->start_instance(_id);
  if (!ok) _fail("ER04905", {_id, r->last_error});
  return ok;
}

bool ec2_vm_impl_c::power_off(bool, bool wait) {
  ec2_repository_c* r = repo("power_off");
  if (!r) return false;
  const bool ok = r->stop_instance(_id, wait, false);
  if (!ok) _fail("ER04906", {_id, r->last_error});
  return ok;
}

bool ec2_vm_impl_c::is_alive(bool* stop) {
  if (stop) *stop = false;
  ec2_repository_c* r = repo("is_alive");
  return r && r->is_vm_alive(_id, stop);
}

bool ec2_vm_impl_c::_attach_disk(const std::u16string& name, bool flag) {
  ZKTR_ENTRY("ec2_vm_impl_c::_attach_disk");
  ZKTR_PRINT(TR_DEBUG, "attach_disk %s.\n", narrow(name).c_str());
  ec2_repository_c* r = repo("attach_disk");
  if (!r) return false;
  const std::u16string volume = _volume_for(*r, name, flag);
  if (volume.empty()) return false;
  const bool ok = r->attach_volume(_id, narrow(volume));
  if (!ok) _fail("ER04903", {narrow(volume), _id, r->last_error});
  return ok;
}

bool ec2_vm_impl_c::_detach_disk(const std::u16string& name, bool remove) {
  ZKTR_ENTRY("ec2_vm_impl_c::_detach_disk");
  ZKTR_PRINT(TR_DEBUG, "detach disk %s.\n", narrow(name).c_str());
  ec2_repository_c* r = repo("detach_disk");
  if (!r) return false;
  ec2_snapshot_volume_info_mng_c mapping(r->data_folder);
  mapping.load_snapshot_volume_info();
  std::u16string volume = name;
  if (ec2_is_snapshot_name(name) && !mapping.find_volume_by_snapshot(name, &volume)) return true;
  if (!r->detach_volume(_id, narrow(volume))) {
    _fail("ER04904", {narrow(volume), _id, r->last_error});
    return false;
  }
  if (remove) {
    mapping.delete_record_by_volume(volume);
    if (!mapping.save_snapshot_volume_info())
      ZKTR_PRINT(TR_ERROR, "The records of volume %s stay.\n", narrow(volume).c_str());
    r->remove_volume(narrow(volume));
  }
  return true;
}

// The dummy.

void ec2_vm_for_snapshot_impl_c::disk_images(std::vector<std::u16string>& out) {
  ZKTR_ENTRY("ec2_vm_for_snapshot_impl_c::disk_images");
  out = _disks;
  std::string names;
  for (const std::u16string& d : _disks) names += "," + narrow(d);
  ZKTR_PRINT(TR_DEBUG, "ec2_vm_for_snapshot_impl_c::disk_images %s.\n", names.c_str());
}

bool ec2_vm_for_snapshot_impl_c::_attach_disk(const std::u16string& name, bool flag) {
  ZKTR_ENTRY("ec2_vm_for_snapshot_impl_c::_attach_disk");
  ZKTR_PRINT(TR_DEBUG, "ec2_vm_for_snapshot_impl_c::attach_disk %s.\n", narrow(name).c_str());
  ec2_repository_c* r = repo("attach_disk");
  if (!r) return false;
  const std::u16string volume = _volume_for(*r, name, flag);
  if (volume.empty()) return false;
  _disks.push_back(volume);
  return true;
}

bool ec2_vm_for_snapshot_impl_c::_detach_disk(const std::u16string& name) {
  ZKTR_ENTRY("ec2_vm_for_snapshot_impl_c::_detach_disk");
  ZKTR_PRINT(TR_DEBUG, "ec2_vm_for_snapshot_impl_c::detach_disk %s.\n", narrow(name).c_str());
  ec2_repository_c* r = repo("detach_disk");
  if (!r) return false;
  std::u16string volume = name;
  if (ec2_is_snapshot_name(name)) {
    ec2_snapshot_volume_info_mng_c mapping(r->data_folder);
    mapping.load_snapshot_volume_info();
    if (!mapping.find_volume_by_snapshot(name, &volume)) volume = name;
  }
  for (auto it = _disks.begin(); it != _disks.end(); ++it)
    if (*it == volume) {
      _disks.erase(it);
      ZKTR_PRINT(TR_DEBUG, "ec2_vm_for_snapshot_impl_c::detach_disk %s detached.\n", narrow(volume).c_str());
      break;
    }
  return true;
}

bool ec2_vm_for_snapshot_impl_c::revert_to_snapshot(snapshot_object_impl_c*, bool) {
  ZKTR_ENTRY("ec2_vm_for_snapshot_impl_c::revert_to_snapshot");
  ZKTR_PRINT(TR_DEBUG, "Should not get here!\n");
  return false;
}

}  // namespace virtualization::unified_virtual
