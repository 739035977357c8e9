// The machine object against the CIM repository stand-in's virtualization
// provider: look-ups, state and power, the guest's shutdown and heartbeat.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "hyperv_fixture.h"
#include "hyperv_mng/hyperv.h"
#include "pausing_clock.h"
#include "system_wrappers/os_info.h"
#include "trace_capture_scope.h"

using namespace hv_test;
using win32::wmi::obj_handle;

namespace {

constexpr const char* vmt_a = "1F0E8A33-5C1D-4B8E-9F2A-0A1B2C3D4E5F";
constexpr const char* vmt_b = "2A6B7C8D-0000-4111-8222-933344455566";

// The text in more goes inside the instance as further properties, such as OperationalStatus or
// Heartbeat; left empty, the property is absent, which is a case of its own in the tests below.
std::string vmt_machine(const std::string& name, const std::string& element, int64_t state,
                          const std::string& more = "") {
  return "<INSTANCE CLASSNAME=\"Msvm_ComputerSystem\">" + text("Name", name) + text("ElementName", element) +
         number("EnabledState", "uint16", state) + more + "</INSTANCE>";
}
// Writes a numeric array property with one VALUE for each number, in the order given, since the
// merging test depends on that order.
std::string vmt_numbers(const char* name, const char* type, std::initializer_list<int64_t> v) {
  std::string out = std::string("<PROPERTY.ARRAY NAME=\"") + name + "\" TYPE=\"" + type + "\"><VALUE.ARRAY>";
  for (int64_t x : v) out += "<VALUE>" + std::to_string(x) + "</VALUE>";
  return out + "</VALUE.ARRAY></PROPERTY.ARRAY>";
}
// The machine's system settings in the V2 namespace, which the object loads from OS code 8.
std::string vmt_v2_setting(const std::string& name, const std::string& subtype = "Microsoft:Hyper-V:SubType:1") {
  // The association names the setting by its InstanceID, so the text "Microsoft:" + name must be
  // the same in both instances.
  return instance("Msvm_VirtualSystemSettingData",
                  {text("InstanceID", "Microsoft:" + name), text("ConfigurationID", name),
                   text("VirtualSystemIdentifier", name), text("VirtualSystemSubType", subtype),
                   text("VirtualSystemType", "Microsoft:Hyper-V:System:Realized")}) +
         instance("Msvm_SettingsDefineState",
                  {ref("ManagedElement", rel("Msvm_ComputerSystem", "Name", name)),
                   ref("SettingData", rel("Msvm_VirtualSystemSettingData", "InstanceID", "Microsoft:" + name))});
}
// Here the settings are tied to the machine by SystemName, with no association instance, and a
// separate global setting stands beside them.
std::string vmt_v1_setting(const std::string& name) {
  return instance("Msvm_VirtualSystemSettingData", {text("InstanceID", "Microsoft:" + name), text("SystemName", name),
                                                    number("SettingType", "uint16", 3)}) +
         instance("Msvm_VirtualSystemGlobalSettingData",
                  {text("InstanceID", "Microsoft:" + name + "\\global"), text("SystemName", name)});
}

// The parameter picks the namespace, false for V1 and true for V2; v2() passes it on to the
// helpers that write, connect and read logs.
class hyperv_vm_test : public hyperv_fixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool v2() const { return GetParam(); }
  void state_script(const std::string& lines) const { std::ofstream(ns_dir(v2()) + "/vm_state.cfg") << lines; }
  // Adds the settings of both machines on each write, even when the body holds only one of them,
  // so that tests about state need not care about settings.
  void machines(const std::string& body) const {
    instances(v2(), body + (v2() ? vmt_v2_setting(vmt_a) + vmt_v2_setting(vmt_b) : vmt_v1_setting(vmt_a) + vmt_v1_setting(vmt_b)));
    // The V1 run fills the V2 namespace as well, so the settings are found whichever of the two
    // the object loads them from.
    if (!v2()) instances(true, vmt_v2_setting(vmt_a) + vmt_v2_setting(vmt_b));
  }
};

}  // namespace

