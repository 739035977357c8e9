// An assured-recovery test's snapshot (on EC2 polled until complete), its
// clean-up back to that snapshot with the disks exposed here again, and the
// wait until a started replica machine answers. The waits sleep on the one
// clock, and a stop request ends them.
#include "fixup_text.h"
#include "full_system_ops/p2v_ha_controller.h"
#include "mtk/sync.h"
#include "platform/clock.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"

using fixup::u8;
namespace vz = virtualization;

namespace {

// Runs both ends of an assured-recovery test on the replica machine, and the wait for an answer
// that a switch-over shares. Taking the snapshot moves the disks from this host to the machine and
// stores the snapshot's id and the disk images in _disks_info. The clean-up takes the machine and
// snapshot ids from the caller's record, but the image lists from _disks_info, and goes back the
// opposite way. Both save _disks_info after changing it, so the stored copy follows the machine's
// disks.
constexpr int64_t ec2_poll_ms = 5000, alive_poll_ms = 5000, power_off_pause_ms = 1000, revert_pause_ms = 1000;
constexpr int power_off_waits = 5, revert_tries = 5;
// Minutes; a setting beyond a day is taken as a day.
constexpr uint32_t most_minutes = 24 * 60;

// The cap also keeps the callers' sums small: 1,440 minutes times 60 is 86,400 seconds, while a
// huge setting would wrap around in 32 bits.
uint32_t minutes_setting(const char* name) { return std::min(cfg_get_uint(name, 30), most_minutes); }

}  // namespace

bool p2v_ha_controller::_uni_create_snapshot_for_ar(const vm_handle& vm, std::u16string& ar_snapshot_id,
                                                   std::u16string& vm_id) {
  ZKTR_ENTRY("p2v_ha_controller::_uni_create_snapshot_for_ar");
  ZKTR_PRINT(TR_DEBUG, "Create snapshot for AR.\n");
  // The disks have to leave this host before the machine can take them, so this comes ahead of the
  // attach below.
  if (!disable_fs_access(true)) {
    ZKTR_PRINT(TR_ERROR, "Fail to detach all disks for creating ar snapshot.\n");
    return false;
  }
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Failed to make vm ready for creating ar snapshot.\n");
    return false;
  }
  // Handed out before the steps that can still fail, so the caller knows the machine even when no
  // snapshot results; ar_snapshot_id is filled on success alone.
  vm_id = vm.get_id();
  if (!_uni_attach_disks(vm)) {
    ZKTR_PRINT(TR_ERROR, "Fail to attach all disks for AR snapshot.\n");
    return false;
  }
  snapshot_handle snapshot;
  if (!_create_snapshot(vm, snapshot, u"Integrity Testing")) {
    ZKTR_PRINT(TR_ERROR, "Fail to create snapshot for AR.\n");
    return false;
  }
  const std::u16string id = snapshot.get_id();
  ZKTR_PRINT(TR_DEBUG, "AR snapshot %s is created on %s.\n", u8(id).c_str(), u8(vm_id).c_str());
  p2v::snapshot_s& record = _disks_info._vm_record;
  if (_platform_type() == vz::platform_ec2) {
    ZKTR_PRINT(TR_DEBUG, "Need to check if AR snapshots %s are completed.\n", u8(id).c_str());
    // One poll every 5 seconds: 30 minutes give 30 * 60 / 5 = 360 polls. A setting of 0 gives
    // none, and the test fails with ER02101 at once.
    const uint32_t polls = minutes_setting("EC2ARSnapshotCompleteTimeout") * 60 / 5;
    bool complete = false;
    for (uint32_t i = 0; i < polls && !complete; ++i) {
      std::u16string progress;
      complete = platform().validate_snapshot_on_vm(id, record.instance_id, progress);
      // Told on polls 0, 60, 120 and so on, about five minutes apart.
      if (!complete && i % 60 == 0) report("WM00503", progress);
      if (!complete) plat::sleep_for_ms(ec2_poll_ms);
    }
    if (!complete) {
      notify(message_c("ER02101"));
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Revert to snapshot %s for EC2.\n", u8(id).c_str());
    if (!_revert_snapshot(vm, snapshot, true)) return false;
    // The EC2 clean-up puts this list back as vhd_files after its attempt to delete the snapshot.
    record.saved_vhd_files = record.vhd_files;
  } else {
    // Read from the machine after the snapshot; the clean-up compares the length of this list with
    // the disks it then finds attached.
    vm.disk_images(record.vhd_files);
  }
  ar_snapshot_id = id;
  _disks_info._ar_snapshot_id = id;
  save_disks_info(_key, _working_dir, _disks_info);
  return true;
}

