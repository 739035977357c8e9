// Path forms used by the trace library's file-system calls.
#pragma once
#include <string>
#include <string_view>

namespace tlog_path_n {

// "\\?\" dropped, backslashes as '/', runs of '/' as one (a leading pair of
// backslashes kept), "." dropped and ".." folded; no trailing '/' except after
// a drive. A ".." with nothing before it leaves the path as given.
std::string normal_form(std::string_view path);
// Creates the directory and its missing parents (mode 0755).
bool create_directory(std::string_view dir);
// True when path, once normalised and with its links resolved, lies in dir.
bool is_inside(std::string_view dir, std::string_view path);

}  // namespace tlog_path_n
