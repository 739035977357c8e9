// Where the system's temporary files go, where a loaded module lies, and
// whether the engine runs in the disk run mode.
//
//   char tmp[4096];
//   utl_n::get_tmp_dir(tmp);   // $ZKTMPDIR, else <host root>/tmp
#pragma once

class utl_stream_c;

namespace utl_n {

// Empties out; appends the variable's value when it is set and not empty.
// Returns out's text ("" when nothing was found).
const char* get_env_value(const char* name, utl_stream_c& out);
// ZKTMPDIR as read on the first call ("" when not set); later changes of the
// environment are not seen.
const char* get_configured_tmp_dir();
// The temporary directory into buf (at least 4096 bytes); null is ignored.
// The directory is neither created nor tested.
void get_tmp_dir(char* buf);
// The directory of a loaded module ('/' separators, no trailing '/'); null
// names the program itself. out stays empty when the module is not loaded.
void get_module_dir(const char16_t* module, utl_stream_c& out);
// The registry key whose value "Run_Mode" names the engine's run mode.
inline constexpr const char* run_mode_key = "SOFTWARE\\QV\\Keldrane TDX\\Keldrane Disk";
// True when the registry value "Run_Mode" is the DWORD 1; read once.
bool is_disk_run_mode();

}  // namespace utl_n
