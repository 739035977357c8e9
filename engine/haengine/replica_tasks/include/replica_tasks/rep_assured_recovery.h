// The assured-recovery test of a replica ("RunAr"): the root directories go
// under the rewind overlay, the application is started and tested (by the
// task, or by the user until "Resume"), stopped, and the overlay removed with
// everything the test wrote; an automatic test that passed may take a shadow
// copy and run the off-line script. The report is saved and filed, and the
// owner resumes the replica (asking for a resynchronisation when the overlay
// could not be removed).
//
//   rep_assured_recovery_c task(conf, host_index, owner);
//   task.run(&run_ar_command);   // on "BackupMan"; resume()/stop() from elsewhere
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "replica_tasks/ar_subsystems.h"
#include "replica_tasks/rep_backup_report.h"
#include "replica_tasks/rep_backup_task.h"

class ar_stats_c;

class rep_assured_recovery_c : public rep_backup_task_c {
 public:
  static constexpr uint32_t app_file_server = 0, app_exchange = 1, app_sql = 4, app_hyper_v = 7,
                            app_share_point = 8, app_full_system = 11;

  rep_assured_recovery_c(scenario_conf_c* conf, uint64_t host_index, rep_backup_man_c* owner);
  ~rep_assured_recovery_c() override;

  bool run(z_command_c* command) override;
  bool stop(bool notify) override;

  // Types 1-10 and 12; FileServer and FullSystem are not application types.
  static bool is_application_type(uint32_t application);
  // The name of the full-system test machine.
  static std::string p2v_vm_name(scenario_conf_c* conf, uint64_t host_index);

 protected:
  bool _start_db(rep_backup_report_c::step_c* step);
  bool _stop_db(rep_backup_report_c::step_c* step);
  void _post_start_db();
  void _post_stop_db();
  bool _adjust_hosts();
  bool _restore_hosts();
  void _notify_finish(bool unmount_failed);

  void _run_auto_test(bool& result, rep_backup_report_c* report);
  void _run_application_test(bool& result, std::string& reason);
  bool _run_p2v_test(bool automatic, std::string& reason, std::string* snapshot);
  bool _run_p2v_clean_up(const std::string& snapshot);
  bool _run_hyperv_test(uint64_t host_index, bool automatic, std::string& reason, std::string* vm);
  bool _run_hyperv_clean_up(const std::string& vm, rep_backup_report_c* report);

 private:
  uint32_t _application() const;
  std::string _app_name() const;
  // The application name for application types, else empty.
  std::string _app_name_if_application() const;
  std::string _replica_host_name() const;
  std::string _data_address() const;
  bool _host_bool(uint32_t row) const;
  std::string _host_text(uint32_t row) const;
  // A report step named by a message's text, with a time.
  static rep_backup_report_c::step_c* _add_step(rep_backup_report_c::step_c* parent, const std::string& name,
                                                bool result);
  rep_backup_report_c::step_c* _add_top_step(const std::string& name, bool result);
  // Runs a configured script and adds its IR03110 sub-step.
  // Starts or stops the application's services, with their messages and sub-step.
  bool _switch_services(bool start, rep_backup_report_c::step_c* step);
  bool _script_step(rep_backup_report_c::step_c* step, const std::string& path, const std::string& args,
                    bool no_time_limit, const std::string& step_name);
  void _set_stats(int state, bool set_time);
  // The full-system controller of the scenario's virtual-machine folder; null (traced) without one.
  std::unique_ptr<p2v_ar_controller_i> _p2v_controller();
  bool _take_shadow_copy(z_command_c* answer, std::string* offline_args);

  ar_stats_c* _ar_stats = nullptr;
  ar_subsystems_c _absent;
  ar_subsystems_c* _subsystems;
  std::unique_ptr<rep_backup_report_c> _report;
};
