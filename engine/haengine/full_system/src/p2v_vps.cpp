// The controller's virtual-platform settings: the connection through the
// maker table, the appliance's completion of the location, the settings file
// "<key>_vps.dat" and the comparison that decides a redeployment.
#include <sys/stat.h>

#include "full_system/p2v_controller.h"
#include "p2v_codec.h"
#include "p2v_text.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/unique_fd.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"

#include <fcntl.h>

namespace {

// The settings file holds nine texts and two small numbers.
constexpr size_t max_vps_bytes = size_t(1) << 20;

const char* yes_no(bool b) { return b ? "True" : "False"; }

// The checks are made on the opened descriptor, so they hold for the very file that is read. A
// symbolic link in the last path component, anything but a regular file and a file above the size
// limit are refused, the last before memory is reserved for it.
bool read_small_file(const std::string& host, std::string& out) {
  plat::unique_fd fd(plat::fs().open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > max_vps_bytes) return false;
  out.resize(size_t(st.st_size));
  return plat::read_all_at(plat::fs(), fd.get(), out.data(), out.size(), 0);
}

}  // namespace

// For the key K1 the file is K1_vps.dat directly in the working directory, so each key has its own
// settings.
std::u16string p2v_controller::_vps_path() const { return _working_dir + _key + u"_vps.dat"; }

void p2v_controller::log_vps_info(const p2v_platform_info_s& s) {
  ZKTR_ENTRY("p2v_controller::log_vps_info");
  using p2v::narrow;
  ZKTR_PRINT(TR_DEBUG,
             "[Server:%s;PlatformType:%d;PortNum:%d;SSLEnabled:%s;Appliance:%s;DataCenter:%s;ComputerResource:%s;"
             "HostSystem:%s;ResourcePool:%s;Storage:%s;ThinProvision:%s;PerferNameOfVM:%s;LoginUserName:%s].\n",
             narrow(s.server).c_str(), int(s.platform_type), int(s.port), yes_no(s.use_ssl), narrow(s.appliance).c_str(),
             narrow(s.data_center).c_str(), narrow(s.compute_resource).c_str(), narrow(s.host_system).c_str(),
             narrow(s.resource_pool).c_str(), narrow(s.storage).c_str(), yes_no(s.thin_provisioning),
             narrow(s.preferred_vm_name).c_str(), s.platform_type == 4 ? "" : narrow(s.user_name).c_str());
  if (s.platform_type == 4)
    ZKTR_PRINT(TR_DEBUG, "Cloud information [Account:%s;Region:%s;Instance:%s;InstanceType:%s;SubNetID:%s;DNSRedirectIP:%s].\n",
               narrow(s.cloud_account.empty() ? s.user_name : s.cloud_account).c_str(),
               narrow(s.cloud_region.empty() ? s.password : s.cloud_region).c_str(),
               narrow(s.cloud_instance).c_str(), narrow(s.instance_type).c_str(), narrow(s.subnet_id).c_str(),
               narrow(s.dns_redirect_ip).c_str());
}

// The result says whether the old platform settings still serve, and remove says whether the place
// itself, storage or server, has changed. When the platform types differ, remove is left as it
// was, so the caller has to set it beforehand.
bool p2v_controller::is_vps_match(const p2v_platform_info_s& n, const p2v_platform_info_s& o, bool& remove) {
  ZKTR_ENTRY("p2v_controller::is_vps_match");
  ZKTR_PRINT(TR_DEBUG, "Check if the virtual platform information match.\n");
  ZKTR_PRINT(TR_DEBUG, "Old virtualization platform information.\n");
  log_vps_info(o);
  ZKTR_PRINT(TR_DEBUG, "New virtualization platform information.\n");
  log_vps_info(n);
  if (n.platform_type != o.platform_type) return false;
  if (n.platform_type == 0) {
    // A change of thin provisioning alone gives a mismatch with remove false; a change of storage
    // gives a mismatch with remove true.
    remove = n.storage != o.storage;
    return n.storage == o.storage && n.thin_provisioning == o.thin_provisioning;
  }
  if (n.platform_type == 4) {
    // For this type the server alone decides; a change of storage or provisioning is still a
    // match.
    remove = n.server != o.server;
    return n.server == o.server;
  }
  // With the same server and storage but different thin provisioning the result is false and
  // remove is false as well. Host system, resource pool and the preferred name are not compared.
  remove = n.storage != o.storage || n.server != o.server;
  return n.server == o.server && n.storage == o.storage && n.thin_provisioning == o.thin_provisioning;
}

