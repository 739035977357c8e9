// The replica machine started for a switch-over, an assured-recovery test or
// from a restore point: one sequence for the three, each step traced, and a
// test's failure undone (an automatic test cleaned up, a manual one's record
// handed back) before the answer.
#include <mutex>

#include "fixup_text.h"
#include "full_system_ops/p2v_ha_controller.h"
#include "mtk/sync.h"
#include "system_wrappers/random_mac.h"
#include "tlog/zktr.h"
#include "utl/message.h"

using fixup::u8;
namespace vz = virtualization;

namespace {

// Concurrent tests of several scenarios make one internal network and share it.
std::mutex& internal_switch_lock() {
  // One lock for the whole process, made on the first call; the language makes that first
  // initialization thread-safe.
  static std::mutex lock;
  return lock;
}

// A network counts only with both an object behind the handle and a non-empty id.
bool network_valid(const vz::unified_virtual::uni_virtual_platform_c::object_c& n) {
  return n.get() && !n.get()->get_id().empty();
}

}  // namespace

// A null event means the run cannot be stopped; do_switchover and start_vm both pass null.
bool p2v_ha_controller::_stopped(mtk_event_c* stop) const { return stop && stop->signaled(); }

bool p2v_ha_controller::_write_network_mappings(const std::vector<vm_network_mapping_s>& mappings) {
  return _save_network_mapping_to_file(mappings, int16_t(_platform_type()));
}

