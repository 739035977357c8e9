// The call pattern and the object calls against the simulated host: tries
// while a disk is in use (on the clock, recorded), the trace with the session
// reference blanked, failures in last_error, and the calls of each class.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sleep_recorder.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "xen/xen_host.h"
#include "xen/xen_network.h"
#include "xen/xen_pool.h"
#include "xen/xen_session.h"
#include "xen/xen_sr.h"
#include "xen/xen_vdi.h"
#include "xen/xen_vm_guest_metrics.h"
#include "xenapi_fixture.h"

namespace {

using ha_test::xenapi_fixture_c;

// The search resumes one character after the start of each hit, so overlapping matches count too:
// "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A logged-in session on a simulated host, its pauses recorded, its error log kept.
class xen_calls : public testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests can take a logged-in
  // session for granted. The trace filter is set first, before any call is made.
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File xen_call.cpp +debug")) << buf;
    ASSERT_NE(xen.port, 0);
    ASSERT_TRUE(s.login_with_password("root", ha_test::xenapi_password)) << s.last_error.c_str();
    // Installed after the log-in, so logged starts empty. Both texts are copied into strings,
    // which lets a test read them after the call has returned.
    s.error_log_callback = [this](const char* request, const char* answer) { logged.emplace_back(request, answer); };
  }
  std::string ref() const { return s.session_reference.c_str(); }

  // Declared before the session because the session's initialiser reads xen.port. Members are
  // destroyed in reverse order, so the simulated host also outlasts the session.
  xenapi_fixture_c xen{{}};
  xen_session_c s{u"127.0.0.1", xen.port, false};
  // Milliseconds, added by the callback a test hands to its sleep_recorder_c. A test that makes
  // several calls and compares the list has to clear it in between.
  std::vector<uint32_t> pauses;
  std::vector<std::pair<std::string, std::string>> logged;
};

// The request as traces and the error log see it: open, and closed.
const std::string vdi_get_record_open =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodCall><methodName>VDI.get_record</methodName><params>"
    "<param><value><string></string></value></param>"
    "<param><value><string>OpaqueRef:vdi1</string></value></param>";
// The first parameter is the session reference, left blank. A trace line carries this closed text,
// while the error log is compared with the open one, which ends after the last parameter.
const std::string vdi_get_record_shown = vdi_get_record_open + "</params></methodCall>";

}  // namespace

// Three outcomes of the same call. One refusal costs two requests and one pause of 30000 ms. Six
// refusals use up the tries, and the last one is followed by a pause as well: six requests, six
// pauses. An error of another kind ends the call after one request without a pause.
TEST_F(xen_calls, vdi_in_use_tried_again_on_the_clock) {
  struct case_s {
    const char* what;
    const char* faults;
    bool ok;
    std::vector<uint32_t> pauses;
    const char* line;  // the trace line, "" none
    size_t sent;
    // Each word of the error is followed by a blank, the last one too, hence the space that ends
    // the expected texts.
    std::u16string error;  // the description of last_error
  } cases[] = {
      {"once, then success", "VDI.get_record in_use 1\n", true, {30000},
       "CALL_XEN_API(VDI_IN_USE) Succeeded after 1 tries: ", 2, u""},
      {"six times", "VDI.get_record in_use 6\n", false, std::vector<uint32_t>(6, 30000),
       "CALL_XEN_API(VDI_IN_USE) Failed after 6 tries: ", 6, u"VDI_IN_USE OpaqueRef:vdi1 "},
      {"another XenAPI error", "VDI.get_record error 1 HANDLE_INVALID VDI OpaqueRef:vdi1\n", false, {}, "", 1,
       u"HANDLE_INVALID VDI OpaqueRef:vdi1 "},
  };
  for (const case_s& c : cases) {
    xen.faults(c.faults);
    pauses.clear();
    logged.clear();
    // The request log grows over the whole test, so a row compares the difference. The blank after
    // the method name keeps a longer name with the same beginning out of the count.
    const size_t before = count(xen.requests(), "VDI.get_record ");
    xen_vdi_c vdi;
    trace_capture_c trace;
    {
      // The recorder has a block of its own, so pauses are recorded for this call alone. Really
      // waiting out six of them would take 180 seconds.
      sleep_recorder_c record([this](uint32_t ms) { pauses.push_back(ms); });
      EXPECT_EQ(xen_vdi_c::get_record(s, "OpaqueRef:vdi1", vdi), c.ok) << c.what;
    }
    const std::string traced = trace.text();
    EXPECT_EQ(pauses, c.pauses) << c.what;
    EXPECT_EQ(count(xen.requests(), "VDI.get_record ") - before, c.sent) << c.what;
    if (*c.line) {
      // Six tries still leave one line: the outcome is traced once, after the last try.
      EXPECT_EQ(count(traced, "(VDI_IN_USE)"), 1u) << c.what;
      EXPECT_NE(traced.find(std::string(c.line) + vdi_get_record_shown), std::string::npos) << c.what << traced;
    } else {
      EXPECT_EQ(traced.find("(VDI_IN_USE)"), std::string::npos) << c.what;
    }
    EXPECT_EQ(traced.find(ref()), std::string::npos) << c.what;
    if (c.ok) {
      EXPECT_STREQ(vdi.record.name_label.c_str(), "web01 disk 0");
      EXPECT_TRUE(logged.empty());
    } else {
      // The callback runs once for a failed call, not once for a refused try: the row with six
      // requests has one entry too, and the row that succeeds at the second try has none.
      ASSERT_EQ(logged.size(), 1u) << c.what;
      EXPECT_EQ(logged[0].first, vdi_get_record_open) << c.what;
      EXPECT_EQ(logged[0].second, s.last_error.c_str()) << c.what;
      EXPECT_EQ(xmlrpc_error_description(s.last_error.c_str()), c.error) << c.what;
    }
  }
  // A status-only call traces its own name.
  xen.faults("VDI.destroy in_use 1\n");
  trace_capture_c trace;
  {
    sleep_recorder_c record([this](uint32_t ms) { pauses.push_back(ms); });
    // The fault covers one try; the other five refusals come from the host itself.
    EXPECT_FALSE(xen_vdi_c::destroy(s, "OpaqueRef:vdi1"));  // still attached: in use each time
  }
  EXPECT_TRUE(trace.holds("GET_CALL_STATUS(VDI_IN_USE) Failed after 6 tries: "));
}