// The bytes hold no field names, so their order is the format: type, six texts, the provisioning
// flag, two more texts. read_vps must read in the same order, and a change to one needs the same
// change in the other. Login name, password, port and the SSL flag are not written.
std::string p2v_controller::vps_bytes(const p2v_platform_info_s& s) {
  std::string bytes;
  p2v::record_writer_c w(bytes);
  w.i16(int16_t(s.platform_type));
  for (const std::u16string* t : {&s.server, &s.appliance, &s.data_center, &s.compute_resource, &s.host_system,
                                  &s.storage})
    w.text(*t);
  w.boolean(s.thin_provisioning);
  w.text(s.resource_pool);
  w.text(s.preferred_vm_name);
  return bytes;
}

bool p2v_controller::read_vps(const std::string& bytes, p2v_platform_info_s& out) {
  // Every length is bounded by what the file holds.
  p2v::record_reader_c r(bytes, 0);
  // Starts from the caller's settings, so the fields the file does not hold, such as login name
  // and port, keep their values.
  p2v_platform_info_s read = out;
  read.platform_type = r.i16();
  for (std::u16string* t : {&read.server, &read.appliance, &read.data_center, &read.compute_resource,
                            &read.host_system, &read.storage})
    *t = r.text();
  read.thin_provisioning = r.boolean();
  read.resource_pool = r.text();
  read.preferred_vm_name = r.text();
  // The reader is asked once, after the last field. Only then is out replaced, so a file that ends
  // too early leaves the caller's settings unchanged instead of half filled.
  if (!r.ok()) return false;
  out = read;
  return true;
}

// Shared by _save_vps_info and _migrate_vps_info, which differ in whose settings they write and in
// how they announce a failure. Mode 0600 gives access to the owner alone.
bool p2v_controller::_write_vps(const p2v_platform_info_s& s, const std::u16string& path) const {
  std::string host;
  // A temporary file and a rename: a crash leaves the previous settings.
  return plat::map_engine_path(p2v::narrow(path), &host) && plat::write_file_atomic(host, vps_bytes(s), 0600);
}

// Writes the controller's own _settings and reports a failure as an event, not just in the trace.
bool p2v_controller::_save_vps_info() {
  ZKTR_ENTRY("p2v_controller::_save_vps_info");
  const std::u16string path = _vps_path();
  if (_write_vps(_settings, path)) return true;
  ZKTR_PRINT(TR_ERROR, "Fail to open input file to serialize %s\n", p2v::narrow(path).c_str());
  report("ER06001", path);
  return false;
}

// Writes the settings it is given to the same file and leaves _settings alone; a failure is only
// traced.
bool p2v_controller::_migrate_vps_info(const p2v_platform_info_s& settings) {
  ZKTR_ENTRY("p2v_controller::_migrate_vps_info");
  const std::u16string path = _vps_path();
  if (_write_vps(settings, path)) return true;
  ZKTR_PRINT(TR_ERROR, "fail to open output file %s to serialize\n", p2v::narrow(path).c_str());
  return false;
}

