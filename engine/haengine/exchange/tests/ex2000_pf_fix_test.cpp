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
#include "platform/clock.h"
#include "utl/digest.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/string_list.h"

namespace {

const std::string pf_base = "http://EXCH2:80/ExAdmin/Admin/corp.example/";
const std::string pf_root = pf_base + "Public%20Folders/";
const std::string pf_src = "/o=Corp/ou=Site/cn=Configuration/cn=Servers/cn=EXCH1/cn=Microsoft Public MDB";
const std::string pf_trg = "/o=Corp/ou=Site/cn=Configuration/cn=Servers/cn=EXCH2/cn=Microsoft Public MDB";
const std::string pf_other = "/o=Corp/ou=Site/cn=Configuration/cn=Servers/cn=EXCH9/cn=Microsoft Public MDB";

std::string pf_list(const std::vector<std::string>& stores) {
  std::string joined;
  for (const auto& s : stores) joined += s + '\0';
  utl_stream_c out;
  base64_encode_block(joined.data(), joined.size(), out);
  return out.c_str();
}

std::vector<std::string> pf_stores(const std::string& base64) {
  utl_stream_c text(base64.c_str(), base64.size());
  size_t n = base64_c::decoded_size_max(base64.size());
  std::string bytes(n, '\0');
  if (!base64_c::decode(text, bytes.data(), &n)) return {{"undecodable"}};
  bytes.resize(n);
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find('\0', at);
    out.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

class pf_clock_c : public plat::clock_c {
 public:
  int64_t wall_ms() override { return 1'800'000'000'000 + _ms.load(); }
  int64_t mono_ms() override { return _ms.load(); }
  void sleep_until(int64_t deadline_ms) override {
    waits.push_back(deadline_ms - _ms.load());
    _ms.store(deadline_ms);
  }
  std::vector<int64_t> waits;

 private:
  std::atomic<int64_t> _ms{1'000'000};
};

// The public-folder server: folders by permanent URL, children by parent URL.
class pf_server_c : public pf_http_request_i {
 public:
  struct folder_s {
    std::string name;
    std::string url;
    std::string replicas;  // Base64
    std::vector<std::string> children;
  };
  struct request_s {
    std::string method, url, body;
    std::map<std::string, std::string> headers;
    std::string agent;
  };
  struct answer_s {
    long status = 207;
    std::string text;  // replaces the body
  };

  std::string add(const std::string& parent, const std::string& name, const std::vector<std::string>& stores,
                  const std::string& url = "") {
    const std::string u = url.empty() ? pf_base + "-FlatUrlSpace-/" + std::to_string(folders.size() + 1) + "/" : url;
    folders[u] = {name, u, pf_list(stores), {}};
    children[parent].push_back(u);
    return u;
  }
  // The next answers to method on url, before the folder's own.
  void script(const std::string& method, const std::string& url, std::vector<answer_s> answers) {
    auto& q = scripted[method + " " + url];
    q.insert(q.end(), answers.begin(), answers.end());
  }
  std::vector<std::string> of(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& r : log)
      if (r.method == method) out.push_back(r.url);
    return out;
  }

  int32_t SetTimeouts(int32_t, int32_t, int32_t, int32_t) override { return 0; }
  int32_t Open(const std::string& method, const std::string& url, const char* agent) override {
    log.push_back({method, url, "", {}, agent ? agent : ""});
    return 0;
  }
  int32_t SetRequestHeader(const char* name, const char* value) override {
    log.back().headers[name] = value;
    return 0;
  }
  int32_t Send(const std::string& body) override {
    request_s& r = log.back();
    r.body = body;
    ++sends[r.method + " " + r.url];
    bodies.push_back(body);
    auto& q = scripted[r.method + " " + r.url];
    if (!q.empty()) {
      _status = q.front().status;
      _text = q.front().text;
      q.pop_front();
      if (_status != 207 || !_text.empty()) return 0;
    }
    _status = 207;
    _text = _answer(r);
    return 0;
  }
  int32_t get_Status(long* status) override {
    *status = _status;
    return 0;
  }
  int32_t get_StatusText(std::string* text) override {
    *text = _status == 207 ? "Multi-Status" : _status == 503 ? "Service Unavailable" : "";
    return 0;
  }
  int32_t get_ResponseText(std::string* text) override {
    *text = _text;
    return 0;
  }

  std::map<std::string, folder_s> folders;
  std::map<std::string, std::vector<std::string>> children;
  std::map<std::string, std::deque<answer_s>> scripted;
  std::map<std::string, int> sends;
  std::vector<request_s> log;
  std::vector<std::string> bodies;

 private:
  std::string _answer(const request_s& r) {
    if (r.method == "SEARCH") {
      std::string out =
          "<?xml version=\"1.0\"?><a:multistatus xmlns:a=\"DAV:\" xmlns:d=\"http://schemas.microsoft.com/exchange/\" "
          "xmlns:e=\"http://schemas.microsoft.com/mapi/proptag/\">";
      for (const std::string& c : children[r.url]) {
        const folder_s& f = folders[c];
        out += "<a:response><a:href>" + f.url + "</a:href><a:propstat><a:prop><d:permanenturl>" + f.url +
               "</d:permanenturl><e:0x360A000B>" + (children[f.url].empty() ? "0" : "1") +
               "</e:0x360A000B><a:displayname>" + f.name + "</a:displayname></a:prop></a:propstat></a:response>";
      }
      return out + "</a:multistatus>";
    }
    auto f = folders.find(r.url);
    if (f == folders.end()) return "";
    if (r.method == "PROPFIND")
      return "<?xml version=\"1.0\"?><a:multistatus xmlns:a=\"DAV:\" xmlns:d=\"http://schemas.microsoft.com/mapi/"
             "proptag/\"><a:response><a:propstat><a:prop><d:0x66980102>" +
             f->second.replicas + "</d:0x66980102></a:prop></a:propstat></a:response></a:multistatus>";
    if (r.method == "PROPPATCH") {
      const std::string open = "b:dt=\"bin.base64\">", close = "</d:0x66980102>";
      const size_t a = r.body.find(open), b = r.body.find(close);
      if (a != std::string::npos && b != std::string::npos) f->second.replicas = r.body.substr(a + open.size(), b - a - open.size());
      return "<?xml version=\"1.0\"?><a:multistatus xmlns:a=\"DAV:\"/>";
    }
    return "";
  }
  long _status = 207;
  std::string _text;
};

class ex2000_pf_fix_test : public ::testing::Test {
 protected:
  void SetUp() override {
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
    server.add(pf_root, "Up", {pf_src}, pf_base + "../../x/");
  }
  pub_db_pair_s pair() const { return {&_source, &_target}; }
  std::vector<std::string> stores(const std::string& url) { return pf_stores(server.folders[url].replicas); }

