// The Exchange configuration migration carried out on a target server: a
// migration document written by the test, the directory (slapd) read back
// with ldapsearch, the store files listed under the host's volume table, and
// for later versions a helper program of the test's own on the channel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application_services/db_service_mng.h"
#include "application_services/exchange_migration.h"
#include "application_services/exchange_migration_data.h"
#include "application_services/exchange_support.h"
#include "application_services/ha_records.h"
#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "exch_org_ldif.h"
#include "exchange/ex2k7_stub.h"
#include "host_root_fixture.h"
#include "ms_cluster/ms_cluster.h"
#include "named_event/named_event.h"
#include "named_event/named_mutex.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/volumes.h"
#include "slapd_attribute.h"
#include "slapd_domain_member.h"
#include "slapd_member_suite.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_tree.h"

namespace {

typedef exch_org_ldif_c exmc_org_t;

// The mail address's wait passes at once.
class exmc_clock_c : public plat::test_clock_c {
 public:
  void sleep_until(int64_t deadline_ms) override {
    const int64_t now = mono_ms();
    if (deadline_ms > now) advance(deadline_ms - now);
  }
};

std::string exmc_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void exmc_put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool exmc_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string exmc_text(const char* id, std::initializer_list<const char*> args) {
  message_c m(id);
  for (const char* a : args) m << a;
  return m.text();
}

std::string exmc_doc_text(xml_tree_c& doc) {
  utl_stream_c s;
  doc.save_to_stream(s, false);
  return s.c_str();
}

std::vector<std::string> exmc_messages(ptr_string_list_c& list) {
  std::vector<std::string> out;
  for (const void* d = list.first(); d; d = list.next()) out.push_back(list.get_current_name());
  return out;
}

std::string exmc_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string exmc_golden(const char* name, const std::string& actual) {
  const std::string path = std::string(EXMC_GOLDEN_DIR) + "/" + name;
  if (std::getenv("EXMC_WRITE_GOLDEN")) exmc_put(path, actual);
  return exmc_read(path);
}

// The Exchange helper program's side of the channel, on a thread of its
// own: each configuration request's document is kept and its file replaced
// by the result (or the error file written).
class exmc_helper_c {
 public:
  exmc_helper_c(std::string tmp_dir, std::string result, std::string error)
      : _tmp(std::move(tmp_dir)), _result(std::move(result)), _error(std::move(error)) {
    _thread = std::thread([this] { _serve(); });
    std::unique_lock<std::mutex> l(_m);
    _cv.wait(l, [this] { return _up; });
  }
  ~exmc_helper_c() {
    _stop = true;
    _thread.join();
  }
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard<std::mutex> l(_m);
    return _requests;
  }

 private:
  void _serve() {
    plat::named_mutex_c running, call;
    plat::named_event_c request, answered;
    const bool opened = running.open(ex2k7_stub_c::running_mutex_name) && running.wait(0) == plat::WAIT_OBJECT_0 &&
                        call.open(ex2k7_stub_c::call_mutex_name) &&
                        request.open(ex2k7_stub_c::request_event_name, plat::event_reset_e::manual) &&
                        answered.open(ex2k7_stub_c::answer_event_name, plat::event_reset_e::automatic);
    {
      std::lock_guard<std::mutex> l(_m);
      _up = true;
    }
    _cv.notify_all();
    if (!opened) return;
    const std::string command = _tmp + ex2k7_stub_c::command_file_name;
    while (!_stop) {
      if (request.wait(20) != plat::WAIT_OBJECT_0) continue;
      request.reset();
      const std::string line = exmc_read(command);
      const size_t open = line.find('"'), close = line.find('"', open + 1);
      const std::string file = open == std::string::npos || close == std::string::npos
                                   ? std::string()
                                   : line.substr(open + 1, close - open - 1);
      {
        std::lock_guard<std::mutex> l(_m);
        _requests.emplace_back(line, exmc_read(file));
      }
      if (!_error.empty())
        exmc_put(_tmp + ex2k7_stub_c::error_file_name, _error);
      else if (!file.empty())
        exmc_put(file, _result);
      answered.set();
    }
  }

  std::string _tmp, _result, _error;
  std::mutex _m;
  std::condition_variable _cv;
  bool _up = false;
  std::atomic<bool> _stop{false};
  std::vector<std::pair<std::string, std::string>> _requests;
  std::thread _thread;
};

class exchange_config_migration : public slapd_member_suite<host_root_fixture> {
 protected:
  void SetUp() override {
    slapd_member_suite::SetUp();
    exmc_put(_root + "/" + plat::volumes_file_name, "D: = drives/D\n");
    plat::make_dirs(_root + "/exstore");
    reset_world();
  }

