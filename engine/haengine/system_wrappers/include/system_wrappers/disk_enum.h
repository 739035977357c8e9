// The host's physical disks by number, a disk found by its MBR signature,
// every disk brought online, and disk signatures no disk uses, reserved in a
// file so that they are never handed out twice. Signatures are in their text
// form (disk::get_disk_signature); -1 stands for no disk. Nothing is cached:
// every call opens the disks and reads the file anew.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class mtk_crit_section_c;

namespace win32 {

// Numbers of the fixed disks.
std::vector<int64_t> get_physical_disk_numbers();
// Numbers of every usable disk: a removable one only when it opens and
// reports a geometry.
std::vector<int64_t> get_all_physical_disk_indexs();
std::set<std::u16string> get_all_disk_signatures();
int64_t find_disk_by_signature(const std::u16string& signature);
// The four signature bytes read as a little-endian number.
int64_t find_disk_by_signature(uint32_t signature);
// True when every disk came online (and when there is none).
bool online_all_disks();
bool is_forbidden_signature(const std::u16string& signature);
bool is_signature_in_use(const std::u16string& signature);

// The reservation file: the eight-character texts handed out, one after the
// other. Each is appended with one write and synced; a torn tail a crash left
// (a length that is not a multiple of eight) is cut before the next.
class disk_signature {
 public:
  // An engine path; next_id draws a candidate (the process-wide unique id by
  // default, whose low 32 bits become the text).
  explicit disk_signature(std::u16string path, std::function<uint32_t()> next_id = {});
  ~disk_signature();
  disk_signature(const disk_signature&) = delete;
  disk_signature& operator=(const disk_signature&) = delete;

  std::u16string new_signature();
  bool load_signatures(std::set<std::u16string>& signatures);
  bool reserve_signature(const std::u16string& signature);
  bool is_reserved(const std::u16string& signature);

 private:
  std::u16string _generate();

  std::u16string _path;
  std::function<uint32_t()> _next_id;
  std::unique_ptr<mtk_crit_section_c> _cs;
};

}  // namespace win32
