/*
 * Drives an observer, its restart state in the registry and the volume helpers against a scripted
 * port that records the requests meant for the driver and answers them with queued results. Most
 * tests call an observer or a kernel_ function, then compare the last request byte for byte, or
 * the registry value that should mirror it. The volume table is written below a per-test root, so
 * drive letters and GUID paths resolve to known names. The restart state is switched by static
 * flags, which a test sets before its calls and TearDown clears again.
 */
#include <cstring>
#include <fstream>

#include "fsmon/fs_observer.h"
#include "fsmon/fs_revival.h"
#include "fsmon/fs_serial_data.h"
#include "fsmon/fs_volume.h"
#include "fsmon/fsmon_env.h"
#include "platform/wintoken.h"
#include "host_root_fixture.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "request_bytes.h"
#include "scripted_port.h"
#include "sleep_recorder.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"


namespace {

const std::string guid_g = "Volume{01234567-89ab-cdef-0123-456789abcdef}";
const std::string guid_g2 = "Volume{fedcba98-7654-3210-fedc-ba9876543210}";

std::string kernel(const std::string& guid) { return "\\??\\" + guid + "\\"; }

class fs_observer_test : public host_root_fixture {
 protected:
  // The group and root-dir ids count from 1 in every test.
  fsmon_env_s env;
  // Initialised from env, so env has to stay declared above it: members are built in declaration
  // order and destroyed in reverse.
  fsmon_env_scope_c env_scope{env};

  void SetUp() override {
    host_root_fixture::SetUp();
    // C: is the volume G; the volume G2 is mounted at C:\data.
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n"
                                          << guid_g << " = drives/C\n"
                                          << guid_g2 << " = drives/C/data\n";
    plat::make_dirs(_root + "/drives/C/data");
    port = std::make_unique<scripted_port_c>();
    // Some tests look for trace lines of these two sources, such as "Directory is not set.", so
    // logging is turned on for both. When a directive is refused, buf is printed as the message.
    for (const char* file : {"File fs_revival.cpp +log", "File fs_observer.cpp +log"}) {
      char buf[512];
      size_t size = sizeof buf;
      ASSERT_TRUE(zktr_parse_buffer(buf, size, file)) << buf;
    }
  }
  // Both flags are static and would carry over into the next test, where creating a persistent
  // group or loading a record depends on them. The port goes before the base class takes the root
  // down.
  void TearDown() override {
    fs_revival_c::set_in_use(false);
    fs_revival_c::set_recollecting(false);
    port.reset();
    host_root_fixture::TearDown();
  }
  size_t sent() { return port->requests().size(); }
  // Gives an empty string when nothing was sent, so a comparison fails cleanly instead of calling
  // back() on an empty vector.
  std::string last() {
    auto r = port->requests();
    return r.empty() ? std::string() : r.back();
  }
  // An observer with both volumes, started in mode 1 on C:/spool/.
  void start(fs_observer_c& obs, uint32_t flags = 0) {
    // Flags and directory come before start(): start() fails without a directory, and set_flags()
    // returns false once the group is started. An ASSERT that fails in here ends this helper, not
    // the test that called it.
    ASSERT_TRUE(obs.set_flags(flags));
    ASSERT_TRUE(obs.set_directory("C:/spool/"));
    obs.add_volume(&v1);
    obs.add_volume(&v2);
    ASSERT_TRUE(obs.start(1));
  }
  std::string registry_value(const char16_t* key, const std::u16string& name) {
    plat::hkey_t k = nullptr;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, key, plat::KEY_READ, &k) != 0) return "<no key>";
    uint32_t type = 0, size = 0;
    std::string data;
    if (plat::reg_query_value(k, name.c_str(), &type, nullptr, &size) != 0) {
      plat::reg_close_key(k);
      return "<none>";
    }
    data.resize(size);
    plat::reg_query_value(k, name.c_str(), &type, data.data(), &size);
    plat::reg_close_key(k);
    return data;
  }
  // Plants raw bytes under a name of the test's choice, past the checks of the normal save path.
  // ensure_keys() runs first because the key is opened here, not created.
  void set_registry_value(const char16_t* key, const std::u16string& name, const std::string& data) {
    ASSERT_TRUE(fs_revival_c::ensure_keys());
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, key, plat::KEY_ALL_ACCESS, &k), 0u);
    ASSERT_EQ(plat::reg_set_value(k, name.c_str(), plat::REG_BINARY, data.data(), uint32_t(data.size())), 0u);
    plat::reg_close_key(k);
  }
  // The strings of filter list kind of every root on the observer's volume.
  std::vector<std::vector<std::string>> filters(fs_observer_c& obs, uint16_t volume_id, int kind) {
    // volume_id must be a volume the observer holds, as the result of find_volume() is used at
    // once. A root without a list of this kind adds an empty vector, so the outer size equals the
    // number of roots visited.
    std::vector<std::vector<std::string>> out;
    obs.find_volume(volume_id)->visit([&](const fs_root_dir_info_c& d) {
      std::vector<std::string> s;
      const auto* f = d.root().get_filter(kind);
      for (size_t i = 0; f && i < f->count(); ++i) s.push_back(f->at(i));
      out.push_back(s);
    });
    return out;
  }

  std::unique_ptr<scripted_port_c> port;
  // The ids 1 and 2 are what the root lists and requests below refer to. v2 has an empty drive
  // because its volume is reached through the directory C:\data. The observer is handed pointers
  // to both, so they live in the fixture and not in start().
  fs_volume_info_s v1{1, "\\\\?\\" + guid_g + "\\", "C:/", true, 0};
  fs_volume_info_s v2{2, "\\\\?\\" + guid_g2 + "\\", "", false, 0};
};

}  // namespace