  // mail: new public stores get an address at once (else none ever comes).
  void reset_world(const std::string& state = "", bool mail = true) {
    ASSERT_TRUE(s_dir->reset(organisation().text())) << s_dir->log();
    exmc_put(_root + "/exstore/state",
             std::string("directory_server dc1\n") + (mail ? "mail_domain corp.example\n" : "") + state);
    exmc_put(_root + "/exstore/calls.log", "");
    for (const char* f : {"D:\\TRG\\old\\mo.edb", "D:\\TRG\\old\\mo.stm", "D:\\TRG\\old\\po.edb",
                          "D:\\TRG\\old\\logs\\E0100001.log", "D:\\TRG\\old\\logs\\sys\\tmp.edb",
                          "D:\\TRG\\local\\E0200001.log", "D:\\TRG\\local\\pl.edb", "D:\\TRG\\keep\\k.edb"})
      make_file(f);
  }

  static std::string tree() { return "CN=Public Folders,CN=Folder Hierarchies," + exmc_org_t::admin_group(); }
  static std::string oab() {
    return "CN=Default Offline Address List,CN=Offline Address Lists,CN=Address Lists Container," +
           exmc_org_t::org();
  }
  static std::string group(const std::string& server, const std::string& name) {
    return exmc_org_t::group_dn(server, name);
  }
  static std::string store(const std::string& server, const std::string& grp, const std::string& name) {
    return "CN=" + name + "," + group(server, grp);
  }

  // TRG: "SG Old" (to go), "SG Local" (to be replaced by "First Storage
  // Group"), "SG Keep"; SRC: "SG Move" (to be made on TRG).
  static exmc_org_t organisation() {
    exmc_org_t o;
    for (const char* s : {"SRC", "TRG"}) {
      o.server(s, "Version 6.5 (Build 7638.2: Service Pack 2)", {});
      o.information_store(s);
      o.computer(s, "Windows Server 2003");
    }
    o.container("CN=Folder Hierarchies," + exmc_org_t::admin_group());
    o.entry(tree(), "msExchPFTree", {{"msExchPFTreeType", "1"}});
    o.container("CN=Address Lists Container," + exmc_org_t::org());
    o.container("CN=Offline Address Lists,CN=Address Lists Container," + exmc_org_t::org());
    o.entry(oab(), "msExchOAB", {});
    const exmc_org_t::attrs_t in_tree = {{"msExchOwningPFTree", tree()}};
    o.storage_group("TRG", "SG Old", "E01", "D:\\TRG\\old\\logs", {});
    o.store("TRG", "SG Old", "Mailbox Old", true, "D:\\TRG\\old\\mo.edb", {{"msExchSLVFile", "D:\\TRG\\old\\mo.stm"}});
    o.store("TRG", "SG Old", "Public Old", false, "D:\\TRG\\old\\po.edb", in_tree);
    o.storage_group("TRG", "SG Local", "E02", "D:\\TRG\\local", {});
    o.store("TRG", "SG Local", "Public Local", false, "D:\\TRG\\local\\pl.edb", in_tree);
    o.storage_group("TRG", "SG Keep", "E04", "D:\\TRG\\keep", {});
    o.store("TRG", "SG Keep", "Keep Store", true, "D:\\TRG\\keep\\k.edb");
    o.storage_group("SRC", "SG Two", "E05", "D:\\SRC\\two", {});
    o.store("SRC", "SG Two", "Keep Source", true, "D:\\SRC\\two\\ks.edb");
    o.storage_group("SRC", "SG Move", "E03", "D:\\SRC\\move", {});
    o.store("SRC", "SG Move", "Public Move", false, "D:\\SRC\\move\\pm.edb", in_tree);
    o.store("SRC", "SG Move", "Public\\, Other", false, "D:\\SRC\\move\\px.edb", in_tree);
    o.store("SRC", "SG Move", "Mailbox Move", true, "D:\\SRC\\move\\mm.edb",
            {{"msExchHomePublicMDB", store("SRC", "SG Move", "Public Move")}, {"msExchUseOAB", oab()}});
    return o;
  }

  std::string host_path(const std::string& engine) {
    std::string host;
    EXPECT_TRUE(plat::map_engine_path(engine, &host, true)) << engine;
    return host;
  }
  void make_file(const std::string& engine) {
    const std::string host = host_path(engine);
    plat::make_dirs(host.substr(0, host.rfind('/')));
    exmc_put(host, "data");
  }
  bool present(const std::string& engine) { return exmc_exists(host_path(engine)); }

  static std::string attribute(const std::string& dn, const char* name) {
    return ha_test::slapd_attribute(s_dir->port(), dn, name);
  }
  static bool in_directory(const std::string& dn) { return !attribute(dn, "cn").empty(); }

  static void read_server(ex2k_ha_migration_c& record, const char* name) {
    utl_stream_c err;
    ASSERT_TRUE(record.init(name, false, err, nullptr)) << err.c_str();
    ad_util_c ad;
    record.init_migration(&ad);
  }
  static ex2k_migration_sg_info_c& group_of(ex2k_ha_migration_c& record, const std::string& name) {
    for (ex2k_migration_sg_info_c* g : record.migration_groups())
      if (g->cn_name == name) return *g;
    throw std::runtime_error(name);
  }

