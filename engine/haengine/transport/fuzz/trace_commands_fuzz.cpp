// The diagnostic connections of the engine port as a local peer drives them, after
// the greeting: a stream of frames (commands, their acknowledgements, files the
// receiver refuses). First byte even: a trace-control connection, whose commands run
// the trace processor; odd: a runtime-information connection. The rest is the peer's
// bytes; answers are read and dropped. Nothing may crash, the connection must end
// cleanly, and nothing may change outside the run's own folder.
// Not 500 inputs a second (about 450 under the sanitizers on a loaded machine):
// each input is a real connection over a socket pair with a receiver thread of
// its own and the peer on another thread; it ends only when both have.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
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
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/tracecmd.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  if (size == 0) return 0;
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
    std::unique_ptr<zknet_duplex_c> receiver;
    if ((data[0] & 1) == 0)
      receiver.reset(new fuzz_peer_n::trace_receiver_c);
    else
      receiver.reset(new fuzz_peer_n::info_receiver_c);
    {
      // A connection from the local host, as the engine port hands it over.
      std::unique_ptr<zknet_socket_c> socket(new zknet_socket_c(fds[1], 0x7F000001, 1, 0x7F000001, 2, 65536));
      receiver->attach_accepted_socket(socket.get(), true, false, 1, true);
    }
    std::thread peer(fuzz_peer_n::play_peer, fds[0], data + 1, size - 1);
    peer.join();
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
