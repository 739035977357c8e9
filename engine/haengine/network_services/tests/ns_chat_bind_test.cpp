#include <chrono>

#include "ns_chat_test_support.h"
#include "platform/win_error.h"

namespace {

// A stub that keeps its input file and its arguments, one a line.
const char* const keeping_stub =
    "d=$(dirname \"$0\")/..; for a in \"$@\"; do echo \"$a\"; done > \"$d/args.txt\"; "
    "eval last=\\${$#}; cp \"$last\" \"$d/input.txt\"; exit 0";

class ns_chat_bind : public ns_chat_fixture {};

TEST_F(ns_chat_bind, two_addresses_give_the_four_lines) {
  ns_chat_c dns("10.9.9.9");
  dns._set_program_dir(program_dir(keeping_stub));
  dns.set_UNIX_api("/keys/ha key.conf");
  ASSERT_EQ(dns._proc_record_use_Bind("node9.ha.test", {0x0A000001u, 0x0A000002u}, {}, nullptr, true, 300), 0);
  EXPECT_EQ(read(_root + "/program/input.txt"),
            "server 10.9.9.9\n"
            "update add node9.ha.test 300 A 10.0.0.1\n"
            "update add node9.ha.test 300 A 10.0.0.2\n"
            "send\n");
  // A key path with a blank is one argument; the input file lies beside the
  // program and is gone after a run that succeeded.
  const std::string args = read(_root + "/program/args.txt");
  EXPECT_EQ(args.substr(0, args.rfind("win_nsupdate_inp.txt.")),
            "-d\n-k\n/keys/ha key.conf\n" + _root + "/program/nsupdate/");
  EXPECT_TRUE(input_files().empty());
  // PTR and CNAME lines.
  ASSERT_EQ(dns._proc_record_use_Bind("node9.ha.test", {}, {0x0A000001u}, nullptr, false, 300), 0);
  EXPECT_EQ(read(_root + "/program/input.txt"),
            "server 10.9.9.9\nupdate delete 1.0.0.10.in-addr.arpa. PTR node9.ha.test\nsend\n");
  ASSERT_EQ(dns._proc_record_use_Bind("node9.ha.test", {}, {}, "www.ha.test", true, 30), 0);
  EXPECT_EQ(read(_root + "/program/input.txt"), "server 10.9.9.9\nupdate add www.ha.test 30 CNAME node9.ha.test\nsend\n");
}

TEST_F(ns_chat_bind, refusals_before_anything_is_written) {
  ns_chat_c dns("10.9.9.9");
  dns._set_program_dir(program_dir(""));
  EXPECT_EQ(dns._proc_record_use_Bind("node9.ha.test", {1}, {}, nullptr, true, 300), ns_chat_c::nsupdate_not_found);
  EXPECT_TRUE(input_files().empty());  // no input file written
  dns._set_program_dir(program_dir(keeping_stub));
  const struct {
    const char* host;
    const char* alias;
    const char* key;
  } cases[] = {{"bad;name", nullptr, ""},
               {"node\nsend", nullptr, ""},
               {"node9.ha.test", "www ha", ""},
               {"node9.ha.test", nullptr, "/keys/a\"b"},
               {"", nullptr, ""}};
  for (const auto& c : cases) {
    dns.set_UNIX_api(c.key);
    EXPECT_EQ(dns._proc_record_use_Bind(c.host, {1}, {}, c.alias, true, 300), ns_chat_c::invalid_input) << c.host;
  }
  EXPECT_FALSE(std::ifstream(_root + "/program/input.txt").good());
}

TEST_F(ns_chat_bind, a_failing_or_hanging_program) {
  ns_chat_c dns("10.9.9.9");
  dns._set_program_dir(program_dir("echo 'update failed: REFUSED' >&2; exit 1"));
  EXPECT_EQ(dns._proc_record_use_Bind("node9.ha.test", {1}, {}, nullptr, true, 300), ns_chat_c::script_aborted);
  utl_stream_c text;
  EXPECT_STREQ(dns.get_error_text(text, ns_chat_c::script_aborted), "DNS update failed, ErrorID=1");
  // A failed update's input stays for inspection: the owner's alone.
  const std::vector<std::string> kept = input_files();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read(kept[0]), "server 10.9.9.9\nupdate add node9.ha.test 300 A 0.0.0.1\nsend\n");
  struct stat st{};
  ASSERT_EQ(::lstat(kept[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  dns._set_program_dir(program_dir("exec sleep 30"));
  dns._set_nsupdate_limit_ms(200);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(dns._proc_record_use_Bind("node9.ha.test", {1}, {}, nullptr, true, 300), ns_chat_c::script_aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(input_files().size(), 2u);  // one kept per failed update
}

// The real program and named: with the key the records are there afterwards.
TEST_F(ns_chat_bind, the_nsupdate_program_signs_with_the_key) {
  named_server_c strict;
  named_server_c::options_s o;
  o.unsigned_update = "none";
  o.records = "old1 300 IN A 10.0.3.9\n";
  ASSERT_TRUE(strict.start(o)) << strict.log();
  use_server(strict);
  ns_chat_c dns("127.0.0.1");
  dns._set_program_dir(built_program_dir());
  dns.set_UNIX_api(strict.key_file().c_str());
  ASSERT_EQ(dns._proc_record_use_Bind("bind1.ha.test", {0x0A000301u, 0x0A000302u}, {}, nullptr, true, 120), 0);
  EXPECT_EQ(strict.dig_ttl("bind1.ha.test", "A"), "120 10.0.3.1\n120 10.0.3.2\n");
  ASSERT_EQ(dns._proc_record_use_Bind("bind1.ha.test", {0x0A000301u}, {}, nullptr, false, 120), 0);
  EXPECT_EQ(strict.dig("1.3.0.10.in-addr.arpa", "PTR"), "bind1.ha.test.\n");
  // Replacing through the public road: the new add before the old delete.
  ASSERT_EQ(dns.replace_A_rec("old1.ha.test", {0x0A000305u}, 60), 0) << strict.log();
  EXPECT_EQ(strict.dig_ttl("old1.ha.test", "A"), "60 10.0.3.5\n");
  // Without the key named refuses, and the API (unsigned) is refused too.
  ns_chat_c unsigned_dns("127.0.0.1");
  unsigned_dns._set_program_dir(built_program_dir());
  const std::vector<std::string> before = input_files(built_program_dir());
  EXPECT_EQ(unsigned_dns._proc_record_use_Bind("bind2.ha.test", {1}, {}, nullptr, true, 60), ns_chat_c::script_aborted);
  // The refused update's input stays beside the program: this test's own removed.
  for (const std::string& f : input_files(built_program_dir()))
    if (std::find(before.begin(), before.end(), f) == before.end()) EXPECT_EQ(std::remove(f.c_str()), 0) << f;
  utl_stream_c text;
  EXPECT_STRNE(unsigned_dns.get_error_text(text, ns_chat_c::script_aborted), "");
  EXPECT_EQ(strict.dig("bind2.ha.test", "A"), "");
}

TEST_F(ns_chat_bind, a_replace_writes_the_adds_before_the_deletes) {
  named_server_c dns_server;
  named_server_c::options_s o;
  o.records = "node8 300 IN A 10.0.0.1\nnode8 300 IN A 10.0.0.7\n";
  ASSERT_TRUE(dns_server.start(o)) << dns_server.log();
  use_server(dns_server);
  ns_chat_c dns("127.0.0.1");
  dns._set_program_dir(program_dir(keeping_stub));
  dns.set_UNIX_api("/keys/k.conf");
  ASSERT_EQ(dns.replace_A_rec("node8.ha.test", {0x0A000005u, 0x0A000007u}, 300), 0);
  const std::string text = read(_root + "/program/input.txt");
  const std::string port = std::to_string(dns_server.port());
  // 10.0.0.7 is both: it is added and not deleted.
  EXPECT_EQ(text, "server 127.0.0.1 " + port +
                      "\nupdate add node8.ha.test 300 A 10.0.0.5\nupdate add node8.ha.test 300 A 10.0.0.7\n"
                      "update delete node8.ha.test A 10.0.0.1\nsend\n");
}

}  // namespace
