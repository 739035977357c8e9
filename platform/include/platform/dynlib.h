// Loading shared libraries by the Windows names the system's code uses
// ("KtmW32.dll"), and looking functions up in them.
#pragma once
#include <string>

namespace plat {

// The shared object that stands for a Windows library name: a known name is
// mapped by a small table (empty: the library has no peer here); any other
// name ending in ".dll" becomes "lib<name>.so" in lower case; other names
// are used unchanged.
std::string shared_object_name(const char* windows_name);
// Loads the library (never unloaded by the callers that use this); null with
// the last error 126 when it cannot be loaded or has no peer.
void* load_library(const char* windows_name);
// The function's address, or null with the last error 127.
void* get_proc_address(void* library, const char* function);

}  // namespace plat
