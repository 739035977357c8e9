/*
 * Runs the directory client against a real slapd started afresh for each test, so that one test's
 * changes to entries do not reach the next. The fixture loads kEntries, points the domain
 * configuration at the server on loopback and stores its root account as the host identity, which
 * calls with null credentials then bind with. Tests mostly change an object, commit with set_info
 * and read back through a newly opened object, because an object answers from its own cache. The
 * ads::test counters, time-out and busy switch are shared by the whole process, so set-up resets
 * the counters and the time-out test puts its setting back.
 */
#include "directory/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iterator>

#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "slapd_domain_member.h"
#include "slapd_fixture.h"

namespace ads = plat::ads;

namespace {

// LDIF, where a blank line ends an entry and "::" marks a base64 value. A parent stands before its
// children and the user before the group that lists it. The base and CN=Users are not in the text,
// so the server must already hold them when it is loaded. Tests rely on these values: srv1 starts
// with two servicePrincipalName values, and the slash in u/1 exercises path escaping.
const char* const kEntries =
    "dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"
    "dn: CN=srv1,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: srv1\nsAMAccountName: srv1$\n"
    "servicePrincipalName: HOST/srv1\nservicePrincipalName: HOST/srv1.corp.example\nuserAccountControl: 4096\n\n"
    "dn: CN=u/1,CN=Users,DC=corp,DC=example\nobjectClass: user\ncn: u/1\nsAMAccountName: u1\n\n"
    "dn: CN=g1,CN=Users,DC=corp,DC=example\nobjectClass: group\ncn: g1\ngroupType: -2147483646\n"
    "member: CN=u/1,CN=Users,DC=corp,DC=example\n"
    "objectSid:: AQUAAAAAAAUVAAAAAQAAAAIAAAADAAAAUQQAAA==\n\n";

class directory_test : public host_root_fixture {
 protected:
  // The base set-up goes first because the identity is written under the host root. The server
  // must be running before write_config, which describes it, and the counters are reset last so
  // that set-up's own operations are not counted.
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(_dir.start("corp.example", kEntries)) << _dir.log();
    write_config("127.0.0.1");
    ASSERT_TRUE(ads::set_host_identity(_dir.root_dn(), _dir.password()));
    ads::test::reset_counters();
  }
  // Replaces the stored configuration with one that differs only in the first domain controller's
  // address. A test may call it again to reach the same server under another address.
  void write_config(const std::string& address) {
    plat::domain_config_s c = slapd_domain_member(_dir);
    c.dcs[0].address = address;
    ASSERT_TRUE(plat::set_domain_config(c));
  }
  // Uses EXPECT because a gtest ASSERT can only be used in a function returning void. After a
  // failure it returns an empty object, so assert the result before using it where the open itself
  // may fail.
  ads::object_t open(const std::string& path) {
    ads::object_t o;
    EXPECT_EQ(ads::open_object(path, nullptr, nullptr, ads::ADS_SECURE_AUTHENTICATION, &o), ads::S_OK) << path;
    return o;
  }
  slapd_server_c _dir;
};

TEST_F(directory_test, root_dse_names_the_naming_contexts_under_every_server_form) {
  // The path may name no server, a controller, the short domain name or the DNS domain name. All
  // four must end at the same controller, which is why the server name option is "dc1" even for
  // the two domain forms.
  for (const char* path : {"LDAP://rootDSE", "LDAP://dc1/rootDSE", "LDAP://CORP/rootDSE", "LDAP://corp.example/rootDSE"}) {
    ads::object_t root = open(path);
    ASSERT_TRUE(root) << path;
    ads::values_t v;
    ASSERT_EQ(root->get("defaultNamingContext", &v), ads::S_OK);
    EXPECT_EQ(v, ads::values_t{"DC=corp,DC=example"});
    ASSERT_EQ(root->get("DnsHostName", &v), ads::S_OK);
    EXPECT_EQ(v, ads::values_t{"dc1.corp.example"});
    std::string server;
    ASSERT_EQ(root->get_option(ads::ADS_OPTION_SERVERNAME, &server), ads::S_OK);
    EXPECT_EQ(server, "dc1");
    EXPECT_EQ(root->get("noSuchAttribute", &v), ads::E_ADS_PROPERTY_NOT_FOUND);
  }
}

