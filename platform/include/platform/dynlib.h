// Names of dynamically loaded libraries: the system names its libraries as
// Windows does ("name.dll"); Linux loads shared objects.
#pragma once
#include <string>

namespace plat {

// The shared-object name for a library name: a few system libraries map to
// their Linux counterparts; otherwise "dir/Name.DLL" becomes "dir/libname.so"
// (file name lower-cased, directory kept, '\' read as '/', no second "lib"
// for a name that starts with it). A name without the ".dll" ending stays as
// it is, with '\' turned into '/'.
std::string so_name_for_dll(const std::string& name);

}  // namespace plat
