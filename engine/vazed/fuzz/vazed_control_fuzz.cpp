// The capture daemon as the engine's side drives it across its sockets: control
// requests (load, unload, instance count) on the filter manager socket, one
// connection each, mixed with requests on the port while it is served. A load
// reads the registry's restart records back, an unload drops the port's
// connections. The volumes attach unmounted (no FUSE). Input: records of a kind
// byte (even: control request; odd: port request, and with bit 1 set the port
// connection hangs up after it), a length (two bytes, little-endian) and the
// request's bytes. Nothing may crash or hang, and nothing may be written
// outside the host root.
// Not 500 inputs a second (about 250 under the sanitizers on a loaded machine):
// each input starts and stops a whole port server (its socket and accepting
// thread, its named events, the registry's restart records), and each request
// is a connection of its own served on a thread of its own. One server for all
// inputs would carry a load's state from one input into the next.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fltlib/fltlib.h"
#include "platform/capture_protocol.h"
#include "platform/host_root.h"
#include "platform/wall_clock.h"
#include "vazed/port_server.h"

namespace fs = std::filesystem;

namespace {

// One control request on a connection of its own, as the filter manager's
// clients send it; the answer is read and dropped.
void control_request(const uint8_t* data, size_t size) {
  const std::string path = plat::filter_manager_socket();
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) std::abort();
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  // An answer that never comes is a hang, reported by the fuzzer's timeout.
  const timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  ::send(fd, data, size, MSG_NOSIGNAL);
  unsigned char answer[16];
  ssize_t got;
  do got = ::recv(fd, answer, sizeof(answer), 0);
  while (got < 0 && errno == EINTR);  // the fuzzer's timer
  if (got != 8) {
    std::fprintf(stderr, "control request of %zu bytes: answer of %zd bytes (%s)\n", size, got, std::strerror(errno));
    std::abort();
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The scratch folder goes with the process.
  static const struct scratch_s {
    scratch_s() {
      const char* tmp = std::getenv("TMPDIR");
      dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vazedctl.XXXXXX";
      if (::mkdtemp(dir.data()) == nullptr) std::abort();
    }
    ~scratch_s() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    std::string dir;
  } scratch;
  const std::string& base = scratch.dir;
  const std::string root = base + "/root", outside = base + "/outside";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root + "/drives/C/data", ec);
  fs::create_directories(root + "/drives/V/spool", ec);
  fs::create_directories(outside, ec);
  std::ofstream(root + "/volumes.cfg") << "C: = drives/C\nVolume{01234567-89ab-cdef-0123-456789abcdef} = drives/V\n";
  plat::set_host_root(root);
  {
    vazed::options_s options;
    options.test_ops = true;
    options.approval_timeout_ms = 0;
    plat::set_wall_clock([] { return int64_t(1700000000000); });  // the stamps of every input
    options.mount = false;
    vazed::port_server_c server(options);
    std::string why;
    if (!server.start(&why)) std::abort();
    plat::filter_port_t port = nullptr;
    static std::vector<unsigned char> out(1 << 16);
    size_t at = 0;
    while (at + 3 <= size) {
      const uint8_t kind = data[at];
      const size_t n = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
      at += 3;
      if (n > size - at) break;
      if ((kind & 1) == 0) {
        // The engine connects to the port again after a load or an unload.
        if (port) plat::FilterClosePort(port);
        port = nullptr;
        control_request(data + at, n);
      } else {
        if (!port && plat::FilterConnectCommunicationPort(plat::capture::port_name, 0, nullptr, 0, nullptr, &port) < 0)
          port = nullptr;
        if (port) {
          uint32_t returned = 0;
          const int32_t hr = plat::FilterSendMessage(port, data + at, static_cast<uint32_t>(n), out.data(),
                                                     static_cast<uint32_t>(out.size()), &returned);
          // A file handle handed over is given back, as the engine does: the descriptor closes.
          uint32_t cls = 0, op = 0;
          if (n >= 8) {
            std::memcpy(&cls, data + at, 4);
            std::memcpy(&op, data + at + 4, 4);
          }
          if (hr >= 0 && returned >= 8 && cls == plat::capture::class_operation &&
              op == plat::capture::op_get_file_handle) {
            unsigned char give_back[16];
            const uint32_t del = plat::capture::op_delete_file_handle;
            std::memcpy(give_back, &cls, 4);
            std::memcpy(give_back + 4, &del, 4);
            std::memcpy(give_back + 8, out.data(), 8);
            plat::FilterSendMessage(port, give_back, sizeof(give_back), nullptr, 0, nullptr);
          }
          if (kind & 2) {
            plat::FilterClosePort(port);
            port = nullptr;
          }
        }
      }
      at += n;
    }
    if (port) plat::FilterClosePort(port);
    server.stop();
  }
  if (!fs::is_empty(outside, ec)) std::abort();
  for (const auto& e : fs::directory_iterator(base, ec))
    if (e.path().filename() != "root" && e.path().filename() != "outside") std::abort();
  return 0;
}