// Both an absent and an unreadable file return false, but only the second is reported, since
// having no saved settings yet is an ordinary state.
bool p2v_controller::load_vps_info(p2v_platform_info_s& out) {
  ZKTR_ENTRY("p2v_controller::load_vps_info");
  const std::u16string path = _vps_path();
  const std::string shown = p2v::narrow(path);
  std::string host;
  struct stat st {};
  // stat follows a symbolic link while read_small_file refuses one, so a link to an existing file
  // passes here and is then reported as unreadable.
  if (!plat::map_engine_path(shown, &host, false) || ::stat(host.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    ZKTR_PRINT(TR_DEBUG, "File %s does not exist.\n", shown.c_str());
    return false;
  }
  std::string bytes;
  if (!read_small_file(host, bytes)) {
    ZKTR_PRINT(TR_ERROR, "Fail to open input file to deserialize %s\n", shown.c_str());
    report("ER06001", path);
    return false;
  }
  if (!read_vps(bytes, out)) {
    ZKTR_PRINT(TR_ERROR, "Fail to open input file to deserialize %s\n", shown.c_str());
    report("ER06001", path);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Load virtualization platform information.\n");
  log_vps_info(out);
  return true;
}

// Prepares the data folder, connects, lets the appliance complete the location, and hands
// completed fields back through the pointer. It returns true only when all steps succeed,
// including the save if one was needed.
bool p2v_controller::set_virtualization_platform(p2v_platform_info_s* settings) {
  ZKTR_ENTRY("p2v_controller::set_virtualization_platform");
  if (!settings) return false;
  // The copy is made before any step that can fail, so _settings holds the new values even when
  // the method returns false.
  _settings = *settings;
  // A standalone ESX host has a single datacenter with this fixed name. The default goes into the
  // controller's copy; the caller sees it only if the host part is completed below.
  if (_settings.platform_type == 1 && _settings.data_center.empty()) _settings.data_center = u"ha-datacenter";
  ZKTR_PRINT(TR_DEBUG, "Set virtualization platform information.\n");
  log_vps_info(_settings);

  const std::u16string folder = _working_dir + u"vpdata\\";
  const std::string shown = p2v::narrow(folder);
  std::string host;
  // The folder has to exist before the connection is made, because its path is handed over as the
  // platform's data folder.
  if (!plat::map_engine_path(shown, &host) || !plat::make_dirs(host)) {
    report("ER06009", folder);
    return false;
  }
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    ZKTR_PRINT(TR_ERROR, "Fail to create %s for virtual platform.\n", shown.c_str());
    report("ER06009", folder);
    return false;
  }

  virtual_platform_conn_s conn;
  conn.server = _settings.server;
  conn.user = _settings.user_name;
  conn.password = _settings.password;
  conn.port = uint32_t(_settings.port);
  conn.ssl = _settings.use_ssl;
  conn.instance_type = _settings.instance_type;
  conn.subnet_id = _settings.subnet_id;
  conn.dns_redirect_ip = _settings.dns_redirect_ip;
  conn.data_folder = folder;
  conn.scenario_key = _key;
  conn.ebs_volume_type = _settings.ebs_volume_type;
  conn.ebs_iops_ratio = uint32_t(_settings.iops_ratio);
  conn.ebs_encryption = _settings.volume_encryption;
  conn.adapter_type = _settings.nic_type;
  conn.security_group = _settings.security_group;
  conn.private_address = _settings.private_ip_address;
  // The raw pointer belongs to this method until _platform takes it over, so a return between the
  // two must delete it, as the error branch does.
  virtualization::virtual_platform_impl_c* made = CreateVirtualPlatform(_settings.platform_type, conn);
  if (!made) {
    ZKTR_PRINT(TR_ERROR, "failed to create platform pointer %u\n", unsigned(_settings.platform_type));
    return false;
  }
  // The code is copied out and kept in _error_code before the platform object is deleted, so the
  // cause outlives it.
  if (const int32_t code = made->get_error_code(); code != 0) {
    _error_code = uint32_t(code);
    ZKTR_PRINT(TR_ERROR, "Can not complete login procedure (%d).\n", int(code));
    delete made;
    return false;
  }
  // From here the wrapper holds the platform, and the later error returns do not delete it.
  _platform = virtualization::unified_virtual::uni_virtual_platform_c(made);

  virtualization::unified_virtual::uni_virtual_machine_c appliance = _get_appliance();
  if (!appliance.is_valid()) return false;
  bool host_completed = false, storage_completed = false;
  // Works directly on _settings and tells through the two flags which part it filled in.
  if (!appliance.migrate_platforminfo(_settings, host_completed, storage_completed)) {
    ZKTR_PRINT(TR_ERROR, "migrate_platforminfo failed, maybe storage %s not found\n",
               p2v::narrow(_settings.storage).c_str());
    return false;
  }
  // Only completed parts go back to the caller, so that its settings agree with those of the
  // controller.
  if (host_completed) {
    settings->host_system = _settings.host_system;
    settings->compute_resource = _settings.compute_resource;
    settings->data_center = _settings.data_center;
  }
  if (storage_completed) settings->storage = _settings.storage;
  // The file is written only when something was completed. A failed save then makes the whole call
  // return false, although the platform is connected and the caller's fields are already filled
  // in.
  if (host_completed || storage_completed) return _save_vps_info();
  return true;
}
