// The mailbox users' switch and the Exchange names' move against a private
// directory (slapd) holding two Exchange 2003 servers, their stores, mailbox
// users and computer accounts; the directory checked with ldapsearch. The
// engine binds as a plain account, so that the server's own access rules can
// refuse single writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "exch_org_ldif.h"
#include "exchange/ex2k_info.h"
#include "exchange/ex2k_users.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/utf.h"
#include "run_program.h"
#include "slapd_domain_member.h"
#include "slapd_modify.h"
#include "slapd_spns.h"
#include "slapd_suite.h"
#include "sleep_recorder.h"
#include "trace_capture_scope.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_document.h"

namespace {

typedef exch_org_ldif_c org_t;

const char* const users_ou = "CN=Staff,DC=corp,DC=example";
const char* const engine_dn = "CN=engine,DC=corp,DC=example";
const char* const engine_password = "Engine-Secret-1";

std::string user_dn(const std::string& cn) { return "CN=" + cn + "," + users_ou; }
std::string store_dn(const char* server, const char* group, const char* store) {
  return std::string("CN=") + store + "," + org_t::group_dn(server, group);
}
std::string mta_dn(const char* server) { return std::string("CN=Microsoft MTA,") + org_t::server_dn(server); }
// The slash-separated form Exchange uses beside distinguished names; it is what
// msExchHomeServerName holds, so a move has to change this value as well as the two DNs.
std::string legacy_dn(const char* server) {
  return std::string("/o=First Organization/ou=First Administrative Group/cn=Configuration/cn=Servers/cn=") + server;
}

// The second group's third user: its home MTA is refused to every writer.
const char* const refused_user = "Ulla Three";
// An account whose names cannot be deleted.
const char* const locked_account = "LOCKED";

// slapd uses the first rule whose target matches, so the two refusals must stand before the
// general rule. They bind the engine's account but not the directory's root account, which is
// exempt from access rules; relink can therefore still write as root.
std::string ex2k_users_access() {
  return std::string("access to dn.exact=\"") + user_dn(refused_user) +
         "\" attrs=homeMTA by * read\n"
         "access to dn.exact=\"" + org_t::computer_dn(locked_account) + "\" attrs=servicePrincipalName by * read\n"
         "access to * by * write";
}

// DNs compare without case.
std::string ex2k_users_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A stream nothing was written to may give null, which neither std::string nor the failure output
// should receive.
const char* text_of(const utl_stream_c& s) { return s.c_str() ? s.c_str() : ""; }

// Lines of out that hold part, in order.
std::vector<std::string> lines_with(const std::string& out, const std::string& part) {
  // An empty part is found in any line, blank ones included. staff and relink use this to split a
  // whole search result, where the blank lines mark the end of an entry.
  std::vector<std::string> found;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    // A last line without a line feed still counts; the step past end then ends the loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.find(part) != std::string::npos) found.push_back(line);
    at = end + 1;
  }
  return found;
}

