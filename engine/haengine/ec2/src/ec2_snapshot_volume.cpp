// The snapshot-volume mapping: bounded reading of a file that may be damaged,
// whole replacement when saved.
#include "ec2/ec2_snapshot_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/utf.h"
#include "tlog/zktr.h"

namespace ec2_snapshot_volume_n {

void map_put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void map_put_text(std::string& out, const std::u16string& s) {
  map_put_u32(out, static_cast<uint32_t>(2 * s.size()));
  plat::append_utf16le(out, s);
}

struct reader_s {
  const std::string& bytes;
  size_t at = 0;
  bool u32(uint32_t* v) {
    if (bytes.size() - at < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    *v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    at += 4;
    return true;
  }
  // A length beyond the bytes left or an odd one is damage.
  bool text(std::u16string* s) {
    uint32_t n = 0;
    if (!u32(&n) || n % 2 != 0 || n > bytes.size() - at) return false;
    *s = plat::utf16le_units(bytes.data() + at, n);
    at += n;
    return true;
  }
};

std::string map_utf8(const std::u16string& s) { return plat::utf16_to_utf8(s); }

// The folder's own separator, whichever the caller wrote.
std::string map_mapping_path(std::string folder) {
  if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder + "/" + ec2_snapshot_volume_info_mng_c::file_name;
}

// 1 read, 0 no file, -1 unreadable or too large.
int map_read_file(const std::string& path, std::string* out) {
  plat::fs_c& f = plat::fs();
  const int fd = f.open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct ::stat st {};
  int rc = -1;
  if (f.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<uint64_t>(st.st_size) <= ec2_snapshot_volume_info::max_file) {
    out->resize(static_cast<size_t>(st.st_size));
    if (out->empty() || plat::read_all_at(f, fd, out->data(), out->size(), 0)) rc = 1;
  }
  ::close(fd);
  return rc;
}

}  // namespace ec2_snapshot_volume_n

using namespace ec2_snapshot_volume_n;

std::string ec2_snapshot_volume_info::write() const {
  std::string out;
  map_put_u32(out, static_cast<uint32_t>(records.size()));
  for (const ec2_snapshot_volume_record& r : records) {
    map_put_text(out, r.reserved);
    map_put_u32(out, 0);
    map_put_text(out, r.snapshot_id);
    map_put_text(out, r.volume_id);
  }
  return out;
}

bool ec2_snapshot_volume_info::read(const std::string& bytes) {
  records.clear();
  if (bytes.empty()) return true;
  reader_s in{bytes};
  uint32_t count = 0;
  // Every record takes at least its four numbers.
  if (!in.u32(&count) || count > (bytes.size() - in.at) / 16) return false;
  std::vector<ec2_snapshot_volume_record> read;
  read.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    ec2_snapshot_volume_record r;
    uint32_t reserved_value = 0;
    if (!in.text(&r.reserved) || !in.u32(&reserved_value) || !in.text(&r.snapshot_id) || !in.text(&r.volume_id))
      return false;
    read.push_back(std::move(r));
  }
  if (in.at != bytes.size()) return false;
  records = std::move(read);
  return true;
}

ec2_snapshot_volume_info_mng_c::ec2_snapshot_volume_info_mng_c(const std::string& folder)
    : _path(map_mapping_path(folder)) {}

ec2_snapshot_volume_info& ec2_snapshot_volume_info_mng_c::load_snapshot_volume_info() {
  ZKTR_ENTRY("ec2_snapshot_volume_info_mng_c::load_snapshot_volume_info");
  std::string bytes;
  const int rc = map_read_file(_path, &bytes);
  if (rc == 0) {
    ZKTR_PRINT(TR_DEBUG, "No snapshot-volume info file\n");
    return _info;
  }
  if (rc < 0) {
    ZKTR_PRINT(TR_ERROR, "Cannot read the snapshot-volume info file %s, errno %d\n", _path.c_str(), errno);
    _info.records.clear();
    return _info;
  }
  if (!_info.read(bytes))
    ZKTR_PRINT(TR_ERROR, "The snapshot-volume info file %s is damaged (%zu bytes); no records taken\n",
               _path.c_str(), bytes.size());
  _print_records();
  return _info;
}

