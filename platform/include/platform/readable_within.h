// A bounded wait for a descriptor to become readable, whatever signals
// interrupt it: the one wait of the sockets that talk to another process.
//
//   int err = 0;
//   if (!plat::readable_within(fd, 5000, &err)) ...;   // err: ETIMEDOUT, or poll's errno
#pragma once

namespace plat {

// True once fd can be read (or is closed by its peer) within ms. With fd -1,
// which poll ignores, a plain pause of ms.
bool readable_within(int fd, int ms, int* err = nullptr);

}  // namespace plat
