// The network shares that point into a scenario's root directories: on the
// sending side they are enumerated and written, relative to their root
// directories, into the shares file ("ShareSnapshot"); on a replica the
// received file is merged into the host's shares, mapped onto its own root
// directories. Shares outside every root directory are never touched.
//
//   shares_manager_c m(&conf, host_index);
//   if (m.enum_shares() && m.save(path)) ...;        // sending side
//   if (!m.sync_shares(received)) notify("ER00377", {m.error_text()});
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/shares.h"

class root_dir_c;
class scenario_conf_c;
class xml_item_c;

// A network share as replication sees it.
class share_base_c {
 public:
  virtual ~share_base_c() = default;
  virtual bool get_share_info(const std::string& name) = 0;
  virtual bool set_share_info() = 0;
  virtual bool add_share() = 0;
  virtual bool remove_share() = 0;
  virtual bool differ(const share_base_c& other) const = 0;
  virtual bool to_xml(xml_item_c* element) const = 0;
  virtual bool from_xml(const xml_item_c* element) = 0;
  virtual void clear() = 0;

  std::string name;
  std::string full_path;
  uint64_t root_index = 0;
  size_t rel_offset = 0;
  uint32_t type = 0;
  uint32_t last_error = 0;
  // As read from a shares file ("." for the root directory itself).
  std::string rel_path;
};

// A file share of this host (the host's share table).
class shared_folder_c : public share_base_c {
 public:
  bool get_share_info(const std::string& name) override;
  bool set_share_info() override;
  bool add_share() override;
  bool remove_share() override;
  bool differ(const share_base_c& other) const override;
  bool to_xml(xml_item_c* element) const override;
  bool from_xml(const xml_item_c* element) override;
  void clear() override;

  std::string remark;
  uint32_t permissions = 0;
  int32_t max_users = -1;
  std::string descriptor;
  uint32_t flags = 0;

 private:
  plat::share_s _as_share() const;
};

class shares_manager_c {
 public:
  shares_manager_c(scenario_conf_c* conf, uint64_t host_index);
  ~shares_manager_c();
  shares_manager_c(const shares_manager_c&) = delete;
  shares_manager_c& operator=(const shares_manager_c&) = delete;

  bool enum_shares();
  bool save(const std::string& path);
  bool sync_shares(const std::string& path);
  // The same merge from the file's text (also the fuzz target's entry).
  bool sync_shares_text(const std::string& text, const std::string& origin);
  bool enum_local_shares();

  const std::string& error_text() const { return _error_text; }
  int32_t error_code() const { return _error_code; }
  const std::vector<std::unique_ptr<share_base_c>>& shares() const { return _shares; }

  bool _load_root_dirs();
  bool _enum_file_shares();
  // The host's shares appended; folders_under_roots: only the folder shares
  // beneath the scenario's roots.
  bool _add_host_shares(bool folders_under_roots);
  bool _find_share_root_dir(share_base_c& share);
  // False when the share's relative path is not safe or its root is unknown.
  bool _set_share_full_path(share_base_c& share);
  bool _sync_file_shares(xml_item_c* root);
  bool _start_merge();
  // The merge with the shares of an XML file (from_file) or text; origin
  // names it in the trace.
  bool _sync_loaded(const std::string& text_or_path, bool from_file, const std::string& origin);
  void _inform_on_err(uint32_t code);
  void _clean();

 private:
  scenario_conf_c* _conf;
  uint64_t _host_index;
  uint32_t _scenario_id = 0;
  // This host's root directories by index; null where it has none.
  std::vector<const root_dir_c*> _roots;
  std::vector<std::unique_ptr<share_base_c>> _shares;
  std::string _error_text;
  int32_t _error_code = 0;
};
