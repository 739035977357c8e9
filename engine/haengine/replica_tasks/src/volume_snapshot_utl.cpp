#include "replica_tasks/volume_snapshot_utl.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "platform/last_error.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "replica_tasks/rep_backup_task.h"
#include "scenario_conf/scenario_conf.h"
#include "storage_utilities/volume_snapshot_man.h"
#include "tlog/zktr.h"
#include "utl/file_system_info.h"
#include "utl/message.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

bool is_slash(char c) { return c == '\\' || c == '/'; }

std::string drive_root(const std::string& path) {
  return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])))) + ":\\";
}

void add_once(string_list_c& out, const std::string& entry) {
  if (!entry.empty() && !out.find_string(entry.c_str(), false)) out.add_string(entry.c_str());
}

// The root directories' paths on the host, the count read again before each;
// false (traced) when the configuration has no tree.
template <typename F>
void for_each_root(scenario_conf_c* conf, uint64_t host_index, F&& f) {
  ZKTR_ENTRY("volume_snapshot_utl_c::for_each_root");
  if (!conf || !conf->tree() || !conf->tree()->root()) {
    ZKTR_PRINT(TR_ERROR, "VKF tree is missing\n");
    return;
  }
  for (uint64_t i = 0; i < conf->root_dir_count(host_index); ++i) {
    const char* path = conf->get_root_dir_path(i, host_index);
    if (path && *path) f(std::string(path));
  }
}

// A volume by the drive root that is its first name, else by its GUID name.
std::string volume_entry(const std::string& guid) {
  const std::vector<std::string> names = plat::volume_mount_paths(guid);
  const std::string first = names.empty() ? std::string() : names.front();
  return first.size() == 3 && first[1] == ':' && first[2] == '\\' ? first : guid;
}

// Whether a path is written as a volume GUID path ("\\?\Volume{...}...").
bool is_volume_guid_path(const std::string& p) {
  return p.size() >= 48 && is_slash(p[0]) && is_slash(p[1]) && (p[2] == '?' || p[2] == '.') && is_slash(p[3]) &&
         strncasecmp(p.c_str() + 4, "Volume", 6) == 0;
}

// The implementation's words, or the absent service's own.
std::string error_text(volume_snapshot_man_c* manager) {
  if (manager && manager->implementation()) return manager->implementation()->get_last_error();
  return "no shadow copies on this host";
}

}  // namespace

void volume_snapshot_utl_c::get_vol_name_lst(scenario_conf_c* conf, uint64_t host_index, string_list_c& out,
                                             bool with_mounted_below) {
  ZKTR_ENTRY("volume_snapshot_utl_c::get_vol_name_lst");
  auto add = [&](const std::string& mount_point, const std::string& entry) {
    if (entry.empty() || out.find_string(entry.c_str(), false)) return;
    ZKTR_PRINT(TR_DEBUG, "......adding voume/drive:[%s] name to vss snapshot:[%s]\n", mount_point.c_str(),
               entry.c_str());
    out.add_string(entry.c_str());
  };
  for_each_root(conf, host_index, [&](const std::string& path) {
    std::string mount_point;
    if (!plat::get_volume_path_name(path, &mount_point)) {
      ZKTR_PRINT(TR_ERROR, "Fail to get volume pathname for root dir %s, error=%ld\n", path.c_str(),
                 static_cast<long>(plat::last_error()));
      return;
    }
    const std::string drive = drive_root(path);
    if (strcasecmp(mount_point.c_str(), drive.c_str()) == 0) {
      add(mount_point, drive);
    } else {
      std::string guid;
      if (!plat::get_volume_name_for_volume_mount_point(mount_point, &guid)) return;
      add(mount_point, volume_entry(guid));
    }
    if (!with_mounted_below) return;
    string_list_c visited;
    file_system_info_n::mount_point_list_t below;
    file_system_info_n::drive_info_c::get_drive_mount_points(1, visited, below, mount_point.c_str(), path.c_str());
    for (std::string* at = below.first(); at; at = below.next()) {
      const char* guid = below.get_current_name(at);
      if (guid && *guid) add(*at, volume_entry(guid));
    }
    below.remove_all();
  });
}

void volume_snapshot_utl_c::get_drv_lst(scenario_conf_c* conf, uint64_t host_index, string_list_c& out) {
  ZKTR_ENTRY("volume_snapshot_utl_c::get_drv_lst");
  for_each_root(conf, host_index, [&](const std::string& path) {
    utl_stream_c volume;
    std::string entry;
    if (is_volume_guid_path(path)) {
      entry = path;
      for (char& c : entry)
        if (c == '/') c = '\\';
      entry += "\\";
    } else if (path_n::dir_is_mount_point(path.c_str(), volume) && volume.c_str() && *volume.c_str()) {
      ZKTR_PRINT(TR_NOTE, "Root Dir [%s] is mount point from volume [%s]\n", path.c_str(), volume.c_str());
      entry = volume.c_str();
    } else if (path.size() >= 2 && path[1] == ':') {
      entry = drive_root(path);
    }
    add_once(out, entry);
  });
}

bool take_task_snapshot(rep_backup_task_c* task, volume_snapshot_man_c* manager, std::string* text_sink,
                        xml_tree_c* answer, const std::vector<std::string>& volumes, const std::string& storage,
                        uint64_t storage_size, uint32_t keep, const std::string& reason, int32_t task_type,
                        snapshot_list_t& out) {
  ZKTR_ENTRY("take_task_snapshot");
  task->notify("IR00175");
  string_list_c names;
  for (const std::string& v : volumes) names.add_string(v.c_str());
  ptr_string_list_c ids;
  // The database keeps the newest sets of the scenario, up to keep.
  if (!manager || !manager->prepare(&names, storage.empty() ? nullptr : storage.c_str(), storage_size, keep) ||
      !manager->create_snapshot(&names, reason.c_str(), static_cast<uint32_t>(task_type), &ids)) {
    free_snapshot_list(&ids);
    task->notify(message_c("ER00196") << error_text(manager).c_str());
    return false;
  }
  for (const void* id = ids.first(); id; id = ids.next()) {
    const char* volume = ids.get_current_name();
    out.emplace_back(volume ? volume : "", static_cast<const char*>(id));
  }
  free_snapshot_list(&ids);
  task->notify("IR00197");
  std::string running;
  for (const auto& s : out) {
    running += " " + s.second;
    task->notify(message_c("IR00199") << s.first.c_str() << s.second.c_str());
  }
  if (text_sink) *text_sink += std::to_string(out.size()) + running;
  if (answer) snapshot_list_to_xml(manager, out, answer);
  return true;
}

void snapshot_list_to_xml(volume_snapshot_man_c* manager, const snapshot_list_t& snapshots, xml_tree_c* answer) {
  if (!answer) return;
  auto* list = new xml_item_c("SnLst");
  if (!answer->add_child(list, answer->root(), true)) {
    delete list;
    return;
  }
  for (const auto& s : snapshots) {
    char device[4096] = {};
    if (!manager || !manager->get_snapshot_device(s.second.c_str(), device)) device[0] = 0;
    auto* info = new xml_item_c("SnInf");
    info->set_attribute("SnId", s.second.c_str());
    info->set_attribute("SrcDrv", s.first.c_str());
    info->set_attribute("SnNm", device);
    if (!answer->add_child(info, list, true)) delete info;
  }
}
