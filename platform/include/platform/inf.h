// The host's INF reader (driver packages' setup information files), as
// SetupAPI reads them: sections (duplicates merged in file order), "key =
// value, value" lines with ';' comments outside quotes, '\' line
// continuation, quoted texts ("" is a quote) and %string% keys from [Strings]
// and [Strings.0409] (an unknown key stays as written). Files are UTF-16LE
// with the mark or 8-bit (UTF-8); one over 16 MiB, with more than 100000
// lines, a line over 16384 characters (also once strings are put in) reads
// as none (13): an INF is outside data. Two faces over the one reader: the SetupAPI calls below, and
// the driver lists' summary (read_inf_text): [Version]'s class and provider,
// and the model lines "%desc% = install-section, hardware-id[, compatible-id...]"
// of the model sections [Manufacturer] names, undecorated or for this
// system's processor ("NTamd64").
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat::inf {

inline constexpr size_t max_inf_file = 16u << 20;
inline constexpr size_t max_inf_lines = 100000;
inline constexpr size_t max_inf_line_chars = 16384;

// One line: its key ("" when the line has none; a lone value without '=' is
// its own key, as SetupAPI finds it) and its fields, strings put in.
struct line_s {
  std::u16string key;
  std::vector<std::u16string> fields;
};
struct section_s {
  std::u16string name;  // as first written
  std::vector<line_s> lines;
};
struct text_s {
  std::vector<section_s> sections;
  const section_s* find(std::u16string_view name) const;  // any case
};
// False (13) for text that is not an INF (no section) or past the bounds.
bool parse_inf_text(std::string_view bytes, text_s* out);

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

namespace plat {

// SetupAPI's INF calls. Errors as the last error, SetupAPI's codes.
inline constexpr uint32_t ERROR_WRONG_INF_STYLE = 0xE0000100;
inline constexpr uint32_t ERROR_SECTION_NOT_FOUND = 0xE0000101;
inline constexpr uint32_t ERROR_LINE_NOT_FOUND = 0xE0000102;
inline constexpr uint32_t ERROR_CLASS_MISMATCH = 0xE0000203;
inline constexpr uint32_t INF_STYLE_WIN4 = 2;

struct inf_handle_s;
using HINF = inf_handle_s*;
struct INFCONTEXT {
  const inf_handle_s* Inf = nullptr;
  uint32_t Section = 0;
  uint32_t Line = 0;
};

// An engine path; [Version] Signature "$Windows NT$" or "$Chicago$" (any
// case) or ERROR_WRONG_INF_STYLE; a class given must be [Version] Class.
// Null on failure.
HINF SetupOpenInfFileW(const char16_t* file, const char16_t* inf_class, uint32_t style, uint32_t* error_line);
void SetupCloseInfFile(HINF inf);
// -1 for a section that is not there.
long SetupGetLineCountW(HINF inf, const char16_t* section);
bool SetupGetLineByIndexW(HINF inf, const char16_t* section, uint32_t index, INFCONTEXT* ctx);
// Key null: the first line.
bool SetupFindFirstLineW(HINF inf, const char16_t* section, const char16_t* key, INFCONTEXT* ctx);
bool SetupFindNextLine(const INFCONTEXT* in, INFCONTEXT* out);
bool SetupFindNextMatchLineW(const INFCONTEXT* in, const char16_t* key, INFCONTEXT* out);
uint32_t SetupGetFieldCount(const INFCONTEXT* ctx);
// Field 0 is the key; past the last field ERROR_INVALID_PARAMETER.
bool SetupGetStringFieldW(const INFCONTEXT* ctx, uint32_t field, std::u16string* out);
// Decimal or 0x hexadecimal.
bool SetupGetIntField(const INFCONTEXT* ctx, uint32_t field, int* out);
// The directory [DestinationDirs] gives the section (ctx null), else its
// DefaultDestDir, else 11, as a Windows path below the host's Windows
// folder (platform/host_facts.h system_root): ids 10, 11, 12, 17, 18, 24,
// 30, 50-55, -1 with an absolute drive path. A subdirectory that is not
// relative, or climbs, is refused (13).
bool SetupGetTargetPathW(HINF inf, const INFCONTEXT* ctx, const char16_t* section, std::u16string* out);
// The INF's [Version] Class and ClassGUID (braced text); false when the file
// does not open or names neither.
bool SetupDiGetINFClassW(const char16_t* inf_file, std::u16string* class_guid, std::u16string* class_name);
// The name of a setup class GUID (braced or not, any case) the host knows;
// false with ERROR_INVALID_CLASS (0xE0000209) otherwise (platform/devices.cpp).
inline constexpr uint32_t ERROR_INVALID_CLASS = 0xE0000209;
bool SetupDiClassNameFromGuidW(std::u16string_view class_guid, std::u16string* name);

}  // namespace plat