// Works on the replica's disks while this host has them online, so it has to run between
// enable_fs_access and the detach in _uni_do_operation. The first step that fails ends it. ar_test
// is true only for a recovery test, not for a switch-over or a start from a restore point.
bool p2v_ha_controller::_fix_up_replica(bool ar_test, uint16_t processors) {
  ZKTR_ENTRY("p2v_ha_controller::_fix_up_replica");
  ZKTR_PRINT(TR_DEBUG, "Prepare disks for vm boot ...\n");
  if (!_uni_do_operation_prepare(ar_test, processors)) {
    ZKTR_PRINT(TR_ERROR, "Fail to prepare for vm boot.\n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Copy binaries for vq_p2v\n");
  if (!_copy_vq_p2v_binaries()) {
    ZKTR_PRINT(TR_ERROR, "Can't binaries for vq_p2v\n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Copy disk info file for vq_p2v\n");
  if (!_copy_disk_config_file_for_vq_p2v()) {
    ZKTR_PRINT(TR_ERROR, "Can't copy disk config file for vq_p2v\n");
    return false;
  }
  return true;
}

bool p2v_ha_controller::do_switchover(const vm_config_s& config) {
  ZKTR_ENTRY("p2v_ha_controller::do_switchover");
  // Checked before the disks are touched, so a refusal here leaves them as they were.
  if (!is_metadata_version_support()) {
    ZKTR_PRINT(TR_ERROR, "Current operation could not be supported based on current metadata information.\n");
    return false;
  }
  disable_fs_access(false);
  // No stop event, record or restore point: a failure simply returns false, and the disks are
  // brought online from the last snapshot if there is one.
  return _uni_do_operation(config, true, nullptr, false, nullptr, true, nullptr);
}

bool p2v_ha_controller::do_ar(const vm_config_s& config, bool automatic, vm_snapshot_ex_s* record,
                              mtk_event_c* stop) {
  ZKTR_ENTRY("p2v_ha_controller::do_ar");
  // Cleared before the run so that an earlier test's cleanup is not taken for this one's.
  _ar_cleaned_up = false;
  return _uni_do_operation(config, false, stop, automatic, record, true, nullptr);
}

// Looks the restore point up in three places: the machine's own record, the snapshot records, then
// the last machine record. The record found only supplies the name to report; an unknown id is
// logged and the run goes on with the id as given.
bool p2v_ha_controller::start_vm(const vm_config_s& config, vm_snapshot_ex_s* record,
                                 const std::string& restore_point) {
  ZKTR_ENTRY("p2v_ha_controller::start_vm");
  _ar_cleaned_up = false;
  const std::u16string id = plat::utf8_to_utf16(restore_point);
  p2v::p2v_disks_info& info = _disks_info;
  const std::u16string& own = info._vm_record.instance_id;
  p2v::snapshot_s found;
  bool known = true;
  if (id == own) {
    found = info._vm_record;
  } else {
    known = false;
    for (const p2v::snapshot_s& s : info._sn_records)
      if (s.instance_id == id) {
        found = s, known = true;
        break;
      }
    // The last machine record counts only while a last snapshot id is set.
    if (!known && !info._last_snapshot_id.empty() && id == info._last_vm_record.instance_id)
      found = info._last_vm_record, known = true;
  }
  if (!known) {
    ZKTR_PRINT(TR_ERROR, "Fail to find the snapshot %s.\n", restore_point.c_str());
    found = p2v::snapshot_s();
  }
  // Covers both an unknown point and a known one without a name.
  if (found.name.empty()) found.name = info.get_current_state_name();
  report("IR06034", found.name);
  if (!is_metadata_version_support()) {
    ZKTR_PRINT(TR_ERROR, "Current operation could not be supported based on current metadata information.\n");
    return false;
  }
  if (info._sync_status != 3) {
    // Whether the point asked for is the latest state. With last snapshot s7, asking for s7 is.
    // Asking for the machine's own id is too if nothing was reverted or s7 was the last reverted;
    // with s3 reverted last it is not, and no warning is sent.
    const bool current = (info._last_snapshot_id.empty() && id == own) || id == info._last_snapshot_id ||
                         (info._last_reverted_id.empty() && id == own) ||
                         (info._last_reverted_id == info._last_snapshot_id && id == own);
    if (current) notify(message_c("WM04506"));
  }
  const bool ec2 = _platform_type() == vz::platform_ec2;
  if (ec2) {
    std::u16string list = id;
    // An empty id or the machine's own stands for the latest state, so the last snapshot is
    // validated in its place. With no snapshot and an empty id there is nothing to validate and
    // the check is skipped.
    if ((id.empty() || id == own) && !info._last_snapshot_id.empty()) list = info._last_snapshot_id;
    std::u16string reason;
    if (!list.empty() && !platform().validate_snapshot_on_vm(list, own, reason)) {
      // The reason given by the validation is preferred; the platform's last error fills in when
      // it is empty.
      report_platform_error(reason.empty() ? platform().get_last_error() : reason);
      return false;
    }
  }
  disable_fs_access(false);
  // On EC2 the machine's own id turns into an empty text. The pointer passed on is still not null,
  // but enable_fs_access then gets null instead of an id.
  const std::u16string passed = ec2 && id == own ? std::u16string() : id;
  // full_run is false here: no test snapshot is taken, and the fix-up is told this is not a test.
  return _uni_do_operation(config, false, nullptr, false, record, false, &passed);
}

// With mappings, or for a switch-over, the machine joins the networks named. A test without
// mappings gets the internal network instead. The mappings are changed in place: the caller saves
// them afterwards with the new MAC addresses.
bool p2v_ha_controller::_connect_networks(const vm_handle& vm, bool switchover,
                                          std::vector<vm_network_mapping_s>& mappings) {
  ZKTR_ENTRY("p2v_ha_controller::_connect_networks");
  const std::u16string host = _settings.host_system;
  vz::vm_nic_setting_s nic;
  nic.adapter_type = _settings.nic_type;
  const std::string vm_id = u8(vm.get_id());
  // A switch-over with no mappings also takes this branch; the loop does nothing and the machine
  // does not end up on the internal test network.
  if (switchover || !mappings.empty()) {
    for (vm_network_mapping_s& m : mappings) {
      const std::u16string wanted = plat::utf8_to_utf16(m.network);
      for (const auto& network : platform().get_virtual_networks(host)) {
        if (!network.get() || network.get()->get_name() != wanted) continue;
        ZKTR_PRINT(TR_DEBUG, "Connecting vm %s to virtual network %s for switchover.\n", vm_id.c_str(), m.network.c_str());
        const int32_t type = _platform_type();
        // A new address is made for Hyper-V and VMware, and other platforms get an empty one. The
        // address that came with the mapping is not used for the connection.
        const std::string mac = type == vz::platform_hyperv                                   ? make_hyperv_mac()
                                : type == vz::platform_esx || type == vz::platform_vcenter ? make_vmware_mac()
                                                                                             : std::string();
        nic.mac_address = plat::utf8_to_utf16(mac);
        if (!vm.get()->connect_to_virtual_network(network.get(), nic)) {
          ZKTR_PRINT(TR_ERROR, "Fail to connect vm %s to virtual network %s for switchover, MAC address is %s.\n",
                     vm_id.c_str(), m.network.c_str(), mac.c_str());
          continue;
        }
        // Written only after a successful connect, so a mapping that failed keeps its earlier
        // address.
        m.mac_address = mac;
        ZKTR_PRINT(TR_DEBUG, "Successfully connect vm %s to virtual network %s for switchover, MAC address is %s.\n",
                   vm_id.c_str(), m.network.c_str(), mac.c_str());
      }
    }
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Creating internal virtual network for AR.\n");
  ZKTR_PRINT(TR_DEBUG, "Waiting \"Create Internal VSWITCH\" Locker during creating internal virtual network.\n");
  // Held until the function returns, so it covers both making the network and connecting to it.
  std::lock_guard<std::mutex> held(internal_switch_lock());
  const auto network = platform().create_internal_virtual_network(internal_network_name);
  // A test goes on without the internal network; the failure is only logged.
  if (!network_valid(network)) {
    ZKTR_PRINT(TR_ERROR, "Create internal virtual network failed.\n");
    return true;
  }
  const std::string name = u8(network.get()->get_name());
  ZKTR_PRINT(TR_DEBUG, "Internal virtual network %s is got for AR.\n", name.c_str());
  ZKTR_PRINT(TR_DEBUG, "Connecting vm %s to virtual network %s for AR.\n", vm_id.c_str(), name.c_str());
  if (!vm.get()->connect_to_virtual_network(network.get(), nic))
    ZKTR_PRINT(TR_ERROR, "Fail to connect vm %s to virtual network %s for AR.\n", vm_id.c_str(), name.c_str());
  else
    ZKTR_PRINT(TR_DEBUG, "Successfully connect vm %s to virtual network %s for AR.\n", vm_id.c_str(), name.c_str());
  return true;
}

// Sets processors, memory and firmware in one call. On EC2 processors and memory are left at the
// defaults of the settings structure.
void p2v_ha_controller::_configure_hardware(const vm_handle& vm, uint16_t cpu_count, uint64_t memory_mb) {
  ZKTR_ENTRY("p2v_ha_controller::_configure_hardware");
  vz::vm_settings_s s;
  s.host_id = _settings.host_system;
  if (_platform_type() != vz::platform_ec2) {
    s.processors = cpu_count;
    s.memory_mb = int64_t(memory_mb);
    p2v::host_ha_info_s host;
    // A host that names no limit (0) leaves the count: a machine without a
    // processor never starts.
    if (platform().host_ha_info(host, _settings) && host.cpu_number > 0 && host.cpu_number < int32_t(cpu_count)) {
      ZKTR_PRINT(TR_WARNING, "The CPU's number of the virtual machine exceeds the limitation of the virtual platform[%d].\n",
                 host.cpu_number);
      report("WR02160", _settings.server);
      s.processors = host.cpu_number;
    }
  }
  if (_disks_info._vsys_info.os_boot_type == 1) {
    // UEFI firmware is set only if the platform supports it on this host. Otherwise the firmware
    // keeps its default, a warning is sent and the run goes on.
    if (platform().get() && platform().get()->is_uefi_supported(s.host_id)) {
      s.firmware = 1;
    } else {
      ZKTR_PRINT(TR_WARNING, "The virtual server can not support to boot virtual machine from UEFI.\n");
      notify(message_c("WR03116"));
    }
  }
  // The result is only logged; a refused configuration does not end the run.
  const bool ok = vm.get()->config_vm(s);
  ZKTR_PRINT(TR_DEBUG, "Config the VM on Host: %s. CPU cores: %d, Memory size: %lld(MB). BIOS type: %d. Result: %s\n",
             u8(s.host_id).c_str(), s.processors, static_cast<long long>(s.memory_mb), s.firmware,
             ok ? "TRUE" : "FALSE");
}

// The flags choose among three runs: switchover; a test (not switchover, full_run); a start from a
// restore point (neither). The order matters: snapshot, disks online on this host, network and
// hardware, fix-up, disks offline, disks attached to the machine, power on. Failures go through
// rollback, so each step may assume the ones before it succeeded.
bool p2v_ha_controller::_uni_do_operation(const vm_config_s& config, bool switchover, mtk_event_c* stop,
                                          bool automatic, vm_snapshot_ex_s* record, bool full_run,
                                          const std::u16string* restore_point) {
  ZKTR_ENTRY("p2v_ha_controller::_uni_do_operation");
  // Collects the snapshot and machine ids as the run goes on. The lambdas below capture it by
  // reference and so see whatever was filled in by the time they run.
  vm_snapshot_ex_s local;
  // Always returns false, so a failing step can return it directly. Outside a switch-over it takes
  // the disks offline, then either cleans up or hands the ids gathered so far to the caller. After
  // a failed switch-over nothing is undone.
  const auto rollback = [&] {
    if (!switchover) {
      disable_fs_access(true);
      if (automatic)
        uni_do_ar_cleanup(&local);
      else if (record)
        *record = local;
    }
    return false;
  };
  // A test's stop request: an automatic test is undone, and the answer is true.
  const auto stopped_test = [&] {
    ZKTR_PRINT(TR_DEBUG, "Received stop command when do ar test!\n");
    if (automatic) uni_do_ar_cleanup(&local);
    return true;
  };
  // An unsupported guest only brings a warning; the run continues.
  if (!_is_guest_os_supported()) {
    report("WR03118", _settings.host_system);
    ZKTR_PRINT(TR_WARNING, "The guest system is not supported by the virtual platform's version.\n");
  }
  ZKTR_PRINT(TR_DEBUG, "Make vm ready for switchover or AR...\n");
  // 2 for a switch-over, 1 for a test, 3 for a start from a restore point.
  const int32_t purpose = switchover ? 2 : full_run ? 1 : 3;
  vm_handle vm = _uni_make_vm_ready(plat::utf8_to_utf16(config.vm_name), purpose);
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Fail to register VM for switchover or AR.\n");
    return rollback();
  }
  // A test gets a snapshot of its own, with its ids written straight into local so that a later
  // failure can clean up or report them. The other two runs make sure the last state has a
  // snapshot.
  if (!switchover && full_run) {
    if (!_uni_create_snapshot_for_ar(vm, local.ar_snapshot_id, local.vm_id)) {
      ZKTR_PRINT(TR_ERROR, "Fail to create snapshot for ar\n");
      return rollback();
    }
  } else if (!_uni_create_snapshot_for_switchover()) {
    ZKTR_PRINT(TR_ERROR, "Fail to create snapshot for the last status.\n");
    return rollback();
  }
  ZKTR_PRINT(TR_DEBUG, "Bring all virtual disks online for switchover or AR.\n");
  std::u16string point = restore_point ? *restore_point : std::u16string();
  // Only a switch-over falls back to the last snapshot, and it is read after the snapshot step
  // above, which may have made one. A test keeps an empty point and passes null below.
  if (switchover && !restore_point && !_disks_info._last_snapshot_id.empty()) point = _disks_info._last_snapshot_id;
  const std::string point8 = u8(point);
  if (!enable_fs_access(point.empty() ? nullptr : point8.c_str())) {
    ZKTR_PRINT(TR_ERROR, "Fail to online the virtual disks.\n");
    return rollback();
  }
  ZKTR_PRINT(TR_DEBUG, "Successfully attach all virtual disks for switchover or AR.\n");
  // A copy, because config is const and _connect_networks writes MAC addresses into the list.
  std::vector<vm_network_mapping_s> mappings = config.network_mappings;
  _connect_networks(vm, switchover, mappings);
  // Has to follow the connecting, or the saved file would miss the new MAC addresses.
  if (!_write_network_mappings(mappings)) {
    ZKTR_PRINT(TR_ERROR, "save network mapping file failed!\n");
    return rollback();
  }
  // Needed for a start from a restore point, where no test snapshot has filled in the machine id.
  local.vm_id = vm.get_id();
  _configure_hardware(vm, config.cpu_count, config.memory_size);
  // The fix-up sees the processors asked for, not the host's cap.
  if (!_fix_up_replica(!switchover && full_run, config.cpu_count)) return rollback();
  ZKTR_PRINT(TR_DEBUG, "Detach all virtual disks for switchover or AR.\n");
  // The fix-up's work on the disks ends here; this host lets go of them before the machine takes
  // them.
  if (!disable_fs_access(true)) {
    ZKTR_PRINT(TR_ERROR, "Fail to offline the virtual disks.\n");
    return rollback();
  }
  ZKTR_PRINT(TR_DEBUG, "Successfully detach all virtual disks for switchover or AR.\n");
  ZKTR_PRINT(TR_DEBUG, "Attach all virtual disks for switchover or AR.\n");
  if (!_uni_attach_disks(vm)) {
    ZKTR_PRINT(TR_ERROR, "Fail to attach all virtual disks for switchover or AR.\n");
    return rollback();
  }
  ZKTR_PRINT(TR_DEBUG, "Successfully attach all virtual disks for switchover or AR.\n");
  // A switch-over skips this check and looks at the event only once, just before power on.
  if (!switchover && _stopped(stop)) return stopped_test();
  const std::string id = u8(vm.get_id());
  ZKTR_PRINT(TR_DEBUG, "Connecting vm %s with integration tools cdrom ...\n", id.c_str());
  if (!vm.get()->attach_integration_tools_cdrom()) {
    ZKTR_PRINT(TR_ERROR, "Fail to connect vm %s with integration tools cdrom ...\n", id.c_str());
    report_platform_error(vm.get_last_error());
    ZKTR_PRINT(TR_ERROR, "add CD/DVD disk failed\n");
    return rollback();
  }
  ZKTR_PRINT(TR_DEBUG, "Successfully connect vm %s with integration tools cdrom ...\n", id.c_str());
  // The last look at the stop event; once the machine is powered on, this method no longer reacts
  // to it.
  if (_stopped(stop)) {
    if (!switchover) return stopped_test();
    ZKTR_PRINT(TR_DEBUG, "Received stop command!\n");
    return false;
  }
  report("IR03157", vm.get_name());
  if (vm.power_on()) {
    if (!switchover) {
      ZKTR_PRINT(TR_DEBUG, "Record AR result for manual AR before is vm alive check.\n");
      // Filled in before returning, so that the caller holds the ids needed to clean up even if
      // its later alive check fails.
      if (record) *record = local;
    }
    return true;
  }
  report("ER09307", vm.get_name());
  report_platform_error(vm.get_last_error());
  ZKTR_PRINT(TR_ERROR, "Failed to power on the virtual machine!\n");
  return rollback();
}

bool p2v_ha_controller::_uni_create_snapshot_for_switchover() {
  ZKTR_ENTRY("p2v_ha_controller::_uni_create_snapshot_for_switchover");
  // An existing last snapshot is enough, and the disks are not touched then.
  if (!_disks_info._last_snapshot_id.empty()) return true;
  ZKTR_PRINT(TR_DEBUG, "Create snapshot for switchover.\n");
  // The disks are detached before the snapshot is taken; if that fails, none is made.
  if (!disable_fs_access(true)) {
    ZKTR_PRINT(TR_ERROR, "Fail to detach all disks for creating switchover snapshot.\n");
    return false;
  }
  if (!_create_snapshot_for_last_state()) {
    ZKTR_PRINT(TR_ERROR, "Fail to create switchover snapshot.\n");
    return false;
  }
  return true;
}

// Compares the guest's code with the platform's version. A version that cannot be parsed answers
// false for every platform, EC2 included, since the parse comes before the switch.
bool p2v_ha_controller::_is_guest_os_supported() {
  const p2v::vsystem_info& sys = _disks_info._vsys_info;
  const std::string version = platform().get_version();
  std::vector<uint64_t> v(5, 0);
  if (!p2v_util_c::parse_platform_version(v, version)) return false;
  const int32_t code = p2v_util_c::get_guest_os_code(uint32_t(sys.os), sys.is_x86);
  switch (_platform_type()) {
    case vz::platform_hyperv:
      return p2v_util_c::is_os_supported_on_hyperv(code, v[0], v[1]);
    case vz::platform_esx:
    case vz::platform_vcenter:
      return p2v_util_c::is_os_supported_on_esx(code, v[0], v[1], v[3]);
    case vz::platform_xen:
      // Above major version 5 any guest is accepted; up to 5 only codes below 16. Version 5 with
      // code 15 passes, with code 16 it does not.
      return v[0] > 5 || code < 16;
    case vz::platform_ec2:
      return true;
    default:
      // A platform type not listed counts as unsupported, which costs _uni_do_operation no more
      // than a warning.
      return false;
  }
}
