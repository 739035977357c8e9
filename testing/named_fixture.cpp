#include "named_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <vector>

#include "platform/process.h"
#include "wait_for.h"

namespace {

int free_port() {
  // Free for both protocols: named binds UDP and TCP on it.
  for (int attempt = 0; attempt < 20; ++attempt) {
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
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool udp_free = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(u);
    if (port && udp_free) return port;
  }
  return 0;
}

std::string random_secret() {
  std::random_device rd;
  std::string bytes;
  for (int i = 0; i < 32; ++i) bytes += char(rd() & 0xFF);
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8;
  out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  return out;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s, '\0');
  return s;
}

}  // namespace

named_server_c::~named_server_c() { stop(); }

std::string named_server_c::log() const { return read_all(_dir + "/named.log"); }

bool named_server_c::start(const options_s& options) {
  stop();
  _options = options;
  char tmpl[] = "/tmp/named_test_XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  _dir = tmpl;
  _secret = options.secret.empty() ? random_secret() : options.secret;
  _key_file = _dir + "/ha-key.conf";
  const std::string key_text =
      "key \"" + _key_name + "\" {\n\talgorithm hmac-sha256;\n\tsecret \"" + _secret + "\";\n};\n";
  std::ofstream(_key_file) << key_text;
  ::chmod(_key_file.c_str(), 0600);
  std::ofstream(_dir + "/ha.test.zone") << "$TTL 300\n"
                                        << "@ IN SOA ns1.ha.test. admin.ha.test. ( 1 3600 600 86400 300 )\n"
                                        << "@ IN NS ns1.ha.test.\n"
                                        << "ns1 IN A " << options.listen_address << "\n"
                                        << "fixture IN TXT \"" << _dir << "\"\n"
                                        << options.records << "\n";
  std::ofstream(_dir + "/10.rev.zone") << "$TTL 300\n"
                                       << "@ IN SOA ns1.ha.test. admin.ha.test. ( 1 3600 600 86400 300 )\n"
                                       << "@ IN NS ns1.ha.test.\n"
                                       << options.reverse_records << "\n";
  const std::string allow = options.unsigned_update == "none" ? "" : options.unsigned_update + "; ";
  for (int attempt = 0; attempt < 5; ++attempt) {
    _port = options.netns.empty() ? free_port() : 53;
    {
      std::ofstream conf(_dir + "/named.conf");
      conf << "options {\n"
           << "\tdirectory \"" << _dir << "\";\n"
           << "\tpid-file \"" << _dir << "/named.pid\";\n"
           << "\tsession-keyfile \"" << _dir << "/session.key\";\n"
           << "\tmanaged-keys-directory \"" << _dir << "\";\n"
           << "\tlisten-on port " << _port << " { " << options.listen_address << "; };\n"
           << "\tlisten-on-v6 { none; };\n"
           // Two servers never share a port: with the kernel's port sharing,
           // another test's server would get some of this one's queries.
           << "\treuseport no;\n"
           << "\trecursion no;\n\tnotify no;\n\tdnssec-validation no;\n"
           << "\tallow-query { any; };\n"
           << "};\n"
           << "controls { };\n"
           << key_text
           << "zone \"ha.test\" { type primary; file \"" << _dir << "/ha.test.zone\"; "
           << (options.zone_update.empty() ? "allow-update { key " + _key_name + "; " + allow + "};"
                                           : options.zone_update)
           << " };\n"
           << "zone \"10.in-addr.arpa\" { type primary; file \"" << _dir << "/10.rev.zone\"; allow-update { key "
           << _key_name << "; " << allow << "}; };\n";
    }
    const std::string conf = _dir + "/named.conf", logf = _dir + "/named.log";
    _pid = ::fork();
    if (_pid == 0) {
      // A test that dies takes its server with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      FILE* f = std::freopen(logf.c_str(), "w", stderr);
      (void)f;
      f = std::freopen("/dev/null", "w", stdout);
      if (options.netns.empty())
        ::execl("/usr/sbin/named", "named", "-g", "-4", "-n", "1", "-c", conf.c_str(), static_cast<char*>(nullptr));
      else
        ::execl("/usr/sbin/ip", "ip", "netns", "exec", options.netns.c_str(), "/usr/sbin/named", "-g", "-4", "-n",
                "1", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (_pid < 0) return false;
    // Ready when it answers for its own zone (another server on the port
    // answers with its own folder); one that exited is tried again. Asked once
    // its log says it runs: a dig at every look cost more than the server's start.
    bool ended = false;
    const bool up = ha_test::wait_for([&] {
      ended = ::waitpid(_pid, nullptr, WNOHANG) == _pid;
      if (ended) return true;
      std::ifstream log(logf);
      const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      return text.find(" running\n") != std::string::npos &&
             dig("fixture.ha.test", "TXT").find("\"" + _dir + "\"") != std::string::npos;
    });
    if (up && !ended) return true;
    if (!ended) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
    _pid = -1;
  }
  return false;
}

void named_server_c::stop() {
  if (_pid > 0) {
    ::kill(_pid, SIGTERM);
    if (!ha_test::wait_for([&] { return ::waitpid(_pid, nullptr, WNOHANG) == _pid; })) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }
  _pid = -1;
  if (!_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
    _dir.clear();
  }
}

// dig from an argument vector, no shell: the name reaches it as it is, after
// -q so that not even a leading '-', '+' or '@' makes it an option.
std::string named_server_c::_dig(const std::vector<std::string>& flags, const std::string& name,
                                 const std::string& type) const {
  std::vector<std::string> argv;
  if (!_options.netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", _options.netns};
  argv.push_back("/usr/bin/dig");
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"+time=1", "+tries=2", "-p", std::to_string(_port),
                           "@" + _options.listen_address, "-t", type, "-q", name});
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  std::string out, err;
  if (!p.start(argv, o) || !p.wait(plat::process_c::infinite) || !p.take_output(&out, &err)) return "";
  return out;
}

std::string named_server_c::dig(const std::string& name, const std::string& type) const {
  return _dig({"+short"}, name, type);
}

std::string named_server_c::dig_ttl(const std::string& name, const std::string& type) const {
  const std::string text = _dig({"+noall", "+answer"}, name, type);
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string owner, ttl, cls, t, data;
    if (!(w >> owner >> ttl >> cls >> t >> data)) continue;
    lines.push_back(ttl + " " + data);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}