TEST_F(directory_test, failures_map_to_directory_errors_with_the_server_text) {
  ads::object_t o;
  // The last error is read straight after this failure, before another call can replace it.
  EXPECT_EQ(ads::open_object("LDAP://CN=missing,DC=corp,DC=example", nullptr, nullptr, 1, &o), ads::HR_DS_NO_SUCH_OBJECT);
  uint32_t code = 0;
  std::string text, provider;
  ASSERT_TRUE(ads::last_error(&code, &text, &provider));
  // last_error gives the bare Win32 code, 0x2030 (8240), not an HRESULT with 0x8007 in its upper
  // half.
  EXPECT_EQ(code, 0x2030u);
  EXPECT_NE(text.find("No such object"), std::string::npos) << text;
  EXPECT_EQ(provider, "LDAP Provider");
  // A well-formed path to a server the domain does not have is a server that is down; only an
  // unknown scheme, as in the next check, is a bad path.
  EXPECT_EQ(ads::open_object("LDAP://elsewhere/rootDSE", nullptr, nullptr, 1, &o), ads::HR_DS_SERVER_DOWN);
  EXPECT_EQ(ads::open_object("FTP://x", nullptr, nullptr, 1, &o), ads::E_ADS_BAD_PATHNAME);
  // 0x52E is 1326, the Win32 logon failure. The explicit user and password are used here in place
  // of the stored identity, which would have bound.
  EXPECT_EQ(ads::open_object("LDAP://rootDSE", _dir.root_dn().c_str(), "wrong", 1, &o),
            static_cast<ads::hresult_t>(0x8007052Eu));
  // A known user with its password binds as that user.
  EXPECT_EQ(ads::open_object("LDAP://rootDSE", _dir.root_dn().c_str(), _dir.password().c_str(), 1, &o), ads::S_OK);
}

