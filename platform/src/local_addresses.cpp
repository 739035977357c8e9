#include "platform/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/accounts.h"
#include "platform/host_netns.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/socket_error.h"
#include "platform/win_error.h"

namespace plat {
namespace {

void add_once(std::vector<uint32_t>* out, uint32_t ip) {
  if (std::find(out->begin(), out->end(), ip) == out->end()) out->push_back(ip);
}

bool from_file(std::ifstream& in, std::vector<uint32_t>* out) {
  std::string line;
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    const size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    const size_t e = line.find_last_not_of(" \t\r");
    const std::string word = line.substr(b, e - b + 1);
    in_addr a{};
    if (inet_pton(AF_INET, word.c_str(), &a) != 1) {
      set_last_error(ERROR_INVALID_DATA);
      return false;
    }
    add_once(out, ntohl(a.s_addr));
  }
  if (out->empty()) {
    set_last_error(ERROR_INVALID_DATA);
    return false;
  }
  return true;
}

bool by_name(std::vector<uint32_t>* out) {
  std::string name;
  if (!get_computer_name_ex(ComputerNameDnsHostname, &name) || name.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) {
    set_last_error(WSAHOST_NOT_FOUND);
    return false;
  }
  for (addrinfo* p = found; p; p = p->ai_next)
    add_once(out, ntohl(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr));
  freeaddrinfo(found);
  return !out->empty();
}

bool from_interfaces(std::vector<uint32_t>* out) {
  int failed = 0;
  const bool entered = netns::run_in_host_namespace([&] {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      failed = errno ? errno : EIO;
      return;
    }
    for (ifaddrs* i = list; i; i = i->ifa_next)
      if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
        add_once(out, ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    ::freeifaddrs(list);
  });
  if (!entered) failed = errno ? errno : ENOENT;
  if (failed) {
    errno = failed;
    set_last_error_from_errno();
    return false;
  }
  return true;
}

bool from_file_or(std::vector<uint32_t>* addresses, bool (*otherwise)(std::vector<uint32_t>*)) {
  if (!addresses) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::vector<uint32_t> out;
  std::ifstream in(host_path(local_addresses_file_name));
  const bool ok = in ? from_file(in, &out) : otherwise(&out);
  if (ok) *addresses = std::move(out);
  return ok;
}

}  // namespace

bool get_local_ip_addresses(std::vector<uint32_t>* addresses) { return from_file_or(addresses, by_name); }

bool get_interface_ip_addresses(std::vector<uint32_t>* addresses) { return from_file_or(addresses, from_interfaces); }

bool is_ip_present(uint32_t address) {
  std::vector<uint32_t> all;
  return get_local_ip_addresses(&all) && std::find(all.begin(), all.end(), address) != all.end();
}

}  // namespace plat
