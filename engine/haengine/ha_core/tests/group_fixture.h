// Scenario groups under test: group files written as the management side
// signs them, and a manager whose other engines are scripted (each command
// they get recorded and answered as the test says) and whose notifications
// and scenario commands are recorded.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "generic_conf_fixture.h"
#include "group_file.h"
#include "ha_core/group_mng.h"
#include "ha_core/group_task.h"
#include "haengine_notifier/notifier.h"
#include "scenario_conf/scenario_conf.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/message.h"
#include "utl/message_store.h"

namespace group_test {

// Scenarios 1, 2, 3 (descendants 101, 102, 103) on three masters and one replica.
inline group_s three_members() {
  group_s g;
  g.members = {{1, 101, "10.0.0.1", "10.0.0.9", {}, true},
               {2, 102, "10.0.0.2", "10.0.0.9", {}, true},
               {3, 103, "10.0.0.3", "10.0.0.9", {}, true}};
  return g;
}

// One command a scripted engine got.
struct sent_s {
  int32_t type = 0;
  uint64_t scenario_id = 0;  // the group entry it went to
  bool runs_backward = false;
  uint64_t dest = 0;
  bool to_backward = false;
  uint64_t from_index = 0;
  bool has_direction = false;
};

class scripted_groups_c : public group_mng_c {
 public:
  // rc 0 with the answer filled, or a transport code.
  std::function<int32_t(const sent_s&, z_command_c& answer)> engine = [](const sent_s&, z_command_c& a) {
    a.data()->add_generic_value("Result", true);
    return 0;
  };
  // The scenarios of this engine: the command routine's answers.
  std::function<bool(uint32_t, z_command_c&, z_c&)> local = [](uint32_t, z_command_c&, z_c& a) {
    a.data()->add_generic_value("Result", true);
    a.data()->add_generic_value("Pending", false);
    return true;
  };

  int32_t send_group_command(scenario_conf_c&, uint64_t scenario_id, bool runs_backward, z_command_c& command,
                             z_c* answer, uint64_t from_index) override {
    sent_s s;
    s.type = command.get_type();
    s.scenario_id = scenario_id;
    s.runs_backward = runs_backward;
    s.from_index = from_index;
    unsigned long long dest = 0;
    command.data()->get_generic_value("dest_scen_id", dest);
    s.dest = dest;
    s.has_direction = command.data()->get_generic_value("switch_to_backward", s.to_backward);
    {
      std::lock_guard<std::mutex> l(lock);
      sent.push_back(s);
      events.push_back("send " + std::to_string(scenario_id));
    }
    changed.notify_all();
    z_command_c reply(command.get_type(), 'P', 0);
    const int32_t rc = engine(s, reply);
    if (rc == 0 && answer) answer->data()->copy(*reply.data());
    {
      std::lock_guard<std::mutex> l(lock);
      events.push_back("answer " + std::to_string(scenario_id));
    }
    return rc;
  }
  void register_group(scenario_conf_c&, bool) override {}
  void notify(uint32_t, uint64_t, const message_c& message) override {
    std::lock_guard<std::mutex> l(lock);
    events.push_back(std::string(message.id()) + " " + message.text());
    notes.push_back(message.id());
  }
  // Until pred holds under the lock, for at most 20 s of real time.
  bool wait(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, std::chrono::seconds(20), pred);
  }
  std::vector<std::string> ids_of(const char* prefix) {
    std::lock_guard<std::mutex> l(lock);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  size_t index_of(const std::string& event) {
    std::lock_guard<std::mutex> l(lock);
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i] == event || events[i].rfind(event + " ", 0) == 0) return i;
    return SIZE_MAX;
  }

  std::mutex lock;
  std::condition_variable changed;
  std::vector<sent_s> sent;
  std::vector<std::string> events;  // sends, answers and notifications in order
  std::vector<std::string> notes;
};

class group_fixture_c : public generic_conf_fixture_c {
 protected:
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    plat::make_dirs(host("cfg"));
    groups.init("C:/cfg", [this](uint32_t id, z_command_c& c, z_c& a) {
      {
        std::lock_guard<std::mutex> l(groups.lock);
        groups.events.push_back("local " + std::to_string(id));
        local_commands.emplace_back(id, std::make_unique<z_command_c>(c));
      }
      groups.changed.notify_all();
      return groups.local(id, c, a);
    });
  }
  void TearDown() override {
    groups.end_queue();
    generic_conf_fixture_c::TearDown();
  }
  // The group's file signed as the management side signs it; false when it does not load.
  bool write_group(const group_s& g, bool sign = true) {
    std::unique_ptr<scenario_conf_c> conf(scenario_conf_c::load_group_from_buffer(group_text(g).c_str(), nullptr));
    if (!conf) return false;
    if (sign) return conf->save_signed(("C:/cfg/" + std::to_string(g.id) + ".vkf").c_str());
    put("cfg/" + std::to_string(g.id) + ".vkf", group_text(g));
    return true;
  }
  bool start(const group_s& g) { return write_group(g) && groups.start_group(g.id); }

  scripted_groups_c groups;
  std::vector<std::pair<uint32_t, std::unique_ptr<z_command_c>>> local_commands;
};

}  // namespace group_test
