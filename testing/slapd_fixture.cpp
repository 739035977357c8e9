/*
 * Runs a private slapd for a test out of a fresh temporary directory. Both ways of starting go
 * through _prepare, which writes the configuration and loads the first entries offline, and then
 * _run, which forks the server and waits until its two ports accept. While it runs, reset swaps
 * the directory's content over LDAP, using the root password and the domain entries that _prepare
 * kept. A positive _pid marks a running server, and _log takes the text when the load, the server
 * or a reset step fails. stop ends the process before it removes the directory.
 */
#include "slapd_fixture.h"

#include "wait_for.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ldap.h>
#include <ldif.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "run_program.h"
#include "wait_for.h"

namespace {

// Binds to port 0 so that the kernel picks a port, and reads the number back. The socket is closed
// again, so the port is not reserved; 0 means that none was found.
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

// The address has to be dotted IPv4: inet_pton turns down a host name, and the answer is then
// false without a connection attempt.
bool accepts(int port, const char* address = "127.0.0.1") {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::inet_pton(AF_INET, address, &a.sin_addr) == 1 &&
                  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(s);
  return ok;
}

// Whether both ports answer at the address inside the network namespace: a thread of
// this process joins it for the two connections.
bool accepts_in(const std::string& netns, const std::string& address, int port, int gc_port) {
  bool ok = false;
  // setns moves only the calling thread, so the rest of the process stays in its own namespace.
  // The immediate join keeps the captured references valid.
  std::thread([&] {
    const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
    ::close(ns);
    ok = joined && accepts(port, address.c_str()) && accepts(gc_port, address.c_str());
  }).join();
  return ok;
}

// Turns "corp.example" into "DC=corp,DC=example": the parts are [0,4) and [5,12), then p becomes
// 13, past the size of 12, and the loop ends. An empty name gives "DC=".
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
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended over their neighbours'
    // bits.
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // The one or two bytes left over are padded to four characters: "M" gives "TQ==", "Ma" gives
  // "TWE=".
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

// The double colon tells an LDIF reader that the value is base64, so NULs, newlines and other raw
// bytes get through.
std::string slapd_server_c::ldif_binary(const std::string& attr, const std::string& bytes) {
  return attr + ":: " + base64(bytes) + "\n";
}

slapd_server_c::~slapd_server_c() { stop(); }

bool slapd_server_c::start(const std::string& dns_domain, const std::string& ldif, const std::string& dns_host) {
  if (!_prepare(dns_domain, ldif, dns_host, false)) return false;
  // Ports free a moment ago may be taken by the time the server binds them: it
  // then exits at once, and a few new ports are tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    _port = free_port();
    // The first probe socket is already closed, so the kernel may offer the same number again; the
    // server needs two different ports to bind both URLs.
    do _gc_port = free_port();
    while (_gc_port == _port);
    const std::string urls = "ldap://127.0.0.1:" + std::to_string(_port) + "/ ldap://127.0.0.1:" +
                             std::to_string(_gc_port) + "/";
    if (_run(urls, "", [&] { return accepts(_port) && accepts(_gc_port); })) return true;
  }
  return false;
}

// The namespace has ports of its own, so the usual LDAP and global catalog numbers can be fixed,
// and there is one attempt with no search for free ports.
bool slapd_server_c::start_in(const std::string& netns, const std::string& address, const std::string& dns_domain,
                              const std::string& ldif, const std::string& dns_host) {
  if (!_prepare(dns_domain, ldif, dns_host, true)) return false;
  _port = 389;
  _gc_port = 3268;
  const std::string urls = "ldap://" + address + ":389/ ldap://" + address + ":3268/";
  return _run(urls, netns, [&] { return accepts_in(netns, address, _port, _gc_port); });
}

