// The Exchange 2007-and-later helper program as the application service
// manager asks it: whether the master's DNS records must be pointed at the
// replica, and the requests of the mounts, the mount check, the database
// renames, the public-folder fix and a migration document applied on this
// server. The requests other than the DNS one go
// to the process's helper channel (ex2k7_stub_c) unless a test's double
// overrides them; without a channel they fail as with a helper that cannot
// be brought up.
#pragma once
#include <cstdint>
#include <string>

class utl_stream_c;

class ex2k7_stub_i {
 public:
  virtual ~ex2k7_stub_i() = default;
  virtual bool is_switch_DNS(const char* master_fqdn, const char* replica_fqdn) = 0;
  // group null: every database of the server.
  virtual bool mount_unmount_dbs(const char* server, bool mount, const char* group, bool exclude_public,
                                 utl_stream_c& err);
  // False with the unmounted databases' names in names and the helper's
  // further detail in detail.
  virtual bool is_ex2k7_dbs_mount(const char* server, const char* group, bool exclude_public, utl_stream_c& names,
                                  utl_stream_c& detail);
  virtual bool adjust_db_name(const char* source, const char* source_name, const char* target,
                              const char* target_name, uint32_t operation, bool is_public, utl_stream_c& err);
  virtual bool fix_PF_replicas_list(const char* source, const char* target, utl_stream_c& err);
  // The document (XML text) applied on server; result_file: the file the
  // helper wrote the updated document into. False with why in error; a
  // failed request leaves no document file behind.
  virtual bool config_exchange(const char* server, const char* document, std::string* result_file,
                               std::string* error);
};

// The program itself through the process's channel (exchange/ex2k7_stub.h):
// yes only when it answers so; without the channel, at once no.
ex2k7_stub_i& ex2k7_program_helper();
