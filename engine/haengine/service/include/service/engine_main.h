// The engine's main routine: start-up in a fixed order, the accept loop, and the
// shut-down, plus the routines only it uses.
#pragma once
class FILE_c;
class flush_cache_c;

// Runs the whole life of the engine; mode (service or console) is not used.
// False when the connection manager or the scenario repository failed to
// start, or listening failed.
bool _main(bool service);

// "-p" when non-zero, else the key "Port" when non-zero, else 25000.
unsigned short _listening_port();
void _obtain_privileges();
void _init_and_print_info();
flush_cache_c* _init_system_flush_cache();
void _init_and_print_authentication_info();

namespace printable_sys_info_n {
void init_and_print(FILE_c* file);
}
namespace printable_file_sys_info_n {
void init_and_print(FILE_c* file);
}
// One piece of the host description: to the trace (debug) and, when open, the file.
void _print(FILE_c* file, const char* text);

namespace engine_version_n {
inline constexpr int major = 16, minor = 5, build = 7, incremental = 4795;
}