bool ec2_snapshot_volume_info_mng_c::save_snapshot_volume_info() {
  ZKTR_ENTRY("ec2_snapshot_volume_info_mng_c::save_snapshot_volume_info");
  if (!plat::write_file_atomic(_path, _info.write(), 0600)) {
    ZKTR_PRINT(TR_ERROR, "No snapshot-volume info file created\n");
    return false;
  }
  _print_records();
  return true;
}

void ec2_snapshot_volume_info_mng_c::_print_records() const {
  ZKTR_ENTRY("ec2_snapshot_volume_info_mng_c::_print_records");
  for (const ec2_snapshot_volume_record& r : _info.records)
    ZKTR_PRINT(TR_DEBUG, "snapshot volume relationship %s %s.\n", map_utf8(r.snapshot_id).c_str(),
               map_utf8(r.volume_id).c_str());
}

bool ec2_snapshot_volume_info_mng_c::find_volume_by_snapshot(const std::u16string& snapshot_id,
                                                             std::u16string* volume_id) {
  ZKTR_ENTRY("ec2_snapshot_volume_info_mng_c::find_volume_by_snapshot");
  ZKTR_PRINT(TR_DEBUG, "find_volume_by_snapshot %s.\n", map_utf8(snapshot_id).c_str());
  for (const ec2_snapshot_volume_record& r : _info.records) {
    if (r.snapshot_id != snapshot_id) continue;
    *volume_id = r.volume_id;
    if (r.volume_id.empty()) break;
    ZKTR_PRINT(TR_DEBUG, "find_volume_by_snapshot find volume %s.\n", map_utf8(r.volume_id).c_str());
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "find_volume_by_snapshot find volume %s.\n", "N/A");
  return false;
}

bool ec2_snapshot_volume_info_mng_c::find_snapshot_by_volume(const std::u16string& volume_id,
                                                             std::u16string* snapshot_id) {
  ZKTR_ENTRY("ec2_snapshot_volume_info_mng_c::find_snapshot_by_volume");
  ZKTR_PRINT(TR_DEBUG, "find_snapshot_by_volume %s.\n", map_utf8(volume_id).c_str());
  for (const ec2_snapshot_volume_record& r : _info.records) {
    if (r.volume_id != volume_id) continue;
    *snapshot_id = r.snapshot_id;
    if (r.snapshot_id.empty()) break;
    ZKTR_PRINT(TR_DEBUG, "find_snapshot_by_volume find snapshot %s.\n", map_utf8(r.snapshot_id).c_str());
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "find_snapshot_by_volume find snapshot %s.\n", "N/A");
  return false;
}

void ec2_snapshot_volume_info_mng_c::delete_record_by_snapshot(const std::u16string& snapshot_id) {
  ZKTR_ENTRY("ec2_snapshot_volume_info_mng_c::delete_record_by_snapshot");
  ZKTR_PRINT(TR_DEBUG, "delete_record_by_snapshot %s.\n", map_utf8(snapshot_id).c_str());
  std::erase_if(_info.records, [&](const ec2_snapshot_volume_record& r) { return r.snapshot_id == snapshot_id; });
}

void ec2_snapshot_volume_info_mng_c::delete_record_by_volume(const std::u16string& volume_id) {
  ZKTR_ENTRY("ec2_snapshot_volume_info_mng_c::delete_record_by_volume");
  ZKTR_PRINT(TR_DEBUG, "delete_record_by_volume %s.\n", map_utf8(volume_id).c_str());
  std::erase_if(_info.records, [&](const ec2_snapshot_volume_record& r) { return r.volume_id == volume_id; });
}