  // The plan a replica's automatic configuration would hand over: SG Old
  // removed, SG Local replaced by "First Storage Group", SRC's SG Move made
  // here (its "Public, Other" of a tree that is not the MAPI one; the comma
  // is escaped in its new DN).
  void write_plan(xml_tree_c& doc, const std::function<void(exch_migration_data_c&)>& change = {}) {
    exch_migration_data_c plan;
    read_server(plan.source, "SRC");
    read_server(plan.target, "TRG");
    plan.target.address = "10.0.0.2";
    ex2k_migration_sg_info_c& old = group_of(plan.target, "SG Old");
    old.set_state(EX2K_MIGR_REMOVE);
    for (ex2k_migration_mdb_info_c* db : old.dbs()) db->set_state(EX2K_MIGR_REMOVE);

    ex2k_migration_sg_info_c& local = group_of(plan.target, "SG Local");
    local.set_state(EX2K_MIGR_GENERATE);
    auto first = std::make_unique<ex2k_migration_sg_info_c>();
    first->cn_name = "First Storage Group";
    first->base_name = "E02";
    first->log_file_path = "D:\\TRG\\first";
    first->system_path = "D:\\TRG\\first\\sys";
    first->circular_log = 0;
    first->log_file_size = 5120;
    first->zero_database = 1;
    auto pub = std::make_unique<ex2k_migration_mdb_info_c>();
    pub->cn_name = "Public Local";
    pub->private_mdb = false;
    pub->owning_pf_tree = tree();
    pub->edb_file = "D:\\TRG\\first\\pl.edb";
    pub->pf_tree_type = 1;
    first->add_db(std::move(pub));
    local.set_generated(std::move(first));

    ex2k_migration_sg_info_c& source = group_of(plan.source, "SG Move");
    for (ex2k_migration_mdb_info_c* db : source.dbs())
      if (db->cn_name == "Public, Other") db->pf_tree_type = 2;
    auto moved = std::make_unique<ex2k_migration_sg_info_c>(source, "E03", &plan.target);
    plan.target.storage_groups.emplace_back("E03", std::move(moved));
    if (change) change(plan);
    plan.save_to_xmldoc(doc);
  }

  exmc_clock_c _clock;
  plat::clock_scope_c _installed{_clock};
};

}  // namespace

// The whole plan on a 2003 server: what goes, what is made, in which order,
// and the plan written back.
TEST_F(exchange_config_migration, ThePlanIsCarriedOutInTheDirectoryAndWrittenBack) {
  xml_tree_c doc;
  write_plan(doc);
  db_service_mng_c mng;
  ptr_string_list_c messages;
  ASSERT_TRUE(mng.config_migration_exchange(doc, messages)) << ::testing::PrintToString(exmc_messages(messages));
  EXPECT_TRUE(exmc_messages(messages).empty()) << ::testing::PrintToString(exmc_messages(messages));

  // Removed: the stores, then the group, then its trees; the files with them.
  // DNs as the directory hands them back: their case is the server's.
  const std::string calls = exmc_lower(exmc_read(_root + "/exstore/calls.log"));
  const auto at = [&](const std::string& line) { return calls.find(exmc_lower(line)); };
  const size_t mo = at("delete " + store("TRG", "SG Old", "Mailbox Old"));
  const size_t po = at("delete " + store("TRG", "SG Old", "Public Old"));
  const size_t sg = at("delete " + group("TRG", "SG Old"));
  ASSERT_NE(mo, std::string::npos) << calls;
  ASSERT_NE(po, std::string::npos) << calls;
  ASSERT_NE(sg, std::string::npos) << calls;
  EXPECT_LT(mo, po);
  EXPECT_LT(po, sg);
  EXPECT_FALSE(in_directory(group("TRG", "SG Old")));
  for (const char* f : {"D:\\TRG\\old\\mo.edb", "D:\\TRG\\old\\mo.stm", "D:\\TRG\\old\\po.edb", "D:\\TRG\\old\\logs",
                        "D:\\TRG\\old\\logs\\sys"})
    EXPECT_FALSE(present(f)) << f;
  EXPECT_TRUE(present("D:\\TRG\\keep\\k.edb"));
  EXPECT_TRUE(in_directory(store("TRG", "SG Keep", "Keep Store")));

  // Generated under the new name with its store; the old group gone in the second pass.
  EXPECT_LT(at("save " + group("TRG", "First Storage Group")), at("delete " + group("TRG", "SG Local")));
  EXPECT_FALSE(in_directory(group("TRG", "SG Local")));
  EXPECT_FALSE(present("D:\\TRG\\local"));
  EXPECT_EQ(attribute(group("TRG", "First Storage Group"), "msExchESEParamLogFilePath"), "D:\\TRG\\first");
  EXPECT_EQ(attribute(group("TRG", "First Storage Group"), "msExchESEParamLogFileSize"), "5120");
  const std::string made_pub = store("TRG", "First Storage Group", "Public Local");
  EXPECT_EQ(attribute(made_pub, "msExchEDBFile"), "D:\\TRG\\first\\pl.edb");
  EXPECT_EQ(attribute(made_pub, "msExchPatchMDB"), "TRUE");

  // Moved: made, then carried as Generate, so the last pass marks it to mount.
  const std::string pm = store("TRG", "SG Move", "Public Move"), px = store("TRG", "SG Move", "Public\\, Other"),
                    mm = store("TRG", "SG Move", "Mailbox Move");
  EXPECT_EQ(attribute(group("TRG", "SG Move"), "msExchESEParamBaseName"), "E03");
  EXPECT_EQ(attribute(pm, "msExchEDBOffline"), "FALSE");
  EXPECT_EQ(attribute(mm, "msExchEDBOffline"), "FALSE");
  EXPECT_EQ(attribute(made_pub, "msExchEDBOffline"), "TRUE");  // kept, not mounted by the plan
  // The MAPI tree's store renamed after this server; the other tree's left.
  EXPECT_EQ(attribute(pm, "mail"), "TRG-IS@corp.example");
  EXPECT_EQ(attribute(pm, "mailNickname"), "TRG-IS");
  EXPECT_EQ(attribute(px, "mail"), "PublicOther@corp.example");
  EXPECT_EQ(attribute(px, "mailNickname"), "");
  // The mailbox store's home was SRC's public store: now its new partner here.
  EXPECT_EQ(exmc_lower(attribute(mm, "msExchHomePublicMDB")), exmc_lower(pm));
  EXPECT_EQ(exmc_lower(attribute(mm, "msExchUseOAB")), exmc_lower(oab()));

  std::string written = exmc_doc_text(doc);
  EXPECT_EQ(written, exmc_golden("config_migration_written_back.xml", written));
  exch_migration_data_c back;
  ASSERT_TRUE(back.read_from_xmldoc(doc));
  std::vector<std::string> names;
  for (ex2k_migration_sg_info_c* g : back.target.migration_groups())
    names.push_back(g->cn_name + " " + g->state_name());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"First Storage Group Keep", "SG Keep Keep", "SG Move Generate"}));
}

