/*
 * Finds the likeliest reason that capture could not start and returns its message code with the
 * values for the text. The checks run from general to specific and the first hit wins: filter
 * manager, daemon build, the volume names of the roots, then the spool. CR00018, without values,
 * is left when none applies.
 */
#include "service/capture_failure.h"

#include <cctype>

#include "fltlib/fltlib.h"
#include "platform/capture_protocol.h"
#include "platform/engine_version.h"
#include "platform/host_root.h"
#include "platform/volumes.h"

namespace capture_failure_n {
namespace {

// "C:" of a drive path; empty for a host path or a volume GUID path.
std::string drive_of(const std::string& path) {
  // "c:\data" gives "C:", so the drive compares and prints the same in either case.
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])))) + ":";
  return {};
}

bool is_volume_path(const std::string& path) {
  return path.rfind("\\\\?\\Volume{", 0) == 0 || path.rfind("Volume{", 0) == 0;
}

// The daemon journals a volume by its name: a drive needs one in the table.
bool has_volume_name(const std::string& drive) {
  const std::string dir = plat::volume_dir(drive);
  return !dir.empty() && !plat::volume_mounted_at(dir).empty();
}

}  // namespace

capture_failure_s cause(const std::vector<std::string>& roots, const std::string& spool) {
  uint32_t instances = 0;
  // A failed call counts only when a failure text exists too; otherwise the later checks go on.
  if (plat::FilterGetInstanceCount(u"vaze", &instances) < 0 && !plat::filter_failure_text().empty())
    return {"CR00020", {plat::filter_manager_socket(), plat::host_root()}};
  // A daemon of another build: both builds named.
  plat::filter_port_t port = nullptr;
  if (plat::FilterConnectCommunicationPort(plat::capture::port_name, 0, nullptr, 0, nullptr, &port) >= 0) {
    std::string daemon;
    const bool told = plat::capture_daemon_version(port, &daemon, 10000) >= 0;
    plat::FilterClosePort(port);
    // A daemon that gives no version is not taken for another build.
    if (told && !daemon.empty() && daemon != plat::builtin_engine_version)
      return {"CR00092", {daemon, plat::builtin_engine_version}};
  }
  const std::string table = plat::host_path(plat::volumes_file_name);
  for (const std::string& root : roots) {
    const std::string drive = drive_of(root);
    if (drive.empty() || has_volume_name(drive)) continue;
    const std::string dir = plat::volume_dir(drive);
    return {"CR00021", {drive, root, table, dir.empty() ? "<the drive's directory>" : dir}};
  }
  const std::string spool_drive = drive_of(spool);
  // A volume path passes as it is; "/var/spool" has neither that form nor a drive, so it gives
  // CR00022.
  if (!is_volume_path(spool) && (spool_drive.empty() || !has_volume_name(spool_drive)))
    return {"CR00022", {spool}};
  return {"CR00018", {}};
}

}  // namespace capture_failure_n