// A test writes a world of two servers into the directory, reads both servers with init and lets
// switch_users or the name functions change it. The result is read back by ldapsearch through
// staff and spns, independently of the engine's own directory code. Since slapd does not maintain
// back-links, relink must run between two switches; otherwise the second would look for users in
// the stores they have left.
class ex2k_users : public slapd_suite<host_root_fixture> {
 protected:
  static void SetUpTestSuite() {
    // The access rules are given when slapd starts, once for the suite, so they name the refused
    // user and the locked account whether or not a test creates them.
    slapd_suite::start_suite(ex2k_users_access());
    // Several tests compare errors with the text of numbered messages, which needs the message
    // table.
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  }
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(s_started) << s_dir->log();
    // The account must be an ordinary one: as root the engine would get through the refused
    // writes, and the tests of undoing a move would not fail where they should.
    ASSERT_TRUE(plat::ads::set_host_identity(engine_dn, engine_password));
    ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir, "EXCH1")));
  }

  struct user_s {
    std::string cn;
    const char* server;  // whose store
    const char* group;
    const char* store;
    // When false the user gets no homeMTA value. staff then shows "-", and a move must not add
    // one.
    bool with_mta = true;
  };

  // EXCH1 and EXCH2 with two storage groups each (M1 in the first, M2 in
  // the second), the users and system mailboxes given, their computer
  // accounts with the names given, and extra LDIF.
  static std::string world(const std::vector<user_s>& users, const std::vector<std::string>& exch1_spns = {},
                           const std::vector<std::string>& exch2_spns = {}, const std::string& extra = "") {
    org_t o;
    // The account the engine binds with lives in the same directory, so each LDIF loaded for an
    // engine call that binds has to bring it along.
    o.entry(engine_dn, "user", {{"userPassword", engine_password}});
    o.container(users_ou);
    for (const char* server : {"EXCH1", "EXCH2"}) {
      std::string lower = server;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      o.server(server, "Version 6.5 (Build 7638.2)", {"ncacn_ip_tcp:" + lower + ".corp.example"},
               {{"msExchResponsibleMTAServer", mta_dn(server)}});
      o.information_store(server);
      o.storage_group(server, "First Storage Group", "E00", "C:\\SG1");
      o.storage_group(server, "Second Storage Group", "E01", "C:\\SG2");
      o.store(server, "First Storage Group", "Pub", false, "C:\\SG1\\pub.edb");
      for (const auto& [group, store, edb] : {std::tuple{"First Storage Group", "M1", "C:\\SG1\\m1.edb"},
                                              std::tuple{"Second Storage Group", "M2", "C:\\SG2\\m2.edb"}}) {
        org_t::attrs_t links;
        // The back-links are written out by hand from the users' list, because the switch finds a
        // store's users through homeMDBBL and slapd would not derive it from homeMDB.
        for (const user_s& u : users)
          if (u.server == std::string(server) && u.store == std::string(store)) links.emplace_back("homeMDBBL", user_dn(u.cn));
        o.store(server, group, store, true, edb, links);
      }
      const auto& spns = std::string(server) == "EXCH1" ? exch1_spns : exch2_spns;
      // The account name is the server's name with a dollar sign, the usual form for a computer
      // account.
      org_t::attrs_t account = {{"sAMAccountName", std::string(server) + "$"}};
      for (const std::string& s : spns) account.emplace_back("servicePrincipalName", s);
      o.entry(org_t::computer_dn(server), "computer", account);
    }
    for (const user_s& u : users) {
      org_t::attrs_t a = {{"homeMDB", store_dn(u.server, u.group, u.store)},
                          {"msExchHomeServerName", legacy_dn(u.server)},
                          {"mailNickname", u.cn.substr(0, u.cn.find(' '))},
                          {"displayName", u.cn},
                          {"mail", u.cn.substr(0, u.cn.find(' ')) + "@corp.example"},
                          {"sAMAccountName", u.cn.substr(0, u.cn.find(' '))}};
      if (u.with_mta) a.emplace_back("homeMTA", mta_dn(u.server));
      o.entry(user_dn(u.cn), {"user", "msExchMailStorage"}, a);
    }
    return o.text() + extra;
  }

  // The three values of every entry below the staff unit, sorted, one line
  // each: "cn homeMDB-leaf|homeMTA|home server".
  static std::string staff() {
    // Unwrapped output is needed because long names would otherwise be folded over several lines
    // and the prefix tests below would see only the first piece.
    std::string raw;
    ha_test::run_output({"/usr/bin/ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H",
                         "ldap://127.0.0.1:" + std::to_string(s_dir->port()), "-b", users_ou, "(objectClass=user)", "cn",
                         "homeMDB", "homeMTA", "msExchHomeServerName"},
                        &raw);
    std::vector<std::string> entries;
    std::string cn, mdb, mta = "-", home;
    // Writes the entry collected so far and resets the fields, the MTA to "-" for "not set". With
    // no cn collected it adds nothing, so extra blank lines do no harm.
    auto flush = [&] {
      if (!cn.empty()) entries.push_back(ex2k_users_lower(cn + " " + mdb + "|" + mta + "|" + home));
      cn.clear(), mdb.clear(), mta = "-", home.clear();
    };
    // The blank line after an entry is what completes it; attributes may come in any order before
    // that.
    for (const std::string& line : lines_with(raw, "")) {
      if (line.empty()) flush();
      else if (line.rfind("cn: ", 0) == 0) cn = line.substr(4);
      else if (line.rfind("homeMDB: ", 0) == 0) mdb = line.substr(9);
      else if (line.rfind("homeMTA: ", 0) == 0) mta = line.substr(9);
      else if (line.rfind("msExchHomeServerName: ", 0) == 0) home = line.substr(22);
    }
    // The last entry may have no blank line after it.
    flush();
    // Sorted so that two states compare equal whatever order the search returned.
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const std::string& e : entries) out += e + "\n";
    return out;
  }
  // The stores' back-links made to follow the users' home stores, as the
  // domain directory keeps them (slapd keeps none).
  static void relink() {
    std::string raw;
    ha_test::run_output({"/usr/bin/ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-x", "-H",
                         "ldap://127.0.0.1:" + std::to_string(s_dir->port()), "-D", s_dir->root_dn(), "-w",
                         s_dir->password(), "-b", users_ou, "(objectClass=user)", "homeMDB"},
                        &raw);
    std::map<std::string, std::vector<std::string>> links;
    // The four stores are entered with empty lists first. A store that has lost its last user must
    // still be written, or its old back-links would remain.
    for (const char* server : {"EXCH1", "EXCH2"})
      for (const auto& [group, store] : {std::pair{"First Storage Group", "M1"}, std::pair{"Second Storage Group", "M2"}})
        links[ex2k_users_lower(store_dn(server, group, store))];
    std::string dn;
    for (const std::string& line : lines_with(raw, "")) {
      // The entry's dn line comes before its attributes in LDIF, so dn is already the right user
      // when homeMDB is met.
      if (line.rfind("dn: ", 0) == 0) dn = line.substr(4);
      else if (line.rfind("homeMDB: ", 0) == 0) links[ex2k_users_lower(line.substr(9))].push_back(dn);
    }
    std::string ldif;
    for (const auto& [store, users] : links) {
      // A replace with no value after it removes the attribute, which is the wanted result for a
      // store without users.
      ldif += "dn: " + store + "\nchangetype: modify\nreplace: homeMDBBL\n";
      for (const std::string& u : users) ldif += "homeMDBBL: " + u + "\n";
      ldif += "-\n\n";
    }
    ASSERT_TRUE(ha_test::slapd_modify(*s_dir, ldif, true));
  }
  static std::string spns(const std::string& cn) { return ha_test::slapd_computer_spns(s_dir->port(), cn); }

  // Reports the error text itself, so callers can join two calls with && in one assertion and
  // still see which server could not be read and why.
  static bool init(ex2k_ad_info_c& info, const char* server) {
    utl_stream_c err;
    const bool ok = info.init(server, false, err, nullptr);
    EXPECT_TRUE(ok) << text_of(err);
    return ok;
  }
};

