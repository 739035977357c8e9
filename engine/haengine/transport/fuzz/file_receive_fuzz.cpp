// The receiving side of file transfers as a peer drives it: the input is the byte
// stream of an accepted connection (file frames with descriptions, first, middle and
// last packets, compressed chunks, resends, aborts, commands in between). A receiving
// connection reads it to its end; answers it sends are read and dropped. Received
// files may only appear under the host root, and the connection must end cleanly.
// Not 500 inputs a second (about 400 under the sanitizers on a loaded machine):
// each input is a real connection over a socket pair, read by a receiver
// thread of its own or by the transport's pool while the peer writes from
// another thread, with the received files on disk; it ends only when those
// threads have.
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

#include "fuzz_peer.h"
#include "platform/host_root.h"
#include "transport/zknet_socket.h"

namespace fs = std::filesystem;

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
  const int threads = fuzz_peer_n::thread_count();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  zknet_n::set_nonblocking(fds[0], true);
  zknet_n::set_nonblocking(fds[1], true);
  {
    std::unique_ptr<fuzz_peer_n::file_receiver_c> receiver(new fuzz_peer_n::file_receiver_c);
    {
      std::unique_ptr<zknet_socket_c> socket(new zknet_socket_c(fds[1], 0x7F000001, 1, 0x7F000001, 2, 65536));
      // Inputs of even length are read on a thread of the connection's own,
      // odd ones by runs of the transport's pool that never wait for bytes.
      receiver->attach_accepted_socket(socket.get(), size % 2 == 0, false, 1, true);
    }
    std::thread peer(fuzz_peer_n::play_peer, fds[0], data, size);
    peer.join();
    // The peer is gone: the receiver ends on the closed stream.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((receiver->is_connected() || receiver->receiver_thread_id() != 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (receiver->is_connected() || receiver->receiver_thread_id() != 0) std::abort();
  }
  ::close(fds[0]);
  fuzz_peer_n::wait_for_threads(threads);
  if (!fs::is_empty(outside, ec)) std::abort();
  for (const auto& e : fs::directory_iterator(base, ec))
    if (e.path().filename() != "root" && e.path().filename() != "outside") std::abort();
  return 0;
}
