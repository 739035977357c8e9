// The texts of the exported trace functions, for the exports themselves and
// for the remote processor (which thus runs every command exactly once).
#pragma once
#include <cstdint>
#include <string>

namespace tlog_text_n {

std::string reparse_file(const char* path, bool& ok);
std::string parse_buffer(const char* text, bool& ok);
std::string config_content();
std::string log_filename();
std::string add_pid(bool on);
std::string set_log_directory(const char* dir, const char* base_name, bool no_scan, bool& ok);
std::string threads();
std::string stack(uint32_t thread_id);
std::string log_rank(const char* function, const char* file);
// The directory the logger writes to, or would write to when none is set yet.
std::string log_directory();
// Sets the verbose (or debugger) mask to all ones or 0; false without a manager.
bool set_mask(bool verbose, bool on);

}  // namespace tlog_text_n
