// Reads past the daemon: a file opened read-only is read by the kernel from
// the file below (FUSE passthrough, kernel 6.9 on). The library this daemon
// links predates it, so the session's device I/O goes through two hooks that
// add it to the library's answers: the INIT answer asks for it when the
// kernel offers it, and the answer to an open the daemon chose names the
// file below.
#pragma once
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <map>
#include <set>
#include <utility>

struct fuse_session;

namespace vazed {

struct uring_s;

struct passthrough_s {
  bool reads = true;            // asks for passthrough at INIT
  bool uring = false;           // asks for requests over io_uring at INIT
  int device = -1;              // the session's /dev/fuse descriptor
  struct fuse_session* se = nullptr;
  std::atomic<bool> on{false};  // the kernel took it at INIT
  uint32_t offered2 = 0;        // the INIT request's flags2
  size_t ring_payload = 0;      // set by the INIT answer that asked for the rings
  std::atomic<bool> ring_asked{false};
  uring_s* rings = nullptr;     // the session's, once asked and made
  std::mutex mu;                // opens
  std::set<uint64_t> opens;     // OPEN requests read and not yet answered
  uint64_t init = ~uint64_t(0);  // the INIT request's number while it offers passthrough
  struct opens_s {
    int passed = 0;  // handles read past the daemon
    int held = 0;    // any other handles, and writers about to open
    int32_t backing_id = 0;  // the file below's, while passed
  };
  std::map<std::pair<uint64_t, uint64_t>, opens_s> inodes;  // (device, inode) -> its opens through the mount
};

// A request as read from the device: an INIT's offer, an OPEN's number.
void passthrough_request_read(passthrough_s* p, const void* buf, size_t len);
// The request this thread serves, as read (from the device or a ring): the
// node it names is request_node() until the thread reads the next one; 0
// while it serves none the hooks saw.
void note_request(const void* buf, size_t len);
uint64_t request_node();
// An answer about to be written, amended in place: the INIT answer takes the
// offers asked for; an open's answer whose handle has a backing id (backing_of) gets it.
void passthrough_answer(passthrough_s* p, struct iovec* iov, int count, int32_t (*backing_of)(uint64_t fh));
// The file below registered with the kernel for a passthrough open: its id,
// or 0 when the kernel refuses (the open then goes through the daemon).
int32_t passthrough_backing_open(const passthrough_s* p, int fd);
void passthrough_backing_close(const passthrough_s* p, int32_t id);
// Makes the session's device I/O go through the hooks (backing_of names an
// open handle's backing id, 0 for none); false when the library refuses.
bool passthrough_hook(struct fuse_session* se, passthrough_s* p, int32_t (*backing_of)(uint64_t fh));
void passthrough_unhook(passthrough_s* p);

}  // namespace vazed