TEST_F(xen_calls, a_transport_failure_ends_the_call_at_once) {
  // The log-in in SetUp has already succeeded, so it is the next call that finds no host.
  xen.stop();
  utl_stream_c uuid;
  // Text put in beforehand shows whether a failed call touches its output. On success get_uuid
  // appends to the stream.
  uuid << "kept";
  trace_capture_c trace;
  {
    sleep_recorder_c record([this](uint32_t ms) { pauses.push_back(ms); });
    EXPECT_FALSE(xen_vdi_c::get_uuid(s, "OpaqueRef:vdi1", uuid));
  }
  EXPECT_TRUE(pauses.empty());
  EXPECT_FALSE(trace.holds("(VDI_IN_USE)"));
  EXPECT_STREQ(s.last_error.c_str(), "error code is 12029");
  EXPECT_STREQ(uuid.c_str(), "kept");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].second, "error code is 12029");
}

TEST_F(xen_calls, host_pool_and_guest_metrics) {
  utl_stream_c host_ref, metrics_ref;
  ASSERT_TRUE(xen_host_c::get_by_uuid(s, "b0000000-0000-4000-8000-000000000001", host_ref));
  EXPECT_STREQ(host_ref.c_str(), "OpaqueRef:host1");
  ASSERT_TRUE(xen_host_c::get_metrics(s, "OpaqueRef:host1", metrics_ref));
  EXPECT_STREQ(metrics_ref.c_str(), "OpaqueRef:hm1");
  xen_host_c total, free_memory, cpus;
  // Sizes come back as decimal text in bytes: 17179869184 is 16 * 2^30.
  ASSERT_TRUE(xen_host_c::get_memory_total(s, "OpaqueRef:host1", total));
  EXPECT_STREQ(total.record.value.c_str(), "17179869184");
  ASSERT_TRUE(xen_host_c::get_free_memory(s, "OpaqueRef:host1", free_memory));
  EXPECT_STREQ(free_memory.record.value.c_str(), "8589934592");
  ASSERT_TRUE(xen_host_c::get_host_CPUs(s, "OpaqueRef:host1", cpus));
  ASSERT_EQ(cpus.record.value_list.count(), 2u);
  EXPECT_STREQ(cpus.record.value_list.at(1), "OpaqueRef:cpu2");
  xen_record_map_ct<xen_host_record_s> hosts;
  ASSERT_TRUE(xen_host_c::get_all_records(s, hosts));
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].first, "OpaqueRef:host1");
  EXPECT_STREQ(hosts[0].second->name_label.c_str(), "xen1");
  xmlrpc_string_map_t version;
  ASSERT_TRUE(xen_host_c::get_software_version(s, "OpaqueRef:host1", version));
  // The outer parentheses keep the commas of the braced list from being read as further macro
  // arguments.
  EXPECT_EQ(version, (xmlrpc_string_map_t{{"product_version", "7.1.0"}, {"xapi", "1.9"}}));

  xen_pool_c pool;
  ASSERT_TRUE(xen_pool_c::get_name_label(s, "OpaqueRef:pool1", pool));
  EXPECT_STREQ(pool.record.value.c_str(), "pool1");
  xen_record_map_ct<xen_pool_record_s> pools;
  ASSERT_TRUE(xen_pool_c::get_all_records(s, pools));
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_STREQ(pools[0].second->uuid.c_str(), "a0000000-0000-4000-8000-000000000001");

  xen_vm_guest_metrics_c gm;
  ASSERT_TRUE(xen_vm_guest_metrics_c::get_record(s, "OpaqueRef:gm1", gm));
  EXPECT_EQ(gm.record.live, 1);
  EXPECT_EQ(gm.record.networks, (xmlrpc_string_map_t{{"0/ip", "10.0.0.5"}}));
  EXPECT_TRUE(logged.empty());
}

