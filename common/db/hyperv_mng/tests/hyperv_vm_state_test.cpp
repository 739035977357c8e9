// Machines started and their guests shut down through the CIM repository
// stand-in, and what a guest tells of itself.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "hyperv_machines.h"
#include "hyperv_mng/hyperv_mng.h"
#include "pausing_clock.h"

namespace {

constexpr const char* vm_on = "1f0e8a33-5c1d-4b8e-9f2a-0a1b2c3d4e5f";
constexpr const char* vm_off = "2a6b7c8d-0000-4111-8222-933344455566";
// A well-formed identifier that is not written to the repository, so the look-up itself has to
// fail and not the check of its form.
constexpr const char* vm_gone = "3a6b7c8d-0000-4111-8222-933344455566";

class hyperv_vm_state_test : public host_root_fixture {
 protected:
  // The base class runs first because _root is used right after it. State 2 is running and 3 is
  // off.
  void SetUp() override {
    host_root_fixture::SetUp();
    ha_test::write_hyperv_machines(_root, {{vm_on, "Web", 2, "web.corp.example"}, {vm_off, "Db", 3}});
  }
  void script(const std::string& lines) { std::ofstream(ha_test::hyperv_ns_dir(_root) + "/vm_state.cfg") << lines; }
};

}  // namespace

