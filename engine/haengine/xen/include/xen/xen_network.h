// XenAPI network calls.
#pragma once
#include <string>

#include "utl/stream.h"
#include "xen/xen_call.h"

// Serves both directions: answers are read into it through the field table, and create takes one
// as its input. The calls are static and work on the session passed in, so a xen_network_c object
// holds just its record.
struct xen_network_record_s : xmlrpc_record_s {
  utl_stream_c value;
  utl_stream_c uuid, name_label, name_description;
  xmlrpc_string_map_t other_config;  // written on create, never read back
};
extern const xmlrpc_field_s xen_network_fields[];
// The array is declared without a bound, so sizeof cannot give its length here and readers need
// this count beside it.
extern const size_t xen_network_field_count;

class xen_network_c {
 public:
  virtual ~xen_network_c() = default;
  static std::unique_ptr<xmlrpc_record_s> new_record() { return std::make_unique<xen_network_record_s>(); }

  // Appended to uuid only on success.
  static bool get_uuid(xen_session_c& s, const char* network_ref, utl_stream_c& uuid);
  static bool get_by_uuid(xen_session_c& s, const char* uuid, utl_stream_c& network_ref);
  static bool get_record(xen_session_c& s, const char* network_ref, xen_network_c& network);
  static bool create(xen_session_c& s, const xen_network_record_s& network, utl_stream_c& network_ref);
  static bool destroy(xen_session_c& s, const char* network_ref);
  // The result is a vector of pairs owning their records, so finding a reference takes a scan.
  static bool get_all_records(xen_session_c& s, xen_record_map_ct<xen_network_record_s>& records);

  // The record's uuid as UTF-16; no call.
  std::u16string get_wide_uuid() const;

  xen_network_record_s record;
};
