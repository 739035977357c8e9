// The XenAPI call pattern.
#include "xen/xen_call.h"

#include <strings.h>

#include "platform/clock.h"
#include "tlog/zktr.h"

namespace {

constexpr int max_tries = 6;
constexpr int64_t in_use_pause_ms = 30000;

void fail(xen_session_c& session, const xen_request_c& request, const utl_stream_c& answer) {
  session.last_error << char(1);
  session.last_error << answer;
  if (session.error_log_callback) session.error_log_callback(request.shown().c_str(), answer.c_str());
}

}  // namespace

xen_request_c::xen_request_c(const xen_session_c& session, const char* method)
    : _sent(xmlrpc_begin_request(method)), _shown(xmlrpc_begin_request(method)) {
  xmlrpc_add_param(_sent, session.session_reference.c_str(), xmlrpc_param_string);
  xmlrpc_add_param(_shown, "", xmlrpc_param_string);
}

xen_request_c::xen_request_c(const char* method)
    : _sent(xmlrpc_begin_request(method)), _shown(xmlrpc_begin_request(method)) {}

void xen_request_c::add_string(const char* text) {
  xmlrpc_add_param(_sent, text, xmlrpc_param_string);
  xmlrpc_add_param(_shown, text, xmlrpc_param_string);
}

void xen_request_c::add_struct(const xmlrpc_record_s& record, const xmlrpc_field_s* table, size_t count) {
  utl_stream_c param;
  xmlrpc_encode_struct(record, table, count, param);
  _sent << param;
  _shown << param;
}

void xen_request_c::add_raw(const utl_stream_c& params) {
  _sent << params;
  _shown << params;
}

bool xen_call(xen_session_c& session, const xen_request_c& request, const xen_reader_t& read, bool status_only) {
  utl_stream_c answer, closed;
  int pauses = 0;
  bool ok = false;
  for (int tries = 0; tries < max_tries; ++tries) {
    answer << char(1);
    if (!session.post_request(request.sent(), answer)) break;
    if (read(answer.c_str())) {
      ok = true;
      break;
    }
    if (!answer.find_str("VDI_IN_USE")) break;
    plat::sleep_for_ms(in_use_pause_ms);
    ++pauses;
  }
  if (pauses) {
    ZKTR_ENTRY("GET_CALL_STATUS");
    xmlrpc_end_request(closed, request.shown());
    const char* verdict = ok ? "Succeeded" : "Failed";
    if (status_only)
      ZKTR_PRINT(TR_DEBUG, "GET_CALL_STATUS(VDI_IN_USE) %s after %d tries: %s", verdict, pauses, closed.c_str());
    else
      ZKTR_PRINT(TR_DEBUG, "CALL_XEN_API(VDI_IN_USE) %s after %d tries: %s", verdict, pauses, closed.c_str());
  }
  if (!ok) fail(session, request, answer);
  return ok;
}

bool xen_call_once(xen_session_c& session, const xen_request_c& request, const xen_reader_t& read) {
  utl_stream_c answer;
  const bool ok = session.post_request(request.sent(), answer) && read(answer.c_str());
  if (!ok) fail(session, request, answer);
  return ok;
}

xen_reader_t xen_read_status() {
  return [](const char* answer) { return xmlrpc_check_status(answer); };
}

xen_reader_t xen_read_text(utl_stream_c& out) {
  return [&out](const char* answer) {
    xmlrpc_text_record_s record(out);
    return xmlrpc_read_value(record, answer, xmlrpc_text_fields, xmlrpc_text_field_count, xmlrpc_read_plain);
  };
}

xen_reader_t xen_read_record(xmlrpc_record_s& out, const xmlrpc_field_s* table, size_t count, int32_t read_kind) {
  return [&out, table, count, read_kind](const char* answer) {
    return xmlrpc_read_value(out, answer, table, count, read_kind);
  };
}

xen_reader_t xen_read_strings(xmlrpc_string_map_t& out) {
  return [&out](const char* answer) { return xmlrpc_read_value(out, answer); };
}

int32_t xen_operation_from_name(const char* name, const char* const* names, int32_t count) {
  for (int32_t i = 0; name && i < count; ++i)
    if (::strcasecmp(name, names[i]) == 0) return i;
  return count;
}

bool xen_call_text(xen_session_c& s, const char* method, const char* arg, utl_stream_c& out) {
  xen_request_c req(s, method);
  req.add_string(arg);
  return xen_call(s, req, xen_read_text(out));
}

bool xen_call_record(xen_session_c& s, const char* method, const char* arg, xmlrpc_record_s& out,
                     const xmlrpc_field_s* table, size_t count, int32_t read_kind) {
  xen_request_c req(s, method);
  req.add_string(arg);
  return xen_call(s, req, xen_read_record(out, table, count, read_kind));
}

bool xen_call_status(xen_session_c& s, const char* method, const char* arg) {
  xen_request_c req(s, method);
  req.add_string(arg);
  return xen_call(s, req, xen_read_status(), true);
}

bool xen_call_text_whole(xen_session_c& s, const char* method, const char* arg, utl_stream_c& out) {
  utl_stream_c got;
  if (!xen_call_text(s, method, arg, got)) return false;
  out << got;
  return true;
}