// A start without a directory is traced and sends nothing, and a second start succeeds without a
// second request. The directory can be neither empty nor 4096 characters long.
TEST_F(fs_observer_test, start_needs_a_directory_and_creates_the_group_once) {
  fs_observer_c obs;
  {
    trace_capture_c trace;
    EXPECT_FALSE(obs.start(1));
    EXPECT_TRUE(trace.holds("Directory is not set.\r\n")) << trace.text();
  }
  EXPECT_EQ(sent(), 0u);
  EXPECT_FALSE(obs.set_directory(""));
  EXPECT_FALSE(obs.set_directory(std::string(4096, 'a').c_str()));
  ASSERT_TRUE(obs.set_directory("C:/spool/"));
  ASSERT_TRUE(obs.start(1));
  EXPECT_EQ(last(), u32(3) + u32(2) + u16(obs.get_id()) + sized(kernel(guid_g) + "spool/") + u64(0) + u32(0));
  EXPECT_TRUE(obs.start(1));
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(obs.get_mode(), 1u);
  EXPECT_FALSE(obs.set_flags(0x80));  // only while not started
}

TEST_F(fs_observer_test, roots_on_two_volumes_travel_in_one_request_in_list_order) {
  fs_observer_c obs;
  start(obs);
  root_dir_c in_g2("C:/data/x"), in_g("C:/spool2");
  // The list gives G2's root first.
  ASSERT_TRUE(obs.add_root_dirs({{2, &in_g2, "/x"}, {1, &in_g, nullptr}}, 40, 1));
  const std::string r = last();
  // The head is 4 + 4 + 2 + 4 = 14 bytes and ends in the number of volumes, 2. The first volume's
  // block starts right behind it with its 16-bit id, which is 2 because the list named G2 first.
  ASSERT_EQ(r.substr(0, 14), u32(3) + u32(4) + u16(obs.get_id()) + u32(2));
  EXPECT_EQ(r.substr(14, 2), u16(2));
  const size_t at_g2 = r.find(sized(kernel(guid_g2))), at_g = r.find(sized(kernel(guid_g)));
  ASSERT_NE(at_g2, std::string::npos);
  ASSERT_NE(at_g, std::string::npos);
  EXPECT_LT(at_g2, at_g);
  EXPECT_NE(r.find(sized("/spool2") + u32(0x8)), std::string::npos) << "pattern behind the drive, option bit 0";
  std::vector<std::string> patterns;
  ASSERT_TRUE(obs.list_root_dirs(2, &patterns));
  EXPECT_EQ(patterns, std::vector<std::string>{"/x"});
  // The lookup accepts a path below the root's pattern: /spool2/a/b lies under /spool2. The result
  // 0 means that no root matched, here because scenario 41 has none.
  EXPECT_NE(obs.find_root_dir_id(1, 40, "/spool2/a/b"), 0);
  EXPECT_EQ(obs.find_root_dir_id(1, 41, "/spool2/a/b"), 0);
}

// Adding roots is all or nothing. The first entry alone would be fine, but volume 2 is not in the
// group, so the whole list is refused before a request is built and the first root is not kept
// either.
TEST_F(fs_observer_test, a_root_on_a_volume_the_group_lacks_sends_nothing) {
  fs_observer_c obs;
  ASSERT_TRUE(obs.set_directory("C:/spool/"));
  obs.add_volume(&v1);
  ASSERT_TRUE(obs.start(1));
  root_dir_c a("C:/a"), b("C:/data/b");
  const size_t before = sent();
  EXPECT_FALSE(obs.add_root_dirs({{1, &a, nullptr}, {2, &b, "/b"}}, 40, 0));
  EXPECT_EQ(sent(), before);
  EXPECT_FALSE(obs.has_root_dirs());
  // Refused by the driver: the lists stay as they were too.
  port->script(static_cast<int32_t>(0x80070005));
  // 0x80070005 is the access-denied HRESULT, negative as an int32_t and so a failure. The lists
  // must follow the driver's answer: a root kept here after a refusal would be one the driver does
  // not watch.
  EXPECT_FALSE(obs.add_root_dirs({{1, &a, nullptr}}, 40, 0));
  EXPECT_FALSE(obs.has_root_dirs());
}

