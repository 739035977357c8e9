// z_sender: sends one named command to an engine and prints the answer or the
// refusal. Exit status: 0 answered, 1 refused, 2 failed, 3 unknown command.
//
//   z_sender 127.0.0.1 25000 None [prod=0] [cfg=1] [host=1] [from=1] [force=1] [to=3] [Key=Value ...]
// to: the host of the scenario's tree that executes the command (default: host);
// from and force: the connect data's "FrmId" and "Force"; xml=<items/>: items of the command's tree.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host_root.h"
#include "service/z_sender_client.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_thread_pool.h"
#include "utl/config.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: z_sender <ip> <port> <command> [prod=N] [cfg=N] [host=N] [from=N] [force=0|1] [to=N] [Key=Value ...]\n");
    return 2;
  }
  cfg_file_c cfg;
  cfg.read_this(plat::host_path("haengine.cfg").c_str(), nullptr, true);
  z_command_c::init(&cfg);
  zknet_init_c init;
  char* end = nullptr;
  const unsigned long port = std::strtoul(argv[2], &end, 10);
  if (!*argv[2] || *end || port == 0 || port > 65535) {
    std::fprintf(stderr, "z_sender: bad port %s\n", argv[2]);
    return 2;
  }
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_management;
  std::vector<std::pair<std::string, std::string>> values;
  uint64_t recipient = 0;
  for (int i = 4; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (!eq) {
      std::fprintf(stderr, "z_sender: expected Key=Value, got %s\n", argv[i]);
      return 2;
    }
    std::string key(argv[i], eq - argv[i]);
    const char* value = eq + 1;
    if (key == "prod") cd.prod = static_cast<int32_t>(std::strtol(value, nullptr, 10));
    else if (key == "cfg") cd.cfg_id = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    else if (key == "host") cd.host_id = std::strtoull(value, nullptr, 10);
    else if (key == "from") cd.from_id = std::strtoull(value, nullptr, 10);
    else if (key == "force") cd.force = std::strtoul(value, nullptr, 10) != 0;
    else if (key == "to") recipient = std::strtoull(value, nullptr, 10);
    else values.emplace_back(key, value);
  }
  std::string out;
  const z_sender_n::result_t r = z_sender_n::send_named_command(argv[1], static_cast<uint16_t>(port), cd, argv[3],
                                                                values, out, recipient);
  std::printf("%s\n", out.c_str());
  // The transport's worker threads end before the program does.
  zknet_thread_pool_c::shut_down();
  return static_cast<int>(r);
}
