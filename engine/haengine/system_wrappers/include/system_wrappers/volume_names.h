// The volumes of the host's drive table by their native device names.
#pragma once
#include <map>
#include <string>

namespace win32 {

// "\Device\HarddiskVolume<n>" -> the volume's first mount path ("C:\"); empty
// when no volume is found.
std::map<std::u16string, std::u16string> volume_device_name_map();

}  // namespace win32