// A step that fails ends the run: the document stays as given, byte for
// byte, and what was done before the failure stays done.
TEST_F(exchange_config_migration, AFailureLeavesTheDocumentAsGiven) {
  const std::string first_path = "LDAP://dc1/" + group("TRG", "First Storage Group");
  const std::string long_name(65, 'x');
  struct case_s {
    const char* name;
    std::string state;
    std::string message;                // the message expected, empty: any
    std::vector<std::string> still;     // directory objects still there
    std::vector<std::string> files;     // paths still there
    bool long_group_name = false;       // the new group's name one past the directory's
  } cases[] = {
      {"a public store that cannot be deleted",
       "status " + store("TRG", "SG Old", "Public Old") + " 0\nfail store.Dismount 1 0x80004005\n",
       exmc_text("SF00173", {"[...\\TRG\\SG Old\\Public Old]", ""}),
       {group("TRG", "SG Old"), store("TRG", "SG Old", "Public Old")},
       {"D:\\TRG\\old\\po.edb", "D:\\TRG\\old\\logs"}},
      {"a group that cannot be deleted keeps its trees", "fail group.Delete 1 0x80004005\n", "",
       {group("TRG", "SG Old")},
       {"D:\\TRG\\old\\logs", "D:\\TRG\\old\\logs\\sys"}},
      {"a group that cannot be made", "fail group.save 1 0x80070005\n",
       exmc_text("SF00127", {first_path.c_str(), "0x80070005"}),
       {group("TRG", "SG Local")},
       {"D:\\TRG\\local\\pl.edb"}},
      {"a public store whose tree is refused", "fail store.FolderTree 1 0x80072030\n",
       exmc_text("SF00129", {"0x80072030"}),
       {group("TRG", "SG Local")},
       {}},
      {"a server that cannot be opened", "fail server.open * 0x80004005\n", "",
       {group("TRG", "SG Old"), group("TRG", "SG Local")},
       {"D:\\TRG\\old\\mo.edb"}},
      {"a name longer than the directory takes", "", exmc_text("SF00127", {long_name.c_str(), "0x80070057"}),
       {group("TRG", "SG Local")},
       {"D:\\TRG\\local\\pl.edb"},
       true},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    reset_world(c.state);
    xml_tree_c doc;
    write_plan(doc, [&](exch_migration_data_c& plan) {
      if (c.long_group_name) group_of(plan.target, "SG Local").get_generated()->cn_name = long_name;
    });
    const std::string given = exmc_doc_text(doc);
    db_service_mng_c mng;
    ptr_string_list_c messages;
    EXPECT_FALSE(mng.config_migration_exchange(doc, messages));
    if (c.long_group_name) EXPECT_EQ(exmc_read(_root + "/exstore/calls.log").find("save "), std::string::npos);
    EXPECT_EQ(exmc_doc_text(doc), given);
    const std::vector<std::string> said = exmc_messages(messages);
    ASSERT_FALSE(said.empty());
    if (!c.message.empty()) EXPECT_EQ(exmc_lower(said.back().substr(0, c.message.size())), exmc_lower(c.message));
    for (const std::string& dn : c.still) EXPECT_TRUE(in_directory(dn)) << dn;
    for (const std::string& f : c.files) EXPECT_TRUE(present(f)) << f;
  }
}

