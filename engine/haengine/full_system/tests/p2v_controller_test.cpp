// The controller's core over the simulated virtualization server: its
// initialisation, its reports and error messages, its platform settings and
// their file.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "full_system/p2v_controller.h"
#include "host_root_fixture.h"
#include "platform/utf.h"
#include "tlog/zktr_api.h"
#include "sleep_recorder.h"
#include "trace_capture_scope.h"
#include "utl/message.h"
#include "utl/notify_sink.h"
#include "vplat_world.h"

namespace {

// What reaches the local notifier.
struct posts_s : notifier_i {
  // Only the routing and the message id are kept; a message's arguments are dropped, so tests on
  // these records can't check its text.
  struct post_s {
    int64_t scenario;
    uint64_t host;
    std::string id;
  };
  void post(int64_t scenario, uint64_t host, const char* id, const std::vector<std::string>&) override {
    // The id is copied into a std::string, so the record outlives the caller's buffer, but a null
    // id must not reach this line.
    posts.push_back({scenario, host, id});
  }
  // Both overloads append to the same list, so a test counts posts without knowing which form the
  // controller used.
  void post(int64_t scenario, uint64_t host, const message_c& m) override { posts.push_back({scenario, host, m.id()}); }
  std::vector<post_s> posts;
};

// Each test gets its own root folder with a simulated server on top of it. The set-up order is
// base, then world, and TearDown runs it backwards, because the world is built from the base's
// _root.
class p2v_controller_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    _world.emplace(_root);
    _esx = _world->esx_root;
    // Tests address this folder as C:/fs/ when they talk to the controller, and as fs/ when they
    // read or write its files directly.
    plat::make_dirs(host("fs"));
  }
  void TearDown() override {
    _world.reset();
    host_root_fixture::TearDown();
  }
  // Turns on debug and note traces for the two sources whose lines the tests look for. The ASSERT
  // needs a void function and, when it fails, leaves only this helper, so the calling test goes
  // on.
  static void trace_debug() {
    for (const char* rule : {"File p2v_vps.cpp +debug +note", "File p2v_controller.cpp +debug +note"}) {
      char buf[512];
      size_t size = sizeof buf;
      ASSERT_TRUE(zktr_parse_buffer(buf, size, rule)) << buf;
    }
  }
  // Returns a fresh copy on each call, so a test can spoil one field, such as the password or the
  // type, and call again for good settings.
  p2v_platform_info_s esx() const {
    p2v_platform_info_s s = vplat_world_c::esx();
    s.appliance = u"10.0.0.5";
    s.storage = u"datastore1";
    return s;
  }
  std::string journal() const { return _world->journal(); }
  std::string bytes(const std::string& rel) const { return content(rel); }

  // Optional because the world needs _root, which is ready only after the base's SetUp; reset()
  // then ends it at a chosen moment rather than with the fixture object.
  std::optional<vplat_world_c> _world;
  // Valid from SetUp on. Tests append to server.cfg and faults.cfg in its vplat folder to change
  // what the server offers or refuses.
  std::string _esx;
};