// The stored bind password is sealed: the file never shows it, an old clear
// file is sealed on its first read, and the sealed one still binds (a change
// needs the password; an altered seal gives none and the change is refused).
TEST_F(directory_test, the_stored_bind_password_is_sealed_and_still_binds) {
  const std::string file = plat::host_path("security/directory_identity.conf");
  auto read = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Null credentials make the client read the identity file, and a write needs a real bind to
  // succeed. A failed open, put or commit all give false, so the cases can tell only whether the
  // change went through.
  auto change = [&] {
    ads::object_t c;
    if (ads::open_object("LDAP://CN=srv1,CN=Computers,DC=corp,DC=example", nullptr, nullptr, 1, &c) != ads::S_OK)
      return false;
    return c->put("description", {"sealed"}) == ads::S_OK && c->set_info() == ads::S_OK;
  };
  const struct {
    const char* name;
    std::string text;  // empty: as set_host_identity wrote it
    bool binds;
  } cases[] = {
      {"written sealed", "", true},
      {"an old clear file", "bind_dn=" + _dir.root_dn() + "\npassword=" + _dir.password() + "\n", true},
      {"an altered seal", "bind_dn=" + _dir.root_dn() + "\npassword_sealed=" + std::string(80, '0') + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly written identity, so the first tests that file as it is and
    // the altered one cannot leak into another run.
    ASSERT_TRUE(ads::set_host_identity(_dir.root_dn(), _dir.password()));
    if (!c.text.empty()) {
      ASSERT_TRUE(plat::write_file_atomic(file, c.text, 0600));
    }
    // The change must come before the file is read, because using the identity is what seals an
    // old clear file. In the second case the file holds "password=" before this line and
    // "password_sealed=" after it.
    EXPECT_EQ(change(), c.binds);
    const std::string text = read();
    EXPECT_EQ(text.find(_dir.password()), std::string::npos) << text;
    // The leading newline ties the match to the start of a line; bind_dn is written first, so a
    // clear password line would have one before it.
    EXPECT_EQ(text.find("\npassword="), std::string::npos) << text;
    EXPECT_NE(text.find("password_sealed="), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A directory that stops answering on an open connection fails the call
// after the operation's time-out (ERROR_TIMEOUT), never holds it without end.
TEST_F(directory_test, a_directory_that_stops_answering_fails_the_call) {
  // Long enough for the open on the next line to finish normally, short enough to keep the test
  // quick.
  ads::test::set_operation_timeout_ms(1500);
  ads::object_t o = open("LDAP://CN=srv1,CN=Computers,DC=corp,DC=example");
  // A stopped process keeps its sockets open, so the client sees neither a reset nor a close, only
  // silence. The object was opened before this so that the connection already exists.
  ASSERT_EQ(::kill(_dir.pid(), SIGSTOP), 0);
  // A thread of the server already running finishes its step first: wait
  // until every thread is stopped.
  const auto all_stopped = [&] {
    const std::string tasks = "/proc/" + std::to_string(_dir.pid()) + "/task";
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(t.path() / "stat");
      const std::string stat((std::istreambuf_iterator<char>(in)), {});
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
    }
    return !ec;
  };
  // Waits at most 500 times 10 ms, about five seconds, and the assertion below checks the state
  // once more.
  for (int i = 0; i < 500 && !all_stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(all_stopped());
  const auto started = std::chrono::steady_clock::now();
  std::vector<ads::row_s> rows;
  const ads::hresult_t hr = o->search("(objectClass=*)", {"cn"}, &rows);
  const auto took = std::chrono::steady_clock::now() - started;
  ::kill(_dir.pid(), SIGCONT);
  // The server is resumed and the time-out put back before the checks, so a failed check leaves
  // neither behind.
  ads::test::set_operation_timeout_ms(0);
  EXPECT_EQ(hr, static_cast<ads::hresult_t>(0x800705B4u));
  // The bound is far above the 1.5 second time-out, so a slow machine does not fail the test while
  // a call that hangs much longer does.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(directory_test, a_password_never_goes_to_a_remote_address_in_clear) {
  write_config("localhost");  // not a loopback literal: the server refuses StartTLS
  ads::object_t o;
  // The open must fail even though the stored credentials are right: 0x2028 is 8232, the Win32
  // code for strong authentication required.
  EXPECT_EQ(ads::open_object("LDAP://rootDSE", nullptr, nullptr, 1, &o), static_cast<ads::hresult_t>(0x80072028u));
}

TEST_F(directory_test, escaped_slash_names_one_element_and_search_finds_by_filter) {
  // In the path the slash separates elements, so one inside a name carries a backslash (doubled
  // here for C++). dn() and name() give the name without it, and parent() keeps the server the
  // path named.
  ads::object_t u = open("LDAP://dc1/CN=u\\/1,CN=Users,DC=corp,DC=example");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->dn(), "CN=u/1,CN=Users,DC=corp,DC=example");
  EXPECT_EQ(u->name(), "CN=u/1");
  EXPECT_EQ(u->parent(), "LDAP://dc1/CN=Users,DC=corp,DC=example");
  ads::object_t nc = open("LDAP://DC=corp,DC=example");
  std::vector<ads::row_s> rows;
  // In Active Directory a computer is also a user, hence the exclusion. Attribute names match
  // without regard to case, so samAccountName finds sAMAccountName.
  ASSERT_EQ(nc->search("(&(objectClass=user)(!(objectClass=computer))(samAccountName=u1))", {"distinguishedName"}, &rows),
            ads::S_OK);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].column("distinguishedName"));
  // The server writes attribute types in its own case.
  EXPECT_STRCASEEQ(rows[0].column("distinguishedName")->front().c_str(), "CN=u/1,CN=Users,DC=corp,DC=example");
  rows.clear();
  // The sequence \2a is a literal star in a filter, not a wildcard. A search without matches
  // succeeds with no rows.
  EXPECT_EQ(nc->search("(&(objectClass=computer)(samAccountName=a\\2a$))", {"distinguishedName"}, &rows), ads::S_OK);
  EXPECT_TRUE(rows.empty());
}

TEST_F(directory_test, a_paged_search_reaches_every_row_a_page_at_a_time) {
  ads::object_t nc = open("LDAP://DC=corp,DC=example");
  ASSERT_TRUE(nc);
  std::vector<ads::row_s> all;
  ASSERT_EQ(nc->search("(objectClass=*)", {"distinguishedName"}, &all), ads::S_OK);
  // At least five rows make at least three pages of two, so the loop passes through a page that is
  // neither first nor last.
  ASSERT_GT(all.size(), 4u);
  // Sorted, because the two searches need not return rows in the same order.
  auto dns = [](const std::vector<ads::row_s>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.dn);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<ads::row_s> paged;
  std::string cookie;
  size_t pages = 0;
  // The cookie carries the position between calls: empty on the way in starts the search, empty on
  // the way out ends it.
  do {
    std::vector<ads::row_s> page;
    ASSERT_EQ(nc->search_page("(objectClass=*)", {"distinguishedName"}, 2, &cookie, &page), ads::S_OK);
    EXPECT_LE(page.size(), 2u);
    paged.insert(paged.end(), page.begin(), page.end());
    // Stops a search whose cookie never empties; an ASSERT is needed, since an EXPECT would let
    // the loop go on.
    ASSERT_LT(++pages, all.size() + 2);
  } while (!cookie.empty());
  EXPECT_EQ(dns(paged), dns(all));
  // The row count halved and rounded up: five rows need at least three pages.
  EXPECT_GE(pages, (all.size() + 1) / 2);

  // Left after the first page: a page of size 0 ends it without rows.
  std::vector<ads::row_s> first, none;
  cookie.clear();
  ASSERT_EQ(nc->search_page("(objectClass=*)", {"distinguishedName"}, 2, &cookie, &first), ads::S_OK);
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(nc->search_page("(objectClass=*)", {"distinguishedName"}, 0, &cookie, &none), ads::S_OK);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(cookie.empty());
  EXPECT_EQ(nc->search_page("(objectClass=*)", {"distinguishedName"}, 2, nullptr, &none), ads::E_INVALIDARG);
}

TEST_F(directory_test, put_ex_codes_change_multi_valued_attributes) {
  ads::object_t c = open("LDAP://CN=srv1,CN=Computers,DC=corp,DC=example");
  ASSERT_TRUE(c);
  // Both edits to the one attribute wait in the object until set_info. The second must not replace
  // the first: from HOST/srv1 and HOST/srv1.corp.example the result is HOST/srv1.corp.example and
  // HTTP/srv1.
  ASSERT_EQ(c->put_ex(ads::ADS_PROPERTY_DELETE, "servicePrincipalName", {"HOST/srv1"}), ads::S_OK);
  ASSERT_EQ(c->put_ex(ads::ADS_PROPERTY_APPEND, "servicePrincipalName", {"HTTP/srv1"}), ads::S_OK);
  ASSERT_EQ(c->set_info(), ads::S_OK);
  ads::object_t again = open("LDAP://CN=srv1,CN=Computers,DC=corp,DC=example");
  ads::values_t v;
  ASSERT_EQ(again->get("servicePrincipalName", &v), ads::S_OK);
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, (ads::values_t{"HOST/srv1.corp.example", "HTTP/srv1"}));
  ASSERT_EQ(again->put_ex(ads::ADS_PROPERTY_CLEAR, "servicePrincipalName", {}), ads::S_OK);
  ASSERT_EQ(again->set_info(), ads::S_OK);
  // Reloads the cache, so the missing attribute is the directory's answer.
  ASSERT_EQ(again->get_info(), ads::S_OK);
  EXPECT_EQ(again->get("servicePrincipalName", &v), ads::E_ADS_PROPERTY_NOT_FOUND);
}

