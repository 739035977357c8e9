// The public-folder replica repair over WebDAV against a public-folder
// server of the test's own (a tree of folders with their replica lists,
// answers scripted per request, every request recorded).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exchange/ex2000_mu.h"
#include "pf_server_double.h"
#include "webdav_peer.h"
#include "platform/clock.h"
#include "utl/digest.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/string_list.h"

namespace {

// The folder URLs the tests build start with this prefix, except the one that leads elsewhere. The
// ".." case starts with it too, so a bare prefix test on the URL would not tell that case apart.
const std::string pf_base = "http://EXCH2:80/ExAdmin/Admin/corp.example/";
const std::string pf_root = pf_base + "Public%20Folders/";
// The store a repair takes out of the lists and the store it puts in. The third, pf_other, is
// neither, and must come through each repair untouched.
const std::string pf_src = "/o=Corp/ou=Site/cn=Configuration/cn=Servers/cn=EXCH1/cn=Microsoft Public MDB";
const std::string pf_trg = "/o=Corp/ou=Site/cn=Configuration/cn=Servers/cn=EXCH2/cn=Microsoft Public MDB";
const std::string pf_other = "/o=Corp/ou=Site/cn=Configuration/cn=Servers/cn=EXCH9/cn=Microsoft Public MDB";

// A clock that moves only when slept on. Waits of several seconds finish at once, and their
// lengths can be checked exactly.
class pf_clock_c : public plat::clock_c {
 public:
  int64_t wall_ms() override { return 1'800'000'000'000 + _ms.load(); }
  int64_t mono_ms() override { return _ms.load(); }
  void sleep_until(int64_t deadline_ms) override {
    // Records the wait relative to the current time, before the clock jumps to the deadline. From
    // 1,000,000 a deadline of 1,005,000 is noted as 5000, and the next wait is measured from
    // 1,005,000.
    waits.push_back(deadline_ms - _ms.load());
    _ms.store(deadline_ms);
  }
  std::vector<int64_t> waits;

 private:
  std::atomic<int64_t> _ms{1'000'000};
};

// A fresh tree for each test: A with its child A1, then B, C and the newsgroups folder directly
// below the root. Between them the lists cover the source with another store, the source with the
// target, the source alone, and no source.
class ex2000_pf_fix_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The message file has to be loaded first, because tests compare errors with the texts
    // message_c gives. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    _source.legacy_exchange_dn = pf_src;
    _target.legacy_exchange_dn = pf_trg;
    _a = server.add(pf_root, "A", {pf_src, pf_other});
    _a1 = server.add(_a, "A1", {pf_other, pf_src});
    _b = server.add(pf_root, "B", {pf_src, pf_trg});
    _c = server.add(pf_root, "C", {pf_other});
    _news = server.add(pf_root, "Internet Newsgroups", {pf_src});
    // A folder whose URL leads elsewhere is never asked.
    server.add(pf_root, "Away", {pf_src}, "http://elsewhere.example/x/");
    // Begins with the admin prefix, but its dot segments climb to /ExAdmin/x/, outside the
    // domain's own folder.
    server.add(pf_root, "Up", {pf_src}, pf_base + "../../x/");
  }
  // Holds pointers into the fixture, so the pair must not outlive the test.
  pub_db_pair_s pair() const { return {&_source, &_target}; }
  std::vector<std::string> stores(const std::string& url) { return pf_stores(server.folders[url].replicas); }

  pf_clock_c _clock;
  // Declared after _clock because it refers to it: members are destroyed in reverse order, so the
  // scope ends while the clock still exists.
  plat::clock_scope_c _installed{_clock};
  pf_server_c server;
  e2k_mdb_c _source, _target;
  std::string _a, _a1, _b, _c, _news;
  utl_stream_c err;
};

}  // namespace

