// The XenAPI session: log-in and log-out, each one try.
#include "xen/xen_session.h"

#include "tlog/zktr.h"
#include "xen/xen_call.h"

xen_session_c::xen_session_c(const std::u16string& host_name, int32_t port_number, bool use_tls)
    : host(host_name), port(port_number), tls(use_tls), transport(host_name, port_number, use_tls) {}

xen_session_c::~xen_session_c() = default;

bool xen_session_c::login_with_password(const char* user_name, const char* password) {
  ZKTR_ENTRY("xen_session_c::login_with_password");
  const xen_request_c head("session.login_with_password");
  xen_request_c request("session.login_with_password");
  request.add_string(user_name ? user_name : "");
  request.add_string(password ? password : "");
  utl_stream_c answer;
  bool ok = post_request(request.sent(), answer);
  if (!ok) {
    last_error_kind = 1;
  } else {
    xmlrpc_text_record_s out(session_reference);
    ok = xmlrpc_read_value(out, answer.c_str(), xmlrpc_text_fields, xmlrpc_text_field_count, xmlrpc_read_plain);
    if (!ok) last_error_kind = 2;
  }
  if (!ok) {
    last_error << char(1);
    last_error << answer;
    ZKTR_PRINT(TR_ERROR, "Log-in to the XenAPI host failed: %s\n", answer.c_str());
    if (error_log_callback) error_log_callback(head.sent().c_str(), answer.c_str());
  }
  return ok;
}

bool xen_session_c::logout() {
  ZKTR_ENTRY("xen_session_c::logout");
  const xen_request_c request(*this, "session.logout");
  return xen_call_once(*this, request, xen_read_status());
}
