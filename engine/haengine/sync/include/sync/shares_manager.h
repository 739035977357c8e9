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

#include "network_services/shares.h"

class cluster_share_list_c;
class root_dir_c;
class scenario_conf_c;
class xml_item_c;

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
  // The clustered shares the cluster look-up read (the list's kind set):
  // each beneath a root directory is taken over with its root's index and
  // the start of its relative path; the others stay in the list.
  size_t add_cluster_shares(cluster_share_list_c& list);

  const std::string& error_text() const { return _error_text; }
  int32_t error_code() const { return _error_code; }
  const std::vector<std::unique_ptr<shared_folder_c>>& shares() const { return _shares; }

  bool _load_root_dirs();
  bool _enum_file_shares();
  // The host's shares appended; folders_under_roots: only the folder shares
  // beneath the scenario's roots.
  bool _add_host_shares(bool folders_under_roots);
  bool _find_share_root_dir(shared_folder_c& share);
  // The share's relative path (as from_xml left it) joined beneath this
  // host's root directory of its index; false, nothing made, when the path is
  // not safe or its root is unknown.
  bool _set_share_full_path(shared_folder_c& share);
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
  std::vector<std::unique_ptr<shared_folder_c>> _shares;
  std::string _error_text;
  int32_t _error_code = 0;
};
