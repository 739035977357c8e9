// The cloud account manager: start-up loads its configuration from the
// configuration directory, and the management side sends merged accounts. The
// program has none yet (engine_env.h).
#pragma once

class cloud_account_mng_c {
 public:
  virtual ~cloud_account_mng_c() = default;
  virtual bool load_cloud_config(const char* config_dir) = 0;
  // Merges the accounts of a received file into the process's.
  virtual bool update_from_xml(const char* path) = 0;
  // The environment's manager; null when there is none.
  static cloud_account_mng_c* get_instance();
};
