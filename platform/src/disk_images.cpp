#include "platform/disk_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/decimal.h"
#include "platform/host_root.h"

namespace plat {
namespace {

// A number written without leading zeros, so that each has one name.
bool image_number(std::string_view digits, uint64_t* n) {
  return !(digits.size() > 1 && digits[0] == '0') && parse_decimal(digits, n);
}

constexpr std::string_view physical_drive = "physicaldrive";

}  // namespace

std::string storage_dir() { return host_path(storage_dir_name); }

bool parse_disk_image_name(std::string_view file_name, uint64_t* n) {
  constexpr std::string_view head = "disk", tail = ".img";
  if (file_name.size() <= head.size() + tail.size() || file_name.substr(0, head.size()) != head ||
      file_name.substr(file_name.size() - tail.size()) != tail)
    return false;
  return image_number(file_name.substr(head.size(), file_name.size() - head.size() - tail.size()), n);
}

bool parse_physical_drive_name(std::string_view name, uint64_t* n) {
  if (name.size() <= physical_drive.size()) return false;
  for (size_t i = 0; i < physical_drive.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != physical_drive[i]) return false;
  }
  return image_number(name.substr(physical_drive.size()), n);
}

bool parse_physical_drive_name(std::u16string_view name, uint64_t* n) {
  std::string narrow;
  narrow.reserve(name.size());
  for (char16_t c : name) {
    if (c > 0x7f) return false;
    narrow.push_back(char(c));
  }
  return parse_physical_drive_name(std::string_view(narrow), n);
}

std::vector<uint64_t> disk_image_numbers() {
  std::vector<uint64_t> numbers;
  const std::string dir = storage_dir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return numbers;
  while (const dirent* e = ::readdir(d)) {
    uint64_t n = 0;
    if (!parse_disk_image_name(e->d_name, &n)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      numbers.push_back(n);
  }
  ::closedir(d);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace plat
