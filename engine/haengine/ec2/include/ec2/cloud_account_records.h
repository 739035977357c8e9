// The records of the cloud accounts as the EC2 code reads them, and the
// narrow face of the cloud account manager that the request settings copy
// the API versions and the web proxy from (none in the program until the
// manager lands: the built-in versions, no proxy).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct cloud_account_key_s {
  std::string provider;    // "AmazonEC2"
  std::string account_id;  // the account's name
};

struct cloud_account_info_s {
  std::vector<std::pair<std::string, std::string>> credentials;
  std::string region_name;
  bool use_web_proxy = false;
  std::string owner_id;

  // The value of the first pair named name, or an empty text.
  std::string get_credential(const std::string& name) const {
    for (const auto& c : credentials)
      if (c.first == name) return c.second;
    return std::string();
  }
};

struct cloud_account_s {
  cloud_account_key_s key;
  cloud_account_info_s info;
};

struct web_proxy_s {
  std::string server;
  uint16_t port = 0;
  std::string username;
  std::string password;
};

// An EC2 API version entry: kind 0 the EC2 service, 1 CloudWatch.
struct api_version_s {
  int kind = 0;
  std::string service;
  std::string version;
};

// What the request settings take of the cloud account manager: copies made
// under its lock.
class cloud_account_mng_i {
 public:
  virtual ~cloud_account_mng_i() = default;
  virtual std::vector<api_version_s> api_versions() const = 0;
  // False when the manager holds no web proxy.
  virtual bool web_proxy(web_proxy_s* out) const = 0;
};
