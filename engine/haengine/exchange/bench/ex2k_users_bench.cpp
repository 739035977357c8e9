// Mailbox users moved a second by switch_users (a store of many users read
// from its back-links, each user's three home attributes read and rewritten
// one object at a time) against the same modifications sent by one
// `ldapmodify` batch to the same slapd in the same run; the ratio with the
// machine's load.
//   ex2k_users_bench [users]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "directory/directory.h"
#include "exch_org_ldif.h"
#include "exchange/ex2k_info.h"
#include "exchange/ex2k_users.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "slapd_domain_member.h"
#include "slapd_fixture.h"
#include "utl/stream.h"

namespace {

typedef exch_org_ldif_c org_t;

double ex2k_bench_seconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string ex2k_bench_store(const char* server) {
  return "CN=M1," + org_t::group_dn(server, "First Storage Group");
}
std::string ex2k_bench_mta(const char* server) { return "CN=Microsoft MTA," + org_t::server_dn(server); }
std::string ex2k_bench_legacy(const char* server) {
  return std::string("/o=First Organization/ou=First Administrative Group/cn=Configuration/cn=Servers/cn=") + server;
}
std::string ex2k_bench_user(int i) { return "CN=User " + std::to_string(i) + ",CN=Staff,DC=corp,DC=example"; }

// Users homed on a server's store, as ldapsearch counts them.
int ex2k_bench_homed(const slapd_server_c& dir, const char* server) {
  const std::string cmd = "ldapsearch -x -LLL -o ldif-wrap=no -z 0 -H ldap://127.0.0.1:" + std::to_string(dir.port()) +
                          " -D '" + dir.root_dn() + "' -w '" + dir.password() +
                          "' -b CN=Staff,DC=corp,DC=example '(homeMDB=" + ex2k_bench_store(server) +
                          ")' dn 2>/dev/null | grep -c '^dn:'";
  int n = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%d", &n) != 1) n = -1;
    ::pclose(p);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int users = argc > 1 ? std::atoi(argv[1]) : 5000;
  char tmpl[] = "/tmp/ex2k_users_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  plat::set_host_root(root);

  org_t o;
  o.container("CN=Staff,DC=corp,DC=example");
  for (const char* server : {"EXCH1", "EXCH2"}) {
    std::string lower = server;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    o.server(server, "Version 6.5 (Build 7638.2)", {"ncacn_ip_tcp:" + lower + ".corp.example"},
             {{"msExchResponsibleMTAServer", ex2k_bench_mta(server)}});
    o.information_store(server);
    o.storage_group(server, "First Storage Group", "E00", "C:\\SG1");
    org_t::attrs_t links;
    if (std::string(server) == "EXCH1")
      for (int i = 0; i < users; ++i) links.emplace_back("homeMDBBL", ex2k_bench_user(i));
    o.store(server, "First Storage Group", "M1", true, "C:\\SG1\\m1.edb", links);
    o.entry(org_t::computer_dn(server), "computer", {{"sAMAccountName", std::string(server) + "$"}});
  }
  for (int i = 0; i < users; ++i)
    o.entry(ex2k_bench_user(i), {"user", "msExchMailStorage"},
            {{"homeMDB", ex2k_bench_store("EXCH1")},
             {"homeMTA", ex2k_bench_mta("EXCH1")},
             {"msExchHomeServerName", ex2k_bench_legacy("EXCH1")},
             {"mailNickname", "user" + std::to_string(i)}});
  slapd_server_c dir;
  if (!dir.start("corp.example", o.text())) {
    std::fprintf(stderr, "slapd: %s\n", dir.log().c_str());
    return 1;
  }
  if (!plat::ads::set_host_identity(dir.root_dn(), dir.password()) ||
      !plat::set_domain_config(slapd_domain_member(dir, "EXCH1")))
    return 1;
  ex2k_ad_info_c one, two;
  utl_stream_c err;
  if (!one.init("EXCH1", false, err, nullptr) || !two.init("EXCH2", false, err, nullptr)) {
    std::fprintf(stderr, "init: %s\n", err.c_str() ? err.c_str() : "");
    return 1;
  }

  bool move_names = false;
  auto t = std::chrono::steady_clock::now();
  const bool switched = switch_ex2k_users::switch_users(err, one, two, nullptr, 0, nullptr, &move_names);
  const double ours = ex2k_bench_seconds(t);
  if (!switched || ex2k_bench_homed(dir, "EXCH2") != users) {
    std::fprintf(stderr, "switch_users: %s\n", err.c_str() ? err.c_str() : "");
    return 1;
  }

  // The same three modifications of every user, back to EXCH1, in one batch.
  const std::string batch = root + "/back.ldif";
  {
    std::ofstream out(batch);
    for (int i = 0; i < users; ++i)
      out << "dn: " << ex2k_bench_user(i) << "\nchangetype: modify\nreplace: homeMDB\nhomeMDB: "
          << ex2k_bench_store("EXCH1") << "\n-\nreplace: homeMTA\nhomeMTA: " << ex2k_bench_mta("EXCH1")
          << "\n-\nreplace: msExchHomeServerName\nmsExchHomeServerName: " << ex2k_bench_legacy("EXCH1") << "\n-\n\n";
  }
  const std::string modify = "ldapmodify -x -H ldap://127.0.0.1:" + std::to_string(dir.port()) + " -D '" +
                             dir.root_dn() + "' -w '" + dir.password() + "' -f '" + batch + "' > /dev/null";
  t = std::chrono::steady_clock::now();
  if (std::system(modify.c_str()) != 0) return 1;
  const double batch_s = ex2k_bench_seconds(t);
  if (ex2k_bench_homed(dir, "EXCH1") != users) return 1;

  double load[3] = {};
  getloadavg(load, 3);
  std::printf("users %d, load %.2f %.2f %.2f\n", users, load[0], load[1], load[2]);
  std::printf("ldapmodify batch  %8.3f s  %9.0f users/s  1.00\n", batch_s, users / batch_s);
  std::printf("switch_users      %8.3f s  %9.0f users/s  %.2f\n", ours, users / ours, (users / ours) / (users / batch_s));
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
