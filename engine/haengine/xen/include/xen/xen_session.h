// One logged-in XenAPI session with one Xen host: its transport, the session
// reference every later call sends first, the answer of the last failed call
// and the owner's error log. It never logs out by itself: the owner calls
// logout() before destroying it.
//
//   xen_session_c s(u"xen1", 443, true);
//   s.error_log_callback = [](const char* request, const char* answer) { ... };
//   if (!s.login_with_password("root", password)) ... s.last_error_kind, s.last_error
//   ... calls of xen_host_c, xen_vdi_c, ... with s ...
//   s.logout();
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "utl/stream.h"
#include "xen/xmlrpc_wrapper.h"

class xen_session_c {
 public:
  xen_session_c(const std::u16string& host, int32_t port, bool tls);
  virtual ~xen_session_c();
  xen_session_c(const xen_session_c&) = delete;
  xen_session_c& operator=(const xen_session_c&) = delete;

  // "session.login_with_password", one try. The error log gets the request's
  // head only, never the user name or the password.
  bool login_with_password(const char* user_name, const char* password);
  // "session.logout", one try; the reference stays.
  bool logout();

  bool post_request(const utl_stream_c& open_request, utl_stream_c& answer) {
    return transport.post_request(open_request, answer);
  }
  bool post(const char* request, utl_stream_c& answer) { return transport.post(request, answer); }

  // 0 after construction; 1 a log-in failed in transport, 2 the host refused it.
  int32_t last_error_kind = 0;
  std::function<void(const char* request, const char* answer)> error_log_callback;
  // The answer of the last failed call, or the transport's failure text.
  utl_stream_c last_error;
  std::u16string host;
  int32_t port;
  bool tls;
  xmlrpc_wrapper_c transport;
  utl_stream_c session_reference;
};