TEST(ex2000_pf_fix_lists, the_source_store_replaced_or_dropped) {
  struct case_s {
    const char* what;
    std::vector<std::string> before;
    bool changed;
    // Compared only when a change is expected, so the unchanged case leaves it empty.
    std::vector<std::string> after;
  } cases[] = {
      {"source and another", {pf_src, pf_other}, true, {pf_trg, pf_other}},
      {"source and target", {pf_src, pf_trg}, true, {pf_trg}},
      {"target first", {pf_trg, pf_src, pf_other}, true, {pf_trg, pf_other}},
      {"without the source", {pf_other, pf_trg}, false, {}},
      {"another case", {"/O=CORP/OU=SITE/CN=CONFIGURATION/CN=SERVERS/CN=EXCH1/CN=MICROSOFT PUBLIC MDB"}, true, {pf_trg}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::string fixed;
    // The target takes the source's place in the order: {source, other} becomes {target, other}.
    // Where the target is already listed the source is just dropped, so {target, source, other}
    // gives {target, other} and no store appears twice. Names match without regard to case.
    EXPECT_EQ(ex2000_mng::_pf_fix_replica_list(pf_list(c.before), pf_src, pf_trg, &fixed), c.changed);
    if (c.changed) EXPECT_EQ(pf_stores(fixed), c.after);
  }
  std::string fixed;
  // An empty list and one of padding alone hold no store, so they report no change rather than a
  // list with just the target.
  EXPECT_FALSE(ex2000_mng::_pf_fix_replica_list("", pf_src, pf_trg, &fixed));
  EXPECT_FALSE(ex2000_mng::_pf_fix_replica_list("====", pf_src, pf_trg, &fixed));
  // A last store without its NUL counts all the same; the result ends in one.
  utl_stream_c unended;
  // Encodes size() bytes, which leaves out the terminating NUL.
  base64_encode_block(pf_src.data(), pf_src.size(), unended);
  ASSERT_TRUE(ex2000_mng::_pf_fix_replica_list(unended.c_str(), pf_src, pf_trg, &fixed));
  EXPECT_EQ(fixed, pf_list({pf_trg}));
}

TEST(ex2000_pf_fix_lists, bodies_hold_their_values_escaped) {
  // The URL sits inside double quotes, within a single-quoted scope, within XML. A raw double
  // quote would end the URL and a raw single quote the scope, so they become %22 and %27, while
  // the ampersand becomes an XML entity.
  EXPECT_EQ(ex2000_mng::_pf_search_body("http://h/a\"b'c&d/"),
            "<?xml version=\"1.0\" ?><searchrequest xmlns=\"DAV:\"><sql>SELECT "
            "\"http://schemas.microsoft.com/exchange/permanenturl\", "
            "\"http://schemas.microsoft.com/mapi/proptag/0x360A000B\", \"DAV:displayname\" FROM SCOPE( "
            "'SHALLOW TRAVERSAL OF \"http://h/a%22b%27c&amp;d/\" ') WHERE \"DAV:isfolder\" = TRUE</sql></searchrequest>");
  EXPECT_NE(ex2000_mng::_pf_proppatch_body("QUJD").find("<d:0x66980102 b:dt=\"bin.base64\">QUJD</d:0x66980102>"),
            std::string::npos);
  ex2000_mng::pub_folder_list_t folders;
  EXPECT_FALSE(ex2000_mng::_pf_parse_search("not xml", folders));
  std::string base64;
  // An answer without a replica property is a success with an empty list, unlike text that is not
  // XML. The empty list then counts as unchanged in _pf_fix_replica_list.
  EXPECT_TRUE(ex2000_mng::_pf_parse_replicas("<a:multistatus/>", &base64));
  EXPECT_EQ(base64, "");
}

TEST_F(ex2000_pf_fix_test, fix_mode_writes_only_the_lists_that_name_the_source) {
  ex2000_mng::pub_folder_list_t folders;
  ASSERT_TRUE(ex2000_mng::_fix_replicas_from_root(pf_root.c_str(), server, folders, err, true)) << err.c_str();
  ASSERT_TRUE(ex2000_mng::_patch_replicas_list(server, folders, pair(), err, false, true, nullptr));
  EXPECT_EQ(stores(_a), (std::vector<std::string>{pf_trg, pf_other}));
  EXPECT_EQ(stores(_a1), (std::vector<std::string>{pf_other, pf_trg}));
  EXPECT_EQ(stores(_b), (std::vector<std::string>{pf_trg}));
  EXPECT_EQ(stores(_news), (std::vector<std::string>{pf_trg}));  // kept in fix mode
  // Folders are handled level by level: the root's children first, then A1, found by searching A.
  // C is missing because its list does not name the source.
  EXPECT_EQ(server.of("PROPPATCH"), (std::vector<std::string>{_a, _b, _news, _a1}));
  // B, C and the newsgroups folder have no children and are not searched.
  EXPECT_EQ(server.of("SEARCH"), (std::vector<std::string>{pf_root, _a}));
  for (const auto& r : server.log) {
    EXPECT_EQ(r.url.find("elsewhere"), std::string::npos);
    EXPECT_EQ(r.url.find(".."), std::string::npos);
    EXPECT_EQ(r.agent, "Exchange Admin");
    // Compares the whole map, so an extra header on any request, whatever its method, fails as
    // well as a missing one.
    EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"Content-Type", "text/xml"}, {"depth", "0"},
                                                              {"translate", "f"}}));
  }
  EXPECT_STREQ(err.c_str(), "");
}

