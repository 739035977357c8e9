#include "system_wrappers/disk_enum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "mtk/sync.h"
#include "platform/disk_images.h"
#include "platform/fs.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "storage/disk_device.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/system_info.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/digest.h"

namespace win32 {
namespace {

constexpr size_t signature_size = 8;
constexpr const char16_t* forbidden_signatures[] = {u"5c003f00", u"444d494f", u"5f003f00"};
constexpr std::u16string_view device_prefix = u"\\Device\\";

// Numbers of the "PhysicalDrive<n>" device names, in the list's order.
std::vector<int64_t> physical_drives() {
  std::vector<int64_t> numbers;
  std::vector<std::u16string> devices;
  if (!get_all_dos_devices(devices)) return numbers;
  for (const auto& d : devices) {
    std::u16string_view name(d);
    if (name.substr(0, device_prefix.size()) == device_prefix) name.remove_prefix(device_prefix.size());
    uint64_t n = 0;
    if (plat::parse_physical_drive_name(name, &n) && n <= uint64_t(INT64_MAX)) numbers.push_back(int64_t(n));
  }
  return numbers;
}

std::u16string drive_root(int64_t n) { return u"\\\\?\\PhysicalDrive" + utf8_to_wstring(std::to_string(n)) + u"\\"; }

template <class F>
int64_t first_disk(F&& matches) {
  for (int64_t n : get_all_physical_disk_indexs()) {
    disk d(n, 0);
    if (!d.open_failed() && matches(d)) return n;
  }
  return -1;
}

}  // namespace

std::vector<int64_t> get_physical_disk_numbers() {
  std::vector<int64_t> out;
  for (int64_t n : physical_drives())
    if (plat::storage::get_drive_type(drive_root(n)) == plat::DRIVE_FIXED) out.push_back(n);
  return out;
}

std::vector<int64_t> get_all_physical_disk_indexs() {
  std::vector<int64_t> out;
  for (int64_t n : physical_drives()) {
    if (plat::storage::get_drive_type(drive_root(n)) == plat::DRIVE_REMOVABLE) {
      disk d(n, 0);
      if (d.open_failed() || !d.get_geometry()) {
        ZKTR_ENTRY("get_all_physical_disk_indexs");
        ZKTR_PRINT(TR_DEBUG, "The disk %s is invalid or failed to get its Geometry, Skip it.",
                   wstring_to_utf8(d.path()).c_str());
        continue;
      }
    }
    out.push_back(n);
  }
  return out;
}

std::set<std::u16string> get_all_disk_signatures() {
  std::set<std::u16string> out;
  for (int64_t n : get_all_physical_disk_indexs()) {
    disk d(n, 0);
    if (!d.open_failed()) out.insert(d.get_disk_signature());
  }
  return out;
}

int64_t find_disk_by_signature(const std::u16string& signature) {
  return first_disk([&](disk& d) { return d.get_disk_signature() == signature; });
}

int64_t find_disk_by_signature(uint32_t signature) {
  return first_disk([&](disk& d) { return !d.get_disk_signature().empty() && d.get_signature_value() == signature; });
}

bool online_all_disks() {
  bool all = true;
  for (int64_t n : get_all_physical_disk_indexs()) {
    disk d(n, 1);
    all = !d.open_failed() && d.online() && all;
  }
  return all;
}

bool is_forbidden_signature(const std::u16string& signature) {
  for (const char16_t* f : forbidden_signatures)
    if (signature == f) return true;
  return false;
}

bool is_signature_in_use(const std::u16string& signature) { return get_all_disk_signatures().count(signature) != 0; }

disk_signature::disk_signature(std::u16string path, std::function<uint32_t()> next_id)
    : _path(std::move(path)),
      _next_id(next_id ? std::move(next_id) : std::function<uint32_t()>(utl_n::generate_unique_id32)),
      _cs(std::make_unique<mtk_crit_section_c>()) {}

disk_signature::~disk_signature() = default;

std::u16string disk_signature::new_signature() {
  const std::u16string s = _generate();
  reserve_signature(s);
  return s;
}

std::u16string disk_signature::_generate() {
  mtk_lock_c lock(_cs.get());
  char text[16];
  std::snprintf(text, sizeof(text), "%08x", unsigned(_next_id()));
  const std::u16string s = utf8_to_wstring(text);
  if (is_signature_in_use(s) || is_reserved(s) || is_forbidden_signature(s)) return new_signature();
  return s;
}

bool disk_signature::load_signatures(std::set<std::u16string>& signatures) {
  std::string host;
  FILE* f = plat::map_engine_path(wstring_to_utf8(_path), &host, false) ? std::fopen(host.c_str(), "rb") : nullptr;
  if (!f) {
    ZKTR_ENTRY("disk_signature::load_signatures");
    ZKTR_PRINT(TR_DEBUG, "Failed to load reserved signatures from file.");
    return false;
  }
  char chunk[signature_size];
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof(chunk), f);
    std::u16string text;
    for (size_t i = 0; i < n; ++i) text += char16_t(static_cast<unsigned char>(chunk[i]));
    signatures.insert(text);
    if (n < sizeof(chunk)) break;
  }
  std::fclose(f);
  return true;
}

bool disk_signature::reserve_signature(const std::u16string& signature) {
  ZKTR_ENTRY("disk_signature::reserve_signature");
  std::string host;
  plat::fs_c& fs = plat::fs();
  int fd = -1;
  if (signature.size() == signature_size && plat::map_engine_path(wstring_to_utf8(_path), &host, false))
    fd = fs.open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  if (ok) {
    // A crash inside an earlier append leaves part of a text: cut it, or every
    // later text would be read shifted and handed out again.
    struct stat st;
    ok = ::fstat(fd, &st) == 0;
    const off_t torn = ok ? st.st_size % off_t(signature_size) : 0;
    if (torn) ok = fs.ftruncate(fd, st.st_size - torn) == 0;
    const std::string bytes = wstring_to_utf8(signature);
    ok = ok && bytes.size() == signature_size && plat::write_all(fs, fd, bytes.data(), bytes.size()) &&
         fs.sync(fd, false) == 0;
    if (ok && st.st_size == 0) ok = plat::sync_parent_dir(fs, host);
    ::close(fd);
  }
  if (!ok) ZKTR_PRINT(TR_ERROR, "Failed to save reserved signature to file.");
  return ok;
}

bool disk_signature::is_reserved(const std::u16string& signature) {
  std::set<std::u16string> reserved;
  load_signatures(reserved);
  return reserved.count(signature) != 0;
}

}  // namespace win32