// What a removal may reach: only store files and trees below a volume root.
TEST_F(exchange_config_migration, OnlyStoreFilesAndTreesBelowAVolumeRootAreRemoved) {
  make_file("D:\\TRG\\a.txt");
  plat::make_dirs(host_path("D:\\TRG\\logs"));
  const std::string outside = _root + "/outside";
  plat::make_dirs(outside);
  exmc_put(outside + "/x.edb", "keep");
  ASSERT_EQ(::symlink((outside + "/x.edb").c_str(), host_path("D:\\TRG\\link.edb").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), host_path("D:\\TRG\\out").c_str()), 0);
  const struct {
    const char* path;
    bool store_file;
    bool removable;
  } cases[] = {
      {"D:\\TRG\\old\\mo.edb", true, true},
      {"D:/TRG/old/mo.stm", true, true},
      {"D:\\TRG\\missing.slv", true, true},  // nothing there: nothing to do
      {"D:\\TRG\\logs", false, true},
      {"D:\\TRG\\a.txt", true, false},        // not a store's file
      {"D:\\TRG\\logs", true, false},         // a directory named as a file
      {"D:\\TRG\\old\\mo.edb", false, false}, // a file named as a tree
      {"D:\\", false, false},
      {"D:", false, false},
      {"", false, false},
      {"D:\\TRG\\..\\TRG\\old\\mo.edb", true, false},
      {"D:\\TRG\\.\\old\\mo.edb", true, false},
      {"D:\\TRG\\\\old", false, false},
      {"\\\\server\\share\\a.edb", true, false},
      {"/etc/passwd.edb", true, false},
      {"Z:\\TRG\\a.edb", true, false},        // no such drive
      {"D:\\TRG\\link.edb", true, false},     // a link
      {"D:\\TRG\\out\\x.edb", true, false},   // through a link out of the volume
      {"D:\\TRG\\out", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db_service_mng_c::_migr_removable_path(c.path, c.store_file), c.removable)
        << c.path << (c.store_file ? " as a file" : " as a tree");
  ptr_string_list_c messages;
  db_service_mng_c::_migr_remove_path("D:\\TRG\\out\\x.edb", true, messages);
  db_service_mng_c::_migr_remove_path("D:\\TRG\\old\\mo.edb", true, messages);
  EXPECT_EQ(exmc_read(outside + "/x.edb"), "keep");
  EXPECT_FALSE(present("D:\\TRG\\old\\mo.edb"));
  EXPECT_EQ(exmc_messages(messages), (std::vector<std::string>{exmc_text("SF00189", {"D:\\TRG\\out\\x.edb"})}));
}

