// The target system folder the engine names for the injection: a folder
// beneath a restored volume ("C:\Windows\System32" on a drive of the volume
// table, or below a volume GUID path), never the running Windows PE's own
// drive, every part one plain name.
#pragma once
#include <string>

namespace wizard {

bool IsRestoredSystemFolder(const std::u16string& folder);

}  // namespace wizard
