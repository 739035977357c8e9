// Backup and restore of the Reporting Services keys. The key file is an
// engine path on one of the host's volumes, matched without case as Windows
// would; it is reached beneath its volume's directory without following a
// link, written whole to a temporary file beside it and renamed into place.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "application_db/crm_db_tree.h"
#include "application_db/rs_mng.h"
#include "platform/deploy_secret.h"
#include "platform/fs.h"
#include "platform/host_names.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/stream.h"

using win32::wmi::obj_handle;

namespace {

// Larger key files are not one the provider exported.
constexpr size_t rs_key_file_max = 1u << 20;

// An open directory that closes itself.
struct rs_dir_fd {
  int fd = -1;
  ~rs_dir_fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The entry of dir named name without case: the exact name first.
bool rs_match_entry(int dir, const std::string& name, std::string& found) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    found = name;
    return true;
  }
  const int copy = ::dup(dir);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return false;
  }
  bool ok = false;
  while (dirent* e = ::readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      found = e->d_name;
      ok = true;
      break;
    }
  }
  ::closedir(d);
  return ok;
}

// The directory of an engine path's file, opened beneath its drive's
// directory, and the file's host name in it (an existing entry's own case).
bool rs_open_key_dir(const std::string& path, rs_dir_fd& dir, std::string& file) {
  ZKTR_ENTRY("rs_open_key_dir");
  if (path.size() < 4 || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) {
    ZKTR_PRINT(TR_ERROR, "The key file %s is not on a drive\n", path.c_str());
    return false;
  }
  const std::string root = plat::volume_dir(path.substr(0, 2));
  if (root.empty()) {
    ZKTR_PRINT(TR_ERROR, "The key file %s is on no volume of this host\n", path.c_str());
    return false;
  }
  std::vector<std::string> parts;
  std::string part;
  for (size_t i = 3; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
        ZKTR_PRINT(TR_ERROR, "The key file path %s is refused\n", path.c_str());
        return false;
      }
      parts.push_back(plat::host_name(part));
      part.clear();
    } else {
      part += path[i];
    }
  }
  dir.fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir.fd < 0) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string found;
    if (!rs_match_entry(dir.fd, parts[i], found)) {
      ZKTR_PRINT(TR_ERROR, "The folder of the key file %s does not exist\n", path.c_str());
      return false;
    }
    const int next = plat::fs().open_beneath(dir.fd, found.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (next < 0) {
      ZKTR_PRINT(TR_ERROR, "The folder of the key file %s cannot be opened: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    ::close(dir.fd);
    dir.fd = next;
  }
  if (!rs_match_entry(dir.fd, parts.back(), file)) file = parts.back();
  return true;
}

bool rs_write_key_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  ZKTR_ENTRY("rs_write_key_file");
  rs_dir_fd dir;
  std::string name;
  if (!rs_open_key_dir(path, dir, name)) return false;
  plat::fs_c& f = plat::fs();
  const std::string tmp = name + "." + std::to_string(::getpid()) + ".tmp";
  ::unlinkat(dir.fd, tmp.c_str(), 0);
  const int fd = f.open_beneath(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  const bool written = plat::write_all(f, fd, bytes.data(), bytes.size()) && f.sync(fd, false) == 0;
  ::close(fd);
  if (!written || f.rename_durable(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) {
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    ZKTR_PRINT(TR_ERROR, "Unable to write %s to file\n", path.c_str());
    return false;
  }
  return true;
}

bool rs_read_key_file(const std::string& path, std::vector<uint8_t>& out) {
  ZKTR_ENTRY("rs_read_key_file");
  rs_dir_fd dir;
  std::string name;
  if (!rs_open_key_dir(path, dir, name)) return false;
  const int fd = plat::fs().open_beneath(dir.fd, name.c_str(), O_RDONLY, 0);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > rs_key_file_max) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  out.assign(size_t(st.st_size), 0);
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = plat::fs().pread(fd, out.data() + got, out.size() - got, off_t(got));
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  return got == out.size();
}

}  // namespace

bool rs_instance::backup_keys_to_file(const std::string& path, const std::string& password) const {
  ZKTR_ENTRY("rs_instance::backup_keys_to_file");
  const obj_handle setting = _configuration_setting();
  server_configuration_setting q(win32::wmi::connect_local(admin_name_space().c_str()));
  win32::wmi::method_call call = q.prepare_method(u"BackupEncryptionKey", setting);
  call.set_param_bstr(u"Password", _bstr_t(password.c_str()));
  const win32::wmi::method_result r = q.exec_method(call);
  int32_t hr = 0;
  if (!rs_mng_c::_get_sint32_property(r.out_params, u"HRESULT", hr)) {
    ZKTR_PRINT(TR_ERROR, "Can't get %s property.\n", "HRESULT");
    return false;
  }
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "[BackupEncryptionKey] return error: %d.\n", hr);
    return false;
  }
  int32_t length = 0;
  if (!rs_mng_c::_get_sint32_property(r.out_params, u"Length", length)) length = 0;
  std::vector<uint8_t> key;
  rs_mng_c::_get_byte_array_property(r.out_params, key);
  key.resize(length <= 0 ? 0 : std::min(key.size(), size_t(length)));
  return rs_write_key_file(path, key);
}

