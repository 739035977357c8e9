#include "authentication/impersonation_scope.h"

#include "authentication/security_n.h"

impersonation_scope_c::impersonation_scope_c(plat::token_t token, bool owns_token) : _token(token), _owns(owns_token) {
  if (!_token) return;
  _started = plat::impersonate_logged_on_user(_token);
  if (!_started) security_n::print_last_error("ImpersonateLoggedOnUser", 4);
}

impersonation_scope_c::~impersonation_scope_c() {
  if (_started && !plat::revert_to_self()) security_n::print_last_error("RevertToSelf", 4);
  if (_owns && _token) plat::close_token(_token);
}
