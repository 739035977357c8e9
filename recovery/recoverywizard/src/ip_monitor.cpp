#include "recoverywizard/ip_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "devinject/netcfg.h"
#include "platform/host_netns.h"
#include "platform/last_error.h"
#include "recoverywizard/context.h"

namespace wizard {

void ConfigureStaticIp() {
  devinject::CDRLog log(u"RECOVERYWIZARD.EXE", u"");
  const UnattendedSettings* s = GetDRContext().GetUnattendedSettings();
  if (!s || s->DHCP != 0) return;
  log.Write(2, 0, u"Configuring static IP...");
  log.Write(2, 0, u"Network Connection: %s", s->ConnectionName);
  log.Write(2, 0, u"Static IP address: %s", s->IPAddress);
  log.Write(2, 0, u"Network mask: %s", s->Mask);
  log.Write(2, 0, u"Network gateway: %s", s->Gateway);
  log.Write(2, 0, u"Preferred DNS Server: %s", s->PreferredDNS);
  log.Write(2, 0, u"Alternate DNS Server: %s", s->AltDNS);
  devinject::CSetIp setter(&log);
  // Both run whatever the first gives; the start goes on either way.
  setter.SetStaticIpByConnectName(s->ConnectionName.c_str(), s->IPAddress.c_str(), s->Mask.c_str(),
                                  s->Gateway.c_str());
  setter.SetStaticDnsByConnectName(s->ConnectionName.c_str(), s->PreferredDNS.c_str(), s->AltDNS.c_str());
}

CIPMonitor::CIPMonitor() : _log(u"", u"") {}

void CIPMonitor::Start() {
  std::lock_guard<std::mutex> l(_lock);
  if (_started) return;
  _started = true;
  _log.Write(2, 0, u"Start IP Monitor");
  // Registered before the thread runs: no change between Start and its first
  // wait goes unseen. The address groups of the host's namespace: every
  // address added, changed or removed arrives as a message.
  _socket = plat::netns::host_socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK, NETLINK_ROUTE);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (_socket < 0 || ::bind(_socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    _log.Write(0, plat::set_last_error_from_errno(), u"Failed to register IP change monitor");
    _close();
    return;
  }
  _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wake < 0) {
    _log.Write(2, plat::set_last_error_from_errno(), u"Failed to create IP Monitor thread");
    _close();
    return;
  }
  try {
    _thread = std::thread([this] { _run(); });
  } catch (const std::system_error& e) {
    _log.Write(2, devinject::DWORD(e.code().value()), u"Failed to create IP Monitor thread");
    _close();
  }
}

void CIPMonitor::_close() {
  if (_socket >= 0) ::close(_socket);
  if (_wake >= 0) ::close(_wake);
  _socket = _wake = -1;
}

void CIPMonitor::Stop() {
  {
    std::lock_guard<std::mutex> l(_lock);
    _stop = true;
    if (_wake >= 0) {
      const uint64_t one = 1;
      (void)!::write(_wake, &one, sizeof one);
    }
  }
  if (_thread.joinable()) _thread.join();
  _close();
}

void CIPMonitor::_run() {
  devinject::CDRLog log(u"RECOVERYWIZARD.EXE", u"");
  const int fd = _socket;
  log.Write(2, 0, u"IP monitor thread enter running state");
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    pollfd p[2] = {{_wake, POLLIN, 0}, {fd, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    {
      std::lock_guard<std::mutex> l(_lock);
      if (_stop) {
        log.Write(2, 0, u"Exiting IP monitor thread");
        break;
      }
    }
    if (r <= 0 || !(p[1].revents & (POLLIN | POLLERR))) continue;
    // What queued since the last wake is one notification, as one signalled
    // registration is.
    bool changed = false, failed = false;
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // An overrun lost messages: it still says the addresses changed.
      if (n < 0 && errno == ENOBUFS) {
        changed = true;
        continue;
      }
      if (n <= 0) {
        failed = true;
        break;
      }
      uint32_t len = uint32_t(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len))
        if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
    }
    if (changed) {
      log.Write(2, 0, u"Received an IP change event");
      GetDRContext().PostCommonEvent(evt_ip_changed);
    }
    if (failed) {
      log.Write(0, plat::set_last_error_from_errno(), u"Failed to register IP change monitor");
      break;
    }
  }
  log.Write(2, 0, u"IP monitor thread returned");
}

}  // namespace wizard