TEST_F(xen_calls, free_memory_falls_back_to_the_computed_value) {
  xen.faults("host_metrics.get_memory_free error 1 HANDLE_INVALID host_metrics OpaqueRef:hm1\n");
  xen_host_c host;
  // The value has to be replaced, not appended to, or the old text would stand in front of the
  // number.
  host.record.value << "stale";
  // The fault fails the first request, the one to host_metrics. get_free_memory then asks the host
  // to compute the figure and still reports success.
  ASSERT_TRUE(xen_host_c::get_free_memory(s, "OpaqueRef:host1", host));
  EXPECT_STREQ(host.record.value.c_str(), "8589934592");
  EXPECT_NE(xen.requests().find("host.compute_free_memory " + ref() + " OpaqueRef:host1\n"), std::string::npos);
  ASSERT_EQ(logged.size(), 1u);  // the failed first call's failure step
  EXPECT_NE(logged[0].second.find("HANDLE_INVALID"), std::string::npos);
}

TEST_F(xen_calls, storage_repositories_and_operation_lists) {
  xen_sr_c sr;
  ASSERT_TRUE(xen_sr_c::get_record(s, "OpaqueRef:sr1", sr));
  EXPECT_STREQ(sr.record.name_label.c_str(), "Local storage");
  EXPECT_STREQ(sr.record.physical_size.c_str(), "107374182400");
  EXPECT_EQ(sr.record.shared, 0);
  utl_stream_c sr_ref;
  ASSERT_TRUE(xen_sr_c::get_by_uuid(s, "c0000000-0000-4000-8000-000000000001", sr_ref));
  EXPECT_STREQ(sr_ref.c_str(), "OpaqueRef:sr1");
  xen_record_map_ct<xen_sr_record_s> srs;
  ASSERT_TRUE(xen_sr_c::get_all_records(s, srs));
  ASSERT_EQ(srs.size(), 1u);
  // Appended to what the list holds; an unknown name is the last value.
  std::vector<int32_t> ops{99};
  ASSERT_TRUE(xen_sr_c::get_allowed_operations(s, "OpaqueRef:sr1", ops));
  EXPECT_EQ(ops, (std::vector<int32_t>{99, xen_sr_op_scan, xen_sr_op_vdi_clone, xen_sr_op_plug}));
  // Names match in any case. One that is not in the list, or a null pointer, gives the unknown
  // value rather than an error.
  EXPECT_EQ(xen_sr_c::operation_from_name("UNPLUG"), xen_sr_op_unplug);
  EXPECT_EQ(xen_sr_c::operation_from_name("resize"), xen_sr_op_unknown);
  EXPECT_EQ(xen_vdi_c::operation_from_name("nonsense"), xen_vdi_op_unknown);
  EXPECT_EQ(xen_vdi_c::operation_from_name(nullptr), xen_vdi_op_unknown);
  std::vector<int32_t> vdi_ops{7};
  ASSERT_TRUE(xen_vdi_c::get_allowed_operations(s, "OpaqueRef:vdi1", vdi_ops));
  EXPECT_EQ(vdi_ops, (std::vector<int32_t>{7, xen_vdi_op_snapshot, xen_vdi_op_clone, xen_vdi_op_copy}));
  // A failed read leaves the list alone.
  EXPECT_FALSE(xen_vdi_c::get_allowed_operations(s, "OpaqueRef:none", vdi_ops));
  EXPECT_EQ(vdi_ops.size(), 4u);
}

