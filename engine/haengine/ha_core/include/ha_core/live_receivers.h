// The receivers of HA and group connections: each belongs to its connection
// and goes when the connection resets. An engine stop resets none of them, so
// before the core goes it ends the connections still open while the
// transport's threads run, and each receiver leaves this list as it goes.
//
//   live_receivers_c live;
//   live.enlist(receiver);            // in the receiver's constructor
//   live.forget(receiver);            // first thing in its destructor
//   live.end_all(10000);              // the core's end
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

class z_receiver_c;

class live_receivers_c {
 public:
  void enlist(z_receiver_c* receiver);
  void forget(z_receiver_c* receiver);
  // Marks each connected receiver's connection to close and waits up to
  // limit_ms until none is connected; the number still connected then.
  size_t end_all(uint32_t limit_ms);
  size_t size();

 private:
  size_t _connected();

  std::mutex _lock;
  std::condition_variable _gone;
  std::set<z_receiver_c*> _live;
};
