/*
 * Checks how errno values become Winsock error numbers, first as a plain mapping and then through
 * the last error kept for the calling thread.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/socket_error.h"
#include "platform/win_error.h"

// The mapping is many to one, so it cannot be reversed: EPIPE and ECONNRESET both give
// WSAECONNRESET.
TEST(SocketError, ErrnoMapsToSocketNumbers) {
  struct {
    int err;
    uint32_t wsa;
  } cases[] = {
      {0, 0},
      {EINTR, plat::WSAEINTR},
      {EAGAIN, plat::WSAEWOULDBLOCK},
      {ECONNRESET, plat::WSAECONNRESET},
      {EPIPE, plat::WSAECONNRESET},
      {ECONNABORTED, plat::WSAECONNABORTED},
      {ETIMEDOUT, plat::WSAETIMEDOUT},
      {ECONNREFUSED, plat::WSAECONNREFUSED},
      {EADDRINUSE, plat::WSAEADDRINUSE},
      {EADDRNOTAVAIL, plat::WSAEADDRNOTAVAIL},
      {ENETDOWN, plat::WSAENETDOWN},
      {ESHUTDOWN, plat::WSAESHUTDOWN},
      {ENOBUFS, plat::WSAENOBUFS},
      {EMFILE, plat::WSAEMFILE},
      {EFAULT, plat::WSAEFAULT},
      {EINVAL, plat::WSAEINVAL},
      // No socket counterpart: the general Windows number.
      {ENOSPC, plat::ERROR_DISK_FULL},
      {EDQUOT, plat::ERROR_DISK_FULL},
  };
  for (auto& c : cases) EXPECT_EQ(plat::wsa_error_from_errno(c.err), c.wsa) << c.err;
}

TEST(SocketError, LastErrorIsTheThreadsLastError) {
  errno = ECONNRESET;
  // The call takes no argument and reads errno, so nothing that may change errno can come between
  // the assignment and it; it returns the number it stores.
  EXPECT_EQ(plat::wsa_set_last_error_from_errno(), plat::WSAECONNRESET);
  EXPECT_EQ(plat::wsa_get_last_error(), plat::WSAECONNRESET);
  plat::wsa_set_last_error(0);
  EXPECT_EQ(plat::wsa_get_last_error(), 0u);
}
