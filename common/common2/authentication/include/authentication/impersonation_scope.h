// A scope that impersonates a held token on the calling thread.
//
//   { impersonation_scope_c as_user(token, false); ...open the key as the user... }
#pragma once
#include "platform/wintoken.h"

class impersonation_scope_c {
 public:
  // A null token impersonates no one. With owns_token the handle is closed
  // when the scope ends, whether the impersonation started or not.
  explicit impersonation_scope_c(plat::token_t token, bool owns_token = false);
  ~impersonation_scope_c();
  impersonation_scope_c(const impersonation_scope_c&) = delete;
  impersonation_scope_c& operator=(const impersonation_scope_c&) = delete;

  bool impersonating() const { return _started; }

 private:
  plat::token_t _token;
  bool _owns;
  bool _started = false;
};
