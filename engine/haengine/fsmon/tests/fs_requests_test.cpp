/*
 * Checks the exact bytes the kernel_ functions send over a driver connection, and what they return
 * when an argument is refused, the driver says no or no answer comes. The fixture opens a scripted
 * port and connects to it; a test then calls a function and compares the last recorded request
 * with one put together from u16, u32, u64 and sized pieces. Scripted answers are used up in
 * order, one per request, so their order has to match the calls.
 */
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "fsmon/fs_drv_connection.h"
#include "fsmon/fs_revival.h"
#include "host_root_fixture.h"
#include "request_bytes.h"
#include "scripted_port.h"
#include "trace_capture_scope.h"

namespace {

const char* const request_guid = "Volume{01234567-89ab-cdef-0123-456789abcdef}";
const char* const request_guid2 = "Volume{fedcba98-7654-3210-fedc-ba9876543210}";

// Makes a mismatch readable in the test output: byte 0x4D becomes "4D". The loop variable is
// unsigned, as a plain char above 0x7F could turn negative and index in front of the digits.
std::string hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

class fs_requests_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // C: is the volume G; the volume G2 is mounted at C:\data.
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n"
                                          << request_guid << " = drives/C\n"
                                          << request_guid2 << " = drives/C/data\n";
    plat::make_dirs(_root + "/drives/C/data");
    port = std::make_unique<scripted_port_c>();
    // The port must exist before the connection is opened, and TearDown goes the other way: it
    // disconnects first and then removes the port.
    ASSERT_TRUE(conn.connect());
  }
  void TearDown() override {
    conn.disconnect();
    port.reset();
    host_root_fixture::TearDown();
  }
  std::string last() {
    auto r = port->requests();
    return r.empty() ? std::string() : r.back();
  }
  std::unique_ptr<scripted_port_c> port;
  fs_drv_connection conn{vaze_port_name};
};

}  // namespace

TEST_F(fs_requests_test, change_state_and_create_group_travel_exactly) {
  ASSERT_TRUE(kernel_change_scen_state(&conn, 2, 77, 4, true));
  // The fields do not travel in the order of the arguments: the state 4 goes before the group 2,
  // and scenario 77 appears as 4D000000, low byte first.
  EXPECT_EQ(hex(last()), "03000000" "01000000" "04000000" "0200" "0000" "4D000000" "01");

  ASSERT_TRUE(kernel_create_group(&conn, 5, "C:/spool/", 0, 0x80, 2));
  const std::string dir = std::string("\\??\\") + request_guid + "\\spool/";
  // Mode and flags share the last word: mode 2 sets bit 0, so 0x80 goes out as 0x81. Mode 1 leaves
  // that bit clear.
  EXPECT_EQ(hex(last()), "03000000" "02000000" "0500" + hex(sized(dir)) + "0000000000000000" "81000000");
}