TEST_F(p2v_controller_test, InitialisationByWhatIsGiven) {
  {
    trace_debug();
    trace_capture_c trace;
    // The last argument set to true skips loading altogether, which is why a null folder is
    // accepted here, while the same null folder with false leaves the controller uninitialised
    // further down.
    p2v_controller skip("7", 1, nullptr, nullptr, true);
    EXPECT_TRUE(skip.is_initialized());
    EXPECT_FALSE(skip.platform().get());
    EXPECT_TRUE(trace.holds("Acquire virtualization platform information."));
    EXPECT_FALSE(trace.holds("Initializing..."));
  }
  // A folder that does not exist yet: a first run, empty information.
  p2v_controller first("7", 1, "C:/fs/none/", nullptr, false);
  EXPECT_TRUE(first.is_initialized());
  EXPECT_TRUE(first.disks_info()._vsys_info.disks.empty());
  // Without a folder the controller is not usable.
  EXPECT_FALSE(p2v_controller("7", 1, nullptr, nullptr, false).is_initialized());
  // With its file, the information is loaded; without settings no platform.
  p2v::p2v_disks_info info;
  info._vsys_info.disks.resize(2);
  // Saving also changes the object it is given: the record starts with two disks in _vsys_info and
  // comes back with two matching _vdisks entries.
  ASSERT_TRUE(p2v_controller::save_disks_info(u"7", u"C:\\fs\\", info));
  EXPECT_EQ(info._vm_record._vdisks.size(), 2u);
  // The numeric id 7 finds the file saved under the text id "7". The folder is given with a
  // forward slash and no closing one, and comes out normalised as C:\fs\.
  p2v_controller loaded(7u, 1, "C:/fs", nullptr, false);
  EXPECT_TRUE(loaded.is_initialized());
  EXPECT_EQ(loaded.disks_info()._vsys_info.disks.size(), 2u);
  EXPECT_EQ(loaded.working_directory(), u"C:\\fs\\");
  EXPECT_FALSE(loaded.platform().get());
  // A file that is no record of ours fails the load.
  put("fs/8.dat", "garbage");
  // The id picks the file, so 8 reads the bad 8.dat and leaves the good record of id 7 out of it.
  EXPECT_FALSE(p2v_controller("8", 1, "C:/fs/", nullptr, false).is_initialized());
}

