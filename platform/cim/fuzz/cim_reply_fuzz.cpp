// What another host's cimd answers: the input is the whole byte stream the
// peer sends back (the logon reply, then one reply per request), read by the
// client's connect, query, get and method calls. Whatever it holds, every call
// ends with a code, and an object read is one that parsed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "cim/cim.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"

namespace {

int listener = -1;

void start(const std::string& root) {
  plat::make_dirs(root + "/cim");
  const std::string path = root + "/peer.sock";
  std::ofstream(root + "/cim/hosts.cfg") << "PEER " << path << "\n";
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) std::abort();
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("cim_reply_fuzz");
  if (listener < 0) start(root);
  if (size > 65536) return 0;
  std::thread peer([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The whole answer at once, then whatever the client still sends is read until it closes.
    size_t at = 0;
    while (at < size) {
      const ssize_t w = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
      if (w <= 0) break;
      at += size_t(w);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  {
    std::shared_ptr<cim::services> s;
    if (cim::services::connect("PEER", "fuzz", "Fuzz-password-94", "root/cimv2", &s) == cim::S_OK) {
      if (!s) std::abort();
      std::unique_ptr<cim::enumerator> e;
      if (s->exec_query("SELECT * FROM Win32_Service", &e) == cim::S_OK && e) {
        std::shared_ptr<cim::object> o;
        for (int i = 0; i < 4096 && e->next(&o) == cim::S_OK; ++i)
          if (!o) std::abort();
      }
      std::shared_ptr<cim::object> got;
      if (s->get_object("Win32_Service.Name=\"vmms\"", &got) == cim::S_OK && !got) std::abort();
      std::shared_ptr<cim::object> out;
      s->exec_method("Win32_Service.Name=\"vmms\"", "StopService", nullptr, &out);
    }
  }
  peer.join();
  return 0;
}