// The default public store of a new mailbox store: the one paired with its
// home public store, else its home as it is.
TEST_F(exchange_config_migration, AMailboxStorePointsAtThePartnerOfItsHome) {
  ex2k_ha_migration_c source, target;
  auto source_group = std::make_unique<ex2k_migration_sg_info_c>();
  source_group->cn_name = "SG";
  for (const char* name : {"Pub A", "Pub B"}) {
    auto pub = std::make_unique<ex2k_migration_mdb_info_c>();
    pub->cn_name = name;
    pub->private_mdb = false;
    pub->distinguished_name = std::string("CN=") + name + ",CN=SG,CN=SRC";
    source_group->add_db(std::move(pub));
  }
  ex2k_migration_sg_info_c& sg = *source_group;
  source.storage_groups.emplace_back("E00", std::move(source_group));
  auto made = std::make_unique<ex2k_migration_sg_info_c>(sg, "E00", &target);
  for (ex2k_migration_mdb_info_c* db : made->dbs())
    db->distinguished_name = "CN=" + db->cn_name + ",CN=SG,CN=TRG";
  target.storage_groups.emplace_back("E00", std::move(made));
  const struct {
    const char* home;
    const char* expected;
  } cases[] = {
      {"CN=Pub B,CN=SG,CN=SRC", "CN=Pub B,CN=SG,CN=TRG"},
      {"cn=pub a,cn=sg,cn=src", "CN=Pub A,CN=SG,CN=TRG"},  // without case
      {"CN=Elsewhere", "CN=Elsewhere"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ex2k_migration_mdb_info_c mailbox;
    mailbox.home_public_mdb = c.home;
    std::string out = "stale";
    EXPECT_EQ(db_service_mng_c::_migr_get_default_public_store(target, mailbox, out), c.expected) << c.home;
    EXPECT_EQ(out, c.expected);
  }
  target.migration_groups().front()->set_state(EX2K_MIGR_REMOVE);  // a group that goes offers none
  ex2k_migration_mdb_info_c mailbox;
  mailbox.home_public_mdb = "CN=Pub B,CN=SG,CN=SRC";
  std::string out;
  EXPECT_EQ(db_service_mng_c::_migr_get_default_public_store(target, mailbox, out), "CN=Pub B,CN=SG,CN=SRC");
}

// Exchange 2007 and later: the helper alone applies the document, whose
// content becomes the helper's result; the result file goes. 2010 then
// adjusts the log prefixes in the directory.
TEST_F(exchange_config_migration, LaterVersionsAreConfiguredByTheHelper) {
  exmc_org_t o;
  o.server("TRG", "Version 14.1 (Build 218.15)", {});
  o.computer("TRG", "Windows Server 2008 R2");
  o.databases_container();
  o.entry("CN=Database Availability Groups," + exmc_org_t::admin_group(), "msExchMDBAvailabilityGroupContainer", {});
  o.database("DB1", true, "E01", exmc_org_t::server_dn("TRG"), "E:\\DB1\\db.edb");
  ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
  const std::string db1 = "CN=DB1," + exmc_org_t::databases();
  plat::make_dirs(_root + "/services");
  exmc_put(_root + "/services/backend", "standin\n");
  plat::scm::service_config_s service{"vq_helper", "Exchange helper", "\"/opt/vq_helper.exe\" -svcrun"};
  ASSERT_TRUE(plat::scm::create_service(service));
  ASSERT_TRUE(plat::scm::set_start_script("vq_helper", {}));
  ASSERT_TRUE(plat::scm::start_service("vq_helper", {}));
  ex2k7_stub_c::ex2k7_comm_c channel;
  std::string tmp = ex2k7_stub_c().command_file();
  tmp.resize(tmp.rfind('/'));
  const std::string config = tmp + ex2k7_stub_c::config_file_name;

  // The plan as the helper leaves it: DB1 to take the prefix E07.
  const auto plan_text = [&](const char* serial) {
    exch_migration_data_c plan;
    plan.target.cn_name = "TRG";
    plan.target.serial_number = serial;
    std::unique_ptr<ex2k_storage_group_c> made = plan.target.new_storage_group();
    auto& g = static_cast<ex2k_migration_sg_info_c&>(*made);
    auto db = std::make_unique<ex2k_migration_mdb_info_c>();
    db->cn_name = "DB1";
    db->distinguished_name = db1;
    db->base_name = "E07";
    db->set_state(EX2K_MIGR_GENERATE);
    g.add_db(std::move(db));
    plan.target.storage_groups.emplace_back("E01", std::move(made));
    xml_tree_c doc;
    plan.save_to_xmldoc(doc);
    return exmc_doc_text(doc);
  };
  const struct {
    const char* name;
    const char* serial;
    const char* error;  // the helper's error file
    bool domain_controller;
    const char* prefix;  // DB1's afterwards
    const char* result = nullptr;  // what the helper writes (none: the plan)
  } cases[] = {
      {"Exchange 2007", "Version 8.1 (Build 240.6)", "", true, "E01"},
      {"Exchange 2013", "Version 15.0 (Build 847.32)", "", true, "E01"},
      {"Exchange 2010", "Version 14.1 (Build 218.15)", "", true, "E07"},
      {"Exchange 2010 without a domain controller", "Version 14.1 (Build 218.15)", "", false, "E01"},
      {"a helper that fails", "Version 8.1 (Build 240.6)", "ERRThe helper could not configure Exchange", true, "E01"},
      {"a result that is no document", "Version 14.1 (Build 218.15)", "", true, "E01", "<migration_doc_root><"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
    plat::domain_config_s domain = slapd_domain_member(*s_dir);
    if (!c.domain_controller) domain.dcs.clear();
    ASSERT_TRUE(plat::set_domain_config(domain));
    exmc_put(_root + "/exstore/calls.log", "");
    const std::string result = c.result ? c.result : plan_text(c.serial);
    const bool fails = *c.error || c.result;
    xml_tree_c doc;
    ASSERT_TRUE(doc.load_from_str(plan_text(c.serial).c_str(), false, true));
    doc.root()->set_attribute("given", "yes");
    const std::string given = exmc_doc_text(doc);
    ptr_string_list_c messages;
    {
      exmc_helper_c helper(tmp, result, c.error);
      db_service_mng_c mng;
      EXPECT_EQ(mng.config_migration_exchange(doc, messages), !fails)
          << ::testing::PrintToString(exmc_messages(messages));
      const auto asked = helper.requests();
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].first, "-exch_autoconfig \"" + config + "\"-s TRG");
      EXPECT_EQ(asked[0].second, given);
    }
    EXPECT_FALSE(exmc_exists(config));
    EXPECT_EQ(exmc_read(_root + "/exstore/calls.log"), "");  // no management object was opened
    EXPECT_EQ(exmc_doc_text(doc), fails ? given : result);
    if (*c.error) EXPECT_EQ(exmc_messages(messages), (std::vector<std::string>{c.error + 3}));
    ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir)));
    EXPECT_EQ(attribute(db1, "msExchESEParamBaseName"), c.prefix);
  }
}

