// The receiving side of the two-process file test, started by the test
// program with posix_spawn (a forked copy of a program that has threads
// inherits locks held by threads that do not exist in the copy).
//
//   file_peer <fd1> <fd2>   receives on the first accepted socket until it
//                           breaks, then on the second until two files have
//                           arrived and the sender has gone
//
// The transport names the files under the host root ($HA_HOST_ROOT). Exit
// code 0 when the first connection left one partly received file and the
// second brought both files without a receive error.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/crypto_at_exit.h"
#include "transport/file_transfer.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_thread_pool.h"

namespace {

class receiver_c : public zknet_duplex_c {
 public:
  ~receiver_c() override { disconnect(); }
  size_t files() {
    std::lock_guard<std::mutex> l(_m);
    return _files;
  }
  size_t errors() {
    std::lock_guard<std::mutex> l(_m);
    return _errors;
  }
  size_t saved() {
    mtk_lock_c lock(saved_files()->cs());
    return saved_files()->num();
  }

 protected:
  bool _on_to_be_received_file(tobe_received_file_data_c* record, base_serial_data_c*) override {
    record->decompress = true;
    return false;
  }
  void _on_receive_error(int32_t, const char*) override {
    std::lock_guard<std::mutex> l(_m);
    ++_errors;
  }
  bool _on_receive_file(uint32_t, const char*, bool, base_serial_data_c*, base_serial_data_c*) override {
    std::lock_guard<std::mutex> l(_m);
    ++_files;
    return true;
  }
  uint32_t _get_scenario_id() override { return 17; }

 private:
  std::mutex _m;
  size_t _files = 0;
  size_t _errors = 0;
};

bool wait_until(const std::function<bool()>& done) {
  for (int waited = 0; waited < 60000; waited += 5) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

zknet_socket_c* accepted(int fd) { return new zknet_socket_c(fd, 0x7F000001, 1, 0x7F000001, 2, 1024); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  plat::keep_crypto_until_exit();
  int status = 1;
  {
    receiver_c d;
    auto stopped = [&] {
      return !d.is_connected() && d.receiver_thread_id() == 0 && d.activity().current_counter() == 0;
    };
    std::unique_ptr<zknet_socket_c> s1(accepted(atoi(argv[1])));
    d.attach_accepted_socket(s1.get(), true, false, 1, true);
    if (wait_until(stopped)) {
      const bool nothing_yet = d.files() == 0 && d.saved() == 1;
      std::unique_ptr<zknet_socket_c> s2(accepted(atoi(argv[2])));
      d.attach_accepted_socket(s2.get(), true, false, 1, true);
      if (wait_until([&] { return d.files() == 2; }) && wait_until(stopped) && nothing_yet && d.errors() == 0)
        status = 0;
    }
    d.disconnect();
  }
  // The transport's threads end before the program does.
  zknet_thread_pool_c::shut_down();
  return status;
}
