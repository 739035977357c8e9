#define FUSE_USE_VERSION 35
#include "fuse_uring.h"

#include <fuse3/fuse_lowlevel.h>
#include <linux/io_uring.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuse_fields.h"
#include "fuse_passthrough.h"
#include "vazed/event_queue.h"

namespace vazed {
namespace {

// The kernel's ring protocol (linux/fuse.h 7.42 on; this system's stops at 7.38).
constexpr uint32_t ur_cmd_register = 1;
constexpr uint32_t ur_cmd_commit_and_fetch = 2;
constexpr size_t ur_in_header_size = 40;
constexpr size_t ur_out_header_size = 16;
// The entry's headers: the in or out header at 0, the operation's own header
// at 128 (at most 128 bytes), then flags, commit id and payload size.
constexpr size_t ur_op_at = 128;
constexpr size_t ur_op_max = 128;
constexpr size_t ur_commit_id_at = 256 + 8;
constexpr size_t ur_payload_size_at = 256 + 16;
constexpr size_t ur_headers_size = 4096;
// The request is laid out before its payload, as the device gives it.
constexpr size_t ur_front = 4096;
// A thread idle this long looks whether it is to stop.
constexpr long ur_idle_ns = 250'000'000;

struct ur_cmd_req_s {
  uint64_t flags;
  uint64_t commit_id;
  uint16_t qid;
  uint8_t padding[6];
};

struct queue_s;

// One entry of a queue and the thread that serves it, on its own ring.
struct worker_s {
  queue_s* q = nullptr;
  int ring = -1;
  void* sq_map = MAP_FAILED;
  size_t sq_map_len = 0;
  void* cq_map = MAP_FAILED;
  size_t cq_map_len = 0;
  io_uring_sqe* sqes = static_cast<io_uring_sqe*>(MAP_FAILED);
  size_t sqes_len = 0;
  std::atomic<unsigned>*sq_tail = nullptr, *cq_head = nullptr, *cq_tail = nullptr;
  unsigned sq_mask = 0, cq_mask = 0;
  unsigned* sq_array = nullptr;
  io_uring_cqe* cqes = nullptr;
  unsigned char* headers = static_cast<unsigned char*>(MAP_FAILED);
  char* buffer = static_cast<char*>(MAP_FAILED);  // ur_front, then the payload
  std::thread thread;
};

// What a ring thread serves now: its answer goes into the entry.
struct serving_s {
  worker_s* w;
  uint64_t unique;
  bool answered = false;
};
thread_local serving_s* t_serving = nullptr;

// A queue grows an entry (and its thread) when a request takes its last idle
// one, so that a request the daemon holds (a rename awaiting approval, a
// freeze) never holds the others made on its processor.
constexpr size_t ur_workers_max = 16;

struct queue_s {
  uring_s* owner = nullptr;
  uint16_t qid = 0;
  int cpu = -1;  // its threads run there; -1 when the process may not
  std::mutex mu;  // workers
  std::vector<std::unique_ptr<worker_s>> workers;
  std::atomic<int> idle{0};
};

}  // namespace

struct uring_s {
  fuse_session* se = nullptr;
  int device = -1;
  size_t payload = 0;
  std::atomic<bool> stop{false};
  std::atomic<bool> told{false};     // the first request over the rings logged
  std::atomic<bool> refused{false};  // the rings given up, logged
  // A ring of the starting thread's: when a queue gets no first entry, an
  // invalid registration through it makes the kernel drop the rings and
  // send every request through the device again (it holds them until all
  // queues have an entry).
  int spare = -1;
  io_uring_params spare_params{};
  std::mutex spare_mu;
  std::vector<std::unique_ptr<queue_s>> queues;
};

namespace {

int ur_setup(unsigned entries, io_uring_params* p) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, p));
}
int ur_enter(int fd, unsigned submit, unsigned wait, unsigned flags, const void* arg, size_t argsz) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, fd, submit, wait, flags, arg, argsz));
}

void ur_close(worker_s* w) {
  if (w->ring >= 0) ::close(w->ring);
  w->ring = -1;
  if (w->sqes != MAP_FAILED) ::munmap(w->sqes, w->sqes_len);
  if (w->cq_map != MAP_FAILED && w->cq_map != w->sq_map) ::munmap(w->cq_map, w->cq_map_len);
  if (w->sq_map != MAP_FAILED) ::munmap(w->sq_map, w->sq_map_len);
  w->sqes = static_cast<io_uring_sqe*>(MAP_FAILED);
  w->sq_map = w->cq_map = MAP_FAILED;
}