// What a line of staff() says for a user homed on a server's store.
std::string homed(const std::string& cn, const char* server, const char* group, const char* store, bool mta = true) {
  // Has to produce exactly the line staff writes, including the small letters and the "-" for a
  // missing MTA, as the two are compared as text.
  return ex2k_users_lower(cn + " " + store_dn(server, group, store) + "|" +
                          (mta ? mta_dn(server) : std::string("-")) + "|" + legacy_dn(server));
}

}  // namespace

TEST_F(ex2k_users, BackLinksAreReadInRangesOf500UntilTheDirectorySaysNoMore) {
  // Stores whose back-links name users that need not exist: only the reading is looked at.
  org_t o;
  o.entry(engine_dn, "user", {{"userPassword", engine_password}});
  o.server("EXCH1", "Version 6.5 (Build 7638.2)", {"ncacn_ip_tcp:exch1.corp.example"});
  o.information_store("EXCH1");
  o.storage_group("EXCH1", "First Storage Group", "E00", "C:\\SG1");
  // 1200 links need two full ranges and a third with 200. Exactly 500 still needs a second
  // request, since a full range does not tell whether more follow, whereas 499 is already short
  // and ends the reading.
  const struct {
    const char* store;
    int users;
    const char* ranges;  // the ranges asked for, in order
  } cases[] = {
      {"R1200", 1200, "0-499,500-999,1000-1499,"},
      {"R500", 500, "0-499,500-999,"},
      {"R499", 499, "0-499,"},
      {"R0", 0, "0-499,"},
  };
  for (const auto& c : cases) {
    org_t::attrs_t links;
    for (int i = 0; i < c.users; ++i) links.emplace_back("homeMDBBL", user_dn("User " + std::to_string(i)));
    o.store("EXCH1", "First Storage Group", c.store, true, std::string("C:\\SG1\\") + c.store + ".edb", links);
  }
  ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
  ad_util_c ad;
  ad.init();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    ad_util_c::object_t store;
    utl_stream_c err;
    ASSERT_GE(ad.attach_to_object(store_dn("EXCH1", "First Storage Group", c.store).c_str(), &store, err, nullptr, true),
              0)
        << text_of(err);
    ptr_string_list_c users;
    std::string out;
    {
      // The ranges are not returned by users_from_db; they are taken from the trace lines it
      // writes while reading.
      trace_capture_c capture;
      EXPECT_TRUE(switch_ex2k_users::users_from_db(err, store, c.store, users, 1)) << text_of(err);
      out = capture.text();
    }
    std::string ranges;
    // Cuts the text between "range " and the full stop: "Users range 0-499." adds "0-499," to the
    // string compared below.
    for (const std::string& line : lines_with(out, "Users range "))
      ranges += line.substr(line.find("range ") + 6, line.find('.') - line.find("range ") - 6) + ",";
    EXPECT_EQ(ranges, c.ranges) << out;
    ASSERT_EQ(users.num(), static_cast<uint64_t>(c.users));
    // An empty list has no first or last name to look at.
    if (c.users == 0) continue;
    // In the directory's order, the whole DN of each.
    users.first();
    EXPECT_EQ(users.get_current_name(), user_dn("User 0"));
    // For 1200 users the last name is User 1199. Together with the count, this shows that no range
    // was lost or read twice at the joins.
    users.last();
    EXPECT_EQ(users.get_current_name(), user_dn("User " + std::to_string(c.users - 1)));
  }
  // A store that is gone: the read fails with the store's name in SF00083.
  ad_util_c::object_t store;
  utl_stream_c err;
  // The store is bound while it still exists and the directory is emptied afterwards, so the
  // failure comes from reading the links and not from binding.
  ASSERT_GE(ad.attach_to_object(store_dn("EXCH1", "First Storage Group", "R0").c_str(), &store, err, nullptr, true), 0);
  ASSERT_TRUE(s_dir->reset(org_t().text())) << s_dir->log();
  ptr_string_list_c none;
  EXPECT_FALSE(switch_ex2k_users::users_from_db(err, store, "R0", none));
  EXPECT_NE(std::string(text_of(err)).find("R0"), std::string::npos) << text_of(err);
  // A null store is refused like a failed read.
  EXPECT_FALSE(switch_ex2k_users::users_from_db(err, nullptr, "R0", none));
}

