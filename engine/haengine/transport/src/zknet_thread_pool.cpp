// The transport's thread pool with its select thread, and the receive
// executors of the duplex connections.
#include "transport/zknet_thread_pool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "tlog/zktr.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_status.h"

namespace {

constexpr int select_timeout_ms = 100;
constexpr int64_t idle_wait_ms = 1000000;

std::mutex g_instance_lock;
zknet_thread_pool_c* g_instance = nullptr;
bool g_exists = true;  // false once shut down
std::mutex g_run_lock;
std::atomic<uint64_t> g_receive_runs{0};

// Gives a claimed receive run back when the run ends, whatever happens to
// the executor meanwhile.
class receive_run_c {
 public:
  explicit receive_run_c(std::atomic<bool>& claimed) : _claimed(claimed.exchange(false)) {}
  ~receive_run_c() {
    if (_claimed) --g_receive_runs;
  }
  receive_run_c(const receive_run_c&) = delete;
  receive_run_c& operator=(const receive_run_c&) = delete;

 private:
  bool _claimed;
};

}  // namespace

uint64_t zknet_thread_pool_c::receive_runs() { return g_receive_runs.load(); }

bool zknet_task_executor_c::_claim_run() {
  if (_claimed.load()) return true;
  uint64_t n = g_receive_runs.load();
  do {
    if (n >= zknet_thread_pool_c::max_receive_runs) return false;
  } while (!g_receive_runs.compare_exchange_weak(n, n + 1));
  _claimed = true;
  return true;
}

// An exception leaving a pool thread would end the process: the run fails
// with a code instead and ends its connection.
int32_t zknet_task_executor_c::_guarded(int32_t (*step)(zknet_task_executor_c*)) {
  ZKTR_ENTRY("zknet_task_executor_c::_guarded");
  try {
    return step(this);
  } catch (const std::bad_alloc&) {
    ZKTR_PRINT(TR_ERROR, "Failed to allocate memory while receiving from %s\n",
               connection ? connection->remote_address_text() : "");
    return zknet_no_more_bufs;
  } catch (const std::exception& e) {
    ZKTR_PRINT(TR_ERROR, "Receiving from %s has failed: %s\n", connection ? connection->remote_address_text() : "",
               e.what());
    return zknet_unexpected_error;
  }
}

zknet_thread_pool_c::zknet_thread_pool_c() : thread_pool_c("ZKNET Thread Pool", max_threads) {
  ZKTR_ENTRY("zknet_thread_pool_c::zknet_thread_pool_c");
  // Without it the select thread still sees every change at its poll's time-out.
  _wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (_wake_fd < 0) ZKTR_PRINT(TR_ERROR, "Unable to create the select thread's wake-up event, errno=%d\n", errno);
}

zknet_thread_pool_c::~zknet_thread_pool_c() {
  ZKTR_ENTRY("zknet_thread_pool_c::~zknet_thread_pool_c");
  // Workers first: ending a task they call wake_up_dispatcher, which uses
  // _select_event; and with the select thread still set, nothing they do
  // starts another one.
  std::vector<thread_pool_task_executor_c*> left = stop_threads();
  if (mtk_thread_c* t = _select_thread.load()) {
    _select_event.set();
    wake_up_watcher();
    t->wait(0xFFFFFFFFu);
    delete t;
    _select_thread = nullptr;
  }
  // An executor deletes itself at the end of its last run; what the pool still
  // holds (a receiver that a handshake attached while the process stopped, a
  // handshake not taken in) has no thread left to run it.
  {
    std::lock_guard<std::mutex> lock(_incoming_lock);
    left.insert(left.end(), _incoming.begin(), _incoming.end());
    _incoming.clear();
    _incoming_closed = true;
  }
  for (thread_pool_task_executor_c* e : left) delete e;
  if (_wake_fd >= 0) ::close(_wake_fd);
}

