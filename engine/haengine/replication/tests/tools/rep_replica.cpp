// A replica of scenario 12 in a process of its own, for the tests that send
// it files over a real connection: the router of one host of the tree
// 1 -> {2 -> {4}, 3} (root directory 0 at "C:/r<host>"), whose parent
// connection takes the replication connection of whoever connects.
//
//   rep_replica -p PORT -h HOST [--stopped] [--state N] [--session ID] [--run-answer yes|no|none]
//               [--engine-config]
//
// Files land below $HA_HOST_ROOT: the spool in tmp/spool/12_<host>, the
// configuration in cfg (with --engine-config in "C:/cfg", drives/C/cfg, named
// as an engine's settings name it), what the placement refuses in tmp/recv_*/12. The
// trace goes to standard output. --stopped raises a critical error first (the
// scenario is stopping). --state and --session set the scenario state and the
// synchronisation session the replica reports. "Stop" stops it and is
// answered; "Run" is answered as --run-answer says (yes by default; none:
// never). Every executed "Run" or "Stop" prints "COMMAND" with its values.
// Ready (sd_notify "READY=1") once it listens; ends on SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_root.h"
#include "platform/scm.h"
#include "replication/rep_router.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_text.h"
#include "tlog/zktr_api.h"
#include "transport/ack.h"
#include "transport/z_command.h"
#include "transport/z_connection_manager.h"
#include "transport/zknet_receiver_manager.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "transport/zknet_thread_pool.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace {

class replica_router_c : public rep_router_c {
 public:
  replica_router_c(uint64_t host, std::string config_dir) : rep_router_c(12, host), _config_dir(std::move(config_dir)) {}
  void on_new_command(uint64_t, z_command_c* command) override {
    std::unique_ptr<z_command_c> own(command);
    const int32_t type = command->get_type();
    if (command->is_answer() || (type != z_cmd::run && type != z_cmd::stop)) return;
    z_data_c* d = command->data();
    utl_stream_c text;
    std::string line = std::string("COMMAND ") + z_command_c::name_by_type(type);
    for (const char* name : {"Reason", "started_by", "host", "unique_id", "disk_topology"})
      if (d && d->get_generic_value(name, text)) line += std::string(" ") + name + "=" + (text.c_str() ? text.c_str() : "");
    unsigned int id = 0;
    int sync_type = 0;
    long long cache = 0;
    bool oob = false;
    if (d && d->get_generic_value("ID", id)) line += " ID=" + std::to_string(id);
    if (d && d->get_generic_value("sync_type", sync_type)) line += " sync_type=" + std::to_string(sync_type);
    if (d && d->get_generic_value("StatCache", cache)) line += " StatCache=" + std::to_string(cache);
    if (d && d->get_generic_value("out_of_band_sync", oob)) line += std::string(" out_of_band_sync=") + (oob ? "1" : "0");
    ptr_string_list_c types;
    if (d && d->get_generic_value("system_type_list", types)) {
      line += " system_type_list=";
      for (uint64_t i = 0; i < types.num(); ++i) {
        if (i == 0)
          types.first();
        else
          types.next();
        const char* t = types.get_current_name();
        line += std::string(i ? "," : "") + (t ? t : "");
      }
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    bool result = true;
    if (type == z_cmd::stop) {
      stats.set_state(scenario_stats_c::st_stop, false);
    } else {
      if (run_answer == "none") return;
      result = run_answer == "yes";
      stats.set_session_id(id);
      stats.set_state(result ? scenario_stats_c::st_running : scenario_stats_c::st_stop, false);
    }
    std::unique_ptr<z_command_c> answer(command->create_answer(command->from_id()));
    if (!answer) return;
    answer->data()->add_generic_value("Result", result);
    send_command(*answer);
  }
  std::string run_answer = "yes";
  // Kept until the end, so that the test finds every received file in the spool.
  void on_new_file(uint64_t, z_spool_file_c* file) override {
    std::lock_guard<std::mutex> l(_m);
    _kept.push_back(file);
  }
  void release_kept() {
    std::lock_guard<std::mutex> l(_m);
    for (z_spool_file_c* f : _kept) f->release();
    _kept.clear();
  }
  void _notify(const char* id, const std::vector<std::string>&) override {
    std::printf("NOTIFY %s\n", id);
    std::fflush(stdout);
  }
  void _get_config_dir(char* buffer) override { std::snprintf(buffer, 4096, "%s", _config_dir.c_str()); }

 private:
  std::string _config_dir;
  std::mutex _m;
  std::vector<z_spool_file_c*> _kept;
};

class parent_side_c : public z_connection_manager_c {
 public:
  explicit parent_side_c(z_receiver_c* receiver) : _receiver(receiver) {}
  ~parent_side_c() override { receiver_manager()->wait_for_handshakes(); }
  z_receiver_c* _on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c&, bool*) override {
    return _receiver;
  }