// One thread's own ring: it alone submits, and the kernel's work for it runs
// when it waits (a request's copy into the entry is done on its processor).
bool ur_open(worker_s* w, int* err, int existing) {
  io_uring_params p{};
  if (existing >= 0) {
    p = w->q->owner->spare_params;
    w->ring = existing;
  } else {
    p.flags = IORING_SETUP_SQE128 | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    w->ring = ur_setup(4, &p);
    if (w->ring < 0) {
      p = io_uring_params{};
      p.flags = IORING_SETUP_SQE128;
      w->ring = ur_setup(4, &p);
    }
  }
  if (w->ring < 0) {
    *err = errno;
    return false;
  }
  w->sq_map_len = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  w->cq_map_len = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  if (p.features & IORING_FEAT_SINGLE_MMAP) w->sq_map_len = w->cq_map_len = std::max(w->sq_map_len, w->cq_map_len);
  w->sq_map = ::mmap(nullptr, w->sq_map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, w->ring, IORING_OFF_SQ_RING);
  if (w->sq_map == MAP_FAILED) return *err = errno, false;
  w->cq_map = (p.features & IORING_FEAT_SINGLE_MMAP)
                  ? w->sq_map
                  : ::mmap(nullptr, w->cq_map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, w->ring, IORING_OFF_CQ_RING);
  if (w->cq_map == MAP_FAILED) return *err = errno, false;
  w->sqes_len = p.sq_entries * 128;
  w->sqes = static_cast<io_uring_sqe*>(
      ::mmap(nullptr, w->sqes_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, w->ring, IORING_OFF_SQES));
  if (w->sqes == MAP_FAILED) return *err = errno, false;
  char* sq = static_cast<char*>(w->sq_map);
  char* cq = static_cast<char*>(w->cq_map);
  w->sq_tail = reinterpret_cast<std::atomic<unsigned>*>(sq + p.sq_off.tail);
  w->sq_mask = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
  w->sq_array = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
  w->cq_head = reinterpret_cast<std::atomic<unsigned>*>(cq + p.cq_off.head);
  w->cq_tail = reinterpret_cast<std::atomic<unsigned>*>(cq + p.cq_off.tail);
  w->cq_mask = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
  w->cqes = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
  return true;
}

// Queues one command of the entry (its buffers for a registration, the
// answer's commit otherwise).
void ur_queue(worker_s* w, uint32_t op, uint64_t commit_id, const iovec* iov, unsigned iovs = 2) {
  const unsigned tail = w->sq_tail->load(std::memory_order_relaxed);
  const unsigned at = tail & w->sq_mask;
  char* sqe = reinterpret_cast<char*>(w->sqes) + size_t(at) * 128;
  std::memset(sqe, 0, 128);
  auto* s = reinterpret_cast<io_uring_sqe*>(sqe);
  s->opcode = IORING_OP_URING_CMD;
  s->fd = w->q->owner->device;
  s->cmd_op = op;
  if (iov) {
    s->addr = reinterpret_cast<uint64_t>(iov);
    s->len = iovs;
  }
  ur_cmd_req_s req{};
  req.commit_id = commit_id;
  req.qid = w->q->qid;
  std::memcpy(sqe + 48, &req, sizeof(req));
  w->sq_array[at] = at;
  w->sq_tail->store(tail + 1, std::memory_order_release);
}

// Submits what is queued and waits for the entry's completion: its result,
// or 1 when the daemon stops first.
int ur_wait(worker_s* w, unsigned submit) {
  for (;;) {
    const unsigned head = w->cq_head->load(std::memory_order_relaxed);
    if (head != w->cq_tail->load(std::memory_order_acquire)) {
      const int res = w->cqes[head & w->cq_mask].res;
      w->cq_head->store(head + 1, std::memory_order_release);
      return res;
    }
    if (!submit && w->q->owner->stop.load(std::memory_order_relaxed)) return 1;
    __kernel_timespec ts{0, ur_idle_ns};
    io_uring_getevents_arg arg{};
    arg.ts = reinterpret_cast<uint64_t>(&ts);
    const int rc = ur_enter(w->ring, submit, 1, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, sizeof(arg));
    if (rc >= 0) {
      submit = 0;
    } else if (errno != ETIME && errno != EINTR && errno != EAGAIN && errno != EBUSY) {
      return -errno;
    }
  }
}

void ur_error_answer(worker_s* w, uint64_t unique, int error) {
  fuse_set_field<uint32_t>(w->headers, 0, ur_out_header_size);
  fuse_set_field<int32_t>(w->headers, 4, -error);
  fuse_set_field<uint64_t>(w->headers, 8, unique);
  fuse_set_field<uint32_t>(w->headers, ur_payload_size_at, 0);
}