TEST_F(directory_test, a_put_the_directory_cannot_hold_as_given_is_refused_before_it_is_staged) {
  ads::object_t c = open("LDAP://CN=srv1,CN=Computers,DC=corp,DC=example");
  ASSERT_TRUE(c);
  const struct {
    const char* name;
    std::string value;
    ads::hresult_t hr;
  } refused[] = {{"", "x", ads::E_INVALIDARG},
                 {"descr iption", "x", ads::E_INVALIDARG},
                 {"1.2..3", "x", ads::E_INVALIDARG},
                 {"-description", "x", ads::E_INVALIDARG},
                 {"description", std::string("a\0b", 3), ads::E_ADS_CANT_CONVERT_DATATYPE},
                 {"description", "caf\xe9", ads::E_ADS_CANT_CONVERT_DATATYPE},
                 {"description", "\xc0\x80", ads::E_ADS_CANT_CONVERT_DATATYPE},      // overlong
                 {"description", "\xed\xa0\x80", ads::E_ADS_CANT_CONVERT_DATATYPE},  // a surrogate
                 {"description", "\xe2\x82", ads::E_ADS_CANT_CONVERT_DATATYPE}};      // cut short
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name + std::string(" ") + r.value);
    // A good value comes first in the list, so one bad value must refuse the whole put, not just
    // itself.
    EXPECT_EQ(c->put(r.name, {"ok", r.value}), r.hr);
    EXPECT_EQ(c->put_ex(ads::ADS_PROPERTY_APPEND, r.name, {r.value}), r.hr);
  }
  ads::test::reset_counters();
  // With nothing staged a commit succeeds without sending an operation, so the zero count shows
  // that the refused puts left nothing behind.
  EXPECT_EQ(c->set_info(), ads::S_OK);
  EXPECT_EQ(ads::test::operation_count(), 0u);  // nothing was staged
  // Text in any script, numeric type names and bytes of a binary attribute pass.
  ASSERT_EQ(c->put("description", {"caf\xc3\xa9 \xf0\x9f\x93\xa6"}), ads::S_OK);
  ASSERT_EQ(c->put("2.5.4.13", {"by number"}), ads::S_OK);
  // These bytes are no valid UTF-8 and include a zero, which the table above refuses for
  // description; the check therefore depends on the attribute.
  ASSERT_EQ(c->put("objectGUID", {std::string("\xff\0\xfe\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d", 16)}),
            ads::S_OK);
}

