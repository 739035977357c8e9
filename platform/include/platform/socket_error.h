// Windows socket error numbers (the WSA range) and the mapping from errno
// to them, so socket code reports failures with the numbers its callers
// compare against. As on Windows, the socket last error is the thread's last
// error.
#pragma once
#include <cstdint>

namespace plat {

// X(name, number, the errno value it stands for).
#define PLAT_WSA_ERRORS(X) \
  X(WSAEINTR, 10004, EINTR) \
  X(WSAEBADF, 10009, EBADF) \
  X(WSAEACCES, 10013, EACCES) \
  X(WSAEFAULT, 10014, EFAULT) \
  X(WSAEINVAL, 10022, EINVAL) \
  X(WSAEMFILE, 10024, EMFILE) \
  X(WSAEWOULDBLOCK, 10035, EAGAIN) \
  X(WSAEINPROGRESS, 10036, EINPROGRESS) \
  X(WSAEALREADY, 10037, EALREADY) \
  X(WSAENOTSOCK, 10038, ENOTSOCK) \
  X(WSAEDESTADDRREQ, 10039, EDESTADDRREQ) \
  X(WSAEMSGSIZE, 10040, EMSGSIZE) \
  X(WSAEPROTOTYPE, 10041, EPROTOTYPE) \
  X(WSAENOPROTOOPT, 10042, ENOPROTOOPT) \
  X(WSAEPROTONOSUPPORT, 10043, EPROTONOSUPPORT) \
  X(WSAESOCKTNOSUPPORT, 10044, ESOCKTNOSUPPORT) \
  X(WSAEOPNOTSUPP, 10045, EOPNOTSUPP) \
  X(WSAEPFNOSUPPORT, 10046, EPFNOSUPPORT) \
  X(WSAEAFNOSUPPORT, 10047, EAFNOSUPPORT) \
  X(WSAEADDRINUSE, 10048, EADDRINUSE) \
  X(WSAEADDRNOTAVAIL, 10049, EADDRNOTAVAIL) \
  X(WSAENETDOWN, 10050, ENETDOWN) \
  X(WSAENETUNREACH, 10051, ENETUNREACH) \
  X(WSAENETRESET, 10052, ENETRESET) \
  X(WSAECONNABORTED, 10053, ECONNABORTED) \
  X(WSAECONNRESET, 10054, ECONNRESET) \
  X(WSAENOBUFS, 10055, ENOBUFS) \
  X(WSAEISCONN, 10056, EISCONN) \
  X(WSAENOTCONN, 10057, ENOTCONN) \
  X(WSAESHUTDOWN, 10058, ESHUTDOWN) \
  X(WSAETOOMANYREFS, 10059, ETOOMANYREFS) \
  X(WSAETIMEDOUT, 10060, ETIMEDOUT) \
  X(WSAECONNREFUSED, 10061, ECONNREFUSED) \
  X(WSAELOOP, 10062, ELOOP) \
  X(WSAENAMETOOLONG, 10063, ENAMETOOLONG) \
  X(WSAEHOSTDOWN, 10064, EHOSTDOWN) \
  X(WSAEHOSTUNREACH, 10065, EHOSTUNREACH) \
  X(WSAENOTEMPTY, 10066, ENOTEMPTY) \
  X(WSAEUSERS, 10068, EUSERS) \
  X(WSAESTALE, 10070, ESTALE) \
  X(WSAEREMOTE, 10071, EREMOTE)

#define PLAT_WSA_ERROR_CONSTANT(name, number, errno_value) inline constexpr uint32_t name = number;
PLAT_WSA_ERRORS(PLAT_WSA_ERROR_CONSTANT)
#undef PLAT_WSA_ERROR_CONSTANT
// Numbers no errno value stands for (EDQUOT is a full disk, as ENOSPC).
inline constexpr uint32_t WSAEDQUOT = 10069;
inline constexpr uint32_t WSAVERNOTSUPPORTED = 10092;
inline constexpr uint32_t WSANOTINITIALISED = 10093;
inline constexpr uint32_t WSAHOST_NOT_FOUND = 11001;

// The socket error number for an errno value (0 for 0). Values without a
// socket counterpart take the general Windows error number.
uint32_t wsa_error_from_errno(int err);
// The thread's socket last error (the thread's last error).
uint32_t wsa_get_last_error();
void wsa_set_last_error(uint32_t code);
// Sets the socket last error from errno and returns it.
uint32_t wsa_set_last_error_from_errno();

}  // namespace plat