TEST(ex2k_users_names, EachBackLinkIsAUserToMoveOnlyWhenItParsesAndPasses) {
  // Without the parser the name is cut from the text by hand, so several rows come in both forms
  // and must give the same answer. The filter ignores case, which lets "jane doe" pass "J*". The
  // system mailbox, connector and attendant entries are refused even with no filter at all.
  const struct {
    const char* dn;
    const char* filter;
    bool with_parser;
    bool moved;
  } cases[] = {
      {"CN=John Smith,OU=Staff,DC=corp,DC=example", nullptr, true, true},
      {"CN=John Smith,OU=Staff,DC=corp,DC=example", "J*", true, true},
      {"CN=jane doe,OU=Staff,DC=corp,DC=example", "J*", true, true},
      {"CN=Bob Jones,OU=Staff,DC=corp,DC=example", "J*", true, false},
      {"CN=Bob Jones,OU=Staff,DC=corp,DC=example", "J*", false, false},
      {"CN=jane doe,OU=Staff,DC=corp,DC=example", "J*", false, true},
      // An escaped comma is part of the name, not its end.
      {"CN=Smith\\, John,OU=Staff,DC=corp,DC=example", "S*", true, true},
      {"CN=Smith\\, John,OU=Staff,DC=corp,DC=example", "S*", false, true},
      {"CN=Smith\\2C John,OU=Staff,DC=corp,DC=example", "Smith, J*", true, true},
      {"CN=SystemMailbox{1F05A927-0C3E-4A5B-9D1B-3E0B5A2C7F01},CN=Microsoft Exchange System Objects,DC=corp,DC=example",
       nullptr, true, false},
      {"CN=SMTP (EXCH1-{6A2B0C11-77E4-4C71-A3D9-0E5F1B2C3D4E}),CN=Connections,DC=corp,DC=example", nullptr, true, false},
      {"CN=Microsoft System Attendant,CN=EXCH1,DC=corp,DC=example", nullptr, true, false},
      {"cn=systemmailbox{x},DC=corp,DC=example", nullptr, false, false},
      // Values that are no DN are never bound.
      {"CN=John", nullptr, false, false},
      {"John Smith", nullptr, true, false},
      {"CN=,OU=Staff,DC=corp,DC=example", nullptr, true, false},
      {"CN=John\\,OU=Staff", nullptr, true, true},
      {"CN=John\\", nullptr, true, false},
      {"CN=Jo\\00hn,OU=Staff,DC=corp,DC=example", nullptr, true, false},
      {"CN=John,OU=Staff,=corp", nullptr, true, false},
      {"CN=John,,DC=corp", nullptr, true, false},
      {"", nullptr, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dn) + (c.filter ? std::string(" ") + c.filter : "") + (c.with_parser ? "" : " text"));
    ptr_string_list_c users;
    switch_ex2k_users::path_parser_c parser;
    const std::u16string dn = plat::utf8_to_utf16(c.dn);
    EXPECT_EQ(switch_ex2k_users::_parse_user_info(dn.c_str(), c.with_parser ? &parser : nullptr, users, c.filter),
              c.moved);
    // The return value and the list have to agree: a refused link must leave nothing in the list.
    ASSERT_EQ(users.num(), c.moved ? 1u : 0u);
    if (c.moved) {
      users.first();
      // The name is kept as the directory gave it, escapes included, since it is used to bind the
      // user later. The unescaped form serves only the filter.
      EXPECT_STREQ(users.get_current_name(), c.dn);
    }
  }
  ptr_string_list_c users;
  EXPECT_FALSE(switch_ex2k_users::_parse_user_info(nullptr, nullptr, users, nullptr));
}

