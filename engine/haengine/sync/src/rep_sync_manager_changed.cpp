// The resynchronisation from the master's changed-files record: the master
// hands its replicas the names to walk ("ChangedOnly" of "SyncWithParent"),
// and both sides walk and compare only those.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/volumes.h"
#include "sync/changed_files.h"
#include "sync/rep_sync_manager.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/stream.h"

void rep_sync_manager_c::_set_only(std::map<uint32_t, std::shared_ptr<const changed_subset_c>> only,
                                   uint64_t names_through) {
  std::lock_guard<std::mutex> hold(_only_lock);
  _only = std::move(only);
  _names_through = _only.empty() ? UINT64_MAX : names_through;
}

uint64_t rep_sync_manager_c::changed_names_through() {
  std::lock_guard<std::mutex> hold(_only_lock);
  return _names_through;
}

std::shared_ptr<const changed_subset_c> rep_sync_manager_c::changed_only(uint32_t root) {
  std::lock_guard<std::mutex> hold(_only_lock);
  if (_only.empty()) return nullptr;
  const auto it = _only.find(root);
  // A root the record names nothing of compares nothing.
  static const auto none = std::make_shared<const changed_subset_c>(std::vector<std::string>{});
  return it == _only.end() ? none : it->second;
}

std::string rep_sync_manager_c::_named_file_with_links(const std::map<uint32_t, std::vector<std::string>>& files) {
  const std::vector<std::string> roots = _scenario->root_dirs();
  for (const auto& [root, names] : files) {
    std::string host = root < roots.size() ? roots[root] : std::string();
    if (host.size() > 1 && host[1] == ':' && !plat::map_engine_path(host, &host, false)) host.clear();
    if (host.empty()) return "root " + std::to_string(root);  // unknown here: not walked by names
    for (const std::string& name : names) {
      struct stat st{};
      if (plat::fs().fstatat(AT_FDCWD, (host + "/" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode) && st.st_nlink > 1)
        return name;
    }
  }
  return {};
}

std::string rep_sync_manager_c::_changed_only_for_kids() {
  ZKTR_ENTRY("rep_sync_manager_c::_changed_only_for_kids");
  _set_only({});
  changed_files_c* record = _scenario->changed_files();
  if (!record || record->overflowed()) {
    ZKTR_PRINT(TR_LOG, "Resynchronisation of scenario %u compares every file: %s\n", _scenario_id,
               record ? "its changed-files record overflowed or is missing" : "no changed-files record");
    return {};
  }
  // Read before the names: a journal noted later may have names they lack,
  // and the synchronisation's start must not drop it.
  const uint64_t through = record->noted();
  const std::map<uint32_t, std::vector<std::string>> files = record->files();
  size_t count = 0;
  for (const auto& [root, names] : files) count += names.size();
  const std::string wire = changed_wire_n::encode(files);
  if (wire.empty() || record->overflowed()) {
    ZKTR_PRINT(TR_LOG, "Resynchronisation of scenario %u compares every file: %zu changed names are too many to send\n",
               _scenario_id, count);
    return {};
  }
  // A named file with other links: a change through a name the record lacks
  // changed it too, and a walk of the names would not see its partners.
  if (const std::string linked = _named_file_with_links(files); !linked.empty()) {
    ZKTR_PRINT(TR_LOG, "Resynchronisation of scenario %u compares every file: %s has hard links its record may not "
               "name\n", _scenario_id, linked.c_str());
    return {};
  }
  std::map<uint32_t, std::shared_ptr<const changed_subset_c>> only;
  for (const auto& [root, names] : files) only[root] = std::make_shared<const changed_subset_c>(names);
  // A root the record names nothing of: the walk keeps the root alone.
  for (uint32_t root = 0; root < master_root_dirs(); ++root)
    if (!only.count(root)) only[root] = std::make_shared<const changed_subset_c>(std::vector<std::string>{});
  _set_only(std::move(only), through);
  ZKTR_PRINT(TR_LOG, "Resynchronisation of scenario %u compares only the %zu files its changed-files record names\n",
             _scenario_id, count);
  return wire;
}

bool rep_sync_manager_c::_changed_only_from_parent(z_command_c& command) {
  ZKTR_ENTRY("rep_sync_manager_c::_changed_only_from_parent");
  utl_stream_c value;
  if (!command.data() || !command.data()->get_generic_value("ChangedOnly", value) || !value.c_str()) return false;
  const std::string_view text(value.c_str(), value.length());
  std::map<uint32_t, std::vector<std::string>> names;
  std::string why;
  if (!changed_wire_n::decode(text, &names, &why)) {
    ZKTR_PRINT(TR_ERROR, "The parent's list of changed files (%zu bytes) is refused: %s; every file is walked\n",
               text.size(), why.c_str());
    return false;
  }
  size_t count = 0;
  for (const auto& [root, list] : names) count += list.size();
  std::map<uint32_t, std::shared_ptr<const changed_subset_c>> only;
  for (auto& [root, list] : names) only[root] = std::make_shared<const changed_subset_c>(std::move(list));
  for (uint32_t root = 0; root < master_root_dirs(); ++root)
    if (!only.count(root)) only[root] = std::make_shared<const changed_subset_c>(std::vector<std::string>{});
  _set_only(std::move(only));
  ZKTR_PRINT(TR_LOG, "Synchronisation with the parent walks only the %zu changed files it named\n", count);
  return true;
}
