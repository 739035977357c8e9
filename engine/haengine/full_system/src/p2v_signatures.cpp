// Disk signatures no other disk of this host, nor any other scenario's disk,
// has or will have; the repair of a collision on the host before an
// attachment; and the clean-up of a scenario's attached disks and disk files.
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

#include <fcntl.h>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/lock_file.h"
#include "platform/unique_fd.h"
#include "platform/volumes.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/disk_enum.h"
#include "system_wrappers/vds_ops.h"
#include "tlog/zktr.h"

namespace {

constexpr size_t signature_chars = 8;
// A million reservations at the most: a larger file is no file of ours.
constexpr size_t max_signatures = size_t(1) << 20;
const std::set<std::u16string> forbidden_signatures = {u"5c003f00", u"444d494f", u"5f003f00"};

// One generator in the process: every controller draws under it.
std::mutex& signature_lock() {
  static std::mutex lock;
  return lock;
}

std::set<std::u16string> read_reserved(const std::string& host) {
  ZKTR_ENTRY("p2v_controller::_generate_random_disk_signatures");
  std::set<std::u16string> out;
  plat::unique_fd fd(plat::fs().open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
  if (fd.get() < 0) return out;
  struct stat st {};
  std::string text;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > max_signatures * signature_chars ||
      (text.resize(size_t(st.st_size)), !plat::read_all_at(plat::fs(), fd.get(), text.data(), text.size(), 0)) ||
      !p2v_controller::reserved_signatures(text, out)) {
    ZKTR_PRINT(TR_ERROR, "Failed to load reserved signatures from file.\n");
    out.clear();
  }
  return out;
}

}  // namespace

bool p2v_controller::reserved_signatures(const std::string& bytes, std::set<std::u16string>& out) {
  out.clear();
  if (bytes.size() % signature_chars != 0 || bytes.size() > max_signatures * signature_chars) return false;
  for (size_t at = 0; at < bytes.size(); at += signature_chars)
    out.insert(plat::utf8_to_utf16(bytes.substr(at, signature_chars)));
  return true;
}

std::u16string p2v_controller::_signatures_path() const {
  std::u16string dir = _working_dir;
  while (!dir.empty() && dir.back() == u'\\') dir.pop_back();
  const size_t cut = dir.rfind(u'\\');
  return (cut == std::u16string::npos ? std::u16string() : dir.substr(0, cut + 1)) + u"signatures.dat";
}

std::u16string p2v_controller::_generate_random_disk_signatures() {
  ZKTR_ENTRY("p2v_controller::_generate_random_disk_signatures");
  std::string host_dir, host_file;
  if (plat::map_engine_path(p2v::narrow(_working_dir), &host_dir)) plat::make_dirs(host_dir);
  const bool have_file = plat::map_engine_path(p2v::narrow(_signatures_path()), &host_file);
  std::lock_guard<std::mutex> held(signature_lock());
  // Engines of one host root draw from one file.
  std::optional<plat::lock_file_c> between;
  if (have_file) between.emplace(host_file + ".lock");
  const std::set<std::u16string> reserved = have_file ? read_reserved(host_file) : std::set<std::u16string>{};
  std::set<std::u16string> taken = reserved;
  for (const std::u16string& s : win32::get_all_disk_signatures()) taken.insert(p2v::lower(s));
  std::u16string candidate;
  do {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", unsigned(_next_unique_number()));
    candidate = plat::utf8_to_utf16(hex);
  } while (taken.count(candidate) || forbidden_signatures.count(candidate));
  // The whole file again through a rename: a crash keeps every reservation.
  std::string text;
  for (const std::u16string& s : reserved) text += p2v::narrow(s);
  text += p2v::narrow(candidate);
  if (!have_file || !plat::write_file_atomic(host_file, text, 0600))
    ZKTR_PRINT(TR_ERROR, "Failed to save reserved signature to file.\n");
  return candidate;
}

