// Direct calls to a domain controller: finding one, forcing replication of a
// naming context, the join state, SAM-compatible user names and account
// rights in the local security policy. All members are static.
#pragma once
#include <cstdint>

class utl_stream_c;

class ntdsapi_c {
 public:
  // The argument of one replication thread; the thread frees it.
  struct sync_dc_patam_s {
    sync_dc_patam_s(const char* context, const char* dc, bool verbose, bool context_is_dn);
    ~sync_dc_patam_s();
    sync_dc_patam_s(const sync_dc_patam_s&) = delete;
    sync_dc_patam_s& operator=(const sync_dc_patam_s&) = delete;
    char* context;
    char* dc;
    bool verbose;
    bool context_is_dn;
  };

  // "\\\\name" of a domain controller of the domain (null: this computer's).
  static bool get_dc_name_4_bind(utl_stream_c& out, bool writable, const char* domain);
  // Its address, without the two backslashes.
  static bool get_dc_ip(utl_stream_c& out, bool writable);
  static bool sync_dc_context(utl_stream_c& err, const char* context, const char* dc, bool verbose, bool context_is_dn);
  // Runs the replication on its own thread and waits up to ms; always true.
  static bool async_sync_dc_context(uint32_t ms, const char* context, const char* dc);
  static bool async_sync_dns_context(const char* dc);
  static void _sync_dc_thread_func(void* param);
  static bool is_comp_joined_to_domain();
  static bool convert_username_2_SamCompatible(const char* name, utl_stream_c& out);
  static bool set_privilege_on_account(const char* account, const char* right, bool grant);
  // The options the last sync_dc_context asked for (for the site-boundary rule).
  static uint32_t replication_options();
};
