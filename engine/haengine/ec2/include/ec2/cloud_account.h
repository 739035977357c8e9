// The engine's one store of cloud accounts: the accounts, the web proxy, the
// cloud configuration (download location, EC2 endpoint, recovery images,
// instance types, API versions), kept in "cloud_config.xml" of the
// configuration directory with every secret protected.
//
//   cloud_account_mng_c& m = cloud_account_mng_c::get_instance();
//   if (!m.load_cloud_config(config_dir)) trace("Failed to load cloud config file.");
//   cloud_account_s a;
//   if (m.get_account({"AmazonEC2", "acct"}, &a)) ...
//
// Every operation runs under the one recursive manager lock, held only for
// its copies and its file; the download runs without it.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "ec2/cloud_account_records.h"

class xml_item_c;

// Told after an account was changed.
class account_observer_i {
 public:
  virtual ~account_observer_i() = default;
  virtual void changed() = 0;
};

class account_observers_c {
 public:
  void add(account_observer_i* o);
  void remove(account_observer_i* o);
  void notify();

 private:
  std::mutex _lock;
  std::vector<account_observer_i*> _list;
};

class cloud_account_mng_c : public cloud_account_mng_i {
 public:
  static constexpr const char* file_name = "cloud_config.xml";

  // The process-wide manager, made on first use. Tests make their own.
  static cloud_account_mng_c& get_instance();
  cloud_account_mng_c();
  cloud_account_mng_c(const cloud_account_mng_c&) = delete;
  cloud_account_mng_c& operator=(const cloud_account_mng_c&) = delete;

  bool load_cloud_config(const std::string& directory);
  bool _load_from_file(const std::string& path);
  bool create_default_cloud_config_file(const std::string& path);
  // Legacy protection is written only where "CloudConfigWriteLegacy" allows it.
  bool save_to_file(const std::string& path, bool legacy);
  bool save();
  bool save_legacy(const std::string& path) { return save_to_file(path, true); }
  // Merges a received file; false only when it cannot be read as XML.
  bool update_from_xml(const std::string& path);

  bool copy_accounts(std::vector<cloud_account_s>* out);
  bool get_account(const cloud_account_key_s& key, cloud_account_s* out);
  // The account's region ("us-east-1" when that leaves it empty); whether it matched.
  bool get_account_region(const cloud_account_key_s& key, std::string* region);
  void copy_recovery_amis(std::vector<recovery_ami_s>* out);
  void copy_instance_types(std::vector<instance_type_s>* out);
  void copy_api_versions(std::vector<api_version_s>* out);
  std::string ec2_api_endpoint();
  std::string file_path();
  std::string download_location();
  account_observers_c& observers() { return _observers; }

  // The refresh of the recovery images and API versions from the download
  // location; false when nothing could be read.
  bool update_ec2_recovery_ami(bool* changed);
  // The refresh's reading of a downloaded document.
  bool _refresh_from_text(const std::string& text, bool* changed);
  bool _get_cloud_config(std::string* body);
  bool _get_cloud_config_from_url(const std::string& location, std::string* body);
  // HTTPS locations only: the request target is the path (never "http://...").
  static bool _parse_cloud_conf_server(const std::string& location, std::string* target, std::string* host,
                                       bool* tls);

  // Editing. The EC2 check runs without the manager lock (it waits on EC2);
  // what it decided is checked again under the lock before it is kept. The
  // texts give every value in plain text; a secret sent back as "******"
  // keeps the stored value. The errors are message texts.
  bool add_account(const cloud_account_s& account, std::string* error);
  bool modify_account(const cloud_account_s& account, std::string* error);
  bool remove_account(const cloud_account_key_s& key);
  bool add_account_xml(const std::string& text, std::string* error);
  bool modify_account_xml(const std::string& text, std::string* error);
  bool remove_account_xml(const std::string& text);
  bool test_account_xml(const std::string& text, std::string* error);
  bool set_account_region_xml(const std::string& text, const std::string& region);
  bool set_web_proxy_xml(const std::string& text, std::string* error);
  // The secrets as "******".
  bool get_account_xml(const cloud_account_key_s& key, std::string* out);
  bool get_config_xml(std::string* out);
  // Under the lock: false with ER05005 when another account has the answer's
  // owner; else the account takes it.
  bool _check_owner_id(const std::string& owner_answer, cloud_account_s* account, std::string* error);

  // cloud_account_mng_i
  std::vector<api_version_s> api_versions() const override;
  bool web_proxy(web_proxy_s* out) const override;
  void set_web_proxy(const web_proxy_s* proxy);

  // Default rows.
  static void _set_default_recovery_amis(std::vector<recovery_ami_s>* out);
  static void _set_default_instance_types(std::vector<instance_type_s>* out);
  static void _set_default_api_versions(std::vector<api_version_s>* out);

 private:
  // unreadable (a merge's): per account whether a value could not be read,
  // and a proxy whose password cannot be read is not taken.
  void _read_config(xml_item_c* document, std::vector<cloud_account_s>* accounts,
                    std::vector<bool>* unreadable = nullptr);
  // False when a protected value cannot be read.
  bool _read_account(xml_item_c* element, cloud_account_s* account);
  void _read_amazon(xml_item_c* element, std::vector<recovery_ami_s>* images, std::vector<api_version_s>* versions);
  void _fill_defaults();
  void _write_cloud_config(xml_item_c* root);
  bool _write(const std::string& path, xml_item_c* root);
  void _merge_accounts(const std::vector<cloud_account_s>& received);

  mutable std::recursive_mutex _lock;
  std::vector<cloud_account_s> _accounts;
  std::string _file_path;
  account_observers_c _observers;
  bool _has_proxy = false;
  web_proxy_s _proxy;
  std::string _download_location;
  std::string _ec2_api_endpoint;
  std::vector<recovery_ami_s> _recovery_amis;
  std::vector<instance_type_s> _instance_types;
  std::vector<api_version_s> _api_versions;
};

// Protected values of the file: "1.1" the stored-value protection of the
// deployment, legacy RC4 with the installation's key; false when the value
// cannot be protected or read.
namespace cloud_value_n {
bool protect(const std::string& value, bool legacy, std::string* out);
bool unprotect(const std::string& stored, bool legacy, std::string* out);
}  // namespace cloud_value_n
