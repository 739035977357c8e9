// The replica-task tests' fixture: a host root of its own, the message texts,
// the notifier listing what scenario 12 raised on hosts 1 and 2, and scripts
// that record their arguments.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "transport/z_command.h"
#include "utl/message_store.h"

class task_test_fixture : public host_root_fixture {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    host_root_fixture::SetUp();
    restart_notifier();
    z_command_c::init(nullptr);
  }
  void TearDown() override {
    notifier_c::done();
    host_root_fixture::TearDown();
  }
  // A notifier that has listed nothing yet.
  static void restart_notifier() {
    notifier_c::done();
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2});
  }
  static std::vector<ha_test::filed_notification_s> filed(const std::string& id) {
    std::vector<ha_test::filed_notification_s> out;
    for (auto& n : ha_test::listed())
      if (n.id == id) out.push_back(n);
    return out;
  }
  // A script that records its arguments in <root>/<name>.log and ends with body.
  std::string script(const std::string& name, const std::string& body = "exit 0") {
    const std::string path = _root + "/" + name + ".sh";
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << _root << "/" << name << ".log'\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string log_of(const std::string& name) {
    std::ifstream in(_root + "/" + name + ".log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};