// Two scenarios share the group, and stopping one removes that scenario's roots alone. stop()
// therefore has to look at the roots that are left: it fails without a request until scenario 41
// is gone as well, and then sends the delete request. The mode survives the stop.
TEST_F(fs_observer_test, stop_deletes_only_an_empty_group) {
  fs_observer_c obs;
  start(obs);
  root_dir_c a("C:/a"), b("C:/b");
  ASSERT_TRUE(obs.add_root_dirs({{1, &a, nullptr}}, 40, 0));
  ASSERT_TRUE(obs.add_root_dirs({{1, &b, nullptr}}, 41, 0));
  ASSERT_TRUE(obs.stop_scenario(40));
  const size_t before = sent();
  EXPECT_FALSE(obs.stop());  // scenario 41 still holds a root
  EXPECT_EQ(sent(), before);
  EXPECT_TRUE(obs.is_started());
  ASSERT_TRUE(obs.stop_scenario(41));
  EXPECT_TRUE(obs.stop());
  EXPECT_EQ(last(), u32(3) + u32(3) + u16(obs.get_id()));
  EXPECT_FALSE(obs.is_started());
  EXPECT_EQ(obs.get_mode(), 1u);
}

TEST_F(fs_observer_test, remove_volume_by_guid_path_ignores_case) {
  fs_observer_c obs;
  start(obs);
  root_dir_c a("C:/a");
  ASSERT_TRUE(obs.add_root_dirs({{1, &a, nullptr}}, 40, 0));
  // Same GUID as guid_g, with the word Volume and the hex digits in capitals. A lookup that
  // compared bytes would not find volume 1.
  std::string upper = "\\\\?\\VOLUME{01234567-89AB-CDEF-0123-456789ABCDEF}\\";
  // A volume that still holds roots counts as handled: the call returns true, yet nothing is sent
  // and the volume stays listed. The return value alone does not tell that the volume is gone.
  const size_t before = sent();
  EXPECT_TRUE(obs.remove_volume(upper.c_str(), 0));  // holds a root: stays
  EXPECT_EQ(sent(), before);
  ASSERT_NE(obs.find_volume(1), nullptr);
  ASSERT_TRUE(obs.stop_scenario(40));
  // A scripted answer serves one request. The first removal below meets the refusal, and the same
  // call repeated further down is accepted.
  port->script(static_cast<int32_t>(0x80070005));
  EXPECT_FALSE(obs.remove_volume(upper.c_str(), 0));  // refused: the volume stays, in its place
  ASSERT_NE(obs.find_volume(1), nullptr);
  std::vector<std::string> volumes;
  obs.list_volumes(&volumes);
  // Order matters here: after a refusal volume 1 is again in front of volume 2, not appended
  // behind it.
  EXPECT_EQ(volumes, (std::vector<std::string>{v1.guid_path, v2.guid_path}));
  EXPECT_TRUE(obs.remove_volume(upper.c_str(), 0));
  EXPECT_EQ(last(), u32(3) + u32(6) + u16(obs.get_id()) + u16(1));
  EXPECT_EQ(obs.find_volume(1), nullptr);
  // Neither a path nor a known id: nothing matches, which is reported as false.
  EXPECT_FALSE(obs.remove_volume(nullptr, 7));
}

TEST_F(fs_observer_test, rotation_with_a_value_pauses_around_the_request) {
  fs_observer_c obs;
  start(obs);
  std::vector<std::pair<uint32_t, size_t>> sleeps;  // ms, requests sent by then
  // Stores how many requests had gone out when a pause began, which lets the checks below place
  // the pauses before and after the request without measuring time.
  sleep_recorder_c record([&](uint32_t ms) { sleeps.emplace_back(ms, sent()); });
  std::string reply(22, '\0');
  // The reply bytes count up from 0x10, so a byte's value tells its offset. The expected
  // 0x161718191A1B1C1D is made of bytes 6 to 13 with the first one highest; a little-endian read
  // of the same bytes would give 0x1D1C1B1A19181716.
  for (int i = 0; i < 22; ++i) reply[i] = static_cast<char>(0x10 + i);
  port->script(0, reply);
  const size_t before = sent();
  uint64_t value = 0;
  ASSERT_TRUE(obs.rotate_journal(&value));
  EXPECT_EQ(value, 0x161718191A1B1C1Dull);
  ASSERT_EQ(sleeps.size(), 2u);
  // The first pause starts with the count unchanged and the second with one more, so exactly one
  // request lies between them.
  EXPECT_EQ(sleeps[0], std::make_pair(1100u, before));
  EXPECT_EQ(sleeps[1], std::make_pair(1100u, before + 1));
  EXPECT_EQ(last(), u32(3) + u32(8) + u16(obs.get_id()));
  // Without a value: no pause.
  ASSERT_TRUE(obs.rotate_journal());
  EXPECT_EQ(sleeps.size(), 2u);
}

