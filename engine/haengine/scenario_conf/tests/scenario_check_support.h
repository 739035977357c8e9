// A scenario written with the built-in index tables in mind, for the tests of
// the validity checks and of derived scenarios: the scenario properties those
// read, a Switchover object, and hosts nested as the test asks, each with the
// host properties the rules look at. Every knob starts at a value that makes
// the scenario valid.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_validity.h"
#include "scenario_conf/vkf_value.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace check_test {

// The strings are joined as they are, so callers pass text that needs no XML escaping. Extra
// attributes in "more" bring their own leading space, as in " minimum=\"1\"".
inline std::string data(const std::string& label, const std::string& val, const std::string& type,
                        const std::string& more = "") {
  return "<data label=\"" + label + "\" val=\"" + val + "\" type=\"" + type + "\"" + more + "/>";
}

inline std::string flag(const std::string& label, bool on) { return data(label, on ? "True" : "False", "Bool"); }

// The inner elements are written whether the object is on or off, so a test can place a
// switched-on child inside a switched-off parent.
inline std::string status_object(const std::string& label, const std::string& id, bool on,
                                 const std::string& inner = "") {
  return "<object label=\"" + label + "\" id=\"" + id + "\" status=\"" + (on ? "True" : "False") + "\">" + inner +
         "</object>";
}

inline std::string filter(const char* label) {
  return "<object label=\"" + std::string(label) + "\" id=\"500\" status=\"False\">" + flag("ExcludeFilter", true) +
         "<data label=\"ListFilters\" val=\"String\" type=\"MultiEntry\"/></object>";
}

// The parameter "id" becomes the "ID" property. The object's own id is 3010 for each directory,
// the number that the "ListRootDirs" list in host_text() gives as its val.
inline std::string root_dir(const std::string& path, const std::string& id) {
  return "<object label=\"RootDir\" id=\"3010\">" + data("Path", path, "FullPath") + data("ID", id, "Number") +
         flag("DBdir", false) + filter("FileRegExpr") + filter("DirRegExpr") + filter("DirPath") + "</object>";
}

// Entries carry the same label as the list that holds them. No entries still gives the list
// element, just without children, which is how the registry lists of a default host look.
inline std::string string_list(const std::string& label, const std::vector<std::string>& entries) {
  std::string text = "<data label=\"" + label + "\" val=\"String\" type=\"MultiEntry\">";
  for (const auto& e : entries) text += data(label, e, "String");
  return text + "</data>";
}

// Hosts are kept in a flat list and name their parent by index; host_text() does the nesting.
// Indexes start at 1, because 0 as a parent marks the master: a host numbered 0 would be found as
// its own child and the recursion would not end.
struct host_s {
  uint64_t index = 1;
  uint64_t parent = 0;  // 0 for the master
  std::string name;
  // False leaves out the IP element altogether, whereas an empty "ip" still yields a default
  // address.
  bool with_ip = true;
  std::string ip;  // empty: 10.0.0.<index>
  bool compress = false;
  bool failover = false;
  bool cdp = false;
  bool rewind = false;
  bool retain = false;
  bool ar = false;
  bool shadow = false;
  bool sched_ar = false;
  bool suspend = false;
  bool offline_shadow = false;
  bool sched_suspend = false;
  bool trigger = false;
  bool script = false;
  bool synch_report = true;
  bool repl_report = true;
  std::string secure = "0";
  std::vector<std::string> reg32;
  std::vector<std::string> reg64;
  std::vector<std::string> dirs = {"C:/data"};  // IDs 7, 8, ...
  std::string extra;  // more elements inside the "ReplNode"
};

// Numbers are held as text and written unchanged, so a test can use a value such as 4294967295
// without a conversion on the way.
struct scenario_s {
  std::string name = "Alpha";
  std::string mode = "Regular";
  std::string product = "Dr";
  std::string application = "FileServer";
  std::string id = "111";
  std::string descendant = "222";
  bool forward = true;
  bool cdp = false;
  bool keldrane = false;
  bool registry = false;
  std::string replication = "Online";
  // On by default, so that a test can switch "automatic" on by itself and the file server scenario
  // stays valid.
  bool build_shares = true;
  bool protection = false;
  bool automatic = false;
  std::string alive = "300";
  // Exactly a third of "alive" (3 * 100 = 300), the largest heartbeat that still passes when the
  // product is "Ha"; 101 is already reported.
  std::string heartbeat = "100";
  std::string from_master_ping = "10.1.1.1";
  std::string from_replica_ping = "10.2.2.2";
  std::string extra;  // more elements at scenario level
  std::vector<host_s> hosts;
};

