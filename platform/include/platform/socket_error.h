// Windows socket error numbers (the WSA range) and the mapping from errno
// to them, so socket code reports failures with the numbers its callers
// compare against. As on Windows, the socket last error is the thread's last
// error.
#pragma once
#include <cstdint>

namespace plat {

inline constexpr uint32_t WSAEINTR = 10004;
inline constexpr uint32_t WSAEBADF = 10009;
inline constexpr uint32_t WSAEACCES = 10013;
inline constexpr uint32_t WSAEFAULT = 10014;
inline constexpr uint32_t WSAEINVAL = 10022;
inline constexpr uint32_t WSAEMFILE = 10024;
inline constexpr uint32_t WSAEWOULDBLOCK = 10035;
inline constexpr uint32_t WSAEINPROGRESS = 10036;
inline constexpr uint32_t WSAEALREADY = 10037;
inline constexpr uint32_t WSAENOTSOCK = 10038;
inline constexpr uint32_t WSAEDESTADDRREQ = 10039;
inline constexpr uint32_t WSAEMSGSIZE = 10040;
inline constexpr uint32_t WSAEPROTOTYPE = 10041;
inline constexpr uint32_t WSAENOPROTOOPT = 10042;
inline constexpr uint32_t WSAEPROTONOSUPPORT = 10043;
inline constexpr uint32_t WSAESOCKTNOSUPPORT = 10044;
inline constexpr uint32_t WSAEOPNOTSUPP = 10045;
inline constexpr uint32_t WSAEPFNOSUPPORT = 10046;
inline constexpr uint32_t WSAEAFNOSUPPORT = 10047;
inline constexpr uint32_t WSAEADDRINUSE = 10048;
inline constexpr uint32_t WSAEADDRNOTAVAIL = 10049;
inline constexpr uint32_t WSAENETDOWN = 10050;
inline constexpr uint32_t WSAENETUNREACH = 10051;
inline constexpr uint32_t WSAENETRESET = 10052;
inline constexpr uint32_t WSAECONNABORTED = 10053;
inline constexpr uint32_t WSAECONNRESET = 10054;
inline constexpr uint32_t WSAENOBUFS = 10055;
inline constexpr uint32_t WSAEISCONN = 10056;
inline constexpr uint32_t WSAENOTCONN = 10057;
inline constexpr uint32_t WSAESHUTDOWN = 10058;
inline constexpr uint32_t WSAETOOMANYREFS = 10059;
inline constexpr uint32_t WSAETIMEDOUT = 10060;
inline constexpr uint32_t WSAECONNREFUSED = 10061;
inline constexpr uint32_t WSAELOOP = 10062;
inline constexpr uint32_t WSAENAMETOOLONG = 10063;
inline constexpr uint32_t WSAEHOSTDOWN = 10064;
inline constexpr uint32_t WSAEHOSTUNREACH = 10065;
inline constexpr uint32_t WSAENOTEMPTY = 10066;
inline constexpr uint32_t WSAEUSERS = 10068;
inline constexpr uint32_t WSAEDQUOT = 10069;
inline constexpr uint32_t WSAESTALE = 10070;
inline constexpr uint32_t WSAEREMOTE = 10071;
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
