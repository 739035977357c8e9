// The Xen server connection against the simulated host: its operations one
// by one, and a replica machine's life end to end over a pool of two hosts.
#include "xen/xen_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sleep_recorder.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "xen/xen_vm.h"
#include "xenapi_fixture.h"

namespace {

using ha_test::xenapi_field;
using ha_test::xenapi_items;
using ha_test::xenapi_object;

// The end-to-end test puts its disk on this SR and then looks for the disk's file in a directory
// of the same uuid, written out there a second time, so the two must change together.
const char16_t* const sr_uuid = u"c0000000-0000-4000-8000-000000000001";
// Must stay equal to the uuid that pool_of_two() gives OpaqueRef:host2, since the tests pass this
// one and expect that reference back as the affinity.
const char16_t* const host2_uuid = u"b0000000-0000-4000-8000-000000000002";

// Widens byte by byte, which is right only while the fixture's password is plain ASCII; a
// multi-byte UTF-8 character would come out as several wrong ones.
std::u16string password() {
  const std::string narrow = ha_test::xenapi_password;
  return std::u16string(narrow.begin(), narrow.end());
}

// A second host, a network "lan", an ISO library, SRs of no size and of
// less than a MiB, a running and a paused machine, one without guest tools.
std::string pool_of_two() {
  // The SR sizes are bytes, while the connection is expected to report MiB: 1048575 is one short
  // of 1048576 and must read as 0. The allocation "abc" is no number and must read as 0 as well.
  // The tests count hosts, networks and SRs, so an object added here changes their expected
  // totals.
  return xenapi_object("host", "OpaqueRef:host2", "b0000000-0000-4000-8000-000000000002",
                       xenapi_field("name_label", "xen2") + xenapi_field("metrics", "OpaqueRef:hm2")) +
         xenapi_object("host_metrics", "OpaqueRef:hm2", "b1000000-0000-4000-8000-000000000002",
                       xenapi_field("memory_total", "17179869184") + xenapi_field("memory_free", "4294967296")) +
         xenapi_object("network", "OpaqueRef:lan", "a1000000-0000-4000-8000-000000000002",
                       xenapi_field("name_label", "lan") + xenapi_field("VIFs", "", "list")) +
         xenapi_object("SR", "OpaqueRef:iso", "c0000000-0000-4000-8000-000000000002",
                       xenapi_field("name_label", "ISO library") + xenapi_field("content_type", "iso") +
                           xenapi_field("physical_size", "1073741824")) +
         xenapi_object("SR", "OpaqueRef:none", "c0000000-0000-4000-8000-000000000003",
                       xenapi_field("name_label", "empty") + xenapi_field("content_type", "user") +
                           xenapi_field("physical_size", "0")) +
         xenapi_object("SR", "OpaqueRef:tiny", "c0000000-0000-4000-8000-000000000004",
                       xenapi_field("name_label", "tiny") + xenapi_field("content_type", "user") +
                           xenapi_field("shared", "1", "bool") + xenapi_field("physical_size", "1048575") +
                           xenapi_field("physical_utilisation", "1048575") + xenapi_field("virtual_allocation", "abc")) +
         xenapi_object("VM", "OpaqueRef:run", "e2000000-0000-4000-8000-000000000001",
                       xenapi_field("name_label", "running one") + xenapi_field("power_state", "Running") +
                           xenapi_field("VCPUs_max", "4") + xenapi_field("VCPUs_at_startup", "2") +
                           xenapi_field("guest_metrics", "OpaqueRef:NULL")) +
         xenapi_object("VM", "OpaqueRef:paused", "e2000000-0000-4000-8000-000000000002",
                       xenapi_field("name_label", "paused one") + xenapi_field("power_state", "Paused") +
                           xenapi_field("VCPUs_max", "2") + xenapi_field("VCPUs_at_startup", "2"));
}

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Gives each test its own simulated host and a connection of its own, so requests, faults and
// created objects do not carry over from one test to the next.
class xen_connection : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can take a logged-in
  // connection for granted.
  void SetUp() override { ASSERT_TRUE(conn.logged_in()) << conn.session().last_error.c_str(); }
  std::string since_login() const {
    // Drops the first line, the log-in. Without a line break find gives npos, npos + 1 wraps to 0
    // and the whole log is returned.
    const std::string log = xen.requests();
    return log.substr(log.find('\n') + 1);
  }

