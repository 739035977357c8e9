// The time to move a master's identity (two addresses, the name's A records on
// two DNS servers, one CNAME alias) to the replica with release_net_res on the
// master and add_net_res on the replica, against the same moves made by hand in
// a shell in the same run: "ip addr", "arping -U" and "nsupdate -k". Median of
// NET_RES_BENCH_ROUNDS rounds (default 5), each moved over and back; the ratio
// with the machine's load.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ha_world.h"
#include "net_redirection/net_resources_man.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "utl/message.h"
#include "utl/notify_sink.h"

namespace {

using ha_test::ha_world_c;
namespace row = scenario_row;

// A scenario answered from memory, so both the managers and the shell moves work on fixed data. A
// row without a branch here reads as an empty string, so a manager that starts to depend on
// another row needs one added.
class bench_conf_c : public scenario_conf_c {
 public:
  bench_conf_c() : scenario_conf_c(nullptr) {}
  vkf_value_c& get_scenario_data(uint32_t r, vkf_value_c& value) override {
    if (r == row::trafic_redirection_move_ip || r == row::trafic_redirection_switch_alias || r == row::redirect_dns_status)
      value = true;
    else if (r == row::scenario_id) value = 31u;
    else if (r == row::config_mode) value = 1u;
    else if (r == row::redirect_dns_dns_ttl) value = 60u;
    else if (r == row::trafic_redirection_ip_mask) value = ips;
    else if (r == row::redirect_dns_dns_server_ips) value = servers;
    else if (r == row::redirect_dns_master_ip_in_dns) value = master_in_dns;
    else if (r == row::redirect_dns_replica_ip_in_dns) value = replica_in_dns;
    else if (r == row::trafic_redirection_alias_name) value = aliases;
    else if (r == row::trafic_redirection_alias_info) value = "aliases:web,end:";
    else if (r == row::redirect_dns_dns_key_filename) value = key_file.c_str();
    else if (r == row::switchover_master_fq_name) value = "master.ha.test";
    else if (r == row::switchover_replica_fq_name) value = "replica.ha.test";
    else value = "";
    return value;
  }
  // The lists and the key file path are filled by main before the first move, since each read of
  // their rows hands out what they hold at that moment.
  vkf_string_array_c ips, servers, master_in_dns, replica_in_dns, aliases;
  std::string key_file;
};

// Both overloads drop the message, so no delivery cost enters the managers' time. A failing step
// therefore shows up only through the bool its call returns.
class quiet_notifier_c : public notifier_i {
 public:
  void post(int64_t, uint64_t, const char*, const std::vector<std::string>&) override {}
  void post(int64_t, uint64_t, const message_c&) override {}
};

// Takes a copy, so sorting leaves the caller's samples in round order. Five samples give v[2], the
// middle one; four also give v[2], the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The first three fields of /proc/loadavg are the load averages over 1, 5 and 15 minutes.
std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main() {
  // With 0 rounds the loop is skipped, both medians are 0 and the report prints a ratio of 0.00.
  const int rounds = static_cast<int>(ha_bench::env_u64("NET_RES_BENCH_ROUNDS", 5));
  ha_world_c world;
  if (!world.ready()) {
    std::fprintf(stderr, "world: %s\n", world.failure().c_str());
    return 1;
  }
  for (const auto* h : {&world.master, &world.replica}) {
    plat::make_dirs(world.root(*h) + "/services");
    std::ofstream(world.root(*h) + "/services/backend") << "standin\n";
    plat::make_dirs(world.root(*h) + "/cscript");
    std::ofstream(world.root(*h) + "/cscript/pauses");
    // The host root is process-wide, so it has to point at this host before the service calls that
    // follow.
    plat::set_host_root(world.root(*h));
    plat::scm::service_config_s c{"lanmanserver", "lanmanserver", "\"/bin/true\""};
    if (!plat::scm::create_service(c) || !plat::scm::set_start_script("lanmanserver", {}) ||
        !plat::scm::start_service("lanmanserver", {})) {
      std::fprintf(stderr, "no Server service\n");
      return 1;
    }
  }
  plat::set_host_root("");
  bench_conf_c conf;
  for (const char* ip : {"10.50.0.60/255.255.255.0", "10.50.0.61/255.255.255.0"}) conf.ips.add(ip);
  for (const char* s : {ha_world_c::dns_ip, ha_world_c::dns2_ip}) conf.servers.add(s);
  conf.master_in_dns.add("10.50.0.1");
  conf.replica_in_dns.add("10.50.0.2");
  conf.aliases.add("web");
  conf.key_file = world.dns.key_file();
  const auto shell = [&](const ha_world_c::host_t& h, const std::string& c) { return ha_world_c::run(h, c) == 0; };
  // The doubled backslashes leave a literal \n for the shell's printf to turn into line ends, so
  // nsupdate reads a server line, the updates and a send. The updates sit in a double-quoted
  // printf format and must hold no quote, dollar or percent sign.
  const auto batch = [&](const char* server, const std::string& updates) {
    return shell(world.client, "printf \"server " + std::string(server) + "\\n" + updates + "send\\n\" | nsupdate -k \"" +
                                   world.dns.key_file() + "\"");
  };
  // The start: the master holds the addresses, the alias points at it.
  shell(world.master, "ip addr add 10.50.0.60/24 dev eth0; ip addr add 10.50.0.61/24 dev eth0");
  for (const char* s : {ha_world_c::dns_ip, ha_world_c::dns2_ip}) batch(s, "update add web.ha.test 300 CNAME master.ha.test\\n");
  quiet_notifier_c quiet;
  std::vector<double> engine, by_hand, releases;
  // Once false, the remaining moves of the round are short-circuited and the loop ends. Times
  // pushed after a failure are never printed, because main returns 1 first.
  bool ok = true;
  for (int i = 0; i < rounds && ok; ++i) {
    // The engine: over to the replica and back.
    auto t0 = ha_bench::steady::now();
    // The root must name the host whose side is acted on before each call: index 1 goes with the
    // master's root, index 2 with the replica's.
    plat::set_host_root(world.root(world.master));
    ok = ok && net_resources_man_c(nullptr, 0, &quiet).release_net_res(conf, 1, true, false, false);
    // Measured from the same t0 as the whole move, so the release is a part of it: 0.2 s here and
    // 0.5 s in engine leave 0.3 s for the acquisition.
    releases.push_back(ha_bench::seconds_since(t0, ha_bench::steady::now()));
    plat::set_host_root(world.root(world.replica));
    ok = ok && net_resources_man_c(nullptr, 0, &quiet).add_net_res(conf, 2, true, false);
    engine.push_back(ha_bench::seconds_since(t0, ha_bench::steady::now()));
    // The way back is not timed; it returns the identity to the master so that the moves by hand
    // start from the same state.
    ok = ok && net_resources_man_c(nullptr, 0, &quiet).release_net_res(conf, 2, true, false, false);
    plat::set_host_root(world.root(world.master));
    ok = ok && net_resources_man_c(nullptr, 0, &quiet).add_net_res(conf, 1, true, false);
    plat::set_host_root("");
    // The same moves by hand.
    t0 = ha_bench::steady::now();
    ok = ok && shell(world.master, "ip addr del 10.50.0.60/24 dev eth0 && ip addr del 10.50.0.61/24 dev eth0") &&
         shell(world.replica, "ip addr add 10.50.0.60/24 dev eth0 && ip addr add 10.50.0.61/24 dev eth0 && "
                              "arping -q -U -c1 -I eth0 10.50.0.60; arping -q -U -c1 -I eth0 10.50.0.61; true");
    // One send per server carries all four updates as a single request. The deletes come first so
    // that the old address does not stay beside the new one and the alias is free for its new
    // CNAME.
    for (const char* s : {ha_world_c::dns_ip, ha_world_c::dns2_ip})
      ok = ok && batch(s, "update delete master.ha.test A\\nupdate add master.ha.test 60 A 10.50.0.2\\n"
                          "update delete web.ha.test CNAME\\nupdate add web.ha.test 300 CNAME replica.ha.test\\n");
    by_hand.push_back(ha_bench::seconds_since(t0, ha_bench::steady::now()));
    // Also outside the timed span; it must restore the addresses and records the next round's
    // release expects on the master.
    ok = ok && shell(world.replica, "ip addr del 10.50.0.60/24 dev eth0 && ip addr del 10.50.0.61/24 dev eth0") &&
         shell(world.master, "ip addr add 10.50.0.60/24 dev eth0 && ip addr add 10.50.0.61/24 dev eth0");
    for (const char* s : {ha_world_c::dns_ip, ha_world_c::dns2_ip})
      ok = ok && batch(s, "update delete master.ha.test A\\nupdate add master.ha.test 60 A 10.50.0.1\\n"
                          "update delete web.ha.test CNAME\\nupdate add web.ha.test 300 CNAME master.ha.test\\n");
  }
  if (!ok) {
    std::fprintf(stderr, "a move failed\n");
    return 1;
  }
  const double e = median(engine), h = median(by_hand);
  // A ratio above 1 means the managers were slower: 0.3 s against 0.2 s by hand prints 1.50. The
  // load is read after the rounds, so it includes what the bench itself caused.
  std::printf("identity move, %d rounds (median): managers %.3f s (the release %.3f s), by hand %.3f s, ratio %.2f; "
              "load %s\n",
              rounds, e, median(releases), h, h > 0 ? e / h : 0.0, load().c_str());
  return 0;
}
