// Requests over io_uring (kernel 6.14 on, the fuse module's enable_uring):
// one queue per possible processor, each served by a thread on its
// processor, so a request is answered where it was made. The library this
// daemon links predates it: each request the ring delivers is laid out as the
// device gives it and handed to the library, whose answer (its custom-I/O
// writev or splice, on the same thread) goes back into the ring's entry.
// Forgets and interrupts, and every request until all queues are
// registered, still come through the device and the library's own loop.
#pragma once
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

struct fuse_session;

namespace vazed {

struct uring_s;

// Made before the INIT answer asks for the rings: null, with why set, when
// this process gets no io_uring (the answer then does not ask).
uring_s* uring_prepare(const char** why);
// Once the kernel has taken that answer: a queue a possible processor, each
// served by threads on it (payload: the largest request the connection may
// send). A queue that cannot be served makes the kernel give the rings up.
void uring_start(uring_s* u, struct fuse_session* se, int device, size_t payload);
// Ends the threads (the kernel's teardown of the connection ends their
// waits; this also stops those still waiting) and frees the rings.
void uring_stop(uring_s* u);
// An answer written on a ring thread to the request it serves goes into the
// entry: true then, with *written its length.
bool uring_answer(const struct iovec* iov, int count, ssize_t* written);
// The same for an answer the library splices (its header and data in a pipe).
bool uring_answer_spliced(int pipe_fd, size_t len, ssize_t* written);

}  // namespace vazed