bool p2v_controller::_update_exist_disk_signature(const std::u16string& signature, std::vector<int64_t> disks) {
  ZKTR_ENTRY("p2v_controller::_update_exist_disk_signature");
  for (int64_t n : disks) {
    win32::disk d(n, 1);
    d.get_geometry();
    if (d.size() == 0) {
      ZKTR_PRINT(TR_DEBUG, "Skip online and unwritable disk %d.\n", int(n));
      continue;
    }
    const std::u16string current = d.get_disk_signature();
    if (current != signature || current == u"00000000") continue;
    const std::u16string fresh = _generate_random_disk_signatures();
    ZKTR_PRINT(TR_DEBUG, "There is a disk %d on appliance has same signature %s, change its signature to %s.\n",
               int(n), p2v::narrow(current).c_str(), p2v::narrow(fresh).c_str());
    if (IVdsDisk* vds = wait_for_vds_disk(n, 1)) {
      make_disk_writable(vds);
      vds->Release();
    }
    if (!d.set_disk_signature(fresh)) {
      ZKTR_PRINT(TR_ERROR, "Reset signature failed.\n");
      return false;
    }
  }
  return true;
}

const char* p2v_controller::_search_mode_text(int32_t mode) {
  switch (mode) {
    case 0: return "RAW";
    case 1: return "SIGNATURE";
    case 2: return "OUTSIDE";
    default: return "Unknown";
  }
}

bool p2v_controller::_clean_up_mounted_disks(bool flag) {
  ZKTR_ENTRY("p2v_controller::_clean_up_mounted_disks");
  ZKTR_PRINT(TR_DEBUG, "Clean up all possible attached virtual disks.\n");
  std::vector<std::u16string> records;
  for (const p2v::snapshot_s& s : _disks_info._sn_records) records.push_back(s.instance_id);
  if (!_disks_info._last_snapshot_id.empty()) records.push_back(_disks_info._last_vm_record.instance_id);
  records.push_back(_disks_info._vm_record.instance_id);
  std::lock_guard<std::recursive_mutex> held(_lock);
  for (const std::u16string& r : records)
    if (!_conceal_virtual_disks(r, flag)) {
      ZKTR_PRINT(TR_ERROR, "Fail to clean up virtual disks for %s.\n", p2v::narrow(r).c_str());
      return false;
    }
  return true;
}

bool p2v_controller::_destroy_disks() {
  ZKTR_ENTRY("p2v_controller::_destroy_disks");
  bool all = true;
  const auto each = [&](const std::vector<std::u16string>& files) {
    for (const std::u16string& f : files) all = _destroy_disk(f) && all;
  };
  for (const p2v::snapshot_s& s : _disks_info._orphaned_records) each(s.vhd_files);
  for (const p2v::snapshot_s& s : _disks_info._sn_records) each(s.vhd_files);
  each(_disks_info._vm_record.vhd_files);
  each(_disks_info._last_vm_record.vhd_files);
  if (_settings.platform_type == virtualization::platform_ec2) {
    for (const p2v::snapshot_s& s : _disks_info._sn_records) _destroy_disk(s.instance_id);
    if (!_disks_info._last_snapshot_id.empty()) _destroy_disk(_disks_info._last_snapshot_id);
  }
  return all;
}

bool p2v_controller::_destroy_disk(const std::u16string& path) {
  ZKTR_ENTRY("p2v_controller::_destroy_disk");
  const std::string shown = p2v::narrow(path);
  // Only a file of this scenario's storage: the disks information may come
  // from another host, and an empty or outside path names nothing of ours.
  const std::u16string storage = p2v::lower(_settings.storage);
  const std::u16string named = p2v::lower(path);
  const bool is_id = _settings.platform_type == virtualization::platform_ec2 && named.find(u'\\') == std::u16string::npos &&
                     named.find(u'/') == std::u16string::npos;
  if (path.empty() || named.find(u"..") != std::u16string::npos ||
      (!is_id && !storage.empty() && named.compare(0, storage.size(), storage) != 0)) {
    ZKTR_PRINT(TR_ERROR, "The disk %s is not of this scenario's storage: not destroyed.\n", shown.c_str());
    return false;
  }
  virtualization::p2v_object_impl_c described(path, virtualization::object_disk, _settings.storage);
  if (!_platform.is_existed(described)) return true;
  std::u16string address;
  vm_handle appliance = _get_appliance(&address);
  if (!appliance.is_valid()) return false;
  virtualization::vdisk_create_params_s params;
  params.data_center = _settings.data_center;
  params.appliance = address;
  virtualization::unified_virtual::uni_virtual_platform_c::object_c disk(
      new virtualization::p2v_object_impl_c(path, virtualization::object_disk, _settings.storage));
  if (_platform.destroy_disk(disk, params)) {
    ZKTR_PRINT(TR_DEBUG, "success to destroy disk %s.\n", shown.c_str());
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "fail to destroy disk %s.\n", shown.c_str());
  report_platform_error(_platform.get_last_error());
  return false;
}
