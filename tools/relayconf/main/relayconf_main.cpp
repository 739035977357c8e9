// relayconf: edits the NAT and proxy settings beside the engine and asks the
// engine running on this host to reload them.
//   relayconf -l -i <address> [-p <port>]   adds one NAT host (port 24000) and exits
//   relayconf                               the interactive shell
#include <cstddef>
#include <string>

#include "mtk/mix.h"
#include "relayconf/relayconf_shell.h"
#include "tlog/zktr_api.h"
#include "transport/z_command.h"
#include "transport/zknet_thread_pool.h"
#include "utl/cmd_line.h"
#include "utl/config.h"

int main(int argc, char** argv) {
  char reply[256];
  size_t size = sizeof reply;
  zktr_reparse_file(reply, size, nullptr);
  const char* dir = mix_n::get_exe_dir();
  cfg_file_c cfg;
  cfg.read_this(((dir ? std::string(dir) : std::string(".")) + "/haengine.cfg").c_str(), nullptr, true);
  z_command_c::init(&cfg);
  cmdl_init(static_cast<uint64_t>(argc), argv);
  int rc = 0;
  if (cmdl_has_option('l')) {
    rc = relayconf_n::set_nat_host_from_command_line();
  } else {
    relayconf_shell_c shell;
    shell.go();
  }
  cmdl_done();
  zknet_thread_pool_c::shut_down();
  return rc;
}
