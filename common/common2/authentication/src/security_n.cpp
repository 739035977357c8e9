#include "authentication/security_n.h"

#include "authentication/win_internals.h"
#include "platform/last_error.h"
#include "tlog/zktr.h"
#include "utl/file_handle.h"
#include "utl/utl_n.h"

namespace security_n {

int print_last_error(const char* call, unsigned level) {
  const uint32_t code = plat::last_error();
  plat::last_error_keeper_c keep;
  ZKTR_ENTRY("security_n::print_last_error");
  char text[4096];
  text[0] = 0;
  utl_n::get_last_error_string(text, static_cast<int>(code));
  ZKTR_PRINT(level == TR_NOTE ? TR_NOTE : TR_ERROR, "%s (0x%x) %s\n", call ? call : "", code, text);
  return 0;
}

bool determine_my_max_allowed_access_for_obj(std::string_view descriptor, uint32_t* granted, plat::token_t token) {
  ZKTR_ENTRY("security_n::determine_my_max_allowed_access_for_obj");
  if (granted) *granted = 0;
  if (descriptor.empty() || !granted) return false;
  if (token ? !plat::impersonate_logged_on_user(token) : !plat::impersonate_self(plat::SecurityImpersonation)) {
    print_last_error(token ? "ImpersonateLoggedOnUser" : "ImpersonateSelf", TR_ERROR);
    return false;
  }
  plat::token_t thread_token = nullptr;
  bool ok = false;
  if (!plat::open_thread_token(plat::TOKEN_QUERY, true, &thread_token)) {
    print_last_error("OpenThreadToken", TR_ERROR);
  } else {
    // A mapping of zeros: the descriptor's entries already hold specific rights.
    const plat::generic_mapping_s mapping{};
    bool status = false;
    uint32_t mask = 0;
    ok = plat::access_check(descriptor, thread_token, plat::MAXIMUM_ALLOWED, mapping, &mask, &status);
    if (!ok)
      print_last_error("AccessCheck", TR_ERROR);
    else
      *granted = status ? mask : 0;
  }
  plat::revert_to_self();
  if (thread_token) plat::close_token(thread_token);
  return ok;
}

bool is_file_handle_has_access(zk_file_s* file, uint32_t mask) {
  ZKTR_ENTRY("security_n::is_file_handle_has_access");
  if (!file) return false;
  uint32_t granted = 0;
  if (!win_internals_n::query_info_file(zk_get_file_handle(file), &granted, sizeof(granted),
                                        win_internals_n::FileAccessInformation))
    return false;
  return (granted & mask) != 0;
}

}  // namespace security_n