zknet_thread_pool_c* zknet_thread_pool_c::instance() {
  std::lock_guard<std::mutex> lock(g_instance_lock);
  if (!g_instance && g_exists) g_instance = new zknet_thread_pool_c();
  return g_instance;
}

void zknet_thread_pool_c::shut_down() {
  ZKTR_ENTRY("zknet_thread_pool_c::shut_down");
  zknet_thread_pool_c* pool;
  {
    std::lock_guard<std::mutex> lock(g_instance_lock);
    pool = g_instance;
    g_instance = nullptr;
    g_exists = false;
  }
  if (pool) {
    ZKTR_PRINT(TR_DEBUG, "Remove ZKNET thread pool.");
    delete pool;
  }
  zknet_duplex_c::shut_down_send_ack_pool();
}

bool zknet_thread_pool_c::release() {
  zknet_thread_pool_c* pool;
  {
    std::lock_guard<std::mutex> lock(g_instance_lock);
    pool = g_instance;
    if (pool && pool->curr_num_executors() != 0) return false;
    if (pool) {
      std::lock_guard<std::mutex> incoming(pool->_incoming_lock);
      if (!pool->_incoming.empty()) return false;
    }
    g_instance = nullptr;
    // The next job of the process starts with a pool of its own, after a shut-down too.
    g_exists = true;
  }
  delete pool;
  zknet_duplex_c::shut_down_send_ack_pool();
  return true;
}

void zknet_thread_pool_c::run() {
  ZKTR_ENTRY("zknet_thread_pool_c::run");
  if (!_select_thread.load()) {
    std::lock_guard<std::mutex> lock(g_run_lock);
    if (!_select_thread.load()) {
      _select_thread = new mtk_thread_c(_select_entry, this, "ZKNET Select", 0);
      thread_pool_c::run();
    }
  }
}

void zknet_thread_pool_c::wake_up_dispatcher() {
  _select_event.set();
  thread_pool_c::wake_up_dispatcher();
}

void zknet_thread_pool_c::wake_up_watcher() {
  if (_wake_fd < 0) return;
  const uint64_t one = 1;
  // A full counter already holds a wake-up.
  [[maybe_unused]] const ssize_t n = ::write(_wake_fd, &one, sizeof one);
}

bool zknet_thread_pool_c::insert_task_executor(thread_pool_task_executor_c* executor) {
  ZKTR_ENTRY("zknet_thread_pool_c::insert_task_executor");
  const insert_e r = _insert(executor);
  if (r == insert_e::stopped) {
    // Nothing would run it, and it frees itself only in a run.
    delete executor;
    return false;
  }
  run();
  if (r == insert_e::inserted) wake_up_watcher();
  return r == insert_e::inserted;
}

void zknet_thread_pool_c::insert_handshake(thread_pool_task_executor_c* executor) {
  if (!executor) return;
  run();
  {
    std::lock_guard<std::mutex> lock(_incoming_lock);
    if (!_incoming_closed) {
      _incoming.push_back(executor);
      executor = nullptr;
    }
  }
  if (executor) {
    delete executor;
    return;
  }
  _select_event.set();
  wake_up_watcher();
}

void zknet_thread_pool_c::_take_incoming() {
  // A pool being stopped takes no more executors.
  if (!_running) return;
  std::vector<thread_pool_task_executor_c*> taken;
  {
    std::lock_guard<std::mutex> lock(_incoming_lock);
    taken.swap(_incoming);
  }
  for (thread_pool_task_executor_c* e : taken)
    if (_insert(e) == insert_e::stopped) delete e;
}

void zknet_thread_pool_c::_select_entry(void* pool) { static_cast<zknet_thread_pool_c*>(pool)->_select_loop(); }

