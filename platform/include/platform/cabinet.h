// Microsoft cabinets (.cab) read through libmspack: the entries a cabinet
// lists, one entry extracted into a folder, and the walk under both (and
// under the File Decompression Interface reader above this floor). Keeps no
// state; each call opens the cabinet and closes it again.
//
// A cabinet is outside input: it is refused whole when it lists more than
// cab_max_entries entries or an entry over cab_max_entry_bytes, and an entry
// is extracted only under a plain name (one path component: no '/', '\\',
// ':', NUL, "." or ".."). The file is written as a new file beside its
// destination and renamed over it, so a link at the destination is replaced,
// never followed, and nothing lands outside the folder.
//
//   std::vector<plat::cab_entry_s> entries;
//   if (plat::cab_list("/r/C/Windows/Driver Cache/i386/sp2.cab", &entries, &why)) ...
//   plat::cab_extract(cab, "atapi.sys", "/r/C/Windows/System32/drivers", "atapi.sys", &why);
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

inline constexpr size_t cab_max_entries = 65536;
inline constexpr uint64_t cab_max_entry_bytes = uint64_t(1) << 31;

struct cab_entry_s {
  std::string name;  // UTF-8 (a name not flagged as UTF-8 is read as Latin-1)
  uint32_t size = 0;
  uint16_t attribs = 0;
  uint16_t date = 0, time = 0;  // DOS date and time
};

// Why a walk ended early.
enum class cab_error_e { none, open, not_a_cabinet, no_memory, corrupt, decompress, write, stopped };

// True for one path component that names no folder above or beside.
bool cab_plain_name(std::string_view name);

// Each entry in order to pick: a descriptor to write its data into (the
// caller's, left open), -1 to pass it over, or -2 to stop with `stopped`.
// After a write, written(entry, fd) is told; false from it stops as well.
// cab_error_e::none when every entry was seen.
cab_error_e cab_walk(const std::string& cab, const std::function<int(const cab_entry_s&)>& pick,
                     const std::function<bool(const cab_entry_s&, int)>& written);

// The entries of a cabinet file in its order; false with why.
bool cab_list(const std::string& cab, std::vector<cab_entry_s>* out, std::string* why);

// Extracts the entry whose name equals name (ASCII case ignored) into folder
// as as_name; false with why (no such entry, names not plain, a bad cabinet,
// a folder that is a link or missing, a write that failed).
bool cab_extract(const std::string& cab, std::string_view name, const std::string& folder, std::string_view as_name,
                 std::string* why);

}  // namespace plat
