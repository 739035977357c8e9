// The full-system utilities: the replica machine's folder, the skipped
// files, user names, the forced shutdown, the control-service file and the
// guest systems a platform version runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application_services/p2v_util.h"
#include "builtin_scenario_support.h"
#include "haengine_notifier/notifier.h"
#include "mtk/mix.h"
#include "platform/clock.h"
#include "platform/reboot.h"
#include "platform/utf.h"
#include "platform/wintoken.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/stream.h"

namespace {

using builtin_scenario::data;

std::string p2v_ops_filter(const char* label, const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& e : entries) list += data("ListFilters", e, "String");
  return std::string("<object label=\"") + label + "\" id=\"500\" status=\"True\">" +
         data("ExcludeFilter", "True", "Bool") + "<data label=\"ListFilters\" val=\"String\" type=\"MultiEntry\">" +
         list + "</data></object>";
}

std::string p2v_ops_root_dirs(const std::string& path, const std::vector<std::string>& dir_paths) {
  return "<data label=\"ListRootDirs\" val=\"RootDir\" type=\"MultiEntry\"><object label=\"RootDir\" id=\"3010\">" +
         data("Path", path, "FullPath") + data("ID", "7", "Number") + data("DBdir", "False", "Bool") +
         p2v_ops_filter("FileRegExpr", {}) + p2v_ops_filter("DirRegExpr", {}) + p2v_ops_filter("DirPath", dir_paths) +
         "</object></data>";
}