 private:
  z_receiver_c* _receiver;
};

void told_listening(uint16_t) { plat::scm::notify_systemd("READY=1"); }

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  uint64_t host = 0;
  bool stopped = false;
  int state = scenario_stats_c::st_running;
  uint32_t session = 0;
  std::string run_answer = "yes";
  bool engine_config = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-p") && i + 1 < argc)
      port = static_cast<uint16_t>(std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "-h") && i + 1 < argc)
      host = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--stopped"))
      stopped = true;
    else if (!std::strcmp(argv[i], "--state") && i + 1 < argc)
      state = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--session") && i + 1 < argc)
      session = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (!std::strcmp(argv[i], "--run-answer") && i + 1 < argc)
      run_answer = argv[++i];
    else if (!std::strcmp(argv[i], "--engine-config"))
      engine_config = true;
  }
  if (!port || (host != 2 && host != 3)) {
    std::fprintf(stderr, "usage: rep_replica -p PORT -h 2|3 [--stopped]\n");
    return 2;
  }
  // SIGTERM is taken by sigwait below, on no other thread.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  zktr_set_verbose(1);
  setvbuf(stdout, nullptr, _IOLBF, 0);  // the test reads the trace while the process runs
  zknet_init_c network;
  z_command_c::init(nullptr);
  scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  using namespace router_test;
  const std::string dirs = root_dir(host == 2 ? "C:/r2" : "C:/r3");
  const std::string text = scenario(node(1, node(2, node(4, ""), false, host == 2 ? dirs : "") +
                                                node(3, "", false, host == 3 ? dirs : "")));
  auto* tree_text = new mixed_vkf_xml_tree_c();
  if (!tree_text->load_from_text(text.c_str())) return 3;
  scenario_conf_c conf(tree_text);
  conf._build_host_tree(nullptr);
  const std::string config_dir = engine_config ? "C:/cfg" : plat::host_root() + "/cfg";
  plat::make_dirs(engine_config ? plat::host_root() + "/drives/C/cfg" : config_dir);
  int status = 0;
  {
    auto router = std::make_unique<replica_router_c>(host, config_dir);
    router->set_conf(&conf);
    if (!router->init_router()) return 4;
    router->run_answer = run_answer;
    router->stats.set_session_id(session);
    router->stats.set_state(state, false);
    if (stopped) router->_on_error(zknet_device_not_ready);
    {
      parent_side_c parent(router->receiver());
      std::thread accepting([&] {
        if (!parent.receiver_manager()->start_accept(port, told_listening)) status = 5;
      });
      int sig = 0;
      sigwait(&term, &sig);
      parent.receiver_manager()->_interrupt();
      accepting.join();
    }
    // Nothing is routed while the parent link goes, nor once the router goes:
    // its executor reads the parent connection and calls this object.
    rep_router_c::remove_executor(rep_router_c::replicator_pool, router->thread_provider());
    router->papa()->clear_papa_connection(true);
    router->release_kept();
  }
  zknet_ack_processor_c::forget_settings();
  // The transport's threads end before the program does.
  zknet_thread_pool_c::shut_down();
  return status;
}
