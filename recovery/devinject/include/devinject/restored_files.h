// Files written into the restored volume. A folder of it is opened beneath its
// drive root without following a link at any level, so a link planted in the
// restored system (or a name out of an INF or XML text) cannot turn a write
// into one outside it; the writes then go through that folder's descriptor.
#pragma once
#include <string>

#include "devinject/dr_types.h"

namespace devinject {

// A file name from outside: one path component, no drive, no "." or "..".
bool one_component(const std::u16string& name);
// The folder part and the last component of path, which must lie below root
// (both Windows paths; root compared without case): false when it would
// leave root or a component is empty, ".", ".." or holds a drive.
bool split_beneath(const std::u16string& path, const std::u16string& root, std::u16string* folder,
                   std::u16string* name);
// The folder (a Windows path, or a host path) as an open directory; -1 with
// the Windows code in *code (3 when a component is missing or a link).
int open_restored_dir(const std::u16string& folder, DWORD* code);
// name in dir as the host names it.
std::string restored_name(const std::u16string& name);
// source copied to name in dir through a temporary name and a rename;
// replace false: 80 when name exists. A name that is a link is replaced as a
// name (never written through).
DWORD copy_into_dir(const std::u16string& source, int dir, const std::string& name, bool replace);

}  // namespace devinject