// A group record has the layout of the create request, so an observer can be rebuilt from it
// without talking to the driver. The name must carry the same id as the bytes: "@5" goes with
// group 5.
TEST_F(fs_observer_test, revived_groups_move_the_group_counter) {
  fs_revival_c::set_in_use(true);
  auto record = [](uint16_t gid) {
    return u32(3) + u32(2) + u16(gid) + sized(kernel(guid_g) + "spool/") + u64(0) + u32(0x40);
  };
  fs_observer_c five;
  ASSERT_TRUE(five.recollect("@5", record(5).data(), record(5).size()));
  fs_observer_c three;
  ASSERT_TRUE(three.recollect("@3", record(3).data(), record(3).size()));
  EXPECT_EQ(five.get_id(), 5);
  EXPECT_EQ(three.get_id(), 3);
  EXPECT_TRUE(five.is_started());
  EXPECT_EQ(five.get_mode(), 1u);
  EXPECT_EQ(five.get_directory(), "\\\\?\\" + guid_g + "\\spool/");
  EXPECT_EQ(sent(), 0u);  // the driver still knows the groups
  // Reviving 3 after 5 does not pull the counter back. The next two observers get 8 and 9, clear
  // of both revived ids; a counter that restarted could hand out an id the driver still uses.
  fs_observer_c eight, nine;
  EXPECT_EQ(eight.get_id(), 8);
  EXPECT_EQ(nine.get_id(), 9);
  // A record under another name, without flag 0x40, cut short or with bytes behind it revives nothing.
  fs_observer_c other;
  // The bytes are a valid record of group 8, and the name "@7" alone makes it fail.
  EXPECT_FALSE(other.recollect("@7", record(8).data(), record(8).size()));
  const std::string plain = u32(3) + u32(2) + u16(4) + sized(kernel(guid_g)) + u64(0) + u32(0);
  EXPECT_FALSE(other.recollect("@4", plain.data(), plain.size()));
  EXPECT_FALSE(other.recollect("@5", record(5).data(), record(5).size() - 1));
  EXPECT_FALSE(other.recollect("@5", (record(5) + "x").data(), record(5).size() + 1));
  // An empty directory is refused even with the right flag and name. The length limit is tested
  // from both sides below: 4096 bytes fail, 4095 pass. The text need not resolve to a volume for
  // the record to be taken.
  const std::string empty_dir = u32(3) + u32(2) + u16(4) + sized("") + u64(0) + u32(0x40);
  EXPECT_FALSE(other.recollect("@4", empty_dir.data(), empty_dir.size()));
  const std::string long_dir = u32(3) + u32(2) + u16(4) + sized(std::string(4096, 'd')) + u64(0) + u32(0x40);
  EXPECT_FALSE(other.recollect("@4", long_dir.data(), long_dir.size()));
  const std::string longest = u32(3) + u32(2) + u16(4) + sized(std::string(4095, 'd')) + u64(0) + u32(0x40);
  fs_observer_c four;
  EXPECT_TRUE(four.recollect("@4", longest.data(), longest.size()));
}

// ---- the restart state

