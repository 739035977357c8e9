// The transport's own thread pool: a core pool with one more thread, "ZKNET
// Select", that watches the sockets of the pooled receivers and marks a
// receiver ready when its socket has data, an error or a closed connection;
// and the receive executors that run on it.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "mtk/sync.h"
#include "mtk/thread.h"
#include "transport/zknet_socket.h"
#include "utl/thread_pool.h"

class zknet_duplex_c;

class zknet_thread_pool_c : public thread_pool_c {
 public:
  static constexpr uint64_t max_threads = 100;
  // Receive runs at once: the other workers stay free for handshakes, which
  // established connections must not starve.
  static constexpr uint64_t max_receive_runs = 90;
  static uint64_t receive_runs();

  zknet_thread_pool_c();
  // Stops and joins the workers, then the select thread; deletes the executors
  // still in it (each deletes itself only at the end of a run).
  ~zknet_thread_pool_c() override;

  // Starts the select thread and the dispatcher; once.
  void run() override;
  // Wakes the select thread and the dispatcher.
  void wake_up_dispatcher() override;
  void wake_up() { wake_up_dispatcher(); }
  // Makes the select thread build its socket set again now: a socket handed
  // back or added would otherwise wait for the running poll's time-out.
  void wake_up_watcher() override;
  // Polls of the select thread that ended by their time-out: with the wake-ups,
  // only while no watched socket had anything.
  uint64_t timed_out_polls() const { return _timed_out_polls.load(); }
  // The base insertion, then run; the new executor's socket is watched at once.
  // Into a pool that has stopped: deleted, false.
  bool insert_task_executor(thread_pool_task_executor_c* executor) override;
  // An accepted connection's handshake: handed to the select thread, which
  // inserts it at its next pass. The accept loop never waits for the pool's
  // lock, which a pass holds while it looks at every executor (a burst of
  // thousands of connections would slow it by their count). The executor
  // leaves the pool only from its own run.
  void insert_handshake(thread_pool_task_executor_c* executor);

  // The pool of the process; none after shut_down.
  static zknet_thread_pool_c* instance();
  // Deletes the pool of the process and ends the send-acknowledgement pool,
  // joining their threads; a second call does nothing.
  static void shut_down();
  // When no executor is in it: deletes the pool of the process and ends the
  // send-acknowledgement pool, joining their threads, and the next instance()
  // makes a new pool (true), after shut_down too. False, and nothing done, while
  // executors remain.
  // For a process that runs independent jobs one after another (a test program).
  static bool release();

 private:
  static void _select_entry(void* pool);
  void _select_loop();
  // One walk over the executors; true when a socket was put into the sets.
  bool _select_pass();

  // Handshakes handed over and not yet inserted.
  void _take_incoming();
  std::mutex _incoming_lock;
  std::vector<thread_pool_task_executor_c*> _incoming;
  bool _incoming_closed = false;  // the pool is going: a handshake handed over is deleted
  std::atomic<mtk_thread_c*> _select_thread{nullptr};
  mtk_event_c _select_event;
  int _wake_fd = -1;  // an eventfd in every poll of the select thread
  std::atomic<uint64_t> _timed_out_polls{0};
};

// A pooled receiver of one connection; base of the transport's executors.
class zknet_task_executor_c : public thread_pool_task_executor_c {
 public:
  zknet_task_executor_c(zknet_duplex_c* connection, zknet_single_socket_c* stream);
  ~zknet_task_executor_c() override;

  // Whole units (frames, or blocks of a file) one run handles before it
  // lets other connections' runs go first.
  static constexpr uint32_t max_units_per_run = 64;

  bool has_waiting_tasks(uint32_t* wait_ms) override;
  // One receive run of the connection: what its socket holds now, a partial
  // frame kept for the next run (a multi-stream connection: one receive step
  // of batch 50).
  void execute_task() override;
  const char* get_task_name() override;
  // The handle to watch; zk_invalid_socket when there is none.
  virtual zk_socket_t get_socket();
  virtual bool is_selectable();
  virtual bool is_disconnected();
  // The connection's begun frame has stalled: run without waiting for bytes.
  virtual bool is_overdue();

  // Set by the select thread when the task may run; cleared by each run.
  std::atomic<bool> ready{false};
  std::atomic<bool> in_select_set{false};
  // While set the select thread neither watches nor marks the task.
  std::atomic<bool> handed_over{false};
  zknet_duplex_c* connection;
  zknet_single_socket_c* stream;
  bool selectable = true;

 protected:
  // Leaves the transport pool and deletes itself (after a failed run).
  void _remove_and_delete();
  // After a run without error: the select thread watches the socket again, at once.
  void _hand_back();
  // The socket's error when its closed event is set, else 0 (closed false).
  int32_t _socket_state(bool& closed);
  // Runs one receive step; an exception becomes a code (35 for memory).
  int32_t _guarded(int32_t (*step)(zknet_task_executor_c*));
  // A run of a stream's receiver: the step unless the socket is closed (its
  // failure kept as the socket's error when asked), then handed back, or
  // deleted with one activity of the connection less.
  void _run_stream(int32_t (*step)(zknet_task_executor_c*), bool keep_error);
  // Takes one of the pool's receive runs for the run the pool is about to
  // make; false when all are taken.
  bool _claim_run();
  // Set from the claim until the run starts, which gives the run back at its end.
  std::atomic<bool> _claimed{false};
};

// Receives the chunks of one stream of a multi-stream connection (accepting side).
class zknet_single_task_executor_c : public zknet_task_executor_c {
 public:
  zknet_single_task_executor_c(zknet_duplex_c* connection, zknet_single_socket_c* stream);
  void execute_task() override;
  bool is_overdue() override;
};

// Receives the chunks of all streams of a multi-stream connection (connecting side).
class zknet_multi_task_executor_c : public zknet_task_executor_c {
 public:
  explicit zknet_multi_task_executor_c(zknet_duplex_c* connection);
  void execute_task() override;
  zk_socket_t get_socket() override;
  bool is_overdue() override;
};

// Turns the chunks of a multi-stream connection into frames; never watched.
class zknet_task_recv_executor_c : public zknet_task_executor_c {
 public:
  explicit zknet_task_recv_executor_c(zknet_duplex_c* connection);
  bool has_waiting_tasks(uint32_t* wait_ms) override;
  zk_socket_t get_socket() override;
};