class p2v_ops : public builtin_scenario::fixture_c {
 protected:
  void SetUp() override {
    builtin_scenario::fixture_c::SetUp();
    const char* dir = mix_n::get_exe_dir();
    const char* name = mix_n::get_exe_name();
    _program = std::string(dir ? dir : "") + "/" + (name ? name : "");
    plat::reset_process_token();
  }
  void TearDown() override {
    mix_n::reset_exe_dir(plat::utf8_to_utf16(_program).c_str());
    plat::reset_process_token();
    builtin_scenario::fixture_c::TearDown();
  }
  // Master 1 with root D:/data and its directory filter, replica 2 with E:/rep.
  void load_roots(const std::vector<std::string>& dir_paths) {
    load(builtin_scenario::scenario(
             data("ScenarioID", "41", "Number"),
             builtin_scenario::node(1, p2v_ops_root_dirs("D:/data", dir_paths),
                                    builtin_scenario::node(2, p2v_ops_root_dirs("E:/rep", {"ignored"})))),
         2);
  }
  std::string requests() {
    std::ifstream in(plat::shutdown_requests_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t request_count() {
    const std::string text = requests();
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  void script(const std::string& lines) {
    std::filesystem::create_directories(_root + "/reboot");
    std::ofstream(plat::shutdown_script_file()) << lines;
  }
  // shutdown_server on its own thread while the test clock moves on by each retry's wait.
  bool shutdown_with_clock(bool reboot, uint32_t seconds) {
    plat::test_clock_c clock;
    plat::clock_scope_c installed(clock);
    bool result = false;
    std::atomic<bool> done{false};
    std::thread t([&] {
      result = p2v_util_c::shutdown_server(reboot, seconds);
      done = true;
    });
    while (!done) {
      if (clock.await_waiting(1, 200)) clock.advance(p2v_util_c::shutdown_retry_ms);
    }
    t.join();
    return result;
  }

  std::string _program;
};

std::string p2v_ops_str(const utl_stream_c& s) { return std::string(s.c_str(), s.length()); }

}  // namespace

TEST_F(p2v_ops, VmFolderBesideTheProgramByTheScenariosMode) {
  ASSERT_TRUE(mix_n::reset_exe_dir(u"D:/Engine/haengine"));
  vkf_value_c value;
  EXPECT_STREQ(p2v_util_c::get_vm_folder(17, value), "D:\\Engine\\vm\\17\\");
  EXPECT_STREQ(value.get_text(), "D:\\Engine\\vm\\17\\");

  load(builtin_scenario::scenario(data("ScenarioID", "41", "Number") + data("DescendantID", "52", "Number") +
                                      data("OriginalID", "63", "Number"),
                                  builtin_scenario::node(1, "")),
       1);
  const struct {
    uint32_t mode;
    const char* folder;
  } cases[] = {{6, "D:\\Engine\\vm\\52\\"}, {5, "D:\\Engine\\vm\\63\\"}, {1, "D:\\Engine\\vm\\41\\"}};
  for (const auto& c : cases) {
    conf->set_header(c.mode, 1, 11, false);
    vkf_value_c v;
    EXPECT_STREQ(p2v_util_c::get_p2v_vm_folder(*conf, v), c.folder) << c.mode;
    EXPECT_EQ(p2v_util_c::p2v_vm_folder_text(*conf), c.folder) << c.mode;
  }
  EXPECT_EQ(p2v_util_c::scenario_number_text(*conf, scenario_row::original_id), "63");
}

TEST_F(p2v_ops, SkippedFilesOfARootAreTheSystemNamesAndTheMastersDirectoryFilter) {
  // Entries that would name the root itself or leave it never reach the list
  // the replica deletes.
  load_roots({"logs", "a/b", "..", "x/../../y", ".", "C:/abs", "/abs", "\\\\srv\\share"});
  const std::vector<std::string> system = {"D:\\data\\pagefile.sys", "D:\\data\\hiberfil.sys",
                                           "D:\\data\\System Volume Information", "D:\\data\\RECYCLER",
                                           "D:\\data\\RECYCLED"};
  std::vector<std::string> expected = system;
  expected.push_back("D:\\data\\logs");
  expected.push_back("D:\\data\\a\\b");
  std::vector<std::string> list;
  {
    trace_capture_c trace;
    p2v_util_c::get_skipped_files(*conf, 1, 0, list);
    EXPECT_TRUE(trace.holds("does not lie beneath its root")) << trace.text();
  }
  EXPECT_EQ(list, expected);

  // The replica's own root with the master's filter; a given root path wins.
  list.clear();
  p2v_util_c::get_skipped_files(*conf, 2, 0, list);
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list.front(), "E:\\rep\\pagefile.sys");
  EXPECT_EQ(list.back(), "E:\\rep\\a\\b");
  list = {"kept"};
  p2v_util_c::get_skipped_files(*conf, 2, 0, list, "F:/given/");
  EXPECT_EQ(list.at(1), "F:\\given\\pagefile.sys");
  EXPECT_EQ(list.front(), "kept");

  // A root position the host does not have leaves the list as it was.
  list = {"kept"};
  p2v_util_c::get_skipped_files(*conf, 1, 1, list);
  EXPECT_EQ(list, std::vector<std::string>{"kept"});

  list.clear();
  p2v_util_c::get_all_skipped_files(*conf, 1, list);
  EXPECT_EQ(list, expected);
}

TEST_F(p2v_ops, DeduplicationStoreIsExceptedAndUserNamesLoseTheirDomain) {
  const struct {
    const char* path;
    bool excepted;
  } paths[] = {{"D:\\System Volume Information\\Dedup\\ChunkStore", true},
               {"d:/system volume information/DEDUP", true},
               {"D:\\System Volume Information\\tracking.log", false},
               {"D:\\Dedup\\System Volume Information", false}};
  for (const auto& p : paths) EXPECT_EQ(p2v_util_c::is_in_skip_exception_list(p.path), p.excepted) << p.path;

  const struct {
    const char* name;
    const char* user;
  } names[] = {{"CORP\\alice", "alice"}, {"alice@corp.test", "alice"}, {"CORP\\a@b", "a@b"}, {"alice", "alice"}};
  for (const auto& n : names) {
    utl_stream_c in, out("stale", 5);
    in << n.name;
    p2v_util_c::strip_domain_prefix(in, out);
    EXPECT_EQ(p2v_ops_str(out), n.user) << n.name;
  }
}

TEST_F(p2v_ops, ShutdownTriesAgainWhileTheSystemIsNotReady) {
  // Attempts: seconds / 2, at least one; each with the planned reconfiguration reason.
  script("21\n");
  EXPECT_FALSE(p2v_util_c::shutdown_server(true, 1));
  EXPECT_EQ(requests(), "InitiateSystemShutdownEx machine=. timeout=0 force=1 reboot=1 reason=0x80020004 message=\n");

  std::filesystem::remove(plat::shutdown_requests_file());
  script("21\n0\n");
  EXPECT_TRUE(shutdown_with_clock(false, 300));
  EXPECT_EQ(request_count(), 2u);
  EXPECT_NE(requests().find("reboot=0"), std::string::npos);

  std::filesystem::remove(plat::shutdown_requests_file());
  std::string not_ready;
  for (int i = 0; i < 200; ++i) not_ready += "21\n";
  script(not_ready);
  EXPECT_FALSE(shutdown_with_clock(true, 300));
  EXPECT_EQ(request_count(), 150u);

  // Another error ends at once; so does a privilege that cannot be had.
  std::filesystem::remove(plat::shutdown_requests_file());
  script("1190\n");
  {
    trace_capture_c trace;
    EXPECT_FALSE(p2v_util_c::shutdown_server(true, 300));
    EXPECT_TRUE(trace.holds("Forceful shutdown failed, rc=1190."));
  }
  EXPECT_EQ(request_count(), 1u);
  plat::reset_process_token();
  plat::fail_next_token_adjust(5);
  {
    trace_capture_c trace;
    EXPECT_FALSE(p2v_util_c::shutdown_server(true, 300));
    EXPECT_TRUE(trace.holds("Unable to obtain shutdown privilege."));
  }
  plat::fail_next_token_adjust(0);
  EXPECT_EQ(request_count(), 1u);
}

TEST_F(p2v_ops, ControlServiceFileIsReadBackByTheNotifier) {
  utl_stream_c text;
  EXPECT_TRUE(p2v_util_c::write_cs_config_xml({}, text));
  std::vector<notifier_c::host_ip_s> back;
  EXPECT_TRUE(notifier_c::cs_config_info_from_xml(text.c_str(), back));
  EXPECT_TRUE(back.empty());
  EXPECT_NE(p2v_ops_str(text).find("<zk_control_services>"), std::string::npos);
  EXPECT_NE(p2v_ops_str(text).find("<cs_ip_list>"), std::string::npos);

  // 10.1.2.3 as one number, first octet high.
  const std::vector<p2v_cs_address_s> list = {{0x0A010203u, 8088, true}, {0xC0A80001u, 443, false}};
  p2v_util_c::write_cs_config_xml(list, text);
  EXPECT_NE(p2v_ops_str(text).find("IP=\"167838211\" Port=\"8088\" object_type=\"True\""), std::string::npos);

  // The folder must exist; then the file is there whole for the notifier.
  EXPECT_FALSE(p2v_util_c::save_cs_config_info(list));
  cfg_file_c cfg;
  cfg.add_value("Port", "25123");
  EXPECT_EQ(p2v_util_c::cs_config_path(), _root + "/config_25123/control_service_config.xml");
  std::filesystem::create_directories(_root + "/config_25123");
  ASSERT_TRUE(p2v_util_c::save_cs_config_info(list));
  back.clear();
  ASSERT_TRUE(notifier_c::read_cs_config_info(back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].ip, 0x0A010203u);
  EXPECT_EQ(back[0].port, 8088);
  EXPECT_TRUE(back[0].object_type);
  EXPECT_EQ(back[1].ip, 0xC0A80001u);
  EXPECT_FALSE(back[1].object_type);
  // Replaced whole: no temporary stays beside it.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(_root + "/config_25123")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(p2v_ops, GuestCodesOfTheEngineOsTypes) {
  const struct {
    uint32_t os_type;
    bool is_32bit;
    int32_t code;
  } cases[] = {{0, false, 3}, {1, true, 5},   {1, false, 4},    {2, true, 7},     {2, false, 8},
               {3, true, 10}, {3, false, 11}, {5, true, 12},    {5, false, 13},   {7, true, 15},
               {8, false, 16}, {11, true, 1000}, {11, false, 1000}, {13, true, 1001}, {13, false, 1001},
               {42, true, 17}, {42, false, 17}};
  for (const auto& c : cases)
    EXPECT_EQ(p2v_util_c::get_guest_os_code(c.os_type, c.is_32bit), c.code) << c.os_type << " " << c.is_32bit;
}

TEST_F(p2v_ops, PlatformVersionsDecideWhichGuestsRun) {
  std::vector<uint64_t> v(5, 0);
  EXPECT_TRUE(p2v_util_c::parse_platform_version(v, "5.0.0.623860"));
  EXPECT_EQ(v, (std::vector<uint64_t>{5, 0, 0, 623860, 0}));
  std::vector<uint64_t> dots(5, 0);
  EXPECT_FALSE(p2v_util_c::parse_platform_version(dots, "..."));
  EXPECT_FALSE(p2v_util_c::parse_platform_version(dots, ""));
  // Empty parts are dropped; parts beyond the vector too; no digits read 0.
  std::vector<uint64_t> odd(5, 9);
  EXPECT_TRUE(p2v_util_c::parse_platform_version(odd, "6..x.1.2.3.4"));
  EXPECT_EQ(odd, (std::vector<uint64_t>{6, 0, 1, 2, 3}));

  // platform type, version, OS type, 32-bit, supported; Windows 2012 is OS 8 (16), 2008 R2 OS 6 (15).
  struct case_s {
    int32_t platform;
    const char* version;
    uint32_t os_type;
    bool is_32bit;
    bool supported;
  };
  const case_s without_key[] = {
      {0, "6.0.6001", 8, false, true},       {0, "5.2", 0, false, false},         {1, "3.0.2", 0, true, false},
      {1, "3.5.0", 2, true, true},           {1, "3.5.0", 5, true, false},        {1, "3.6", 13, false, true},
      {1, "4.1", 7, false, true},            {1, "4.1", 8, false, false},         {2, "5.0.0.469512", 8, false, false},
      {1, "5.0.0.623859", 8, false, false},  {1, "5.0.0.623860", 8, false, true}, {1, "5.1.0", 8, false, true},
      {2, "6.5", 42, false, true},           {3, "5.6.0", 9, false, false},       {3, "5.6.0", 7, false, true},
      {3, "6.0", 13, false, true},           {4, "", 13, false, false},           {4, "1", 42, false, true},
      {5, "6.0", 0, false, false},           {0, "...", 0, false, false}};
  for (const case_s& c : without_key)
    EXPECT_EQ(p2v_util_c::is_os_supported(c.platform, c.version, c.os_type, c.is_32bit), c.supported)
        << c.platform << " " << c.version << " " << c.os_type;

  // The key (its name ends in a blank) switches the Hyper-V limits on.
  const case_s with_key[] = {{0, "6.0.6001", 6, false, false}, {0, "6.0.6001", 5, false, true},
                             {0, "6.1.7601", 8, false, false}, {0, "6.1.7601", 6, false, true},
                             {0, "6.2", 42, false, true},      {0, "5.9", 0, false, false}};
  {
    cfg_file_c cfg;
    cfg.add_value("DisableHypervVersionCheck ", "True");
    for (const case_s& c : with_key)
      EXPECT_EQ(p2v_util_c::is_os_supported(c.platform, c.version, c.os_type, c.is_32bit), c.supported)
          << c.version << " " << c.os_type;
    EXPECT_FALSE(p2v_util_c::is_os_supported_on_hyperv(17, 6, 1));
  }
  cfg_file_c off;
  off.add_value("DisableHypervVersionCheck ", "False");
  EXPECT_TRUE(p2v_util_c::is_os_supported(0, "6.0.6001", 6, false));
  EXPECT_TRUE(p2v_util_c::is_os_supported_on_esx(24, 5, 0, 500000));
}
