// Values of the shadow-copy commands through the executor: the first byte
// picks the command (low bits) and which of "ID" (0x10) and "Directory"
// (0x20) it carries, the rest is
// "<id>\n<directory>". Whatever the values, nothing outside the snapshot
// database changes, and a missing value is answered without "Result".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "executor/rep_comm_exec.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/sys_info.h"

namespace {

// Runs one shadow-copy command per input against a scratch host root and checks the answer and
// some marker files. LLVMFuzzerInitialize builds the root once and keeps its path here; each run
// points the host root at it, executes the command, then puts the process-wide settings back. The
// scratch tree is not rebuilt between inputs, so changes made by one command are there for the
// next.
std::string vss_commands_scratch;

// lstat does not follow links, so a symbolic link counts as present even when its target is gone.
bool present(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vss_commands_fuzz_XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  vss_commands_scratch = tmpl;
  plat::make_dirs(vss_commands_scratch + "/drives/C/mnt");
  plat::make_dirs(vss_commands_scratch + "/vss");
  plat::make_dirs(vss_commands_scratch + "/snap_db");
  std::ofstream(vss_commands_scratch + "/" + plat::volumes_file_name) << "C: = drives/C\n";
  std::ofstream(vss_commands_scratch + "/volume_facts.cfg") << "C: vss=software\n";
  std::ofstream(vss_commands_scratch + "/snap.cfg") << "SnapshotDBPath = " << vss_commands_scratch << "\n";
  // Sits one level above snap_db: an "ID" of "../x", put into a record path like the one below,
  // would lead here.
  std::ofstream(vss_commands_scratch + "/x.xml") << "outside";
  std::ofstream(vss_commands_scratch + "/drives/C/keep") << "outside";
  std::ofstream(vss_commands_scratch + "/snap_db/{00000000-0000-0000-0000-000000000001}.xml")
      << "<SnInf ScId=\"1\" SnId=\"{00000000-0000-0000-0000-000000000001}\" SnType=\"2\" SnSetId=\"{A}\"/>";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  // Covers a driver that calls only the test function.
  if (vss_commands_scratch.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  static const int32_t types[] = {z_cmd::get_vss_snapshots_info, z_cmd::expose_vss_snapshot,
                                  z_cmd::delete_vss_snapshot, z_cmd::mount_vss_snapshot,
                                  z_cmd::unmount_vss_snapshot};
  // Values 5 to 7 wrap to the first three commands. A first byte of 0x36 gives 6 % 5 = 1, expose,
  // with both values present.
  const int32_t type = types[(data[0] & 0x7) % 5];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nl = rest.find('\n');
  // Without a newline the whole rest is the id and the directory is empty. Both are passed on as C
  // strings, so a NUL cuts them short.
  const std::string id = rest.substr(0, nl);
  const std::string directory = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
  const bool has_id = data[0] & 0x10, has_directory = data[0] & 0x20;

  plat::set_host_root(vss_commands_scratch);
  // The version is process-wide, so it is saved here and restored after the block.
  const int os = sys_info_n::os_ver();
  sys_info_n::set_os_ver(1001);
  {
    // The block ends the lives of the configuration and the command before the OS version and host
    // root are put back.
    cfg_file_c cfg;
    if (!cfg.read_this((vss_commands_scratch + "/snap.cfg").c_str(), nullptr, true)) std::abort();
    z_command_c c(type, 'R', 0);
    c.set_from_id(5);
    if (has_id) c.data()->add_generic_value("ID", id.c_str());
    if (has_directory) c.data()->add_generic_value("Directory", directory.c_str());
    z_command_c* answer = nullptr;
    rep_comm_exec_n::execute(c, &answer);
    if (!answer) std::abort();
    bool result = false;
    const bool has_result = answer->data()->get_generic_value("Result", result);
    const bool needs_directory = type == z_cmd::mount_vss_snapshot || type == z_cmd::expose_vss_snapshot;
    // Delete and unmount need only "ID", while mount and expose need "Directory" too. A mount with
    // just the 0x10 flag must therefore come back without "Result"; the snapshot listing is
    // exempt.
    if (type != z_cmd::get_vss_snapshots_info && (!has_id || (needs_directory && !has_directory)) && has_result)
      std::abort();
    delete answer;
  }
  sys_info_n::set_os_ver(os);
  plat::set_host_root("");
  if (!present(vss_commands_scratch + "/x.xml") || !present(vss_commands_scratch + "/drives/C/keep") || !present(vss_commands_scratch + "/snap.cfg"))
    std::abort();
  return 0;
}
