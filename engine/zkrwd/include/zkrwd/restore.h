// The copy backend's undo: makes a directory equal to the copy taken at a
// subject's start. What was removed comes back, what was created goes, a file
// changed since the start (its status change time is later) is replaced by
// its copy, and names, modes, times, link targets and hard-link groups are the
// copy's again. Running it again after a crash finishes what it began.
#pragma once
#include <cstdint>
#include <string>

namespace zkrwd {

// since_ns: the subject's start (status change times, nanoseconds since 1970).
bool restore_tree(const std::string& dir, const std::string& copy, int64_t since_ns, std::string* why);

}  // namespace zkrwd
