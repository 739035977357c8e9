// The system-state tests' stand-ins: a scenario runtime that records what the
// worker and the manager send, and a fixture over the stand-in library with
// its own host root, program directory and process token.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_text.h"
#include "mtk/mix.h"
#include "platform/host_root.h"
#include "platform/reboot.h"
#include "platform/wintoken.h"
#include "scenario_services/sys_state_worker.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "wait_for.h"

namespace sys_state_test {

// Scenario 12: master 1 with replica 2; the scenario's own properties given
// after its id, the replica's inside its SpecificReplicaProps.
class conf_c {
 public:
  explicit conf_c(const std::string& scenario_props = "", const std::string& replica_props = "") {
    // The environment is filled before the scope is opened on it, and the scope is open before the
    // tree is loaded.
    env.index_tables = &builtin_vkf_index_tables();
    scope = std::make_unique<scenario_conf_env_scope_c>(env);
    const std::string specific = "<object label=\"SpecificReplicaProps\" id=\"150\">" + replica_props + "</object>";
    std::string text = router_test::scenario(router_test::node(1, router_test::node(2, specific)));
    const std::string id = "type=\"Number\"/>";
    // The scenario's properties go in directly behind the first element that ends in this marker;
    // later elements of type Number are not touched.
    text.insert(text.find(id) + id.size(), scenario_props);
    auto* tree = new mixed_vkf_xml_tree_c();
    // A constructor cannot use the ASSERT macros, which return from the function. ADD_FAILURE
    // marks the test as failed, shows the text that did not load, and lets construction go on.
    if (!tree->load_from_text(text.c_str())) ADD_FAILURE() << text;
    conf = std::make_unique<scenario_conf_c>(tree);
    conf->_build_host_tree(nullptr);
  }
  scenario_conf_c* get() { return conf.get(); }

