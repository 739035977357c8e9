#include "sleep_recorder.h"
#include "storage_utilities/ip_man.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_root_fixture.h"
#include "netns.h"
#include "storage_utilities/ping.h"
#include "utl/config.h"
#include "utl/utl_n.h"
#include "wait_for.h"

namespace {

using host_t = ha_test::netns_world_c::host_s;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string golden(const std::string& name) {
  std::ifstream in(std::string(IP_MAN_GOLDEN_DIR) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void expect_same_lines(const std::string& got, const std::string& want) {
  const auto g = split_lines(got), w = split_lines(want);
  for (size_t i = 0; i < std::max(g.size(), w.size()); ++i)
    EXPECT_EQ(i < g.size() ? g[i] : "<none>", i < w.size() ? w[i] : "<none>") << "line " << i + 1;
}

ip_mask_s im(const char* ip, const char* mask) { return {utl_n::string_to_ip(ip), utl_n::string_to_ip(mask)}; }

struct messages_s {
  ptr_list_ct<message_c> list;
  ~messages_s() { list.remove_all(); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (message_c* m = list.first(); m; m = list.next()) out.push_back(m->id());
    return out;
  }
  std::string text(size_t n) {
    size_t i = 0;
    for (message_c* m = list.first(); m; m = list.next(), ++i)
      if (i == n) return m->text();
    return {};
  }
};

}  // namespace

// The scripts for fixed inputs, line by line; "MoveIpByHostIp" reaches the
// script only as an address that reads back unchanged.
TEST(IpManScripts, TheScriptsForFixedInputsAreTheGoldenOnes) {
  struct case_s {
    const char* what;
    const char* primary;  // "MovedIPAsPrimaryIP", null: absent
    const char* host_ip;  // "MoveIpByHostIp", null: absent
    const char* file;
  } cases[] = {
      {"defaults", nullptr, nullptr, "add_defaults.vbs"},
      {"new addresses first, by a host address", "True", "10.62.0.4", "add_primary_by_host.vbs"},
      {"a host address of four characters", "False", "1.2.", "add_defaults.vbs"},
      {"a host address that would end the quotes", nullptr, "10.0.0.1\" & CreateObject(\"x\") & \"", "add_defaults.vbs"},
      {"a host address with a leading zero", nullptr, "10.62.0.04", "add_defaults.vbs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfg_file_c cfg;
    if (c.primary) cfg.add_value("MovedIPAsPrimaryIP", c.primary);
    if (c.host_ip) cfg.add_value("MoveIpByHostIp", c.host_ip);
    value_list_ct<ip_mask_s> ips;
    ips.append(im("10.62.0.50", "255.255.255.0"));
    ips.append(im("192.168.7.9", "255.255.0.0"));
    utl_stream_c text;
    EXPECT_TRUE(ip_man_c()._create_add_script(ips, text));
    expect_same_lines(text.c_str(), golden(c.file));
  }
  value_list_ct<unsigned long> ips;
  ips.append(utl_n::string_to_ip("10.62.0.50"));
  ips.append(utl_n::string_to_ip("10.62.0.51"));
  utl_stream_c text;
  EXPECT_TRUE(ip_man_c()._create_remove_script(ips, text));
  expect_same_lines(text.c_str(), golden("remove.vbs"));
}

// What each output line reports, loud and quiet.
TEST(IpManScripts, TheOutputReaderReportsEachLineByItsCode) {
  struct case_s {
    const char* line;
    std::vector<std::string> loud, quiet;
    const char* param;  // a text the first message carries, or null
  } cases[] = {
      {"0 10.62.0.50", {"ER00427"}, {}, "10.62.0.50"},
      {"  0   10.62.0.50  ", {"ER00427"}, {}, "10.62.0.50"},
      {"1 -2147217406 10.62.0.4,10.62.0.50", {"ER00426"}, {}, "-2147217406"},
      {"1 66 10.62.0.4", {"ER00426"}, {}, "10.62.0.4"},
      {"1 10.62.0.4", {"ER00422"}, {"ER00422"}, "1 10.62.0.4"},
      {"1", {"ER00422"}, {"ER00422"}, nullptr},
      {"2", {"IR00425"}, {"IR00425"}, nullptr},
      {"3 10.62.0.4", {"ER00428"}, {}, "10.62.0.4"},
      {"7 something", {"ER00422"}, {"ER00422"}, "7 something"},
      {"1.5 x", {"ER00422"}, {"ER00422"}, nullptr},
      {"-1 x", {"ER00422"}, {"ER00422"}, nullptr},
      {"no number", {"ER00422"}, {"ER00422"}, "no number"},
      {"", {"ER00422"}, {"ER00422"}, nullptr},
      {"   ", {"ER00422"}, {"ER00422"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    for (const bool quiet : {false, true}) {
      ptr_list_ct<utl_stream_c> lines;
      lines.append(new utl_stream_c(c.line, std::strlen(c.line)));
      messages_s m;
      ip_man_c()._process_script_output("/x/tmp/addIP_1.vbs", lines, m.list, quiet);
      lines.remove_all();
      EXPECT_EQ(m.ids(), quiet ? c.quiet : c.loud) << quiet;
      if (!quiet && c.param) {
        EXPECT_NE(m.text(0).find(c.param), std::string::npos) << m.text(0);
      }
      if (!quiet && m.ids() == std::vector<std::string>{"ER00422"}) {
        EXPECT_NE(m.text(0).find("/x/tmp/addIP_1.vbs"), std::string::npos) << m.text(0);
      }
    }
  }
  // Lines in order, each with its own message.
  ptr_list_ct<utl_stream_c> lines;
  for (const char* l : {"2", "0 10.62.0.50", "bad"}) lines.append(new utl_stream_c(l, std::strlen(l)));
  messages_s m;
  ip_man_c()._process_script_output("s.vbs", lines, m.list, false);
  lines.remove_all();
  EXPECT_EQ(m.ids(), (std::vector<std::string>{"IR00425", "ER00427", "ER00422"}));
}

TEST(IpManScripts, ScriptPathsAreNumberedBelowTheHostRootsTmp) {
  char a[ip_man_c::script_path_size], b[ip_man_c::script_path_size];
  ip_man_c()._create_script_path("addIP", a);
  ip_man_c()._create_script_path("remIP", b);
  const std::string prefix = plat::host_root() + "/tmp/";
  ASSERT_EQ(std::string(a).rfind(prefix + "addIP_", 0), 0u) << a;
  ASSERT_EQ(std::string(b).rfind(prefix + "remIP_", 0), 0u) << b;
  const unsigned long na = std::stoul(a + prefix.size() + 6), nb = std::stoul(b + prefix.size() + 6);
  EXPECT_GT(nb, na);
  EXPECT_EQ(std::string(a).substr(std::string(a).size() - 4), ".vbs");
}

namespace {

// Hosts on one bridge: master, replica and client for the move, a holder of
// two addresses (it refuses echo for the second), a host with two adapters and
// one whose second adapter has no address.
struct ip_net_s {
  ha_test::netns_world_c world;
  host_t master = world.add_host("master", {"10.62.0.1/24"});
  host_t replica = world.add_host("replica", {"10.62.0.2/24"});
  host_t client = world.add_host("client", {"10.62.0.9/24"});
  host_t holder = world.add_host("holder", std::vector<std::string>{"10.62.0.77/24", "10.62.0.78/24"});
  host_t dual = world.add_host("dual", std::vector<std::vector<std::string>>{{"10.62.0.3/24"}, {"10.62.1.3/24"}});
  host_t quad = world.add_host("quad", std::vector<std::vector<std::string>>{{"10.62.0.4/24", "10.62.0.5/24"}, {}});
};

class IpMan : public host_root_fixture {
 protected:
  static void SetUpTestSuite() {
    _net = std::make_unique<ip_net_s>();
    // The holder answers ARP for both addresses but refuses echo to the second,
    // each refusal at once (no rate limit on its ICMP errors).
    ASSERT_EQ(ha_test::netns_world_c::run(
                  _net->holder,
                  "sysctl -qw net.ipv4.icmp_ratelimit=0 && nft add table ip f && nft add chain ip f in \"{ type filter hook input priority 0; }\" && "
                  "nft add rule ip f in ip daddr 10.62.0.78 icmp type echo-request reject"),
              0);
  }
  static void TearDownTestSuite() { _net.reset(); }
  void SetUp() override {
    host_root_fixture::SetUp();
    // The script host records its pauses instead of sleeping; an unanswered ARP
    // request waits 150 ms (answers on the bridge take well under one).
    plat::make_dirs(_root + "/cscript");
    std::ofstream(_root + "/cscript/pauses");
    plat::make_dirs(_root + "/network");
    std::ofstream(_root + "/network/arp.cfg") << "wait_ms = 150\n";
  }
  void be(const host_t& h) { ha_test::netns_world_c::name_for(_root, h); }
  // The IPv4 addresses of an interface in the kernel's order.
  static std::vector<std::string> kernel(const host_t& h, const char* ifname = "eth0") {
    std::vector<std::string> out;
    std::istringstream in(ha_test::netns_world_c::output(
        h, std::string("ip -4 -o addr show dev ") + ifname + " | awk \"{print \\$4}\""));
    for (std::string a; in >> a;) out.push_back(a);
    return out;
  }
  static value_list_ct<ip_mask_s>* list(std::initializer_list<const char*> ips, const char* mask = "255.255.255.0") {
    static value_list_ct<ip_mask_s> l;
    l.clear();
    for (const char* ip : ips) l.append(im(ip, mask));
    return &l;
  }
  std::vector<uint32_t> cscript_pauses() {
    std::ifstream in(_root + "/cscript/pauses");
    std::vector<uint32_t> out;
    for (uint32_t ms; in >> ms;) out.push_back(ms);
    return out;
  }
  static std::string addresses(const host_t& h) {
    return ha_test::netns_world_c::output(h, "ip -4 -o addr show | awk \"{print \\$2, \\$4}\"");
  }
  std::vector<uint32_t> _pauses;
  sleep_recorder_c _no_sleep{[this](uint32_t ms) { _pauses.push_back(ms); }};
  static std::unique_ptr<ip_net_s> _net;
};
std::unique_ptr<ip_net_s> IpMan::_net;

}  // namespace

// The adapters are the namespace's interfaces: which requested addresses are
// here, an adapter without one showing 0.0.0.0, a duplicate listed but not counted.
TEST_F(IpMan, ConfiguredAddressesAreTheKernelsAndADuplicateDoesNotCount) {
  be(_net->quad);
  struct case_s {
    std::vector<const char*> asked;
    int32_t result;
    size_t found;
  } cases[] = {
      {{"10.62.0.4", "10.62.0.5"}, 0, 2},
      {{"10.62.0.4", "10.62.9.9"}, 2, 1},
      {{"10.62.9.9"}, 1, 0},
      {{}, 0, 0},
  };
  for (const auto& c : cases) {
    value_list_ct<unsigned long> ips;
    for (const char* a : c.asked) ips.append(utl_n::string_to_ip(a));
    value_list_ct<ip_mask_s> found;
    bool zero = false;
    EXPECT_EQ(ip_man_c().if_my_ips(ips, &found, &zero), c.result) << c.asked.size();
    EXPECT_EQ(found.num(), c.found);
    EXPECT_TRUE(zero);  // eth1 has no address
  }
  ip_mask_s first;
  value_list_ct<ip_mask_s> found;
  value_list_ct<ip_mask_s> one;
  one.append(im("10.62.0.5", "255.255.255.0"));
  ASSERT_EQ(ip_man_c().if_my_ips(one, &found), 0);
  ASSERT_TRUE(found.first(first));
  EXPECT_EQ(first, im("10.62.0.5", "255.255.255.0"));
  plat::make_dirs(_root + "/network");
  std::ofstream(_root + "/network/duplicates") << "10.62.0.5\n";
  value_list_ct<ip_mask_s> listed;
  EXPECT_EQ(ip_man_c().if_my_ips(one, &listed), 1);
  EXPECT_EQ(listed.num(), 1u);
  EXPECT_FALSE(ip_man_c().if_my_ip(utl_n::string_to_ip("10.62.0.5")));
  EXPECT_TRUE(ip_man_c().if_my_ip(utl_n::string_to_ip("10.62.0.4")));
}

// An address another host holds: with one adapter its ARP answer alone makes
// it taken; with two adapters it must answer echo too. Taken: "IG00415" and no
// adapter changed. An address two hosts hold is a duplicate: listed where it
// is found, not counted as configured.
TEST_F(IpMan, AnAddressAnotherHostHoldsIsTakenByArpOrAlsoByEcho) {
  struct case_s {
    const host_t* host;
    const char* address;
    bool taken;
  } cases[] = {
      {&_net->replica, "10.62.0.77", true},
      {&_net->replica, "10.62.0.78", true},  // one adapter: echo is not asked
      {&_net->dual, "10.62.0.77", true},
      {&_net->dual, "10.62.0.78", false},  // two adapters, no echo: not taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host->ns) + " " + c.address);
    be(*c.host);
    const auto before = kernel(*c.host);
    messages_s m;
    const bool added = ip_man_c().add_ip_addresses(*list({c.address}), m.list, true);
    if (c.taken) {
      EXPECT_FALSE(added);
      EXPECT_EQ(m.ids(), (std::vector<std::string>{"IG00415"}));
      EXPECT_NE(m.text(0).find(c.address), std::string::npos) << m.text(0);
      EXPECT_EQ(kernel(*c.host), before);
      continue;
    }
    // Added, and found a duplicate by its probe.
    EXPECT_TRUE(added) << m.ids().size();
    EXPECT_EQ(kernel(*c.host), (std::vector<std::string>{"10.62.0.3/24", "10.62.0.78/24"}));
    value_list_ct<unsigned long> one;
    one.append(utl_n::string_to_ip(c.address));
    value_list_ct<ip_mask_s> found;
    EXPECT_EQ(ip_man_c().if_my_ips(one, &found), 1);
    EXPECT_EQ(found.num(), 1u);
    std::remove((_root + "/network/duplicates").c_str());
    EXPECT_TRUE(ip_man_c().remove_ip_addresses(*list({c.address}), m.list, false));
    EXPECT_EQ(kernel(*c.host), (std::vector<std::string>{"10.62.0.3/24"}));
  }
  // "AdditionalIPPingTest" set: a one-adapter host asks for echo as well.
  _pauses.clear();
  cfg_file_c cfg;
  cfg.add_value("AdditionalIPPingTest", "True");
  be(_net->replica);
  EXPECT_TRUE(ip_man_c().if_ip_assigned(utl_n::string_to_ip("10.62.0.77")));
  EXPECT_FALSE(ip_man_c().if_ip_assigned(utl_n::string_to_ip("10.62.0.78")));
  // Three attempts, a second between them.
  EXPECT_EQ(std::count(_pauses.begin(), _pauses.end(), 1000u), 2);
  // After a release or a lost holder the short requests still find a holder, with no pause between them.
  for (const ip_probe_s* probe : {&ip_man_c::probe_released, &ip_man_c::probe_lost}) {
    _pauses.clear();
    EXPECT_TRUE(ip_man_c().if_ip_assigned(utl_n::string_to_ip("10.62.0.77"), *probe)) << probe->requests;
    EXPECT_FALSE(ip_man_c().if_ip_assigned(utl_n::string_to_ip("10.62.0.79"), *probe)) << probe->requests;
    EXPECT_TRUE(_pauses.empty()) << probe->requests;
  }
}

// Where the new addresses go and in which order the kernel then lists them.
TEST_F(IpMan, NewAddressesGoToTheirAdapterInTheOrderAsked) {
  struct case_s {
    const char* what;
    const host_t* host;
    const char* primary;  // "MovedIPAsPrimaryIP"
    const char* host_ip;  // "MoveIpByHostIp"
    const char* added;
    const char* ifname;
    std::vector<std::string> after;
  } cases[] = {
      {"after the existing ones", &_net->replica, nullptr, nullptr, "10.62.0.60", "eth0",
       {"10.62.0.2/24", "10.62.0.60/24"}},
      {"as the primary address", &_net->replica, "True", nullptr, "10.62.0.60", "eth0",
       {"10.62.0.60/24", "10.62.0.2/24"}},
      {"to the adapter of the host address across subnets", &_net->dual, nullptr, "10.62.1.3", "10.62.0.61", "eth1",
       {"10.62.1.3/24", "10.62.0.61/24"}},
      {"once to an adapter with two addresses of its subnet", &_net->quad, nullptr, nullptr, "10.62.0.62", "eth0",
       {"10.62.0.4/24", "10.62.0.5/24", "10.62.0.62/24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cfg_file_c cfg;
    if (c.primary) cfg.add_value("MovedIPAsPrimaryIP", c.primary);
    if (c.host_ip) cfg.add_value("MoveIpByHostIp", c.host_ip);
    be(*c.host);
    const auto before = kernel(*c.host, c.ifname);
    messages_s m;
    EXPECT_TRUE(ip_man_c().add_ip_addresses(*list({c.added}), m.list, true));
    EXPECT_TRUE(m.ids().empty()) << m.text(0);
    EXPECT_EQ(kernel(*c.host, c.ifname), c.after);
    EXPECT_TRUE(ip_man_c().if_my_ip(utl_n::string_to_ip(c.added)));
    EXPECT_TRUE(ip_man_c().remove_ip_addresses(*list({c.added}), m.list, false));
    EXPECT_EQ(kernel(*c.host, c.ifname), before);
  }
}

// Failures of the script: an address no adapter takes is undone; the only
// address of an adapter cannot go; an EnableStatic answering 1 asks for a reboot.
TEST_F(IpMan, ScriptFailuresAreReportedAndUndone) {
  be(_net->replica);
  {
    SCOPED_TRACE("an address that fits no adapter");
    messages_s m;
    EXPECT_FALSE(ip_man_c().add_ip_addresses(*list({"10.62.0.63", "10.62.9.9"}), m.list, true));
    EXPECT_EQ(m.ids(), (std::vector<std::string>{"ER00427", "IR00417", "IR00421"}));
    EXPECT_NE(m.text(0).find("10.62.9.9"), std::string::npos) << m.text(0);
    EXPECT_EQ(kernel(_net->replica), (std::vector<std::string>{"10.62.0.2/24"}));
  }
  {
    SCOPED_TRACE("the only address of an adapter");
    messages_s m;
    EXPECT_FALSE(ip_man_c().remove_ip_addresses(*list({"10.62.0.2"}), m.list, false));
    ASSERT_FALSE(m.ids().empty());
    EXPECT_EQ(m.ids()[0], "ER00428");
    EXPECT_NE(m.text(0).find("10.62.0.2"), std::string::npos) << m.text(0);
    EXPECT_EQ(kernel(_net->replica), (std::vector<std::string>{"10.62.0.2/24"}));
    // 21 attempts, five seconds between them.
    EXPECT_EQ(cscript_pauses(), std::vector<uint32_t>(21, 5000));
  }
  {
    SCOPED_TRACE("EnableStatic answering 1");
    std::ofstream(_root + "/network/adapters.cfg") << "[7]\nInterface = eth0\nReturnValue = 1\n";
    messages_s m;
    EXPECT_TRUE(ip_man_c().add_ip_addresses(*list({"10.62.0.64"}), m.list, true));
    EXPECT_EQ(m.ids(), (std::vector<std::string>{"IR00425"}));
    EXPECT_TRUE(ip_man_c().remove_ip_addresses(*list({"10.62.0.64"}), m.list, true));
    EXPECT_EQ(kernel(_net->replica), (std::vector<std::string>{"10.62.0.2/24"}));
    std::remove((_root + "/network/adapters.cfg").c_str());
  }
}

// Already configured: nothing to do, no script. Removing addresses none of
// which is here: true without a script, unless an adapter shows 0.0.0.0.
TEST_F(IpMan, NothingToAddOrRemoveRunsNoScriptButAnEmptyAdapterDoes) {
  const auto scripts_made = [&](const std::function<void()>& f) {
    char before[ip_man_c::script_path_size], after[ip_man_c::script_path_size];
    ip_man_c()._create_script_path("x", before);
    f();
    ip_man_c()._create_script_path("x", after);
    return std::stoul(std::strrchr(after, '_') + 1) - std::stoul(std::strrchr(before, '_') + 1) - 1;
  };
  be(_net->replica);
  messages_s m;
  EXPECT_EQ(scripts_made([&] {
              EXPECT_TRUE(ip_man_c().add_ip_addresses(*list({"10.62.0.2"}), m.list, true));
              EXPECT_TRUE(ip_man_c().add_ip_addresses(*list({}), m.list, true));
              EXPECT_TRUE(ip_man_c().remove_ip_addresses(*list({"10.62.5.5"}), m.list, true));
            }),
            0u);
  be(_net->quad);
  EXPECT_EQ(scripts_made([&] { EXPECT_TRUE(ip_man_c().remove_ip_addresses(*list({"10.62.5.5"}), m.list, true)); }),
            1u);
  EXPECT_TRUE(m.ids().empty());
}

// A script a killed run left behind (its host never ended) is no reason to
// fail a later move that draws the same number: the next number is drawn, and
// neither the file nor a link at its place is touched.
TEST_F(IpMan, ScriptsAKilledRunLeftBehindDoNotStopAMove) {
  be(_net->replica);
  char path[ip_man_c::script_path_size];
  ip_man_c()._create_script_path("addIP", path);
  const std::string prefix = _root + "/tmp/";
  const unsigned long next = std::stoul(path + prefix.size() + 6) + 1;
  plat::make_dirs(_root + "/tmp");
  std::ofstream(_root + "/kept") << "kept";
  for (unsigned long n = next; n < next + 40; ++n)
    for (const char* kind : {"addIP_", "remIP_"}) {
      const std::string leftover = prefix + kind + std::to_string(n) + ".vbs";
      if (n % 2)
        std::ofstream(leftover) << "WScript.Quit 9\n";
      else
        ASSERT_EQ(::symlink((_root + "/kept").c_str(), leftover.c_str()), 0);
    }
  messages_s m;
  EXPECT_TRUE(ip_man_c().add_ip_addresses(*list({"10.62.0.65"}), m.list, true)) << m.text(0);
  EXPECT_EQ(kernel(_net->replica), (std::vector<std::string>{"10.62.0.2/24", "10.62.0.65/24"}));
  EXPECT_TRUE(ip_man_c().remove_ip_addresses(*list({"10.62.0.65"}), m.list, false)) << m.text(0);
  EXPECT_EQ(kernel(_net->replica), (std::vector<std::string>{"10.62.0.2/24"}));
  std::ifstream in(_root + "/kept");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "kept");
  for (unsigned long n = next; n < next + 40; ++n) {
    struct stat st{};
    const std::string leftover = prefix + "addIP_" + std::to_string(n) + ".vbs";
    ASSERT_EQ(::lstat(leftover.c_str(), &st), 0) << leftover;
    EXPECT_EQ(S_ISLNK(st.st_mode), n % 2 == 0) << leftover;
  }
}

// The master's address moves to the replica: gone from the master, on the
// replica, announced, so the client's neighbour entry holds the replica's MAC
// and the client's ping reaches it.
TEST_F(IpMan, AnAddressMovesFromTheMasterToTheReplicaAndTheClientFollows) {
  const host_t &master = _net->master, &replica = _net->replica, &client = _net->client;
  ASSERT_EQ(ha_test::netns_world_c::run(client, "sysctl -qw net.ipv4.neigh.eth0.locktime=0"), 0);
  ASSERT_EQ(ha_test::netns_world_c::run(master, "ip addr add 10.62.0.50/24 dev eth0"), 0);
  be(client);
  EXPECT_TRUE(ping_c()._pr_pack("10.62.0.50", 1, 30));
  const auto neighbour = [&] { return ha_test::netns_world_c::output(client, "ip neigh show 10.62.0.50"); };
  const std::string master_mac = ha_test::netns_world_c::mac(master, "eth0");
  EXPECT_NE(neighbour().find(master_mac), std::string::npos) << neighbour();
  // The client's neighbour table empties per adapter; the next ping learns the entry again.
  ip_man_c()._flush_ARP_cache();
  EXPECT_EQ(neighbour().find("lladdr"), std::string::npos) << neighbour();
  EXPECT_TRUE(ping_c()._pr_pack("10.62.0.50", 1, 30));
  EXPECT_NE(neighbour().find(master_mac), std::string::npos) << neighbour();

  messages_s m;
  be(master);
  EXPECT_TRUE(ip_man_c().remove_ip_addresses(*list({"10.62.0.50"}), m.list, true));
  EXPECT_EQ(kernel(master), (std::vector<std::string>{"10.62.0.1/24"}));
  be(replica);
  EXPECT_TRUE(ip_man_c().add_ip_addresses(*list({"10.62.0.50"}), m.list, true));
  EXPECT_TRUE(m.ids().empty()) << m.text(0);
  EXPECT_EQ(kernel(replica), (std::vector<std::string>{"10.62.0.2/24", "10.62.0.50/24"}));
  const std::string replica_mac = ha_test::netns_world_c::mac(replica, "eth0");
  EXPECT_TRUE(ha_test::wait_for([&] { return neighbour().find(replica_mac) != std::string::npos; })) << neighbour();
  be(client);
  EXPECT_TRUE(ping_c()._pr_pack("10.62.0.50", 1, 30));
  be(replica);
  EXPECT_TRUE(ip_man_c().remove_ip_addresses(*list({"10.62.0.50"}), m.list, false));
}