TEST_F(fs_observer_test, a_persistent_group_is_recorded_before_it_is_created) {
  fs_revival_c::set_in_use(true);
  fs_drv_connection conn(vaze_port_name);
  ASSERT_TRUE(conn.connect());
  std::vector<bool> known_when_sent;
  // Runs while a request is being handled, so it sees the registry as it is between sending and
  // answering.
  port->on_request([&](const std::string&) { known_when_sent.push_back(fs_revival_c::has_group(6)); });
  ASSERT_TRUE(kernel_create_group(&conn, 6, "C:/spool/", 0, 0x40, 1));
  ASSERT_EQ(known_when_sent, std::vector<bool>{true});
  EXPECT_EQ(registry_value(fs_revival_c::groups_key, u"@6"), last());
  EXPECT_TRUE(kernel_delete_group(&conn, 6));
  port->script(static_cast<int32_t>(0x80070005));
  EXPECT_FALSE(kernel_create_group(&conn, 6, "C:/spool/", 0, 0x40, 1));
  // One entry per request: create, delete, refused create. The second true shows that a record is
  // dropped after the driver has agreed to the delete, the third that a refused create had written
  // its record first and took it away afterwards.
  EXPECT_EQ(known_when_sent, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(registry_value(fs_revival_c::groups_key, u"@6"), "<none>");
  // The callback refers to a local vector and the port lives on until TearDown, so it is detached
  // before the vector goes.
  port->on_request(nullptr);
}

TEST_F(fs_observer_test, a_scenario_record_is_written_widened_and_deleted) {
  fs_revival_c::set_in_use(true);
  fs_observer_c obs;
  start(obs, 0x40 | 0x80);
  const uint16_t gid = obs.get_id();
  // Scenario records are named after group and scenario: group 1 with scenario 40 gives "@g1s40".
  const std::u16string name = u"@g" + plat::utf8_to_utf16(std::to_string(gid)) + u"s40";
  root_dir_c first("C:/work");
  first.set_filter_exclude(0, true);
  first._add_expression(0, "*.tmp");
  ASSERT_TRUE(obs.add_root_dirs({{1, &first, nullptr}}, 40, 0));
  // The first record is the request itself, byte for byte. This holds while there is nothing
  // stored to merge with.
  EXPECT_EQ(registry_value(fs_revival_c::dirs_key, name), last());
  // Again with one more string: the stored root keeps its id, one root with both strings.
  root_dir_c second("C:/work");
  second.set_filter_exclude(0, true);
  second._add_expression(0, "*.bak");
  ASSERT_TRUE(obs.add_root_dirs({{1, &second, nullptr}}, 40, 0));
  // In memory the strings stand in the order they were added. The record checked below has them
  // the other way round, so the two must not be compared as sequences.
  EXPECT_EQ(filters(obs, 1, 0), (std::vector<std::vector<std::string>>{{"*.tmp", "*.bak"}}));
  const std::string stored = registry_value(fs_revival_c::dirs_key, name);
  fs_revival_c::rv_scenario_s sc;
  ASSERT_TRUE(fs_revival_c::rv_scenario_s::read(plat::utf16_to_utf8(name), stored.data(), stored.size(), &sc));
  ASSERT_EQ(sc.volumes.size(), 1u);
  ASSERT_EQ(sc.volumes[0].dirs.size(), 1u);
  EXPECT_EQ(sc.volumes[0].dirs[0].pattern, "/work");
  ASSERT_FALSE(sc.volumes[0].dirs[0].filters.empty());
  // The record holds the new root's strings, then the stored ones.
  EXPECT_EQ(sc.volumes[0].dirs[0].filters[0].strings, (std::vector<std::string>{"*.bak", "*.tmp"}));
  // A request the driver refuses takes the record away.
  root_dir_c other("C:/other");
  // Scenario 41 had no record before this call, so undoing it means deleting the value. The next
  // test has the other case, where an earlier record must survive.
  port->script(static_cast<int32_t>(0x80070005));
  EXPECT_FALSE(obs.add_root_dirs({{1, &other, nullptr}}, 41, 0));
  EXPECT_EQ(registry_value(fs_revival_c::dirs_key, u"@g" + plat::utf8_to_utf16(std::to_string(gid)) + u"s41"),
            "<none>");
  // Stopping the scenario deletes its record.
  ASSERT_TRUE(obs.stop_scenario(40));
  EXPECT_EQ(registry_value(fs_revival_c::dirs_key, name), "<none>");
}

TEST_F(fs_observer_test, the_requests_of_group_6_keep_their_records) {
  fs_revival_c::set_in_use(true);
  fs_drv_connection conn(vaze_port_name);
  ASSERT_TRUE(conn.connect());
  ASSERT_TRUE(kernel_create_group(&conn, 6, "C:/spool/", 0, 0x40, 1));
  EXPECT_EQ(registry_value(fs_revival_c::groups_key, u"@6"), last());
  root_dir_c first("C:/work");
  first._add_expression(0, "*.tmp");
  fs_root_dirs_on_volume_c v(&v1);
  // The last argument fixes the root's id at 31. The second list below is a new object with the
  // same id, so the joining of the strings can come only from the stored record, not from the
  // list.
  ASSERT_NE(v.add_root_dir(first, 40, 0, nullptr, 31), 0);
  ASSERT_TRUE(kernel_add_root_dirs(&conn, 6, 40, 1, &v));
  EXPECT_EQ(registry_value(fs_revival_c::dirs_key, u"@g6s40"), last());
  // The same root again with one more string: one root 31 holding both.
  root_dir_c second("C:/work");
  second._add_expression(0, "*.bak");
  fs_root_dirs_on_volume_c w(&v1);
  ASSERT_NE(w.add_root_dir(second, 40, 0, nullptr, 31), 0);
  ASSERT_TRUE(kernel_add_root_dirs(&conn, 6, 40, 1, &w));
  const std::string stored = registry_value(fs_revival_c::dirs_key, u"@g6s40");
  fs_revival_c::rv_scenario_s sc;
  ASSERT_TRUE(fs_revival_c::rv_scenario_s::read("@g6s40", stored.data(), stored.size(), &sc));
  EXPECT_EQ(sc.group_id, 6);
  ASSERT_EQ(sc.volumes.size(), 1u);
  ASSERT_EQ(sc.volumes[0].dirs.size(), 1u);
  EXPECT_EQ(sc.volumes[0].dirs[0].id, 31);
  ASSERT_FALSE(sc.volumes[0].dirs[0].filters.empty());
  EXPECT_EQ(sc.volumes[0].dirs[0].filters[0].strings, (std::vector<std::string>{"*.bak", "*.tmp"}));
  // A widening the driver refuses leaves the record as it was: the driver keeps root 31.
  fs_root_dirs_on_volume_c x(&v1);
  ASSERT_NE(x.add_root_dir(root_dir_c("C:/more"), 40, 0, nullptr, 32), 0);
  port->script(static_cast<int32_t>(0x80070005));
  EXPECT_FALSE(kernel_add_root_dirs(&conn, 6, 40, 1, &x));
  // Compared with the whole earlier value: a refused widening must restore the old bytes, not
  // delete the record, since root 31 is still active in the driver.
  EXPECT_EQ(registry_value(fs_revival_c::dirs_key, u"@g6s40"), stored);
  // Deleting the group takes its record; the scenario's goes with the scenario.
  ASSERT_TRUE(kernel_delete_group(&conn, 6));
  EXPECT_EQ(registry_value(fs_revival_c::groups_key, u"@6"), "<none>");
  // A null list means the whole scenario, in contrast to a list of single roots. Deleting the
  // group above did not touch this record.
  ASSERT_TRUE(fs_revival_c::delete_dirs(6, 40, nullptr));
  EXPECT_EQ(registry_value(fs_revival_c::dirs_key, u"@g6s40"), "<none>");
  // Without the restart state a persistent group cannot be created.
  fs_revival_c::set_in_use(false);
  // The create fails before anything is sent. Otherwise the driver would keep a group with no
  // record to revive it from.
  const size_t before = sent();
  EXPECT_FALSE(kernel_create_group(&conn, 6, "C:/spool/", 0, 0x40, 1));
  EXPECT_EQ(sent(), before);
}

// Works on the record alone, without the port. The removal kind of an entry decides how much goes:
// kind 0, the default, drops the root with that id, and kind 1 takes away just the strings the
// entry names.
TEST_F(fs_observer_test, narrowing_a_record_by_every_root_deletes_it) {
  fs_revival_c::set_in_use(true);
  fs_volume_info_s vol{1, "\\\\?\\" + guid_g + "\\", "", false, 0};
  fs_root_dirs_on_volume_c v(&vol);
  root_dir_c a("C:/a"), b("C:/b");
  b._add_expression(1, "cache");
  ASSERT_NE(v.add_root_dir(a, 40, 0, nullptr, 21), 0);
  ASSERT_NE(v.add_root_dir(b, 40, 0, nullptr, 22), 0);
  ASSERT_TRUE(fs_revival_c::save_dirs(6, 40, 1, &v));
  fs_root_dir_info_c drop_a(a, 40, 0, nullptr, 21);
  root_dir_c strings("C:/b");
  strings._add_expression(1, "cache");
  fs_root_dir_info_c drop_strings(strings, 40, 0, nullptr, 22);
  drop_strings.set_removal_kind(1);
  // Root 21 goes, root 22 stays without the string.
  const std::vector<const fs_root_dir_info_c*> narrow{&drop_a, &drop_strings};
  ASSERT_TRUE(fs_revival_c::delete_dirs(6, 40, &narrow));
  const std::string stored = registry_value(fs_revival_c::dirs_key, u"@g6s40");
  fs_revival_c::rv_scenario_s sc;
  ASSERT_TRUE(fs_revival_c::rv_scenario_s::read("@g6s40", stored.data(), stored.size(), &sc));
  ASSERT_EQ(sc.volumes.size(), 1u);
  ASSERT_EQ(sc.volumes[0].dirs.size(), 1u);
  EXPECT_EQ(sc.volumes[0].dirs[0].id, 22);
  // Passes both for lists that are present but empty and for a record without lists.
  for (const auto& f : sc.volumes[0].dirs[0].filters) EXPECT_TRUE(f.strings.empty());
  // Every root left with removal kind 0: the value goes.
  fs_root_dir_info_c drop_b(b, 40, 0, nullptr, 22);
  // Root 21 is already gone from the record, which does not hinder the call. Root 22 was the last
  // one, so the value is deleted instead of being left with no roots.
  const std::vector<const fs_root_dir_info_c*> all{&drop_a, &drop_b};
  ASSERT_TRUE(fs_revival_c::delete_dirs(6, 40, &all));
  EXPECT_EQ(registry_value(fs_revival_c::dirs_key, u"@g6s40"), "<none>");
  // With no record left there is nothing to narrow, and the call reports false.
  EXPECT_FALSE(fs_revival_c::delete_dirs(6, 40, &all));
}

// A root that is added again must get the id the driver knows it by, and that id is looked up by
// scenario and path. A match that ignored case would give two different roots one id.
TEST_F(fs_observer_test, a_stored_root_is_found_by_its_exact_path_only) {
  fs_revival_c::set_in_use(true);
  fs_root_dirs_on_volume_c v(&v1);
  root_dir_c data("C:/Data");
  ASSERT_NE(v.add_root_dir(data, 40, 0, nullptr, 12), 0);
  ASSERT_TRUE(fs_revival_c::save_dirs(6, 40, 1, &v));
  fs_revival_c::rv_dir_info_s found;
  ASSERT_TRUE(fs_revival_c::find_dir(40, "C:/Data", &found));
  EXPECT_EQ(found.id, 12);
  EXPECT_EQ(found.pattern, "/Data");
  EXPECT_FALSE(fs_revival_c::find_dir(41, "C:/Data", &found));
  EXPECT_FALSE(fs_revival_c::find_dir(40, "C:/data", &found));
  ASSERT_TRUE(fs_revival_c::find_dir(40, "C:\\Data", &found)) << "separators as the stored pattern has them";
  EXPECT_EQ(found.id, 12);
  // The stored id comes back for the same path; a path differing in case gets a new one.
  EXPECT_EQ(fs_root_dir_info_c(root_dir_c("C:/Data"), 40, 0, nullptr).id(), 12);
  const uint16_t fresh = fs_root_dir_info_c(root_dir_c("C:/data"), 40, 0, nullptr).id();
  // Root ids count from 1 in this test and far fewer than 12 are made, so a value above 12 shows
  // that meeting the stored id moved the counter.
  EXPECT_NE(fresh, 12);
  EXPECT_GT(fresh, 12) << "the counter moved past the stored id";
  fs_revival_c::set_in_use(false);
  // The value is still in the registry; the switch alone makes the lookup fail.
  EXPECT_FALSE(fs_revival_c::find_dir(40, "C:/Data", &found));
}

// While recollecting, the kernel_ calls consult the records first and return true without a
// request when the group or scenario is already there. Sending again would create a second time
// what the driver kept.
TEST_F(fs_observer_test, recollecting_sends_nothing_the_records_hold) {
  fs_revival_c::set_in_use(true);
  fs_drv_connection conn(vaze_port_name);
  ASSERT_TRUE(conn.connect());
  ASSERT_TRUE(kernel_create_group(&conn, 6, "C:/spool/", 0, 0x40, 1));
  fs_root_dirs_on_volume_c v(&v1);
  // Id 0 asks for a new one, and the return value is the id given.
  ASSERT_NE(v.add_root_dir(root_dir_c("C:/a"), 40, 0, nullptr, 0), 0);
  ASSERT_TRUE(kernel_add_root_dirs(&conn, 6, 40, 1, &v));
  const size_t before = sent();
  fs_revival_c::set_recollecting(true);
  EXPECT_TRUE(kernel_create_group(&conn, 6, "C:/spool/", 0, 0x40, 1));
  EXPECT_TRUE(kernel_add_root_dirs(&conn, 6, 40, 1, &v));
  EXPECT_EQ(sent(), before);
  // What the records do not hold is sent.
  EXPECT_TRUE(kernel_create_group(&conn, 7, "C:/spool/", 0, 0x40, 1));
  // Same root, but scenario 41 has no record, so it is sent. Together with group 7 that makes two
  // requests.
  EXPECT_TRUE(kernel_add_root_dirs(&conn, 6, 41, 1, &v));
  EXPECT_EQ(sent(), before + 2);
}

TEST_F(fs_observer_test, unreadable_records_are_skipped_or_stop_the_load) {
  fs_revival_c::set_in_use(true);
  set_registry_value(fs_revival_c::groups_key, u"config", "x");
  set_registry_value(fs_revival_c::groups_key, u"@5", "y");
  {
    trace_capture_c trace;
    fs_revival_c walk;
    // A call moves on to the next value with a usable name and returns false at the end. "config"
    // is passed over with a trace line, which is checked after both calls so that the order of the
    // values does not matter.
    ASSERT_TRUE(walk._foreach_reg_value(fs_revival_c::groups_key));
    EXPECT_EQ(walk.name(), "@5");
    EXPECT_EQ(std::string(walk.data().begin(), walk.data().end()), "y");
    EXPECT_FALSE(walk._foreach_reg_value(fs_revival_c::groups_key));
    EXPECT_TRUE(trace.holds("skip unknown key: config.")) << trace.text();
  }
  fs_root_dirs_on_volume_c v(&v1);
  ASSERT_NE(v.add_root_dir(root_dir_c("C:/a"), 40, 0, nullptr, 0), 0);
  ASSERT_TRUE(fs_revival_c::save_dirs(3, 40, 1, &v));
  const std::string good = registry_value(fs_revival_c::dirs_key, u"@g3s40");
  // The bytes are good but the name says scenario 0. Together with the one-byte "@5" above, the
  // load has to fail as a whole and not return a partial state.
  set_registry_value(fs_revival_c::dirs_key, u"@g3s0", good);
  fs_revival_c::rv_data_s data;
  EXPECT_FALSE(data.load_from_reg());
  // Cut short, longer than its counts, a huge count, a GUID path over 1023 bytes: unreadable.
  fs_revival_c::rv_scenario_s sc;
  EXPECT_TRUE(fs_revival_c::rv_scenario_s::read("@g3s40", good.data(), good.size(), &sc));
  EXPECT_FALSE(fs_revival_c::rv_scenario_s::read("@g3s40", good.data(), good.size() - 1, &sc));
  const std::string longer = good + "x";
  EXPECT_FALSE(fs_revival_c::rv_scenario_s::read("@g3s40", longer.data(), longer.size(), &sc));
  // The count claims 0xFFFFFFFF volumes and no bytes follow. The reader must find that out from
  // the size instead of reserving room for the count.
  const std::string huge = u32(3) + u32(4) + u16(3) + u32(0xFFFFFFFF);
  EXPECT_FALSE(fs_revival_c::rv_scenario_s::read("@g3s40", huge.data(), huge.size(), &sc));
  const std::string long_guid = u32(3) + u32(4) + u16(3) + u32(1) + u16(1) + sized(std::string(1024, 'v')) + u32(0);
  EXPECT_FALSE(fs_revival_c::rv_scenario_s::read("@g3s40", long_guid.data(), long_guid.size(), &sc));
}

// ---- volume functions

TEST_F(fs_observer_test, volume_names_of_drives_guid_paths_and_shares) {
  struct case_s {
    const char* path;
    bool ok;
    const char* drive;
    std::string guid;
  };
  const std::string g = "\\\\?\\" + guid_g + "\\", g2 = "\\\\?\\" + guid_g2 + "\\";
  const std::string offline = "\\\\?\\Volume{99999999-89ab-cdef-0123-456789abcdef}\\";
  // The cases keep raw pointers into g, g2 and offline, so those strings have to outlive the
  // table.
  const std::vector<case_s> cases = {
      {"C:/", true, "C:/", g},
      {"C:\\data\\x", true, "C:/", g},  // the drive's volume, as the driver names it
      {g.c_str(), true, "C:/", g},
      {g2.c_str(), true, "", g2},  // no drive: the mount point's own GUID path
      {"\\\\server\\share\\dir", true, "", "\\\\server\\share\\dir"},
      {offline.c_str(), true, "", offline},  // not in the table: maybe offline, its own GUID path
      {"Q:/x", false, "", ""},
      {"relative", false, "", ""},
  };
  for (const auto& c : cases) {
    // Both outputs start as "old", so a call that succeeds without writing one of them is caught.
    // After a failure their content is left unchecked.
    std::string drive = "old", guid = "old";
    EXPECT_EQ(get_volume_names(c.path, &drive, &guid), c.ok) << c.path;
    if (!c.ok) continue;
    EXPECT_EQ(drive, c.drive) << c.path;
    EXPECT_EQ(guid, c.guid) << c.path;
  }
  // With no output to fill, even a valid path fails. The next call goes over the length limit: 3 +
  // 1021 = 1024 characters.
  EXPECT_FALSE(get_volume_names("C:/", nullptr, nullptr));
  std::string guid_out;
  EXPECT_FALSE(get_volume_names(("C:/" + std::string(1021, 'a')).c_str(), nullptr, &guid_out));
}

TEST_F(fs_observer_test, volume_handles_drive_paths_and_the_driver_privilege) {
  const std::string g = "\\\\?\\" + guid_g;
  EXPECT_TRUE(volume_c(g.c_str()).is_mounted());
  EXPECT_TRUE(volume_c((g + "\\").c_str()).is_mounted());
  {
    trace_capture_c trace;
    // The full name has 4 + 7 + 36 + 1 = 48 characters, so 47 cut off just the closing brace. The
    // name is then refused for its form, whereas the one below is well formed but not in the
    // volume table.
    EXPECT_FALSE(volume_c(g.substr(0, 47).c_str()).is_valid());
    EXPECT_TRUE(trace.holds("Volume name " + g.substr(0, 47) + " is unexpected.")) << trace.text();
  }
  EXPECT_FALSE(volume_c("\\\\?\\Volume{99999999-89ab-cdef-0123-456789abcdef}").is_valid());
  // A drive path needs a letter, a colon and a separator of either kind: "C:" and "C:x" lack the
  // separator, and "1:/x" lacks the letter.
  for (const auto& [path, want] : std::vector<std::pair<const char*, bool>>{
           {"C:/x", true}, {"c:\\", true}, {"C:", false}, {"C:x", false}, {"1:/x", false}, {"", false}})
    EXPECT_EQ(is_drive_path(path), want) << path;
  plat::token_t token = nullptr;
  ASSERT_TRUE(plat::open_process_token(plat::TOKEN_ADJUST_PRIVILEGES | plat::TOKEN_QUERY, &token));
  plat::luid_t load = 0, debug = 0;
  ASSERT_TRUE(plat::lookup_privilege_value(nullptr, u"SeLoadDriverPrivilege", &load));
  ASSERT_TRUE(plat::lookup_privilege_value(nullptr, u"SeDebugPrivilege", &debug));
  // Enabling works just for privileges the token already holds, so the same call succeeds for one
  // and fails for the other.
  EXPECT_TRUE(enable_privilege(token, load));
  EXPECT_FALSE(enable_privilege(token, debug)) << "not held";
  plat::close_token(token);
  // The privilege was changed on the token of the process, which outlives this test, so it is put
  // back for the tests that follow.
  plat::reset_process_token();
}
