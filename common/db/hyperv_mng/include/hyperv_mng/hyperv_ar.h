// Assured recovery of a scenario's Hyper-V machine on a replica: the replica's
// copy registered, its definition and snapshot files backed up (or left to the
// rewind filter under "HyperVEnableZKRW"), a snapshot taken, its adapters
// replaced by one on an internal switch made for the test, and the machine
// started; the clean-up undoes what the record says was done.
//
//   hyperv_ar_info_s info;
//   if (hyperv_mng_n::do_ar(conf, false, &info, host)) ...;   // checks of the caller
//   hyperv_mng_n::do_ar_cleanup(&info);
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hyperv_mng/hyperv.h"

class scenario_conf_c;

// What a preparation did, each field set once its change is made.
struct hyperv_ar_info_s {
  std::u16string vm_guid;
  std::u16string switch_path;
  GUID switch_port_id{};    // first generation only
  GUID internal_port_id{};  // first generation only
  // A backed-up file and its copy in the scenario's backup folder.
  std::vector<std::pair<std::string, std::string>> backup_files;
  std::u16string snapshot_id;
  std::vector<std::string> disk_images;  // before the test's snapshot
  std::u16string snapshot_folder;

  hyperv_ar_info_s() = default;
  hyperv_ar_info_s(const hyperv_ar_info_s&) = default;
  // Appends the other's backups and disks, takes its other fields.
  hyperv_ar_info_s& operator=(const hyperv_ar_info_s& other);

  // The record as the replica task keeps it between the test and its
  // clean-up: one "key=value" a line; false when a value holds a line end.
  bool to_record(std::string& out) const;
  // Read back for the clean-up of scenario_id: false (out as it was) for a
  // record of more than max_record_bytes, an unknown key, a GUID that is not
  // one, or a backup copy outside that scenario's backup folder.
  static constexpr size_t max_record_bytes = 1u << 20;
  static bool from_record(const std::string& text, uint32_t scenario_id, hyperv_ar_info_s& out);
};

namespace hyperv_mng_n {

// Alive checks of a whole test, this far apart.
inline constexpr int32_t ar_alive_checks = 30;
inline constexpr int64_t ar_alive_pause_ms = 10000;

// Prepares the test on the replica host_index; run_test: waits for the
// guest and cleans up, else hands the record to info_out (also after a
// failed preparation, for the caller's clean-up).
bool do_ar(scenario_conf_c& scenario, bool run_test, hyperv_ar_info_s* info_out, uint64_t host_index);
bool _do_ar_prepare(scenario_conf_c& scenario, hyperv_ar_info_s& info, uint64_t host_index);
// False for no record and at the first step that cannot be undone; true
// when the record shows no machine.
bool do_ar_cleanup(hyperv_ar_info_s* info);
// "<program>\hyperV\<scenario id>\".
std::string ar_backup_folder(uint32_t scenario_id);

}  // namespace hyperv_mng_n
