// Temporary directories, whole-file reads and fresh child processes for the
// trace library's tests.
#pragma once
#include <string>
#include <vector>

namespace tlog_test {

// A new empty directory under the system's temporary directory.
std::string make_temp_dir();
void remove_tree(const std::string& dir);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
std::vector<std::string> list_dir(const std::string& dir);
// Lines of a text split after each "\r\n" (the separator stays on the line).
std::vector<std::string> crlf_lines(const std::string& text);

// True inside a child started by run_fresh.
bool in_fresh_child();
// Runs the named test alone in a new process of this program (so that the
// process-wide trace state is untouched); returns the child's exit status.
int run_fresh(const std::string& test_name);

}  // namespace tlog_test