void zknet_thread_pool_c::_select_loop() {
  ZKTR_ENTRY("zknet_thread_pool_c::_select_loop");
  bool passed = false;        // a pass was made
  bool had_sockets = false;   // the last pass watched a socket
  while (_running) {
    _take_incoming();
    if (curr_num_executors() == 0)
      _select_event.wait(mtk_event_c::Infinite, true);
    else if (passed && !had_sockets)
      _select_event.wait(idle_wait_ms, true);
    while (_running) {
      had_sockets = _select_pass();
      passed = true;
      if (!had_sockets) break;
    }
  }
}

bool zknet_thread_pool_c::_select_pass() {
  ZKTR_ENTRY("zknet_thread_pool_c::_select_pass");
  _take_incoming();
  std::vector<pollfd> fds;
  bool wake = false;
  {
    mtk_lock_c lock(&_cs);
    for (thread_pool_task_executor_c* b : _executors) {
      auto* e = dynamic_cast<zknet_task_executor_c*>(b);
      if (!e) continue;
      e->in_select_set = false;
      if (e->is_disconnected()) {
        e->handed_over = true;
        e->ready = true;
        wake = true;
      } else if (!e->handed_over) {
        zk_socket_t s = e->is_selectable() ? e->get_socket() : zk_invalid_socket;
        // A silent peer inside a frame: the run notices the stall and ends it.
        if (s == zk_invalid_socket || e->is_overdue()) {
          e->handed_over = true;
          e->ready = true;
          wake = true;
        } else {
          // Every socket: one left out waits until others hand theirs over
          // (seconds for a fresh handshake beside thousands of others).
          fds.push_back(pollfd{s, POLLIN | POLLPRI, 0});
          e->in_select_set = true;
        }
      }
    }
  }
  if (wake) wake_up_dispatcher();
  if (fds.empty()) return false;
  const size_t sockets = fds.size();
  if (_wake_fd >= 0) fds.push_back(pollfd{_wake_fd, POLLIN, 0});
  const int r = poll(fds.data(), fds.size(), select_timeout_ms);
  wake = false;
  if (r > 0 && fds.size() > sockets && fds.back().revents) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(_wake_fd, &count, sizeof count);
  }
  if (r > 0) {
    std::unordered_map<int, short> events;
    for (size_t i = 0; i < sockets; ++i)
      if (fds[i].revents) events[fds[i].fd] |= fds[i].revents;
    mtk_lock_c lock(&_cs);
    for (thread_pool_task_executor_c* b : _executors) {
      auto* e = dynamic_cast<zknet_task_executor_c*>(b);
      if (!e || !e->in_select_set) continue;
      zk_socket_t s = e->get_socket();
      if (s == zk_invalid_socket || events.count(s)) {
        e->handed_over = true;
        e->ready = true;
        wake = true;
      }
    }
  } else if (r == 0) {
    ++_timed_out_polls;
  } else {
    int32_t code = zknet_n::get_last_error();
    ZKTR_PRINT(TR_ERROR, "Thread Pool Select has failed, err=%s, num_sockets = %d\n", zknet_n::status_text(code),
               static_cast<int>(sockets));
  }
  if (wake) wake_up_dispatcher();
  return true;
}

// ---------------------------------------------------------------- executors

zknet_task_executor_c::zknet_task_executor_c(zknet_duplex_c* conn, zknet_single_socket_c* s)
    : connection(conn), stream(s) {}

zknet_task_executor_c::~zknet_task_executor_c() {
  // Claimed for a run that never came.
  if (_claimed.exchange(false)) --g_receive_runs;
}

bool zknet_task_executor_c::has_waiting_tasks(uint32_t* wait_ms) {
  if (wait_ms) *wait_ms = 0;
  return ready.load() && _claim_run();
}

const char* zknet_task_executor_c::get_task_name() { return "Unknow"; }

zk_socket_t zknet_task_executor_c::get_socket() { return stream ? stream->handle() : zk_invalid_socket; }

bool zknet_task_executor_c::is_selectable() { return selectable; }

bool zknet_task_executor_c::is_disconnected() { return connection && !connection->is_connected(); }

void zknet_task_executor_c::_hand_back() {
  handed_over = false;
  wake_up_watcher();
}

