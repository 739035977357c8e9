// The Exchange 2000/2003 switch-over steps at the organisation level, over a
// private directory (slapd) and the management objects' stand-in: the
// public-folder administration URLs, the address books, update services and
// routing group moved to the target, the home public stores with their way
// back, and the SMTP queues cleared of mail for a server's public stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "utl/message.h"
#include "directory/directory.h"
#include "engine_process.h"
#include "exch_org_ldif.h"
#include "exchange/ex2000_mu.h"
#include "exchange/ex2k7_stub.h"
#include "exchange/ex2k_info.h"
#include "exstore/smtp_queue.h"
#include "host_root_fixture.h"
#include "pf_server_double.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "slapd_attribute.h"
#include "slapd_domain_member.h"
#include "slapd_suite.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace {

typedef exch_org_ldif_c org_t;
// Server serial numbers as the directory stores them. The tests hand one or the other to
// snapshot() to choose the path taken: with the first, a folder tree is opened for its root URL
// and roles are moved; with the second, the tree name is cut from the DN, and the routing group
// and update services are left alone.
constexpr const char* roles_2003 = "Version 6.5 (Build 7638.2)";
constexpr const char* roles_2007 = "Version 8.0 (Build 685.24)";

// Folds ASCII case so that DNs and server names can be compared. The cast to unsigned char is
// needed because std::tolower is undefined for a negative char, which a byte above 0x7f would be
// where char is signed.
std::string roles_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A clock on which waiting costs no real time: sleeping moves the time forward to the deadline and
// returns. Wall and monotonic time come from the same counter, so they advance together; at the
// start they read 1'800'001'000'000 and 1'000'000 ms.
class roles_clock_c : public plat::clock_c {
 public:
  int64_t wall_ms() override { return 1'800'000'000'000 + _ms.load(); }
  int64_t mono_ms() override { return _ms.load(); }
  void sleep_until(int64_t deadline_ms) override {
    int64_t now = _ms.load();
    // A failed exchange reloads now, so when another thread has already moved the time past this
    // deadline the loop ends without a write. Time therefore does not run backwards when several
    // threads sleep at once; a deadline in the past leaves it as it is.
    while (deadline_ms > now && !_ms.compare_exchange_weak(now, deadline_ms)) {
    }
  }

 private:
  std::atomic<int64_t> _ms{1'000'000};
};

// Fixture for the tests that need the directory. The server s_dir is shared by the whole suite,
// while its content is loaded again before each test, so a test may move roles or delete objects
// without disturbing the next one.
class ex2000_roles_test : public slapd_suite<host_root_fixture> {
 protected:
  static std::string lists() { return "CN=Address Lists Container," + org_t::org(); }
  static std::string oab(const std::string& name) { return "CN=" + name + ",CN=Offline Address Lists," + lists(); }
  static std::string rus(const std::string& name) {
    return "CN=" + name + ",CN=Recipient Update Services," + lists();
  }
  static std::string routing_group() { return "CN=First Routing Group,CN=Routing Groups," + org_t::admin_group(); }
  static std::string tree() { return "CN=Public Folders,CN=Folder Hierarchies," + org_t::admin_group(); }
  static std::string store(const std::string& server, const std::string& name) {
    return "CN=" + name + "," + org_t::group_dn(server, "First Storage Group");
  }
  static std::string smtp_vs(const std::string& server, const std::string& instance) {
    return "CN=" + instance + ",CN=SMTP,CN=Protocols," + org_t::server_dn(server);
  }

  // EXCH1 (the source) and EXCH2 (the target) each hold public stores P1,
  // P2 and mailbox stores M1 to M3 homed on their own server's P1, P1, P2;
  // EXCH3 has no public store. The address books, update services, routing
  // group (EXCH1 its master) and recipient policies are the organisation's.
  static org_t org(bool one_server = false) {
    // With one_server set, EXCH2 and EXCH3 are left out. The address books, update services and
    // routing group are still created, which works because they refer to EXCH1 or to an object
    // that no variant creates.
    org_t o;
    for (const char* s : {"EXCH1", "EXCH2", "EXCH3"}) {
      if (one_server && std::string(s) != "EXCH1") continue;
      o.server(s, roles_2003, {std::string("ncacn_ip_tcp:") + roles_lower(s) + ".corp.example"},
               {{"canonicalName", std::string("corp.example/Configuration/Services/Microsoft Exchange/") + s},
                {"msExchHomeRoutingGroup", routing_group()}});
      o.computer(s, "Windows Server 2003");
      o.information_store(s);
      o.container("CN=Protocols," + org_t::server_dn(s));
      o.container("CN=SMTP,CN=Protocols," + org_t::server_dn(s));
      // EXCH3 gets two SMTP virtual servers and leaves the loop before any storage group is made.
      // It thus serves as the server with nothing to clear from the queues, and as the proof that
      // every instance of another server is listed, not just the first.
      if (std::string(s) == "EXCH3") {
        o.entry(smtp_vs(s, "1"), "protocolCfgSMTPServer", {{"msExchSmtpFullyQualifiedDomainName", "exch3.corp.example"}});
        o.entry(smtp_vs(s, "2"), "protocolCfgSMTPServer", {{"msExchSmtpFullyQualifiedDomainName", "relay.corp.example"}});
        continue;
      }
      // The SMTP name differs from the computer name on purpose: mail for EXCH1 can wait in a
      // queue called mail.corp.example as well as in one called exch1.corp.example, and the queue
      // test expects both to be cleared.
      o.entry(smtp_vs(s, "1"), "protocolCfgSMTPServer",
              {{"msExchSmtpFullyQualifiedDomainName", std::string(s) == "EXCH1" ? "mail.corp.example" : "mail2.corp.example"}});
      o.storage_group(s, "First Storage Group", "E00", "C:\\SG1");
      const std::string lower = roles_lower(s);
      for (const char* p : {"P1", "P2"})
        o.store(s, "First Storage Group", p, false, std::string("C:\\SG1\\") + p + ".edb",
                {{"mail", std::string(p) == "P1" ? "pf1-" + lower + "@corp.example" : "pf2-" + lower + "@corp.example"},
                 {"msExchOwningPFTree", tree()}});
      // The split is uneven so that one pair of public stores carries two mailbox stores and the
      // other carries one. The rollback test relies on this to tell a failure within a pair from
      // the work done for the next pair.
      for (const auto& [m, home] : {std::pair{"M1", "P1"}, {"M2", "P1"}, {"M3", "P2"}})
        o.store(s, "First Storage Group", m, true, std::string("C:\\SG1\\") + m + ".edb",
                {{"msExchHomePublicMDB", store(s, home)}});
    }
    o.container(lists());
    o.container("CN=Offline Address Lists," + lists());
    o.container("CN=Recipient Update Services," + lists());
    // Three address books for three cases of siteFolderServer: a public store of the source, which
    // has to follow to the paired store of the target; no value at all; and, in the last book, an
    // object that is none of the source's stores and has to stay as it is.
    o.entry(oab("Paired"), "msExchOAB", {{"offLineABServer", org_t::server_dn("EXCH1")},
                                         {"siteFolderServer", store("EXCH1", "P2")}});
    o.entry(oab("Unavailable"), "msExchOAB", {{"offLineABServer", org_t::server_dn("EXCH1")}});
    o.entry(oab("Elsewhere"), "msExchOAB", {{"offLineABServer", org_t::server_dn("EXCH1")},
                                            {"siteFolderServer", "CN=Other,CN=Servers," + org_t::admin_group()}});
    for (const char* r : {"Domain RUS", "Enterprise RUS"})
      o.entry(rus(r), "msExchAddressListService", {{"msExchAddressListServiceLink", org_t::server_dn("EXCH1")}});
    o.container("CN=Routing Groups," + org_t::admin_group());
    o.entry(routing_group(), "msExchRoutingGroup", {{"msExchRoutingMasterDN", org_t::server_dn("EXCH1")}});
    o.container("CN=Folder Hierarchies," + org_t::admin_group());
    o.entry(tree(), "msExchPFTree", {});
    const std::string policies = "CN=Recipient Policies," + org_t::org();
    o.entry(policies, "msExchRecipientPolicyContainer", {});
    o.entry("CN=Sales Policy," + policies, "msExchRecipientPolicy",
            {{"msExchPolicyOrder", "1"}, {"gatewayProxy", "SMTP:@sales.example"}});
    // The primary address, marked by SMTP in capitals, is put last, behind an X400 address and a
    // secondary smtp one. The URL tests expect mail.example, so taking the first value, ignoring
    // case, or reading the Sales Policy with its lower order number would show up there.
    o.entry("CN=Default Policy," + policies, "msExchRecipientPolicy",
            {{"msExchPolicyOrder", "2147483647"},
             {"gatewayProxy", "X400:c=US;a= ;p=First Organizati;o=Exchange;"},
             {"gatewayProxy", "smtp:@old.example"},
             {"gatewayProxy", "SMTP:@mail.example"}});
    return o;
  }

