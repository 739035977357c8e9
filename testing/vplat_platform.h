// The unified virtual-platform interface over the simulated server
// (platform/vplat_sim), for tests: each platform type's maker connects to the
// server of its connection record (Hyper-V: this host; the others: the host
// root the remote-hosts table names for the server), logs in and journals
// what it is asked. A machine is named by its uuid or its name.
//
//   virtual_platform_makers_c makers;
//   ha_test::add_vplat_makers(makers);
//   virtual_platform_env_s env;
//   env.makers = &makers;
//   virtual_platform_env_scope_c installed(env);
#pragma once
#include <algorithm>
#include <optional>
#include <string>

#include "application_services/p2v_ha_info.h"
#include "application_services/p2v_util.h"
#include "platform/host_root.h"
#include "platform/remote_hosts.h"
#include "platform/utf.h"
#include "storage/disk_attach.h"
#include "virtual_platform/virtual_platform_factory.h"
#include "vplat_sim/vplat_sim.h"

namespace ha_test {

// Serves the virtual-platform interface from a simulated server, so that machine, disk and
// snapshot steps can run in a test, be made to fail by scripted faults and be read back from a
// journal. A maker builds a platform object, whose constructor finds the server's root, logs in
// and keeps an error code. The platform then hands out new machine, disk and network objects as
// raw pointers that it does not track. A machine object carries its own copy of the server handle
// and of the machine's record, so it reloads the record where current state matters and saves its
// changes back. The usual order is journal line, fault, change: a refused request still shows in
// the journal.
inline std::string vplat_u8(const std::u16string& s) { return plat::utf16_to_utf8(s); }

// Keeps a copy of the record, so it goes on answering with what was true when it was made, even
// after the server has dropped the snapshot.
class vplat_snapshot_c : public virtualization::snapshot_object_impl_c {
 public:
  explicit vplat_snapshot_c(plat::vplat::snapshot_record_s r) : _r(std::move(r)) {}
  // Records hold UTF-8 while the interface speaks UTF-16, hence the conversion on each call here
  // and in the machine's getters.
  std::u16string get_id() override { return plat::utf8_to_utf16(_r.id); }
  std::u16string get_name() override { return plat::utf8_to_utf16(_r.name); }
  void disk_images(std::vector<std::u16string>& out) override {
    // The caller's list is replaced, not extended, so one vector can be reused between calls.
    out.clear();
    for (const std::string& d : _r.disks) out.push_back(plat::utf8_to_utf16(d));
  }

