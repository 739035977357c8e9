// The application service manager's requests of the Exchange helper program,
// made on the process's channel.
#include "application_services/ex2k7_stub.h"

#include <unistd.h>

#include "exchange/ex2k7_stub.h"
#include "utl/stream.h"

bool ex2k7_stub_i::mount_unmount_dbs(const char* server, bool mount, const char* group, bool exclude_public,
                                     utl_stream_c& err) {
  return ex2k7_stub_c().mount_unmount_dbs(server, mount, group, exclude_public, err);
}

bool ex2k7_stub_i::is_ex2k7_dbs_mount(const char* server, const char* group, bool exclude_public,
                                      utl_stream_c& names, utl_stream_c& detail) {
  return ex2k7_stub_c().is_ex2k7_dbs_mount(server, group, exclude_public, names, detail);
}

bool ex2k7_stub_i::adjust_db_name(const char* source, const char* source_name, const char* target,
                                  const char* target_name, uint32_t operation, bool is_public, utl_stream_c& err) {
  return ex2k7_stub_c().adjust_db_name(source, source_name, target, target_name, operation, is_public, err);
}

bool ex2k7_stub_i::fix_PF_replicas_list(const char* source, const char* target, utl_stream_c& err) {
  return ex2k7_stub_c().fix_PF_replicas_list(source, target, err, true, true);
}

bool ex2k7_stub_i::config_exchange(const char* server, const char* document, std::string* result_file,
                                   std::string* error) {
  ex2k7_stub_c stub;
  utl_stream_c out, err;
  if (stub.config_exchange(server, document, out, err)) {
    *result_file = out.c_str();
    return true;
  }
  *error = err.c_str();
  // The document went out through a file of the stub's directory: not left there.
  std::string file = stub.command_file();
  file = file.substr(0, file.rfind('/')) + ex2k7_stub_c::config_file_name;
  ::unlink(file.c_str());
  return false;
}