TEST_F(directory_test, create_makes_a_guid_and_delete_removes_the_subtree) {
  ads::object_t parent = open("LDAP://CN=Computers,DC=corp,DC=example");
  ads::object_t child;
  // create only prepares the object; the directory hears of it at set_info. That is why the twin
  // below is created without error and fails on its commit, with 0x1392 (5010, object already
  // exists).
  ASSERT_EQ(parent->create("computer", "CN=new1", &child), ads::S_OK);
  ASSERT_EQ(child->put("sAMAccountName", {"new1$"}), ads::S_OK);
  ASSERT_EQ(child->set_info(), ads::S_OK);
  ads::object_t made = open("LDAP://CN=new1,CN=Computers,DC=corp,DC=example");
  ads::values_t guid;
  ASSERT_EQ(made->get("objectGUID", &guid), ads::S_OK);
  EXPECT_EQ(guid.front().size(), 16u);
  // Creating it again is an existing object.
  ads::object_t twin;
  ASSERT_EQ(parent->create("computer", "CN=new1", &twin), ads::S_OK);
  EXPECT_EQ(twin->set_info(), static_cast<ads::hresult_t>(0x80071392u));
  // The naming attribute holds the value, not its escaped form; an RDN of two
  // parts or of no attribute is refused.
  ads::object_t comma;
  ASSERT_EQ(parent->create("computer", "CN=Smith\\, John", &comma), ads::S_OK);
  ASSERT_EQ(comma->put("sAMAccountName", {"smith$"}), ads::S_OK);
  ASSERT_EQ(comma->set_info(), ads::S_OK);
  ads::values_t cn;
  ASSERT_EQ(open("LDAP://CN=Smith\\, John,CN=Computers,DC=corp,DC=example")->get("cn", &cn), ads::S_OK);
  EXPECT_EQ(cn, ads::values_t{"Smith, John"});
  // In turn: a two-part RDN, two levels, no attribute name, and a backslash with nothing after it
  // to escape.
  for (const char* bad : {"CN=a+SN=b", "CN=a,CN=b", "=a", "CN=a\\"}) {
    ads::object_t refused;
    EXPECT_EQ(parent->create("computer", bad, &refused), ads::E_INVALIDARG) << bad;
  }
  // The container still holds srv1 and the objects made above, so the delete must take the
  // children first or as one tree.
  ASSERT_EQ(parent->delete_object(), ads::S_OK);
  ads::object_t gone;
  EXPECT_EQ(ads::open_object("LDAP://CN=srv1,CN=Computers,DC=corp,DC=example", nullptr, nullptr, 1, &gone),
            ads::HR_DS_NO_SUCH_OBJECT);
}