 private:
  plat::vplat::snapshot_record_s _r;
};

// A handle on one machine. Several handles of the same machine may exist; what another one has
// saved reaches this one through _refresh, which the disk methods call before they read or edit
// the list.
class vplat_vm_c : public virtualization::virtual_machine_impl_c {
 public:
  vplat_vm_c(plat::vplat::server_c server, plat::vplat::vm_s vm) : _server(std::move(server)), _vm(std::move(vm)) {}
  std::u16string get_id() override { return plat::utf8_to_utf16(_vm.uuid); }
  std::u16string get_name() override { return plat::utf8_to_utf16(_vm.name); }
  // Answers from the copy held here, so a power change made through another handle does not show
  // until something reloads the record. is_alive reloads first.
  bool is_running() override { return _vm.powered_on; }
  // A machine takes 60 disks, as an ESX machine's SCSI controllers do.
  int32_t get_free_disk_num() override {
    _refresh();
    // The size is made signed before the subtraction: 62 disks give 60 - 62 = -2 and so 0, where
    // unsigned arithmetic would wrap to a huge count.
    return std::max<int32_t>(0, 60 - int32_t(_vm.disks.size()));
  }
  bool power_on() override { return _set_power(true); }
  // A scripted "power_off_ignored" fault answers yes and leaves it running.
  bool power_off(bool hard, bool) override {
    // Asked before _set_power, so neither the usual power_off line nor its fault comes into play.
    // The record stays as it was, and a later is_alive can still answer true.
    if (_server.fault("power_off_ignored", _vm.uuid)) {
      _server.journal("power_off_ignored " + _vm.uuid);
      return true;
    }
    // hard changes the journal line and nothing else; both kinds of power-off end in the same
    // record.
    return _set_power(false, hard);
  }
  // Alive while powered on, unless an "is_alive" fault is scripted (a
  // counted one: the machine answers after that many asks).
  bool is_alive(bool* abnormal) override {
    // The output is optional. It is cleared first, and no path here sets it to true.
    if (abnormal) *abnormal = false;
    _refresh();
    _server.journal("is_alive " + _vm.uuid);
    // The order matters: a machine that is off does not reach the fault, so a counted one is used
    // up by asks made while the machine is on.
    return _vm.powered_on && !_failed("is_alive");
  }
  bool config_vm(const virtualization::vm_settings_s& s) override {
    // The whole record is saved below, so it is reloaded first; otherwise disks or a power state
    // saved by another handle would be overwritten with old values.
    _refresh();
    // The host id goes to the journal alone; the record has the other three values.
    _server.journal("config_vm " + _vm.uuid + " host=" + vplat_u8(s.host_id) + " processors=" +
                    std::to_string(s.processors) + " memory=" + std::to_string(s.memory_mb) +
                    " firmware=" + std::to_string(s.firmware));
    // Tested before the fields change, so a refused configuration leaves both the copy and the
    // server as they were.
    if (_failed("config_vm")) return false;
    _vm.processors = s.processors;
    _vm.memory_mb = s.memory_mb;
    _vm.firmware = s.firmware;
    return _server.save_vm(_vm);
  }
  // The connection is not stored in the machine's record; a test sees it through the journal line.
  bool connect_to_virtual_network(virtualization::virtual_object_impl_c* network,
                                  const virtualization::vm_nic_setting_s& nic) override {
    if (!network) return false;
    _server.journal("connect_network " + _vm.uuid + " " + vplat_u8(network->get_name()) +
                    " mac=" + vplat_u8(nic.mac_address) + " type=" + vplat_u8(nic.adapter_type));
    return !_failed("connect_network");
  }
  bool attach_integration_tools_cdrom() override { return _step("attach_tools_cdrom"); }
  bool rename(const std::u16string& name) override {
    _server.journal("rename " + _vm.uuid + " " + vplat_u8(name));
    // The uuid stays, so faults, snapshots and other handles, which go by uuid, still find the
    // machine under its new name.
    _vm.name = vplat_u8(name);
    return _server.save_vm(_vm);
  }
  // Removes the machine from the server but not this handle, which still belongs to the caller.
  bool destroy() override {
    _server.journal("destroy " + _vm.uuid);
    if (_failed("destroy")) return false;
    return _server.remove_vm(_vm.uuid);
  }
  bool disconnect_from_all_virtual_networks() override { return _step("disconnect_networks"); }
  bool detach_all_cdroms() override { return _step("detach_cdroms"); }
  // What the server lists now: another handle of the machine may have changed it.
  void disk_images(std::vector<std::u16string>& out) override {
    _refresh();
    out.clear();
    for (const std::string& d : _vm.disks) out.push_back(plat::utf8_to_utf16(d));
  }
  // A disk attached to an appliance is attached to this host (the
  // appliance's engine runs here): its raw image becomes this host root's
  // next disk. Another machine only lists it.
  bool attach_disk(virtualization::virtual_object_impl_c* disk, bool boot) override {
    if (!disk) return false;
    const std::string path = vplat_u8(disk->get_id());
    _refresh();
    _server.journal("attach_disk " + _vm.uuid + " " + path + (boot ? " boot" : ""));
    std::string file;
    // Receives what attach_image reports; nothing here reads it.
    uint64_t n = 0;
    // The order carries meaning: a scripted fault stops before anything is touched, then the path
    // must resolve to a file on this host, and an appliance alone goes on to attach that file
    // locally. An unresolved path never reaches attach_image.
    if (_failed("attach_disk") || !_server.disk_host_path(path, &file) ||
        (_is_appliance() && !plat::storage::attach_image(file, plat::storage::image_format_e::raw, false, &n))) {
      // A scripted fault has already left its own text, which this general message must not
      // replace.
      if (_last_error.empty()) _last_error = u"The disk " + disk->get_id() + u" cannot be attached.";
      return false;
    }
    // Listed after the local attach has worked, so a failure does not leave a disk in the record
    // that was never attached.
    _vm.disks.push_back(path);
    return _server.save_vm(_vm);
  }
  bool detach_disk(virtualization::virtual_object_impl_c* disk) override {
    if (!disk) return false;
    const std::string path = vplat_u8(disk->get_id());
    _refresh();
    _server.journal("detach_disk " + _vm.uuid + " " + path);
    if (_failed("detach_disk")) return false;
    std::string file;
    // Undoes the local half of attach_disk. The record holds the server's path and no local disk
    // number, so the attached disk is found by its image file.
    if (_is_appliance() && _server.disk_host_path(path, &file))
      for (const auto& a : plat::storage::attached_images())
        if (a.image == file) plat::storage::detach_image(a.disk);
    // Takes out every entry with that path. A disk that is not listed changes nothing, and the
    // answer is then that of the save.
    _vm.disks.erase(std::remove(_vm.disks.begin(), _vm.disks.end(), path), _vm.disks.end());
    return _server.save_vm(_vm);
  }
  bool attach_multi_disks(const std::map<std::u16string, bool>& disks) override {
    _server.journal("attach_multi_disks " + _vm.uuid + " " + std::to_string(disks.size()));
    // The map is ordered by path, so the disks are attached in path order, however the caller
    // filled it.
    for (const auto& [path, boot] : disks) {
      // A wrapper on the stack is enough, because attach_disk reads the object's id and does not
      // keep the pointer.
      virtualization::virtual_disk_impl_c disk(path);
      // Stops at the first failure and keeps what is done: if the second of three disks fails, the
      // first stays attached and the third is not tried.
      if (!attach_disk(&disk, boot)) return false;
    }
    return true;
  }
  bool detach_multi_disks(const std::list<virtualization::virtual_object_impl_c*>& disks) override {
    // An empty list succeeds. A null entry counts as a failure, since detach_disk refuses it, and
    // the disks before it stay detached.
    for (virtualization::virtual_object_impl_c* d : disks)
      if (!detach_disk(d)) return false;
    return true;
  }
  // Snapshots of the machine's disk files (plat::vplat::server_c).
  virtualization::snapshot_object_impl_c* create_snapshot(const virtualization::snapshot_settings_s& s) override {
    _server.journal("create_snapshot " + _vm.uuid + " " + vplat_u8(s.name));
    if (_failed("create_snapshot")) return nullptr;
    const auto r = _server.take_snapshot(_vm.uuid, vplat_u8(s.name));
    return r ? new vplat_snapshot_c(*r) : nullptr;
  }
  virtualization::snapshot_object_impl_c* get_snapshot(const std::u16string& id_or_name) override {
    // The first match in the server's order wins, whether by id or by name.
    for (const plat::vplat::snapshot_record_s& r : _server.snapshots(_vm.uuid))
      if (r.id == vplat_u8(id_or_name) || r.name == vplat_u8(id_or_name)) return new vplat_snapshot_c(r);
    return nullptr;
  }
  bool destroy_snapshot(virtualization::snapshot_object_impl_c* s, bool flag) override {
    if (!s) return false;
    _server.journal("destroy_snapshot " + _vm.uuid + " " + vplat_u8(s->get_id()) + (flag ? " flag" : ""));
    return !_failed("destroy_snapshot") && _server.remove_snapshot(_vm.uuid, vplat_u8(s->get_id()));
  }
  bool revert_to_snapshot(virtualization::snapshot_object_impl_c* s, bool flag) override {
    if (!s) return false;
    _server.journal("revert_to_snapshot " + _vm.uuid + " " + vplat_u8(s->get_id()) + (flag ? " flag" : ""));
    if (_failed("revert_to_snapshot") || !_server.revert_snapshot(_vm.uuid, vplat_u8(s->get_id()))) return false;
    // Reloads the copy after the revert, so that a later save from this handle does not write back
    // what it held before.
    if (const auto now = _server.vm(_vm.uuid)) _vm = *now;
    return true;
  }
  bool migrate_platforminfo(p2v_platform_info_s& info, bool& host, bool& storage) override {
    // Both outputs are cleared before the fault is asked, so they are false on success and failure
    // alike.
    host = storage = false;
    _server.journal("migrate_platforminfo " + _vm.uuid + " datacenter=" + vplat_u8(info.data_center));
    return !_failed("migrate_platforminfo");
  }

