// The IIS manager on its own, for IIS scenarios: its packages under
// "IISConfig" with the names and the newest-package rule of SharePoint's.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "mtk/mix.h"
#include "platform/wall_clock.h"
#include "sharepoint_iis/config_managers.h"
#include "sharepoint_iis/sps_config_mng.h"
#include "tlog/zktr.h"
#include "transport/zlib_zk.h"

namespace fs = std::filesystem;

namespace {

// Made with its parents, private to the engine's account: the packages hold
// the IIS keys, sealed, and the IIS configuration.
bool iis_pkg_private_dir(const std::string& dir) {
  // A directory that already exists is accepted as it stands, so its mode is left alone; only one
  // made here reaches the chmod.
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  ::chmod(dir.c_str(), 0700);
  return true;
}

// The tail must begin with a slash, since it is appended straight to the executable's directory.
// The path is written before the directory is tried, so after a failure it holds the attempted
// name and only the result tells whether it can be used.
bool iis_pkg_dir(const char* tail, std::string* path, const char* error) {
  ZKTR_ENTRY("iis_configuration_mng_c::iis_pkg_dir");
  const char* exe = mix_n::get_exe_dir();
  path->assign(exe ? exe : "");
  path->append(tail);
  if (exe && iis_pkg_private_dir(*path)) return true;
  ZKTR_PRINT(TR_ERROR, "%s", error);
  return false;
}

}  // namespace

bool iis_configuration_mng_c::get_backup_path(std::string* path) {
  return iis_pkg_dir("/IISConfig", path, "Unable to create the IIS CONFIG default backup dir.\n");
}

bool iis_configuration_mng_c::get_restore_path(std::string* path) {
  return iis_pkg_dir("/IISConfig/RestoreDir", path, "Unable to create the IIS CONFIG default restore dir.\n");
}

// Must run before compress(), uncompress() and _remove_work_files(), which take the folder and
// archive names from here. For scenario 3 at time 1700000000 the base is "3_1700000000", the
// folder "<dir>/3_1700000000" and the archive "<dir>/3_1700000000.zkgz".
bool iis_configuration_mng_c::initialize(uint32_t scenario, bool backing_up) {
  ZKTR_ENTRY("iis_configuration_mng_c::initialize");
  scenario_id = int32_t(scenario);
  backup_mode = backing_up ? 1 : 0;
  std::string dir;
  if (!(backing_up ? get_backup_path(&dir) : get_restore_path(&dir))) return false;
  ZKTR_PRINT(TR_DEBUG, "IIS CONFIG Work directory: [%s].\n", dir.c_str());
  if (backing_up) {
    time_stamp = uint64_t(plat::wall_time_s());
  } else {
    // A restore takes its stamp from the packages already in the restore directory; zero means
    // that none was found for the scenario.
    sps_config_mng_c::initialize_last_timestamp(scenario, dir, &time_stamp);
    if (time_stamp == 0) {
      ZKTR_PRINT(TR_WARNING, "No IIS CONFIG file found for restoration of scenario [%u].\n", scenario);
      return false;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "IIS CONFIG time stamp = %llu \n", static_cast<unsigned long long>(time_stamp));
  const std::string base = std::to_string(scenario) + "_" + std::to_string(time_stamp);
  const std::string work = dir + "/" + base;
  // The names are streams that are appended to, so each is emptied first; otherwise a second
  // initialize() would add its names to the old ones.
  file_base_name.truncate(0);
  file_base_name << base.c_str();
  config_folder.truncate(0);
  config_folder << work.c_str();
  archive_path.truncate(0);
  archive_path << (work + ".zkgz").c_str();
  // Both modes need the folder: a backup packs from it and a restore unpacks into it.
  if (!iis_pkg_private_dir(work)) {
    ZKTR_PRINT(TR_ERROR, "IIS CONFIG path [%s] doesn't exist and can't be created.\n", work.c_str());
    return false;
  }
  return true;
}

// An empty path is filled with the default archive name, so the caller learns where the package
// went; a path already set is used as the target instead.
bool iis_configuration_mng_c::compress(std::string* path) {
  ZKTR_ENTRY("iis_configuration_mng_c::compress");
  if (!config_folder.length()) return false;
  if (path->empty()) *path = archive_path.c_str();
  zlib_zk_c zk;
  if (!zk.compress_dir(config_folder.c_str(), path->c_str())) return false;
  ::chmod(path->c_str(), 0600);
  return true;
}

bool iis_configuration_mng_c::uncompress() {
  ZKTR_ENTRY("iis_configuration_mng_c::uncompress");
  // The master's package: the unpack refuses members that leave the folder.
  zlib_zk_c zk;
  if (config_folder.length() && archive_path.length() &&
      zk.uncompress_dir(archive_path.c_str(), config_folder.c_str()))
    return true;
  ZKTR_PRINT(TR_ERROR, "IIS CONFIG Failed to uncompress [%s] to [%s].\n", archive_path.c_str() ? archive_path.c_str() : "",
             config_folder.c_str() ? config_folder.c_str() : "");
  return false;
}

// After a backup the archive stays, being the result; after a restore both the folder and the
// archive go. Errors are dropped, so cleaning up cannot fail the caller.
void iis_configuration_mng_c::_remove_work_files() {
  if (!config_folder.length()) return;
  std::error_code ec;
  fs::remove_all(config_folder.c_str(), ec);
  if (!backup_mode && archive_path.length()) fs::remove(archive_path.c_str(), ec);
}