TEST_F(fs_requests_test, each_request_has_its_wire_form) {
  struct case_s {
    const char* name;
    std::function<bool()> call;
    std::string bytes;
  };
  const std::string op = u32(3);
  char reply[64];
  uint32_t got = 0;
  uint64_t handle = 0;
  // It serves whichever request comes first, so that case has to stay at the head of the table.
  port->script(0, u64(0x1122));  // the file handle of the get-file-handle case
  // Not all requests begin with the word 3: the two event reads and the approval have a shorter
  // form. Stopping a scenario is the state change with state 3. Of the two nines in the user
  // event, the first depends on the kind of event, 10 for an application event, and the second is
  // the argument. The parameter call returns a status, hence the comparison with 0.
  const std::vector<case_s> cases = {
      {"get file handle", [&] { return kernel_get_file_handle(&conn, 4, 1, "/data/f", &handle); },
       op + u32(9) + u16(4) + u16(1) + sized("/data/f")},
      {"stop", [&] { return kernel_stop_scenario(&conn, 4, 9); },
       op + u32(1) + u32(3) + u16(4) + u16(0) + u32(9) + std::string(1, '\1')},
      {"delete group", [&] { return kernel_delete_group(&conn, 4); }, op + u32(3) + u16(4)},
      {"delete volume", [&] { return kernel_delete_volume(&conn, 4, 7); }, op + u32(6) + u16(4) + u16(7)},
      {"opened files", [&] { return kernel_process_opened_files(&conn, 9, reply, sizeof(reply), &got); },
       op + u32(7) + u32(9) + u16(0)},
      {"rotate", [&] { return kernel_rotate_journal(&conn, 4, nullptr, 0, nullptr); }, op + u32(8) + u16(4)},
      {"delete file handle", [&] { return kernel_delete_file_handle(&conn, 0x55, 6); },
       op + u32(10) + u64(0x55) + u32(6)},
      {"user event without text", [&] { return kernel_write_user_event(&conn, 4, nullptr, 9, 2, reply, 8, &got); },
       op + u32(11) + u16(4) + u32(9) + u16(0) + u32(9) + u32(2)},
      {"application event",
       [&] { return kernel_write_application_event(&conn, 4, "a", "bc", 9, 3, 0x77, reply, 8, &got); },
       op + u32(11) + u16(4) + u32(10) + sized("a") + sized("bc") + u32(9) + u32(3) + u64(0x77)},
      {"drop sync", [&] { return kernel_drop_sync_tables(&conn, 4, 9); }, op + u32(13) + u16(4) + u32(9)},
      {"sync offset", [&] { return kernel_move_sync_offset(&conn, 4, 1, 2, 3, 1 << 20); },
       op + u32(14) + u16(4) + u16(1) + u16(2) + u32(3) + u64(1 << 20)},
      {"journal directory", [&] { return kernel_change_journal_directory(&conn, 4, "C:\\data\\j"); },
       op + u32(15) + u16(4) + sized(std::string("\\??\\") + request_guid2 + "\\j")},
      {"general event", [&] { return kernel_get_general_event(&conn, reply, &got); }, u32(0)},
      {"notification event", [&] { return kernel_get_notification_event(&conn, reply, &got); }, u32(1) + u32(0)},
      {"approve", [&] { return kernel_approve_event(&conn, 0x99); }, u32(1) + u32(3) + u64(0x99)},
      {"parameter", [&] { return kernel_set_cfg_parameter(&conn, 0, 1, 4096) == 0; },
       op + u32(0) + u32(0) + std::string(1, '\1') + u32(4096)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.call()) << c.name;
    EXPECT_EQ(hex(last()), hex(c.bytes)) << c.name;
  }
  EXPECT_EQ(handle, 0x1122u);
}

// Arguments are checked, and paths resolved, before a message is sent, so a bad call leaves the
// driver untouched. The rules differ between calls: an application event needs both texts, while
// the user event above is sent without one.
TEST_F(fs_requests_test, refused_arguments_send_nothing) {
  char reply[16];
  uint32_t got;
  EXPECT_FALSE(kernel_write_application_event(&conn, 4, "a", "", 9, 3, 0, reply, 8, &got));
  EXPECT_FALSE(kernel_write_application_event(&conn, 4, nullptr, "b", 9, 3, 0, reply, 8, &got));
  EXPECT_FALSE(kernel_get_file_handle(&conn, 4, 1, "", nullptr));
  EXPECT_FALSE(kernel_get_general_event(&conn, nullptr, &got));
  EXPECT_FALSE(kernel_change_journal_directory(&conn, 4, "Q:/nowhere"));
  EXPECT_FALSE(kernel_create_group(&conn, 4, "relative/dir", 0, 0, 1));
  EXPECT_TRUE(port->requests().empty());
}

TEST_F(fs_requests_test, directories_take_the_longest_mount_point) {
  const std::string g = std::string("\\??\\") + request_guid;
  const std::string g2 = std::string("\\??\\") + request_guid2;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\spool\\dir", g + "\\spool\\dir"},
      {"C:\\data\\dir", g2 + "\\dir"},
      {"C:/spool/dir", g + "\\spool/dir"},
      {"\\\\server\\share\\dir", "\\?server\\share\\dir"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    ASSERT_TRUE(to_kernel_path(in.c_str(), &out)) << in;
    EXPECT_EQ(out, want) << in;
  }
  std::string out;
  EXPECT_FALSE(to_kernel_path("Q:\\x", &out));
  EXPECT_FALSE(to_kernel_path("", &out));
}