  // Declared before conn because conn's initializer reads xen.port; members are destroyed in
  // reverse, so the host also outlives the connection.
  ha_test::xenapi_fixture_c xen{{.world = ha_test::xenapi_world(pool_of_two())}};
  xen_server_c conn{u"127.0.0.1", u"root", password(), xen.port, false};
};

}  // namespace

TEST_F(xen_connection, networks_machines_and_lists) {
  // A network matched without regard to case: nothing created.
  EXPECT_EQ(conn.create_inner_virtual_network(u"LAN"), u"a1000000-0000-4000-8000-000000000002");
  EXPECT_EQ(since_login().find("network.create"), std::string::npos);
  const std::u16string made = conn.create_inner_virtual_network(u"replica net");
  ASSERT_EQ(made.size(), 36u);
  EXPECT_NE(xen.world().find("<entry key=\"automatic\">false</entry>"), std::string::npos);
  // The stale entry shows that the map is replaced, not added to: lan, the new network and one
  // from the base world make 3, and a kept "stale" would make 4.
  std::map<std::u16string, std::u16string> networks{{u"stale", u"x"}};
  ASSERT_TRUE(conn.get_virtual_networks(networks));
  EXPECT_EQ(networks.size(), 3u);
  // operator[] would insert an empty name for a missing key, so the size is checked before it.
  EXPECT_EQ(networks[made], u"replica net");
  EXPECT_TRUE(conn.delete_inner_virtual_network(made));
  EXPECT_FALSE(conn.delete_inner_virtual_network(made));

  // Affinity only for a host uuid of its own; an unknown one creates the machine without.
  const struct {
    const char16_t* host;
    // Whether the uuid is worth a look-up: a blank or empty one must not cost a request.
    bool host_call;
    std::string affinity;
  } placements[] = {{u" ", false, ""}, {u"", false, ""}, {u"b0000000-0000-4000-8000-00000000ffff", true, ""},
                    {host2_uuid, true, "OpaqueRef:host2"}};
  for (const auto& p : placements) {
    // The request log only grows within a test, so each placement is judged by the difference in
    // the count.
    const size_t before = occurrences(xen.requests(), "host.get_by_uuid");
    const std::u16string vm = conn.create_vm(u"replica", p.host);
    EXPECT_EQ(vm.size(), 36u);
    EXPECT_EQ(occurrences(xen.requests(), "host.get_by_uuid") - before, p.host_call ? 1u : 0u);
    const std::string log = xen.requests();
    // The last VM.create is the one just made; the earlier placements are still in the log.
    const std::string create = log.substr(log.rfind("VM.create"));
    // The commas on both sides make the match exact: an empty affinity has to appear as
    // ",affinity=,", which a filled one would not satisfy.
    EXPECT_NE(create.find(",affinity=" + p.affinity + ","), std::string::npos) << create;
  }

  // Starts with three blank entries, which must be gone afterwards. The ISO library and the SR of
  // size 0 are left out, so two remain.
  std::vector<xen_sr_entry_s> srs(3);
  conn.get_storage_repositories(srs);
  ASSERT_EQ(srs.size(), 2u);
  // The order of the list is not relied on; each SR is picked by its name.
  const xen_sr_entry_s& local = srs[0].name_label == u"Local storage" ? srs[0] : srs[1];
  const xen_sr_entry_s& tiny = srs[0].name_label == u"tiny" ? srs[0] : srs[1];
  EXPECT_EQ(local.physical_size, 102400);
  EXPECT_EQ(local.type, u"lvm");
  EXPECT_EQ(local.description, u"the host's disk");
  EXPECT_EQ(tiny.physical_size, 0);
  EXPECT_EQ(tiny.physical_utilisation, 0);
  EXPECT_EQ(tiny.virtual_allocation, 0);
  EXPECT_TRUE(tiny.shared);
  std::vector<xen_host_entry_s> hosts;
  conn.get_hosts(hosts);
  EXPECT_EQ(hosts.size(), 2u);
  utl_stream_c pools;
  ASSERT_TRUE(conn.get_pool_refs(pools));
  EXPECT_STREQ(pools.c_str(), "OpaqueRef:pool1");
  EXPECT_EQ(conn.get_pool_name("OpaqueRef:pool1"), u"pool1");
  EXPECT_EQ(conn.get_pool_name("OpaqueRef:none"), u"");
  // The failed name look-up returns only an empty string, and its reason is kept as the last
  // error: the parts of the answer, each followed by a space.
  EXPECT_EQ(conn.get_last_error_text(), u"HANDLE_INVALID pool OpaqueRef:none ");

  // By a guest's address: a machine without guest tools is never read.
  EXPECT_EQ(conn.get_vm_by_ip(u"10.0.0.5"), u"e0000000-0000-4000-8000-000000000001");
  EXPECT_EQ(conn.get_vm_by_ip(u"10.0.0.6"), u"");
  EXPECT_EQ(xen.requests().find("VM_guest_metrics.get_record " + std::string(conn.session().session_reference.c_str()) +
                                " OpaqueRef:NULL"),
            std::string::npos);
}