 private:
  // If the server no longer knows the uuid, the old copy stays. The methods can then still name
  // the machine in the journal, but a refresh does not tell them that it is gone.
  void _refresh() {
    if (const auto now = _server.vm(_vm.uuid)) _vm = *now;
  }
  // Asks the server for its configuration on each call, so a handle made earlier follows a change
  // in the list of appliances.
  bool _is_appliance() const {
    plat::vplat::server_config_s config;
    _server.load(config);
    for (const plat::vplat::appliance_s& a : config.appliances)
      if (a.vm_uuid == _vm.uuid) return true;
    return false;
  }
  // Asking may itself use up a counted fault, so an operation should call this once and act on the
  // answer.
  bool _failed(const char* slot) {
    if (const auto f = _server.fault(slot, _vm.uuid)) {
      _last_error = plat::utf8_to_utf16(f->text);
      return true;
    }
    return false;
  }
  // For operations that leave the record alone. Without a fault, "detach_cdroms" on vm-2 journals
  // "detach_cdroms vm-2" and answers true.
  bool _step(const char* slot) {
    _server.journal(std::string(slot) + " " + _vm.uuid);
    return !_failed(slot);
  }
  bool _set_power(bool on, bool hard = false) {
    // Only the off line has a suffix: "power_on vm-2", but "power_off vm-2 soft" or "power_off
    // vm-2 hard".
    _server.journal(std::string(on ? "power_on " : "power_off ") + _vm.uuid + (on ? "" : hard ? " hard" : " soft"));
    if (_failed(on ? "power_on" : "power_off")) return false;
    _vm.powered_on = on;
    return _server.save_vm(_vm);
  }
  plat::vplat::server_c _server;
  plat::vplat::vm_s _vm;
};

// One connection to a server. The object exists even when the connection failed, so get_error_code
// has to be read first; 0 means that it is usable.
class vplat_platform_c : public virtualization::virtual_platform_impl_c {
 public:
  vplat_platform_c(int32_t type, const virtual_platform_conn_s& conn) : _type(type), _server(_root_of(type, conn)) {
    // The connection is journaled before the login is tried, so a refused login shows too; the
    // password is left out.
    const std::string user = vplat_u8(conn.user);
    _server.journal("connect type=" + std::to_string(type) + " server=" + vplat_u8(conn.server) + " user=" + user);
    // An empty root means that the server is not known and gives 1. Hyper-V needs no login, just a
    // configuration that loads; for the other types the login's own code is kept.
    _code = _server.root().empty()                       ? 1
            : type == virtualization::platform_hyperv ? (_server.load(_config) ? 0 : 1)
                                                         : _server.log_in(user, vplat_u8(conn.password));
    if (_code == 0) _server.load(_config);
  }
  int32_t get_platform_type() override { return _type; }
  int32_t get_error_code() override { return _code; }
  // The server's networks by name; the host is journaled only.
  void get_virtual_networks(const std::u16string& host, std::vector<virtualization::virtual_object_impl_c*>& out) override {
    out.clear();
    _server.journal("get_virtual_networks host=" + vplat_u8(host));
    // Served from the configuration read earlier. The name doubles as the network's id.
    for (const std::string& n : _config.networks)
      out.push_back(new virtualization::virtual_network_impl_c(plat::utf8_to_utf16(n), plat::utf8_to_utf16(n)));
  }
  virtualization::virtual_object_impl_c* create_internal_virtual_network(const std::u16string& name,
                                                                         const std::u16string&) override {
    // The new network is not added to the configuration, so get_virtual_networks does not list it
    // afterwards.
    _server.journal("create_internal_network " + vplat_u8(name));
    if (_server.fault("create_internal_network", "*")) return nullptr;
    return new virtualization::virtual_network_impl_c(name, name);
  }
  bool is_uefi_supported(const std::u16string&) override { return !_server.fault("uefi", "*"); }
  // A "validate_snapshot" fault on the snapshot (a counted one: complete
  // after that many asks) answers its text as the progress.
  bool validate_snapshot_on_vm(const std::u16string& snapshot, const std::u16string& vm, std::u16string& out) override {
    _server.journal("validate_snapshot " + vplat_u8(snapshot) + " vm=" + vplat_u8(vm));
    if (const auto f = _server.fault("validate_snapshot", vplat_u8(snapshot))) {
      out = plat::utf8_to_utf16(f->text);
      return false;
    }
    // out is written when a fault answers; on success it keeps what the caller had in it.
    return true;
  }
  std::string get_version() override { return _config.version; }
  bool is_vm_registered(const std::u16string& name) override {
    const auto vm = _find(name);
    // A machine that is present but unregistered gives false here, while is_file_existed gives
    // true for it.
    return vm && vm->registered;
  }
  virtualization::virtual_machine_impl_c* get_vm(const std::u16string& name) override {
    const auto vm = _find(name);
    return vm && vm->registered ? new vplat_vm_c(_server, *vm) : nullptr;
  }
  bool is_file_existed(const std::u16string& id, const std::u16string&, bool) override { return _find(id).has_value(); }
  bool is_existed(virtualization::p2v_object_impl_c* d) override {
    if (!d) return false;
    // Machines are judged by their record and disks by their file; other kinds of object answer
    // false.
    if (d->get_object_type() == virtualization::object_vm) return _find(d->get_id()).has_value();
    return d->get_object_type() == virtualization::object_disk && _server.has_disk_file(vplat_u8(d->get_id()));
  }
  // The server's inventory of that kind below parent (each object's name
  // among its properties); the filter is journaled only.
  bool get_obj_list(int32_t kind, const std::u16string& parent, virtualization::object_property_tree& tree,
                    const std::u16string& filter) override {
    _server.journal("get_obj_list " + std::to_string(kind) + " parent=" + vplat_u8(parent) +
                    " filter=" + vplat_u8(filter));
    // The fault comes last, so calls refused for a failed connection or an unknown kind do not use
    // up a counted one. Its target is the kind in digits, such as "2".
    if (_code != 0 || kind < 1 || kind > 3 || _server.fault("get_obj_list", std::to_string(kind))) return false;
    for (const plat::vplat::inventory_object_s& o : _config.inventory) {
      // Parents are compared as whole strings, so objects further down are not listed.
      if (o.kind != kind || o.parent != vplat_u8(parent)) continue;
      // Its name among its properties, as the platforms list it.
      std::map<std::u16string, virtualization::property_value> properties{
          {u"name", virtualization::property_value(plat::utf8_to_utf16(o.name))}};
      // Applied after the name, so a property that is itself called "name" replaces it.
      for (const auto& [name, value] : o.properties)
        properties[plat::utf8_to_utf16(name)] = virtualization::property_value(plat::utf8_to_utf16(value));
      // Keyed by name: of two objects with one name under a parent, the last remains. Entries
      // already in the caller's tree are not cleared.
      tree[plat::utf8_to_utf16(o.name)] = std::move(properties);
    }
    return true;
  }
  // The server's own facts: processors, memory, free storage, its version
  // and one adapter a network.
  bool host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s&) override {
    _server.journal("host_ha_info");
    if (_code != 0) return false;
    if (const auto f = _server.fault("host_ha_info", "*")) {
      _last_error = plat::utf8_to_utf16(f->text);
      return false;
    }
    info.cpu_number = _config.processors;
    info.total_memory_size = _config.memory_mb;
    info.memory_size = _config.free_memory_mb;
    info.free_storage_size = _config.free_storage_bytes;
    info.platform_version = _config.version;
    for (const std::string& n : _config.networks) {
      p2v::adapter_info a;
      a.adapter_name = plat::utf8_to_utf16(n);
      // Adapters are added to those already in info, so a caller that wants just this server's
      // passes an empty list.
      info.adapters.push_back(a);
    }
    return true;
  }
  virtualization::virtual_machine_impl_c* create_vm(const virtualization::vm_create_params_s& p) override {
    _server.journal("create_vm " + vplat_u8(p.name) + " folder=" + vplat_u8(p.folder) +
                    " purpose=" + std::to_string(p.purpose) + " uefi=" + std::to_string(p.uefi));
    if (const auto f = _server.fault("create_vm", "*")) {
      _last_error = plat::utf8_to_utf16(f->text);
      return nullptr;
    }
    plat::vplat::vm_s vm;
    // The number is the count of machines plus one: with one machine on the server, the next is
    // "vm-2".
    vm.uuid = "vm-" + std::to_string(_server.vms().size() + 1);
    vm.name = vplat_u8(p.name);
    vm.folder = vplat_u8(p.folder);
    // Saved before the handle is made, so that the handle's first reload finds the machine.
    _server.save_vm(vm);
    return new vplat_vm_c(_server, vm);
  }
  virtualization::virtual_machine_impl_c* register_vm(const std::u16string& id,
                                                      const virtualization::vm_register_params_s& p) override {
    _server.journal("register_vm " + vplat_u8(id) + " " + vplat_u8(p.name));
    auto vm = _server.vm(vplat_u8(id));
    // The fault's target is the machine's uuid, so the machine has to be found first.
    if (!vm || _server.fault("register_vm", vm->uuid)) return nullptr;
    vm->registered = true;
    vm->name = vplat_u8(p.name);
    _server.save_vm(*vm);
    return new vplat_vm_c(_server, *vm);
  }
  bool unregister_vm(virtualization::virtual_machine_impl_c* impl) override {
    if (!impl) return false;
    auto vm = _server.vm(vplat_u8(impl->get_id()));
    _server.journal("unregister_vm " + vplat_u8(impl->get_id()));
    if (!vm || _server.fault("unregister_vm", vm->uuid)) return false;
    // The record stays with the flag down, which is what lets register_vm bring the machine back,
    // under a new name if asked.
    vm->registered = false;
    return _server.save_vm(*vm);
  }
  // "<storage>/<folder>/<name>.vmdk", a raw image of the size asked.
  virtualization::virtual_object_impl_c* create_disk(const virtualization::vdisk_create_params_s& p) override {
    const std::string path = vplat_u8(p.storage) + "/" + vplat_u8(p.vm_folder) + "/" + vplat_u8(p.disk_name) + ".vmdk";
    _server.journal("create_disk " + path + " size_mb=" + std::to_string(p.size_mb) +
                    " appliance=" + vplat_u8(p.appliance) + (p.system_disk ? " system" : ""));
    // A fault names a disk by its name up to the first '-' (its base name).
    const std::string name = vplat_u8(p.disk_name);
    // Without a '-', find gives npos and substr takes the whole name: both "web01-0" and "web01"
    // are asked as "web01".
    if (const auto f = _server.fault("create_disk", name.substr(0, name.find('-')))) {
      _last_error = plat::utf8_to_utf16(f->text);
      return nullptr;
    }
    // The shift turns megabytes into bytes: 2 becomes 2097152.
    if (!_server.add_disk_file(path, p.size_mb << 20)) return nullptr;
    return new virtualization::virtual_disk_impl_c(plat::utf8_to_utf16(path));
  }
  // Wraps the path without asking the server, so a missing disk gets an object too; is_existed
  // tells the difference.
  virtualization::virtual_object_impl_c* get_disk(const std::u16string& path) override {
    return new virtualization::virtual_disk_impl_c(path);
  }
  bool destroy_disk(virtualization::virtual_object_impl_c* disk, const virtualization::vdisk_create_params_s& p) override {
    if (!disk) return false;
    const std::string path = vplat_u8(disk->get_id());
    _server.journal("destroy_disk " + path + " appliance=" + vplat_u8(p.appliance));
    // The target here is the full path, unlike the base name that create_disk uses.
    if (const auto f = _server.fault("destroy_disk", path)) {
      _last_error = plat::utf8_to_utf16(f->text);
      return false;
    }
    return _server.remove_disk_file(path);
  }
  // The disk files beneath the folder go with it.
  bool delete_datastore_file(const std::u16string& path, const std::u16string& storage) override {
    const std::string folder = vplat_u8(path);
    _server.journal("delete_datastore_file " + folder + " storage=" + vplat_u8(storage));
    if (folder.empty()) return false;
    // The slash is part of the prefix compared: "ds1/vm" takes "ds1/vm/a.vmdk" and leaves
    // "ds1/vm2/a.vmdk". A folder without files still answers true.
    for (const std::string& f : _server.disk_files())
      if (f.compare(0, folder.size() + 1, folder + "/") == 0) _server.remove_disk_file(f);
    return true;
  }
  bool save_driver_info(const virtualization::vm_init_info_s& info) override {
    std::string line = "save_driver_info init=" + vplat_u8(info.init_dir) + " os=" + std::to_string(info.os) +
                       (info.is_x86 ? " x86" : "");
    for (const std::u16string& m : info.mount_points) line += " " + vplat_u8(m);
    _server.journal(line);
    return !_server.fault("save_driver_info", "*");
  }
  bool inject_drivers(const virtualization::vm_update_request_s& r) override {
    _server.journal("inject_drivers drivers=" + vplat_u8(r.driver_folder) + " windows=" + vplat_u8(r.windows_dir) +
                    " os=" + std::to_string(r.os) + " x86=" + std::to_string(r.is_x86) +
                    " engine=" + vplat_u8(r.engine_dir));
    // Nothing is injected; a test judges the request by its journal line.
    return !_server.fault("inject_drivers", "*");
  }
  virtualization::virtual_machine_impl_c* get_appliance_by_ip(const std::u16string& address) override {
    const std::string a = vplat_u8(address);
    _server.journal("get_appliance_by_ip " + a);
    _server.load(_config);  // what the server says now
    // An entry whose machine the server does not have is passed over and the search goes on. The
    // registered flag is not asked, unlike in get_vm.
    for (const plat::vplat::appliance_s& app : _config.appliances)
      for (const std::string& held : app.addresses)
        if (held == a)
          if (const auto vm = _server.vm(app.vm_uuid)) return new vplat_vm_c(_server, *vm);
    _last_error = u"No appliance has the address " + address + u".";
    return nullptr;
  }