TEST_F(fs_requests_test, sync_batches_carry_only_their_own_entries) {
  // Entries that agree in the first three numbers share a request. The third entry differs in the
  // last of them (3 against 2), so the list is split into two requests with 2 and 1 names.
  std::vector<fs_sync_entry_s> entries = {
      {4, 1, 2, "/data/long-name-one"}, {4, 1, 2, "/data/long-name-two"}, {4, 1, 3, "/x"}};
  port->script(0, u32(10) + u32(11));
  port->script(0, u32(12));
  uint32_t reply[3] = {};
  ASSERT_TRUE(kernel_add_synchronization(&conn, entries, reply, sizeof(reply)));
  const auto r = port->requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(hex(r[0]), hex(u32(3) + u32(12) + u16(4) + u16(1) + u16(2) + u32(2) + sized("/data/long-name-one") +
                           sized("/data/long-name-two")));
  // The second request is shorter than the first. Comparing it whole shows that no names of the
  // first batch are left behind its single "/x".
  EXPECT_EQ(hex(r[1]), hex(u32(3) + u32(12) + u16(4) + u16(1) + u16(3) + u32(1) + sized("/x")));
  // The answers are placed one after the other in the caller's array: two ids from the first
  // reply, then one from the second at index 2.
  EXPECT_EQ(reply[0], 10u);
  EXPECT_EQ(reply[1], 11u);
  EXPECT_EQ(reply[2], 12u);
  // An empty list is a success with nothing to send, in contrast to the removal of root
  // directories, which refuses one.
  EXPECT_TRUE(kernel_add_synchronization(&conn, {}, reply, sizeof(reply)));
  EXPECT_EQ(port->requests().size(), 2u);
}

TEST_F(fs_requests_test, root_directory_records) {
  fs_volume_info_s vol{1, std::string("\\\\?\\") + request_guid + "\\", "", false, 0};
  fs_root_dirs_on_volume_c v(&vol);
  root_dir_c root("C:/data");
  root.set_filter_exclude(0, true);
  root._add_expression(0, "*.tmp");
  // The pattern is given without a leading slash, and the record below holds "/data". The return
  // value is the id that was asked for, 12.
  ASSERT_EQ(v.add_root_dir(root, 9, 3, "data", 12), 12);
  ASSERT_TRUE(kernel_add_root_dirs(&conn, 4, 9, 1, &v));
  const std::string want = u32(3) + u32(4) + u16(4) + u32(1) + u16(1) +
                           sized(std::string("\\??\\") + request_guid + "\\") + u32(1) + u16(12) + u32(9) + sized("/data") +
                           u32(0x108) + u32(4) + u32(1) + u16(0) + std::string(1, '\1') + sized("*.tmp") + u32(0) +
                           u32(0) + u32(0);
  EXPECT_EQ(hex(last()), hex(want));

  fs_root_dir_info_c whole(root, 9, 0, "/data", 12);
  fs_root_dir_info_c strings(root, 9, 0, "/data", 13);
  strings.set_removal_kind(1);
  ASSERT_TRUE(kernel_remove_root_dirs(&conn, 4, 9, {&whole, &strings}));
  // The first 20 bytes are 4 + 4 + 2 + 4 for the head with its count of 2, then 4 for the removal
  // kind and 2 for the id of the first entry. That entry kept the default kind 0.
  EXPECT_EQ(hex(last().substr(0, 20)), hex(u32(3) + u32(5) + u16(4) + u32(2) + u32(0) + u16(12)));
  EXPECT_FALSE(kernel_remove_root_dirs(&conn, 4, 9, {}));
}

TEST_F(fs_requests_test, failures_are_traced_and_reported) {
  port->script(static_cast<int32_t>(0x80070005));
  trace_capture_c trace;
  EXPECT_FALSE(kernel_delete_group(&conn, 4));
  // The two checks are separate, so the text between the message and the status is left open.
  EXPECT_TRUE(trace.holds("FilterSendMessage VAZE_DEL_GR_OP failed, result: ")) << trace.text();
  EXPECT_TRUE(trace.holds("80070005")) << trace.text();
}

