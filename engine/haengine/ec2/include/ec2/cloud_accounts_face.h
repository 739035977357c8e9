// The cloud account manager as the program installs it for the receivers,
// the child connector and the start-up (replication/cloud_accounts.h).
#pragma once
#include <string>

#include "ec2/cloud_account.h"
#include "replication/cloud_accounts.h"

class cloud_accounts_face_c final : public cloud_accounts_i {
 public:
  explicit cloud_accounts_face_c(cloud_account_mng_c& manager) : _manager(manager) {}
  bool load_cloud_config(const std::string& directory) override { return _manager.load_cloud_config(directory); }
  bool update_from_xml(const std::string& path) override { return _manager.update_from_xml(path); }
  bool create_default_cloud_config_file(const std::string& path) override {
    return _manager.create_default_cloud_config_file(path);
  }
  // Refused unless "CloudConfigWriteLegacy" allows the legacy protection.
  bool save_for_older_engine(const std::string& path) override { return _manager.save_legacy(path); }

 private:
  cloud_account_mng_c& _manager;
};
