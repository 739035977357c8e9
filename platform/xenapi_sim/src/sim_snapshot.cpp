// The simulated host's snapshots: a VM record of its own, halted, with a copy
// of each of the machine's disks (a reflink where the file system has them,
// else a sparse copy) joined by VBDs of its own; CD drives are not copied.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <ctime>

#include "xenapi_sim/xenapi_sim.h"

namespace xenapi_sim {

namespace {

// These names become parts of a path: with no dot or slash allowed, "../x" cannot lead out of the
// directory. The cast is needed because isalnum is undefined for negative values.
bool plain(const std::string& s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// Holes stay holes: blocks of zeros are skipped, the size set at the end.
bool sparse_copy(int in, int out) {
  char block[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::read(in, block, sizeof block);
    if (n < 0) return false;
    if (n == 0) break;
    bool zero = true;
    for (ssize_t i = 0; i < n && zero; ++i) zero = block[i] == 0;
    // Written at an explicit offset, since skipped blocks do not move the output's own position. A
    // short write counts as a failure.
    if (!zero && ::pwrite(out, block, static_cast<size_t>(n), at) != n) return false;
    at += n;
  }
  // Needed when the file ends in zeros: of 131072 bytes whose second half is zero only 65536 are
  // written, and this restores the full size.
  return ::ftruncate(out, at) == 0;
}

// The target must not exist yet. A failed clone has read nothing, so the sparse copy still starts
// at the beginning of the input.
bool copy_file(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = out >= 0 && (::ioctl(out, FICLONE, in) == 0 || sparse_copy(in, out));
  // The close stands first so that it runs even after a failed copy, and its own error fails the
  // copy as well.
  if (out >= 0) ok = ::close(out) == 0 && ok;
  ::close(in);
  return ok;
}

}  // namespace

std::string host_c::_snapshot(object_s& vm, const std::string& name) {
  object_s s;
  s.cls = "VM";
  s.uuid = _new_uuid();
  s.ref = "OpaqueRef:" + _new_uuid();
  // Starts as a full copy of the machine's fields; what must differ is overwritten below.
  s.fields = vm.fields;
  auto text = [](const std::string& t) {
    value_s v;
    v.s = t;
    return v;
  };
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(when, sizeof when, "%Y%m%dT%H:%M:%SZ", &utc);
  s.fields["name_label"] = text(name);
  s.fields["power_state"] = text("Halted");
  s.fields["guest_metrics"] = text("OpaqueRef:NULL");
  s.fields["snapshot_of"] = text(vm.ref);
  s.fields["snapshot_time"] = text(when);
  for (const char* flag : {"is_a_snapshot", "is_a_template"}) {
    s.fields[flag] = text("1");
    s.fields[flag].kind = value_s::boolean;
  }
  // The copied lists name the machine's own devices and snapshots. VBDs is filled again below;
  // VIFs stays empty, so the snapshot has no network devices.
  for (const char* n : {"VBDs", "VIFs", "snapshots"}) {
    s.fields[n] = value_s{};
    s.fields[n].kind = value_s::list;
  }
  s.fields.erase("allowed_operations");
  for (const std::string& d : _field(vm, "VBDs").items) {
    object_s* vbd = _find("VBD", d);
    if (!vbd || _field(*vbd, "type").s == "CD") continue;
    object_s* vdi = _find("VDI", _field(*vbd, "VDI").s);
    object_s* sr = vdi ? _find("SR", _field(*vdi, "SR").s) : nullptr;
    if (!vdi || !sr) continue;
    object_s disk = *vdi;
    disk.uuid = _new_uuid();
    disk.ref = "OpaqueRef:" + _new_uuid();
    // The copied record still lists the source disk's VBDs; the copy gets just its new one.
    disk.fields["VBDs"].items = {};
    const std::string dir = root + "/xenapi/sr/" + sr->uuid + "/";
    // A disk's file is named by its uuid inside its SR's directory, so both uuids are checked
    // before they form a path.
    if (!plain(sr->uuid) || !plain(vdi->uuid) || !copy_file(dir + vdi->uuid, dir + disk.uuid))
      return failure({"SR_BACKEND_FAILURE", "cannot copy the disk's file"});
    object_s device = *vbd;
    device.uuid = _new_uuid();
    device.ref = "OpaqueRef:" + _new_uuid();
    device.fields["VM"] = text(s.ref);
    device.fields["VDI"] = text(disk.ref);
    // The snapshot is halted, so its devices start out detached. The helper sets only the text,
    // hence the kind on the next line.
    device.fields["currently_attached"] = text("0");
    device.fields["currently_attached"].kind = value_s::boolean;
    disk.fields["VBDs"].items.push_back(device.ref);
    sr->fields["VDIs"].items.push_back(disk.ref);
    s.fields["VBDs"].items.push_back(device.ref);
    _objects[disk.ref] = disk;
    _objects[device.ref] = device;
  }
  // The link back to the snapshot, which _destroy_machine removes again when the snapshot is
  // destroyed.
  vm.fields["snapshots"].kind = value_s::list;
  vm.fields["snapshots"].items.push_back(s.ref);
  const std::string ref = s.ref;
  _objects[ref] = s;
  _save();
  return success(text_value(ref));
}

}  // namespace xenapi_sim
