// The host's INF reader (driver packages' setup information files), as
// SetupAPI reads them: sections, "key = value" lines with ';' comments, '\'
// line continuation, quoted texts and %string% keys from [Strings]. Here only
// what the driver lists need: [Version]'s class and provider, and the model
// lines "%desc% = install-section, hardware-id[, compatible-id...]" of the
// model sections [Manufacturer] names, undecorated or for this system's
// processor ("NTamd64"). Files are UTF-16LE with the mark or 8-bit
// (UTF-8); one over 16 MiB, or with more than 100000 lines, reads as none.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat::inf {

inline constexpr size_t max_inf_file = 16u << 20;
inline constexpr size_t max_inf_lines = 100000;

struct model_s {
  std::u16string manufacturer;  // the [Manufacturer] entry's name, strings put in
  std::u16string description;
  std::u16string section;       // the install section
  std::vector<std::u16string> ids;  // the hardware id, then the compatible ids
};

struct inf_s {
  std::u16string class_guid;  // [Version] ClassGuid
  std::u16string class_name;  // [Version] Class
  std::u16string provider;
  std::u16string driver_ver;  // DriverVer
  std::vector<model_s> models;
};

// False (with the last error 13) for text that is not an INF (no section).
bool read_inf_text(std::string_view bytes, inf_s* out);
// False with the last error for a file that cannot be read or is too large.
bool read_inf_file(const std::string& host_path, inf_s* out);

}  // namespace plat::inf