TEST_F(xen_connection, disks_power_processors_and_names) {
  // An attached disk is not destroyed, and not even asked to be.
  EXPECT_FALSE(conn.destroy_disk(u"d0000000-0000-4000-8000-000000000001"));
  EXPECT_EQ(xen.requests().find("VDI.destroy"), std::string::npos);

  // A refused clean shutdown ends with a hard one, the machine halted.
  xen.faults("VM.clean_shutdown error 1 VM_BAD_POWER_STATE OpaqueRef:run running halted\n");
  const std::u16string running = u"e2000000-0000-4000-8000-000000000001";
  EXPECT_TRUE(conn.is_running(running));
  EXPECT_TRUE(conn.power_off(running, true));
  EXPECT_FALSE(conn.is_running(running));
  EXPECT_NE(xen.requests().find("VM.hard_shutdown"), std::string::npos);

  // A paused machine's processors: VCPUs_max alone.
  EXPECT_FALSE(conn.set_cpu_core(u"e2000000-0000-4000-8000-000000000002", 2));
  EXPECT_EQ(xen.requests().find("VM.set_VCPUs_number_live"), std::string::npos);
  EXPECT_EQ(xen.requests().find("VM.set_VCPUs_at_startup"), std::string::npos);
  EXPECT_EQ(conn.get_cpu_core(u"e2000000-0000-4000-8000-000000000002"), 2);

  // A uuid of 200 UTF-8 bytes is not sent; one of 199 is.
  const std::u16string long_uuid(200, u'a'), fitting(199, u'b');
  EXPECT_FALSE(conn.power_on(long_uuid));
  // A size that cannot be read is -1, which keeps it apart from a real 0.
  EXPECT_EQ(conn.get_memory_size(long_uuid), -1);
  EXPECT_FALSE(conn.rename_vm(fitting, u"x"));
  const std::string log = xen.requests();
  const std::string session = conn.session().session_reference.c_str();
  // The two calls with the long uuid still go out, but with an empty uuid in its place: hence the
  // space right before the line's end, and the count of 2.
  EXPECT_EQ(occurrences(log, "VM.get_by_uuid " + session + " \n"), 2u);
  EXPECT_NE(log.find("VM.get_by_uuid " + session + " " + std::string(199, 'b') + "\n"), std::string::npos);
  EXPECT_EQ(log.find(std::string(200, 'a')), std::string::npos);
  // The last error belongs to the latest failed call, so the uuid that fits is tried after the
  // long one.
  EXPECT_EQ(conn.get_last_error_text(), u"UUID_INVALID VM " + fitting + u" ");

  // A machine that never reads as halted: false once the bound has passed on the clock.
  const std::string cfg = plat::host_path("haengine.cfg");
  ha_test::xenapi_n::write_text(cfg, "XenPowerOffTimeout = 5\n");
  cfg_file_c conf;
  ASSERT_TRUE(conf.read_this(cfg.c_str(), nullptr, true));
  const std::u16string web01 = u"e0000000-0000-4000-8000-000000000001";
  ASSERT_TRUE(conn.power_on(web01));
  // Set only after the machine is on, so that the failing state reads meet the power-off and not
  // the power-on.
  xen.faults("VM.get_power_state error -1 INTERNAL_ERROR\n");
  std::vector<uint32_t> pauses;
  {
    sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
    EXPECT_FALSE(conn.power_off(web01, false));
  }
  // Five elements of 1000, not the two numbers 5 and 1000: five pauses of 1000 ms use up the 5
  // seconds set above.
  EXPECT_EQ(pauses, std::vector<uint32_t>(5, 1000));
}

