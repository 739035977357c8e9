// The receiving side of file transfers as a peer drives it: the input is the byte
// stream of an accepted connection (file frames with descriptions, first, middle and
// last packets, compressed chunks, resends, aborts, commands in between). A receiving
// connection reads it to its end; answers it sends are read and dropped. Received
// files may only appear under the host root, and the connection must end cleanly.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/host_root.h"
#include "transport/file_transfer.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_socket.h"

namespace fs = std::filesystem;

namespace {

class receiving_duplex_c : public zknet_duplex_c {
 public:
  ~receiving_duplex_c() override { disconnect(); }

 protected:
  // The transport names the file; odd file kinds are unpacked as they arrive, so
  // both the plain and the decompressing packet readers see the peer's chunks.
  bool _on_to_be_received_file(tobe_received_file_data_c* record, base_serial_data_c*) override {
    record->decompress = (record->header.app_id & 1) != 0;
    return false;
  }
  uint32_t _get_scenario_id() override { return 7; }
};

// Writes the peer's bytes, then closes its sending side; reads and drops the answers
// until the receiver closes the connection.
void play_peer(int fd, const uint8_t* data, size_t size) {
  size_t sent = 0;
  bool closed_sending = false;
  char sink[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (sent == size && !closed_sending) {
      ::shutdown(fd, SHUT_WR);
      closed_sending = true;
    }
    pollfd pf{fd, short(POLLIN | (closed_sending ? 0 : POLLOUT)), 0};
    if (::poll(&pf, 1, 100) < 0) return;
    if (pf.revents & POLLIN) {
      const ssize_t n = ::read(fd, sink, sizeof sink);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    } else if (pf.revents & (POLLHUP | POLLERR)) {
      return;
    }
    if (!closed_sending && (pf.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string base = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/filerecv.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  const std::string root = base + "/root", outside = base + "/outside";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  fs::create_directories(outside, ec);
  plat::set_host_root(root);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  zknet_n::set_nonblocking(fds[0], true);
  zknet_n::set_nonblocking(fds[1], true);
  {
    std::unique_ptr<receiving_duplex_c> receiver(new receiving_duplex_c);
    {
      std::unique_ptr<zknet_socket_c> socket(new zknet_socket_c(fds[1], 0x7F000001, 1, 0x7F000001, 2, 65536));
      receiver->attach_accepted_socket(socket.get(), true, false, 1, true);
    }
    std::thread peer(play_peer, fds[0], data, size);
    peer.join();
    // The peer is gone: the receiver ends on the closed stream.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((receiver->is_connected() || receiver->receiver_thread_id() != 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (receiver->is_connected() || receiver->receiver_thread_id() != 0) std::abort();
  }
  ::close(fds[0]);
  if (!fs::is_empty(outside, ec)) std::abort();
  for (const auto& e : fs::directory_iterator(base, ec))
    if (e.path().filename() != "root" && e.path().filename() != "outside") std::abort();
  return 0;
}
