// The port an in-process listener took, told by the listener itself (the
// on_listening callback of start_accept), waited for with a deadline.
//
//   ha_test::listening_c listening;
//   std::thread accepting([&] { manager.receiver_manager()->start_accept(0, listening.callback()); });
//   const uint16_t port = listening.port();   // 0 when it never listened in time
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>

namespace ha_test {

class listening_c {
 public:
  // Called once by the listener; further calls (a second listen) are ignored.
  std::function<void(uint16_t)> callback() {
    return [state = _state](uint16_t port) {
      bool expected = false;
      if (state->told.compare_exchange_strong(expected, true)) state->port.set_value(port);
    };
  }
  uint16_t port(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (_future.wait_for(limit) != std::future_status::ready) return 0;
    return _future.get();
  }

 private:
  struct state_s {
    std::promise<uint16_t> port;
    std::atomic<bool> told{false};
  };
  std::shared_ptr<state_s> _state = std::make_shared<state_s>();
  std::shared_future<uint16_t> _future = _state->port.get_future().share();
};

}  // namespace ha_test
