// The pending acknowledgements of one duplex connection: senders register a
// frame's h_id before sending and later wait for, or look for, the peer's
// acknowledgement with the same id; the connection's receiver marks them.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "mtk/sync.h"
#include "transport/zknet_clock.h"
#include "utl/typed_list.h"

class base_serial_data_c;

// One pending acknowledgement.
class zknet_ack_c {
 public:
  zknet_ack_c(uint32_t id, int64_t now_ms) : h_id(id), time_ms(now_ms) {}
  virtual ~zknet_ack_c();
  zknet_ack_c(const zknet_ack_c&) = delete;
  zknet_ack_c& operator=(const zknet_ack_c&) = delete;

  uint32_t h_id;
  // Milliseconds of the monotonic clock: made or last refreshed. Kept to the
  // millisecond so that a wait of T seconds never ends before T seconds have passed.
  int64_t time_ms;
  // Its answer may come on the connection's next socket.
  bool kept_across_sockets = false;
  bool received = false;
  int32_t result = 0;
  base_serial_data_c* reply = nullptr;  // owned copy of the reply data
};

// Told of every change an acknowledgement's waiter would wake for (one
// arrived, entries dropped), on the receiving thread: a sender that does not
// block for its acknowledgements learns of them without polling.
class zknet_ack_watcher_i {
 public:
  virtual ~zknet_ack_watcher_i() = default;
  // Short and non-blocking: it runs under the processor's watcher lock.
  virtual void on_acks_changed() = 0;
};

class zknet_ack_processor_c : public ptr_list_ct<zknet_ack_c> {
 public:
  using zknet_ack_c = ::zknet_ack_c;

  // Reads "FileAckTimeout" and "CommandTimeout" when not yet known. Entries
  // are timed, and waits end, on the one clock's monotonic time.
  zknet_ack_processor_c();
  ~zknet_ack_processor_c() override;

  // kept_across_sockets: the entry outlives the connection's socket
  // (_drop_socket_bound leaves it).
  void _add_ack(uint32_t h_id, bool kept_across_sockets = false);
  void _remove_ack(uint32_t h_id);
  // An entry not answered yet counts its time-out from now.
  void _adjust_ack_time(uint32_t h_id);
  // The receiver's call for every acknowledgement frame; reply may be none.
  // False only for an unexpected acknowledgement that carries reply data.
  bool _check_recieved_ack(uint32_t h_id, int32_t result, const base_serial_data_c* reply);
  // 0 (answered; result given out, entry gone), 1 (not yet) or 23 (no entry).
  int32_t _check_file_ack(uint32_t h_id, int32_t& result);
  // 0, 23 (no entry) or 29 (timeout_s seconds passed since the entry's time,
  // counted to the millisecond). reply, when given, receives the reply bytes.
  int32_t _wait_for_ack(uint32_t h_id, int64_t timeout_s, int32_t& result,
                        base_serial_data_c* reply);
  // Wakes every waiter and drops every entry.
  void _set_ack_event();
  // The connection's socket ended or was replaced: drops the entries whose
  // answer can come on that socket only, and wakes every waiter.
  void _drop_socket_bound();

  // A watcher added is told of every change until it is removed; once
  // unwatch returns it is told nothing more.
  void watch(zknet_ack_watcher_i* watcher);
  void unwatch(zknet_ack_watcher_i* watcher);

  // Process-wide settings in seconds (0 while not configured usably).
  static uint32_t file_ack_timeout();
  static uint32_t command_timeout();
  // Forgets the settings; the next processor reads them again.
  static void forget_settings();

 private:
  zknet_ack_c* _find(uint32_t h_id);
  void _delete(zknet_ack_c* ack);
  void _unindex(const zknet_ack_c* ack);
  // Every id's oldest entry and how many later ones share its id, under the
  // list's lock: a connection may hold thousands of unanswered or unclaimed
  // entries, and every acknowledgement and every waiter's wake-up looks one up.
  struct by_id_s {
    zknet_ack_c* oldest;
    uint32_t later;
  };
  std::unordered_map<uint32_t, by_id_s> _by_id;
  int64_t _now_ms() const;

  // Every change a waiter may wait for moves the generation on and wakes all
  // waiters: each looks at its own entry again. (One auto-reset event woke a
  // single waiter, and the one whose answer it was could sleep on.)
  void _wake_waiters();
  mutable std::mutex _wait_lock;
  std::condition_variable _changed;
  uint64_t _generation = 0;
  // Held while the watchers are told, so that one removed is told no more.
  std::mutex _watch_lock;
  std::vector<zknet_ack_watcher_i*> _watchers;
};