 private:
  // Members are destroyed in reverse order: first the configuration, then the scope, last the
  // environment the scope was opened on. Reordering them would change that.
  scenario_conf_env_s env;
  std::unique_ptr<scenario_conf_env_scope_c> scope;
  std::unique_ptr<scenario_conf_c> conf;
};

// Holds the command as plain values, so a test can look at it after the command object itself has
// gone.
struct sent_s {
  uint32_t scenario_id;
  uint64_t host_index;
  int32_t type;
  std::string values;  // the command's values as text
};

// Serves as runtime and notifier in one: notifier() returns the object itself, so commands, files
// and notices end up in the same place. The lock guards each record made by the worker while the
// test may be reading; tests that read the vectors directly do so after the worker has ended.
class runtime_double_c : public system_state_runtime_i, public notifier_i {
 public:
  bool clear_queued_files(uint32_t, int32_t kind) override {
    std::lock_guard<std::mutex> l(m);
    // The kind is noted before the answer, so refused requests show up in the list too.
    cleared.push_back(kind);
    return can_clear;
  }
  bool send_command(uint32_t scenario_id, uint64_t host_index, z_command_c& command) override {
    utl_stream_c s;
    command.data()->save_to_stream(s, false);
    std::lock_guard<std::mutex> l(m);
    // The stream's text may be a null pointer, from which a std::string must not be built; an
    // empty string takes its place.
    commands.push_back({scenario_id, host_index, command.get_type(), s.c_str() ? s.c_str() : ""});
    return true;
  }
  bool send_file(const system_state_announcement_s& file, uint32_t) override {
    std::lock_guard<std::mutex> l(m);
    files.push_back(file);
    return true;
  }
  notifier_i& notifier() override { return *this; }
  // Keeps the id and a mark in place of the text, and adds no host. The positions of notices and
  // notice_hosts therefore agree only while the notices come through the other overload.
  void post(int64_t, uint64_t, const char* id, const std::vector<std::string>&) override {
    std::lock_guard<std::mutex> l(m);
    notices.push_back(std::string(id) + " (by id)");
  }
  void post(int64_t, uint64_t host_index, const message_c& message) override {
    std::lock_guard<std::mutex> l(m);
    notices.push_back(std::string(message.id()) + " " + message.text());
    notice_hosts.push_back(host_index);
  }
  size_t command_count() {
    std::lock_guard<std::mutex> l(m);
    return commands.size();
  }
  std::vector<std::string> ids() {
    std::lock_guard<std::mutex> l(m);
    std::vector<std::string> out;
    // Cuts at the first blank, which suits both forms of entry: "ER00288 some text" gives
    // "ER00288".
    for (const std::string& n : notices) out.push_back(n.substr(0, n.find(' ')));
    return out;
  }
  std::mutex m;
  bool can_clear = true;
  std::vector<int32_t> cleared;
  std::vector<sent_s> commands;
  std::vector<system_state_announcement_s> files;
  std::vector<std::string> notices;
  std::vector<uint64_t> notice_hosts;
};

// Builds the text with the same message class the worker posts, so a check holds whatever the
// catalogue's wording.
inline std::string text_of(const char* id, const std::vector<std::string>& params) {
  message_c m(id);
  for (const std::string& p : params) m << p.c_str();
  return m.text();
}

inline z_command_c answer_of(int32_t type) {
  z_command_c request(type, 'R', 1);
  // The id 41 is a recognisable value: the round trip of the answer text looks for it after
  // reading.
  request.set_id(41);
  std::unique_ptr<z_command_c> answer(request.create_answer(1));
  return *answer;
}

class stub_fixture : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    host_root_fixture::SetUp();
    // The variable belongs to the whole process, so its former value is kept for TearDown.
    if (const char* was = std::getenv(plat::host_root_env)) _env_root = was;
    ::setenv(plat::host_root_env, _root.c_str(), 1);
    // Widens byte by byte, which is right for an ASCII path only.
    const std::u16string prog = std::u16string(_root.begin(), _root.end()) + u"/haengine";
    mix_n::reset_exe_dir(prog.c_str());
    std::filesystem::create_directories(_root + "/sysstate");
    std::filesystem::create_directories(_root + "/log");
    // Comes after the root has been switched, so that the token is taken from this test's root and
    // not from an earlier one.
    plat::reset_process_token();
  }
  void TearDown() override {
    ::setenv(plat::host_root_env, _env_root.c_str(), 1);
    host_root_fixture::TearDown();
  }
  std::string _env_root;
  void script(const std::string& text) { std::ofstream(_root + "/sysstate/script.cfg") << text; }
  std::vector<std::string> calls() {
    // Before the first library call there is no log; the stream then fails to open and the list
    // stays empty, which tests read as no call made.
    std::ifstream in(_root + "/sysstate/calls.log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  std::vector<std::string> shutdown_requests() {
    std::ifstream in(plat::shutdown_requests_file());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("InitiateSystemShutdown ", 0) == 0) out.push_back(line);
    return out;
  }
  system_state_settings_s settings(const char* stub = SYS_STATE_STUB_PATH) {
    system_state_settings_s s;
    s.library = stub;
    // No waiting for the soft restart and pauses of 1 ms between tries, so even a hundred repeated
    // requests finish quickly.
    s.soft_reboot_timeout_s = 0;
    s.reboot_retry_ms = 1;
    s.in_progress_retry_ms = 1;
    return s;
  }
  bool add_backup(system_state_c& w, uint32_t session) {
    // The session number names both files: session 1 writes 12_1.11 and the DrInfo file 12_1.13.
    // Tests rely on these names to see which backup left what.
    const std::string n = std::to_string(session);
    return w.add_system_state_task(system_state_c::backup, 12, session, 2, ("C:/spool/12_" + n + ".11").c_str(),
                                   false, nullptr, nullptr, ("C:/spool/12_" + n + ".13").c_str(),
                                   answer_of(z_cmd::save_system_state));
  }
  bool add_restore(system_state_c& w, const char* target, bool reboot = false) {
    // Placed anew on each call, since the restore removes its snapshot when it ends.
    place("spool/12_260101000000.0.11");
    return w.add_system_state_task(system_state_c::restore, 12, 7, 2, "C:/spool/12_260101000000.0.11", reboot,
                                   target, "replica-2", nullptr, answer_of(z_cmd::restore_system_state));
  }
  void place(const std::string& rel, uint64_t size = 3) {
    std::filesystem::create_directories(std::filesystem::path(host(rel)).parent_path());
    std::ofstream(host(rel), std::ios::binary) << "old";
    ASSERT_EQ(::truncate(host(rel).c_str(), off_t(size)), 0);
  }
  static bool ended(system_state_c& w) {
    return ha_test::wait_for([&] { return !w.running(); });
  }
  runtime_double_c runtime;
};

}  // namespace sys_state_test
