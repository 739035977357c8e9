// Password checks against the host's accounts and the members of its local groups.
#pragma once
#include <cstdint>

#include "platform/accounts.h"

class utl_stream_c;
class string_list_c;

namespace logon_user_n {
// Network logon of the account; a wrong domain is retried once as "." (this
// host's accounts). Null on failure, the reasons in the trace (never the password).
plat::token_t logon(const char* domain, const char* user, const char* password);
// Closes a token given by logon; null is ignored.
void logoff(plat::token_t token);
}  // namespace logon_user_n

namespace group_member_n {
// Writes <zk_users> with one <zk_user user="DOMAIN\name"/> per member of the
// local group; the listing ends at the first system error. Always true.
bool get_group_users(const char16_t* group, utl_stream_c& text);
// Writes <groups> with one <group name="..."/> per local group. Always true.
bool get_local_groups(utl_stream_c& text);
// Adds the first count names of the list ("DOMAIN\name") to the group in one
// call: all or none. False when the system refuses.
bool add_group_users(const char16_t* group, string_list_c& members, uint64_t count);
// True when the name is a normal local user of this host, letter case aside.
bool is_local_user(const char* name);
}  // namespace group_member_n
