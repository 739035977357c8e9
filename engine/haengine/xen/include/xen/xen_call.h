// The XenAPI call pattern every typed call follows: the request with the
// session reference first, up to six tries 30 s apart (on the installed
// clock) while the host answers "VDI_IN_USE", one trace line when it did,
// and on failure the answer in the session's last_error and its error log.
// Traces and the error log see the request with the session reference blanked.
//
//   xen_request_c req(session, "VDI.get_record");
//   req.add_string(vdi_ref);
//   return xen_call(session, req, xen_read_record(vdi.record, xen_vdi_fields, xen_vdi_field_count));
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utl/stream.h"
#include "xen/xen_session.h"
#include "xen/xmlrpc.h"

class xen_request_c {
 public:
  // With the session reference as the first parameter.
  xen_request_c(const xen_session_c& session, const char* method);
  // Without one (the log-in).
  explicit xen_request_c(const char* method);
  void add_string(const char* text);
  void add_struct(const xmlrpc_record_s& record, const xmlrpc_field_s* table, size_t count);
  // Parameters written already (typed ones, xmlrpc_add_param).
  void add_raw(const utl_stream_c& params);
  // The open request sent, and the same with the session reference's text removed.
  const utl_stream_c& sent() const { return _sent; }
  const utl_stream_c& shown() const { return _shown; }

 private:
  utl_stream_c _sent, _shown;
};

// Reads an answer into the call's output; true when it was read.
using xen_reader_t = std::function<bool(const char* answer)>;

// The retrying form; status_only names the trace line "GET_CALL_STATUS(...)".
bool xen_call(xen_session_c& session, const xen_request_c& request, const xen_reader_t& read,
              bool status_only = false);
// One post, one read, no pause and no trace.
bool xen_call_once(xen_session_c& session, const xen_request_c& request, const xen_reader_t& read);

// Readers of the result kinds.
xen_reader_t xen_read_status();
// The Value's bare text appended to out.
xen_reader_t xen_read_text(utl_stream_c& out);
xen_reader_t xen_read_record(xmlrpc_record_s& out, const xmlrpc_field_s* table, size_t count,
                             int32_t read_kind = xmlrpc_read_record);
xen_reader_t xen_read_strings(xmlrpc_string_map_t& out);

// get_all_records of a record type: reference and its record.
template <class R>
using xen_record_map_ct = std::vector<std::pair<std::string, std::unique_ptr<R>>>;

template <class R>
std::unique_ptr<xmlrpc_record_s> xen_new_record() {
  return std::make_unique<R>();
}

template <class R>
xen_reader_t xen_read_records(xen_record_map_ct<R>& out, const xmlrpc_field_s* table, size_t count) {
  return [&out, table, count](const char* answer) {
    xmlrpc_record_map_t read;
    if (!xmlrpc_read_value(read, answer, table, count, &xen_new_record<R>)) return false;
    for (auto& [ref, record] : read) out.emplace_back(ref, std::unique_ptr<R>(static_cast<R*>(record.release())));
    return true;
  };
}

// The common one-argument forms: method(session, arg) read as text, as a
// record, or as a status only.
bool xen_call_text(xen_session_c& s, const char* method, const char* arg, utl_stream_c& out);
bool xen_call_record(xen_session_c& s, const char* method, const char* arg, xmlrpc_record_s& out,
                     const xmlrpc_field_s* table, size_t count, int32_t read_kind = xmlrpc_read_record);
bool xen_call_status(xen_session_c& s, const char* method, const char* arg);
// The text into a temporary, appended to out only on success.
bool xen_call_text_whole(xen_session_c& s, const char* method, const char* arg, utl_stream_c& out);

// Names against an operation table (any case); the index, or count when none matches.
int32_t xen_operation_from_name(const char* name, const char* const* names, int32_t count);
