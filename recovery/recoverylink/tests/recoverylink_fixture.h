// The connector's test fixture: the library as the wizard uses it: librecoverylink.so loaded by name, its
// nine exports bound by name, against a test peer that answers 79 and 120 as
// the engine's receiver of general commands would, and the firewall tool's
// stand-in started under the simulated X: drive.
#pragma once
#include <dlfcn.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <sstream>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine_accept.h"
#include "host_root_fixture.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/process.h"
#include "recoverylink/link_answers.h"
#include "recoverylink/recoverylink.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_file.h"
#include "scripted_engine_listener.h"
#include "stats/sync_stats.h"
#include "stats/sync_stats_holder.h"
#include "text_files.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/tree_links.h"
#include "utl/xml_item.h"
#include "wait_for.h"
#include "winpe/kit.h"

namespace recoverylink_test {

// The nine exports, bound as the wizard binds them.
struct exports_s {
  void* lib = nullptr;
  bool (*initialize)() = nullptr;
  bool (*uninitialize)() = nullptr;
  uint32_t (*disable_firewall)(bool, int32_t) = nullptr;
  uint32_t (*launch_engine)(bool, const char16_t*, recoverylink_process_t*) = nullptr;
  uint32_t (*terminate_engine)(recoverylink_process_t) = nullptr;
  bool (*get_tdx_engine_version)(int32_t*, int32_t*, int32_t*, int32_t*, char16_t*) = nullptr;
  bmr_scenario_stats_s* (*pull_progress_status)() = nullptr;
  bmr_scenario_stats_s* (*pull_progress_status_ex)(const char*) = nullptr;
  void (*destroy_scenario_stats)(bmr_scenario_stats_s**) = nullptr;
};

template <class F>
inline void bind(void* lib, const char* name, F*& out) {
  out = reinterpret_cast<F*>(::dlsym(lib, name));
}

// The answers the peer gives: 79's values, 120's "Stats" item (null: none).
struct script_s {
  std::mutex m;
  std::string version = "2.10.0.77";
  std::string full = "Engine 2.10.0.77";
  bool refuse = false;
  std::function<std::unique_ptr<xml_item_c>()> stats;
};

class engine_peer_c : public z_receiver_c {
 public:
  explicit engine_peer_c(script_s& s) : z_receiver_c(1, z_connect_data_c::prod_management, 0, false), _s(s) {
    set_logon_gate(false);
  }
  ~engine_peer_c() override { shutdown(); }
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    if (answer) *answer = nullptr;
    if (command.is_answer() || !answer) return true;
    ++commands;
    std::lock_guard<std::mutex> l(_s.m);
    *answer = command.create_answer(command.from_id());
    if (!*answer) return true;
    z_data_c& d = *(*answer)->data();
    if (_s.refuse) {
      d.add_generic_value("ret_code", 5);
      d.add_generic_value("permissions", 0);
    } else if (command.get_type() == z_cmd::get_host_engine_information) {
      d.add_generic_value("engine_version", _s.version.c_str());
      d.add_generic_value("engine_version_full_string", _s.full.c_str());
    } else if (command.get_type() == z_cmd::bmr_get_status) {
      int id = -1;
      scenario_ids += command.data()->get_generic_value("ScenarioID", id) && id == 0;
      xml_item_c* gen = d._get_generic_node();
      if (_s.stats && gen) {
        generic_links_n::link_before(_s.stats().release(), gen, nullptr);
      }
    }
    return true;
  }
  std::atomic<int> commands{0};
  std::atomic<int> scenario_ids{0};

 private:
  script_s& _s;
};

// Accepts connections on a port of its own (or the one asked) until stopped.
class peer_listener_c : public ha_test::scripted_engine_listener_c<engine_peer_c, script_s> {
 public:
  using scripted_engine_listener_c::scripted_engine_listener_c;
  int commands() {
    int n = 0;
    each_peer([&](engine_peer_c& p) { n += p.commands; });
    return n;
  }
};