bool rs_instance::restore_keys_from_file(const std::string& path, const std::string& password) const {
  ZKTR_ENTRY("rs_instance::restore_keys_from_file");
  const obj_handle setting = _configuration_setting();
  server_configuration_setting q(win32::wmi::connect_local(admin_name_space().c_str()));
  win32::wmi::method_call call = q.prepare_method(u"RestoreEncryptionKey", setting);
  call.set_param_bstr(u"Password", _bstr_t(password.c_str()));
  std::vector<uint8_t> key;
  if (!rs_read_key_file(path, key)) {
    ZKTR_PRINT(TR_ERROR, "Unable to open to file\n");
    return false;
  }
  call.set_param_int(u"Length", int32_t(key.size()));
  const auto array = win32::wmi::SafeArrayCreateVector(win32::wmi::VT_UI1, uint32_t(key.size()));
  call.set_param_bytes(key.data(), uint32_t(key.size()), array.get());
  const win32::wmi::method_result r = q.exec_method(call);
  int32_t hr = 0;
  if (!rs_mng_c::_get_sint32_property(r.out_params, u"HRESULT", hr)) {
    ZKTR_PRINT(TR_ERROR, "Can't get %s property.\n", "HRESULT");
    return false;
  }
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "[RestoreEncryptionKey] return error: %d.\n", hr);
    return false;
  }
  return true;
}

std::string crm_mng_c::key_file_path(const std::string& config_path) {
  std::string lower = config_path;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("rsreportserver.config");
  if (at != std::string::npos) lower.replace(at, std::strlen("rsreportserver.config"), "encrypt_key.config");
  return lower;
}

bool crm_mng_c::key_password(std::string& out) {
  ZKTR_ENTRY("crm_mng_c::key_password");
  out.clear();
  cfg_value_c* v = cfg_find_value("RSKeyPassword", nullptr);
  const char* stored = v ? v->current_string() : nullptr;
  if (!stored || !*stored) {
    ZKTR_PRINT(TR_ERROR, "RSKeyPassword is not set: the Reporting Services keys are not backed up or restored\n");
    return false;
  }
  unsigned char key[plat::protected_value_key_size];
  if (!plat::protected_value_first_key(key)) {
    ZKTR_PRINT(TR_ERROR, "RSKeyPassword cannot be read: the deployment secret is missing\n");
    return false;
  }
  utl_stream_c plain;
  const bool ok = utl_stream_c(stored, std::strlen(stored)).decrypt_from_base64(plain, key);
  std::memset(key, 0, sizeof key);
  if (!ok || !plain.c_str() || !*plain.c_str()) {
    ZKTR_PRINT(TR_ERROR, "RSKeyPassword is not in its protected form\n");
    return false;
  }
  out.assign(plain.c_str(), plain.length());
  return true;
}

namespace {

bool rs_tree_keys(db_conf_c* tree, bool backup) {
  ZKTR_ENTRY(backup ? "crm_mng_c::backup_db_tree_srs_key_files" : "crm_mng_c::restore_db_tree_srs_key_files");
  rs_mng_c rs;
  std::vector<rs_instance_info_s> infos;
  if (rs._init()) rs.get_instance_infos(infos);
  if (!tree) return false;
  std::vector<std::string> names;
  crm_get_checked_rs_instances(tree, names, false);
  if (names.empty()) return true;
  std::string password;
  if (!crm_mng_c::key_password(password)) return false;
  for (const std::string& name : names) {
    std::string path;
    for (const rs_instance_info_s& r : infos)
      if (strcasecmp(r.name.c_str(), name.c_str()) == 0) {
        path = crm_mng_c::key_file_path(r.config_path);
        break;
      }
    const rs_instance* i = rs.find_instance(name);
    const bool ok = i && !path.empty() &&
                    (backup ? i->backup_keys_to_file(path, password) : i->restore_keys_from_file(path, password));
    if (!ok) {
      ZKTR_PRINT(TR_ERROR,
                 backup ? "Failed to backup key file from reporting service: %s\n"
                        : "Failed to restore key file to reporting service: %s\n",
                 name.c_str());
      std::fill(password.begin(), password.end(), '\0');
      return false;
    }
  }
  std::fill(password.begin(), password.end(), '\0');
  return true;
}

}  // namespace

bool crm_mng_c::backup_db_tree_srs_key_files(db_conf_c* tree) { return rs_tree_keys(tree, true); }
bool crm_mng_c::restore_db_tree_srs_key_files(db_conf_c* tree) { return rs_tree_keys(tree, false); }