namespace {

// A cluster node whose group comes online when asked: what the Exchange
// objects had seen of the server by then is noted.
class exmc_cluster_c : public ms_cluster_c {
 public:
  explicit exmc_cluster_c(std::string calls) : _calls(std::move(calls)) {}
  bool is_cluster() override { return true; }
  bool takeover_rest(const char* ip, bool up, bool) override {
    brought_up.emplace_back(std::string(ip) + (up ? " up" : " down"));
    opened_before_up = exmc_read(_calls).find("open TRG") != std::string::npos;
    return succeed;
  }
  std::vector<std::string> take_errors() override {
    return succeed ? std::vector<std::string>{} : std::vector<std::string>{"Cluster Error 5019: the group failed"};
  }
  std::vector<std::string> brought_up;
  bool opened_before_up = true;
  bool succeed = true;

 private:
  std::string _calls;
};

}  // namespace

// On a cluster node the server's objects answer only once its group is up:
// the group first, then the manager; a group that does not come up ends it.
TEST_F(exchange_config_migration, AClusterNodeAttachesTheManagerAfterItsGroupIsUp) {
  for (const bool up : {true, false}) {
    SCOPED_TRACE(up ? "the group comes up" : "the group fails");
    reset_world();
    xml_tree_c doc;
    write_plan(doc);
    const std::string given = exmc_doc_text(doc);
    exmc_cluster_c cluster(_root + "/exstore/calls.log");
    cluster.succeed = up;
    db_service_mng_c mng;
    mng.set_cluster(&cluster);
    ptr_string_list_c messages;
    EXPECT_EQ(mng.config_migration_exchange(doc, messages), up) << ::testing::PrintToString(exmc_messages(messages));
    EXPECT_EQ(cluster.brought_up, (std::vector<std::string>{"10.0.0.2 up"}));
    EXPECT_FALSE(cluster.opened_before_up);
    // Removal flags were written before the group came up, through the domain's controller.
    EXPECT_EQ(attribute(store("TRG", "SG Keep", "Keep Store"), "msExchEDBOffline"), "");
    if (up) {
      EXPECT_FALSE(in_directory(group("TRG", "SG Old")));
      EXPECT_NE(exmc_read(_root + "/exstore/calls.log").find("open TRG"), std::string::npos);
    } else {
      EXPECT_EQ(exmc_doc_text(doc), given);
      EXPECT_EQ(attribute(store("TRG", "SG Old", "Mailbox Old"), "msExchEDBOffline"), "TRUE");
      EXPECT_EQ(exmc_messages(messages), (std::vector<std::string>{"Cluster Error 5019: the group failed"}));
      EXPECT_EQ(exmc_read(_root + "/exstore/calls.log").find("open TRG"), std::string::npos);
    }
  }
}

