// The shadow-copy stand-in's own files under the host root ("vss/"): their
// text form, the lock over them, the copies' record and the scripted answers.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lock_file.h"
#include "platform/vss.h"

namespace plat::vss::detail {

inline constexpr const char* device_prefix = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";

std::string vss_path(std::string_view rel);
std::string read_whole(const std::string& path);
std::string lower(std::string s);
std::vector<std::string_view> split(std::string_view s, char sep);
// Lines without their CR, blank and '#' lines left out.
std::vector<std::string_view> lines_of(std::string_view text);
bool parse_u64(std::string_view s, uint64_t* out);
bool parse_i64(std::string_view s, int64_t* out);
// Decimal or 0x hexadecimal, 32 bits.
bool parse_u32(std::string_view s, uint32_t* out);
// Fields of a tab-separated "kind key=value ..." line; values may not hold tabs
// or line ends, which writing replaces by spaces.
std::multimap<std::string, std::string> fields_of(std::string_view line, std::string* kind);
std::string field(const std::multimap<std::string, std::string>& f, const char* key);
std::string clean(std::string s);
void note(std::string* why, size_t line, const char* what);

// The stand-in's lock over its files: every process and thread of this host root.
std::string state_lock_path();
class state_lock_c : public lock_file_c {
 public:
  state_lock_c() : lock_file_c(state_lock_path()) {}
};

copies_record_s load_copies();
bool store_copies(const copies_record_s& rec);
// The call's scripted answer, when script.cfg has one left for the method.
bool scripted(const char* method, HRESULT* hr, const std::string& detail = std::string(), bool log = true);
std::map<std::string, std::string> settings();

// The file system a capture daemon's mount at dir covers ("" when none).
std::string covered_fs_type(const std::string& dir);
// Whether files of dir can be cloned (FICLONE): the file systems with reflinks,
// beneath the capture daemon's mount too (a copy reads the directory it covers).
bool can_clone(const std::string& dir);
// The drive or volume root of a volume name as the requestors pass it ("C:",
// "C:\", "\\?\Volume{...}\"); empty when it is neither.
std::string root_of(std::string_view volume);
// Which providers support a volume: 2 both, 1 only the default one, 0 none.
int support_of(const std::string& root, const std::string& dir);

}  // namespace plat::vss::detail
