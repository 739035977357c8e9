// A gate that threads wait at until the test opens it; the test can wait until
// one has come to it.
//
//   ha_test::gate_c gate;
//   worker:  gate.wait();
//   test:    ASSERT_TRUE(gate.wait_held());  ...  gate.open();
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ha_test {

class gate_c {
 public:
  void wait() {
    std::unique_lock<std::mutex> l(_m);
    ++_arrived;
    _cv.notify_all();
    _cv.wait(l, [this] { return _open; });
  }
  // True once a thread has come to the gate (it may have passed it since).
  bool wait_held(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    std::unique_lock<std::mutex> l(_m);
    return _cv.wait_for(l, limit, [this] { return _arrived > 0; });
  }
  void open() {
    std::lock_guard<std::mutex> l(_m);
    _open = true;
    _cv.notify_all();
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  int _arrived = 0;
  bool _open = false;
};

}  // namespace ha_test