// A new public store of the MAPI tree whose address never comes: five looks
// ten seconds apart each, then the run goes on without a fix-up.
TEST_F(exchange_config_migration, AnAddressThatNeverComesIsWaitedForFiveTimes) {
  reset_world("", false);
  xml_tree_c doc;
  write_plan(doc);
  const int64_t before = _clock.mono_ms();
  db_service_mng_c mng;
  ptr_string_list_c messages;
  ASSERT_TRUE(mng.config_migration_exchange(doc, messages)) << ::testing::PrintToString(exmc_messages(messages));
  EXPECT_EQ(_clock.mono_ms() - before, 2 * 5 * 10'000);  // Public Local and Public Move; not Public, Other
  EXPECT_EQ(attribute(store("TRG", "SG Move", "Public Move"), "mail"), "");
  EXPECT_EQ(attribute(store("TRG", "SG Move", "Public Move"), "mailNickname"), "");
}

namespace {

// This host's Exchange is 2003: its required services are those of class 1.
class exmc_exchange_2003_c : public exchange_support_i {
 public:
  uint32_t version_class() override { return 1; }
  bool read_directory(ex2k_ha_migration_c&, const std::string&, bool, std::string*) override { return false; }
  bool init_info(const std::string&, const std::string&, bool, std::string*, std::string*) override { return false; }
  void restart_helper_service() override {}
};

}  // namespace

// The Exchange services start before the directory is changed; one that
// does not start ends the run with the plan unchanged.
TEST_F(exchange_config_migration, TheExchangeServicesStartBeforeTheDirectoryChanges) {
  const char* const required[] = {"MSExchangeIS", "MSExchangeMTA", "RESvc", "MSExchangeSA"};
  for (const uint32_t refusal : {1058u, 0u}) {  // the services stay as the first case leaves them
    SCOPED_TRACE(refusal ? "a service refuses to start" : "the services start");
    reset_world();
    plat::make_dirs(_root + "/services");
    exmc_put(_root + "/services/backend", "standin\n");
    exmc_put(_root + "/services/journal", "");
    for (const char* name : required) {
      plat::scm::service_config_s c{name, name, std::string("\"/opt/") + name + "\" -s"};
      c.start_type = plat::scm::SERVICE_AUTO_START;
      plat::scm::create_service(c);
      ASSERT_TRUE(plat::scm::set_start_script(name, {0, std::string(name) == "MSExchangeSA" ? refusal : 0}));
    }
    xml_tree_c doc;
    write_plan(doc);
    const std::string given = exmc_doc_text(doc);
    exmc_exchange_2003_c exchange;
    db_service_mng_c mng(&exchange);
    ptr_string_list_c messages;
    EXPECT_EQ(mng.config_migration_exchange(doc, messages), refusal == 0)
        << ::testing::PrintToString(exmc_messages(messages));
    for (const char* name : required) {
      plat::scm::service_status_s st;
      ASSERT_TRUE(plat::scm::query_service_status(name, &st)) << name;
      const bool refused = refusal && std::string(name) == "MSExchangeSA";
      EXPECT_EQ(st.current_state, refused ? plat::scm::SERVICE_STOPPED : plat::scm::SERVICE_RUNNING) << name;
    }
    if (refusal) {
      EXPECT_EQ(exmc_doc_text(doc), given);
      EXPECT_EQ(exmc_messages(messages).size(), 1u);
      EXPECT_TRUE(in_directory(group("TRG", "SG Old")));
      EXPECT_EQ(attribute(store("TRG", "SG Old", "Mailbox Old"), "msExchEDBOffline"), "TRUE");
    } else {
      EXPECT_FALSE(in_directory(group("TRG", "SG Old")));
    }
  }
}

// Objects that stay under their names but take the master's paths: a paired
// store in Generate gets its files' paths, a group in Generate with a
// generated group of its own name gets its log and system paths; the old
// trees go, and the files at the new paths too (they come from the master).
TEST_F(exchange_config_migration, GeneratedObjectsTakeTheirNewPaths) {
  make_file("D:\\TRG\\keep2\\k.edb");
  xml_tree_c doc;
  write_plan(doc, [](exch_migration_data_c& plan) {
    ex2k_migration_sg_info_c& keep = group_of(plan.target, "SG Keep");
    keep.set_state(EX2K_MIGR_GENERATE);
    auto same = std::make_unique<ex2k_migration_sg_info_c>();
    same->cn_name = "SG Keep";
    same->log_file_path = "D:\\TRG\\keep2";
    same->system_path = "D:\\TRG\\keep2\\sys";
    keep.set_generated(std::move(same));
    ex2k_migration_mdb_info_c* db = keep.dbs().front();
    ex2k_migration_mdb_info_c* source = group_of(plan.source, "SG Two").dbs().front();
    db->set_pair(source);
    source->set_pair(db);
    db->edb_file = "D:\\TRG\\keep2\\k.edb";
    db->set_state(EX2K_MIGR_GENERATE);
  });
  db_service_mng_c mng;
  ptr_string_list_c messages;
  ASSERT_TRUE(mng.config_migration_exchange(doc, messages)) << ::testing::PrintToString(exmc_messages(messages));
  const std::string keep = group("TRG", "SG Keep"), store_dn = store("TRG", "SG Keep", "Keep Store");
  EXPECT_EQ(attribute(keep, "msExchESEParamLogFilePath"), "D:\\TRG\\keep2");
  EXPECT_EQ(attribute(keep, "msExchESEParamSystemPath"), "D:\\TRG\\keep2\\sys");
  EXPECT_EQ(attribute(store_dn, "msExchEDBFile"), "D:\\TRG\\keep2\\k.edb");
  EXPECT_EQ(attribute(store_dn, "msExchEDBOffline"), "FALSE");  // in Generate: to be mounted
  EXPECT_FALSE(present("D:\\TRG\\keep"));
  EXPECT_FALSE(present("D:\\TRG\\keep2\\k.edb"));
  exch_migration_data_c back;
  ASSERT_TRUE(back.read_from_xmldoc(doc));
  ex2k_migration_sg_info_c& written = group_of(back.target, "SG Keep");
  EXPECT_EQ(written.log_file_path, "D:\\TRG\\keep2");
  EXPECT_EQ(written.get_generated(), nullptr);
  ASSERT_NE(written.dbs().front()->get_pair(), nullptr);
  EXPECT_EQ(written.dbs().front()->get_pair()->cn_name, "Keep Source");
}