TEST_F(ex2k_users, UsersOfEachStoreMoveToThePairedStoreAndBack) {
  // Three of the seven are system entries that must stay behind. jane doe has no MTA, and Kim Lee
  // sits in the second group, so a switch limited to the first must leave her alone.
  const std::vector<user_s> users = {
      {"John Smith", "EXCH1", "First Storage Group", "M1"},
      {"jane doe", "EXCH1", "First Storage Group", "M1", false},
      {"Bob Jones", "EXCH1", "First Storage Group", "M1"},
      {"SystemMailbox{1F05A927-0C3E-4A5B-9D1B-3E0B5A2C7F01}", "EXCH1", "First Storage Group", "M1"},
      {"SMTP (EXCH1-{6A2B0C11-77E4-4C71-A3D9-0E5F1B2C3D4E})", "EXCH1", "First Storage Group", "M1"},
      {"Microsoft System Attendant", "EXCH1", "First Storage Group", "M1"},
      {"Kim Lee", "EXCH1", "Second Storage Group", "M2"},
  };
  ASSERT_TRUE(s_dir->reset(world(users, {"exchangeMDB/EXCH1", "SMTPSVC/exch1.corp.example",
                                         "HTTP/exch1.corp.example", "HOST/EXCH1"},
                                 {"HOST/EXCH2"})))
      << s_dir->log();
  const std::string start = staff();
  ex2k_ad_info_c one, two;
  // Both records are read once and used for the switches in both directions, as stores and servers
  // themselves do not change.
  ASSERT_TRUE(init(one, "EXCH1") && init(two, "EXCH2"));
  // Works out the lines staff should give after a switch. moved says whether users have gone to
  // EXCH2, and only is the first letter of a name filter, or null for no filter.
  const auto expected = [&](bool moved, const char* only) {
    std::vector<std::string> lines;
    for (const user_s& u : users) {
      // A capital S at the start is enough to find the system entries because no ordinary user in
      // this list begins with one. A new user whose name does would be taken for a system entry.
      const bool system = u.cn.rfind("S", 0) == 0 || u.cn.rfind("Microsoft", 0) == 0;
      const bool passes = !only || std::tolower(static_cast<unsigned char>(u.cn[0])) == std::tolower(*only);
      const bool goes = moved && !system && passes && u.server == std::string("EXCH1");
      // Only the server changes: M1 of the first group on EXCH1 pairs with M1 of the first group
      // on EXCH2. A missing MTA stays missing.
      lines.push_back(homed(u.cn, goes ? "EXCH2" : u.server, u.group, u.store, u.with_mta));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  };
  // Checks the two helpers against each other before anything is moved, so that a later difference
  // points to the switch.
  ASSERT_EQ(start, expected(false, nullptr));

  // A name filter, one group, the names left alone: only John and jane move.
  string_list_c dcs;
  utl_stream_c err;
  // With false the service principal names are left where they are, whichever users move.
  bool move_names = false;
  EXPECT_TRUE(switch_ex2k_users::switch_users(err, one, two, &dcs, 0, "J*", &move_names, "First Storage Group"))
      << text_of(err);
  EXPECT_EQ(staff(), expected(true, "J")) << "filtered";
  // The switch back reads the users from EXCH2's stores, whose back-links are still those from
  // before the move.
  relink();
  EXPECT_TRUE(switch_ex2k_users::switch_users(err, two, one, &dcs, 0, "J*", &move_names, "First Storage Group"));
  EXPECT_EQ(staff(), start);
  relink();

  // Every group, the names too, the moved mailboxes listed.
  move_names = true;
  // Both request and answer: true asks for the names to be moved, and the call sets it to false
  // once that is done, as checked below.
  xml_document_c doc;
  EXPECT_TRUE(switch_ex2k_users::switch_users(err, one, two, &dcs, 0, nullptr, &move_names, nullptr, &doc))
      << text_of(err);
  EXPECT_EQ(staff(), expected(true, nullptr));
  EXPECT_FALSE(move_names);
  // HOST names belong to the computer itself and stay; the three Exchange names go over, still
  // naming EXCH1.
  EXPECT_EQ(spns("EXCH1"), "HOST/EXCH1");
  EXPECT_EQ(spns("EXCH2"), "HOST/EXCH2,HTTP/exch1.corp.example,SMTPSVC/exch1.corp.example,exchangeMDB/EXCH1");
  // The list passed in also collects the domain controllers the switch has worked with.
  EXPECT_NE(dcs.find_string("dc1", false), nullptr);
  exch_mailbox_list_c listed;
  ASSERT_TRUE(listed.load(doc));
  // John, jane, Bob and Kim; the three system entries are neither moved nor listed.
  ASSERT_EQ(listed.mailboxes().size(), 4u);
  // In the back-links' order, which the directory chooses: looked up by account.
  const char* const names[][4] = {{"John", "John Smith", "M1", "M1"},
                                  {"jane", "jane doe", "M1", "M1"},
                                  {"Bob", "Bob Jones", "M1", "M1"},
                                  {"Kim", "Kim Lee", "M2", "M2"}};
  for (const auto& n : names) {
    SCOPED_TRACE(n[0]);
    const auto it = std::find_if(listed.mailboxes().begin(), listed.mailboxes().end(),
                                 [&](const auto& m) { return m.first == n[0]; });
    ASSERT_NE(it, listed.mailboxes().end());
    const exch_mailbox_c& m = *it->second;
    EXPECT_EQ(m.display_name, n[1]);
    EXPECT_EQ(m.mail, std::string(n[0]) + "@corp.example");
    // The list holds the stores by name, not by DN, and the paired stores bear the same name, so
    // source and target look alike here.
    EXPECT_EQ(m.source_db, n[2]);
    EXPECT_EQ(m.trg_db, n[3]);
  }

  // Back again: the first state, the names on EXCH1's account again.
  relink();
  // Must be set again, because the first switch left it false and the names would otherwise stay
  // on EXCH2.
  move_names = true;
  EXPECT_TRUE(switch_ex2k_users::switch_users(err, two, one, &dcs, 0, nullptr, &move_names)) << text_of(err);
  EXPECT_EQ(staff(), start);
  EXPECT_EQ(spns("EXCH1"), "HOST/EXCH1,HTTP/exch1.corp.example,SMTPSVC/exch1.corp.example,exchangeMDB/EXCH1");
  EXPECT_EQ(spns("EXCH2"), "HOST/EXCH2");
  // The same stream went through the successful switches, and none of them may have left text in
  // it.
  EXPECT_EQ(std::string(text_of(err)), "");

  // Servers whose stores do not correspond: nothing moves.
  ex2k_ad_info_c lone;
  // A record that was never read and has no storage groups, so no store of EXCH1 finds a partner.
  // The check must come before the first write, as the unchanged users show.
  lone.cn_name = "EXCH9";
  EXPECT_FALSE(switch_ex2k_users::switch_users(err, one, lone, &dcs, 0));
  EXPECT_EQ(std::string(text_of(err)), message_c("SF00084").text());
  EXPECT_EQ(staff(), start);
}

TEST_F(ex2k_users, TheThirdOfFiveFailingSwitchesBackTheThirdTheSecondAndTheFirst) {
  // The refused user stands third, so there are two finished users before it and two after it that
  // must not be touched.
  std::vector<user_s> users;
  for (const char* cn : {"Ulla One", "Ulla Two", refused_user, "Ulla Four", "Ulla Five"})
    users.push_back({cn, "EXCH1", "Second Storage Group", "M2"});
  ASSERT_TRUE(s_dir->reset(world(users))) << s_dir->log();
  const std::string start = staff();
  ex2k_ad_info_c one, two;
  ASSERT_TRUE(init(one, "EXCH1") && init(two, "EXCH2"));
  utl_stream_c err;
  // Has to be still true at the end: the names are moved after the users, and the users failed.
  bool move_names = true;
  std::string out;
  {
    trace_capture_c capture;
    EXPECT_FALSE(switch_ex2k_users::switch_users(err, one, two, nullptr, 1, nullptr, &move_names));
    out = capture.text();
  }
  // The third user's home store was written before its MTA was refused: it too goes back.
  EXPECT_EQ(staff(), start);
  EXPECT_TRUE(move_names);
  message_c refused("SF00081");
  // 0x80070005 is the general Windows code for access denied; the message must name the attribute
  // and the user at which the switch stopped.
  refused << "homeMTA" << user_dn(refused_user).c_str() << static_cast<int>(0x80070005u);  // access denied
  EXPECT_EQ(std::string(text_of(err)), refused.text());
  // Two users were completed. The third had its homeMDB written but was never reported as changed,
  // and the fourth and fifth were not started.
  EXPECT_EQ(lines_with(out, "successfully changed for user").size(), 2u) << out;
  const std::vector<std::string> back = lines_with(out, "changed back for user");
  // One more than the completed ones, because the half-written third user is undone too. The
  // undoing runs from the latest to the earliest, and the number in the text counts in that order
  // from 0.
  ASSERT_EQ(back.size(), 3u) << out;
  EXPECT_EQ(back[0], "Exchange values changed back for user " + user_dn(refused_user) + ", number 0.");
  EXPECT_EQ(back[1], "Exchange values changed back for user " + user_dn("Ulla Two") + ", number 1.");
  EXPECT_EQ(back[2], "Exchange values changed back for user " + user_dn("Ulla One") + ", number 2.");
  EXPECT_NE(out.find("Switch users aborted."), std::string::npos);
}

TEST_F(ex2k_users, ABusyDirectoryIsAskedAgainFiveSecondsApartSixTimesAtMost) {
  ASSERT_TRUE(s_dir->reset(world({{"John Smith", "EXCH1", "First Storage Group", "M1"}}))) << s_dir->log();
  // With five busy answers the sixth attempt succeeds; with six the last attempt is busy too and
  // the change is given up.
  const struct {
    unsigned busy;
    bool made;
  } cases[] = {{5, true}, {6, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.busy);
    // The record holds one user and the attributes to set. Only homeMDB is given, so the retry is
    // tested on a single write.
    switch_ex2k_users::sw_user_s record;
    record.user << user_dn("John Smith").c_str();
    const std::string target = store_dn("EXCH2", "First Storage Group", "M1");
    record.add_change("homeMDB", target.c_str());
    std::vector<uint32_t> pauses;
    utl_stream_c err;
    exch_mailbox_c mailbox;
    std::string out;
    {
      // Collects the length of each pause asked for, which is then compared as a list.
      sleep_recorder_c record_pauses([&](uint32_t ms) { pauses.push_back(ms); });
      trace_capture_c capture;
      plat::ads::test::set_busy_commits(c.busy);
      EXPECT_EQ(switch_ex2k_users::_switch_user(&record, nullptr, err, &mailbox), c.made) << text_of(err);
      // Put back to 0 so that the undo below does not meet leftover busy answers.
      plat::ads::test::set_busy_commits(0);
      out = capture.text();
    }
    EXPECT_EQ(lines_with(out, "Unable to save changes. Attempt").size(), c.busy) << out;
    // Five in both cases: between six attempts there are five gaps, and after the sixth failure no
    // further pause is made.
    EXPECT_EQ(pauses, std::vector<uint32_t>(5, 5000));
    const std::string now = staff();
    // The part before the first bar is the name and the home store; MTA and home server were not
    // changed by this record.
    EXPECT_EQ(now.substr(0, now.find('|')),
              ex2k_users_lower("John Smith " + store_dn(c.made ? "EXCH2" : "EXCH1", "First Storage Group", "M1")))
        << now;
    if (c.made) {
      // The mailbox record is filled from the user's own entry while the change is made.
      EXPECT_EQ(mailbox.sam_account_name, "John");
      EXPECT_EQ(mailbox.display_name, "John Smith");
    } else {
      message_c busy("SF00081");
      busy << "homeMDB" << user_dn("John Smith").c_str() << static_cast<int>(plat::ads::HR_DS_BUSY);
      EXPECT_EQ(std::string(text_of(err)), busy.text());
    }
    // Back to the start for the next case.
    switch_ex2k_users::sw_user_s undo;
    undo.user << user_dn("John Smith").c_str();
    // In the case given up the store is still the old one, so this writes the value already there
    // and must succeed as well.
    undo.add_change("homeMDB", store_dn("EXCH1", "First Storage Group", "M1").c_str());
    EXPECT_TRUE(switch_ex2k_users::_switch_user(&undo, nullptr, err, nullptr));
  }
  utl_stream_c err;
  // No record means nothing to switch and counts as a failure.
  EXPECT_FALSE(switch_ex2k_users::_switch_user(nullptr, nullptr, err, nullptr));
}

namespace {

// A server by its names only: what the names' move reads of it.
void ex2k_users_server(ex2k_ad_info_c& info, const std::string& cn) {
  // These three fields are enough for moving the names, so no Exchange server entry has to exist
  // and init is not called.
  info.cn_name = cn;
  info.dns_host_name = ex2k_users_lower(cn) + ".corp.example";
  info.dns_domain_name = "corp.example";
}

// "%S" stands for the short name, "%s" for the DNS host name.
std::string ex2k_users_spn(const char* pattern, const std::string& cn) {
  std::string out;
  // Only %S and %s are replaced here. %T and %t pass through unchanged for ex2k_users_spns, which
  // knows the target. The extra ++p steps over the letter after the percent sign.
  for (const char* p = pattern; *p; ++p) {
    if (p[0] == '%' && p[1] == 'S') out += cn, ++p;
    else if (p[0] == '%' && p[1] == 's') out += ex2k_users_lower(cn) + ".corp.example", ++p;
    else out += *p;
  }
  return out;
}

std::string ex2k_users_spns(const std::vector<const char*>& patterns, const std::string& src, const std::string& trg) {
  std::vector<std::string> names;
  for (const char* p : patterns) {
    std::string n = ex2k_users_spn(p, src);
    // At most one %T and one %t are replaced in a pattern. The source's names were filled in
    // before.
    const size_t t = n.find("%T");
    if (t != std::string::npos) n = n.substr(0, t) + trg + n.substr(t + 2);
    const size_t d = n.find("%t");
    if (d != std::string::npos) n = n.substr(0, d) + ex2k_users_lower(trg) + ".corp.example" + n.substr(d + 2);
    names.push_back(n);
  }
  // Sorted and joined with commas, the form spns returns, so the two can be compared directly.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

std::string ex2k_users_account(const std::string& cn, const std::vector<std::string>& spns) {
  std::string ldif = "dn: " + org_t::computer_dn(cn) + "\nobjectClass: computer\ncn: " + cn + "\nsAMAccountName: " + cn +
                     "$\n";
  // One line per value; with an empty list the account has no servicePrincipalName at all.
  for (const std::string& s : spns) ldif += "servicePrincipalName: " + s + "\n";
  return ldif + "\n";
}

}  // namespace

TEST_F(ex2k_users, ExchangeNamesMoveFromTheSourceAccountToTheTargetsAndBack) {
  // Each case its own pair of accounts (S<n> and T<n>), all in one directory.
  // "%S"/"%s": the source's short and DNS names, "%T"/"%t" the target's.
  const struct {
    const char* what;
    std::vector<const char*> src, trg;
    std::vector<const char*> src_after, trg_after;
  } cases[] = {
      {"the usual switch",
       {"exchangeMDB/%S", "SMTPSVC/%s", "HTTP/%s", "HOST/%S"},
       {"HOST/%T"},
       {"HOST/%S"},
       {"HOST/%T", "HTTP/%s", "SMTPSVC/%s", "exchangeMDB/%S"}},
      {"a source without HTTP names",
       {"exchangeMDB/%S", "HOST/%S", "exchangeRFR/OTHER"},
       {"HOST/%T"},
       {"HOST/%S", "exchangeRFR/OTHER"},
       {"HOST/%T", "HTTP/%s", "exchangeMDB/%S"}},
      {"nothing of Exchange", {"HOST/%S"}, {"HOST/%T"}, {"HOST/%S"}, {"HOST/%T"}},
      {"a name the target holds already",
       {"exchangeMDB/%S", "HTTP/%s", "HOST/%S"},
       {"HOST/%T", "HTTP/%s"},
       {"HOST/%S"},
       {"HOST/%T", "HTTP/%s", "exchangeMDB/%S"}},
      {"names of the target on the source (after an earlier switch) go back",
       {"exchangeMDB/%T", "SMTPSVC/%t", "HTTP/%t", "HOST/%S"},
       {"HOST/%T"},
       {"HOST/%S"},
       {"HOST/%T", "HTTP/%t", "SMTPSVC/%t", "exchangeMDB/%T"}},
  };
  const size_t n = sizeof cases / sizeof cases[0];
  const auto src_of = [](size_t i) { return "S" + std::to_string(i); };
  const auto trg_of = [](size_t i) { return "T" + std::to_string(i); };
  std::string ldif = org_t().text() + "dn: " + engine_dn + "\nobjectClass: user\ncn: engine\nuserPassword: " +
                     engine_password + "\n\n";
  // Expands the patterns for a pair and splits the joined text again at the commas, so that the
  // LDIF and the expected values come from the same expansion.
  const auto names = [](const std::vector<const char*>& patterns, const std::string& s, const std::string& t) {
    std::vector<std::string> out;
    const std::string joined = ex2k_users_spns(patterns, s, t);
    for (size_t at = 0; at < joined.size();) {
      const size_t comma = joined.find(',', at);
      out.push_back(joined.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      at = comma == std::string::npos ? joined.size() : comma + 1;
    }
    return out;
  };
  for (size_t i = 0; i < n; ++i)
    ldif += ex2k_users_account(src_of(i), names(cases[i].src, src_of(i), trg_of(i))) +
            ex2k_users_account(trg_of(i), names(cases[i].trg, src_of(i), trg_of(i)));
  // The source whose names cannot be deleted, and its target.
  ldif += ex2k_users_account(locked_account, names({"exchangeMDB/%S", "HTTP/%s", "HOST/%S"}, locked_account, "TL")) +
          ex2k_users_account("TL", {"HOST/TL"});
  ASSERT_TRUE(s_dir->reset(ldif)) << s_dir->log();
  for (size_t i = 0; i < n; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    ex2k_ad_info_c src, trg;
    ex2k_users_server(src, src_of(i));
    ex2k_users_server(trg, trg_of(i));
    const std::string src_after = ex2k_users_spns(c.src_after, src_of(i), trg_of(i));
    const std::string trg_after = ex2k_users_spns(c.trg_after, src_of(i), trg_of(i));
    // A second run finds nothing to do.
    for (int run = 0; run < 2; ++run) {
      EXPECT_TRUE(switch_ex2k_users::switch_exch_spn(src, trg, nullptr, 0, true)) << run;
      EXPECT_EQ(spns(src_of(i)), src_after) << run;
      EXPECT_EQ(spns(trg_of(i)), trg_after) << run;
    }
  }

  // After the usual switch the names are the target's to check, and a switch
  // back with the servers' places exchanged restores them.
  ex2k_ad_info_c src, trg;
  // S0 and T0 are the accounts of the first row, which the loop above has left in the switched
  // state.
  ex2k_users_server(src, "S0");
  ex2k_users_server(trg, "T0");
  // Both start as the opposite of what is expected, so each has to be written by the call.
  bool first = true, second = false;
  utl_stream_c err;
  EXPECT_TRUE(switch_ex2k_users::is_ex2k_spn_present("t0.corp.example", "s0.corp.example", first, second, err));
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  // Asked of S0, neither host is found: only its HOST name is left, and that does not count as an
  // Exchange name.
  EXPECT_TRUE(switch_ex2k_users::is_ex2k_spn_present("s0.corp.example", "t0.corp.example", first, second, err));
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  ASSERT_TRUE(switch_ex2k_users::switch_exch_spn(trg, src, nullptr, 0, true));
  EXPECT_EQ(spns("S0"), "HOST/S0,HTTP/s0.corp.example,SMTPSVC/s0.corp.example,exchangeMDB/S0");
  EXPECT_EQ(spns("T0"), "HOST/T0");

  // Only binding both domains; a missing account.
  ex2k_ad_info_c none;
  ex2k_users_server(none, "NONE");
  // With false at the end the call stops after binding, so the missing account of NONE goes
  // unnoticed. With true it is an error, whether the account is missing as target or as source.
  EXPECT_TRUE(switch_ex2k_users::switch_exch_spn(src, none, nullptr, 0, false));
  EXPECT_FALSE(switch_ex2k_users::switch_exch_spn(src, none, nullptr, 0, true));
  EXPECT_FALSE(switch_ex2k_users::switch_exch_spn(none, src, nullptr, 0, true));
  EXPECT_EQ(spns("S0"), "HOST/S0,HTTP/s0.corp.example,SMTPSVC/s0.corp.example,exchangeMDB/S0");

  // Names that cannot leave the source are taken off the target again.
  ex2k_ad_info_c locked, its_target;
  ex2k_users_server(locked, locked_account);
  ex2k_users_server(its_target, "TL");
  // The names are first added to the target and then deleted from the source. When the deletion is
  // refused, the added ones, HTTP included, are taken off again so that no name stands on two
  // accounts.
  EXPECT_FALSE(switch_ex2k_users::switch_exch_spn(locked, its_target, nullptr, 0, true));
  EXPECT_EQ(spns(locked_account), "HOST/LOCKED,HTTP/locked.corp.example,exchangeMDB/LOCKED");
  EXPECT_EQ(spns("TL"), "HOST/TL");
}

TEST_F(ex2k_users, AServersOwnNamesAreRemovedFromItsAccount) {
  // Besides three Exchange names of EXCH1, one of them with a port, the account holds one of
  // another server and one whose host merely ends in EXCH1.
  ASSERT_TRUE(s_dir->reset(world({}, {"exchangeMDB/EXCH1", "HTTP/exch1.corp.example", "SMTP/exch1.corp.example:25",
                                      "HOST/EXCH1", "exchangeRFR/EXCH2", "exchangeAB/MYEXCH1.corp.example"})))
      << s_dir->log();
  bool removed = false;
  string_list_c dcs;
  EXPECT_TRUE(switch_ex2k_users::remove_ex2k_spn("EXCH1", &dcs, &removed));
  EXPECT_TRUE(removed);
  // The port after the host does not save a name from removal, while MYEXCH1 is another host: the
  // host part is compared as a whole.
  EXPECT_EQ(spns("EXCH1"), "HOST/EXCH1,exchangeAB/MYEXCH1.corp.example,exchangeRFR/EXCH2");
  // Nothing left to remove; an account without names; no such server.
  EXPECT_TRUE(switch_ex2k_users::remove_ex2k_spn("EXCH1", &dcs, &removed));
  // It was true from the first call, so the second call has to write false and not just leave it.
  EXPECT_FALSE(removed);
  // Both the list of controllers and the result flag may be null.
  EXPECT_TRUE(switch_ex2k_users::remove_ex2k_spn("EXCH2", nullptr, nullptr));
  EXPECT_FALSE(switch_ex2k_users::remove_ex2k_spn("EXCH7", nullptr, &removed));
  EXPECT_FALSE(removed);
  // The account's search failing is not "no account" (a clustered server's
  // success): false, nothing removed. The server's record reads the account
  // first; the second search is the names' own.
  ASSERT_TRUE(s_dir->reset(world({}, {"exchangeMDB/EXCH1", "HOST/EXCH1"}))) << s_dir->log();
  plat::ads::test::set_busy_searches(1, "objectClass=computer", 1);
  EXPECT_FALSE(switch_ex2k_users::remove_ex2k_spn("EXCH1", &dcs, &removed));
  // Cleared before the names are looked at, so that no later search is answered as busy.
  plat::ads::test::set_busy_searches(0);
  EXPECT_FALSE(removed);
  EXPECT_EQ(spns("EXCH1"), "HOST/EXCH1,exchangeMDB/EXCH1");
}
