// The two ends of a receiving fuzz target's connection: the receivers as the targets
// (and the seed capture, fuzz/tools/capture_seeds.cpp) set them up, and the peer that
// plays the input as the connection's byte stream and drops what the receiver answers.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "transport/file_transfer.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_receivers.h"

namespace fuzz_peer_n {

// Receives files as a replica does: the transport names the file; odd file kinds are
// unpacked as they arrive, so both the plain and the decompressing packet readers see
// the peer's chunks.
class file_receiver_c : public zknet_duplex_c {
 public:
  ~file_receiver_c() override { disconnect(); }

 protected:
  bool _on_to_be_received_file(tobe_received_file_data_c* record, base_serial_data_c*) override {
    record->decompress = (record->header.app_id & 1) != 0;
    return false;
  }
  uint32_t _get_scenario_id() override { return 7; }
};

// The diagnostic receivers delete themselves when their connection fails; here their
// owner deletes them.
// The peer is a local root process: it may change the trace settings too.
class trace_receiver_c : public trace_proc_receiver_c {
 public:
  trace_receiver_c() { set_may_change(true); }
  void _on_reset_connection(bool& delete_this) override { delete_this = false; }
};

class info_receiver_c : public runtime_info_receiver_c {
 public:
  void _on_reset_connection(bool& delete_this) override { delete_this = false; }
};

// Writes the peer's bytes, then closes its sending side; reads and drops the answers
// until the receiver closes the connection.
inline void play_peer(int fd, const uint8_t* data, size_t size) {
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

// The threads of this process now (field 20 of /proc/self/stat, after the name's ')').
inline int thread_count() {
  char buf[1024];
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (got <= 0) return 0;
  buf[got] = '\0';
  const char* p = std::strrchr(buf, ')');
  for (int field = 2; p && field < 20; ++field) p = std::strchr(p + 1, ' ');
  return p ? std::atoi(p + 1) : 0;
}

// Waits until the process has no more threads than before (at most 2 s). A receiver
// thread or a retired pool worker ends after the connection it served: a leak check
// made while it frees its thread-local state reports that state as lost. Threads a
// pool starts for good on first use cost only the first inputs the wait.
inline void wait_for_threads(int before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (thread_count() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace fuzz_peer_n