// Each row checks both machines, so a change made to the wrong one shows. In the row for a machine
// already in its state the script would refuse a request, so success means that none was sent.
TEST_F(hyperv_vm_state_test, state_changes_and_their_failures) {
  pausing_clock_c clock;
  // Held over the whole table, so the pauses of all rows gather in one list.
  plat::clock_scope_c on_clock(clock);
  const struct {
    const char* label;
    std::string script;
    bool start;
    const char* uuid;
    bool ok;
    int on_after, off_after;
  } cases[] = {
      {"start an off machine", "", true, vm_off, true, 2, 2},
      {"stop a running one", "", false, vm_on, true, 3, 3},
      {"already in that state: nothing asked", std::string(vm_on) + " fail 32775\n", true, vm_on, true,
       2, 3},
      {"refused", std::string(vm_off) + " fail 32775\n", true, vm_off, false, 2, 3},
      {"a change that runs as a job", std::string(vm_off) + " job\n", true, vm_off, true, 2, 2},
      {"a machine the host does not have", "", true, vm_gone, false, 2, 3},
      {"a machine the host does not have", "", false, vm_gone, false, 2, 3},
      {"not an identifier", "", true, "1f0e8a33' or Name like '%", false, 2, 3},
      {"not an identifier", "", false, "1f0e8a33' or Name like '%", false, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Puts the states back to 2 and 3, which the expected values of the next row rely on.
    ha_test::write_hyperv_machines(_root, {{vm_on, "Web", 2}, {vm_off, "Db", 3}});
    script(c.script);
    EXPECT_EQ(c.start ? hyperv_mng_n::start_vm(c.uuid) : hyperv_mng_n::stop_vm(c.uuid), c.ok);
    EXPECT_EQ(ha_test::hyperv_vm_state(vm_on), c.on_after);
    EXPECT_EQ(ha_test::hyperv_vm_state(vm_off), c.off_after);
  }
  // The stopped guest's one read 2000 ms on, and the job's one running fetch,
  // waited for on the clock.
  EXPECT_EQ(clock.pauses, (std::vector<uint32_t>{2000, 500}));
}

TEST_F(hyperv_vm_state_test, what_the_guest_tells) {
  hyperv_mng_n::vm_host_s host;
  ASSERT_TRUE(hyperv_mng_n::get_vm_host(vm_on, &host));
  EXPECT_EQ(host.host_name, "web.corp.example");
  EXPECT_EQ(host.os_name, "Windows Server");
  // Off, or its integration services not answering: no name yet.
  EXPECT_TRUE(hyperv_mng_n::get_vm_host(vm_off, &host));
  // The call above left web.corp.example in host, so the empty name also shows that the old answer
  // is cleared.
  EXPECT_EQ(host.host_name, "");
  EXPECT_FALSE(hyperv_mng_n::get_vm_host("not-a-guid", &host));
  // A query that fails is an error and gives false, unlike a guest that merely has not answered,
  // which gives true with an empty name.
  std::ofstream(_root + "/cim/faults.cfg") << "exec_query Msvm_KvpExchangeComponent 0x80041001\n";
  EXPECT_FALSE(hyperv_mng_n::get_vm_host(vm_on, &host));
}

// Three outcomes must stay apart. Without a component or without items the call succeeds with
// empty texts, and the machine is neither alive nor installed. Items that carry no name give the
// text "incorrect fqdn", while the other values are still read. A malformed item makes the call
// fail and the machine not alive, even after a good first item, but the services still count as
// installed.
TEST_F(hyperv_vm_state_test, guest_items_read_through_the_exchange) {
  using ha_test::hyperv_kvp_item;
  const std::vector<std::string> usual = {hyperv_kvp_item("FullyQualifiedDomainName", "db.corp.example"),
                                          hyperv_kvp_item("OSName", "Windows Server 2019"),
                                          hyperv_kvp_item("OSVersion", "10.0.17763")};
  const struct {
    const char* label;
    bool component;
    std::vector<std::string> items;
    bool ok;
    const char* fqdn;
    const char* os_name;
    const char* os_version;
    bool alive, installed;
  } cases[] = {
      {"the usual items", true, usual, true, "db.corp.example", "Windows Server 2019", "10.0.17763", true, true},
      {"no component", false, {}, true, "", "", "", false, false},
      {"an empty array", true, {}, true, "", "", "", false, false},
      {"no name published", true, {hyperv_kvp_item("OSName", "Linux")}, true, "incorrect fqdn", "Linux", "", true,
       true},
      // "Name" before "Data": the key takes what is pending, here the previous item's value.
      {"name before data",
       true,
       {hyperv_kvp_item("ProcessorArchitecture", "9"), hyperv_kvp_item("FullyQualifiedDomainName", "late.example", false),
        hyperv_kvp_item("OSVersion", "6.3")},
       true,
       "9",
       "",
       "6.3",
       true,
       true},
      {"the first item's name before its data", true,
       {hyperv_kvp_item("FullyQualifiedDomainName", "x.example", false)}, true, "incorrect fqdn", "", "", true, true},
      {"a malformed item", true, {usual[0], "<INSTANCE><PROPERTY NAME=\"Data\">"}, false, "incorrect fqdn", "", "",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Rewriting the machines also drops the exchange component of the row before, so it has to
    // come before the new one is added.
    ha_test::write_hyperv_machines(_root, {{vm_off, "Db", 2}});
    if (c.component) ha_test::add_hyperv_exchange(_root, vm_off, c.items);
    hyperv_mng_n::vm_host_s host;
    EXPECT_EQ(hyperv_mng_n::get_vm_host(vm_off, &host), c.ok);
    // Compared for failed rows too: the malformed one must not hand out the name from its good
    // first item.
    EXPECT_EQ(host.host_name, c.fqdn);
    if (c.ok) {
      EXPECT_EQ(host.os_name, c.os_name);
      EXPECT_EQ(host.os_version, c.os_version);
    }
    EXPECT_EQ(hyperv_mng_n::is_vm_alive(vm_off), c.alive);
    EXPECT_EQ(hyperv_mng_n::is_integration_services_installed(vm_off), c.installed);
  }
  hyperv_mng_n::vm_host_s host;
  // The cast gives both list elements the same type, without which the loop's list could not be
  // deduced. Null and empty text must each give false from all three calls.
  for (const char* bad : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_FALSE(hyperv_mng_n::get_vm_host(bad, &host));
    EXPECT_FALSE(hyperv_mng_n::is_vm_alive(bad));
    EXPECT_FALSE(hyperv_mng_n::is_integration_services_installed(bad));
  }
}