// Writes one host and, by calling itself, the hosts below it inside the same "ReplNode". Starting
// from the master this covers the whole tree; a host whose parent is not in the list is not
// written, and load() then stops on the host count.
inline std::string host_text(const scenario_s& s, const host_s& h) {
  const bool replica = h.parent != 0;
  const std::string number = std::to_string(h.index);
  std::string dirs;
  for (size_t i = 0; i < h.dirs.size(); ++i) dirs += root_dir(h.dirs[i], std::to_string(7 + i));
  std::string text = "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">" +
                     data("Host", h.name.empty() ? "host" + number : h.name, "String");
  if (h.with_ip) text += data("IP", h.ip.empty() ? "10.0.0." + number : h.ip, "IPAddr");
  text += data("Index", number, "Number") + data("Role", replica ? "Replica" : "Master", "String") +
          flag("Compress", h.compress) +
          "<data label=\"ListRootDirs\" val=\"3010\" type=\"MultiEntry\" mandatory=\"True\">" + dirs + "</data>" +
          status_object("TriggerFile", "4200", h.trigger, status_object("TrigFileScript", "300", h.script)) +
          "<object label=\"ListRegistryPaths_32\" id=\"250\">" + string_list("RegistryPaths", h.reg32) + "</object>" +
          "<object label=\"ListRegistryPaths_64\" id=\"250\">" + string_list("RegistryPaths", h.reg64) + "</object>" +
          "<object label=\"Report\" id=\"3500\">" + flag("SynchReportStatus", h.synch_report) +
          flag("ReplReportStatus", h.repl_report) + data("ReplReportTimeout", "30", "Number") + "</object></object>";
  // Only replicas get this object. Knobs such as ar, cdp or retain have no effect on a host whose
  // parent is 0.
  if (replica) {
    text += "<object label=\"SpecificReplicaProps\" id=\"150\">" + flag("FailoverHost", h.failover) +
            flag("CDPHost", h.cdp) + flag("DataRewind", h.rewind) + flag("RetainSystemState", h.retain) +
            data("SecureCommLevel", h.secure, "SecureCommunicationLevel") +
            "<object label=\"ReplicaScheduledTask\" id=\"4300\">" +
            status_object("Suspend", "4400", h.suspend,
                          flag("OffLineShadowCopy", h.offline_shadow) +
                              status_object("SuspendScheduler", "400", h.sched_suspend)) +
            status_object("AssuredRecoveryObj", "4310", h.ar,
                          flag("ShadowCopy", h.shadow) + status_object("SchedulerAR", "400", h.sched_ar)) +
            "</object></object>";
  }
  // Placed beside the property objects and before the nested replicas, so these elements belong to
  // this host.
  text += h.extra;
  for (const host_s& child : s.hosts)
    if (child.parent == h.index) text += host_text(s, child);
  return text + "</object>";
}

inline std::string scenario_text(const scenario_s& s) {
  std::string text = "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">" +
                     data("ScenarioID", s.id, "Number") + data("Application", s.application, "Application") +
                     data("Product", s.product, "Product") + data("ScenarioName", s.name, "String") +
                     data("ConfigMode", s.mode, "ConfigMode") + data("DescendantID", s.descendant, "Number") +
                     flag("IsForward", s.forward) + flag("IsCDPScenario", s.cdp) +
                     flag("KeldraneIntegrated", s.keldrane) + flag("RegistrySynchronization", s.registry) +
                     data("RecoveryNodeID", "0", "Number") + data("OriginalID", "0", "Number") +
                     data("TemplateID", "0", "Number") + data("ReplicationMode", s.replication, "ReplicationMode") +
                     flag("AutoSynchronization", true) + flag("BuildShares", s.build_shares) +
                     flag("SystemStateProtection", s.protection) +
                     "<object label=\"Switchover\" id=\"4500\">" + data("HostName", "old", "String") +
                     data("IsAliveTimeout", s.alive, "Number") + data("HeartbeatTimeout", s.heartbeat, "Number") +
                     data("FromMasterPingIP", s.from_master_ping, "IPAddr") +
                     data("FromReplicaPingIP", s.from_replica_ping, "IPAddr") + flag("Automatic", s.automatic) +
                     "</object>" + s.extra + "<title label=\"ReplicationTree\">";
  // Only the master is started from here; replicas are reached through host_text(), and writing
  // them here as well would list them twice.
  for (const host_s& h : s.hosts)
    if (h.parent == 0) text += host_text(s, h);
  return text + "</title></object>";
}

// Master 1 with the replicas 2 and 3 directly below it.
inline scenario_s two_replicas() {
  scenario_s s;
  host_s master;
  host_s r2;
  r2.index = 2;
  r2.parent = 1;
  // Copied after the parent was set, so replica 3 is also directly below the master.
  host_s r3 = r2;
  r3.index = 3;
  // Tests address hosts by position: hosts[0] is the master, hosts[1] is host 2 and hosts[2] is
  // host 3.
  s.hosts = {master, r2, r3};
  return s;
}