class recoverylink : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    _cwd = std::filesystem::current_path().string();
    // The programs the library starts inherit the environment, the host root with it.
    if (const char* was = ::getenv(plat::host_root_env)) _env_root = was;
    ::setenv(plat::host_root_env, plat::host_root().c_str(), 1);
    // X: is Windows PE's drive: a directory of the host root.
    ha_test::write_text(plat::host_root() + "/volumes.cfg", "C: = drives/C\nX: = drives/X\n");
    plat::make_dirs(plat::host_root() + "/cwd/tdx");
    std::filesystem::current_path(plat::host_root() + "/cwd");
    x.lib = ::dlopen("librecoverylink.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(x.lib, nullptr) << ::dlerror();
    bind(x.lib, "initialize", x.initialize);
    bind(x.lib, "uninitialize", x.uninitialize);
    bind(x.lib, "disable_firewall", x.disable_firewall);
    bind(x.lib, "launch_engine", x.launch_engine);
    bind(x.lib, "terminate_engine", x.terminate_engine);
    bind(x.lib, "get_tdx_engine_version", x.get_tdx_engine_version);
    bind(x.lib, "pull_progress_status", x.pull_progress_status);
    bind(x.lib, "pull_progress_status_ex", x.pull_progress_status_ex);
    bind(x.lib, "destroy_scenario_stats", x.destroy_scenario_stats);
    ASSERT_TRUE(x.initialize && x.uninitialize && x.disable_firewall && x.launch_engine && x.terminate_engine &&
                x.get_tdx_engine_version && x.pull_progress_status && x.pull_progress_status_ex &&
                x.destroy_scenario_stats);
    ASSERT_TRUE(x.initialize());
  }
  void TearDown() override {
    if (x.uninitialize) x.uninitialize();
    // Loaded once for the process: what its statics hold stays theirs.
    std::filesystem::current_path(_cwd);
    if (_env_root.empty())
      ::unsetenv(plat::host_root_env);
    else
      ::setenv(plat::host_root_env, _env_root.c_str(), 1);
    host_root_fixture::TearDown();
  }
  void engine_port(uint16_t port) {
    ha_test::write_text(plat::host_root() + "/cwd/tdx/haengine.cfg", "Port = " + std::to_string(port) + "\n");
  }
  // A program placed at a Windows PE path.
  std::string place(const std::string& x_rel, const std::string& program) {
    const std::string at = plat::host_root() + "/drives/X/" + x_rel;
    plat::make_dirs(std::filesystem::path(at).parent_path().string());
    std::filesystem::create_symlink(program, at);
    return at;
  }
  exports_s x;
  std::string _cwd, _env_root;
};

// A "Stats" item as the engine writes it: master 1, replica 2 with two root
// directories; sync_state and the scenario's running state as asked.
inline std::unique_ptr<xml_item_c> stats_item(int32_t sync_state, bool running) {
  scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  auto* t = new mixed_vkf_xml_tree_c();
  using ha_test::repl_node;
  using ha_test::root_dir;
  EXPECT_TRUE(t->load_from_text(ha_test::scenario_file({}, "", repl_node(1, root_dir("C:/a", "1") + root_dir("C:/b", "2"),
                                                                        repl_node(2, root_dir("D:/a", "1") +
                                                                                          root_dir("D:/b", "2"))))
                                    .c_str()));
  auto conf = std::make_unique<scenario_conf_c>(t);
  conf->_build_host_tree(nullptr);
  conf->set_header(1, 0, 1, false);
  auto item = std::make_unique<xml_item_c>("Stats");
  {
    scenario_stats_c stats(7, 1);
    stats.init(conf.get(), nullptr);
    stats.set_state(running ? scenario_stats_c::st_running : scenario_stats_c::st_stop, false);
    sync_stats_c* sync = stats.get_sync_stats();
    EXPECT_NE(sync, nullptr);
    if (sync) {
      sync->set_state(sync_state);
      if (auto h = sync->holder()) {
        h->update_overall_data(2, 0, 2, 1000, false, "C:/a");
        h->file_sent(2, 0, "C:/a/x", 400, false);
        h->update_overall_data(2, 1, 1, 300, false, "C:/b");
      }
    }
    EXPECT_TRUE(stats.to_xml(item.get()));
  }
  item->set_attribute("scen_name", "Restore \xc3\xa9");
  item->set_attribute("master_host_name", "master.test");
  item->set_attribute("HostIndex", "2");
  scenario_conf_env().index_tables = nullptr;
  return item;
}

inline std::u16string u16(const char16_t* t) { return t ? std::u16string(t) : std::u16string(); }

}  // namespace recoverylink_test

