// The Exchange 2000/2003 manager over the management objects' stand-in and
// a private directory (slapd): the server open with its retries on a clock
// that moves instead of waiting, the directory server from WMI or the
// server, the storage group opened through the rewritten path.
#include "exchange/ex2000_mu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "directory/directory.h"
#include "exch_org_ldif.h"
#include "exstore/exstore.h"
#include "host_root_fixture.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "slapd_attribute.h"
#include "slapd_domain_member.h"
#include "slapd_suite.h"
#include "trace_capture_scope.h"
#include "utl/message_store.h"
#include "platform/utf.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace {

typedef exch_org_ldif_c org_t;

// Sleeps move the clock on instead of waiting.
class ex2000_no_wait_clock_c : public plat::clock_c {
 public:
  int64_t wall_ms() override { return 1'800'000'000'000 + _ms.load(); }
  int64_t mono_ms() override { return _ms.load(); }
  // The clock goes forward or stays. A deadline already passed returns at once; otherwise the
  // exchange is tried until it succeeds or another thread has moved the clock to the deadline or
  // beyond. A failed exchange reloads now, so the condition is checked afresh and a later time set
  // by another thread is not turned back.
  void sleep_until(int64_t deadline_ms) override {
    int64_t now = _ms.load();
    while (deadline_ms > now && !_ms.compare_exchange_weak(now, deadline_ms)) {
    }
  }

 private:
  std::atomic<int64_t> _ms{1'000'000};
};