TEST_F(xen_connection, failed_calls_traced_without_the_session_or_the_password) {
  char buf[256];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File xen_server.cpp +debug")) << buf;
  trace_capture_c trace;
  EXPECT_FALSE(conn.rename_vm(u"no-such-uuid", u"x"));
  // The first parameter, the session reference, has to show up as an empty string, while the uuid
  // stays readable for diagnosis.
  const std::string text = trace.text();
  EXPECT_NE(text.find("parameters are <?xml version=\"1.0\" encoding=\"UTF-8\"?><methodCall><methodName>VM.get_by_uuid"
                      "</methodName><params><param><value><string></string></value></param><param><value><string>"
                      "no-such-uuid</string></value></param></params></methodCall>; return values are <?xml"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(conn.session().session_reference.c_str()), std::string::npos);

  // A refused log-in: no log-out at the end, the kind for the platform.
  {
    xen_server_c refused(u"127.0.0.1", u"root", u"wrong", xen.port, false);
    EXPECT_FALSE(refused.logged_in());
    // Kind 2 is a log-in the host refused; the session tests expect 1 where the transport failed.
    EXPECT_EQ(refused.get_connection_error(), 2);
    EXPECT_EQ(refused.get_last_error_text(), u"SESSION_AUTHENTICATION_FAILED root Authentication failure ");
  }
  // Read after the refused connection is destroyed, when a log-out of its own would be in the log.
  // The fixture's conn is still logged in, so no other log-out can be there yet.
  const std::string log = xen.requests();
  EXPECT_EQ(log.find("wrong"), std::string::npos);
  EXPECT_EQ(log.find("session.logout"), std::string::npos);
}

TEST(xen_server, a_replica_machine_end_to_end_on_a_pool_of_two_hosts) {
  ha_test::xenapi_fixture_c xen({.world = ha_test::xenapi_world(pool_of_two()), .tls = true});
  ASSERT_NE(xen.port, 0);
  // Declared outside the block so that the uuids outlive the connection and can be looked for in
  // the world at the end.
  std::u16string vm, disk, net;
  {
    xen_server_c conn(u"localhost", u"root", password(), xen.port, true);
    ASSERT_TRUE(conn.logged_in()) << conn.session().last_error.c_str();
    net = conn.create_inner_virtual_network(u"replica lan");
    ASSERT_FALSE(net.empty());
    vm = conn.create_vm(u"replica web01", host2_uuid);
    ASSERT_FALSE(vm.empty());
    disk = conn.create_disk(u"replica disk 0", 1024, sr_uuid);
    ASSERT_FALSE(disk.empty());
    const std::string file = xen.root + "/xenapi/sr/c0000000-0000-4000-8000-000000000001/" +
                             std::string(disk.begin(), disk.end());
    // Fatal, because file_size throws when the file is missing. The 1024 asked for are MiB: 1024 *
    // 1048576 = 1 << 30 bytes.
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), 1u << 30);

    // Halted: processors and memory both.
    EXPECT_TRUE(conn.config_vm(vm, {.processors = 2, .memory_mb = 1024}));
    EXPECT_EQ(conn.get_cpu_core(vm), 2);
    EXPECT_EQ(conn.get_memory_size(vm), 1024);
    ASSERT_TRUE(conn.power_on(vm));
    EXPECT_TRUE(conn.is_running(vm));
    // The machine runs on the host given as its affinity at creation.
    EXPECT_NE(xen.world().find("<field name=\"resident_on\">OpaqueRef:host2</field>"), std::string::npos);
    // Running: processors live within the maximum, the static memory not at all.
    EXPECT_TRUE(conn.config_vm(vm, {.processors = 1, .memory_mb = 1024}));
    // The same call with 1024 succeeded because the memory did not change; 2048 would change it,
    // which a running machine refuses.
    EXPECT_FALSE(conn.config_vm(vm, {.processors = 1, .memory_mb = 2048}));
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(conn.get_last_error_text().rfind(u"VM_BAD_POWER_STATE ", 0), 0u);
    EXPECT_EQ(conn.get_memory_size(vm), 1024);

    // The reference is fetched once and used for raw reads, independent of what the connection
    // itself reports.
    utl_stream_c ref;
    ASSERT_TRUE(xen_vm_c::get_by_uuid(conn.session(), std::string(vm.begin(), vm.end()).c_str(), ref));
    xmlrpc_string_map_t config;
    // Unregistering only marks the machine as hidden: it stays on the host, and its reference
    // remains valid. Registering turns the mark to "false" instead of removing it.
    ASSERT_TRUE(conn.unregister_vm(vm));
    ASSERT_TRUE(xen_vm_c::get_other_config(conn.session(), ref.c_str(), config));
    EXPECT_EQ(config, (xmlrpc_string_map_t{{"HideFromXenCenter", "true"}}));
    ASSERT_TRUE(conn.register_vm(vm));
    // Emptied so that the second comparison rests on the second read alone.
    config.clear();
    ASSERT_TRUE(xen_vm_c::get_other_config(conn.session(), ref.c_str(), config));
    EXPECT_EQ(config, (xmlrpc_string_map_t{{"HideFromXenCenter", "false"}}));
    EXPECT_TRUE(conn.rename_vm(vm, u"replica web01 (old)"));
    EXPECT_EQ(xen_vm_c::get_name_label(conn.session(), ref.c_str()), u"replica web01 (old)");

    ASSERT_TRUE(conn.power_off(vm, true));
    EXPECT_FALSE(conn.is_running(vm));
    EXPECT_TRUE(conn.destroy_disk(disk));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(xen_vm_c::destroy(conn.session(), ref.c_str()));
    EXPECT_TRUE(conn.delete_inner_virtual_network(net));
  }
  const std::string world = xen.world();
  for (const std::u16string& uuid : {vm, disk, net})
    EXPECT_EQ(world.find(std::string(uuid.begin(), uuid.end())), std::string::npos);
  const std::string log = xen.requests();
  // The one log-out comes from the connection's destruction at the end of the block.
  EXPECT_EQ(occurrences(log, "session.logout"), 1u);
  // The log ends with a line break, so the search starts before it, at size - 2, and finds the
  // break that precedes the last line; one further is that line's start. The log-out must
  // therefore be the last request.
  EXPECT_EQ(log.rfind("session.logout"), log.rfind('\n', log.size() - 2) + 1);
  EXPECT_EQ(log.find(ha_test::xenapi_password), std::string::npos);
}
