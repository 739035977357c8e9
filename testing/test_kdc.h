// A private Kerberos KDC for one test: its own krb5.conf and kdc.conf in a
// temporary folder, a database made with a random master password, krb5kdc
// in the foreground on 127.0.0.1 at a free port, ended by its pid.
// KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME and the replay cache folder of
// this process point into the folder.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "env_scope.h"
#include "remove_tree.h"
#include "run_program.h"
#include "wait_for.h"

class test_kdc_c {
 public:
  ~test_kdc_c() { stop(); }

  bool start(const std::string& realm) {
    char tmpl[] = "/tmp/test_kdc_XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    _dir = tmpl;
    _realm = realm;
    std::ofstream(_dir + "/kadm5.acl") << "";
    // Until stop: the next test of the process finds the environment as it was.
    _env.clear();
    _env.push_back(std::make_unique<env_scope_c>("KRB5_CONFIG", (_dir + "/krb5.conf").c_str()));
    _env.push_back(std::make_unique<env_scope_c>("KRB5_KDC_PROFILE", (_dir + "/kdc.conf").c_str()));
    _env.push_back(std::make_unique<env_scope_c>("KRB5CCNAME", ("FILE:" + _dir + "/ccache").c_str()));
    _env.push_back(std::make_unique<env_scope_c>("KRB5RCACHEDIR", _dir.c_str()));
    unsigned char r[24];
    if (RAND_bytes(r, sizeof r) != 1) return false;
    std::string master;
    for (unsigned char c : r) master += "0123456789abcdef"[c >> 4], master += "0123456789abcdef"[c & 15];
    if (!write_conf() || !run({"/usr/sbin/kdb5_util", "create", "-s", "-r", realm, "-P", master})) return false;
    // A port free for TCP a moment ago may be taken, for UDP or TCP, by the time
    // the server binds both: it then ends at once, and a few new ports are tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0 && !write_conf()) return false;
      _kdc = ::fork();
      if (_kdc == 0) {
        ::execl("/usr/sbin/krb5kdc", "krb5kdc", "-n", "-r", realm.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (_kdc < 0) return false;
      // Ready when its TCP port answers: on a loaded machine that took over the 5 s
      // this waited before. A server that ended never will.
      bool ended = false;
      ha_test::wait_for([&] {
        ended = ::waitpid(_kdc, nullptr, WNOHANG) == _kdc;
        return ended || port_answers();
      });
      if (!ended) return port_answers();
      _kdc = -1;
    }
    return false;
  }

  bool add_user(const std::string& name, const std::string& password) {
    return kadmin({"addprinc", "-pw", password, name});
  }
  // A random key for the principal, exported to the key table (made 0600 in a 0700 folder).
  bool add_service(const std::string& principal, const std::string& keytab) {
    const std::string dir = keytab.substr(0, keytab.rfind('/'));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    return kadmin({"addprinc", "-randkey", principal}) && kadmin({"ktadd", "-k", keytab, principal}) &&
           ::chmod(keytab.c_str(), 0600) == 0;
  }
  // A ticket in the given cache ("FILE:..."), as a management peer holds one.
  // kinit reads the password from its standard input.
  bool kinit(const std::string& principal, const std::string& password, const std::string& ccache) {
    std::string out;
    return ha_test::run_with_input({"/usr/bin/kinit", principal}, password + "\n", &out, {"KRB5CCNAME=" + ccache}) == 0;
  }

  void stop() {
    if (_kdc > 0) {
      ::kill(_kdc, SIGTERM);
      ::waitpid(_kdc, nullptr, 0);
      _kdc = -1;
    }
    if (!_dir.empty()) {
      ha_test::remove_tree(_dir);
      _dir.clear();
    }
    _env.clear();
  }

  const std::string& dir() const { return _dir; }
  const std::string& realm() const { return _realm; }

 private:
  // krb5.conf and kdc.conf for a new free port.
  bool write_conf() {
    _port = free_port();
    if (!_port) return false;
    const std::string p = std::to_string(_port);
    const std::string& realm = _realm;
    std::ofstream(_dir + "/krb5.conf") << "[libdefaults]\n default_realm = " << realm
                                       << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n rdns = false\n"
                                          " dns_canonicalize_hostname = false\n udp_preference_limit = 1\n"
                                          "[realms]\n "
                                       << realm << " = {\n  kdc = 127.0.0.1:" << p << "\n }\n";
    std::ofstream(_dir + "/kdc.conf") << "[kdcdefaults]\n kdc_ports = " << p << "\n kdc_tcp_ports = " << p
                                      << "\n[realms]\n " << realm << " = {\n  database_name = " << _dir
                                      << "/principal\n  key_stash_file = " << _dir << "/stash\n  acl_file = " << _dir
                                      << "/kadm5.acl\n  kdc_ports = " << p << "\n  kdc_tcp_ports = " << p
                                      << "\n  supported_enctypes = aes256-cts-hmac-sha1-96:normal\n }\n"
                                         "[logging]\n kdc = FILE:"
                                      << _dir << "/kdc.log\n";
    return true;
  }
  static uint16_t free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
    ::close(s);
    return port;
  }
  bool port_answers() const {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(_port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  // One query, each word quoted as kadmin's own parser reads it (a quote doubled).
  bool kadmin(const std::vector<std::string>& words) {
    std::string query;
    for (const std::string& w : words) {
      if (!query.empty()) query += ' ';
      query += '"';
      for (char c : w) query += c == '"' ? std::string("\"\"") : std::string(1, c);
      query += '"';
    }
    return run({"/usr/sbin/kadmin.local", "-r", _realm, "-q", query});
  }
  static bool run(const std::vector<std::string>& argv) { return ha_test::run_program(argv); }

  std::string _dir, _realm;
  std::vector<std::unique_ptr<env_scope_c>> _env;
  uint16_t _port = 0;
  pid_t _kdc = -1;
};