// Hands the entry's request to the library; its answer lands in the entry.
void ur_serve(worker_s* w) {
  const uint32_t len = fuse_field<uint32_t>(w->headers, 0);
  const uint64_t unique = fuse_field<uint64_t>(w->headers, 8);
  const uint32_t payload = fuse_field<uint32_t>(w->headers, ur_payload_size_at);
  if (payload > w->q->owner->payload || len < ur_in_header_size + payload ||
      len - ur_in_header_size - payload > ur_op_max) {
    ur_error_answer(w, unique, EIO);
    return;
  }
  const size_t op = len - ur_in_header_size - payload;
  char* start = w->buffer + ur_front - ur_in_header_size - op;
  std::memcpy(start, w->headers, ur_in_header_size);
  std::memcpy(start + ur_in_header_size, w->headers + ur_op_at, op);
  fuse_buf buf{};
  buf.size = len;
  buf.mem = start;
  serving_s s{w, unique};
  note_request(start, len);
  t_serving = &s;
  fuse_session_process_buf(w->q->owner->se, &buf);
  t_serving = nullptr;
  if (!s.answered) ur_error_answer(w, unique, EIO);
}

void ur_grow(queue_s* q);

bool ur_connection_gone(int err) { return err == ENOTCONN || err == ECONNABORTED || err == ENODEV; }

// A queue left without its first entry: the kernel holds every request
// until each queue has one, so the rings are given up for the device.
void ur_give_up(uring_s* u, const std::string& why) {
  if (u->refused.exchange(true)) return;
  log_line("requests stay on /dev/fuse: " + why);
  std::lock_guard<std::mutex> g(u->spare_mu);
  worker_s spare;
  queue_s none;
  none.owner = u;
  spare.q = &none;
  int err = 0;
  if (u->spare < 0 || !ur_open(&spare, &err, u->spare)) return;
  // A registration of one buffer is refused at once.
  const iovec one{nullptr, 0};
  ur_queue(&spare, ur_cmd_register, 0, &one, 1);
  ur_wait(&spare, 1);
  spare.ring = -1;  // u->spare's, closed with it
  ur_close(&spare);
}

