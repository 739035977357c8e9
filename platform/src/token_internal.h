// Shared by the account and token stand-ins: the privilege table and the
// state behind token handles.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintoken.h"

#include "platform/atomic_file.h"

namespace plat {

struct token_state_s {
  std::mutex m;  // guards everything below
  sid_and_attributes_s user;
  std::vector<sid_and_attributes_s> groups;
  std::vector<luid_and_attributes_s> privileges;
  token_type_t type = TokenPrimary;
  security_impersonation_level_t level = SecurityAnonymous;
};

// A new handle on the state with that access; never null.
token_t make_token(std::shared_ptr<token_state_s> state, uint32_t access);

// The privilege of a name (compared without regard to case) or of a LUID.
bool privilege_by_name(std::u16string_view name, luid_t* luid);
const char16_t* privilege_by_luid(luid_t luid);
// True for a logon right such as "SeServiceLogonRight".
bool is_logon_right(std::u16string_view name);

// Reads an unsigned 32-bit number written in decimal or "0x" hexadecimal.
bool parse_u32(std::string_view text, uint32_t* value);
// ASCII case folding, enough for account and privilege names.
std::u16string fold(std::u16string_view s);

// A logon of an account whose identity a security package has already proved
// (no password check): logon_user's token otherwise, with its errors.
bool logon_verified_user(const char16_t* user, const char16_t* domain, uint32_t logon_type, token_t* token);

}  // namespace plat