  static void SetUpTestSuite() {
    slapd_suite::SetUpTestSuite();
    // The tests look for message texts in the error stream, so the message file has to be loaded
    // before any of them runs.
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  }
  void SetUp() override {
    host_root_fixture::SetUp();
    // A fatal failure here ends SetUp, and gtest then does not run the test body, so a directory
    // that did not start is reported with its log instead of as a row of misleading mismatches.
    ASSERT_TRUE(s_started) << s_dir->log();
    // Puts the whole organisation back to its initial state, with EXCH1 holding the roles. Without
    // it the outcome of a test would depend on which tests ran before it.
    ASSERT_TRUE(s_dir->reset(org().text())) << s_dir->log();
    ASSERT_TRUE(plat::ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
    ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir)));
  }

  // A snapshot as the directory describes the server, its one storage
  // group holding the stores above.
  static std::unique_ptr<ex2k_ad_info_c> snapshot(const std::string& server, const char* serial = roles_2003) {
    // Only identity, version, routing group and stores are filled in. The routing group's master,
    // the address books, the update services, the web site bindings and the mailbox stores homed
    // on a public store stay empty; a test that needs them sets them itself, and their absence is
    // a case of its own.
    auto s = std::make_unique<ex2k_ad_info_c>();
    s->initialized = true;
    s->cn_name = server;
    s->distinguished_name = org_t::server_dn(server);
    s->serial_number = serial;
    s->dns_domain_name = "corp.example";
    s->routing_group = routing_group();
    auto g = std::make_unique<ex2k_storage_group_c>();
    g->cn_name = "First Storage Group";
    g->base_name = "E00";
    g->distinguished_name = org_t::group_dn(server, "First Storage Group");
    // The order matters to one test, which drops the last entry to make the servers differ; that
    // entry is M3, a mailbox store.
    for (const char* name : {"P1", "P2", "M1", "M2", "M3"}) {
      auto m = std::make_unique<e2k_mdb_c>();
      m->cn_name = name;
      m->distinguished_name = store(server, name);
      m->edb_file = std::string("C:\\SG1\\") + name + ".edb";
      // The kind of a store is told by its first letter: M for a mailbox store, otherwise a public
      // store, which also gets the folder tree that the administration URLs are built from.
      m->private_mdb = name[0] == 'M';
      if (!m->private_mdb) m->owning_pf_tree = tree();
      g->stores.emplace_back(name, std::move(m));
    }
    s->storage_groups.emplace_back("E00", std::move(g));
    return s;
  }
  // Looks in the first storage group, the one snapshot() creates. An unknown name throws, so a
  // mistyped store fails the test at once instead of changing nothing.
  static e2k_mdb_c& store_of(ex2k_ad_info_c& s, const char* name) {
    for (auto& [n, m] : s.storage_groups.front().second->stores)
      if (n == name) return *m;
    throw std::runtime_error(name);
  }

  // Reads the value from the directory server by its port, not from a snapshot, so the tests see
  // what was really written. An attribute that is not set comes back as an empty string.
  static std::string attribute(const std::string& dn, const char* name) {
    return ha_test::slapd_attribute(s_dir->port(), dn, name);
  }
  // Whether the attribute names the object (DNs compare without case).
  static bool names(const std::string& dn, const char* name, const std::string& expected) {
    return roles_lower(attribute(dn, name)) == roles_lower(expected);
  }

  // Creates the folders on the way and replaces the file's former content. The path is relative to
  // the test's host root; the tests use this both to plant queue messages and to script the
  // behaviour of the management objects through exstore/state.
  static void write(const std::string& rel, const std::string& text) {
    const std::string path = plat::host_path(rel);
    plat::make_dirs(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // A file that does not exist reads as an empty string, since the failed open leaves the string
  // stream empty. The queue test uses this when it expects no calls to have been logged.
  static std::string read(const std::string& rel) {
    std::ifstream in(plat::host_path(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  roles_clock_c _clock;
  // Has to be declared after _clock: members are constructed in order and destroyed in reverse, so
  // the clock exists for as long as it is installed.
  plat::clock_scope_c _installed{_clock};
  // Shared by all the calls of a test and not cleared between them. A check on a message, or on
  // its absence, needs a truncate(0) first wherever an earlier call may have reported something.
  utl_stream_c err;
};

// Records the four time-outs in the order of the parameters and returns a result the test can
// choose, so both the values passed on and the handling of a refusal can be checked without a
// network.
class fake_request_c : public http_request_timeouts_i {
 public:
  int32_t SetTimeouts(int32_t resolve, int32_t connect, int32_t send, int32_t receive) override {
    set = {resolve, connect, send, receive};
    return answer;
  }
  std::vector<int32_t> set;
  int32_t answer = 0;
};

}  // namespace

TEST(ex2000_pf_url_parts, the_primary_address_tree_names_and_root_elements) {
  // The first value with the prefix SMTP in capitals wins, and the domain is what follows its @:
  // the second row gives corp.example, not later.example. Secondary addresses alone, a primary one
  // without an @, a bare prefix or an empty list give no domain.
  const struct {
    std::vector<std::string> proxies;
    const char* domain;  // null: none found
  } policies[] = {
      {{"smtp:@old.example", "SMTP:@mail.example"}, "mail.example"},
      {{"X400:c=US;a= ;", "SMTP:postmaster@corp.example", "SMTP:@later.example"}, "corp.example"},
      {{"smtp:@old.example"}, nullptr},
      {{"SMTP:no-at-sign"}, nullptr},
      {{"SMTP"}, nullptr},
      {{}, nullptr},
  };
  for (const auto& p : policies) {
    std::string domain;
    EXPECT_EQ(ex2000_mng::_primary_smtp_domain(p.proxies, &domain), p.domain != nullptr) << p.proxies.size();
    if (p.domain) EXPECT_EQ(domain, p.domain);
  }
  // The name is the value of the DN's first component with its escapes undone. In the third row
  // \41 is A and \2f is a slash, so the result is AB/C; an escaped comma does not end the name,
  // and blanks around it are dropped. A backslash with nothing after it makes the DN invalid.
  const struct {
    const char* dn;
    const char* name;  // null: not a DN
  } trees[] = {{"CN=Public Folders,CN=Folder Hierarchies,CN=AG", "Public Folders"},
               {"CN=Sales\\, East,CN=Folder Hierarchies", "Sales, East"},
               {"CN=\\41B\\2fC", "AB/C"},
               {"CN= Padded ,CN=x", "Padded"},
               {"no equals sign", nullptr},
               {"CN=cut\\", nullptr}};
  for (const auto& t : trees) {
    std::string name;
    EXPECT_EQ(ex2000_mng::_tree_name_of_dn(t.dn, &name), t.name != nullptr) << t.dn;
    if (t.name) EXPECT_EQ(name, t.name) << t.dn;
  }
  // The element is the last path segment, still escaped, with one trailing slash ignored. That is
  // why the last row is empty: without its final slash the URL ends in another one, and nothing
  // follows it. A text without a slash falls back to the default tree name.
  const struct {
    const char* url;
    const char* element;
  } roots[] = {{"http://EXCH1/public/Public%20Folders/", "Public%20Folders"},
               {"http://EXCH1/public/Sales", "Sales"},
               {"no slash at all", "Public%20Folders"},
               {"", "Public%20Folders"},
               {"http://EXCH1//", ""}};
  for (const auto& r : roots) EXPECT_EQ(ex2000_mng::_tree_element_of_url(r.url), r.element) << r.url;
  // The server name is the part before the first dot, in capitals. A name that begins with a dot
  // gives an empty result, not the domain.
  EXPECT_EQ(ex2000_mng::_smtp_server_name("mail01.corp"), "MAIL01");
  EXPECT_EQ(ex2000_mng::_smtp_server_name("Exch1"), "EXCH1");
  EXPECT_EQ(ex2000_mng::_smtp_server_name(".corp"), "");
}

TEST(ex2000_pf_url_parts, request_time_outs_from_the_configuration_in_milliseconds) {
  EXPECT_FALSE(ex2000_mng::_set_request_timeouts(nullptr));
  fake_request_c request;
  ASSERT_TRUE(ex2000_mng::_set_request_timeouts(&request));
  // Without a configuration the built-in values apply, in the order resolve, connect, send,
  // receive: 0, then 60, 30 and 30 seconds.
  EXPECT_EQ(request.set, (std::vector<int32_t>{0, 60'000, 30'000, 30'000}));
  {
    // The function is given the request alone, so it finds these values through the shared
    // configuration. The block limits them to this part of the test.
    cfg_file_c cfg;
    cfg.add_value("HTTPResolveTimeout", "5");
    cfg.add_value("HTTPConnectTimeout", "7");
    cfg.add_value("HTTPSendTimeout", "11");
    cfg.add_value("HTTPReceiveTimeout", "4000000");  // more than the milliseconds hold
    ASSERT_TRUE(ex2000_mng::_set_request_timeouts(&request));
    // The configuration holds seconds and the request takes milliseconds. 4'000'000 s would be
    // 4'000'000'000 ms, above the int32_t maximum of 2'147'483'647, so the value is held at
    // 2'147'483 s, the largest whole second that fits, instead of wrapping to a negative number.
    EXPECT_EQ(request.set, (std::vector<int32_t>{5'000, 7'000, 11'000, 2'147'483'000}));
    // As an int32_t this value is negative, which marks a failure. The request's refusal has to
    // reach the caller as false even though the time-outs themselves were valid.
    request.answer = static_cast<int32_t>(0x80070057u);
    EXPECT_FALSE(ex2000_mng::_set_request_timeouts(&request));
  }
}

TEST_F(ex2000_roles_test, administration_urls_one_per_binding_with_the_policy_domain) {
  auto target = snapshot("EXCH2", roles_2007);
  // A binding is a port and a flag: 0 gives an http URL and 's' an https one. The URLs come out in
  // the order of the bindings, which later decides the root that is tried first.
  target->web_site_bindings = {{"80", 0}, {"443", 's'}};
  pub_db_pair_s pair{&store_of(*snapshot("EXCH1"), "P1"), &store_of(*target, "P1")};
  std::vector<std::string> urls;
  ASSERT_TRUE(ex2000_mng::_get_pub_folder_urls(*target, pair, urls, err));
  EXPECT_EQ(urls, (std::vector<std::string>{"http://EXCH2:80/ExAdmin/Admin/mail.example/Public%20Folders",
                                            "https://EXCH2:443/ExAdmin/Admin/mail.example/Public%20Folders"}));
  EXPECT_STREQ(err.c_str(), "");

  // A tree name from the directory stays one escaped segment.
  e2k_mdb_c odd;
  odd.owning_pf_tree = "CN=Sales/East #1?,CN=Folder Hierarchies," + org_t::admin_group();
  utl_stream_c out;
  ASSERT_TRUE(ex2000_mng::_get_pub_folder_url(*target, {pair.master, &odd}, "80", "", out, err));
  // The slash becomes %2F, the blank %20, the hash %23 and the question mark %3F. Left as they
  // are, the slash would add a path level and the other two would start a query or a fragment, so
  // the request would address a different folder.
  EXPECT_STREQ(out.c_str(), "http://EXCH2:80/ExAdmin/Admin/mail.example/Sales%2FEast%20%231%3F");

  // Versions before 2007 ask the folder tree for its root URL.
  auto old = snapshot("EXCH2");
  // The scripted root URL ends in Public%20Folders/, and only that last element is taken over. It
  // is escaped already and has to appear unchanged in the result, not as Public%2520Folders.
  write("exstore/state", "folder_url " + tree() + "\thttp://EXCH2/public/Admin%20Trees/Public%20Folders/\n");
  out.truncate(0);
  ASSERT_TRUE(ex2000_mng::_get_pub_folder_url(*old, pair, "80", "", out, err)) << err.c_str();
  EXPECT_STREQ(out.c_str(), "http://EXCH2:80/ExAdmin/Admin/mail.example/Public%20Folders");
  // The element a?b#c is taken whole and then escaped to a%3Fb%23c; it is not cut at the question
  // mark as a query would be.
  write("exstore/state", "folder_url " + tree() + "\thttp://EXCH2/x/a?b#c\n");
  out.truncate(0);
  ASSERT_TRUE(ex2000_mng::_get_pub_folder_url(*old, pair, "80", "", out, err));
  EXPECT_STREQ(out.c_str(), "http://EXCH2:80/ExAdmin/Admin/mail.example/a%3Fb%23c");
  // Creating the tree object, giving it its source and opening it can each fail, and each step has
  // its own message. Only the fixed beginning of the text is looked for, because the open message
  // goes on after it.
  const struct {
    const char* state;
    const char* message;
  } trees[] = {{"fail tree.create 1 0x80040154\n", "Unable to create the public-folder tree object: error 0x80040154"},
               {"fail tree.source 1 0x80004005\n", "Unable to use the public-folder tree object: error 0x80004005"},
               {"fail tree.open 1 0x80072030\n", "Unable to open the public-folder tree "}};
  for (const auto& t : trees) {
    write("exstore/state", t.state);
    err.truncate(0);
    out.truncate(0);
    EXPECT_FALSE(ex2000_mng::_get_pub_folder_url(*old, pair, "80", "", out, err)) << t.state;
    EXPECT_NE(std::string(err.c_str()).find(t.message), std::string::npos) << err.c_str();
  }
  // A binding whose URL cannot be built is left out; the others stay.
  write("exstore/state", "");
  old->web_site_bindings = {{"80", 0}, {"8x", 0}, {"443", 's'}};
  urls.clear();
  err.truncate(0);
  ASSERT_TRUE(ex2000_mng::_get_pub_folder_urls(*old, pair, urls, err));
  EXPECT_EQ(urls.size(), 2u);

  // Names that would reshape the URL are refused; without the policy's
  // domain the host's DNS domain stands in, reported.
  for (const char* bad : {"EXCH2/evil", "a@b", "EX CH2", "EX\nCH2", ""}) {
    auto s = snapshot("EXCH2", roles_2007);
    s->cn_name = bad;
    out.truncate(0);
    EXPECT_FALSE(ex2000_mng::_get_pub_folder_url(*s, pair, "80", "", out, err)) << bad;
    EXPECT_STREQ(out.c_str(), "");
  }
  EXPECT_FALSE(ex2000_mng::_get_pub_folder_url(*target, pair, "80", "x", out, err));
  // Removes the policy that supplied mail.example. The Sales Policy is still there with a primary
  // address of its own, yet the result below is corp.example: another policy's domain is not used
  // in its place, the snapshot's DNS domain is.
  plat::ads::object_t policy;
  ASSERT_EQ(plat::ads::open_object("LDAP://CN=Default Policy,CN=Recipient Policies," + org_t::org(), nullptr, nullptr,
                                   plat::ads::ADS_SECURE_AUTHENTICATION, &policy),
            plat::ads::S_OK);
  ASSERT_EQ(policy->delete_object(), plat::ads::S_OK);
  err.truncate(0);
  out.truncate(0);
  ASSERT_TRUE(ex2000_mng::_get_pub_folder_url(*target, pair, "80", "", out, err));
  EXPECT_STREQ(out.c_str(), "http://EXCH2:80/ExAdmin/Admin/corp.example/Public%20Folders");
  EXPECT_NE(std::string(err.c_str()).find("this host's DNS domain is used"), std::string::npos) << err.c_str();
  // The substitute domain goes through the same kind of check as the server name, since it becomes
  // a path segment too.
  target->dns_domain_name = "bad/domain";
  EXPECT_FALSE(ex2000_mng::_get_pub_folder_url(*target, pair, "80", "", out, err));
}

TEST_F(ex2000_roles_test, roles_move_to_the_target_address_books_then_services_then_routing_group) {
  auto source = snapshot("EXCH1"), target = snapshot("EXCH2");
  const std::string t = org_t::server_dn("EXCH2"), s = org_t::server_dn("EXCH1");
  // Nothing served: nothing read or written.
  plat::ads::test::reset_counters();
  // The commit counter is the evidence that nothing was written. Comparing attributes alone would
  // miss a write that stores the value already present.
  const uint64_t commits = plat::ads::test::commit_calls();
  EXPECT_TRUE(ex2000_mng::switch_server_roles(err, *source, *target, nullptr, false, nullptr));
  EXPECT_EQ(plat::ads::test::commit_calls(), commits);  // the routing group's master is not EXCH1 yet

  // Routing groups: different groups, a source that is not the master, a
  // 2007 target: true without a write.
  source->routing_group_master = s;
  // Each row breaks a single condition and keeps the others met, so a check that went missing
  // would show as a commit in its own row.
  const struct {
    const char* what;
    std::string source_group, master;
    const char* target_serial;
  } nothing[] = {{"other group", "CN=Second Routing Group,CN=Routing Groups," + org_t::admin_group(), s, roles_2003},
                 {"not the master", routing_group(), t, roles_2003},
                 {"2007 target", routing_group(), s, roles_2007}};
  for (const auto& n : nothing) {
    auto src = snapshot("EXCH1");
    src->routing_group = n.source_group;
    src->routing_group_master = n.master;
    src->rus = {rus("Domain RUS")};
    auto tgt = snapshot("EXCH2", n.target_serial);
    const uint64_t before = plat::ads::test::commit_calls();
    EXPECT_TRUE(ex2000_mng::switch_routing_group_role(err, *src, *tgt, nullptr, false, nullptr)) << n.what;
    // The update services are tried for the 2007 target alone. With a 2003 target the call would
    // really move Domain RUS and spoil both the commit count and the checks after the loop.
    if (std::string(n.target_serial) == roles_2007)
      EXPECT_TRUE(ex2000_mng::switch_rus_role(err, *src, *tgt, nullptr, false, nullptr));
    EXPECT_EQ(plat::ads::test::commit_calls(), before) << n.what;
  }
  EXPECT_TRUE(names(routing_group(), "msExchRoutingMasterDN", s));
  EXPECT_TRUE(names(rus("Domain RUS"), "msExchAddressListServiceLink", s));

  // Address books whose public stores do not pair: SF00072, and nothing
  // after them is moved.
  source->oabs = {{oab("Paired"), store("EXCH1", "P2")},
                  {oab("Unavailable"), "Unavailable"},
                  {oab("Elsewhere"), "CN=Other,CN=Servers," + org_t::admin_group()},
                  {oab("Gone"), "Unavailable"}};
  // The service that does not exist comes first, so the two after it prove that the loop goes on
  // past an object it cannot bind.
  source->rus = {rus("Gone RUS"), rus("Domain RUS"), rus("Enterprise RUS")};
  auto lopsided = snapshot("EXCH2");
  // Drops M3, the last store in the list. P1 and P2 are still on both sides, but the servers no
  // longer match store for store, and that is enough for the move to be refused.
  lopsided->storage_groups.front().second->stores.pop_back();
  EXPECT_FALSE(ex2000_mng::switch_server_roles(err, *source, *lopsided, nullptr, false, nullptr));
  EXPECT_NE(std::string(err.c_str()).find("public stores do not match"), std::string::npos) << err.c_str();
  // The source still holds both roles: the books were refused before a write, and the services,
  // which come after them, were not reached.
  EXPECT_TRUE(names(oab("Paired"), "offLineABServer", s));
  EXPECT_TRUE(names(rus("Domain RUS"), "msExchAddressListServiceLink", s));

  // The whole move; an object that cannot be bound is passed over.
  err.truncate(0);
  string_list_c servers;
  EXPECT_TRUE(ex2000_mng::switch_server_roles(err, *source, *target, &servers, false, nullptr)) << err.c_str();
  // The missing book and the missing service leave no message either; passing them over is not
  // treated as an error.
  EXPECT_STREQ(err.c_str(), "");
  for (const char* book : {"Paired", "Unavailable", "Elsewhere"})
    EXPECT_TRUE(names(oab(book), "offLineABServer", t)) << book;
  // The book follows the pairing by name, from P2 of EXCH1 to P2 of EXCH2. The next two checks
  // cover the books without a pair: the word Unavailable is not written to the directory, and a
  // foreign store is kept although the book's server changes.
  EXPECT_TRUE(names(oab("Paired"), "siteFolderServer", store("EXCH2", "P2")));
  EXPECT_EQ(attribute(oab("Unavailable"), "siteFolderServer"), "");
  EXPECT_TRUE(names(oab("Elsewhere"), "siteFolderServer", "CN=Other,CN=Servers," + org_t::admin_group()));
  for (const char* service : {"Domain RUS", "Enterprise RUS"})
    EXPECT_TRUE(names(rus(service), "msExchAddressListServiceLink", t)) << service;
  EXPECT_TRUE(names(routing_group(), "msExchRoutingMasterDN", t));
  EXPECT_GE(servers.num_strings(), 1u);  // the controllers used are recorded
}

TEST_F(ex2000_roles_test, by_name_both_servers_are_read_from_the_directory_first) {
  // The source exists and the target does not, then the other way round. Both snapshots have to be
  // complete before a write, so the routing group's master is checked to be EXCH1 still.
  EXPECT_FALSE(ex2000_mng::switch_server_roles(err, "EXCH1", "NOSUCH", nullptr, false));
  EXPECT_NE(std::string(err.c_str()).find("NOSUCH"), std::string::npos) << err.c_str();
  EXPECT_FALSE(ex2000_mng::switch_home_pdbs("NOSUCH", "EXCH2", nullptr, err, nullptr, false));
  EXPECT_TRUE(names(routing_group(), "msExchRoutingMasterDN", org_t::server_dn("EXCH1")));
  err.truncate(0);
  // Here no field is set by hand: the address books, services and routing group to move are those
  // read from the directory, so the result also checks that reading.
  ASSERT_TRUE(ex2000_mng::switch_server_roles(err, "EXCH1", "EXCH2", nullptr, false)) << err.c_str();
  const std::string t = org_t::server_dn("EXCH2");
  for (const char* book : {"Paired", "Unavailable", "Elsewhere"})
    EXPECT_TRUE(names(oab(book), "offLineABServer", t)) << book;
  EXPECT_TRUE(names(oab("Paired"), "siteFolderServer", store("EXCH2", "P2")));
  EXPECT_TRUE(names(rus("Domain RUS"), "msExchAddressListServiceLink", t));
  EXPECT_TRUE(names(routing_group(), "msExchRoutingMasterDN", t));
  EXPECT_TRUE(ex2000_mng::switch_home_pdbs("EXCH1", "EXCH2", nullptr, err, nullptr, false)) << err.c_str();
}

TEST_F(ex2000_roles_test, home_public_stores_move_by_pair_and_all_go_back_when_one_fails) {
  auto source = snapshot("EXCH1"), target = snapshot("EXCH2");
  // Gives the home stores of M1, M2 and M3 in that fixed order, one per line and in lower case, so
  // that a single comparison covers all three. Read from the directory each time.
  const auto homes = [&]() {
    std::string h;
    for (const char* m : {"M1", "M2", "M3"}) h += roles_lower(attribute(store("EXCH1", m), "msExchHomePublicMDB")) + "\n";
    return h;
  };
  // P1 stands twice because M1 and M2 are both homed there; M3 supplies the line for P2.
  const std::string at_source = roles_lower(store("EXCH1", "P1") + "\n" + store("EXCH1", "P1") + "\n" +
                                            store("EXCH1", "P2") + "\n");
  const std::string at_target = roles_lower(store("EXCH2", "P1") + "\n" + store("EXCH2", "P1") + "\n" +
                                            store("EXCH2", "P2") + "\n");
  ASSERT_EQ(homes(), at_source);

  // A storage group the target lacks: SF00070, nothing written.
  const uint64_t commits = plat::ads::test::commit_calls();
  // Only the base name changes, while the group keeps its display name and its key in the list.
  // The refusal shows that groups are paired by base name, and that a group asked for by its
  // display name gets no exception. The reversal uses the same pairing and is refused too.
  source->storage_groups.front().second->base_name = "E07";
  EXPECT_FALSE(ex2000_mng::switch_home_pdbs(*source, *target, nullptr, err, "First Storage Group", false));
  EXPECT_NE(std::string(err.c_str()).find("storage groups and public stores do not match"), std::string::npos)
      << err.c_str();
  EXPECT_FALSE(ex2000_mng::revert_to_source_home_pdbs(*source, *target, nullptr, err, nullptr, false));
  EXPECT_EQ(plat::ads::test::commit_calls(), commits);
  source->storage_groups.front().second->base_name = "E00";

  // The second mailbox store of the first pair cannot be changed: the first
  // pair's first store and the second pair's store were moved, and both go
  // back.
  store_of(*source, "P1").home_mdbs_of_pdb = {store("EXCH1", "M1"), store("EXCH1", "Gone"), store("EXCH1", "M2")};
  store_of(*source, "P2").home_mdbs_of_pdb = {store("EXCH1", "M3")};
  err.truncate(0);
  EXPECT_FALSE(ex2000_mng::switch_home_pdbs(*source, *target, nullptr, err, nullptr, false));
  // The count is what shows the order of events: M1 moves, the missing store ends the work on P1's
  // list, M3 of the next pair still moves, and both are then written back. Had M2 been moved and
  // returned as well, there would be six commits.
  EXPECT_EQ(plat::ads::test::commit_calls() - commits, 4u);  // M1 and M3 there and back
  EXPECT_EQ(homes(), at_source);
  EXPECT_NE(std::string(err.c_str()).find(store("EXCH1", "Gone")), std::string::npos) << err.c_str();
  // Both stores went back, so the message about a store that could not be pointed back has to be
  // absent. The caller can take its absence to mean the source homes are restored.
  EXPECT_EQ(std::string(err.c_str()).find("pointed back"), std::string::npos) << err.c_str();
  // A store that cannot be pointed back is named, and the result stays false.
  const std::string p2 = store_of(*source, "P2").distinguished_name;
  // The source's DN is written only on the way back, so the move to the target still succeeds and
  // just the return of M3 fails. M1 belongs to the other pair and is returned all the same.
  store_of(*source, "P2").distinguished_name = p2 + "\xff";  // refused by the directory
  err.truncate(0);
  EXPECT_FALSE(ex2000_mng::switch_home_pdbs(*source, *target, nullptr, err, nullptr, false));
  EXPECT_NE(std::string(err.c_str()).find("could not be pointed back at its source store: " + store("EXCH1", "M3")),
            std::string::npos)
      << err.c_str();
  EXPECT_TRUE(names(store("EXCH1", "M1"), "msExchHomePublicMDB", store("EXCH1", "P1")));
  EXPECT_TRUE(names(store("EXCH1", "M3"), "msExchHomePublicMDB", store("EXCH2", "P2")));
  store_of(*source, "P2").distinguished_name = p2;
  // Points M3 home directly, since the failed rollback left it at the target. The next part needs
  // the starting state again.
  ASSERT_TRUE(ex2000_mng::_switch_home_pdb(store("EXCH1", "M3").c_str(), p2.c_str(), err, nullptr));

  // Every store moves, and the reversal brings them back, a store that
  // cannot be changed traced only.
  store_of(*source, "P1").home_mdbs_of_pdb = {store("EXCH1", "M1"), store("EXCH1", "M2")};
  err.truncate(0);
  // The group name is given in lower case and still matches, so the filter ignores case.
  EXPECT_TRUE(ex2000_mng::switch_home_pdbs(*source, *target, nullptr, err, "first storage group", false))
      << err.c_str();
  EXPECT_EQ(homes(), at_target);
  // The missing store stands before M3, yet M3 is brought back. The reversal continues past a
  // failure and reports success with no message, unlike the switch, which ends the list and undoes
  // its work.
  store_of(*source, "P2").home_mdbs_of_pdb = {store("EXCH1", "Gone"), store("EXCH1", "M3")};
  EXPECT_TRUE(ex2000_mng::revert_to_source_home_pdbs(*source, *target, nullptr, err, nullptr, false));
  EXPECT_STREQ(err.c_str(), "");
  EXPECT_EQ(homes(), at_source);
}

TEST_F(ex2000_roles_test, update_services_point_at_a_controller_the_others_still_updated) {
  ex2000_mng mng(3);
  const uint64_t commits = plat::ads::test::commit_calls();
  // An empty list returns without a commit.
  mng.update_rus_to_my_dc({}, err, nullptr);
  EXPECT_EQ(plat::ads::test::commit_calls(), commits);
  mng.update_rus_to_my_dc({rus("Domain RUS"), rus("Unreachable RUS"), rus("Enterprise RUS")}, err, nullptr);
  EXPECT_STREQ(err.c_str(), "");
  // The test cannot know which controller will be chosen, so it checks that one was written and
  // that the second service got the same. The unreachable service between them neither stops the
  // loop nor leaves a message.
  const std::string dc = attribute(rus("Domain RUS"), "msExchServer1NetworkAddress");
  EXPECT_FALSE(dc.empty());
  EXPECT_EQ(attribute(rus("Enterprise RUS"), "msExchServer1NetworkAddress"), dc);
}

TEST_F(ex2000_roles_test, queued_mail_for_the_public_stores_is_taken_out_and_its_link_kicked_once) {
  // What the directory gives for EXCH1: the other servers' virtual servers,
  // its public stores' addresses and its SMTP names, its own name last.
  std::vector<std::pair<std::string, std::string>> servers;
  ASSERT_TRUE(ex2000_mng::_build_smtp_srv_list("EXCH1", servers));
  // The directory does not promise an order for search results, so the lists are sorted before
  // they are compared.
  std::sort(servers.begin(), servers.end());
  EXPECT_EQ(servers, (std::vector<std::pair<std::string, std::string>>{{"EXCH2", "1"}, {"EXCH3", "1"}, {"EXCH3", "2"}}));
  std::vector<std::string> mails, names;
  ASSERT_TRUE(ex2000_mng::_build_pubdb_mails_smtp_fqdns_for_srv("EXCH1", mails, names));
  std::sort(mails.begin(), mails.end());
  EXPECT_EQ(mails, (std::vector<std::string>{"pf1-exch1@corp.example", "pf2-exch1@corp.example"}));
  // Not sorted, because here the order is part of the result: the virtual server's SMTP name comes
  // first and the server's own name last.
  EXPECT_EQ(names, (std::vector<std::string>{"mail.corp.example", "EXCH1.corp.example"}));
  EXPECT_FALSE(ex2000_mng::_build_pubdb_mails_smtp_fqdns_for_srv("NOSUCH", mails, names));

  // Plants one queued message. The path reads server, virtual server, link, queue and message, and
  // the text has a sender line followed by one rcpt line for each recipient.
  const auto message = [](const std::string& at, const std::vector<std::string>& recipients) {
    std::string text = "from someone@example.org\n";
    for (const std::string& r : recipients) text += "rcpt " + r + "\n";
    write("exstore/smtp_queue/" + at, text);
  };
  write("exstore/smtp_queue/EXCH2/1/link1/link", "actions 1\n");
  message("EXCH2/1/link1/exch1.corp.example/a", {"pf1-exch1@corp.example"});
  // The first recipient differs in case from the address in the directory and still has to be
  // taken out; the second is an ordinary user, so the message itself has to survive with that one
  // recipient.
  message("EXCH2/1/link1/exch1.corp.example/b", {"PF2-exch1@corp.example", "user@corp.example"});
  message("EXCH2/1/link1/MAIL.corp.example/c", {"pf1-exch1@corp.example", "pf2-exch1@corp.example"});
  message("EXCH2/1/link1/other.example/d", {"pf1-exch1@corp.example"});  // not one of its names
  plat::make_dirs(plat::host_path("exstore/smtp_queue/EXCH2/1/link1/mail.corp.example"));  // empty
  write("exstore/smtp_queue/EXCH2/1/link2/link", "actions 0\n");               // cannot connect
  message("EXCH2/1/link2/exch1.corp.example/e", {"pf2-exch1@corp.example"});
  write("exstore/smtp_queue/EXCH3/2/link3/link", "actions 1\n");
  // The second address merely begins with a public store's address and ends in another domain. It
  // has to stay, which a comparison by prefix would get wrong.
  message("EXCH3/2/link3/exch1.corp.example/f", {"user@corp.example", "pf1-exch1@corp.example.org"});
  message("EXCH3/2/link3/exch3.corp.example/g", {"pf1-exch1@corp.example"});
  // A text without recipients in a queue that does match: it has to be left in place, neither
  // deleted nor the cause of a failure.
  write("exstore/smtp_queue/EXCH3/2/link3/exch1.corp.example/h", "not a message\n");
  // Lists the remaining messages with their recipients, one per line. The files are sorted because
  // directory iteration has no defined order, and the link descriptions and the call log are left
  // out because they are not messages.
  const auto left = []() {
    std::string out;
    const std::string root = plat::host_path("exstore/smtp_queue");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file() && e.path().filename() != "link" && e.path().filename() != "calls.log")
        files.push_back(e.path().string().substr(root.size() + 1));
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
      std::vector<std::string> recipients;
      exstore::smtp_message_recipients(read("exstore/smtp_queue/" + f), &recipients);
      out += f + ":";
      for (const std::string& r : recipients) out += " " + r;
      out += "\n";
    }
    return out;
  };
  const std::string queued = left();

  // The version decides first: 2007 and later, or not known, nothing done.
  write("services/backend", "standin\n");
  EXPECT_TRUE(ex2000_mng::clear_smtp_queues("exch1.corp", false));
  // The version is read from the program this service points at, so the image path, without its
  // quotes and argument, has to match the place where store_program puts the file. Before this
  // call there is no such service and the version is not known.
  plat::scm::service_config_s service{"MSExchangeIS", "Microsoft Exchange Information Store",
                                      "\"C:\\Exchsrvr\\bin\\store.exe\" -service"};
  ASSERT_TRUE(plat::scm::create_service(service));
  // Puts a store program of the wanted version where the service expects it. The empty check
  // catches a missing fixture, which would otherwise pass for an unknown version and make the test
  // succeed without clearing anything.
  const auto store_program = [](const char* image) {
    std::ifstream in(std::string(HA_STORE_FIXTURES) + "/" + image, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    ASSERT_FALSE(s.str().empty()) << image;
    write("drives/C/Exchsrvr/bin/store.exe", s.str());
  };
  store_program("store_8_0_685_24.exe");
  EXPECT_TRUE(ex2000_mng::clear_smtp_queues("exch1.corp", false));
  EXPECT_EQ(left(), queued);
  store_program("store_6_5_7638_1.exe");
  // The calls above also return true when they do nothing. This makes sure the version is now
  // recognised, so that the checks below exercise the real clearing.
  ASSERT_EQ(get_exchange_is_version(), 1);

  // A server without public stores deletes nothing and kicks no link.
  EXPECT_TRUE(ex2000_mng::clear_smtp_queues("exch3.corp.example", false));
  EXPECT_EQ(left(), queued);
  EXPECT_EQ(read("exstore/smtp_queue/calls.log"), "");

  EXPECT_TRUE(ex2000_mng::clear_smtp_queues("exch1.corp", false));
  // Messages a, c and e had no recipients but the public stores and are gone; b keeps its user.
  // The others remain because their queue is not named after EXCH1, their recipients do not match,
  // or they cannot be read as a message.
  EXPECT_EQ(left(),
            "EXCH2/1/link1/exch1.corp.example/b: user@corp.example\n"
            "EXCH2/1/link1/other.example/d: pf1-exch1@corp.example\n"
            "EXCH3/2/link3/exch1.corp.example/f: user@corp.example pf1-exch1@corp.example.org\n"
            "EXCH3/2/link3/exch1.corp.example/h:\n"
            "EXCH3/2/link3/exch3.corp.example/g: pf1-exch1@corp.example\n");
  // The link that supports connecting is kicked once, after all its queues.
  EXPECT_EQ(read("exstore/smtp_queue/calls.log"),
            "delete EXCH2 1 link1 MAIL.corp.example pf1-exch1@corp.example 1\n"
            "delete EXCH2 1 link1 MAIL.corp.example pf2-exch1@corp.example 1\n"
            "delete EXCH2 1 link1 exch1.corp.example pf1-exch1@corp.example 1\n"
            "delete EXCH2 1 link1 exch1.corp.example pf2-exch1@corp.example 1\n"
            "connect EXCH2 1 link1\n"
            "delete EXCH2 1 link2 exch1.corp.example pf2-exch1@corp.example 1\n");

  // The queue administration cannot be had: false.
  write("exstore/state", "fail smtp.create 1 0x80040154\n");
  EXPECT_FALSE(ex2000_mng::clear_smtp_queues("exch1", false));
  // An organisation of one server: no other queues to look at.
  ASSERT_TRUE(s_dir->reset(org(true).text())) << s_dir->log();
  servers.clear();
  ASSERT_TRUE(ex2000_mng::_build_smtp_srv_list("EXCH1", servers));
  EXPECT_TRUE(servers.empty());
  // Planted under a server the directory no longer holds. The message would qualify for deletion,
  // so finding it untouched shows that the servers come from the directory and not from the queue
  // folders.
  message("EXCH2/1/link1/exch1.corp.example/i", {"pf1-exch1@corp.example"});
  const std::string before = left();
  EXPECT_TRUE(ex2000_mng::clear_smtp_queues("EXCH1", false));
  EXPECT_EQ(left(), before);
}

TEST(exstore_smtp_queue, names_that_leave_the_queue_folders_are_not_looked_up) {
  std::unique_ptr<exstore::smtp_queue_admin_c> admin;
  ASSERT_EQ(exstore::smtp_queue_admin_c::create(&admin), exstore::S_OK);
  std::unique_ptr<exstore::smtp_virtual_server_c> vs;
  // The computer name becomes a folder name below the queue root, so a parent or current folder, a
  // path separator, a line break and an empty name are refused as invalid arguments before any
  // lookup. The instance name is checked in the same way.
  for (const char16_t* computer : {u"..", u"a/b", u"", u"x\ny", u"."})
    EXPECT_EQ(admin->GetVirtualServerAdminITF(computer, u"1", &vs), exstore::E_INVALIDARG);
  EXPECT_EQ(admin->GetVirtualServerAdminITF(u"EXCH2", u"../..", &vs), exstore::E_INVALIDARG);
  // A message needs at least one rcpt line whose address is not empty and has no blank; both line
  // endings are accepted. The sixth text is built with an explicit length of 10 to keep its final
  // NUL, and the last is 9 bytes over the size limit; both start with a good recipient and are
  // refused as a whole.
  const struct {
    std::string text;
    size_t recipients;  // 0: not a message
  } messages[] = {{"rcpt a@b\nrcpt c@d\n", 2},
                  {"rcpt a@b\r\n", 1},
                  {"body only\n", 0},
                  {"rcpt \n", 0},
                  {"rcpt a b\n", 0},
                  {std::string("rcpt a@b\n\0", 10), 0},
                  {"rcpt a@b\n" + std::string(exstore::smtp_max_message_bytes, 'x'), 0}};
  for (const auto& m : messages) {
    std::vector<std::string> r;
    EXPECT_EQ(exstore::smtp_message_recipients(m.text, &r), m.recipients > 0) << m.text.substr(0, 20);
    // A refused message must also leave the list empty, so a recipient read before the fault was
    // found does not leak out.
    EXPECT_EQ(r.size(), m.recipients) << m.text.substr(0, 20);
  }
}

// The replica repair of a whole run: the pairs' tree walked below the first
// root URL that answers, the system folders in fix mode only, and a 2007
// target that no root serves handed to the helper program.
TEST_F(ex2000_roles_test, public_folder_replicas_repaired_below_the_first_root_that_answers) {
  auto source = snapshot("EXCH1");
  auto target = snapshot("EXCH2", roles_2007);
  target->web_site_bindings = {{"80", 0}, {"443", 's'}};
  // The replica lists name stores by their legacy DN, which snapshot() leaves empty. Without these
  // values the repair could match neither the source's stores nor put the target's in their place.
  for (const char* p : {"P1", "P2"}) {
    store_of(*source, p).legacy_exchange_dn = std::string("/o=Corp/cn=EXCH1/cn=") + p;
    store_of(*target, p).legacy_exchange_dn = std::string("/o=Corp/cn=EXCH2/cn=") + p;
  }
  const std::string http = "http://EXCH2:80/ExAdmin/Admin/mail.example/Public%20Folders/";
  const std::string https = "https://EXCH2:443/ExAdmin/Admin/mail.example/Public%20Folders/";
  // A store on a third server. It has to remain in the replica list, because the repair replaces
  // the source's store and leaves other replicas alone.
  const std::string other = "/o=Corp/cn=EXCH9/cn=P1";
  struct tree_s {
    pf_server_c server;
    std::string a, news, scratch;
  };
  // Builds the folders below the https root only. The http root answers with status 207 but a body
  // that is not a multistatus, so a success status by itself must not count as an answer and the
  // walk has to go on to https.
  auto tree = [&](tree_s& t) {
    t.server.base = "https://EXCH2:443/ExAdmin/Admin/mail.example/";
    t.a = t.server.add(https, "A", {"/o=Corp/cn=EXCH1/cn=P1", other});
    t.news = t.server.add(https, "Internet Newsgroups", {"/o=Corp/cn=EXCH1/cn=P1"});
    t.server.add(https + "NON_IPM_SUBTREE/", "SYSTEM CONFIGURATION", {"/o=Corp/cn=EXCH1/cn=P1"});
    t.scratch = t.server.add(https + "NON_IPM_SUBTREE/", "Scratch", {"/o=Corp/cn=EXCH1/cn=P2"});
    t.server.script("SEARCH", http, {{207, "<html>not a multistatus"}, {207, "<html>"}});
  };
  const std::string not_xml = message_c("SF00057").text();

  tree_s fixed;
  tree(fixed);
  // Fix mode, so no list of folders to fix is passed. A's replicas change from EXCH1's P1 and the
  // third server's store to EXCH2's P1 and that same store; Scratch, on P2, goes to P2 of the
  // target.
  ASSERT_TRUE(ex2000_mng::fix_PF_replicas_list(*source, *target, err, false, nullptr, true, nullptr, true,
                                               &fixed.server));
  EXPECT_EQ(pf_stores(fixed.server.folders[fixed.a].replicas),
            (std::vector<std::string>{"/o=Corp/cn=EXCH2/cn=P1", other}));
  EXPECT_EQ(pf_stores(fixed.server.folders[fixed.news].replicas), (std::vector<std::string>{"/o=Corp/cn=EXCH2/cn=P1"}));
  EXPECT_EQ(pf_stores(fixed.server.folders[fixed.scratch].replicas),
            (std::vector<std::string>{"/o=Corp/cn=EXCH2/cn=P2"}));
  const auto searched = fixed.server.of("SEARCH");
  // The order of the requests: the http root once, then the https root, then the system folders
  // below the root that answered. They are not asked for below http.
  EXPECT_EQ(std::vector<std::string>(searched.begin(), searched.begin() + 3),
            (std::vector<std::string>{http, https, https + "NON_IPM_SUBTREE/"}));
  EXPECT_NE(std::string(err.c_str()).find(not_xml), std::string::npos);

  tree_s checked;
  tree(checked);
  ptr_string_list_c to_fix;
  utl_stream_c e;
  // Check mode on an untouched copy of the tree: folders that need a repair are put into to_fix
  // and nothing is patched.
  ASSERT_TRUE(ex2000_mng::fix_PF_replicas_list(*source, *target, e, false, nullptr, false, &to_fix, true,
                                               &checked.server));
  EXPECT_TRUE(checked.server.of("PROPPATCH").empty());
  EXPECT_EQ(to_fix.num(), 1u);  // "A": no top newsgroups, no system folders
  for (const std::string& url : checked.server.of("SEARCH")) EXPECT_EQ(url.find("NON_IPM_SUBTREE"), std::string::npos);

  // No root answers: a 2007 target goes to the helper (none runs here yet).
  for (const bool fix : {true, false}) {
    tree_s failing;
    tree(failing);
    // Removes the answer tree() scripted for the http root, so that both roots and the system
    // folders fail in the same way, with status 500.
    failing.server.scripted.clear();
    for (const std::string& root : {http, https, https + "NON_IPM_SUBTREE/"})
      failing.server.script("SEARCH", root, std::vector<pf_server_c::answer_s>(4, {500, "<a/>"}));
    utl_stream_c f;
    // The expected result is the opposite of fix: a repair that could reach neither a root nor the
    // helper has failed, while a check in the same state still returns true. No folder's
    // properties may be asked for in either mode.
    EXPECT_EQ(ex2000_mng::fix_PF_replicas_list(*source, *target, f, false, nullptr, fix, nullptr, true,
                                               &failing.server),
              !fix);
    if (fix) EXPECT_NE(std::string(f.c_str()).find("Unable to establish connection with DARiziri"), std::string::npos);
    EXPECT_TRUE(failing.server.of("PROPFIND").empty());
  }
  {  // With the helper program running its result is the run's: a failure, then its second chance.
    // Not named again, but it lives to the end of the block and so spans the helper's start, the
    // run and the stop.
    ex2k7_stub_c::ex2k7_comm_c channel;
    plat::make_dirs(_root + "/exstore");
    // The first request is answered with an error and the later ones succeed, so the run can
    // return true only by asking a second time. The script has to be in place before the helper is
    // started.
    std::ofstream(_root + "/exstore/helper") << "reply 1 error Public folders busy\nreply * answer\n";
    std::ofstream(_root + "/exstore/helper.log");
    ha_test::launch_s launch;
    launch.program = VQ_HELPER_PATH;
    launch.args = {"//hostroot:" + _root};
    launch.root = _root;
    ha_test::process_c helper = ha_test::start_engine(launch);
    ASSERT_TRUE(helper.ready()) << helper.failure();
    tree_s failing;
    tree(failing);
    failing.server.scripted.clear();
    for (const std::string& root : {http, https, https + "NON_IPM_SUBTREE/"})
      failing.server.script("SEARCH", root, std::vector<pf_server_c::answer_s>(4, {500, "<a/>"}));
    utl_stream_c f;
    EXPECT_TRUE(ex2000_mng::fix_PF_replicas_list(*source, *target, f, false, nullptr, true, nullptr, true,
                                                 &failing.server))
        << f.c_str();
    std::ifstream log(_root + "/exstore/helper.log");
    std::string line, asked;
    while (std::getline(log, line))
      if (line.rfind("request ", 0) == 0) asked += line.substr(8) + "|";
    // The cut of 8 characters removes the leading word and its blank, leaving the arguments. The
    // same request appears twice: the retry repeats it unchanged, with the source after -s and the
    // target after -t.
    EXPECT_EQ(asked, "-z  -s EXCH1 -t EXCH2|-z  -s EXCH1 -t EXCH2|");
    helper.stop();
  }
  // By name: the snapshots come from the directory; a server it does not
  // hold fails the run before anything is asked.
  utl_stream_c unknown;
  // EXCH7 is not in the organisation. No server double is passed here, because the run ends while
  // reading the snapshots, and the message names the server that was not found.
  EXPECT_FALSE(ex2000_mng::fix_PF_replicas_list("EXCH7", "EXCH2", unknown, false, nullptr, true, nullptr, true));
  EXPECT_NE(std::string(unknown.c_str()).find("EXCH7"), std::string::npos) << unknown.c_str();
}