TEST_F(p2v_controller_test, ErrorCodesGiveTheirMessages) {
  // Derives from the controller to reach its error fields, and constructs it with loading skipped
  // so that no folder or server is needed.
  struct probe_c : p2v_controller {
    probe_c() : p2v_controller("7", 1, nullptr, nullptr, true) {}
    void fail(uint32_t code, const std::u16string& detail) {
      _error_code = code;
      _error_detail = detail;
    }
  } c;
  struct {
    uint32_t code;
    const char* id;
    // Says whether the message takes the detail text. The detail is set for every row, so rows
    // with false also show that get_error_message leaves it out.
    bool detail;
  } cases[] = {{14, "ER06013", false}, {3, "ER06001", true}, {2, "ER04008", false}, {17, "ER02100", true},
               {0, nullptr, false},    {1, nullptr, false},  {19, nullptr, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    // One controller serves all rows, so both fields are overwritten each time and nothing carries
    // over from the row before.
    c.fail(k.code, u"the detail");
    // Codes without a message, here 0, 1 and 19, must give an empty text. Leaving early also keeps
    // the null id away from message_c.
    if (!k.id) {
      EXPECT_EQ(c.get_error_message(), "");
      continue;
    }
    // The expected text is built by the same message class, so a change of wording in the message
    // table doesn't break the test.
    message_c expected(k.id);
    if (k.detail) expected << "the detail";
    EXPECT_EQ(c.get_error_message(), expected.text());
  }
}

TEST_F(p2v_controller_test, NotificationsGoWhereTheAgentOrTheIdSays) {
  struct {
    // The id's text is read with its C-style prefix: 0x1F is 1*16+15 = 31, 017 is octal, 8+7 = 15,
    // and 12 is decimal. Text that is no number counts as 0, which means no scenario to notify.
    const char* key;
    uint32_t agent_scenario;
    int64_t expected;  // 0: nothing delivered
  } cases[] = {{"0x1F", 0, 31}, {"017", 0, 15}, {"12", 0, 12}, {"0", 0, 0}, {"x", 0, 0}, {"12", 40, 40}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    posts_s sink;
    p2v_controller c(k.key, 3, nullptr, nullptr, true);
    c.set_notifier(sink);
    notify_agent_s agent;
    agent.scenario_id = k.agent_scenario;
    agent.host_index = 2;
    // The agent is set only in the last row. There its scenario 40 wins over the id's 12, and its
    // host index 2 over the 3 given to the constructor.
    if (k.agent_scenario) c.set_notify_agent(agent);
    c.report("IR03156", u"vm");
    // An empty platform error must post nothing; otherwise the count of one below would be two.
    c.report_platform_error(u"");
    if (!k.expected) {
      EXPECT_TRUE(sink.posts.empty());
      continue;
    }
    // Must be fatal, since the lines below index the first post.
    ASSERT_EQ(sink.posts.size(), 1u);
    EXPECT_EQ(sink.posts[0].scenario, k.expected);
    EXPECT_EQ(sink.posts[0].host, k.agent_scenario ? 2u : 3u);
    EXPECT_EQ(sink.posts[0].id, "IR03156");
  }
}

TEST_F(p2v_controller_test, AnEsxHostWithoutDataCentreConnectsWithTheDefaultOne) {
  p2v_platform_info_s settings = esx();
  // The empty data centre is filled in while connecting and read back through platform_settings().
  // The journal line shows that the server was asked with the filled-in value too.
  p2v_controller c("7", 1, "C:/fs/", &settings, false);
  ASSERT_TRUE(c.is_initialized());
  EXPECT_EQ(c.platform().get_platform_type(), 1);
  EXPECT_EQ(c.platform_settings().data_center, u"ha-datacenter");
  EXPECT_NE(journal().find("migrate_platforminfo app-1 datacenter=ha-datacenter"), std::string::npos);
  EXPECT_TRUE(exists(host("fs/vpdata")));

  p2v_platform_info_s vcenter = esx();
  vcenter.platform_type = 2;
  // The temporary stream closes at the end of this statement, so the entry is on disk before the
  // controller connects. It leads the name vc.test to the same simulated server.
  std::ofstream(_root + "/remote_hosts.cfg", std::ios::app) << "vc.test " << _esx << "\n";
  vcenter.server = u"vc.test";
  p2v_controller v("7", 1, "C:/fs/", &vcenter, false);
  ASSERT_TRUE(v.is_initialized());
  // The default belongs to platform type 1 only; for type 2 an empty data centre stays empty.
  EXPECT_EQ(v.platform_settings().data_center, u"");
}

TEST_F(p2v_controller_test, ARefusedLogInKeepsItsCodeAndNoPlatform) {
  p2v_platform_info_s settings = esx();
  settings.password = u"wrong";
  trace_capture_c trace;
  p2v_controller c("7", 1, "C:/fs/", &settings, false);
  EXPECT_FALSE(c.is_initialized());
  // The code outlives the failed construction, and get_error_message later turns this 2 into
  // ER04008.
  EXPECT_EQ(c.get_error_code(), 2u);
  EXPECT_FALSE(c.platform().get());
  EXPECT_TRUE(trace.holds("Can not complete login procedure (2)."));
  EXPECT_EQ(c.get_error_message(), message_c("ER04008").text());
  // A type this host has no platform for.
  settings = esx();
  settings.platform_type = 9;
  EXPECT_FALSE(p2v_controller("7", 1, "C:/fs/", &settings, false).is_initialized());
  // A host whose address no appliance has: three passes, a pause after each.
  settings = esx();
  std::ofstream(_root + "/local_addresses.cfg") << "10.9.9.9\n";
  std::vector<uint32_t> pauses;
  {
    // The lambda writes to pauses by reference, so the vector is declared outside and outlives the
    // recorder; the inner block ends the recording before the comparison.
    sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
    EXPECT_FALSE(p2v_controller("7", 1, "C:/fs/", &settings, false).is_initialized());
  }
  EXPECT_EQ(pauses, (std::vector<uint32_t>{6000, 6000, 6000}));
}

TEST_F(p2v_controller_test, TheSettingsFileHoldsThePlacementAndNoSecret) {
  p2v_controller empty("7", 1, "C:/fs/", nullptr, false);
  ASSERT_TRUE(empty._migrate_vps_info(p2v_platform_info_s{}));
  // The explicit length keeps the zero byte, at which a plain literal would end.
  std::string expected("\x05\x00", 2);  // platform type 5, low half
  expected.resize(2 + 6 * 4, '\0');
  expected += std::string("\xD0\xBA\xD0\xBA", 4);
  // The parts add up to the checked size: 2 + 24 + 4 + 8 = 38 bytes. A changed field moves
  // everything after it, so files already written would no longer load.
  expected.resize(expected.size() + 2 * 4, '\0');
  EXPECT_EQ(bytes("fs/7_vps.dat"), expected);
  EXPECT_EQ(expected.size(), 38u);

  p2v_platform_info_s s = esx();
  // With type 4 the general fields take on other meanings: user_name repeats the account key and
  // password carries the region. None of the three may reach the file.
  s.platform_type = 4;
  s.cloud_account = u"cloud-account-key";
  s.user_name = u"cloud-account-key";
  s.password = u"eu-west-1";
  s.data_center = u"DC1";
  s.preferred_vm_name = u"replica";
  trace_debug();
  trace_capture_c trace;
  ASSERT_TRUE(empty._migrate_vps_info(s));
  p2v_platform_info_s back;
  // A value set beforehand shows that loading leaves a field alone when the file doesn't hold it,
  // instead of clearing it.
  back.user_name = u"kept";
  ASSERT_TRUE(empty.load_vps_info(back));
  EXPECT_EQ(back.platform_type, 4);
  EXPECT_EQ(back.data_center, u"DC1");
  EXPECT_EQ(back.preferred_vm_name, u"replica");
  EXPECT_EQ(back.user_name, u"kept");  // not in the file
  const std::string file = bytes("fs/7_vps.dat");
  for (const char16_t* secret : {u"secret", u"cloud-account-key", u"eu-west-1"}) {
    std::string utf16le;
    // The file's strings are UTF-16LE, so each secret is encoded the same way first; a search for
    // the narrow text would find nothing even if the secret were there.
    plat::append_utf16le(utf16le, secret);
    EXPECT_EQ(file.find(utf16le), std::string::npos);
  }
  p2v_controller::log_vps_info(esx());
  const std::string text = trace.text();
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // Cuts out the first line that starts at "[Server:". If no such line was traced, substr throws
  // out_of_range, so the test also demands that the settings are logged.
  const std::string first_line = text.substr(text.find("[Server:"), text.find('\n', text.find("[Server:")) - text.find("[Server:"));
  EXPECT_EQ(first_line.find("cloud-account-key"), std::string::npos);

  // A cut or lying file fills nothing.
  for (size_t cut : {size_t(1), size_t(7), file.size() - 1}) {
    // The cuts fall inside the first field, soon after it, and one byte before the end. In the
    // last case nearly everything is readable, yet server must keep its old value, so fields may
    // be handed over only after the whole file has been read.
    put("fs/7_vps.dat", file.substr(0, cut));
    p2v_platform_info_s untouched;
    untouched.server = u"before";
    EXPECT_FALSE(empty.load_vps_info(untouched)) << cut;
    EXPECT_EQ(untouched.server, u"before");
  }
  std::string lying = file;
  // The type takes bytes 0 and 1, so 2 to 5 are the next four-byte field. With its lowest and
  // highest byte at 0x7F it reads as at least 0x7F00007F, and the load has to fail rather than
  // follow it.
  lying[2] = '\x7f';
  lying[5] = '\x7f';
  put("fs/7_vps.dat", lying);
  p2v_platform_info_s untouched;
  EXPECT_FALSE(empty.load_vps_info(untouched));
}

TEST_F(p2v_controller_test, SettingsMatchByPlatform) {
  p2v_platform_info_s old_hv;
  old_hv.platform_type = 0;
  old_hv.storage = u"D:\\vms";
  struct {
    const char* what;
    std::function<void(p2v_platform_info_s&)> change;
    // Two separate answers: thin provisioning alone breaks the match but leaves remove false,
    // while a changed storage or type 4 server sets it as well.
    bool match, remove;
  } cases[] = {
      {"Hyper-V storage changed", [](p2v_platform_info_s& s) { s.storage = u"E:\\vms"; }, false, true},
      {"Hyper-V thin only", [](p2v_platform_info_s& s) { s.thin_provisioning = true; }, false, false},
      {"EC2 region only",
       [](p2v_platform_info_s& s) {
         s.platform_type = 4;
         // For type 4 the password field is the region, and a change of region alone still counts
         // as a match.
         s.password = u"us-east-1";
       },
       true, false},
      {"EC2 appliance changed",
       [](p2v_platform_info_s& s) {
         s.platform_type = 4;
         s.server = u"i-2";
       },
       false, true},
      {"ESX storage in another case", [](p2v_platform_info_s& s) {
         s.platform_type = 1;
         // Differs from D:\vms only in the drive letter's case, and for type 1 that is already
         // another storage.
         s.storage = u"d:\\vms";
       },
       false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    p2v_platform_info_s o = old_hv, n = old_hv;
    if (k.change == nullptr) continue;
    k.change(n);
    // Gives the old settings the same type as the new ones, so the row's one changed field
    // decides. Without this, rows of type 4 or 1 would fail on the type alone.
    if (n.platform_type != 0) o.platform_type = n.platform_type;
    // Reset for each row, so an expected true can only come from this call.
    bool remove = false;
    EXPECT_EQ(p2v_controller::is_vps_match(n, o, remove), k.match);
    EXPECT_EQ(remove, k.remove);
  }
  bool remove = false;
  p2v_platform_info_s other = old_hv;
  other.platform_type = 1;
  // Settings of different platform types never match here, and the old replica isn't marked for
  // removal either.
  EXPECT_FALSE(p2v_controller::is_vps_match(other, old_hv, remove));
  EXPECT_FALSE(remove);
}

TEST_F(p2v_controller_test, PathsForConfigurationAndVolumes) {
  EXPECT_EQ(p2v_controller::get_p2v_config_path(u"C:\\fs\\"), u"C:\\fs\\p2v_config.dat");
  const std::u16string root = p2v_controller::get_p2v_config_path(u"");
  // An empty folder falls back to a drive root: a letter, a colon and a backslash, three
  // characters before the file name. The letter itself is left open.
  EXPECT_EQ(root.size(), 3 + std::u16string(u"p2v_config.dat").size());
  EXPECT_EQ(root.substr(1, 2), u":\\");
  // The volume name gets a closing backslash, which Windows volume functions expect on a volume
  // GUID path.
  EXPECT_EQ(p2v_controller::get_volume_guid_path(u"\\\\?\\Volume{1}"), u"\\\\?\\Volume{1}\\");
}

}  // namespace

#include "full_system/p2v_controllers.h"
#include "utl/stream.h"
#include "utl/xml_tree.h"

namespace {

TEST_F(p2v_controller_test, TheHostRecordsControllersFailWithTheirReasons) {
  p2v_controllers_c controllers;
  p2v_ha_info_c record;
  // The record is given a pointer, so the controllers are declared first and destroyed after it.
  record.set_controllers(&controllers);
  p2v_platform_info_s settings = esx();
  settings.password = u"wrong";
  EXPECT_FALSE(record.init(7, 1, false, false, false, settings, false, ""));
  EXPECT_EQ(record.info.error_code, 2);  // the refused log-in's code
  EXPECT_EQ(record.info.cpu_number, 0);
  EXPECT_EQ(record.info.max_file_size, INT64_MAX);
  EXPECT_TRUE(record.info.is_first_run);
  // Connected, but the server does not answer for its facts: the defaults stay.
  std::ofstream(_esx + "/vplat/faults.cfg") << "host_ha_info * 5 the host agent is down\n";
  EXPECT_FALSE(record.init(7, 1, false, false, false, esx(), false, ""));
  EXPECT_EQ(record.info.cpu_number, 0);
  // This 0 is the untouched default; a server that answers and has no replica machine gives 1, as
  // the next test shows.
  EXPECT_EQ(record.info.switchover_vm_state, 0);
}

// What the replica's platform offers reaches the "P2V_root" document: the
// server's processors, memory, storage and networks (their names as sent),
// the appliance's free slots and the replica machine's absence.
TEST_F(p2v_controller_test, TheHostRecordCarriesWhatTheServerOffers) {
  std::ofstream(_esx + "/vplat/server.cfg", std::ios::app)
      << "host 16 65536 40960\nstorage 500000000000\nnetwork lab<&\"net\">\nnetwork backup\n";
  p2v_controllers_c controllers;
  p2v_ha_info_c record;
  record.set_controllers(&controllers);
  // The appended host line comes back field by field: 16 processors, 65536 total memory and 40960
  // memory.
  ASSERT_TRUE(record.init(7, 2, false, false, false, esx(), false, "")) << record.info.error_code;
  const p2v::host_ha_info_s& r = record.info;
  EXPECT_EQ(r.cpu_number, 16);
  EXPECT_EQ(r.total_memory_size, 65536);
  EXPECT_EQ(r.memory_size, 40960);
  EXPECT_EQ(r.free_storage_size, 500000000000);
  EXPECT_EQ(r.platform, 1);
  EXPECT_EQ(r.platform_version, "6.5.0");
  EXPECT_TRUE(r.is_appliance_in_server);
  EXPECT_GT(r.free_disks_num, 0u);
  EXPECT_EQ(r.switchover_vm_state, 1);  // no replica machine yet
  EXPECT_TRUE(r.is_first_run);
  EXPECT_TRUE(r.is_remote_desktop_enabled);
  ASSERT_EQ(r.adapters.size(), 2u);

  // The record goes out to text and back in, so the characters <, & and the quotes in the first
  // network's name must be escaped on writing and restored on reading.
  xml_tree_c out(new xml_item_c("p2v_basic_info"));
  ASSERT_TRUE(record.save_to_xml(out.root()));
  utl_stream_c text;
  out.save_to_stream(text, true);
  xml_tree_c in;
  ASSERT_TRUE(in.load_from_str(text.c_str())) << text.c_str();
  p2v_ha_info_c back;
  ASSERT_TRUE(back.read_from_xml(in.root()));
  EXPECT_EQ(back.info.cpu_number, 16);
  EXPECT_EQ(back.info.total_memory_size, 65536);
  ASSERT_EQ(back.info.adapters.size(), 2u);
  EXPECT_EQ(back.info.adapters[0].adapter_name, u"lab<&\"net\">");
  EXPECT_EQ(back.info.adapters[1].adapter_name, u"backup");
}

// The replica machine's state for a switch-over, as registered, running and
// the reason it was started say.
TEST_F(p2v_controller_test, TheSwitchOverStateByRegistrationRunningAndReason) {
  // Unregistered gives 1 even when running is set. A running machine gives 3 for reasons 2 and 3;
  // a stopped one gives 2 for reason 2 only. The other registered rows give 0.
  struct row_s {
    bool registered, running;
    int32_t reason, state;
  } const rows[] = {
      {false, false, 2, 1}, {false, true, 2, 1}, {true, true, 2, 3}, {true, true, 3, 3},
      {true, true, 1, 0},   {true, false, 2, 2}, {true, false, 3, 0}, {true, false, 0, 0},
  };
  for (const row_s& r : rows)
    EXPECT_EQ(p2v_controller::switchover_vm_state(r.registered, r.running, r.reason), r.state)
        << r.registered << r.running << r.reason;

  // Through the server: a running replica started for a switch-over.
  plat::vplat::vm_s vm;
  vm.uuid = "vm-9";
  vm.name = "replica";
  vm.powered_on = true;
  _world->server().save_vm(vm);
  p2v_platform_info_s settings = esx();
  p2v_controller c("7", 2, "C:/fs/", &settings, false);
  ASSERT_TRUE(c.is_initialized());
  // Must equal the uuid saved on the server above, since this is how the record and the machine
  // are tied together.
  c.disks_info()._vm_record.instance_id = u"vm-9";
  c.disks_info()._vm_record.vhd_files = {u"[ds1]/vm/d0.vmdk"};
  c.disks_info()._vsys_info.vm_starting_reason = 2;
  p2v::host_ha_info_s info;
  ASSERT_TRUE(c.uni_host_ha_info(false, info));
  EXPECT_EQ(info.switchover_vm_state, 3);
  EXPECT_FALSE(info.is_first_run);
  vm.powered_on = false;
  _world->server().save_vm(vm);
  // Same controller and same info, with only the power state changed on the server. The move from
  // 3 to 2 shows that the state is asked for again on each call.
  ASSERT_TRUE(c.uni_host_ha_info(false, info));
  EXPECT_EQ(info.switchover_vm_state, 2);
}

}  // namespace

#include "full_system/p2v_dr_controller.h"

namespace {

// The replica system's restore information: its protected volumes from the
// disks information, its word size from its own software hive.
TEST_F(p2v_controller_test, TheRestoreInformationComesFromTheReplicasRecordsAndFiles) {
  sleep_recorder_c pauses{[](uint32_t) {}};  // the hive's unload retries
  p2v::p2v_disks_info info;
  info._vsys_info.sys_vol_path = u"C:\\Windows";
  info._vsys_info.os_boot_type = 1;
  info._vm_record.vhd_files = {u"[ds1]/vm/d0.vmdk"};
  p2v::vdisk_info disk;
  // File systems 4 and 9 count as supported and 1 doesn't. F is unprotected and must be left out;
  // it stands last so that the results keep the same indexes as these rows.
  struct row_s {
    char16_t letter;
    int16_t fs;
    bool is_protected, supported;
  } const rows[] = {{u'C', 4, true, true}, {u'D', 9, true, true}, {u'E', 1, true, false}, {u'F', 4, false, false}};
  for (const row_s& r : rows) {
    p2v::vvolume_info v;
    v.driver_letter = r.letter;
    v.fs_type = r.fs;
    v.is_protected = r.is_protected;
    v.volume_size = 1 << 20;
    // The replica's files are found through this name: C:\Windows on volume C becomes
    // C:\replica\C\Windows, where the test makes the config folder and later puts the software
    // hive.
    v.new_name = u"C:\\replica\\" + std::u16string(1, r.letter) + u"\\";
    disk.volume_info.push_back(v);
  }
  info._vsys_info.disks = {disk};
  ASSERT_TRUE(p2v_controller::save_disks_info(u"7", u"C:\\fs\\", info));
  plat::make_dirs(host("replica/C/Windows/system32/config"));
  {
    // The first controller lives only in this block, so it is gone before the hive file appears.
    p2v_dr_controller c("7", 1, "C:/fs/", nullptr);
    ASSERT_TRUE(c.is_initialized());
    p2v::host_ha_info_s out;
    ASSERT_TRUE(c.uni_host_restore_info("snap-1", out, false));  // no hive: a 32-bit system
    EXPECT_FALSE(out.is_first_run);
    EXPECT_TRUE(out.is_vm_os_uefi_boot);
    EXPECT_FALSE(out.is_64bit_os);
    ASSERT_EQ(out.volumes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(out.volumes[i].drive_letter, std::u16string(1, rows[i].letter));
      EXPECT_EQ(out.volumes[i].is_fs_supported, rows[i].supported) << i;
      EXPECT_EQ(out.volumes[i].total_size, 1u << 20);
      EXPECT_EQ(out.volumes[i].used_size, 0u);
    }
  }
  // A hive that is there but cannot be loaded.
  put("replica/C/Windows/system32/config/software", "no hive of ours");
  p2v_dr_controller c("7", 1, "C:/fs/", nullptr);
  p2v::host_ha_info_s out;
  // A missing hive is read as a 32-bit system, but one that is present and can't be loaded must
  // fail, or a 64-bit system could be reported as 32-bit.
  EXPECT_FALSE(c.uni_host_restore_info("snap-1", out, false));
  // The volumes alone need no file of the replica's system.
  p2v::host_ha_info_s volumes;
  // The last argument asks for volumes only. The unreadable hive is still in place, so success
  // shows that it isn't consulted.
  EXPECT_TRUE(c.uni_host_restore_info("snap-1", volumes, true));
  EXPECT_EQ(volumes.volumes.size(), 3u);
}

}  // namespace