TEST_F(ex2000_pf_fix_test, check_mode_lists_the_folders_and_writes_nothing) {
  ex2000_mng::pub_folder_list_t folders;
  ASSERT_TRUE(ex2000_mng::_fix_replicas_from_root(pf_root.c_str(), server, folders, err, false));
  ptr_string_list_c to_fix;
  ASSERT_TRUE(ex2000_mng::_patch_replicas_list(server, folders, pair(), err, false, false, &to_fix));
  EXPECT_TRUE(server.of("PROPPATCH").empty());
  std::vector<std::string> names;
  for (const auto& f : folders) names.push_back(f->name.c_str());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "A1"}));  // no top "Internet Newsgroups"
  // A, B and A1 name the source; C does not.
  EXPECT_EQ(to_fix.num(), 3u);
  EXPECT_EQ(stores(_a), (std::vector<std::string>{pf_src, pf_other}));
}

// Busy answers: sent again 5 s later with the same body, five times at most;
// a status up to 300 counts, above it fails with the status.
TEST_F(ex2000_pf_fix_test, busy_answers_are_sent_again_and_statuses_above_300_fail) {
  struct case_s {
    const char* what;
    std::vector<pf_server_c::answer_s> answers;
    bool retry;
    bool ok;
    // One more than the waits: the first send, then one after each pause. Six busy answers thus
    // mean 6 sends and 5 waits, and the seventh scripted answer stays unused.
    size_t sends;
    std::vector<int64_t> waits;
    const char* err;
  } cases[] = {
      {"503 twice", {{503, ""}, {503, ""}}, true, true, 3, {5000, 5000}, ""},
      {"400 then 300", {{400, ""}, {300, "<a:multistatus xmlns:a=\"DAV:\"/>"}}, true, true, 2, {5000}, ""},
      {"503 without retry", {{503, ""}}, false, false, 1, {}, "SF00055 Service Unavailable 503"},
      {"301 is not followed", {{301, "<html/>"}}, true, false, 1, {}, "SF00055 IG00387 301"},
      {"busy six times", std::vector<pf_server_c::answer_s>(7, {503, ""}), true, false, 6,
       {5000, 5000, 5000, 5000, 5000}, "SF00055 Service Unavailable 503"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one server and one clock, so counts, bodies and leftover answers of the
    // previous case must go. The time itself may run on, since waits are stored as differences.
    server.scripted.clear();
    server.sends.clear();
    server.bodies.clear();
    _clock.waits.clear();
    // Answers are used up in order. After "503 twice" the third send gets the server's regular
    // answer and succeeds.
    server.script("PROPFIND", _a, c.answers);
    utl_stream_c e;
    ASSERT_TRUE(ex2000_mng::_open_url(server, _a.c_str(), "PROPFIND", e));
    EXPECT_EQ(ex2000_mng::_send_request(server, "<body/>", e, c.retry), c.ok);
    EXPECT_EQ(server.sends["PROPFIND " + _a], static_cast<int>(c.sends));
    EXPECT_EQ(server.bodies, std::vector<std::string>(c.sends, "<body/>"));
    EXPECT_EQ(_clock.waits, c.waits);
    std::string expected = c.err;
    if (!expected.empty()) {
      // The message's texts, as the message file gives them.
      message_c m("SF00055");
      // The 301 case expects the text of IG00387 where the 503 cases expect a reason phrase; the
      // status number follows in both.
      const bool plain = expected.find("IG00387") != std::string::npos;
      message_c none("IG00387");
      m << (plain ? none.text() : "Service Unavailable") << (plain ? "301" : "503");
      expected = m.text();
    }
    EXPECT_STREQ(e.c_str(), expected.c_str());
  }
}

// A root whose search answer is not XML fails; the next root is then tried
// by the caller. The searches below a root are sent again when busy, the
// root's own only in fix mode.
TEST_F(ex2000_pf_fix_test, a_root_answering_no_xml_fails_and_busy_searches_below_it_are_repeated) {
  ex2000_mng::pub_folder_list_t folders;
  server.script("SEARCH", pf_root, {{207, "<html>busy"}});
  EXPECT_FALSE(ex2000_mng::_fix_replicas_from_root(pf_root.c_str(), server, folders, err, true));
  message_c not_xml("SF00057");
  EXPECT_STREQ(err.c_str(), not_xml.text());
  // A failed root leaves nothing behind, so the same list can be handed to the next attempt.
  EXPECT_TRUE(folders.empty());
  // Only one busy answer is scripted. Had the root's search been repeated, the second send would
  // have succeeded, so the failure shows it was sent once.
  server.script("SEARCH", pf_root, {{503, ""}});
  utl_stream_c e;
  EXPECT_FALSE(ex2000_mng::_fix_replicas_from_root(pf_root.c_str(), server, folders, e, false));
  server.script("SEARCH", _a, {{503, ""}});
  ASSERT_TRUE(ex2000_mng::_fix_replicas_from_root(pf_root.c_str(), server, folders, e, false));
  EXPECT_EQ(server.sends["SEARCH " + _a], 2);
  // A, B, C and A1; check mode leaves out the newsgroups folder.
  EXPECT_EQ(folders.size(), 4u);
}

// The same over HTTP against the scripted WebDAV server: the lists written,
// busy answers sent again on the clock, a redirect not followed, an answer
// that is not XML.
TEST_F(ex2000_pf_fix_test, replica_lists_repaired_over_http) {
  webdav_peer_c peer;
  ASSERT_TRUE(peer.start("{}")) << peer.failure();
  const std::string admin = "/ExAdmin/Admin/corp.example/";
  const std::string root = admin + "Public%20Folders/";
  // Builds one folder as JSON by plain concatenation. The base64 list needs no escaping, but a
  // name with a quote or backslash would break the document.
  auto folder = [&](int n, const char* name, const std::string& parent, const std::vector<std::string>& stores) {
    return "{\"url\": \"" + peer.url(admin + "-FlatUrlSpace-/" + std::to_string(n) + "/") + "\", \"name\": \"" + name +
           "\", \"parent\": \"" + parent + "\", \"replicas\": \"" + pf_list(stores) + "\"}";
  };
  // The path of folder 1's URL, serving both as A1's parent and as the key of the scripted
  // PROPFIND answers, so it must match what folder() builds for n = 1.
  const std::string flat1 = admin + "-FlatUrlSpace-/1/";
  peer.set_tree("{\"folders\": [" + folder(1, "A", root, {pf_src, pf_other}) + ", " +
                folder(2, "B", root, {pf_src, pf_trg}) + ", " + folder(3, "C", root, {pf_other}) + ", " +
                folder(4, "A1", flat1, {pf_src}) + "], \"script\": {\"PROPFIND " + flat1 +
                "\": [{\"status\": 503}, {\"status\": 503}]}}");
  auto request = ex2000_mng::_pf_make_request();
  ASSERT_TRUE(request);
  ex2000_mng::pub_folder_list_t folders;
  ASSERT_TRUE(ex2000_mng::_fix_replicas_from_root(peer.url(root).c_str(), *request, folders, err, true)) << err.c_str();
  ASSERT_EQ(folders.size(), 4u);
  ASSERT_TRUE(ex2000_mng::_patch_replicas_list(*request, folders, pair(), err, false, true, nullptr));
  const std::string tree = peer.tree();
  // A ends with target and other, B and A1 with the target alone, and C keeps its list.
  for (const std::string& list : {pf_list({pf_trg, pf_other}), pf_list({pf_trg}), pf_list({pf_other})})
    EXPECT_NE(tree.find("\"" + list + "\""), std::string::npos) << list;
  // A1 began with exactly this list. B alone would satisfy the search for the target-only list
  // above, so this check is what shows A1 was rewritten.
  EXPECT_EQ(tree.find(pf_list({pf_src})), std::string::npos);
  EXPECT_EQ(_clock.waits, (std::vector<int64_t>{5000, 5000}));
  const std::string log = peer.requests();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  // Two busy answers and the one that succeeds.
  EXPECT_EQ(count("\"PROPFIND\", \"path\": \"" + flat1 + "\""), 3u);
  std::string propfind;  // as the log's JSON holds it
  // Only quotes are escaped, so the comparison works as long as the body holds no backslash or
  // control character.
  for (char c : ex2000_mng::_pf_propfind_body()) propfind += c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_EQ(count(propfind), count("\"PROPFIND\""));  // the same body each time
  EXPECT_EQ(count("\"PROPPATCH\""), 3u);  // not C
  EXPECT_EQ(count("\"user-agent\": \"Exchange Admin\""), log.empty() ? 0u : count("\"method\""));
  EXPECT_EQ(count("\"translate\": \"f\""), count("\"method\""));
  EXPECT_EQ(count("\"content-type\": \"text/xml\""), count("\"method\""));

  // A redirect of the root is a failure (SF00055), its target never asked;
  // an answer that is not XML fails with SF00057.
  peer.set_tree("{\"script\": {\"SEARCH " + root + "\": [{\"status\": 301, \"reason\": \"Moved\", \"location\": \"" +
                peer.url("/elsewhere/") + "\"}, {\"status\": 207, \"body\": \"<html>\"}]}}");
  peer.clear_requests();
  ex2000_mng::pub_folder_list_t none;
  // One stream per call, so each message can be compared on its own.
  utl_stream_c moved, not_xml;
  EXPECT_FALSE(ex2000_mng::_fix_replicas_from_root(peer.url(root).c_str(), *request, none, moved, true));
  message_c sf55("SF00055");
  sf55 << "Moved" << "301";
  EXPECT_STREQ(moved.c_str(), sf55.text());
  // The same call takes the second scripted answer. It is still there because the 301 was not sent
  // again, even in fix mode.
  EXPECT_FALSE(ex2000_mng::_fix_replicas_from_root(peer.url(root).c_str(), *request, none, not_xml, true));
  EXPECT_STREQ(not_xml.c_str(), message_c("SF00057").text());
  EXPECT_EQ(peer.requests().find("elsewhere"), std::string::npos);
}
