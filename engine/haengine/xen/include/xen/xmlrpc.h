// The XenAPI's XML-RPC as the client writes and reads it: requests built as
// one text without white space between tags, records written as struct
// parameters through a field table, and the host's answers ({Status, Value} or
// {Status, ErrorDescription}) read into records, lists and maps through the
// same tables. Plain functions over objects the caller owns.
//
//   utl_stream_c req = xmlrpc_begin_request("VDI.get_record");
//   xmlrpc_add_param(req, session_ref, xmlrpc_param_string);
//   xmlrpc_add_param(req, vdi_ref, xmlrpc_param_string);
//   utl_stream_c closed;
//   xmlrpc_end_request(closed, req);
//   ... post closed, then:
//   xmlrpc_read_value(vdi.record, answer.c_str(), xen_vdi_fields, xen_vdi_field_count, xmlrpc_read_plain);
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utl/array.h"
#include "utl/stream.h"

class xml_item_c;

// Field kinds of a table entry (codes 5 and 8 do not occur).
enum xmlrpc_kind_t : int32_t {
  xmlrpc_string = 0,       // utl_stream_c, appended to
  xmlrpc_int32 = 1,        // int32_t, written only
  xmlrpc_int64 = 2,        // int64_t, written only
  xmlrpc_double = 3,       // double, written only
  xmlrpc_boolean = 4,      // uint8_t 0 or 1
  xmlrpc_string_list = 6,  // string_array_c
  xmlrpc_struct = 7,       // nothing stored: its members land in the same record
  xmlrpc_map_written = 9,  // xmlrpc_string_map_t, written as a struct
  xmlrpc_map_read = 10,    // xmlrpc_string_map_t, filled from an answer
};

// Parameter kinds of xmlrpc_add_param, numbered apart from the field kinds.
enum xmlrpc_param_t : int32_t {
  xmlrpc_param_i4 = 0,
  xmlrpc_param_string = 1,
  xmlrpc_param_boolean = 2,
  xmlrpc_param_datetime = 3,
  xmlrpc_param_double = 4,
};

// Read kinds of xmlrpc_read_value.
enum xmlrpc_read_t : int32_t {
  xmlrpc_read_plain = 0,
  xmlrpc_read_list = 6,
  xmlrpc_read_record = 7,
  xmlrpc_read_records = 9,
  xmlrpc_read_strings = 10,
};

// A string map: one entry per member read, never merged; looked up by key.
using xmlrpc_string_map_t = std::vector<std::pair<std::string, std::string>>;

// The base of every record a field table binds.
struct xmlrpc_record_s {
  virtual ~xmlrpc_record_s() = default;
};

// Reference to record, one new record per member of a get_all_records answer.
using xmlrpc_record_map_t = std::vector<std::pair<std::string, std::unique_ptr<xmlrpc_record_s>>>;
using xmlrpc_record_factory_t = std::unique_ptr<xmlrpc_record_s> (*)();

// One entry of a field table: the member name (matched without regard to
// case), its kind and where the field lives in a record (null for kind 7).
struct xmlrpc_field_s {
  const char* name;
  xmlrpc_kind_t kind;
  void* (*field)(xmlrpc_record_s& record);
};

// An entry binding member m of record type R.
#define XMLRPC_FIELD(R, name, kind, m) \
  xmlrpc_field_s { name, kind, [](xmlrpc_record_s& r) -> void* { return &static_cast<R&>(r).m; } }
#define XMLRPC_NESTED(name) \
  xmlrpc_field_s { name, xmlrpc_struct, nullptr }

// The table of calls that answer one reference or text: its single "Value"
// string binds the whole output text.
struct xmlrpc_text_record_s : xmlrpc_record_s {
  explicit xmlrpc_text_record_s(utl_stream_c& out) : text(out) {}
  utl_stream_c& text;
};
extern const xmlrpc_field_s xmlrpc_text_fields[];
extern const size_t xmlrpc_text_field_count;

// UTF-16 and UTF-8 texts of the XenAPI side, whole (a broken piece becomes U+FFFD).
std::string xen_to_utf8(const std::u16string& text);
std::u16string xen_to_utf16(const char* text);

// ---- requests ----

// The declaration, <methodCall>, <methodName>method</methodName>, <params>.
utl_stream_c xmlrpc_begin_request(const char* method);
// One parameter of that kind with the value text as given (escaped); an
// unknown kind writes no type element and no text.
void xmlrpc_add_param(utl_stream_c& request, const char* value, int32_t param_kind);
// The record as one struct parameter, members in table order, the "Value"
// entries left out; out is emptied first.
bool xmlrpc_encode_struct(const xmlrpc_record_s& record, const xmlrpc_field_s* table, size_t count,
                          utl_stream_c& out);
// out = the request closed with </params></methodCall>; the request stays open.
void xmlrpc_end_request(utl_stream_c& out, const utl_stream_c& request);
// "&", "<" and ">" replaced by their entities, appended to out.
void xmlrpc_escape(utl_stream_c& out, const char* text);
// Four decimals at most, trailing zeros gone; "%15.9le" beyond +-2147483647.
std::string xmlrpc_format_double(double value);
// "double", "boolean", "struct" (kinds 7 and 9), else "string".
const char* xmlrpc_type_name(int32_t kind);

// ---- answers ----

// Whether the answer parses and its status is "Success" (any case).
bool xmlrpc_check_status(const char* answer);
// A success answer's Value read into the record (read kinds 0, 6, 7); kinds 9
// and 10 need a map and fail here.
bool xmlrpc_read_value(xmlrpc_record_s& out, const char* answer, const xmlrpc_field_s* table, size_t count,
                       int32_t read_kind);
// Read kind 9: each member of the Value struct a new record from factory.
bool xmlrpc_read_value(xmlrpc_record_map_t& out, const char* answer, const xmlrpc_field_s* table, size_t count,
                       xmlrpc_record_factory_t factory);
// Read kind 10: the Value struct's members as name and text.
bool xmlrpc_read_value(xmlrpc_string_map_t& out, const char* answer);
// The error array of a failed answer, each element followed by one space;
// empty for a success or an answer of another shape.
std::u16string xmlrpc_error_description(const char* answer);

// ---- inner steps, over a parsed answer ----

// The first member of the answer's result struct, or null.
const xml_item_c* xmlrpc_first_member(const xml_item_c* root);
// The member's value element's text is "Success" (any case).
bool xmlrpc_member_is_success(const xml_item_c* member);
// Index of the first entry with that name (any case) and exactly that kind, or npos.
size_t xmlrpc_find_field(const char* name, int32_t kind, const xmlrpc_field_s* table, size_t count);
bool xmlrpc_read_scalar(xmlrpc_record_s& out, const char* name, const char* text, int32_t kind,
                        const xmlrpc_field_s* table, size_t count);
bool xmlrpc_read_string_list(xmlrpc_record_s& out, const char* name, const xml_item_c* array,
                             const xmlrpc_field_s* table, size_t count);
bool xmlrpc_read_string_map(xmlrpc_string_map_t& out, const xml_item_c* value);
bool xmlrpc_read_struct(xmlrpc_record_s& out, const xml_item_c* strct, const xmlrpc_field_s* table, size_t count);
bool xmlrpc_read_record_map(xmlrpc_record_map_t& out, const xml_item_c* strct, const xmlrpc_field_s* table,
                            size_t count, xmlrpc_record_factory_t factory);