  pf_clock_c _clock;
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
    EXPECT_EQ(ex2000_mng::_pf_fix_replica_list(pf_list(c.before), pf_src, pf_trg, &fixed), c.changed);
    if (c.changed) EXPECT_EQ(pf_stores(fixed), c.after);
  }
  std::string fixed;
  EXPECT_FALSE(ex2000_mng::_pf_fix_replica_list("", pf_src, pf_trg, &fixed));
  EXPECT_FALSE(ex2000_mng::_pf_fix_replica_list("====", pf_src, pf_trg, &fixed));
  // A last store without its NUL counts all the same; the result ends in one.
  utl_stream_c unended;
  base64_encode_block(pf_src.data(), pf_src.size(), unended);
  ASSERT_TRUE(ex2000_mng::_pf_fix_replica_list(unended.c_str(), pf_src, pf_trg, &fixed));
  EXPECT_EQ(fixed, pf_list({pf_trg}));
}

TEST(ex2000_pf_fix_lists, bodies_hold_their_values_escaped) {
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
  EXPECT_EQ(server.of("PROPPATCH"), (std::vector<std::string>{_a, _b, _news, _a1}));
  EXPECT_EQ(server.of("SEARCH"), (std::vector<std::string>{pf_root, _a}));
  for (const auto& r : server.log) {
    EXPECT_EQ(r.url.find("elsewhere"), std::string::npos);
    EXPECT_EQ(r.url.find(".."), std::string::npos);
    EXPECT_EQ(r.agent, "Exchange Admin");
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
    server.scripted.clear();
    server.sends.clear();
    server.bodies.clear();
    _clock.waits.clear();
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
  EXPECT_TRUE(folders.empty());
  server.script("SEARCH", pf_root, {{503, ""}});
  utl_stream_c e;
  EXPECT_FALSE(ex2000_mng::_fix_replicas_from_root(pf_root.c_str(), server, folders, e, false));
  server.script("SEARCH", _a, {{503, ""}});
  ASSERT_TRUE(ex2000_mng::_fix_replicas_from_root(pf_root.c_str(), server, folders, e, false));
  EXPECT_EQ(server.sends["SEARCH " + _a], 2);
  EXPECT_EQ(folders.size(), 4u);
}