class ex2000_mu_test : public slapd_suite<host_root_fixture> {
 protected:
  static void SetUpTestSuite() {
    slapd_suite::SetUpTestSuite();
    // The tests search for whole error texts, so the message file is loaded before the first of
    // them runs.
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    // Without a started directory nothing is loaded and s_loaded stays false; SetUp then fails
    // with the directory's log instead of each test failing on its own terms.
    if (s_started) s_loaded = s_dir->reset(org().text());
  }
  // EXCH1's first group holds P1, P2 (public) and M1, M2 (mailbox) in that
  // order; the second one store.
  static org_t org() {
    org_t o;
    o.server("EXCH1", "Version 6.5 (Build 7638.2)", {"ncacn_ip_tcp:exch1.corp.example"});
    o.information_store("EXCH1");
    o.storage_group("EXCH1", "First Storage Group", "E00", "C:\\SG1");
    for (const char* name : {"P1", "P2"}) o.store("EXCH1", "First Storage Group", name, false, std::string("C:\\SG1\\") + name + ".edb");
    for (const char* name : {"M1", "M2"}) o.store("EXCH1", "First Storage Group", name, true, std::string("C:\\SG1\\") + name + ".edb");
    o.storage_group("EXCH1", "Second Storage Group", "E01", "C:\\SG2");
    o.store("EXCH1", "Second Storage Group", "Lone", true, "C:\\SG2\\lone.edb");
    return o;
  }
  // The base comes first, since the steps after it work on the host root it prepares. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(s_started) << s_dir->log();
    if (s_changed) s_loaded = s_dir->reset(org().text());
    // Cleared even when the reload failed: s_loaded keeps that failure, and the next line stops
    // this test and those after it.
    s_changed = false;
    ASSERT_TRUE(s_loaded) << s_dir->log();
    ASSERT_TRUE(plat::ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
    ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir)));
    // The log starts empty, so a test's first look at it does not show calls of an earlier test.
    write("exstore/calls.log", "");
  }
  // The path needs a slash, as everything before the last one is created as directories. The old
  // content is replaced whole, so a new exstore/state drops all faults and states set before; a
  // test that wants to add to them reads the file first. The stream is a temporary, so the file is
  // closed when the statement ends.
  static void write(const std::string& rel, const std::string& text) {
    const std::string path = plat::host_path(rel);
    plat::make_dirs(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // A file that is missing or empty reads as an empty string; no error is raised.
  static std::string read(const std::string& rel) {
    std::ifstream in(plat::host_path(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The opens since the last look.
  static std::string opens() {
    const std::string c = read("exstore/calls.log");
    write("exstore/calls.log", "");
    return c;
  }
  // Exchange's WMI namespace with a controller of each kind given.
  static void wmi_controllers(const std::vector<std::pair<int, std::string>>& dcs) {
    write("cim/root/microsoftexchangev2/classes.xml",
          "<CIM><CLASS NAME=\"Exchange_DSAccessDC\"><PROPERTY NAME=\"Name\" TYPE=\"string\">"
          "<QUALIFIER NAME=\"key\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY>"
          "<PROPERTY NAME=\"Type\" TYPE=\"uint32\"/></CLASS></CIM>");
    std::string instances = "<CIM>";
    for (const auto& [type, name] : dcs)
      instances += "<INSTANCE CLASSNAME=\"Exchange_DSAccessDC\"><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>" +
                   name + "</VALUE></PROPERTY><PROPERTY NAME=\"Type\" TYPE=\"uint32\"><VALUE>" +
                   std::to_string(type) + "</VALUE></PROPERTY></INSTANCE>";
    write("cim/root/microsoftexchangev2/instances.xml", instances + "</CIM>");
  }
  // One attribute of one entry as the directory holds it, read with ldapsearch.
  static std::string attribute(const std::string& dn, const char* name) {
    // An attribute without a value compares equal to an empty string, which is how the tests show
    // that nothing was written.
    return ha_test::slapd_attribute(s_dir->port(), dn, name);
  }
  static std::string group_dn() { return org_t::group_dn("EXCH1", "First Storage Group"); }

  // For M1 this gives CN=M1 followed by the group's DN. The name is pasted as it is, so it must
  // hold no character that a DN would need escaped.
  static std::string store_dn(const char* group, const char* name) {
    return std::string("CN=") + name + "," + org_t::group_dn("EXCH1", group);
  }
  static inline bool s_loaded = false;
  // Tests set this ahead of their first change and not after the last, so that one stopped halfway
  // by a failed ASSERT still makes the next test reload the directory. Written attributes count as
  // changes as well as deletions.
  static inline bool s_changed = false;  // a test deleted objects
  ex2000_no_wait_clock_c _clock;
  // Declared after the clock because it is given a reference to it: members are built in this
  // order and destroyed in reverse, so the scope ends while the clock still exists.
  plat::clock_scope_c _installed{_clock};
  // Shared by all calls of a test. It is truncated ahead of most calls whose text is searched, so
  // that a message from an earlier call cannot satisfy the search.
  utl_stream_c err;
};

}  // namespace

TEST_F(ex2000_mu_test, the_server_open_is_tried_six_times_ten_seconds_apart) {
  const struct {
    const char* refusals;
    bool opened;
    // Waits lie between tries and none follows the last. Five refusals mean five waits of 10'000
    // ms and success on the sixth try; six refusals wait the same 50'000 ms and then fail.
    int64_t waited_ms;
  } cases[] = {{"0", true, 0}, {"5", true, 50'000}, {"6", false, 50'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusals);
    // The number after the operation is how many of its calls fail, and the code after it is the
    // error they return. A count of 0 leaves the open working.
    write("exstore/state", std::string("fail server.open ") + c.refusals + " 0x80004005\ndirectory_server dc9\n");
    // The constructor's number comes back as the first number of each logged open: 3 for these
    // managers, 1 for the one that asks for EXCH9 below.
    ex2000_mng mng(3);
    err.truncate(0);
    const int64_t before = _clock.mono_ms();
    EXPECT_EQ(mng.init(err, "EXCH1", true), c.opened) << err.c_str();
    EXPECT_EQ(_clock.mono_ms() - before, c.waited_ms);
    EXPECT_EQ(mng.initialised(), c.opened);
    // After a failed init the directory server's name is empty, although the state file names dc9.
    EXPECT_STREQ(mng.directory_server_name().c_str(), c.opened ? "dc9" : "");
    if (!c.opened) EXPECT_NE(std::string(err.c_str()).find("Unable to open the Exchange server EXCH1: error 0x80004005"),
                             std::string::npos)
        << err.c_str();
    // Zeroed first, so that the comparison below is defined when the call fails. The eight
    // characters have room for EXCH1 and its terminator.
    char name[8] = {};
    EXPECT_EQ(mng.get_server_name(name, sizeof name, err), c.opened);
    EXPECT_STREQ(name, c.opened ? "EXCH1" : "");
  }
  // The open as the management objects expect it: read and write, fail if missing, open the source.
  EXPECT_NE(opens().find("open EXCH1 3 -1 8388608\n"), std::string::npos);

  // A server the directory does not hold is refused each time.
  write("exstore/state", "");
  ex2000_mng missing(1);
  EXPECT_FALSE(missing.init(err, "EXCH9", false));
  std::string six;
  // A missing server gets the same six tries as a passing fault: the retry does not tell a lasting
  // refusal from a temporary one.
  for (int i = 0; i < 6; ++i) six += "open EXCH9 1 -1 8388608\n";
  EXPECT_EQ(opens(), six);
  // The object's own failures before the open.
  const struct {
    const char* fault;
    const char* text;
  } before_open[] = {
      {"fail server.create 1 0x80040154\n", "Unable to create the Exchange server management object: error 0x80040154"},
      {"fail server.source 1 0x80004002\n", "Unable to obtain the data source of an Exchange management object: error 0x80004002"},
  };
  for (const auto& f : before_open) {
    SCOPED_TRACE(f.fault);
    // The fault is set for one call only, so a second try would succeed and log an open. A failed
    // init together with an empty log shows that these two failures are not retried.
    write("exstore/state", f.fault);
    err.truncate(0);
    ex2000_mng mng(1);
    EXPECT_FALSE(mng.init(err, "EXCH1", false));
    EXPECT_FALSE(mng.initialised());
    EXPECT_NE(std::string(err.c_str()).find(f.text), std::string::npos) << err.c_str();
    EXPECT_EQ(opens(), "");
  }
}

TEST_F(ex2000_mu_test, ldap_paths_take_the_directory_server) {
  const struct {
    const char* path;
    const char* server;
    std::string out;
  } cases[] = {
      {"LDAP://CN=Storage Group,CN=InformationStore,DC=example", "dc1",
       "LDAP://dc1/CN=Storage Group,CN=InformationStore,DC=example"},
      {"LDAP://dc2/CN=First,DC=example", "dc1", "LDAP://dc1/CN=First,DC=example"},
      {"CN=First,DC=example", "dc1", "LDAP://dc1/CN=First,DC=example"},
      {"CN=a\\,b\\2Fc,DC=example", "dc1.corp.example:389", "LDAP://dc1.corp.example:389/CN=a\\,b\\2Fc,DC=example"},
      {"LDAP://dc2/OU=NoCommonName,DC=example", "dc1", "LDAP://dc2/OU=NoCommonName,DC=example"},
      {"LDAP://CN=First,DC=example", "", "LDAP://CN=First,DC=example"},
      // Nothing pasted that would change where the path leads.
      {"CN=First,DC=example", "dc1/CN=Other", "CN=First,DC=example"},
      {"CN=First,DC=example", "dc1 dc2", "CN=First,DC=example"},
      {"CN=First,DC=ex\\", "dc1", "CN=First,DC=ex\\"},
      {"CN=First,,DC=example", "dc1", "CN=First,,DC=example"},
      {"CN=First;x,DC=example", "dc1", "CN=First;x,DC=example"},
      {"LDAP://dc2/CN=IS,CN=EXCH1,DC=example", "dc1", "LDAP://dc1/CN=IS,CN=EXCH1,DC=example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.server);
    utl_stream_c out;
    // The result must replace what the stream held; were it appended, the comparison below would
    // see the word in front of the path.
    out << "stale";
    EXPECT_STREQ(ex2000_mng::_make_full_ldap_path_with_server(c.path, c.server, out), c.out.c_str());
    char16_t wide[ex2000_mng::ldap_path_chars];
    // Widening char by char is right here because every path and server in the table is ASCII.
    const std::u16string w_path(c.path, c.path + std::strlen(c.path)), w_server(c.server, c.server + std::strlen(c.server));
    const char16_t* got = ex2000_mng::_make_full_ldap_path_with_server(w_path.c_str(), w_server.c_str(), wide);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::u16string(got), std::u16string(c.out.begin(), c.out.end()));
  }
  // A null path gives a null result in both forms, and so does a null buffer in the wide one.
  utl_stream_c out;
  EXPECT_EQ(ex2000_mng::_make_full_ldap_path_with_server(static_cast<const char*>(nullptr), "dc1", out), nullptr);
  char16_t wide[ex2000_mng::ldap_path_chars];
  EXPECT_EQ(ex2000_mng::_make_full_ldap_path_with_server(nullptr, u"dc1", wide), nullptr);
  EXPECT_EQ(ex2000_mng::_make_full_ldap_path_with_server(u"CN=x", u"dc1", nullptr), nullptr);
  // A result beyond the callers' buffer is refused, not cut.
  const std::u16string long_path = u"CN=" + std::u16string(ex2000_mng::ldap_path_chars - 8, u'a');
  EXPECT_EQ(ex2000_mng::_make_full_ldap_path_with_server(long_path.c_str(), u"dc1", wide), nullptr);

  // The members take the directory server the open found; without it paths stay.
  write("exstore/state", "directory_server dc1\n");
  // The two managers differ in the last argument of init alone. With true the directory server's
  // name is kept and goes into the paths; with false it stays empty, and an empty server leaves a
  // path as it was.
  ex2000_mng with(1), without(1);
  ASSERT_TRUE(with.init(err, "EXCH1", true)) << err.c_str();
  ASSERT_TRUE(without.init(err, "EXCH1", false)) << err.c_str();
  EXPECT_STREQ(with._make_full_ldap_path_with_server("CN=First,DC=example", out), "LDAP://dc1/CN=First,DC=example");
  EXPECT_STREQ(without._make_full_ldap_path_with_server("CN=First,DC=example", out), "CN=First,DC=example");
  EXPECT_STREQ(without.directory_server_name().c_str(), "");
}

TEST_F(ex2000_mu_test, the_directory_server_comes_from_wmi_else_from_the_server) {
  write("exstore/state", "directory_server dc-prop\n");
  ex2000_mng mng(1);
  utl_stream_c out;
  EXPECT_FALSE(mng.directory_server(out, 0));  // not initialised
  ASSERT_TRUE(mng.init(err, "EXCH1", false)) << err.c_str();
  out << "kept";
  // Kinds 0 to 2 are accepted. Kind 3 is refused before the output is touched, so the text already
  // in the stream survives.
  EXPECT_FALSE(mng.directory_server(out, 3));
  EXPECT_STREQ(out.c_str(), "kept");
  // No namespace, then no instance of the kind: the server's property.
  out.truncate(0);
  EXPECT_TRUE(mng.directory_server(out, 0));
  EXPECT_STREQ(out.c_str(), "dc-prop");
  // Kind 0 is left out on purpose: with the namespace now present, asking for it shows the
  // fallback to the server's property when no instance has the wanted type.
  wmi_controllers({{1, "dc-local"}, {2, "gc1"}});
  ex2000_mng fresh(1);
  ASSERT_TRUE(fresh.init(err, "EXCH1", false)) << err.c_str();
  const struct {
    unsigned kind;
    const char* name;
  } kinds[] = {{0, "dc-prop"}, {1, "dc-local"}, {2, "gc1"}};
  for (const auto& k : kinds) {
    out.truncate(0);
    EXPECT_TRUE(fresh.directory_server(out, k.kind)) << k.kind;
    EXPECT_STREQ(out.c_str(), k.name) << k.kind;
  }
  // An unreadable property fails the call, whatever WMI said.
  write("exstore/state", "fail server.DirectoryServer * 0x80004005\n");
  out.truncate(0);
  EXPECT_FALSE(fresh.directory_server(out, 2));
  EXPECT_STREQ(out.c_str(), "");
  // init does not depend on it.
  ex2000_mng again(1);
  // Init still succeeds and just leaves the name empty, so paths made by this manager would stay
  // without a server.
  EXPECT_TRUE(again.init(err, "EXCH1", true));
  EXPECT_STREQ(again.directory_server_name().c_str(), "");
}

TEST_F(ex2000_mu_test, a_storage_group_is_opened_through_the_directory_server) {
  ex2000_mng mng(3);
  err.truncate(0);
  EXPECT_FALSE(mng.start_work_with_group(ex2000_mng::by_dn, group_dn().c_str(), err));
  EXPECT_NE(std::string(err.c_str()).find("not initialised"), std::string::npos) << err.c_str();
  EXPECT_FALSE(mng.working_with_group());
  // Release may be called on a manager that was never initialised, and more than once.
  mng.release();
  mng.release();

  write("exstore/state", "directory_server dc1\n");
  ASSERT_TRUE(mng.init(err, "EXCH1", true)) << err.c_str();
  // Drops the line of the server's own open, so that the next look shows the group's open alone.
  opens();
  ASSERT_TRUE(mng.start_work_with_group(ex2000_mng::by_dn, group_dn().c_str(), err)) << err.c_str();
  EXPECT_TRUE(mng.working_with_group());
  EXPECT_EQ(opens(), "open LDAP://dc1/" + group_dn() + " 3 -1 8388608\n");
  // A DN that is no storage group, and a refused open: the group is let go.
  for (const std::string& dn : {org_t::info_store("EXCH1"), "CN=Nothing," + org_t::info_store("EXCH1")}) {
    err.truncate(0);
    EXPECT_FALSE(mng.start_work_with_group(ex2000_mng::by_dn, dn.c_str(), err));
    EXPECT_FALSE(mng.working_with_group());
    EXPECT_NE(std::string(err.c_str()).find("Unable to open the storage group " + dn + ": error 0x80072030"),
              std::string::npos)
        << err.c_str();
  }
  write("exstore/state", "fail group.create 1 0x80040154\n");
  EXPECT_FALSE(mng.start_work_with_group(ex2000_mng::by_dn, group_dn().c_str(), err));
  EXPECT_FALSE(mng.working_with_group());
  mng.release();
  // Release lets go of the server as well as the group; working again needs a new init.
  EXPECT_FALSE(mng.initialised());
  mng.release();
}

TEST_F(ex2000_mu_test, stores_are_attached_mounted_and_dismounted_by_their_state) {
  const std::string m1 = store_dn("First Storage Group", "M1"), p1 = store_dn("First Storage Group", "P1");
  // The attach calls take wide DNs. Copying char by char serves because these names are ASCII.
  const std::u16string wide_m1(m1.begin(), m1.end()), wide_p1(p1.begin(), p1.end());
  // Through dc1 for either kind; without a server the DN as it is.
  exstore::data_source_c* source = nullptr;
  EXPECT_NE(ex2000_mng::_attach_to_mailstore_db("dc1", 3, wide_m1.c_str(), err, &source), nullptr);
  EXPECT_NE(source, nullptr);
  EXPECT_NE(ex2000_mng::_attach_to_pubstore_db("dc1", 1, wide_p1.c_str(), err), nullptr);
  EXPECT_NE(ex2000_mng::_attach_to_mailstore_db("", 3, wide_m1.c_str(), err), nullptr);
  EXPECT_EQ(opens(), "open LDAP://dc1/" + m1 + " 3 -1 8388608\nopen LDAP://dc1/" + p1 + " 1 -1 8388608\nopen " + m1 +
                         " 3 -1 8388608\n");
  // A store of the other kind is none of this kind.
  err.truncate(0);
  // The pointer still holds the source of the mailbox store opened above, so the null check after
  // this call proves that a failed attach clears it.
  EXPECT_EQ(ex2000_mng::_attach_to_pubstore_db("", 3, wide_m1.c_str(), err, &source), nullptr);
  EXPECT_EQ(source, nullptr);
  EXPECT_NE(std::string(err.c_str()).find("Unable to open the public store " + m1 + ": error 0x80072030"),
            std::string::npos)
      << err.c_str();

  // Mounted state: unreadable is not mounted, an unopenable store fails.
  bool mounted = true;
  // One failing read of the state is enough: the first query succeeds and answers not mounted, the
  // second reads the state normally.
  write("exstore/state", "fail store.Status 1 0x80004005\n");
  EXPECT_TRUE(ex2000_mng::is_mounted_pub_db_dn("", p1.c_str(), &mounted, err));
  EXPECT_FALSE(mounted);
  EXPECT_TRUE(ex2000_mng::is_mounted_pub_db_dn("", p1.c_str(), &mounted, err));
  EXPECT_TRUE(mounted);  // no line: mounted
  // The return value and the flag are separate answers. A store that cannot be opened makes the
  // call fail and also sets the flag to false, which was true from the query before.
  EXPECT_FALSE(ex2000_mng::is_mounted_prv_db_dn("", ("CN=M9," + org_t::group_dn("EXCH1", "First Storage Group")).c_str(),
                                                &mounted, err));
  EXPECT_FALSE(mounted);

  // Each state and request: what is asked of the store, and what it reads after.
  write("drives/C/SG1/M1.edb", "db");
  // In the state file 0 is mounted, 1 dismounted, 2 mounting and 3 dismounting. A store already in
  // the wanted state, or on its way there, counts as success and is not asked again. A mount or
  // dismount that fails leaves the state as it was.
  const struct {
    int status;
    bool mount;
    const char* state_line;  // more of the state
    bool ok;
    std::string calls;
    int after;
  } cases[] = {
      {2, true, "", true, "", 2},                        // mounting: left alone
      {3, false, "", true, "", 3},                       // dismounting: left alone
      {0, true, "", true, "", 0},                        // mounted already
      {1, true, "", true, "mount " + m1 + "\n", 0},      // mounted now
      {0, false, "", true, "dismount " + m1 + "\n", 1},  // dismounted now
      {1, true, "fail store.Mount 1 0x80004005\n", false, "", 1},
      {0, false, "fail store.Dismount 1 0x80004005\n", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.mount ? " mount " : " dismount ") + c.state_line);
    write("exstore/state", "status " + m1 + " " + std::to_string(c.status) + "\n" + c.state_line);
    opens();
    err.truncate(0);
    EXPECT_EQ(ex2000_mng::mount_unmount_prv_db_dn("", m1.c_str(), c.mount, err), c.ok) << err.c_str();
    const std::string calls = opens();
    // The first line of the log is the open of the store. Cutting through its line end leaves the
    // mount or dismount, or an empty string when the store was merely opened and looked at.
    EXPECT_EQ(calls.substr(calls.find('\n') + 1), c.calls);
    EXPECT_NE(read("exstore/state").find("status " + m1 + " " + std::to_string(c.after)), std::string::npos);
    if (!c.ok) EXPECT_NE(std::string(err.c_str()).find(m1 + ": error 0x80004005"), std::string::npos) << err.c_str();
  }
  // A store without its database file does not mount, and is not reported mounted.
  write("exstore/state", "status " + p1 + " 1\n");
  err.truncate(0);
  EXPECT_FALSE(ex2000_mng::mount_unmount_pub_db_dn("", p1.c_str(), true, err));
  EXPECT_NE(std::string(err.c_str()).find("Unable to mount the public store " + p1), std::string::npos) << err.c_str();
  EXPECT_TRUE(ex2000_mng::is_mounted_pub_db_dn("", p1.c_str(), &mounted, err));
  EXPECT_FALSE(mounted);
  // Nor one the directory marks offline, its file there.
  s_changed = true;
  write("drives/C/SG1/P1.edb", "db");
  // False marks the store offline in the directory. The file now exists, so the refused mount that
  // follows comes from this flag; once it is set back to true the same mount succeeds.
  ASSERT_TRUE(ex2000_mng::set_mount_flag_to_db_dn(p1.c_str(), false, err, nullptr, nullptr)) << err.c_str();
  EXPECT_FALSE(ex2000_mng::mount_unmount_pub_db_dn("", p1.c_str(), true, err));
  ASSERT_TRUE(ex2000_mng::set_mount_flag_to_db_dn(p1.c_str(), true, err, nullptr, nullptr)) << err.c_str();
  EXPECT_TRUE(ex2000_mng::mount_unmount_pub_db_dn("", p1.c_str(), true, err)) << err.c_str();
  EXPECT_TRUE(ex2000_mng::is_mounted_pub_db_dn("", p1.c_str(), &mounted, err));
  EXPECT_TRUE(mounted);
}

// The host's information store service stopped dismounts every store of
// the host: what was mounted while it ran reads dismounted, mounting fails;
// started again the written states hold. No service installed: the states
// as written.
TEST_F(ex2000_mu_test, a_stopped_information_store_has_no_store_mounted) {
  const std::string m1 = store_dn("First Storage Group", "M1");
  write("services/backend", "standin\n");
  write("drives/C/SG1/M1.edb", "db");
  const struct {
    const char* name;
    bool installed, running;
    int written;  // the store's state line
    bool mounted;
  } cases[] = {
      {"no service, mounted", false, false, 0, true},     {"no service, dismounted", false, false, 1, false},
      {"running, mounted", true, true, 0, true},          {"running, dismounted", true, true, 1, false},
      {"stopped, written mounted", true, false, 0, false}, {"stopped, dismounted", true, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plat::scm::service_status_s st;
    // Clears what the case before left. The results are ignored, because in the first case and
    // after the cases without a service there is nothing to stop or delete.
    plat::scm::control_service("MSExchangeIS", plat::scm::SERVICE_CONTROL_STOP, &st);
    plat::scm::delete_service("MSExchangeIS");
    if (c.installed) {
      // A service that is created but not started is the stopped case, so no separate stop is
      // needed.
      ASSERT_TRUE(plat::scm::create_service({"MSExchangeIS", "Microsoft Exchange Information Store", "\"/bin/true\""}));
      if (c.running) ASSERT_TRUE(plat::scm::start_service("MSExchangeIS", {}));
    }
    write("exstore/state", "status " + m1 + " " + std::to_string(c.written) + "\n");
    // Starts as the opposite of the expected answer, so a call that left the flag alone would be
    // caught.
    bool mounted = !c.mounted;
    err.truncate(0);
    // A stopped service is an answer and not an error: the query succeeds and reports the store as
    // not mounted.
    EXPECT_TRUE(ex2000_mng::is_mounted_prv_db_dn("", m1.c_str(), &mounted, err)) << err.c_str();
    EXPECT_EQ(mounted, c.mounted);
    // A mount asked of a stopped information store does not take.
    EXPECT_EQ(ex2000_mng::mount_unmount_prv_db_dn("", m1.c_str(), true, err), !c.installed || c.running)
        << err.c_str();
  }
  // The last cases leave the service installed and stopped, which would make every store read as
  // dismounted.
  plat::scm::delete_service("MSExchangeIS");
}

TEST_F(ex2000_mu_test, the_status_list_and_deletion) {
  const std::string group = org_t::group_dn("EXCH1", "First Storage Group");
  write("exstore/state", "status " + store_dn("First Storage Group", "M1") + " 1\nstatus " +
                             store_dn("First Storage Group", "P2") + " 3\n");
  ex2000_mng mng(3);
  db_status_list_c list;
  // A leftover entry, to show that the list is emptied before it is filled, also when no group is
  // attached.
  list.append(new db_status{});
  EXPECT_FALSE(mng._get_dbs_status_pub(list, err));
  EXPECT_TRUE(mng.get_dbs_status_list(list, err));  // no group: empty
  EXPECT_EQ(list.num(), 0u);
  ASSERT_TRUE(mng.init(err, "EXCH1", false)) << err.c_str();
  ASSERT_TRUE(mng.start_work_with_group(ex2000_mng::by_dn, group.c_str(), err)) << err.c_str();
  // The file is read back and extended, because a plain write would lose the states of M1 and P2.
  write("exstore/state", read("exstore/state") + "fail store.Status 1 0x80004005\n");
  ASSERT_TRUE(mng.get_dbs_status_list(list, err));
  std::vector<std::string> got;
  // The public stores are asked before the mailbox stores, and the list comes out in the reverse
  // order: asked P1, P2, M1, M2, listed M2, M1, P2, P1. Only M2 reads as mounted: P1's state could
  // not be read, P2 has state 3 and M1 state 1.
  for (db_status* d = list.first(); d; d = list.next(d))
    got.push_back(std::string(d->name) + (d->public_db ? " public " : " mailbox ") + (d->mounted ? "mounted" : "not"));
  // The first store asked (P1) had its state unreadable.
  EXPECT_EQ(got, (std::vector<std::string>{"M2 mailbox mounted", "M1 mailbox not", "P2 public not", "P1 public not"}));
  // An unreadable list is reported, the other kind still listed.
  write("exstore/state", "fail group.PublicStoreDBs 1 0x80004005\n");
  err.truncate(0);
  ASSERT_TRUE(mng.get_dbs_status_list(list, err));
  EXPECT_EQ(list.num(), 2u);
  EXPECT_NE(std::string(err.c_str()).find("Unable to read the public stores of the storage group: error 0x80004005"),
            std::string::npos)
      << err.c_str();

  // Deleting a mounted mailbox store dismounts it first; a group goes with its
  // stores, nothing dismounted.
  s_changed = true;
  // No status lines remain, so every store reads as mounted again and the deletion has something
  // to dismount.
  write("exstore/state", "");
  opens();
  const std::string m2 = store_dn("First Storage Group", "M2");
  ASSERT_TRUE(mng.delete_prv_mdb_group_dn(m2.c_str(), err)) << err.c_str();
  // The path has no server in front because this manager was initialised with false. The order
  // matters: the store is dismounted before the delete is asked.
  EXPECT_EQ(opens(), "open " + m2 + " 3 67108864 8388608\ndismount " + m2 + "\ndelete " + m2 + "\n");
  bool mounted = true;
  // A store that can no longer be opened makes the query fail, which is how the test sees that the
  // object is really gone.
  EXPECT_FALSE(ex2000_mng::is_mounted_prv_db_dn("", m2.c_str(), &mounted, err));  // gone from the directory
  opens();
  const std::string second = org_t::group_dn("EXCH1", "Second Storage Group");
  ASSERT_TRUE(mng.delete_sg_group_dn(second.c_str(), err)) << err.c_str();
  EXPECT_EQ(opens(), "open " + second + " 3 67108864 8388608\ndelete " + second + "\n");
  EXPECT_FALSE(ex2000_mng::is_mounted_prv_db_dn("", store_dn("Second Storage Group", "Lone").c_str(), &mounted, err));
  // A refused delete says so; the store stays, dismounted.
  const std::string p1 = store_dn("First Storage Group", "P1");
  write("exstore/state", "fail store.Delete 1 0x80070005\n");
  err.truncate(0);
  // The dismount has already happened when the delete is refused, and it is not undone. A caller
  // that gets false here is left with an existing store that is no longer mounted.
  EXPECT_FALSE(mng.delete_pub_mdb_group_dn(p1.c_str(), err));
  EXPECT_NE(std::string(err.c_str()).find("Unable to delete the public store " + p1 + ": error 0x80070005"),
            std::string::npos)
      << err.c_str();
  EXPECT_TRUE(ex2000_mng::is_mounted_pub_db_dn("", p1.c_str(), &mounted, err));
  EXPECT_FALSE(mounted);
  // Without a server nothing is deleted.
  ex2000_mng idle(3);
  err.truncate(0);
  EXPECT_FALSE(idle.delete_sg_group_dn(group.c_str(), err));
  EXPECT_NE(std::string(err.c_str()).find("not initialised"), std::string::npos);
  // A rename writes the object's name alone and lets the group go.
  EXPECT_TRUE(mng._rename_sg(group.c_str(), "Renamed", err)) << err.c_str();
  EXPECT_FALSE(mng.working_with_group());
  // This group was deleted above, so there is no object left to rename.
  EXPECT_FALSE(mng._rename_sg(second.c_str(), "Renamed", err));
}

namespace {

// Used where DNs are compared regardless of case. The cast to unsigned char is needed because
// tolower is undefined for negative values other than EOF, which a plain char above 127 can be.
std::string ex2000_lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// Two groups, each with a public and a mailbox store.
org_t ex2000_mount_org() {
  org_t o;
  o.server("EXCH1", "Version 6.5 (Build 7638.2)", {"ncacn_ip_tcp:exch1.corp.example"});
  o.information_store("EXCH1");
  for (const char* g : {"G1", "G2"}) {
    // The second character of the group's name gives the log prefix its digit, G1 becoming E01 and
    // G2 becoming E02, so the two groups do not share a prefix.
    o.storage_group("EXCH1", g, std::string("E0") + g[1], std::string("C:\\") + g);
    o.store("EXCH1", g, std::string("Pub") + g, false, std::string("C:\\") + g + "\\pub.edb");
    o.store("EXCH1", g, std::string("Mail") + g, true, std::string("C:\\") + g + "\\mail.edb");
  }
  return o;
}

}  // namespace

TEST_F(ex2000_mu_test, every_store_is_mounted_public_first_after_its_patch_flag) {
  // Set before the reset, since this test replaces the suite's directory with its own and the next
  // test needs the usual one back.
  s_changed = true;
  ASSERT_TRUE(s_dir->reset(ex2000_mount_org().text())) << s_dir->log();
  const auto dn = [](const char* g, const char* kind) {
    return std::string("CN=") + kind + g + "," + org_t::group_dn("EXCH1", g);
  };
  // The checks below use these by index: 0 and 1 are G1's public and mailbox store, 2 and 3 those
  // of G2.
  const std::vector<std::string> stores{dn("G1", "Pub"), dn("G1", "Mail"), dn("G2", "Pub"), dn("G2", "Mail")};
  for (const char* g : {"G1", "G2"})
    for (const char* f : {"pub.edb", "mail.edb"}) write(std::string("drives/C/") + g + "/" + f, "db");
  // Starts with every store dismounted and then adds the extra lines. When an added line names a
  // store again, the later line counts, which is how one store is marked as mounted further down.
  const auto dismounted = [&](const std::string& more) {
    std::string state = "directory_server dc1\n";
    for (const std::string& s : stores) state += "status " + s + " 1\n";
    write("exstore/state", state + more);
  };
  const auto patch_flag = [](const std::string& store) { return attribute(store, "msExchPatchMDB"); };
  // What the stand-in was asked, without the opens.
  const auto actions = [&] {
    // Each line is cut at its first comma and put in lower case, so a mount of PubG1 reads as
    // mount cn=pubg1; whatever case the DN came back in. The order of the calls is kept, since
    // public before mailbox is part of what is tested.
    std::string out;
    std::istringstream in(opens());
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, 5, "open ") != 0) out += line.substr(0, line.find(',')) + ";";
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  // Kind 0 takes all stores, 1 the public and 2 the mailbox ones. Each patch flag that is newly
  // written costs a wait of 5'000 ms: four stores make 20'000, two make 10'000, and with one
  // passed over three make 15'000.
  const struct {
    unsigned kind;
    std::string more;
    std::string actions;
    int64_t waited_ms;
  } cases[] = {
      {0, "", "mount cn=pubg1;mount cn=mailg1;mount cn=pubg2;mount cn=mailg2;", 20'000},
      {1, "", "mount cn=pubg1;mount cn=pubg2;", 10'000},
      {2, "", "mount cn=mailg1;mount cn=mailg2;", 10'000},
      // A store of unreadable state is passed over, silently.
      {0, "fail store.Status 1 0x80004005\n", "mount cn=mailg1;mount cn=pubg2;mount cn=mailg2;", 15'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.more);
    // Loaded anew for every case, because flags left by the case before would be found set and the
    // waits would not occur.
    ASSERT_TRUE(s_dir->reset(ex2000_mount_org().text())) << s_dir->log();
    dismounted(c.more);
    ex2000_mng mng(3);
    ASSERT_TRUE(mng.init(err, "EXCH1", true)) << err.c_str();
    opens();
    const int64_t before = _clock.mono_ms();
    EXPECT_TRUE(mng.mount_unmount_all_dbs(true, err, false, c.kind));
    EXPECT_STREQ(err.c_str(), "");
    EXPECT_EQ(actions(), c.actions);
    EXPECT_EQ(_clock.mono_ms() - before, c.waited_ms);
    // These two stores tell the kinds apart: G1's mailbox store stays unflagged when only public
    // stores are wanted, G2's public store when only mailbox stores are.
    EXPECT_EQ(patch_flag(stores[1]), c.kind == 1 ? "" : "TRUE");
    EXPECT_EQ(patch_flag(stores[2]), c.kind == 2 ? "" : "TRUE");
    // The walk attaches each group in turn and leaves none attached at the end.
    EXPECT_FALSE(mng.working_with_group());
  }

  // Mounted stores are left as they are; a set flag is not written again.
  dismounted("status " + stores[0] + " 0\n");
  ex2000_mng mng(3);
  ASSERT_TRUE(mng.init(err, "EXCH1", true)) << err.c_str();
  opens();
  const int64_t before = _clock.mono_ms();
  // The directory was not reloaded after the last case, which set PubG2's flag. PubG2 is therefore
  // mounted with no wait, and PubG1 is passed by because it reads as mounted.
  ASSERT_TRUE(mng.mount_unmount_all_dbs(true, err, false, 1));
  EXPECT_EQ(actions(), "mount cn=pubg2;");
  EXPECT_EQ(_clock.mono_ms() - before, 0);  // its flag is set already
  // Dismounting: the mounted ones alone; an unopenable group reported, the other still handled.
  write("exstore/state", "directory_server dc1\nstatus " + stores[1] + " 1\nfail group.open 1 0x80004005\n");
  EXPECT_TRUE(mng.mount_unmount_all_dbs(false, err, false, 0));
  EXPECT_EQ(actions(), "dismount cn=pubg2;dismount cn=mailg2;");
  // Both sides are put in lower case because the DN in the message may be spelled in another case
  // than the one built here.
  EXPECT_NE(ex2000_lower(err.c_str()).find(ex2000_lower("Unable to open the storage group " + org_t::group_dn("EXCH1", "G1") +
                                                       ": error 0x80004005")),
            std::string::npos)
      << err.c_str();
  // One group at a time: none attached, then G2's mailbox store.
  err.truncate(0);
  EXPECT_FALSE(mng.mount_unmount_group_dbs(true, err, false, 0));
  EXPECT_NE(std::string(err.c_str()).find("No storage group is open"), std::string::npos) << err.c_str();
  ASSERT_TRUE(mng.start_work_with_group(ex2000_mng::by_dn, org_t::group_dn("EXCH1", "G2").c_str(), err));
  opens();
  // Both of G2's stores were dismounted above, so the single mount shows that kind 2 leaves the
  // public store alone.
  EXPECT_TRUE(mng.mount_unmount_group_dbs(true, err, false, 2));
  EXPECT_EQ(actions(), "mount cn=mailg2;");
  ex2000_mng idle(3);
  EXPECT_FALSE(idle.mount_unmount_all_dbs(true, err, false, 0));
  EXPECT_NE(std::string(err.c_str()).find("not initialised to mount"), std::string::npos) << err.c_str();
}

TEST_F(ex2000_mu_test, storage_groups_by_name_and_flags_on_every_store) {
  s_changed = true;
  org_t o;
  // In an LDAP filter the star is a wildcard and the parentheses are syntax. Put in unescaped, a*b
  // would match axxb as well and a(b) would break the filter. EXCH6 has a version text without a
  // number, which the flag walk below has to cope with.
  for (const char* name : {"axxb", "a*b", "a(b)", "EXCH6"}) {
    o.server(name, std::string(name) == "EXCH6" ? "Version" : "Version 6.5 (Build 7638.2)", {});
    o.information_store(name);
  }
  // The source text a\\\\b is a\\b in the DN, where the doubled backslash is the escape for a
  // single one. The list below is asked for by the plain name, a\b.
  o.server("a\\\\b", "Version 6.5", {});  // cn "a\\b"
  o.information_store("a\\\\b");
  o.storage_group("a\\\\b", "Slash Group", "E00", "C:\\B");
  o.storage_group("a*b", "Star Group", "E00", "C:\\S");
  o.storage_group("axxb", "Other Group", "E00", "C:\\O");
  o.storage_group("EXCH6", "First Storage Group", "E00", "C:\\SG1");
  o.storage_group("EXCH6", "Second Storage Group", "E01", "C:\\SG2");
  o.storage_group("EXCH6", "Recovery Storage Group", "R00", "C:\\RSG");
  o.store("EXCH6", "First Storage Group", "Pub1", false, "C:\\SG1\\pub.edb");
  o.store("EXCH6", "First Storage Group", "Mail1", true, "C:\\SG1\\mail.edb");
  o.store("EXCH6", "Recovery Storage Group", "RMail", true, "C:\\RSG\\r.edb");
  ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
  const auto listed = [&](const char* server) {
    ptr_string_list_c list;
    utl_stream_c e;
    EXPECT_TRUE(ex2000_mng::get_info_stores_list("", server, list, e)) << server << ": " << e.c_str();
    std::string names;
    for (uint64_t i = 0; i < list.num(); ++i) {
      // The list keeps its own position: first sets it, next moves it, and get_current_name reads
      // whatever it points at.
      if (i == 0)
        list.first();
      else
        list.next();
      names += std::string(list.get_current_name()) + ";";
    }
    return names;
  };
  // Filter characters in the server's name find that server alone; recovery groups are left out.
  EXPECT_EQ(listed("a*b"), "Star Group;");
  EXPECT_EQ(listed("axxb"), "Other Group;");
  // The server exists but has no storage groups: that is success with an empty list, unlike the
  // unknown server below, which is a failure.
  EXPECT_EQ(listed("a(b)"), "");
  EXPECT_EQ(listed("a\\b"), "Slash Group;");
  EXPECT_EQ(listed("EXCH6"), "First Storage Group;Second Storage Group;");
  ptr_string_list_c none;
  err.truncate(0);
  EXPECT_FALSE(ex2000_mng::get_info_stores_list("", "EXCH9", none, err));
  EXPECT_NE(std::string(err.c_str()).find("no Exchange server named EXCH9"), std::string::npos) << err.c_str();

  // By name: no case; a name only the recovery group bears is none, silently.
  ex2000_mng mng(3);
  ASSERT_TRUE(mng.init(err, "EXCH6", false)) << err.c_str();
  std::u16string dn;
  ASSERT_TRUE(mng._get_sgdn_by_name("second storage GROUP", &dn, err));
  EXPECT_EQ(ex2000_lower(plat::utf16_to_utf8(dn)), ex2000_lower(org_t::group_dn("EXCH6", "Second Storage Group")));
  err.truncate(0);
  // This lookup gives false without a message. The message about an unknown name comes from
  // start_work_with_group, which is checked further down.
  EXPECT_FALSE(mng._get_sgdn_by_name("Recovery Storage Group", &dn, err));
  EXPECT_STREQ(err.c_str(), "");
  EXPECT_TRUE(mng.start_work_with_group("First Storage Group", err)) << err.c_str();
  EXPECT_FALSE(mng.start_work_with_group("Recovery Storage Group", err));
  EXPECT_NE(std::string(err.c_str()).find("no storage group named Recovery Storage Group"), std::string::npos);
  ex2000_mng idle(3);
  err.truncate(0);
  EXPECT_FALSE(idle.start_work_with_group("First Storage Group", err));
  EXPECT_NE(std::string(err.c_str()).find("not initialised"), std::string::npos) << err.c_str();

  // The flag walk (a serial number without a number: the storage-group
  // layout), the recovery group's stores included.
  const std::string pub = "CN=Pub1," + org_t::group_dn("EXCH6", "First Storage Group"),
                    mail = "CN=Mail1," + org_t::group_dn("EXCH6", "First Storage Group"),
                    rmail = "CN=RMail," + org_t::group_dn("EXCH6", "Recovery Storage Group");
  // The argument means mountable, the attribute means offline, so false is stored as TRUE and true
  // as FALSE.
  ASSERT_TRUE(ex2000_mng::set_mount_flag_to_all_dbs(false, "EXCH6", err, 1, nullptr)) << err.c_str();
  EXPECT_EQ(attribute(pub, "msExchEDBOffline"), "TRUE");
  EXPECT_EQ(attribute(mail, "msExchEDBOffline"), "");  // selector 1: public stores alone
  // Selector 0 takes both kinds. The mailbox stores had no value until now and get an explicit
  // FALSE.
  ASSERT_TRUE(ex2000_mng::set_mount_flag_to_all_dbs(true, "EXCH6", err, 0, nullptr)) << err.c_str();
  for (const std::string& store : {pub, mail, rmail}) EXPECT_EQ(attribute(store, "msExchEDBOffline"), "FALSE") << store;
  ASSERT_TRUE(ex2000_mng::set_mdbpatch_flag_to_all_dbs("EXCH6", err, nullptr, true)) << err.c_str();
  EXPECT_EQ(attribute(mail, "msExchPatchMDB"), "TRUE");
  err.truncate(0);
  EXPECT_FALSE(ex2000_mng::set_mount_flag_to_all_dbs(true, "EXCH9", err, 0, nullptr));
  EXPECT_NE(std::string(err.c_str()).find("no Exchange server named EXCH9"), std::string::npos) << err.c_str();
}

TEST_F(ex2000_mu_test, the_later_layout_changes_the_stores_the_server_owns) {
  s_changed = true;
  org_t o;
  // EXCH1 begins one of the other names and ends another, so an owner matched by part of its name
  // would pick up DB10 or MYDB1 as well.
  for (const char* name : {"EXCH1", "EXCH10", "MYEXCH1"}) o.server(name, "Version 14.2 (Build 247.5)", {});
  ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
  // No database container: nothing to change.
  EXPECT_TRUE(ex2000_mng::set_mount_flag_to_all_dbs(false, "exch1", err, 0, nullptr)) << err.c_str();
  // The same description is extended and loaded again, so the three servers stay and gain
  // databases.
  o.databases_container();
  o.database("DB1", true, "E01", org_t::server_dn("EXCH1"), "E:\\DB1\\db1.edb");
  o.database("DB10", true, "E02", org_t::server_dn("EXCH10"), "E:\\DB10\\db10.edb");
  o.database("MYDB1", true, "E03", org_t::server_dn("MYEXCH1"), "E:\\MYDB1\\my.edb");
  o.database("PF1", false, "E04", org_t::server_dn("EXCH1"), "E:\\PF1\\pf.edb");
  ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
  ASSERT_TRUE(ex2000_mng::set_mount_flag_to_all_dbs(false, "exch1", err, 2, nullptr)) << err.c_str();
  const auto offline = [](const char* db) { return attribute("CN=" + std::string(db) + "," + org_t::databases(), "msExchEDBOffline"); };
  EXPECT_EQ(offline("DB1"), "TRUE");
  EXPECT_EQ(offline("DB10"), "");
  EXPECT_EQ(offline("MYDB1"), "");
  EXPECT_EQ(offline("PF1"), "");  // selector 2: mailbox databases alone
}

TEST_F(ex2000_mu_test, exchange_is_present_while_its_service_may_start) {
  write("services/backend", "standin\n");
  EXPECT_FALSE(ex2000_mng::is_exchange_present());
  const struct {
    uint32_t start_type;
    bool present;
  } cases[] = {{plat::scm::SERVICE_AUTO_START, true}, {plat::scm::SERVICE_DEMAND_START, true},
               {plat::scm::SERVICE_DISABLED, false}};
  // The service is never started in any case: what decides is the configured start type, not
  // whether it runs. Each case deletes the service of the one before, since the name is the same.
  for (const auto& c : cases) {
    plat::scm::delete_service("MSExchangeSA");
    plat::scm::service_config_s config{"MSExchangeSA", "Exchange System Attendant", "\"/bin/true\""};
    config.start_type = c.start_type;
    ASSERT_TRUE(plat::scm::create_service(config));
    EXPECT_EQ(ex2000_mng::is_exchange_present(), c.present) << c.start_type;
  }
}

TEST(ex2000_host_name, this_hosts_name_without_an_address) {
  char name[256] = {};
  ASSERT_TRUE(exch_get_host_name(name, nullptr));
  EXPECT_GT(std::strlen(name), 0u);
  EXPECT_FALSE(exch_get_host_name(nullptr, nullptr));
}

TEST_F(ex2000_mu_test, one_object_changed_at_a_time) {
  s_changed = true;
  const std::string group = org_t::group_dn("EXCH1", "First Storage Group");
  const std::string p1 = store_dn("First Storage Group", "P1"), p2 = store_dn("First Storage Group", "P2"),
                    m1 = store_dn("First Storage Group", "M1");
  // The log prefix: the same one is not written, one of another case is.
  plat::ads::test::reset_counters();
  const uint64_t commits = plat::ads::test::commit_calls();
  // The count of commits is compared because reading the attribute back would show E00 whether or
  // not it was written.
  EXPECT_TRUE(ex2000_mng::adjust_log_prefix(group.c_str(), "E00", err, nullptr, nullptr)) << err.c_str();
  EXPECT_EQ(plat::ads::test::commit_calls(), commits);
  // The comparison with the stored prefix is exact, so e00 counts as a change from E00. The empty
  // string here and the null above are both accepted for the argument after the error stream.
  EXPECT_TRUE(ex2000_mng::adjust_log_prefix(group.c_str(), "e00", err, "", nullptr)) << err.c_str();
  EXPECT_EQ(attribute(group, "msExchESEParamBaseName"), "e00");
  EXPECT_FALSE(ex2000_mng::adjust_log_prefix(("CN=None," + group).c_str(), "E00", err, nullptr, nullptr));
  // A directory busy five times: five tries again, five seconds apart, then the change.
  plat::ads::test::set_busy_commits(5);
  const uint64_t before_busy = plat::ads::test::commit_calls();
  const int64_t before = _clock.mono_ms();
  {
    // The block limits the capture to this one call, so the count below sees no other traces.
    trace_capture_c traces;
    EXPECT_TRUE(ex2000_mng::adjust_log_prefix(group.c_str(), "E07", err, nullptr, nullptr)) << err.c_str();
    size_t tries = 0;
    // Each search starts one character after the last hit. The attempt that succeeds leaves no
    // such line, hence five and not six.
    for (size_t at = traces.text().find("Unable to save changes. Attempt"); at != std::string::npos;
         at = traces.text().find("Unable to save changes. Attempt", at + 1))
      ++tries;
    EXPECT_EQ(tries, 5u) << traces.text();
  }
  EXPECT_EQ(_clock.mono_ms() - before, 25'000);
  EXPECT_EQ(plat::ads::test::commit_calls() - before_busy, 6u);
  EXPECT_EQ(attribute(group, "msExchESEParamBaseName"), "E07");

  // Flags of one store.
  EXPECT_TRUE(ex2000_mng::set_mount_flag_to_db_dn(m1.c_str(), false, err, nullptr, nullptr)) << err.c_str();
  EXPECT_EQ(attribute(m1, "msExchEDBOffline"), "TRUE");
  EXPECT_TRUE(ex2000_mng::set_mount_flag_to_db_dn(m1.c_str(), true, err, nullptr, nullptr)) << err.c_str();
  EXPECT_EQ(attribute(m1, "msExchEDBOffline"), "FALSE");
  EXPECT_TRUE(ex2000_mng::set_mdbpatch_flag_to_db_dn(m1.c_str(), err, nullptr, nullptr)) << err.c_str();
  EXPECT_EQ(attribute(m1, "msExchPatchMDB"), "TRUE");

  // Paths: a mounted public store is dismounted first, a dismounted one only written.
  ex2000_mng mng(3);
  // P2 is written as dismounted; P1 has no line and so reads as mounted.
  write("exstore/state", "status " + p2 + " 1\n");
  opens();
  EXPECT_TRUE(mng.change_pub_mdb_paths_dn(p1.c_str(), "F:\\pub1.edb", "F:\\pub1.stm", err, nullptr, nullptr))
      << err.c_str();
  // The log ends with the dismount: the store is not mounted again after its paths have changed,
  // so a caller that wants it back must mount it.
  EXPECT_EQ(opens(), "open " + p1 + " 3 67108864 8388608\ndismount " + p1 + "\n");
  EXPECT_EQ(attribute(p1, "msExchEDBFile"), "F:\\pub1.edb");
  EXPECT_EQ(attribute(p1, "msExchSLVFile"), "F:\\pub1.stm");
  // The last argument names the directory server and shows up in the path of the logged open; with
  // null above, the plain DN was opened.
  EXPECT_TRUE(mng.change_pub_mdb_paths_dn(p2.c_str(), "F:\\pub2.edb", "F:\\pub2.stm", err, nullptr, "dc1"))
      << err.c_str();
  EXPECT_EQ(opens(), "open LDAP://dc1/" + p2 + " 3 67108864 8388608\n");
  EXPECT_EQ(attribute(p2, "msExchEDBFile"), "F:\\pub2.edb");
  // A mailbox store is not opened as a public one.
  err.truncate(0);
  EXPECT_FALSE(mng.change_pub_mdb_paths_dn(m1.c_str(), "F:\\x.edb", "F:\\x.stm", err, nullptr, nullptr));
  EXPECT_NE(std::string(err.c_str()).find("Unable to open the public store"), std::string::npos) << err.c_str();
  EXPECT_TRUE(mng.change_sg_paths_dn(group.c_str(), "F:\\logs", "F:\\sys", err, nullptr, nullptr)) << err.c_str();
  EXPECT_EQ(attribute(group, "msExchESEParamLogFilePath"), "F:\\logs");
  EXPECT_EQ(attribute(group, "msExchESEParamSystemPath"), "F:\\sys");
  // A write the directory refuses is reported with the directory's own text.
  err.truncate(0);
  // The object exists but is an information store and not a storage group, so the directory turns
  // the change down when it is saved.
  EXPECT_FALSE(mng.change_sg_paths_dn(org_t::info_store("EXCH1").c_str(), "F:\\logs", "F:\\sys", err, nullptr, nullptr));
  EXPECT_NE(std::string(err.c_str()).find("Unable to save the changes of the directory object " +
                                          org_t::info_store("EXCH1") + ": "),
            std::string::npos)
      << err.c_str();
  EXPECT_EQ(attribute(org_t::info_store("EXCH1"), "msExchESEParamLogFilePath"), "");
  // A path that is no text is refused at the put: neither path is written.
  for (const char* log_dir : {"F:\\logs\xff", "F:\\l\xc0\xafgs"}) {
    err.truncate(0);
    const uint64_t commits_before = plat::ads::test::commit_calls();
    // The valid path comes first and the bad one second, where the system path belongs. An
    // unchanged commit count shows that the good half is not saved either, so both old paths
    // remain.
    EXPECT_FALSE(mng.change_sg_paths_dn(group.c_str(), "F:\\sys2", log_dir, err, nullptr, nullptr));
    EXPECT_NE(std::string(err.c_str()).find("Unable to change the directory object " + group + ": "),
              std::string::npos)
        << err.c_str();
    EXPECT_EQ(plat::ads::test::commit_calls(), commits_before);
    EXPECT_EQ(attribute(group, "msExchESEParamLogFilePath"), "F:\\logs");
    EXPECT_EQ(attribute(group, "msExchESEParamSystemPath"), "F:\\sys");
  }

  // The home public store of a mailbox store.
  EXPECT_TRUE(ex2000_mng::_switch_home_pdb(m1.c_str(), p2.c_str(), err, nullptr)) << err.c_str();
  EXPECT_EQ(ex2000_lower(attribute(m1, "msExchHomePublicMDB")), ex2000_lower(p2));

  // The owning public-folder tree: set needs a tree, clear leaves no value.
  EXPECT_FALSE(ex2000_mng::clear_set_msExchowningPFTree(p1.c_str(), false, err, nullptr));
  EXPECT_EQ(attribute(p1, "msExchOwningPFTree"), "");
  org_t o = org();
  const std::string tree = "CN=Public Folders,CN=Folder Hierarchies," + org_t::admin_group();
  o.container("CN=Folder Hierarchies," + org_t::admin_group());
  o.entry(tree, "msExchPFTree", {});
  // The reload also discards the changes made above, so P1 starts without an owning tree.
  ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
  ASSERT_TRUE(ex2000_mng::clear_set_msExchowningPFTree(p1.c_str(), false, err, nullptr)) << err.c_str();
  EXPECT_EQ(ex2000_lower(attribute(p1, "msExchOwningPFTree")), ex2000_lower(tree));
  // True clears the attribute and false sets it. Clearing removes the value instead of storing an
  // empty one.
  ASSERT_TRUE(ex2000_mng::clear_set_msExchowningPFTree(p1.c_str(), true, err, "")) << err.c_str();
  EXPECT_EQ(attribute(p1, "msExchOwningPFTree"), "");
}
