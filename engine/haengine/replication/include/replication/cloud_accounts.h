// The cloud account manager as the scenario runtime, the receivers and the
// child connector reach it: the program installs its manager
// (engine_env_c::cloud_accounts); without one the callers report the failure.
#pragma once
#include <string>

#include "replication/kid_connector.h"

class cloud_accounts_i : public kid_cloud_accounts_i {
 public:
  // Merges the accounts of a received cloud accounts file (file kind 24).
  virtual bool update_from_xml(const std::string& path) = 0;
};
