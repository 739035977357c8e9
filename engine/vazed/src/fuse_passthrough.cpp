#define FUSE_USE_VERSION 35
#include "fuse_passthrough.h"

#include "fuse_fields.h"
#include "fuse_uring.h"
#include "vazed/event_queue.h"

#include <fuse3/fuse_lowlevel.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <map>

namespace vazed {
namespace {

// The kernel's protocol where this system's headers stop (linux/fuse.h 7.40).
constexpr uint32_t pt_op_open = 14;
constexpr uint32_t pt_op_init = 26;
constexpr uint32_t pt_init_ext = 1u << 30;             // flags2 is read
constexpr uint32_t pt_init2_passthrough = 1u << 5;     // FUSE_PASSTHROUGH >> 32
constexpr uint32_t pt_init2_over_io_uring = 1u << 9;   // FUSE_OVER_IO_URING >> 32
constexpr uint32_t pt_init_max_pages = 1u << 22;
constexpr size_t pt_min_read_buffer = 8192;
constexpr size_t pt_default_max_pages = 32;
constexpr uint32_t pt_init_writeback_cache = 1u << 16;  // excludes passthrough
constexpr uint32_t pt_fopen_passthrough = 1u << 7;
constexpr size_t pt_in_header_size = 40;  // len, opcode, unique, nodeid, uid, gid, pid, extlen, padding
constexpr size_t pt_out_header_size = 16;  // len, error, unique
struct pt_backing_map_s {
  int32_t fd;
  uint32_t flags;
  uint64_t padding;
};
constexpr unsigned long pt_ioc_backing_open = _IOW(229, 1, pt_backing_map_s);
constexpr unsigned long pt_ioc_backing_close = _IOW(229, 2, uint32_t);

// The sessions hooked, by device: the library hands its hooks the descriptor.
std::mutex g_passthrough_mu;
std::map<int, passthrough_s*>& g_passthrough = *new std::map<int, passthrough_s*>;
constexpr uint64_t pt_no_init = ~uint64_t(0);

passthrough_s* pt_hooked(int fd) {
  std::lock_guard<std::mutex> g(g_passthrough_mu);
  auto it = g_passthrough.find(fd);
  return it == g_passthrough.end() ? nullptr : it->second;
}

int32_t (*g_pt_backing_of)(uint64_t) = nullptr;

thread_local uint64_t t_request_node = 0;

ssize_t pt_hooked_read(int fd, void* buf, size_t len, void*) {
  const ssize_t n = ::read(fd, buf, len);
  note_request(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0)
    if (passthrough_s* p = pt_hooked(fd); p && (p->reads || p->uring))
      passthrough_request_read(p, buf, static_cast<size_t>(n));
  return n;
}

// The rings start once the kernel has taken the INIT answer that asked for them.
void pt_start_rings(passthrough_s* p) { uring_start(p->rings, p->se, p->device, p->ring_payload); }

ssize_t pt_hooked_writev(int fd, struct iovec* iov, int count, void*) {
  passthrough_s* p = pt_hooked(fd);
  if (p && (p->reads || p->uring) && g_pt_backing_of) passthrough_answer(p, iov, count, g_pt_backing_of);
  ssize_t n = 0;
  if (uring_answer(iov, count, &n)) return n;
  n = ::writev(fd, iov, count);
  if (p && n >= 0 && p->ring_asked.exchange(false)) pt_start_rings(p);
  return n;
}

ssize_t pt_hooked_splice_send(int fdin, off_t* offin, int fdout, off_t* offout, size_t len, unsigned int flags, void*) {
  ssize_t n = 0;
  if (uring_answer_spliced(fdin, len, &n)) return n;
  return ::splice(fdin, offin, fdout, offout, len, flags);
}

}  // namespace

void note_request(const void* buf, size_t len) {
  // len, opcode, unique, then the node.
  t_request_node = len >= pt_in_header_size ? fuse_field<uint64_t>(buf, 16) : 0;
}

uint64_t request_node() { return t_request_node; }

void passthrough_request_read(passthrough_s* p, const void* buf, size_t len) {
  if (len < pt_in_header_size) return;
  const uint32_t opcode = fuse_field<uint32_t>(buf, 4);
  const uint64_t unique = fuse_field<uint64_t>(buf, 8);
  if (opcode == pt_op_open) {
    std::lock_guard<std::mutex> g(p->mu);
    p->opens.insert(unique);
  } else if (opcode == pt_op_init && len >= pt_in_header_size + 20) {
    const uint32_t flags = fuse_field<uint32_t>(buf, pt_in_header_size + 12);
    const uint32_t flags2 = (flags & pt_init_ext) ? fuse_field<uint32_t>(buf, pt_in_header_size + 16) : 0;
    std::lock_guard<std::mutex> g(p->mu);
    p->offered2 = flags2;
    const bool wanted = (p->reads && (flags2 & pt_init2_passthrough)) || p->uring;
    p->init = wanted ? unique : pt_no_init;
  }
}

void passthrough_answer(passthrough_s* p, struct iovec* iov, int count, int32_t (*backing_of)(uint64_t fh)) {
  if (count < 2 || iov[0].iov_len < pt_out_header_size) return;
  const int32_t error = fuse_field<int32_t>(iov[0].iov_base, 4);
  const uint64_t unique = fuse_field<uint64_t>(iov[0].iov_base, 8);
  bool open = false, init = false;
  {
    std::lock_guard<std::mutex> g(p->mu);
    open = p->opens.erase(unique) > 0;
    if (p->init == unique) {
      init = true;
      p->init = pt_no_init;
    }
  }
  void* body = iov[1].iov_base;
  if (error != 0) return;
  if (init && iov[1].iov_len >= 40) {
    // flags at 12, max_write at 20, max_pages at 28, flags2 at 32,
    // max_stack_depth at 36.
    const uint32_t flags = fuse_field<uint32_t>(body, 12);
    if (p->reads && (p->offered2 & pt_init2_passthrough) && !(flags & pt_init_writeback_cache)) {
      // Files below may sit on a plain file system only (no stacked one
      // beneath this mount).
      fuse_set_field<uint32_t>(body, 12, fuse_field<uint32_t>(body, 12) | pt_init_ext);
      fuse_set_field<uint32_t>(body, 32, fuse_field<uint32_t>(body, 32) | pt_init2_passthrough);
      fuse_set_field<uint32_t>(body, 36, 1);
      p->on = true;
    }
    const char* why = "";
    if (p->uring && !(p->offered2 & pt_init2_over_io_uring)) {
      log_line("requests stay on /dev/fuse: the kernel offers no io_uring (the fuse module's enable_uring)");
    } else if (p->uring && !p->rings && !(p->rings = uring_prepare(&why))) {
      log_line(std::string("requests stay on /dev/fuse: no io_uring here (") + why + ")");
    } else if (p->uring) {
      // The kernel sizes each entry's payload from the answer's limits.
      const size_t pages = (flags & pt_init_max_pages) ? std::max<size_t>(1, fuse_field<uint16_t>(body, 28)) : pt_default_max_pages;
      p->ring_payload = std::max({pt_min_read_buffer, size_t(fuse_field<uint32_t>(body, 20)), pages * 4096});
      fuse_set_field<uint32_t>(body, 12, fuse_field<uint32_t>(body, 12) | pt_init_ext);
      fuse_set_field<uint32_t>(body, 32, fuse_field<uint32_t>(body, 32) | pt_init2_over_io_uring);
      p->ring_asked = true;
    }
  } else if (open && iov[1].iov_len >= 16) {
    // fh at 0, open_flags at 8, backing_id at 12.
    const int32_t id = backing_of(fuse_field<uint64_t>(body, 0));
    if (id <= 0) return;
    fuse_set_field<uint32_t>(body, 8, fuse_field<uint32_t>(body, 8) | pt_fopen_passthrough);
    fuse_set_field<int32_t>(body, 12, id);
  }
}

int32_t passthrough_backing_open(const passthrough_s* p, int fd) {
  if (!p || !p->on || p->device < 0) return 0;
  pt_backing_map_s map{fd, 0, 0};
  const int id = ::ioctl(p->device, pt_ioc_backing_open, &map);
  return id > 0 ? id : 0;
}

void passthrough_backing_close(const passthrough_s* p, int32_t id) {
  if (!p || id <= 0 || p->device < 0) return;
  uint32_t v = static_cast<uint32_t>(id);
  ::ioctl(p->device, pt_ioc_backing_close, &v);
}

bool passthrough_hook(struct fuse_session* se, passthrough_s* p, int32_t (*backing_of)(uint64_t fh)) {
  p->device = fuse_session_fd(se);
  {
    std::lock_guard<std::mutex> g(g_passthrough_mu);
    g_pt_backing_of = backing_of;
    g_passthrough[p->device] = p;
  }
  p->se = se;
  // A ring thread's spliced answer goes into its entry, not the device.
  static const fuse_custom_io io = {pt_hooked_writev, pt_hooked_read, nullptr, nullptr};
  static const fuse_custom_io ring_io = {pt_hooked_writev, pt_hooked_read, nullptr, pt_hooked_splice_send};
  if (fuse_session_custom_io(se, p->uring ? &ring_io : &io, p->device) == 0) return true;
  passthrough_unhook(p);
  return false;
}

void passthrough_unhook(passthrough_s* p) {
  uring_stop(p->rings);
  p->rings = nullptr;
  std::lock_guard<std::mutex> g(g_passthrough_mu);
  auto it = g_passthrough.find(p->device);
  if (it != g_passthrough.end() && it->second == p) g_passthrough.erase(it);
}

}  // namespace vazed
