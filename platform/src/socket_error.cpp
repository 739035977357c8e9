#include "platform/socket_error.h"

#include <cerrno>

#include "platform/last_error.h"

namespace plat {

uint32_t wsa_error_from_errno(int err) {
  switch (err) {
    case 0: return 0;
#define PLAT_WSA_ERROR_CASE(name, number, errno_value) \
  case errno_value: return name;
    PLAT_WSA_ERRORS(PLAT_WSA_ERROR_CASE)
#undef PLAT_WSA_ERROR_CASE
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
#endif
    case EPERM: return WSAEACCES;
    case ENFILE: return WSAEMFILE;
    // Writing to a connection the peer has dropped: Windows reports a reset.
    case EPIPE: return WSAECONNRESET;
    case ENOMEM: return WSAENOBUFS;
    default: return win_error_from_errno(err);
  }
}

uint32_t wsa_get_last_error() { return last_error(); }

void wsa_set_last_error(uint32_t code) { set_last_error(code); }

uint32_t wsa_set_last_error_from_errno() {
  uint32_t code = wsa_error_from_errno(errno);
  set_last_error(code);
  return code;
}

}  // namespace plat
