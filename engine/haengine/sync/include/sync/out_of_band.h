// Out-of-band synchronisation of a run, as the scenario object and its
// synchronisation manager call it (replication/out_of_band_procedure.h is the
// program's).
#pragma once
#include <cstdint>
#include <string>

class z_command_c;

class out_of_band_c {
 public:
  virtual ~out_of_band_c() = default;
  virtual bool sync_begin(bool is_master) = 0;
  virtual void sync_end(bool is_master, z_command_c& command) = 0;
  virtual void stop(bool is_master) = 0;
  // A synchronisation or verification report (a path) was closed.
  virtual void oob_diff_report(const std::string& path) { (void)path; }
  // The difference run ended: the procedure ends unless the last report found differences.
  virtual void diff_end() {}
  // A root directory's path inside the mounted copy; false without one.
  virtual bool get_vss_root_dir_path(uint64_t root_index, std::string* out) {
    (void)root_index, (void)out;
    return false;
  }
};