 private:
  // Static, since it runs in the constructor's initializer list, before the other members exist.
  static std::string _root_of(int32_t type, const virtual_platform_conn_s& conn) {
    if (type == virtualization::platform_hyperv) return plat::host_root();
    std::string root;
    return plat::remote_host_root(vplat_u8(conn.server), &root) ? root : std::string();
  }
  // Matches uuid or name, and the first machine in the server's order wins. Registration is left
  // to the callers.
  std::optional<plat::vplat::vm_s> _find(const std::u16string& name_or_id) {
    const std::string key = vplat_u8(name_or_id);
    for (const plat::vplat::vm_s& vm : _server.vms())
      if (vm.uuid == key || vm.name == key) return vm;
    return std::nullopt;
  }
  int32_t _type;
  plat::vplat::server_c _server;
  // Read at connection and again by get_appliance_by_ip; networks, version, inventory and host
  // facts are answered from this copy.
  plat::vplat::server_config_s _config;
  int32_t _code = 1;
};

// The type is a template argument, so each platform type gets a plain function that takes the
// connection alone. The object returned is new and not kept here.
template <int32_t Type>
virtualization::virtual_platform_impl_c* make_vplat(const virtual_platform_conn_s& conn) {
  return new vplat_platform_c(Type, conn);
}

inline void add_vplat_makers(virtual_platform_makers_c& makers) {
  makers.add(virtualization::platform_hyperv, make_vplat<virtualization::platform_hyperv>);
  makers.add(virtualization::platform_esx, make_vplat<virtualization::platform_esx>);
  makers.add(virtualization::platform_vcenter, make_vplat<virtualization::platform_vcenter>);
  makers.add(virtualization::platform_xen, make_vplat<virtualization::platform_xen>);
  makers.add(virtualization::platform_ec2, make_vplat<virtualization::platform_ec2>);
}

}  // namespace ha_test
