// A private LDAP server for one test or one suite: a generated configuration in
// a temporary folder (the directory schema, an mdb database, the rootDSE, a
// random root password), "slapd -h" on two free loopback ports (the second
// serves as the global catalog), stopped by its pid.
//
//   slapd_server_c dir;
//   ASSERT_TRUE(dir.start("corp.example", ldif_text));   // entries below DC=corp,DC=example
//   ... dir.port(), dir.gc_port(), dir.root_dn(), dir.password()
//
// A suite that shares one server gives each test a fresh tree with reset(): the
// whole naming context is deleted and loaded again as start loads it.
//
// start_in runs it inside a network namespace (netns.h) on an address of its
// host, ports 389 and 3268, where the other hosts' anonymous binds may write
// (no password crosses that network in clear); reset() is for the loopback
// server only.
//
//   dir.start_in(world.dns_host.ns, "10.50.0.53", "ha.test", ldif);
//
// set_access before start gives the database access rules in slapd.conf's form
// (a test that needs the server to refuse a write); without it slapd's default
// holds. They never refuse the root DN.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

class slapd_server_c {
 public:
  slapd_server_c() = default;
  ~slapd_server_c();
  slapd_server_c(const slapd_server_c&) = delete;
  slapd_server_c& operator=(const slapd_server_c&) = delete;

  // Loads the domain object, "CN=Users" and the given LDIF, then starts the server.
  bool start(const std::string& dns_domain, const std::string& ldif, const std::string& dns_host = "dc1");
  bool start_in(const std::string& netns, const std::string& address, const std::string& dns_domain,
                const std::string& ldif, const std::string& dns_host = "dc1");
  // Replaces every entry of the running server with the domain object,
  // "CN=Users" and the given LDIF; log() tells why it failed.
  bool reset(const std::string& ldif);
  // Only in the process that started it: a child forked with a copy of the
  // object (a fuzz replay's) leaves the server and its folder alone.
  void stop();
  // "access to ..." lines for the next start; empty: slapd's default.
  void set_access(const std::string& rules) { _access = rules; }

  int port() const { return _port; }
  int gc_port() const { return _gc_port; }
  const std::string& base_dn() const { return _base; }
  const std::string& root_dn() const { return _root_dn; }
  const std::string& password() const { return _password; }
  const std::string& log() const { return _log; }
  pid_t pid() const { return _pid; }

  // "attr:: base64" of a binary value, for LDIF text.
  static std::string ldif_binary(const std::string& attr, const std::string& bytes);

 private:
  // The configuration and the database loaded with the LDIF.
  bool _prepare(const std::string& dns_domain, const std::string& ldif, const std::string& dns_host,
                bool anonymous_writes);
  // The server on urls (inside netns when given), ready when up() says so.
  bool _run(const std::string& urls, const std::string& netns, const std::function<bool()>& up);

  std::string _dir;
  std::string _base;
  std::string _root_dn;
  std::string _password;
  std::string _log;
  std::string _domain_entries;  // the domain object and "CN=Users"
  std::string _access;
  int _port = 0;
  int _gc_port = 0;
  pid_t _pid = -1;
  pid_t _owner = 0;  // the process that made the folder
};
