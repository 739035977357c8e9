// Error tracing of failed system calls and access questions about objects and
// open files, shared by every security object.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/wintoken.h"

struct zk_file_s;

namespace security_n {

// Writes "<call> (0x<code>) <system text>" for the thread's last error to the
// trace: at note level when level is 32, at error level otherwise. The last
// error is read before anything else and left as it was. Returns 0.
int print_last_error(const char* call, unsigned level);

// The most access the token (null: the process's own identity) has to an
// object of this self-relative descriptor. granted is 0 first; false for an
// empty descriptor or when the access check itself fails.
bool determine_my_max_allowed_access_for_obj(std::string_view descriptor, uint32_t* granted, plat::token_t token);

// Whether the file's open handle was granted at least one bit of mask.
bool is_file_handle_has_access(zk_file_s* file, uint32_t mask);

}  // namespace security_n