TEST_F(directory_test, group_members_and_primary_group_token) {
  ads::object_t g = open("LDAP://CN=g1,CN=Users,DC=corp,DC=example");
  std::vector<ads::object_t> members;
  // The member's DN contains a slash, so turning it into an object has to escape it as a path
  // needs.
  ASSERT_EQ(g->members(&members), ads::S_OK);
  ASSERT_EQ(members.size(), 1u);
  ads::values_t v;
  ASSERT_EQ(members[0]->get("sAMAccountName", &v), ads::S_OK);
  EXPECT_EQ(v.front(), "u1");
  // kEntries gives g1 no primaryGroupToken. In Active Directory it is constructed from the last
  // number of the objectSid, so it is asked for by name.
  ASSERT_EQ(g->get_info_ex({"primaryGroupToken"}), ads::S_OK);
  ASSERT_EQ(g->get("primaryGroupToken", &v), ads::S_OK);
  EXPECT_EQ(v.front(), "1105");
}

TEST_F(directory_test, busy_commits_are_counted_and_answered_busy) {
  ads::object_t c = open("LDAP://CN=srv1,CN=Computers,DC=corp,DC=example");
  // The next two commits are answered busy. The change is put once and committed three times, so a
  // busy answer must keep it staged for the retry.
  ads::test::set_busy_commits(2);
  ASSERT_EQ(c->put("userAccountControl", {"4098"}), ads::S_OK);
  EXPECT_EQ(c->set_info(), ads::HR_DS_BUSY);
  EXPECT_EQ(c->set_info(), ads::HR_DS_BUSY);
  const uint64_t ops = ads::test::operation_count();
  EXPECT_EQ(c->set_info(), ads::S_OK);
  // Only the third commit reaches the server, as one operation, while commit_calls counts the busy
  // ones too.
  EXPECT_EQ(ads::test::operation_count(), ops + 1);
  EXPECT_EQ(ads::test::commit_calls(), 3u);
}

TEST_F(directory_test, global_catalog_has_one_root_on_its_own_port) {
  ads::object_t gc = open("GC:");
  std::vector<ads::object_t> roots;
  // "GC:" itself is only a container; the search has to start from its single child.
  ASSERT_EQ(gc->children(&roots), ads::S_OK);
  ASSERT_EQ(roots.size(), 1u);
  std::vector<ads::row_s> rows;
  ASSERT_EQ(roots[0]->search("(samAccountName=srv1$)", {"distinguishedName"}, &rows), ads::S_OK);
  EXPECT_EQ(rows.size(), 1u);
}

}  // namespace

// A rename moves the object to an escaped relative name; the name's specials
// stay part of the value, never another attribute or level.
TEST_F(directory_test, move_here_renames_within_the_container_with_an_escaped_name) {
  struct case_s {
    const char* value;
    const char* escaped;
  } cases[] = {
      {"plain", "plain"},
      {"a,b+c", "a\\,b\\+c"},
      {"=x;<y>\"\\", "\\=x\\;\\<y\\>\\\"\\\\"},
      {"#lead ", "\\#lead\\ "},
      {" x#", "\\ x#"},
      {"tab\tend", "tab\\09end"},
  };
  // Position matters: '#' is escaped only in front, and a space at either end, so " x#" keeps its
  // final '#' as it is. The tab becomes a backslash and two hex digits.
  for (const case_s& c : cases) EXPECT_EQ(ads::escape_rdn_value(c.value), c.escaped) << c.value;
  // Six characters from the literal plus one zero byte; filters escape each special as a backslash
  // and its hex code.
  EXPECT_EQ(ads::escape_filter_value(std::string("a*(b)\\", 6) + '\0'), "a\\2a\\28b\\29\\5c\\00");

  ads::object_t container = open("LDAP://CN=Computers,DC=corp,DC=example");
  ads::object_t moved;
  // Without the escape the comma would end the name and CN=Users would read as a level above it.
  const std::string rdn = "CN=" + ads::escape_rdn_value("srv2,CN=Users");
  ASSERT_EQ(container->move_here("CN=srv1,CN=Computers,DC=corp,DC=example", rdn, &moved), ads::S_OK);
  ads::values_t cn;
  ASSERT_EQ(moved->get("cn", &cn), ads::S_OK);
  EXPECT_EQ(cn, (ads::values_t{"srv2,CN=Users"}));
  ads::values_t sam;
  ASSERT_EQ(moved->get("sAMAccountName", &sam), ads::S_OK);  // the same object
  EXPECT_EQ(sam, (ads::values_t{"srv1$"}));
  ads::object_t gone;
  EXPECT_EQ(ads::open_object("LDAP://CN=srv1,CN=Computers,DC=corp,DC=example", nullptr, nullptr, 1, &gone),
            ads::HR_DS_NO_SUCH_OBJECT);
  EXPECT_EQ(container->move_here("CN=none,CN=Computers,DC=corp,DC=example", "CN=x", &moved), ads::HR_DS_NO_SUCH_OBJECT);
  EXPECT_EQ(container->move_here("CN=u/1,CN=Users,DC=corp,DC=example", "no equals", &moved), ads::E_INVALIDARG);
}

