// A machine's snapshot as one EBS snapshot per volume, and the revert that
// swaps in volumes made from them. A revert that fails part way puts the
// machine back as it found it: the volumes it attached go (those it made are
// deleted), the originals return in their order, the records it took out of
// the mapping go back.
#include <ctime>

#include "ec2/ec2_repository.h"
#include "ec2/ec2_snapshot_volume.h"
#include "ec2/ec2_vm_impl.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "tlog/zktr.h"

namespace virtualization::unified_virtual {

namespace {

std::string utf8_of(const std::u16string& text) { return plat::utf16_to_utf8(text); }

void restore_records(const std::string& folder, const std::vector<ec2_snapshot_volume_record>& saved) {
  ZKTR_ENTRY("restore_records");
  if (saved.empty()) return;
  ec2_snapshot_volume_info_mng_c mapping(folder);
  mapping.load_snapshot_volume_info();
  for (const ec2_snapshot_volume_record& record : saved) mapping.records().push_back(record);
  if (!mapping.save_snapshot_volume_info()) ZKTR_PRINT(TR_ERROR, "The saved snapshot records are not restored.\n");
}

}  // namespace

std::u16string ec2_snapshot_object_impl_c::get_creation_time() {
  // The local time read as UTC and shifted once more: what the controller
  // has always been given.
  const time_t t = static_cast<time_t>(plat::clock().wall_ms() / 1000);
  struct tm local {};
  localtime_r(&t, &local);
  const time_t t2 = timegm(&local);
  localtime_r(&t2, &local);
  char text[63];
  const size_t n = std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return plat::utf8_to_utf16(std::string(text, n) + time_tail);
}

void ec2_snapshot_object_impl_c::disk_images(std::vector<std::u16string>& out) {
  ZKTR_ENTRY("ec2_snapshot_object_impl_c::disk_images");
  out.clear();
  if (!_ref || !_ref->repository) {
    ZKTR_PRINT(TR_ERROR, "disk_images of snapshot %s after its platform was released.\n", utf8_of(_name).c_str());
    return;
  }
  for (const std::u16string& id : ec2_split_snapshot_ids(_name)) {
    ec2_snapshot_volume_info_mng_c mapping(_ref->repository->data_folder);
    mapping.load_snapshot_volume_info();
    std::u16string volume;
    out.push_back(mapping.find_volume_by_snapshot(id, &volume) ? volume : id);
  }
}

snapshot_object_impl_c* ec2_vm_base_c::create_snapshot(const snapshot_settings_s& settings) {
  ZKTR_ENTRY("ec2_vm_base_c::create_snapshot");
  const std::string name = utf8_of(settings.name);
  if (!_is_dummy())
    ZKTR_PRINT(TR_DEBUG, "create_snapshot %s %s.\n", name.c_str(), utf8_of(settings.description).c_str());
  ec2_repository_c* r = repo("create_snapshot");
  if (!r) return nullptr;
  std::vector<std::u16string> disks;
  disk_images(disks);
  std::vector<std::string> made;
  for (const std::u16string& disk : disks) {
    const std::string volume = utf8_of(disk);
    std::string snapshot;
    if (!r->create_snapshot(volume, name, &snapshot)) {
      ZKTR_PRINT(TR_ERROR, "Fail to create snapshot, %s.\n", snapshot.c_str());
      _fail("ER04907", {volume, r->last_error});
      for (const std::string& id : made) {
        ZKTR_PRINT(TR_DEBUG, "delete snapshot, %s\n", id.c_str());
        r->delete_snapshot(id);
      }
      return nullptr;
    }
    if (settings.exchange_disks) {
      ec2_snapshot_volume_info_mng_c mapping(r->data_folder);
      mapping.load_snapshot_volume_info();
      mapping.records().push_back({u"", plat::utf8_to_utf16(snapshot), disk});
      if (!mapping.save_snapshot_volume_info())
        ZKTR_PRINT(TR_ERROR, "The snapshot %s of volume %s is not recorded.\n", snapshot.c_str(), volume.c_str());
    }
    made.push_back(snapshot);
  }
  std::string joined;
  for (const std::string& id : made) joined += (joined.empty() ? "" : ",") + id;
  ZKTR_PRINT(TR_DEBUG, _is_dummy() ? "ec2_vm_for_snapshot_impl_c::create_snapshot %s finished.\n"
                                   : "create_snapshot %s finished.\n",
             joined.c_str());
  return new ec2_snapshot_object_impl_c(plat::utf8_to_utf16(joined), _ref);
}

snapshot_object_impl_c* ec2_vm_base_c::get_snapshot(const std::u16string& name) {
  ZKTR_ENTRY("ec2_vm_base_c::get_snapshot");
  ZKTR_PRINT(TR_DEBUG, _is_dummy() ? "ec2_vm_for_snapshot_impl_c::get_snapshot %s.\n" : "get_snapshot %s.\n",
             utf8_of(name).c_str());
  return new ec2_snapshot_object_impl_c(name, _ref);
}

bool ec2_vm_base_c::destroy_snapshot(snapshot_object_impl_c* snapshot, bool keep_volumes) {
  ec2_repository_c* r = repo("destroy_snapshot");
  return r && snapshot && r->destroy_snapshot(utf8_of(snapshot->get_id()), keep_volumes);
}

bool ec2_vm_impl_c::revert_to_snapshot(snapshot_object_impl_c* snapshot, bool keep_replaced) {
  ZKTR_ENTRY("ec2_vm_impl_c::revert_to_snapshot");
  if (!snapshot) return false;
  const std::u16string name = snapshot->get_id();
  ZKTR_PRINT(TR_DEBUG, "ec2_vm_impl_c::revert_to_snapshot %s.\n", utf8_of(name).c_str());
  if (!ec2_is_snapshot_name(name)) {
    ZKTR_PRINT(TR_DEBUG, "Skip the revert process as %s is not an EC2 snapshot.\n", utf8_of(name).c_str());
    return true;
  }
  ec2_repository_c* r = repo("revert_to_snapshot");
  if (!r) return false;
  bool completed = true;
  std::u16string error;
  if (!r->validate_snapshot(name, &error, &completed)) {
    if (!completed) {
      ZKTR_PRINT(TR_DEBUG, "Some of the snapshot %s are not completed yet, so skip the revert process.\n",
                 utf8_of(name).c_str());
      return true;
    }
    ZKTR_PRINT(TR_ERROR, "Fail to validate the snapshot %s when reverting to it.\n", utf8_of(name).c_str());
    if (!error.empty()) _last_error = error;
    return false;
  }
  const std::vector<std::u16string> ids = ec2_split_snapshot_ids(name);
  ZKTR_PRINT(TR_DEBUG, "detach the original disks.\n");
  const std::vector<std::u16string> originals = r->disk_images(_id);

  std::vector<ec2_snapshot_volume_record> saved;
  std::vector<std::u16string> detached, attached, created;
  // Back as found, keeping the failing step's message.
  auto undo = [&] {
    const std::u16string message = _last_error;
    for (const std::u16string& v : attached) r->detach_volume(_id, utf8_of(v));
    if (!created.empty()) {
      ec2_snapshot_volume_info_mng_c mapping(r->data_folder);
      mapping.load_snapshot_volume_info();
      for (const std::u16string& v : created) mapping.delete_record_by_volume(v);
      if (!mapping.save_snapshot_volume_info()) ZKTR_PRINT(TR_ERROR, "The new volumes' records stay.\n");
      for (const std::u16string& v : created) r->remove_volume(utf8_of(v));
    }
    for (const std::u16string& v : detached)
      if (!r->attach_volume(_id, utf8_of(v)))
        ZKTR_PRINT(TR_ERROR, "The volume %s is not attached again to %s.\n", utf8_of(v).c_str(), _id.c_str());
    restore_records(r->data_folder, saved);
    _last_error = message;
    return false;
  };

  for (const std::u16string& volume : originals) {
    ec2_snapshot_volume_info_mng_c mapping(r->data_folder);
    mapping.load_snapshot_volume_info();
    std::u16string of;
    if (mapping.find_snapshot_by_volume(volume, &of)) {
      saved.push_back({u"", of, volume});
      mapping.delete_record_by_volume(volume);
      if (!mapping.save_snapshot_volume_info())
        ZKTR_PRINT(TR_ERROR, "The records of %s stay.\n", utf8_of(volume).c_str());
    }
    if (!_detach_disk(volume, false)) return undo();
    detached.push_back(volume);
  }

  ZKTR_PRINT(TR_DEBUG, "create volumes from ec2 snapshots and mount new created ec2 volumes.\n");
  for (const std::u16string& id : ids) {
    std::u16string volume;
    bool mapped = false;
    {
      ec2_snapshot_volume_info_mng_c mapping(r->data_folder);
      mapping.load_snapshot_volume_info();
      mapped = mapping.find_volume_by_snapshot(id, &volume);
    }
    if (!mapped) {
      volume = _volume_for(*r, id, false);
      if (volume.empty()) return undo();
      if (ec2_is_snapshot_name(id)) created.push_back(volume);
    }
    if (!r->attach_volume(_id, utf8_of(volume))) {
      _fail("ER04903", {utf8_of(volume), _id, r->last_error});
      return undo();
    }
    attached.push_back(volume);
  }
  if (!keep_replaced)
    for (const std::u16string& volume : originals) r->remove_volume(utf8_of(volume));
  return true;
}

}  // namespace virtualization::unified_virtual
