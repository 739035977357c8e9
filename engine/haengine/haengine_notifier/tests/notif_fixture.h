// Scenario configurations of the notifier tests: scenario 12 with hosts whose
// notification and report switches the test chooses, an engine configuration
// of its own, the host's event log read back, and a stub script that records
// its argument vector and environment.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "event_log_records.h"
#include "host_root_fixture.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_item.h"
#include "utl/config.h"
#include "utl/message_store.h"

namespace notif_test {

struct host_s {
  int index = 1;
  bool events = true;  // EventNotification/status
  bool syslog = false;
  std::string script = {};  // EventNotifScript Path; empty: off
  std::string args = {};
  bool reports = false;  // Report/status
  bool store = false;
  int retention_days = 0;
  std::string report_dir = {};
  bool delegate_reports = true;
  std::string report_script = {};
  std::string name = {};  // Host; "h<index>" when empty
  std::vector<host_s> kids = {};
  std::string report_mail = {};  // a ReportNotifyEmail object inside Report; empty: none
  std::string notify_mail = {};  // a NotifyByEmail object inside EventNotification
};

inline std::string b(bool v) { return v ? "True" : "False"; }

inline std::string node(const host_s& h) {
  std::string kids;
  for (const host_s& k : h.kids) kids += node(k);
  const std::string name = h.name.empty() ? "h" + std::to_string(h.index) : h.name;
  return "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">"
         "<data label=\"Host\" val=\"" + name + "\" type=\"String\"/>"
         "<data label=\"Index\" val=\"" + std::to_string(h.index) + "\" type=\"Number\"/>"
         "<object label=\"Report\" id=\"3500\" status=\"" + b(h.reports) + "\"><title label=\"ReportsHandling\">"
         "<data label=\"StoreReportOnThisHost\" val=\"" + b(h.store) + "\" type=\"Bool\">"
         "<data label=\"ReportRetention\" val=\"" + std::to_string(h.retention_days) + "\" type=\"Number\"/>"
         "<data label=\"OnThisHostReportDir\" val=\"" + h.report_dir + "\" type=\"DefFullPath\"/></data>"
         "<data label=\"Delegate\" val=\"" + b(h.delegate_reports) + "\" type=\"Bool\"/>"
         "<object label=\"ReportScript\" id=\"300\" status=\"" + b(!h.report_script.empty()) + "\">"
         "<data label=\"Path\" val=\"" + h.report_script + "\" type=\"FullPath\"/>"
         "<data label=\"Args\" val=\"\" type=\"Text\"/><data label=\"DefaultArgs\" val=\"\" type=\"Text\"/>"
         "</object></title>" + h.report_mail + "</object>"
         "<object label=\"EventNotification\" id=\"1120\" status=\"" + b(h.events) + "\">" + h.notify_mail +
         "<object label=\"EventNotifScript\" id=\"300\" status=\"" + b(!h.script.empty()) + "\">"
         "<data label=\"Path\" val=\"" + h.script + "\" type=\"FullPath\"/>"
         "<data label=\"Args\" val=\"" + h.args + "\" type=\"Text\"/>"
         "<data label=\"DefaultArgs\" val=\"\" type=\"Text\"/></object>"
         "<data label=\"Syslog\" val=\"" + b(h.syslog) + "\" type=\"Bool\"/></object>"
         "</object>" + kids + "</object>";
}

inline std::unique_ptr<scenario_conf_c> conf(const host_s& master, uint32_t id = 12, const std::string& extra = "") {
  const std::string text = "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
                           "<data label=\"ScenarioID\" val=\"" + std::to_string(id) + "\" type=\"Number\"/>"
                           "<data label=\"ScenarioName\" val=\"S" + std::to_string(id) + "\" type=\"String\"/>" +
                           extra + "<title label=\"ReplicationTree\">" + node(master) + "</title></object>";
  auto* t = new mixed_vkf_xml_tree_c();
  EXPECT_TRUE(t->load_from_text(text.c_str())) << text;
  auto c = std::make_unique<scenario_conf_c>(t);
  c->_build_host_tree(nullptr);
  return c;
}

// The host's application log, oldest first.
inline std::vector<ha_test::event_record_s> read_events() { return ha_test::read_event_log(); }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A script that appends "<argument>\n" for each argument, then "--", then its
// environment, to <dir>/calls; with a gate file it first writes <dir>/started
// and waits (bounded) until the gate exists, then writes <dir>/ended.
inline std::string stub_script(const std::string& dir, bool gated = false) {
  const std::string path = dir + "/stub.sh";
  std::ofstream(path) << "#!/bin/sh\n"
                      << (gated ? "touch '" + dir + "/started'\nn=0\nwhile [ ! -e '" + dir +
                                      "/gate' ] && [ $n -lt 6000 ]; do sleep 0.05; n=$((n+1)); done\n"
                                : std::string())
                      << "for a in \"$@\"; do echo \"$a\" >> '" << dir << "/calls'; done\n"
                      << "echo -- >> '" << dir << "/calls'\nenv >> '" << dir << "/env'\n"
                      << "cat \"$1\" >> '" << dir << "/argfile' 2>/dev/null\n"
                      << (gated ? "touch '" + dir + "/ended'\n" : std::string());
  ::chmod(path.c_str(), 0755);
  return path;
}

// A host root, the index tables and the message texts for each test; an engine
// configuration file when a test writes one.
class fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    _env.index_tables = &builtin_vkf_index_tables();
    _scope = std::make_unique<scenario_conf_env_scope_c>(_env);
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  }
  void TearDown() override {
    _cfg.reset();
    _scope.reset();
    host_root_fixture::TearDown();
  }
  void engine_cfg(const std::string& lines) {
    const std::string path = root() + "/haengine.cfg";
    std::ofstream(path) << lines;
    _cfg = std::make_unique<cfg_file_c>();
    ASSERT_TRUE(_cfg->read_this(path.c_str(), nullptr, true));
  }
  std::string root() const { return plat::host_root(); }

 private:
  scenario_conf_env_s _env;
  std::unique_ptr<scenario_conf_env_scope_c> _scope;
  std::unique_ptr<cfg_file_c> _cfg;
};

}  // namespace notif_test
