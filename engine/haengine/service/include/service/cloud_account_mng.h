// The cloud account manager: start-up loads its configuration from the
// configuration directory. The program has none yet (engine_env.h).
#pragma once

class cloud_account_mng_c {
 public:
  virtual ~cloud_account_mng_c() = default;
  virtual bool load_cloud_config(const char* config_dir) = 0;
};