bool slapd_server_c::_prepare(const std::string& dns_domain, const std::string& ldif, const std::string& dns_host,
                              bool anonymous_writes) {
  char tmpl[] = "/tmp/slapd_test_XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  // From here on stop has a directory to remove, even when a later step fails.
  _dir = tmpl;
  // Lets stop tell this process from a forked child that holds a copy of the object.
  _owner = ::getpid();
  std::random_device rd;
  const char* chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  _password.clear();
  for (int i = 0; i < 24; ++i) _password += chars[rd() % 62];
  _base = dn_of(dns_domain);
  _root_dn = "CN=admin," + _base;
  ::mkdir((_dir + "/db").c_str(), 0700);
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // slapadd reads the configuration that names it.
  std::ofstream(_dir + "/rootdse.ldif") << "dn:\n"
                                        << "defaultNamingContext: " << _base << "\n"
                                        << "configurationNamingContext: CN=Configuration," << _base << "\n"
                                        << "rootDomainNamingContext: " << _base << "\n"
                                        << "dNSHostName: " << dns_host << "." << dns_domain << "\n"
                                        << "isGlobalCatalogReady: TRUE\n";
  {
    std::ofstream conf(_dir + "/slapd.conf");
    // slapd refuses anonymous updates by default, whatever the access rules grant. This is a
    // global directive, so it stands before the database line.
    if (anonymous_writes) conf << "allow update_anon\n";
    conf << "include /etc/ldap/schema/core.schema\n"
         << "include " << HA_AD_SCHEMA << "\n"
         << "pidfile " << _dir << "/slapd.pid\n"
         << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
         << "rootDSE " << _dir << "/rootdse.ldif\n"
         << "database mdb\nmaxsize 16777216\n"
         // A test server keeps nothing across a crash: no flush per write.
         << "dbnosync\n"
         << "suffix \"" << _base << "\"\n"
         << "rootdn \"" << _root_dn << "\"\n"
         << "rootpw " << _password << "\n"
         << "directory " << _dir << "/db\n";
    // Written ahead of the catch-all rule below: slapd applies the first access clause that
    // matches the entry, so the test's own rules win.
    if (!_access.empty()) conf << _access << "\n";
    // A server in a test's own namespace is written by the hosts' anonymous binds.
    if (anonymous_writes) conf << "access to * by * write\n";
    conf.close();
    ::chmod((_dir + "/slapd.conf").c_str(), 0600);
  }
  // For "corp.example" this is "corp", the value the base entry's own name carries; a name without
  // a dot is taken whole.
  const std::string first = dns_domain.substr(0, dns_domain.find('.'));
  // Kept for reset, which has to recreate these entries. The parent comes first, and the closing
  // blank line lets further records be appended directly.
  _domain_entries = "dn: " + _base + "\nobjectClass: domainDNS\ndc: " + first + "\n\n" + "dn: CN=Users," + _base +
                    "\nobjectClass: container\ncn: Users\n\n";
  std::ofstream(_dir + "/base.ldif") << _domain_entries << ldif << "\n";
  std::string out, err;
  // slapadd writes the database files itself, so it has to finish before the server opens them.
  if (ha_test::run_output({"/usr/sbin/slapadd", "-q", "-f", _dir + "/slapd.conf", "-l", _dir + "/base.ldif"}, &out,
                          &err) != 0) {
    _log = out + err;
    return false;
  }
  return true;
}