// An answer that does not come within the bound fails the request, traced,
// and its late answer never meets the next request: that one goes on a
// connection of its own.
TEST_F(fs_requests_test, an_answer_that_does_not_come_is_waited_for_a_bounded_time) {
  // Shared with the port's thread, which may still wait on it after the test's body.
  struct hold_s {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    bool first = true;
  };
  // The callback captures the shared pointer by value, so the mutex and the condition live as long
  // as either side needs them.
  auto hold = std::make_shared<hold_s>();
  port->on_request([hold](const std::string&) {
    std::unique_lock<std::mutex> lock(hold->mu);
    // Only the first request is held. The later ones pass straight through, which lets the second
    // call be answered while the first still waits.
    if (!hold->first) return;
    hold->first = false;
    hold->cv.wait(lock, [&] { return hold->release; });
  });
  port->script(0);
  conn.set_answer_wait(200);
  trace_capture_c trace;
  EXPECT_FALSE(kernel_delete_group(&conn, 4));
  EXPECT_TRUE(trace.holds("The driver did not answer VAZE_DEL_GR_OP within 200 ms")) << trace.text();
  // This is the HRESULT of the Windows timeout error, 0x5B4 or 1460, so running out of time looks
  // to the caller like any other failed request.
  EXPECT_TRUE(trace.holds("800705b4")) << trace.text();
  // Answered while the first is still held: a connection of its own.
  EXPECT_TRUE(kernel_delete_volume(&conn, 1, 1)) << trace.text();
  // One connection from SetUp and one opened after the timeout. On the old one the late answer
  // could be taken for the reply to the delete-volume request.
  EXPECT_EQ(port->accepted(), 2);
  {
    // The held thread has to be let go before TearDown removes the port. The checks above are
    // EXPECT and not ASSERT, so a failing one still gets here.
    std::lock_guard<std::mutex> g(hold->mu);
    hold->release = true;
  }
  hold->cv.notify_all();
}

TEST_F(fs_requests_test, connecting_twice_keeps_one_port) {
  EXPECT_TRUE(conn.connect());
  EXPECT_TRUE(conn.is_connected());
  ASSERT_TRUE(kernel_delete_volume(&conn, 1, 1));  // answered only once accepted
  // A connection that is already open is kept: the second connect() succeeds without the port
  // seeing another client.
  EXPECT_EQ(port->accepted(), 1);
}

// The limit is inclusive: 4095 characters are taken, one more is refused, and so is a null name.
TEST(fs_drv_connection_test, port_names_up_to_4095_characters) {
  fs_drv_connection c;
  EXPECT_FALSE(c.set_port_name(nullptr));
  EXPECT_FALSE(c.set_port_name(std::u16string(4096, u'a').c_str()));
  EXPECT_TRUE(c.set_port_name(std::u16string(4095, u'a').c_str()));
}

TEST(fs_drv_connection_test, without_a_handle_nothing_counts_as_sent) {
  fs_drv_connection c(vaze_port_name);
  trace_capture_c trace;
  // 0x80070006 is the invalid-handle HRESULT, returned because connect() was not called. The bool
  // functions turn it into false, and the parameter call passes it on.
  EXPECT_EQ(c.send_request("X", "abcd", 4, nullptr, 0), static_cast<int32_t>(0x80070006));
  EXPECT_TRUE(trace.holds("Unable to send request: port is not set.")) << trace.text();
  EXPECT_EQ(kernel_set_cfg_parameter(&c, 0, 1, 1), static_cast<int32_t>(0x80070006));
  EXPECT_FALSE(kernel_change_scen_state(&c, 1, 1, 0, true));
  EXPECT_FALSE(kernel_approve_event(&c, 1));
  fs_drv_connection unnamed;
  EXPECT_FALSE(unnamed.connect());
}

// The record follows the driver's answer in both directions: a refused create leaves none behind,
// and a refused delete keeps the one that is there. Each refusal is scripted for one request, so
// the same call succeeds when repeated.
TEST_F(fs_requests_test, persistent_groups_keep_their_record_only_when_accepted) {
  fs_revival_c::set_in_use(true);
  port->script(static_cast<int32_t>(0x80070005));
  EXPECT_FALSE(kernel_create_group(&conn, 6, "C:/spool/", 0, 0x40, 1));
  EXPECT_FALSE(fs_revival_c::has_group(6));
  EXPECT_TRUE(kernel_create_group(&conn, 6, "C:/spool/", 0, 0x40, 1));
  EXPECT_TRUE(fs_revival_c::has_group(6));
  port->script(static_cast<int32_t>(0x80070005));
  EXPECT_FALSE(kernel_delete_group(&conn, 6));
  EXPECT_TRUE(fs_revival_c::has_group(6));
  EXPECT_TRUE(kernel_delete_group(&conn, 6));
  EXPECT_FALSE(fs_revival_c::has_group(6));
  // This fixture's TearDown does not reset the static flag, so the test has to end with it off.
  fs_revival_c::set_in_use(false);
  // Not in use: a persistent group cannot be stored, so it is not created.
  const size_t before = port->requests().size();
  EXPECT_FALSE(kernel_create_group(&conn, 7, "C:/spool/", 0, 0x40, 1));
  EXPECT_EQ(port->requests().size(), before);
}