struct finding_s {
  uint64_t host;
  int64_t root_dir;
  std::string path;
  int32_t code;
  std::string detail;
};

// Copies the texts into strings, because check() returns the result after its report is gone. The
// order of the report is kept, and tests index into it.
inline std::vector<finding_s> findings(const vkf_validity_c& report) {
  std::vector<finding_s> out;
  for (uint64_t i = 0; i < report.count(); ++i) {
    const vkf_validity_c::ch_data_s* r = report.at(i);
    out.push_back({r->host, r->root_dir, r->path.c_str(), r->code, r->detail.c_str()});
  }
  return out;
}

// One line per finding, host|root_dir|path|code|detail, used as the message of failed
// expectations.
inline std::string describe(const std::vector<finding_s>& list) {
  std::string text;
  for (const auto& f : list)
    text += std::to_string(f.host) + "|" + std::to_string(f.root_dir) + "|" + f.path + "|" + std::to_string(f.code) +
            "|" + f.detail + "\n";
  return text;
}

inline size_t count_code(const std::vector<finding_s>& list, int32_t code) {
  size_t n = 0;
  for (const auto& f : list) n += f.code == code ? 1 : 0;
  return n;
}

// Tests fill a scenario_s, call load() and then check(). The index tables are set in a shared
// environment, so SetUp has to come before the first load() and TearDown takes them away again.
class check_fixture_c : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    std::string shipped = std::string(HA_SOURCE_ROOT) + "/common/common1/utl/data/mess.txt";
    // Emptied first, so that messages left in the store by something earlier do not mix with the
    // shipped ones.
    message_store_edit_c().clear();
    ASSERT_TRUE(message_store_c::load(shipped.c_str()));
  }
  void TearDown() override {
    // The scenario goes first, while the index tables it was loaded with are still set.
    conf.reset();
    scenario_conf_env().index_tables = nullptr;
    host_root_fixture::TearDown();
  }
  // Mode, product and application as the loader reads them from the header.
  void load(const scenario_s& s, bool assured_recovery = false) {
    auto* tree = new mixed_vkf_xml_tree_c();
    const std::string text = scenario_text(s);
    ASSERT_TRUE(tree->load_from_text(text.c_str())) << text;
    conf = std::make_unique<scenario_conf_c>(tree);
    // Catches a mistake in the test's own data: a host with an unknown parent is missing from the
    // text, so the tree counts fewer hosts than the list.
    ASSERT_EQ(conf->_build_host_tree(nullptr), s.hosts.size());
    vkf_value_c mode(s.mode.c_str());
    vkf_value_c product(s.product.c_str());
    vkf_value_c application(s.application.c_str());
    // The header is made from the same strings as the properties in the tree, so the two agree
    // after load(). A test that wants a bad header calls set_header() again afterwards.
    conf->set_header(mode.as_config_mode(), product.as_product(), application.as_application(), assured_recovery);
  }
  // The verdict is handed out apart from the findings, since a check can fail without leaving any.
  // Pass null when only the findings matter.
  std::vector<finding_s> check(bool* ok = nullptr) {
    vkf_validity_c report;
    const bool valid = conf->check_vkf_validity(&report, nullptr);
    if (ok) *ok = valid;
    return findings(report);
  }
  // Finds the row by its label together with the label of its parent object, then reads it from
  // "of", or from conf when that is null. A failed lookup gives "!", which keeps it apart from a
  // property that is there but empty.
  std::string scenario_value(const char* object, const char* label, scenario_conf_c* of = nullptr) {
    uint32_t row = 0;
    for (; row < vkf_tables_n::scenario_rows; ++row) {
      const vkf_table_row_s& r = scenario_data_table[row];
      if (std::string(r.label) == label && std::string(object_tag_table[r.parent].label) == object) break;
    }
    vkf_value_c v;
    (of ? of : conf.get())->get_scenario_data(row, v);
    return v.lookup_failed() ? "!" : v.as_text();
  }
  // The same search in the host table, with the value read for one host.
  std::string host_value(const char* object, const char* label, uint64_t host, scenario_conf_c* of = nullptr) {
    uint32_t row = 0;
    for (; row < vkf_tables_n::host_rows; ++row) {
      const vkf_table_row_s& r = host_data_table[row];
      if (std::string(r.label) == label && std::string(object_tag_table[r.parent].label) == object) break;
    }
    vkf_value_c v;
    (of ? of : conf.get())->get_host_data(row, host, v);
    return v.lookup_failed() ? "!" : v.as_text();
  }

  std::unique_ptr<scenario_conf_c> conf;
};

}  // namespace check_test
