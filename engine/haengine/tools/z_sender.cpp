// z_sender: sends one named command to an engine and prints the answer or the
// refusal. Exit status: 0 answered, 1 refused, 2 failed, 3 unknown command.
//
//   z_sender 127.0.0.1 25000 None [prod=0] [cfg=1] [host=1] [from=1] [force=1] [to=3] [Key=Value ...]
// to: the host of the scenario's tree that executes the command (default: host);
// from and force: the connect data's "FrmId" and "Force"; xml=<items/>: items of the command's tree.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "client_checks.h"
#include "platform/host_root.h"
#include "service/z_sender_client.h"
#include "transport/engine_proof.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_thread_pool.h"
#include "utl/config.h"
#include "utl/stream.h"

namespace {

const char* const help_text =
    "usage: z_sender <ip> <port> <command> [prod=N] [cfg=N] [host=N] [from=N] [force=0|1] [to=N] [Key=Value ...]\n"
    "Sends one command to an engine and prints its answer (\"Answer 0\" and the answer's XML) or why not.\n"
    "  <ip> <port>   the engine's address and port (the port it was started with, haengine -p)\n"
    "  <command>     the command's name as in the engine's command table, any case: None, Run, Stop,\n"
    "                Synchronize, GetScenarioState, GetAllStates, GetScenarioInfo, ...\n"
    "  prod=N        the kind of connection: 0 management (the default; meets the engine's logon gate),\n"
    "                1 a host of a scenario (the scenario's own commands: Run, Stop, Synchronize,\n"
    "                GetScenarioState), 8 loose management, ...\n"
    "  cfg=N         the scenario's id (\"ScenarioID\"; the N of the file config_<port>/N_1.vkf)\n"
    "  host=N        the host of the scenario the connection speaks for (1: the scenario's master,\n"
    "                the 1 of N_1.vkf)\n"
    "  to=N          the host of the scenario's tree that executes the command (default: host), e.g.\n"
    "                to=2 for the replica's own GetScenarioState through its master\n"
    "  from=N        the connect data's \"FrmId\"; force=0|1 its \"Force\"\n"
    "  logon=SPN     logs the connection on first (\"Negotiate\" with the caller's own Kerberos ticket,\n"
    "                KRB5CCNAME) to the engine's service name, e.g. QVKeldraneTDXEngine/host.example:25000;\n"
    "                a logon without full rights is refused\n"
    "  Key=Value     a value of the command (e.g. Type=0 MD5=false IsSync=true of Synchronize);\n"
    "                xml=<items/> adds items to the command's tree\n"
    "  data.Key=Value a value whose key is one of the names above (data.host=domain-c7: the value \"host\")\n"
    "  stdin=Key     the value of Key (or of one of the names above) is the next line of standard input:\n"
    "                a password kept off the command line, which every user of the host can read\n"
    "  -h, --help    this text\n"
    "Environment:\n"
    "  HA_HOST_ROOT  the host root it runs over (default: the program's directory): its haengine.cfg\n"
    "                is read and, for prod=1, its secrets/deployment.key proves the client belongs to the\n"
    "                deployment (run it over the master's host root, or one holding a copy of that file)\n"
    "Exit status: 0 answered, 1 refused, 2 failed (nothing listens, no deployment secret, no answer),\n"
    "3 unknown command.\n";

// A value's longest line on standard input.
constexpr size_t max_stdin_line = 65536;

// The next line of standard input without its line end; none at its end or past the bound.
std::optional<std::string> stdin_line() {
  std::string line;
  for (int c; (c = std::getchar()) != EOF && c != '\n';) {
    if (line.size() == max_stdin_line) return std::nullopt;
    line.push_back(char(c));
  }
  if (line.empty() && std::feof(stdin)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Connections of a scenario's host prove the client with the deployment secret.
bool proves(const z_connect_data_c& cd) {
  utl_stream_c text;
  return cd.to_string(text, false) && engine_proof_n::wanted(text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
      std::fputs(help_text, stdout);
      return 0;
    }
  if (argc < 4) {
    std::fprintf(stderr, "usage: z_sender <ip> <port> <command> [prod=N] [cfg=N] [host=N] [from=N] [force=0|1] [to=N] [Key=Value ...]\n"
                         "z_sender --help says what each means\n");
    return 2;
  }
  cfg_file_c cfg;
  cfg.read_this(plat::host_path("haengine.cfg").c_str(), nullptr, true);
  z_command_c::init(&cfg);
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
  z_sender_n::logon_s logon;
  for (int i = 4; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (!eq) {
      // A bare number is most often the scenario, which is cfg=N.
      const bool number = *argv[i] && std::strspn(argv[i], "0123456789") == std::strlen(argv[i]);
      std::fprintf(stderr, "z_sender: expected Key=Value, got %s%s%s%s\n", argv[i],
                   number ? " (a scenario is chosen with cfg=" : "", number ? argv[i] : "", number ? ")" : "");
      return 2;
    }
    std::string key(argv[i], eq - argv[i]);
    const char* value = eq + 1;
    std::optional<std::string> read;
    if (key == "stdin") {
      if (!*value) {
        std::fprintf(stderr, "z_sender: stdin= names no key (stdin=db_password reads that value's line)\n");
        return 2;
      }
      read = stdin_line();
      if (!read) {
        std::fprintf(stderr, "z_sender: stdin=%s: standard input has no line for it (at most %zu bytes)\n", value,
                     max_stdin_line);
        return 2;
      }
      key = value;
      value = read->c_str();
    }
    if (key == "prod") cd.prod = static_cast<int32_t>(std::strtol(value, nullptr, 10));
    else if (key == "cfg") cd.cfg_id = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    else if (key == "host") cd.host_id = std::strtoull(value, nullptr, 10);
    else if (key == "from") cd.from_id = std::strtoull(value, nullptr, 10);
    else if (key == "force") cd.force = std::strtoul(value, nullptr, 10) != 0;
    else if (key == "to") recipient = std::strtoull(value, nullptr, 10);
    else if (key == "logon") logon.target = value;
    // A data key that is one of the names above ("data.host=...").
    else if (key.rfind("data.", 0) == 0) values.emplace_back(key.substr(5), value);
    else values.emplace_back(key, value);
  }
  if (proves(cd)) {
    if (const std::string why = client_checks_n::missing_secret(); !why.empty()) {
      std::printf("Failed: %s\n", why.c_str());
      return 2;
    }
  }
  std::string out;
  z_sender_n::result_t r;
  {
    zknet_init_c init;
    r = z_sender_n::send_named_command(argv[1], static_cast<uint16_t>(port), cd, argv[3], values, out, recipient,
                                       logon.target.empty() ? nullptr : &logon);
  }
  // A refused connection is told apart from an engine that does not answer.
  if (r == z_sender_n::failed)
    if (const std::string why = client_checks_n::nothing_listens(argv[1], static_cast<uint16_t>(port),
                                                                 std::chrono::milliseconds(2000));
        !why.empty())
      out = "Failed: " + why;
  std::printf("%s\n", out.c_str());
  // The transport's worker threads end before the program does.
  zknet_thread_pool_c::shut_down();
  return static_cast<int>(r);
}