void zknet_task_executor_c::_remove_and_delete() {
  // The pool it runs on, not the process's: during shut_down that one is
  // already gone while the pool still lists this executor.
  leave_pool();
  delete this;
}

int32_t zknet_task_executor_c::_socket_state(bool& closed) {
  int32_t err = zknet_ok;
  closed = connection->socket().get_error(&err);
  if (closed && err == zknet_ok) err = zknet_connection_broken;
  return closed ? err : zknet_ok;
}

bool zknet_task_executor_c::is_overdue() { return connection && connection->receive_overdue(); }

void zknet_task_executor_c::_run_stream(int32_t (*step)(zknet_task_executor_c*), bool keep_error) {
  receive_run_c run(_claimed);
  ready = false;
  bool closed = false;
  int32_t err = _socket_state(closed);
  if (!closed) {
    err = _guarded(step);
    if (keep_error && err != zknet_ok) connection->socket().set_error(err);
  }
  if (err == zknet_ok) {
    _hand_back();
    return;
  }
  zknet_duplex_c* conn = connection;
  _remove_and_delete();
  conn->activity().decrease_counter(1);
}

void zknet_task_executor_c::execute_task() {
  ZKTR_ENTRY("zknet_task_executor_c::execute_task");
  receive_run_c run(_claimed);
  ready = false;
  bool closed = false;
  int32_t err = _socket_state(closed);
  bool again = false;
  if (!closed) {
    connection->set_receiver_thread_id(mtk_thread_c::curr_thread_id());
    // A single stream is read as far as it has bytes and the worker goes
    // back; the frames of a multi-stream connection come from its chunk
    // receivers, which this run waits for.
    if (connection->socket().multi_stream())
      err = connection->_recieve(50);
    else
      err = connection->_receive_available(max_units_per_run, again);
    connection->set_receiver_thread_id(0);
  }
  if (err == zknet_ok) {
    if (again) {
      // More may be there (also inside a TLS session, which the select
      // thread cannot see): run again without waiting for the socket.
      ready = true;
      wake_up_dispatcher();
    } else {
      _hand_back();
    }
    return;
  }
  zknet_duplex_c* conn = connection;
  _remove_and_delete();
  conn->_finish_receiving(err);
}

zknet_single_task_executor_c::zknet_single_task_executor_c(zknet_duplex_c* conn, zknet_single_socket_c* s)
    : zknet_task_executor_c(conn, s) {}

bool zknet_single_task_executor_c::is_overdue() { return false; }

void zknet_single_task_executor_c::execute_task() {
  ZKTR_ENTRY("zknet_single_task_executor_c::execute_task");
  // Chunk receivers run beside the frame receiver and never raise the
  // connection's callbacks, so they leave its receiver thread id alone.
  _run_stream([](zknet_task_executor_c* self) { return self->connection->socket().recv_chunks(self->stream, 50); },
              true);
}

zknet_multi_task_executor_c::zknet_multi_task_executor_c(zknet_duplex_c* conn)
    : zknet_task_executor_c(conn, nullptr) {}

zk_socket_t zknet_multi_task_executor_c::get_socket() { return zk_invalid_socket; }

bool zknet_multi_task_executor_c::is_overdue() { return false; }

void zknet_multi_task_executor_c::execute_task() {
  ZKTR_ENTRY("zknet_multi_task_executor_c::execute_task");
  _run_stream([](zknet_task_executor_c* self) { return self->connection->socket().multi_recv(); }, false);
}

zknet_task_recv_executor_c::zknet_task_recv_executor_c(zknet_duplex_c* conn) : zknet_task_executor_c(conn, nullptr) {}

bool zknet_task_recv_executor_c::has_waiting_tasks(uint32_t* wait_ms) {
  if (wait_ms) *wait_ms = 0;
  return _claim_run();
}

zk_socket_t zknet_task_recv_executor_c::get_socket() { return zk_invalid_socket; }