// A plain id is looked up as a GUID, and text after -n as a part of the ElementName. Whatever
// cannot be found, null included, gives an empty machine and no error.
TEST_P(hyperv_vm_test, look_ups) {
  // The host's own system carries the computer's name in place of a GUID, so the test needs the
  // real name of the machine it runs on.
  const std::string self = n(win32::get_computer_name_ex(4));
  ASSERT_FALSE(self.empty());
  machines(vmt_machine(vmt_a, "Web front", 3) + vmt_machine(vmt_b, "Web back", 3) +
           vmt_machine(self, "Host's it's own", 2));
  hyperv_host host(connect(v2()), os_of(v2()));
  // Emptied after the host has connected, so the log read below holds just the queries of the
  // look-ups.
  std::ofstream(ns_dir(v2()) + "/queries.log", std::ios::trunc);
  struct row {
    const char16_t* id;
    const char* found;  // the Name, or "" for empty
  };
  const std::u16string a = w(vmt_a), unknown = u"9F0E8A33-5C1D-4B8E-9F2A-0A1B2C3D4E5F";
  const row rows[] = {
      {nullptr, ""},
      {unknown.c_str(), ""},
      {u"-nNothing like it", ""},
      {u"-nWeb", vmt_a},           // two match: the first
      {u"-nback", vmt_b},
      {u"-n100%", ""},            // a wildcard of the pattern language is a plain character
      {a.c_str(), vmt_a},
      {u"x' or Name like '%", ""},  // no GUID: refused before any query
  };
  for (const row& r : rows) {
    const virtual_machine vm(r.id, &host);
    // Compares the Name, not the ElementName, so "-nWeb" has to give the GUID of "Web front"
    // although "Web back" fits too.
    EXPECT_EQ(vm.empty() ? "" : n(vm.get_name()), r.found) << (r.id ? n(r.id) : "(null)");
  }
  std::ifstream in(ns_dir(v2()) + "/queries.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str().find(" or Name"), std::string::npos) << log.str();
  // The percent sign from "-n100%" must arrive in brackets as a literal; the two outer ones are
  // the wildcards that make it a search for a part.
  EXPECT_NE(log.str().find("ElementName like '%100[%]%'"), std::string::npos) << log.str();

  // The machines' settings, and the host's own system has none without a trace.
  const virtual_machine found(a.c_str(), &host);
  EXPECT_EQ(n(found.get_element_name()), "Web front");
  EXPECT_FALSE((v2() ? found.system_setting : found.system_setting).empty());
  hyperv_host old(connect(false), 7);
  // Global settings are written in the V1 namespace alone, so this holds for the V1 run and a host
  // with code 7.
  if (!v2()) EXPECT_FALSE(virtual_machine(a.c_str(), &old).global_setting.empty());
  // (What the trace holds is asked after each capture, which takes the test's own output too.)
  bool own_found = false;
  std::string own_trace, bare_trace;
  {
    trace_capture_c trace;
    hyperv::wmi::computer_system q(host);
    // Fetched by a query of its own, because the host's Name is not a GUID and the look-up by id
    // would refuse it.
    q.where_equal(u"Name", w(self));
    q.execute();
    own_found = !virtual_machine(q.next(), &host).empty();
    // Taken while the capture is still in scope, for use after it has ended.
    own_trace = trace.text();
  }
  EXPECT_TRUE(own_found);
  EXPECT_EQ(own_trace.find("Cannot load virtual system setting"), std::string::npos) << own_trace;
  // Goes round machines() so that vmt_a has no settings; in the V1 run the V2 namespace has to be
  // emptied too. This is the counterpart of the host's own system: a real machine without settings
  // must leave a trace.
  instances(v2(), vmt_machine(vmt_a, "Web front", 3));
  if (!v2()) instances(true, "");
  {
    trace_capture_c trace;
    const virtual_machine bare(a.c_str(), &host);
    bare_trace = trace.text();
  }
  EXPECT_NE(bare_trace.find("Cannot load virtual system setting"), std::string::npos) << bare_trace;
  // The host's machines: its own system is none of them.
  machines(vmt_machine(vmt_a, "Web front", 3) + vmt_machine(self, "Host", 2) +
           vmt_machine("00000000-0000-0000-0000-000000000000", "Zero", 2) + vmt_machine(vmt_b, "Web back", 3));
  std::vector<std::string> names;
  for (const auto& vm : host.get_virtual_machines()) names.push_back(n(vm.get_name()));
  // The entry named Zero is left out as well, and the others keep their stored order.
  EXPECT_EQ(names, (std::vector<std::string>{vmt_a, vmt_b}));
}

// Starting a saved machine may take three requests: 2 to start, 3 to discard the saved state when
// that fails, and 2 again. The list of requests sent is compared as well as the result, since a
// needless discard would lose the guest's saved state.
TEST_P(hyperv_vm_test, turn_on_and_saved_state) {
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  const std::u16string a = w(vmt_a);
  // Collects the requested states from the call log, in order. 34 is the length of
  // "RequestStateChange RequestedState=", so each entry is the text from there to the end of the
  // line, such as "2".
  auto requests = [&] {
    const std::string log = calls(v2());
    std::vector<std::string> out;
    for (size_t at = log.find("RequestStateChange RequestedState="); at != std::string::npos;
         at = log.find("RequestStateChange RequestedState=", at + 1))
      out.push_back(log.substr(at + 34, log.find('\n', at) - at - 34));
    return out;
  };
  struct row {
    const char* what;
    int64_t state;
    const char* script;
    bool ok;
    std::vector<std::string> sent;
  };
  // In the scripts, "state 2" limits the failure to start requests and "first 1" to the first of
  // them. Without either, the discard with 3 fails as well, and then the second start must not be
  // sent.
  const row rows[] = {
      {"running: no request", 2, "", true, {}},
      {"off: one request", 3, "", true, {"2"}},
      {"saved, first start fails: discarded, started again", 32769,
       "1F0E8A33-5C1D-4B8E-9F2A-0A1B2C3D4E5F fail 32768 state 2 first 1\n", true, {"2", "3", "2"}},
      {"saved, every start fails: never a third", 32769,
       "1F0E8A33-5C1D-4B8E-9F2A-0A1B2C3D4E5F fail 32768 state 2\n", false, {"2", "3", "2"}},
      {"saved, the discard fails too", 32769, "1F0E8A33-5C1D-4B8E-9F2A-0A1B2C3D4E5F fail 32768\n", false, {"2", "3"}},
      {"off, the start fails: no discard", 3, "1F0E8A33-5C1D-4B8E-9F2A-0A1B2C3D4E5F fail 4097\n", false, {"2"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    machines(vmt_machine(vmt_a, "Web", r.state));
    state_script(r.script);
    // Cleared before the machine is built, so a state request made while loading it would be
    // counted too.
    forget_calls(v2());
    hyperv_host host(connect(v2()), os_of(v2()));
    virtual_machine vm(a.c_str(), &host);
    EXPECT_EQ(hyperv_mng_n::turnon(vm), r.ok);
    EXPECT_EQ(requests(), r.sent);
  }
  // Not saved: no discard, no request.
  machines(vmt_machine(vmt_a, "Web", 3));
  state_script("");
  forget_calls(v2());
  hyperv_host host(connect(v2()), os_of(v2()));
  virtual_machine vm(a.c_str(), &host);
  EXPECT_FALSE(hyperv_mng_n::delete_vm_save_state(vm));
  EXPECT_EQ(calls(v2()), "");
  // A failed change's text and code.
  state_script("1F0E8A33-5C1D-4B8E-9F2A-0A1B2C3D4E5F fail 32775\n");
  std::u16string error;
  uint32_t code = 0;
  // The machine object from above is used again: the new script applies to it without a new
  // connection. The error text must carry the provider's number, 32775.
  EXPECT_FALSE(vm.change_state(2, error, code));
  EXPECT_NE(n(error).find("32775"), std::string::npos) << n(error);
  // None of the changes above ran as a job or found a transitional state, so nothing may have
  // waited.
  EXPECT_TRUE(clock.pauses.empty());
}

// Reading the state waits until it is no longer transitional, with one pause before each further
// read. "transitional 5 2" gives five transitional reads and then 2, hence five pauses. A machine
// that vanishes meanwhile, or never settles, gives 0; in the second case max_state_reads reads
// have one pause fewer, since none follows the last.
TEST_P(hyperv_vm_test, transitional_states) {
  pausing_clock_c clock;
  plat::clock_scope_c on_clock(clock);
  const std::u16string a = w(vmt_a);
  struct row {
    const char* script;
    int32_t state;
    size_t pauses;
  };
  const row rows[] = {
      {"transitional 5 2", 2, 5},
      {"transitional 0 32769", 32769, 0},
      {"transitional 3 gone", 0, 3},                // deleted while transitional
      {"", 0, virtual_machine::max_state_reads - 1},  // never settles: bounded
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.script);
    clock.pauses.clear();
    state_script("");
    // Scripted rows store the settled state 3, so the transitional reads come from the script
    // alone; the last row stores 32770, which stays as it is.
    machines(vmt_machine(vmt_a, "Web", *r.script ? 3 : 32770));
    // Removes the record of state reads left by the row before, so each row starts from none.
    std::remove((ns_dir(v2()) + "/state_reads.log").c_str());
    hyperv_host host(connect(v2()), os_of(v2()));
    virtual_machine vm(a.c_str(), &host);
    // Set only now, so reads made while the object was built cannot use up the transitional ones
    // and shift the number of pauses.
    if (*r.script) state_script(std::string(vmt_a) + " " + r.script + "\n");
    EXPECT_EQ(vm.get_vm_enabled_state(), r.state);
    EXPECT_EQ(clock.pauses.size(), r.pauses);
    if (!clock.pauses.empty()) EXPECT_EQ(clock.pauses[0], uint32_t(virtual_machine::state_read_pause_ms));
  }
}

// Disks count as merging only when OperationalStatus is a numeric array of exactly 2 followed by
// 32772. A missing entry, a third one, the reverse order, another shape of property or none at all
// must each give false without an error.
TEST_P(hyperv_vm_test, merging_shutdown_and_heartbeat) {
  const std::u16string a = w(vmt_a);
  struct row {
    std::string status;
    bool merging;
  };
  const row rows[] = {
      {vmt_numbers("OperationalStatus", "uint16", {2, 32772}), true},
      {vmt_numbers("OperationalStatus", "uint16", {2}), false},
      {vmt_numbers("OperationalStatus", "uint16", {2, 32772, 32772}), false},
      {vmt_numbers("OperationalStatus", "uint16", {32772, 2}), false},
      {array("OperationalStatus", "2"), false},
      {text("OperationalStatus", "2"), false},
      {"", false},
  };
  for (const row& r : rows) {
    machines(vmt_machine(vmt_a, "Web", 2, r.status));
    hyperv_host host(connect(v2()), os_of(v2()));
    virtual_machine vm(a.c_str(), &host);
    EXPECT_EQ(vm.is_merging_disks(), r.merging) << r.status;
  }

  // Merge jobs: none, one completed, one running.
  hyperv_host host(connect(v2()), os_of(v2()));
  machines(vmt_machine(vmt_a, "Web", 2));
  // This one object is kept to the end of the test while the instances are rewritten under it, so
  // the calls below must ask the provider again and not answer from what was loaded here.
  virtual_machine vm(a.c_str(), &host);
  EXPECT_TRUE(vm.merge_jobs_completed());
  auto job = [](const char* id, const char* name, int64_t state) {
    return instance("Msvm_ConcreteJob", {text("InstanceID", id), text("Name", name), number("JobState", "uint16", state)});
  };
  // The job that is still in state 4 has another name, so it must not hold up the answer.
  machines(vmt_machine(vmt_a, "Web", 2) + job("j1", "Merge in Progress", 7) + job("j2", "Other", 4));
  EXPECT_TRUE(vm.merge_jobs_completed());
  // Now the unfinished job is a merge, and the completed one beside it must not hide it.
  machines(vmt_machine(vmt_a, "Web", 2) + job("j1", "Merge in Progress", 7) + job("j3", "Merge in Progress", 4));
  EXPECT_FALSE(vm.merge_jobs_completed());

  // The guest's shutdown: through its component; none, nothing sent.
  machines(vmt_machine(vmt_a, "Web", 2));
  forget_calls(v2());
  EXPECT_FALSE(vm.initiate_shutdown());
  EXPECT_EQ(calls(v2()), "");
  machines(vmt_machine(vmt_a, "Web", 2) +
           instance("Msvm_ShutdownComponent", {text("Name", "SD-1"), text("SystemName", vmt_a)}));
  EXPECT_TRUE(vm.initiate_shutdown());
  EXPECT_NE(calls(v2()).find("Msvm_ShutdownComponent.InitiateShutdown Force=1 Reason=User defined"), std::string::npos)
      << calls(v2());
  // The machine was written as running, so this shows that the shutdown took effect and that the
  // state is read anew.
  EXPECT_TRUE(vm.is_disabled());

  // The heartbeat: 2 is OK, anything else or none is not.
  struct beat {
    std::string prop;
    bool ok;
  };
  const beat beats[] = {{number("Heartbeat", "uint16", 2), true},
                        {number("Heartbeat", "uint16", 12), false},
                        {"", false}};
  for (const beat& b : beats) {
    machines(vmt_machine(vmt_a, "Web", 2, b.prop));
    EXPECT_EQ(vm.is_heartbeat_ok(), b.ok) << b.prop;
    // The stored state is 2 in each row, so here the answer depends on the heartbeat alone.
    EXPECT_EQ(vm.is_running_with_heartbeat(), b.ok);
  }
  // The heartbeat has to be asked through the summary call, for the machine's setting and with 104
  // as the one item requested.
  EXPECT_NE(calls(v2()).find("GetSummaryInformation SettingData=["), std::string::npos) << calls(v2());
  EXPECT_NE(calls(v2()).find("RequestedInformation=[104]"), std::string::npos) << calls(v2());
  // The stored heartbeat is 2 again, so false can only come from the failed call: no answer counts
  // as not OK.
  methods(v2(), "GetSummaryInformation fail 32768\n");
  machines(vmt_machine(vmt_a, "Web", 2, number("Heartbeat", "uint16", 2)));
  EXPECT_FALSE(vm.is_heartbeat_ok());
}

// The names make the two runs of a test end in /v1 and /v2, so a failure or a filter tells which
// namespace it concerns.
INSTANTIATE_TEST_SUITE_P(generations, hyperv_vm_test, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "v2" : "v1"; });
