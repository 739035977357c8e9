#include "slapd_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace {

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(s);
  return ok;
}

std::string dn_of(const std::string& dns) {
  std::string dn;
  size_t p = 0;
  while (p <= dns.size()) {
    size_t e = dns.find('.', p);
    if (e == std::string::npos) e = dns.size();
    dn += (dn.empty() ? "DC=" : ",DC=") + dns.substr(p, e - p);
    p = e + 1;
  }
  return dn;
}

std::string base64(const std::string& in) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

std::string slapd_server_c::ldif_binary(const std::string& attr, const std::string& bytes) {
  return attr + ":: " + base64(bytes) + "\n";
}

slapd_server_c::~slapd_server_c() { stop(); }

bool slapd_server_c::start(const std::string& dns_domain, const std::string& ldif, const std::string& dns_host) {
  char tmpl[] = "/tmp/slapd_test_XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  _dir = tmpl;
  std::random_device rd;
  const char* chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  _password.clear();
  for (int i = 0; i < 24; ++i) _password += chars[rd() % 62];
  _base = dn_of(dns_domain);
  _root_dn = "CN=admin," + _base;
  _port = free_port();
  do _gc_port = free_port();
  while (_gc_port == _port);
  ::mkdir((_dir + "/db").c_str(), 0700);
  std::ofstream(_dir + "/rootdse.ldif") << "dn:\n"
                                        << "defaultNamingContext: " << _base << "\n"
                                        << "configurationNamingContext: CN=Configuration," << _base << "\n"
                                        << "rootDomainNamingContext: " << _base << "\n"
                                        << "dNSHostName: " << dns_host << "." << dns_domain << "\n"
                                        << "isGlobalCatalogReady: TRUE\n";
  {
    std::ofstream conf(_dir + "/slapd.conf");
    conf << "include /etc/ldap/schema/core.schema\n"
         << "include " << HA_AD_SCHEMA << "\n"
         << "pidfile " << _dir << "/slapd.pid\n"
         << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
         << "rootDSE " << _dir << "/rootdse.ldif\n"
         << "database mdb\nmaxsize 16777216\n"
         << "suffix \"" << _base << "\"\n"
         << "rootdn \"" << _root_dn << "\"\n"
         << "rootpw " << _password << "\n"
         << "directory " << _dir << "/db\n";
    conf.close();
    ::chmod((_dir + "/slapd.conf").c_str(), 0600);
  }
  const std::string first = dns_domain.substr(0, dns_domain.find('.'));
  std::ofstream(_dir + "/base.ldif") << "dn: " << _base << "\nobjectClass: domainDNS\ndc: " << first << "\n\n"
                                     << "dn: CN=Users," << _base << "\nobjectClass: container\ncn: Users\n\n"
                                     << ldif << "\n";
  const std::string add = "slapadd -q -f '" + _dir + "/slapd.conf' -l '" + _dir + "/base.ldif' > '" + _dir +
                          "/slapadd.log' 2>&1";
  if (std::system(add.c_str()) != 0) {
    std::ifstream in(_dir + "/slapadd.log");
    std::getline(in, _log, '\0');
    return false;
  }
  const std::string urls = "ldap://127.0.0.1:" + std::to_string(_port) + "/ ldap://127.0.0.1:" +
                           std::to_string(_gc_port) + "/";
  const std::string conf = _dir + "/slapd.conf", logf = _dir + "/slapd.log";
  _pid = ::fork();
  if (_pid == 0) {
    // A test that dies takes its server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    FILE* f = std::freopen(logf.c_str(), "w", stderr);
    (void)f;
    ::execl("/usr/sbin/slapd", "slapd", "-d", "0", "-f", conf.c_str(), "-h", urls.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (_pid < 0) return false;
  // Ready when both listeners accept; a server that exits early is a failure.
  for (int i = 0; i < 400; ++i) {
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) == _pid) {
      _pid = -1;
      std::ifstream in(logf);
      std::getline(in, _log, '\0');
      return false;
    }
    if (accepts(_port) && accepts(_gc_port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void slapd_server_c::stop() {
  if (_pid > 0) {
    ::kill(_pid, SIGTERM);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
  }
  if (!_dir.empty()) {
    const std::string cmd = "rm -rf '" + _dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
    _dir.clear();
  }
}