bool p2v_ha_controller::uni_do_ar_cleanup(const vm_snapshot_ex_s* record) {
  ZKTR_ENTRY("p2v_ha_controller::uni_do_ar_cleanup");
  std::lock_guard<std::recursive_mutex> held(_lock);
  if (_ar_cleaned_up) return true;
  // Every failure leaves the disks exposed here, for replication to go on.
  const auto fail = [&](const char* why) {
    ZKTR_PRINT(TR_ERROR, "%s\n", why);
    enable_fs_access(nullptr);
    return false;
  };
  if (!record) return fail("Result is invalid.");
  // With no machine started there is only the exposing of the disks left to do. In the same way an
  // empty ar_snapshot_id below leaves out the revert and the delete, and the machine is just
  // unregistered.
  if (!record->vm_id.empty()) {
    vm_handle vm = platform().get_vm(record->vm_id);
    if (!vm.is_valid()) return fail("VM is invalid.");
    const std::string id = u8(record->vm_id);
    if (!_power_off_vm(vm, 1)) return fail("Unable to power off the virtual machine.");
    // Allows five pauses of a second; a sixth look that still finds the machine running fails the
    // clean-up before its disks or snapshot are touched.
    for (int wait = 1; vm.is_valid() && vm.is_running(); ++wait) {
      if (wait > power_off_waits) {
        ZKTR_PRINT(TR_ERROR, "Fail power off virtual machine %s ...\n", id.c_str());
        return fail("power off virtual machine failed.");
      }
      plat::sleep_for_ms(power_off_pause_ms);
      ZKTR_PRINT(TR_DEBUG, "Waiting for virtual machine power off %d.\n", wait);
    }
    p2v::snapshot_s& vm_record = _disks_info._vm_record;
    if (!record->ar_snapshot_id.empty()) {
      const snapshot_handle snapshot = vm.get_snapshot(record->ar_snapshot_id);
      const std::string sid = u8(record->ar_snapshot_id);
      bool flag = false;
      // EC2 has no revert here: the disks come off, the snapshot is deleted and the saved image
      // list returns. A failed detach or delete is traced and the clean-up goes on, while in the
      // other branch it ends the clean-up.
      if (_platform_type() == vz::platform_ec2) {
        if (!_uni_detach_disks(vm))
          ZKTR_PRINT(TR_ERROR,
                     "Fail to detach virtual disks on vm during recovery vm status for snapshot operation.\n");
        if (_delete_snapshot(vm, snapshot, flag))
          ZKTR_PRINT(TR_DEBUG, "Successfully delete snapshot %s ...\n", sid.c_str());
        else
          ZKTR_PRINT(TR_ERROR, "delete snapshot failed.\n");
        vm_record.vhd_files = vm_record.saved_vhd_files;
        vm_record.saved_vhd_files.clear();
      } else {
        std::vector<std::u16string> images;
        vm.disk_images(images);
        // With 3 images recorded and 2 on the machine, the disks are taken off and attached
        // afresh, so that the revert works on the full set.
        if (images.size() != vm_record.vhd_files.size()) {
          ZKTR_PRINT(TR_DEBUG,
                     "Not all disks is attached on vm. Attach them to recovery vm status do snapshot operation.\n");
          if (!_uni_detach_disks(vm))
            return fail("Fail to detach virtual disks on vm during recovery vm status for snapshot operation.");
          if (!_uni_attach_disks(vm))
            return fail("Fail to attach virtual disks on vm during recovery vm status for snapshot operation.");
        }
        bool reverted = _revert_snapshot(vm, snapshot, false);
        // Five retries a second apart follow the first attempt, six attempts in all.
        for (int t = 1; !reverted && t <= revert_tries; ++t) {
          plat::sleep_for_ms(revert_pause_ms);
          ZKTR_PRINT(TR_DEBUG, "Revert to snapshot, try #%d.\n", t);
          reverted = _revert_snapshot(vm, snapshot, false);
        }
        if (!reverted) return fail("revert snapshot failed.");
        // Stored before the delete, so that if the delete fails the record already names the
        // images in use after the revert.
        vm.disk_images(vm_record.vhd_files);
        save_disks_info(_key, _working_dir, _disks_info);
        ZKTR_PRINT(TR_DEBUG, "Successfully revert to snapshot %s ...\n", sid.c_str());
        if (!_delete_snapshot(vm, snapshot, flag)) return fail("delete snapshot failed.");
        // Asked again because the delete can leave the machine on other image files; the save
        // below stores the answer.
        vm.disk_images(vm_record.vhd_files);
        ZKTR_PRINT(TR_DEBUG, "Successfully delete snapshot %s ...\n", sid.c_str());
      }
      _disks_info._ar_snapshot_id.clear();
      save_disks_info(_key, _working_dir, _disks_info);
    }
    if (!_uni_unregister_vm(vm, false)) {
      ZKTR_PRINT(TR_ERROR, "Fail to unregister vm %s ...\n", id.c_str());
      return fail("unregister VM failed.");
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Attach virtual disks for AR clean up ...\n");
  _ar_cleaned_up = true;
  return enable_fs_access(nullptr);
}

bool p2v_ha_controller::check_vm_is_alive_after_sw_or_ar(const std::string&, bool switchover, mtk_event_c* stop) {
  ZKTR_ENTRY("p2v_ha_controller::check_vm_is_alive_after_sw_or_ar");
  const char* what = switchover ? "switchover" : "AR";
  // The machine is found by the instance id in the disk record, whatever name the caller gives.
  const std::u16string& id = _disks_info._vm_record.instance_id;
  vm_handle vm = platform().get_vm(id);
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Fail to get vm %s from platform to test vm alive for %s.\n", u8(id).c_str(), what);
    return false;
  }
  const uint32_t seconds = minutes_setting("VMIsAliveTimeout") * 60;
  ZKTR_PRINT(TR_DEBUG, "Waiting vm %s alive for %d seconds for %s ...\n", u8(id).c_str(), int(seconds), what);
  bool stopped = false;
  if (_uni_is_vm_alive(vm, switchover ? nullptr : stop, stopped, seconds)) {
    ZKTR_PRINT(TR_DEBUG, switchover ? "Vm %s is alive for switchover ...\n" : "VM %s is alive now for AR\n",
               u8(id).c_str());
    return true;
  }
  if (stopped) return true;
  ZKTR_PRINT(TR_ERROR, "check is-alive for %s failed in %d secs.\n", what, int(seconds));
  return false;
}

bool p2v_ha_controller::_uni_is_vm_alive(const vm_handle& vm, mtk_event_c* stop, bool& stopped, uint32_t seconds) {
  ZKTR_ENTRY("p2v_ha_controller::_uni_is_vm_alive");
  notify(message_c("IR03169"));
  const bool ec2 = _platform_type() == vz::platform_ec2;
  bool told = false;
  // A wait of 1,800 seconds makes 360 looks. The stop is tested before each look, so it wins over
  // a machine that already answers, but it can go unnoticed for a whole 5-second sleep.
  for (uint32_t i = 0; i < seconds / 5; ++i) {
    if (_stopped(stop)) {
      ZKTR_PRINT(TR_DEBUG, "Received stop command when do ar test!\n");
      stopped = true;
      return false;
    }
    bool abnormal = false;
    if (vm.get()->is_alive(&abnormal)) return true;
    // An abnormal state does not end the wait, as the machine may still come up; the flag keeps
    // the warning to one trace.
    if (ec2 && abnormal && !told) {
      ZKTR_PRINT(TR_WARNING, "VM is in abnormal status, continue alive-check!\n");
      told = true;
    }
    plat::sleep_for_ms(alive_poll_ms);
  }
  // The loop ends on a sleep, so a machine that came up during it gets this last look. For a wait
  // under 5 seconds it is the only look.
  if (vm.get()->is_alive(nullptr)) return true;
  ZKTR_PRINT(TR_ERROR, "VM is still not alive after waiting %d seconds.\n", int(seconds));
  notify(message_c(ec2 ? "ER06022" : "ER06013"));
  return false;
}