TEST_F(xen_calls, disks_made_read_and_destroyed) {
  xen_vdi_record_s disk;
  disk.name_label << "replica disk";
  disk.type << "user";
  disk.SR << "OpaqueRef:sr1";
  // 2^30 is 1073741824 and still fits an int. The same number is expected as the size of the
  // disk's file and in the request text.
  disk.virtual_size = 1 << 30;
  utl_stream_c vdi_ref;
  ASSERT_TRUE(xen_vdi_c::create(s, disk, vdi_ref)) << s.last_error.c_str();
  utl_stream_c uuid;
  uuid << "uuid: ";
  ASSERT_TRUE(xen_vdi_c::get_uuid(s, vdi_ref.c_str(), uuid));
  // get_uuid has appended to "uuid: ", so its six characters are cut off to get the bare uuid,
  // which is also the file's name.
  const std::string made = std::string(uuid.c_str()).substr(6);
  const std::string file = xen.root + "/xenapi/sr/c0000000-0000-4000-8000-000000000001/" + made;
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 1u << 30);
  EXPECT_NE(xen.world().find(made), std::string::npos);
  utl_stream_c by_uuid;
  ASSERT_TRUE(xen_vdi_c::get_by_uuid(s, made.c_str(), by_uuid));
  EXPECT_STREQ(by_uuid.c_str(), vdi_ref.c_str());
  xen_vdi_c read;
  ASSERT_TRUE(xen_vdi_c::get_record(s, vdi_ref.c_str(), read));
  EXPECT_STREQ(read.record.name_label.c_str(), "replica disk");
  EXPECT_STREQ(read.record.SR.c_str(), "OpaqueRef:sr1");
  EXPECT_EQ(read.record.virtual_size, 0);  // never read back
  xen_record_map_ct<xen_vdi_record_s> all;
  ASSERT_TRUE(xen_vdi_c::get_all_records(s, all));
  EXPECT_EQ(all.size(), 2u);
  ASSERT_TRUE(xen_vdi_c::destroy(s, vdi_ref.c_str()));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(xen.world().find(made), std::string::npos);
  // A failed uuid read leaves the text as it was.
  utl_stream_c kept;
  kept << "kept";
  // The reference was good until destroy; now the host answers HANDLE_INVALID and names it.
  EXPECT_FALSE(xen_vdi_c::get_uuid(s, vdi_ref.c_str(), kept));
  EXPECT_STREQ(kept.c_str(), "kept");
  EXPECT_EQ(xmlrpc_error_description(s.last_error.c_str()),
            u"HANDLE_INVALID VDI " + std::u16string(vdi_ref.c_str(), vdi_ref.c_str() + vdi_ref.length()) + u" ");
  // The request as the host decoded it: the struct's members by name.
  EXPECT_NE(xen.requests().find("VDI.create " + ref() +
                                " {uuid=,name_label=replica disk,name_description=,type=user,read_only=0,sharable=0,"
                                "SR=OpaqueRef:sr1,virtual_size=1073741824,other_config={}}"),
            std::string::npos)
      << xen.requests();
}

TEST_F(xen_calls, networks_made_read_and_destroyed) {
  xen_network_record_s net;
  net.name_label << "replica lan";
  net.other_config = {{"HideFromXenCenter", "true"}, {"owner", "haengine"}};
  utl_stream_c net_ref;
  ASSERT_TRUE(xen_network_c::create(s, net, net_ref)) << s.last_error.c_str();
  xen_network_c read;
  ASSERT_TRUE(xen_network_c::get_record(s, net_ref.c_str(), read));
  EXPECT_STREQ(read.record.name_label.c_str(), "replica lan");
  EXPECT_TRUE(read.record.other_config.empty());  // written, never read back
  EXPECT_EQ(read.get_wide_uuid(), std::u16string(read.record.uuid.c_str(), read.record.uuid.c_str() + 36));
  // The record read back leaves other_config empty, so the host's own state has to prove that it
  // was written. The two entries are sought as one run of text, which fixes their order as well.
  EXPECT_NE(xen.world().find("<entry key=\"HideFromXenCenter\">true</entry><entry key=\"owner\">haengine</entry>"),
            std::string::npos);
  utl_stream_c uuid, by_uuid;
  ASSERT_TRUE(xen_network_c::get_uuid(s, net_ref.c_str(), uuid));
  EXPECT_STREQ(uuid.c_str(), read.record.uuid.c_str());
  ASSERT_TRUE(xen_network_c::get_by_uuid(s, uuid.c_str(), by_uuid));
  EXPECT_STREQ(by_uuid.c_str(), net_ref.c_str());
  xen_record_map_ct<xen_network_record_s> all;
  ASSERT_TRUE(xen_network_c::get_all_records(s, all));
  EXPECT_EQ(all.size(), 2u);
  ASSERT_TRUE(xen_network_c::destroy(s, net_ref.c_str()));
  utl_stream_c kept;
  EXPECT_FALSE(xen_network_c::get_uuid(s, net_ref.c_str(), kept));
  EXPECT_STREQ(kept.c_str(), "");
}