bool slapd_server_c::_run(const std::string& urls, const std::string& netns, const std::function<bool()>& up) {
  const std::string conf = _dir + "/slapd.conf", logf = _dir + "/slapd.log";
  _pid = ::fork();
  if (_pid == 0) {
    // A test that dies takes its server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    FILE* f = std::freopen(logf.c_str(), "w", stderr);
    (void)f;
    // With -d, even at level 0, slapd stays in the foreground instead of detaching. _pid is
    // therefore the server itself, and waitpid sees it exit.
    if (netns.empty())
      ::execl("/usr/sbin/slapd", "slapd", "-d", "0", "-f", conf.c_str(), "-h", urls.c_str(), static_cast<char*>(nullptr));
    else
      ::execl("/usr/sbin/ip", "ip", "netns", "exec", netns.c_str(), "/usr/sbin/slapd", "-d", "0", "-f", conf.c_str(),
              "-h", urls.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (_pid < 0) return false;
  // Ready when both listeners accept; a server that exited may be tried again.
  bool ended = false;
  // Ends on either outcome, so a true result alone does not mean the server is up. The exit is
  // checked first because another process holding the ports would also make up() succeed.
  const bool ready = ha_test::wait_for([&] {
    // This call also reaps the child, so once ended is set the pid must not be signalled or waited
    // for again.
    ended = ::waitpid(_pid, nullptr, WNOHANG) == _pid;
    return ended || up();
  });
  if (ready && !ended) return true;
  // Alive but not accepting in time: it has to be gone before another attempt opens the same
  // database.
  if (!ended) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
  _pid = -1;
  std::ifstream in(logf);
  // A text log holds no NUL, so reading up to one takes the whole file.
  std::getline(in, _log, '\0');
  return false;
}

namespace {

// One LDIF record of the fixture's form: "dn: ..." first, then "attr: value" or
// "attr:: base64" lines, no continuation lines.
struct ldif_record_s {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
};

// Appends to out as it goes, so after a failure the records before the bad line are still there.
bool parse_ldif(const std::string& text, std::vector<ldif_record_s>* out, std::string* why) {
  std::istringstream in(text);
  std::string line;
  ldif_record_s rec;
  // Without a dn nothing is stored, so repeated blank lines add no empty records. The call after
  // the loop stores a last record that no blank line follows.
  auto flush = [&] {
    if (!rec.dn.empty()) out->push_back(rec);
    rec = ldif_record_s{};
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    // The parser modifies the line and returns pointers into it, so it gets a terminated copy, and
    // name and value are copied out before that copy goes.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    berval type{}, value{};
    int freeval = 0;
    if (ldif_parse_line2(buf.data(), &type, &value, &freeval) != 0) {
      *why = "unreadable LDIF line: " + line;
      return false;
    }
    const std::string name(type.bv_val, type.bv_len), v(value.bv_val, value.bv_len);
    // Set when the library allocated the value separately instead of pointing into the buffer.
    if (freeval) ber_memfree(value.bv_val);
    if (name == "dn") {
      rec.dn = v;
      continue;
    }
    // Gathers repeated attributes: two "member" lines become one attribute with two values,
    // because an add request may name an attribute only once. Names are compared exactly, case
    // included.
    auto it = std::find_if(rec.attrs.begin(), rec.attrs.end(), [&](const auto& a) { return a.first == name; });
    if (it == rec.attrs.end()) it = rec.attrs.insert(rec.attrs.end(), {name, {}});
    it->second.push_back(v);
  }
  flush();
  return true;
}

}  // namespace

// Replaces all entries and keeps the server running. Deletes and adds are separate operations, so
// a failure among them leaves the directory partly changed.
bool slapd_server_c::reset(const std::string& ldif) {
  // In this process over libldap: an LDAP tool process per step cost more
  // than the server's own start.
  std::vector<ldif_record_s> records;
  if (_pid <= 0) {
    _log = "the server is not running";
    return false;
  }
  // Parsed before the server is touched, so an unreadable line leaves the old entries in place.
  if (!parse_ldif(_domain_entries + ldif, &records, &_log)) return false;
  LDAP* ld = nullptr;
  const std::string uri = "ldap://127.0.0.1:" + std::to_string(_port) + "/";
  if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) {
    _log = "ldap_initialize " + uri + " failed";
    return false;
  }
  // Also releases the connection, so a caller has to return at once and not use ld again.
  auto fail = [&](const std::string& what, int rc) {
    _log = what + ": " + ldap_err2string(rc);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return false;
  };
  const int version = LDAP_VERSION3;
  // Has to precede the bind, which carries the protocol version.
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  berval cred{_password.size(), const_cast<char*>(_password.c_str())};
  int rc = ldap_sasl_bind_s(ld, _root_dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return fail("bind as " + _root_dn, rc);
  // Every entry of the naming context, children before their parents (a
  // child's name is its parent's with one more part in front).
  char no_attrs[] = "1.1";
  // "1.1" asks for no attributes, as only the names are needed.
  char* attrs[] = {no_attrs, nullptr};
  LDAPMessage* res = nullptr;
  rc = ldap_search_ext_s(ld, _base.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", attrs, 1, nullptr, nullptr,
                         nullptr, LDAP_NO_LIMIT, &res);
  std::vector<std::string> dns;
  if (rc == LDAP_SUCCESS) {
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
      char* dn = ldap_get_dn(ld, e);
      if (dn) dns.emplace_back(dn);
      ldap_memfree(dn);
    }
  }
  ldap_msgfree(res);
  // A missing base entry means there is nothing to delete, as after a reset that stopped before
  // its first add; the adds can go ahead.
  if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT) return fail("search below " + _base, rc);
  // Longer names first puts "CN=Users,DC=corp,DC=example" (27 characters) before
  // "DC=corp,DC=example" (18). The server refuses to delete an entry that still has children.
  std::sort(dns.begin(), dns.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& dn : dns)
    if ((rc = ldap_delete_ext_s(ld, dn.c_str(), nullptr, nullptr)) != LDAP_SUCCESS) return fail("delete " + dn, rc);
  // Added in the order of the text, so the caller's LDIF has to name a parent before its children.
  for (ldif_record_s& r : records) {
    std::vector<LDAPMod> mods(r.attrs.size());
    // Sized up front, because the request holds raw pointers into these vectors and into the
    // record's strings; they all have to stay in place until the add returns.
    std::vector<std::vector<berval>> values(r.attrs.size());
    std::vector<std::vector<berval*>> pointers(r.attrs.size());
    std::vector<LDAPMod*> list;
    for (size_t i = 0; i < r.attrs.size(); ++i) {
      for (std::string& v : r.attrs[i].second) values[i].push_back(berval{v.size(), v.data()});
      // A second loop, because growing values[i] in the first could move the elements and leave
      // the pointers stale.
      for (berval& b : values[i]) pointers[i].push_back(&b);
      pointers[i].push_back(nullptr);
      mods[i].mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
      mods[i].mod_type = r.attrs[i].first.data();
      mods[i].mod_bvalues = pointers[i].data();
      list.push_back(&mods[i]);
    }
    list.push_back(nullptr);
    if ((rc = ldap_add_ext_s(ld, r.dn.c_str(), list.data(), nullptr, nullptr)) != LDAP_SUCCESS)
      return fail("add " + r.dn, rc);
  }
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return true;
}

// Can be called again: the pid and directory are cleared once dealt with. Waiting for the exit
// means the server no longer writes to its files when they are removed.
void slapd_server_c::stop() {
  if (_owner != ::getpid()) return;
  if (_pid > 0) {
    ::kill(_pid, SIGTERM);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
  }
  if (!_dir.empty()) {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which matters because the
    // destructor calls stop.
    std::filesystem::remove_all(_dir, ec);
    _dir.clear();
  }
}
