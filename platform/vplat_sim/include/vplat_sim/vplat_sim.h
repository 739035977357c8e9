// A simulated virtualization server (Hyper-V, ESX, vCenter, XenServer or EC2)
// whose state lives under the host root of the host that is the server, in
// "<root>/vplat/":
//   server.cfg   "kind esx", "version 6.5.0", "datacenter <name>",
//                "user <name> <sha256 of the password, hex>",
//                "appliance <vm uuid> <address>[ <address>...]",
//                "host <processors> <memory MB> <free memory MB>",
//                "storage <free bytes>", "network <name>" a line,
//                "object <kind> <parent or -> <name> [<property>=<value>...]"
//                the inventory a line (kind 1 datacenters, 2 pools and
//                hosts, 3 storages)
//   vms/<uuid>/vm.cfg   "name", "folder", "registered 0|1", "power on|off",
//                "processors", "memory" (MB), "firmware 0|1", "disk <path>" a line
//   disks        the disk files the server holds, one path a line
//   datastores/<name>/...   the disk files themselves, raw images: "[name]/a/b.vmdk"
//   snapshots/<vm uuid>/<id>/   a machine's snapshots (snapshot_record_s)
//   faults.cfg   "<slot> <object or *> <code> [count] [text]"
//   journal      one line a call
// One flock per server for every change; files are rewritten whole. What a
// server's files say is read as hostile input: lines, names and counts are
// bounded, a uuid is a plain name.
//
//   plat::vplat::server_c esx(root);
//   if (esx.log_in("root", "secret") == 0) esx.journal("connect datacenter=ha-datacenter");
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::vplat {

inline constexpr size_t max_config_bytes = 1u << 20;
inline constexpr size_t max_lines = 4096;
inline constexpr size_t max_name_bytes = 255;
inline constexpr uint64_t max_disk_bytes = uint64_t(1) << 44;

struct appliance_s {
  std::string vm_uuid;
  std::vector<std::string> addresses;
};

// One object of the server's inventory.
struct inventory_object_s {
  int32_t kind = 0;
  std::string parent, name;
  std::vector<std::pair<std::string, std::string>> properties;
};

struct server_config_s {
  std::string kind;  // hyperv, esx, vcenter, xen, ec2
  std::string version;
  std::vector<std::string> data_centres;
  struct user_s {
    std::string name, password_sha256;
  };
  std::vector<user_s> users;
  std::vector<appliance_s> appliances;
  // What the server offers a new machine.
  int32_t processors = 0;
  int64_t memory_mb = 0, free_memory_mb = 0, free_storage_bytes = 0;
  std::vector<std::string> networks;
  std::vector<inventory_object_s> inventory;
};

struct vm_s {
  std::string uuid, name, folder;
  bool registered = true;
  bool powered_on = false;
  int32_t processors = 1;
  int64_t memory_mb = 512;
  int32_t firmware = 0;
  std::vector<std::string> disks;
};

// A machine's snapshot: copies of its disk files as they were
// (snapshots/<vm uuid>/snap-<n>/: "name", "disks", <i>.img), reflinks where
// the server's file system has them.
struct snapshot_record_s {
  std::string id, name;
  std::vector<std::string> disks;
};

struct fault_s {
  int32_t code = 0;
  std::string text;
};

// The text's configuration; lines past the bounds and malformed ones are
// left out (a fuzz target's entry too).
server_config_s parse_server_config(std::string_view text);
std::optional<vm_s> parse_vm_config(std::string_view uuid, std::string_view text);
std::string vm_config_text(const vm_s& vm);
// A uuid that may name a folder: 1 to 64 of [0-9A-Za-z-].
bool is_plain_uuid(std::string_view uuid);
std::string sha256_hex(std::string_view text);

class server_c {
 public:
  // root: the server host's root.
  explicit server_c(std::string root) : _root(std::move(root)) {}
  const std::string& root() const { return _root; }
  // False when the server has no readable server.cfg.
  bool load(server_config_s& out) const;
  // 0 logged in, 1 no server there, 2 refused.
  int log_in(std::string_view user, std::string_view password) const;
  void journal(std::string_view line) const;
  // The fault scripted for a slot on an object (or on every one, "*"); a
  // counted fault is used up.
  std::optional<fault_s> fault(std::string_view slot, std::string_view object) const;
  std::vector<vm_s> vms() const;
  std::optional<vm_s> vm(std::string_view uuid) const;
  bool save_vm(const vm_s& vm) const;
  bool remove_vm(std::string_view uuid) const;
  std::vector<std::string> disk_files() const;
  bool has_disk_file(std::string_view path) const;
  bool remove_disk_file(std::string_view path) const;
  // A new sparse raw disk of that size at the path, listed; false when the
  // path is not a plain one, the disk exists or the size is beyond bounds.
  bool add_disk_file(std::string_view path, uint64_t bytes) const;
  // Oldest first.
  std::vector<snapshot_record_s> snapshots(std::string_view vm_uuid) const;
  std::optional<snapshot_record_s> take_snapshot(std::string_view vm_uuid, std::string_view name) const;
  // The disk files get the snapshot's bytes in place, the machine its disk list.
  bool revert_snapshot(std::string_view vm_uuid, std::string_view id) const;
  bool remove_snapshot(std::string_view vm_uuid, std::string_view id) const;
  // The file of a disk path "[store]/relative/path": plain names, no "..",
  // no empty parts; false for anything else.
  bool disk_host_path(std::string_view path, std::string* out) const;

 private:
  std::string _path(std::string_view rel) const { return _root + "/vplat/" + std::string(rel); }
  std::string _root;
};

}  // namespace plat::vplat
