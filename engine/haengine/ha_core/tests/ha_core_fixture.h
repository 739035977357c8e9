// The HA core's tests: an HA pair's configurations (forward 10, backward 11;
// master 1, failover replica 2), a core whose operations into the scenario
// runtime only record what they were asked, and tasks that record where and
// when they ran.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ha_core/ha_task.h"
#include "ha_core/zkha.h"
#include "haengine_notifier/notifier.h"
#include "host_root_fixture.h"
#include "loaded_conf.h"
#include "mtk/thread.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_conf/vkf_rows.h"
#include "transport/z_command.h"
#include "utl/message_store.h"

namespace ha_core_test {

// The three strings go into the attributes as they are, so callers pass text that needs no XML
// escaping.
inline std::string data(const std::string& label, const std::string& val, const std::string& type) {
  return "<data label=\"" + label + "\" val=\"" + val + "\" type=\"" + type + "\"/>";
}

// The inner text goes inside this host's node, after its own properties, which is how a replica
// hangs below its master. The index also makes the name and the loopback address: 2 gives "host2"
// and 127.0.0.2.
inline std::string host(int index, const std::string& inner, bool failover) {
  const std::string n = std::to_string(index);
  std::string text = "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
                     data("Host", "host" + n, "String") + data("IP", "127.0.0." + n, "IPAddr") +
                     data("Index", n, "Number") + data("Role", index == 1 ? "Master" : "Replica", "String") +
                     "<data label=\"ListRootDirs\" val=\"3010\" type=\"MultiEntry\"/></object>";
  // Host 1 is the master and gets no replica properties, so the failover argument has no effect
  // for it.
  if (index != 1)
    text += "<object label=\"SpecificReplicaProps\" id=\"150\">" +
            data("FailoverHost", failover ? "True" : "False", "Bool") + "</object>";
  return text + inner + "</object>";
}

// Forward id (Regular) or backward id (Backward) of the pair 10 / 11.
inline std::string pair_text(bool backward, const std::string& product = "Ha") {
  const std::string id = backward ? "11" : "10", other = backward ? "10" : "11";
  // Tests add objects by finding the exact "Automatic" or "Application" element in this text and
  // replacing it. When find returns npos, std::string::replace throws, so a change to either
  // element has to be made in those tests too.
  return "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">" + data("ScenarioID", id, "Number") +
         data("Application", "FileServer", "Application") + data("Product", product, "Product") +
         data("ScenarioName", "Pair", "String") + data("ConfigMode", backward ? "Backward" : "Regular", "ConfigMode") +
         data("DescendantID", other, "Number") + data("IsForward", backward ? "False" : "True", "Bool") +
         data("Signature", "0", "Number") +
         "<object label=\"Switchover\" id=\"4500\">" + data("HostName", "old", "String") +
         data("FromMasterPingIP", "10.1.1.1", "IPAddr") + data("FromReplicaPingIP", "10.2.2.2", "IPAddr") +
         data("Automatic", "False", "Bool") + "</object><title label=\"ReplicationTree\">" +
         host(1, host(2, "", true), false) + "</title></object>";
}

inline std::unique_ptr<scenario_conf_c> load_conf(const std::string& text) {
  return ha_test::loaded_conf(text);
}

inline std::unique_ptr<scenario_conf_c> pair_conf(bool backward, const std::string& product = "Ha") {
  return load_conf(pair_text(backward, product));
}

// The core with what it asks of the scenario runtime recorded.
class recording_core_c : public zkha_c {
 public:
  // has_result tells a command without "Result" from one whose "Result" is false; the bare result
  // could not.
  struct sent_s {
    uint32_t scenario_id;
    uint64_t host_index;
    int32_t type;
    bool has_result;
    bool result;
  };
  void _save_state_on_disk(const std::vector<service_entry_s>*) override {}
  void set_task_on_restart(uint32_t, uint64_t, bool) override {}
  bool mark_replication_end(uint32_t) override { return false; }
  bool prepare_switchover(uint32_t, uint64_t) override { return true; }
  bool stop_scenario(uint32_t id, uint64_t host, bool) override {
    std::lock_guard<std::mutex> l(m);
    stops.push_back({id, host});
    return true;
  }
  bool start_scenario(uint32_t, uint32_t, bool) override { return false; }
  // The values are copied out here, so the record does not depend on how long the command lives.
  bool send_command(uint32_t id, z_command_c& command, uint64_t host) override {
    bool result = false;
    const bool has = command.data()->get_generic_value("Result", result);
    std::lock_guard<std::mutex> l(m);
    sent.push_back({id, host, command.get_type(), has, result});
    return true;
  }
  bool clear_txf(uint32_t, uint64_t) override { return true; }
  // The queues end while this class's overrides, mutex and vectors still exist. Left to the base
  // destructor, a task still running could reach members already destroyed.
  ~recording_core_c() override { end_queues(); }
  bool _send_ha_command(scenario_conf_c&, uint64_t to, z_command_c& command) override {
    uint64_t index = 0;
    command.data()->get_generic_value("HostIndex", index);
    std::lock_guard<std::mutex> l(m);
    ha_commands.push_back({command.get_type(), to, index});
    return true;
  }
  struct ha_command_s {
    int32_t type;
    uint64_t to;
    uint64_t host_index;
  };
  // Guards the three vectors below, which queue threads may fill while a test reads them. It is
  // not recursive: a test must not hold it while calling anything that records on the same thread.
  std::mutex m;
  std::vector<std::pair<uint32_t, uint64_t>> stops;
  std::vector<sent_s> sent;
  std::vector<ha_command_s> ha_commands;
};

// What ran where, in order.
class run_log_c {
 public:
  // The thread name is that of the caller, so a task has to call this itself. Both vectors grow
  // under one lock, which keeps entry i and thread i together.
  void add(const std::string& what) {
    const char* name = nullptr;
    uint32_t id = 0, appl = 0;
    mtk_thread_c::get_current_thread(&id, &name, &appl);
    std::lock_guard<std::mutex> l(_m);
    _entries.push_back(what);
    // The registry's name carries "; <application id>" behind it.
    std::string thread = name ? name : "";
    // "HA task queue - 7; 3" is kept as "HA task queue - 7"; without the separator find gives npos
    // and the whole name stays.
    _threads.push_back(thread.substr(0, thread.find("; ")));
    _cv.notify_all();
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> l(_m);
    return _entries;
  }
  std::vector<std::string> threads() {
    std::lock_guard<std::mutex> l(_m);
    return _threads;
  }
  size_t size() {
    std::lock_guard<std::mutex> l(_m);
    return _entries.size();
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  std::vector<std::string> _entries;
  std::vector<std::string> _threads;
};

// A gate a task waits at until the test opens it.
class gate_c {
 public:
  // The gate stays open for good, so it does not matter whether open or pass comes first.
  void open() {
    std::lock_guard<std::mutex> l(_m);
    _open = true;
    _cv.notify_all();
  }
  // There is no time limit: a gate that is not opened holds its task, and the tasks queued behind
  // it.
  void pass() {
    std::unique_lock<std::mutex> l(_m);
    _cv.wait(l, [&] { return _open; });
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  bool _open = false;
};

// A task that logs its name (and runs what it is given) when it runs.
class probe_task_c : public ha_task_c {
 public:
  // The log is held by reference and must outlive the task. A queue test's log is a fixture
  // member, still there when TearDown ends the core.
  probe_task_c(zkha_c& core, uint32_t id, run_log_c& log, std::string name, std::function<bool()> work = nullptr)
      : ha_task_c(core, id), _log(log), _name(std::move(name)), _work_fn(std::move(work)) {}
  const char* get_task_name() override { return _name.c_str(); }

 protected:
  bool _work() override {
    const bool ok = _work_fn ? _work_fn() : true;
    // Logged after the work, whatever it returned, so the log shows the order of finishing: a task
    // waiting at a gate has no entry yet.
    _log.add(_name);
    return ok;
  }

 private:
  run_log_c& _log;
  std::string _name;
  std::function<bool()> _work_fn;
};

// The index tables and message texts of a configuration, the notifier kept
// with its processed messages, a host root of its own.
class fixture_c : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
  }
  void TearDown() override {
    // The core goes first: its destructor ends the queues before the notifier, index tables and
    // host root their tasks may use are taken down. Without a core this does nothing.
    core.reset();
    notifier_c::done();
    scenario_conf_env().index_tables = nullptr;
    host_root_fixture::TearDown();
  }
  // Made on first use, and again if a test has reset it; a reference taken before the reset is
  // then dangling.
  recording_core_c& the_core() {
    if (!core) core = std::make_unique<recording_core_c>();
    return *core;
  }
  std::unique_ptr<recording_core_c> core;
};

}  // namespace ha_core_test