void ur_run(worker_s* w, bool first) {
  queue_s* q = w->q;
  uring_s* u = q->owner;
  if (q->cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(q->cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
  }
  int err = 0;
  if (!ur_open(w, &err, -1)) {
    if (first) ur_give_up(u, std::string("no io_uring for a queue (") + std::strerror(err) + ")");
    return;
  }
  const iovec iov[2] = {{w->headers, ur_headers_size}, {w->buffer + ur_front, u->payload}};
  ur_queue(w, ur_cmd_register, 0, iov);
  q->idle.fetch_add(1);
  int res = ur_wait(w, 1);
  if (res < 0 && !ur_connection_gone(-res) && !u->refused.exchange(true))
    log_line(std::string("requests stay on /dev/fuse: the kernel refused the rings (") + std::strerror(-res) + ")");
  while (res == 0) {
    if (q->idle.fetch_sub(1) == 1) ur_grow(q);
    if (!u->told.exchange(true))
      log_line("requests come over io_uring, " + std::to_string(u->queues.size()) + " queues");
    ur_serve(w);
    ur_queue(w, ur_cmd_commit_and_fetch, fuse_field<uint64_t>(w->headers, ur_commit_id_at), nullptr);
    q->idle.fetch_add(1);
    res = ur_wait(w, 1);
  }
}

// A worker with its entry's buffers, its thread started; false when the
// memory is not there.
bool ur_add_worker(queue_s* q, bool first) {
  auto w = std::make_unique<worker_s>();
  w->q = q;
  w->headers = static_cast<unsigned char*>(
      ::mmap(nullptr, ur_headers_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  w->buffer = static_cast<char*>(
      ::mmap(nullptr, ur_front + q->owner->payload, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  worker_s* at = w.get();
  q->workers.push_back(std::move(w));
  if (at->headers == MAP_FAILED || at->buffer == MAP_FAILED) return false;
  at->thread = std::thread(ur_run, at, first);
  return true;
}

void ur_grow(queue_s* q) {
  std::lock_guard<std::mutex> g(q->mu);
  if (q->owner->stop || q->workers.size() >= ur_workers_max) return;
  ur_add_worker(q, false);
}

void ur_free(worker_s* w, size_t payload) {
  ur_close(w);
  if (w->headers != MAP_FAILED) ::munmap(w->headers, ur_headers_size);
  if (w->buffer != MAP_FAILED) ::munmap(w->buffer, ur_front + payload);
}

unsigned possible_cpus() {
  // "0-14" or "0,2-5": the highest number counts.
  unsigned n = 0;
  if (FILE* f = std::fopen("/sys/devices/system/cpu/possible", "r")) {
    char line[256] = {};
    if (std::fgets(line, sizeof(line), f))
      for (const char* c = line; *c;) {
        if (*c < '0' || *c > '9') {
          ++c;
          continue;
        }
        char* end = nullptr;
        const unsigned long v = std::strtoul(c, &end, 10);
        if (v < 4096 && v + 1 > n) n = static_cast<unsigned>(v + 1);
        c = end;
      }
    std::fclose(f);
  }
  return n ? n : static_cast<unsigned>(std::max(1L, ::sysconf(_SC_NPROCESSORS_CONF)));
}

}  // namespace

uring_s* uring_prepare(const char** why) {
  io_uring_params p{};
  p.flags = IORING_SETUP_SQE128;
  const int spare = ur_setup(4, &p);
  if (spare < 0) {
    *why = std::strerror(errno);
    return nullptr;
  }
  auto* u = new uring_s;
  u->spare = spare;
  u->spare_params = p;
  return u;
}

void uring_start(uring_s* u, fuse_session* se, int device, size_t payload) {
  u->se = se;
  u->device = device;
  u->payload = payload;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const bool known = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0;
  const unsigned n = possible_cpus();
  for (unsigned i = 0; i < n; ++i) {
    auto q = std::make_unique<queue_s>();
    q->owner = u;
    q->qid = static_cast<uint16_t>(i);
    q->cpu = known && i < CPU_SETSIZE && CPU_ISSET(i, &allowed) ? static_cast<int>(i) : -1;
    u->queues.push_back(std::move(q));
  }
  for (auto& q : u->queues) {
    std::lock_guard<std::mutex> g(q->mu);
    if (!ur_add_worker(q.get(), true)) {
      ur_give_up(u, "no memory for the rings' entries");
      return;
    }
  }
}

void uring_stop(uring_s* u) {
  if (!u) return;
  u->stop = true;
  for (auto& q : u->queues)
    for (;;) {
      std::vector<std::unique_ptr<worker_s>> ending;
      {
        std::lock_guard<std::mutex> g(q->mu);
        ending.swap(q->workers);
      }
      if (ending.empty()) break;
      for (auto& w : ending) {
        if (w->thread.joinable()) w->thread.join();
        ur_free(w.get(), u->payload);
      }
    }
  if (u->spare >= 0) ::close(u->spare);
  delete u;
}

bool uring_answer(const iovec* iov, int count, ssize_t* written) {
  serving_s* s = t_serving;
  if (!s || s->answered || count < 1 || iov[0].iov_len < ur_out_header_size ||
      fuse_field<uint64_t>(iov[0].iov_base, 8) != s->unique)
    return false;
  worker_s* q = s->w;
  const size_t room = q->q->owner->payload;
  char* out = q->buffer + ur_front;
  size_t total = 0, body = 0;
  bool fits = true;
  for (int i = 0; i < count; ++i) {
    const char* from = static_cast<const char*>(iov[i].iov_base);
    size_t n = iov[i].iov_len;
    total += n;
    if (i == 0) {
      std::memcpy(q->headers, from, ur_out_header_size);
      from += ur_out_header_size;
      n -= ur_out_header_size;
    }
    if (body + n > room) fits = false;
    if (fits && n) std::memcpy(out + body, from, n);
    body += n;
  }
  if (!fits) {
    ur_error_answer(q, s->unique, EIO);
  } else {
    fuse_set_field<uint32_t>(q->headers, ur_payload_size_at, static_cast<uint32_t>(body));
  }
  s->answered = true;
  *written = static_cast<ssize_t>(total);
  return true;
}

bool uring_answer_spliced(int pipe_fd, size_t len, ssize_t* written) {
  serving_s* s = t_serving;
  if (!s || s->answered || len < ur_out_header_size) return false;
  worker_s* q = s->w;
  if (len - ur_out_header_size > q->q->owner->payload) {
    ur_error_answer(q, s->unique, EIO);
    s->answered = true;
    *written = static_cast<ssize_t>(len);
    return true;
  }
  // The header first, then the data straight into the payload.
  size_t got = 0;
  while (got < len) {
    char* to = got < ur_out_header_size ? reinterpret_cast<char*>(q->headers) + got
                                        : q->buffer + ur_front + (got - ur_out_header_size);
    const size_t want = got < ur_out_header_size ? ur_out_header_size - got : len - got;
    const ssize_t n = ::read(pipe_fd, to, want);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ur_error_answer(q, s->unique, EIO);
      s->answered = true;
      *written = -1;
      errno = EIO;
      return true;
    }
    got += static_cast<size_t>(n);
  }
  if (fuse_field<uint64_t>(q->headers, 8) != s->unique) {
    ur_error_answer(q, s->unique, EIO);
  } else {
    fuse_set_field<uint32_t>(q->headers, ur_payload_size_at, static_cast<uint32_t>(len - ur_out_header_size));
  }
  s->answered = true;
  *written = static_cast<ssize_t>(len);
  return true;
}

}  // namespace vazed
