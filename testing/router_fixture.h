// A router of scenario 12 on host 2 of the tree 1 -> {2 -> {4, 5}, 3}, with
// the notifications and the executed commands and files recorded.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "scenario_text.h"
#include "wall_seconds.h"
#include "replication/rep_router.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_conf/vkf_index_tables.h"
#include "transport/transport_env.h"
#include "transport/z_command.h"
#include "utl/config.h"

namespace router_test {

struct note_s {
  std::string id;
  std::vector<std::string> params;
};

class test_router_c : public rep_router_c {
 public:
  test_router_c(uint32_t id, uint64_t host) : rep_router_c(id, host) {}
  ~test_router_c() override {
    remove_executor(replicator_pool, thread_provider());
    // The senders leave their pools while this object is whole: a command
    // sender's run asks the router's (virtual) clock.
    clear_router(false);
    end_parent_callbacks();
  }

  void on_new_command(uint64_t, z_command_c* command) override {
    if (on_command) on_command(*command);
    {
      std::lock_guard<std::mutex> l(m);
      executed.push_back(command->get_type());
    }
    cv.notify_all();
    delete command;
  }
  // General commands this host ran.
  void on_host_command(z_command_c& command, z_command_c**) override { host_commands.push_back(command.get_type()); }
  void on_new_file(uint64_t, z_spool_file_c* file) override {
    {
      std::lock_guard<std::mutex> l(m);
      files.push_back(file->kind());
      file_holders.push_back(file->holders());
    }
    cv.notify_all();
    file->release();
  }
  void _notify(const char* id, const std::vector<std::string>& params) override {
    {
      std::lock_guard<std::mutex> l(m);
      notes.push_back({id, params});
    }
    if (on_note) on_note(id);
  }
  void _get_config_dir(char* buffer) override { strcpy(buffer, config_dir.c_str()); }
  // The test's own list, not owned.
  std::shared_ptr<system_state_snapshot_management_c> _sys_state_snapshots() override {
    return {std::shared_ptr<void>(), snapshots};
  }
  bool _is_switched_over_vm_running(scenario_conf_c&) override {
    ++vm_checks;
    return vm_running;
  }

  size_t count_notes(const std::string& id) {
    std::lock_guard<std::mutex> l(m);
    size_t n = 0;
    for (auto& note : notes) n += note.id == id;
    return n;
  }
  // Waits until the pool has run that many commands and files.
  void wait_for(size_t commands, size_t file_count) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return executed.size() >= commands && files.size() >= file_count; });
  }
  void detach_from_pool() { remove_executor(replicator_pool, thread_provider()); }

  router_spool_c* spool() { return _spool; }
  std::function<void(z_command_c&)> on_command;
  std::function<void(const std::string&)> on_note;  // on the notifying thread
  std::string config_dir = "/cfgdir";
  wall_step_c now;  // the installed test clock's wall clock
  system_state_snapshot_management_c* snapshots = nullptr;
  bool vm_running = false;
  int vm_checks = 0;
  std::mutex m;
  std::condition_variable cv;
  std::vector<int32_t> executed;
  std::vector<int32_t> host_commands;
  std::vector<int32_t> files;
  std::vector<uint32_t> file_holders;
  std::vector<note_s> notes;
};

class router_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    z_command_c::init(nullptr);
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  }
  void TearDown() override {
    router.reset();
    conf.reset();
    host_root_fixture::TearDown();
  }
  // A started router on host 2 whose pool task the test runs by hand.
  void start(const std::string& text = tree(), uint64_t host_index = 2, bool by_hand = true) {
    auto* t = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(t->load_from_text(text.c_str()));
    conf = std::make_unique<scenario_conf_c>(t);
    conf->_build_host_tree(nullptr);
    router = std::make_unique<test_router_c>(12, host_index);
    if (by_hand) router->detach_from_pool();
    router->set_conf(conf.get());
    ASSERT_TRUE(router->init_router());
  }
  // Runs the router's queue on this thread until it is empty.
  void drain() {
    uint32_t wait = 0;
    while (router->thread_provider()->has_waiting_tasks(&wait)) router->thread_provider()->execute_task();
  }
  size_t to_parent() { return router->papa()->command_sender()->queued(); }

  // A listening side a test stops is its own (transport_env.h).
  transport_env_s transport;
  transport_env_scope_c transport_scope{transport};
  std::unique_ptr<scenario_conf_c> conf;
  std::unique_ptr<test_router_c> router;
};

}  // namespace router_test