TEST_F(directory_test, get_object_attributes_reads_afresh_and_in_ranges) {
  ads::object_t c = open("LDAP://CN=srv1,CN=Computers,DC=corp,DC=example");
  ASSERT_TRUE(c);
  // Fills the cache while the object has two servicePrincipalName values, so an answer of three
  // below cannot come from it.
  ASSERT_EQ(c->get_info(), ads::S_OK);
  // A change made by another client since the object's cache was loaded is seen.
  ads::object_t other = open("LDAP://CN=srv1,CN=Computers,DC=corp,DC=example");
  ASSERT_EQ(other->put_ex(ads::ADS_PROPERTY_APPEND, "servicePrincipalName", {"HTTP/srv1"}), ads::S_OK);
  ASSERT_EQ(other->set_info(), ads::S_OK);
  const struct {
    std::vector<std::string> names;
    ads::hresult_t hr;
    std::vector<std::pair<std::string, size_t>> answered;  // names and value counts
  } cases[] = {
      {{"servicePrincipalName", "sAMAccountName"}, ads::S_OK, {{"servicePrincipalName", 3}, {"sAMAccountName", 1}}},
      {{"servicePrincipalName;Range=0-1"}, ads::S_OK, {{"servicePrincipalName;range=0-1", 2}}},
      {{"servicePrincipalName;range=1-*"}, ads::S_OK, {{"servicePrincipalName;range=1-*", 2}}},
      {{"servicePrincipalName;Range=2-500"}, ads::S_OK, {{"servicePrincipalName;range=2-*", 1}}},
      {{"servicePrincipalName;Range=3-500"}, static_cast<ads::hresult_t>(0x80072020u), {}},
      // An attribute without values is left out, ranged or not.
      {{"description", "description;Range=0-9"}, ads::S_OK, {}},
      {{"servicePrincipalName;Range=5-2"}, ads::E_INVALIDARG, {}},
      {{"servicePrincipalName;Range=-1-2"}, ads::E_INVALIDARG, {}},
      {{"servicePrincipalName;Range=0"}, ads::E_INVALIDARG, {}},
      {{"servicePrincipalName;binary"}, ads::E_INVALIDARG, {}},
      {{"service principal"}, ads::E_INVALIDARG, {}},
  };
  // Ranges count from 0 and include both ends. With three values, 0-1 gives two, 1-* gives two,
  // and 2-500 gives one, answered as 2-* because the last value was reached. A start of 3 lies
  // past the end and fails with 0x2020, while reversed, negative or incomplete ranges and other
  // options are invalid arguments.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.names.front());
    std::vector<std::pair<std::string, ads::values_t>> got;
    EXPECT_EQ(c->get_object_attributes(k.names, &got), k.hr);
    std::vector<std::pair<std::string, size_t>> answered;
    for (const auto& [name, values] : got) answered.emplace_back(name, values.size());
    EXPECT_EQ(answered, k.answered);
  }
}
