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

  // The same provider, and the same id in any letter case.
  bool matches(const cloud_account_key_s& other) const;
};

struct cloud_account_info_s {
  std::vector<std::pair<std::string, std::string>> credentials;
  std::string region_name;
  bool use_web_proxy = false;
  std::string owner_id;

  cloud_account_info_s() = default;
  // A copy carries no owner id; an assigned-to record keeps its own.
  cloud_account_info_s(const cloud_account_info_s& other)
      : credentials(other.credentials), region_name(other.region_name), use_web_proxy(other.use_web_proxy) {}
  cloud_account_info_s& operator=(const cloud_account_info_s& other) {
    credentials = other.credentials;
    region_name = other.region_name;
    use_web_proxy = other.use_web_proxy;
    return *this;
  }
  // A move keeps everything (a list that grows moves its records).
  cloud_account_info_s(cloud_account_info_s&&) noexcept = default;
  cloud_account_info_s& operator=(cloud_account_info_s&&) noexcept = default;
  bool operator==(const cloud_account_info_s& other) const {
    return credentials == other.credentials && region_name == other.region_name &&
           use_web_proxy == other.use_web_proxy && owner_id == other.owner_id;
  }

  // The value of the first pair named name, or an empty text.
  std::string get_credential(const std::string& name) const {
    for (const auto& c : credentials)
      if (c.first == name) return c.second;
    return std::string();
  }
};

class cloud_account_mng_c;

struct cloud_account_s {
  cloud_account_key_s key;
  cloud_account_info_s info;

  // The EC2 check: EC2 gives the owner id of the account's keys. The owner-id
  // document into owner_answer, or EC2's error into error (each when given).
  bool validate(cloud_account_mng_c& manager, std::string* owner_answer, std::string* error) const;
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
  bool operator==(const api_version_s& other) const { return kind == other.kind && version == other.version; }
};

// A recovery image: the machine image a recovery instance starts from.
struct recovery_ami_s {
  std::string ami_id, region, platform, arch;
  bool operator==(const recovery_ami_s& o) const {
    return ami_id == o.ami_id && region == o.region && platform == o.platform && arch == o.arch;
  }
};

struct instance_type_s {
  std::string id, name, architecture;
  bool operator==(const instance_type_s& o) const {
    return id == o.id && name == o.name && architecture == o.architecture;
  }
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
