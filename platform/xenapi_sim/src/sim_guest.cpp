// The guest whose engine runs on this machine: a disk device plugged into it
// makes its VDI's file a disk of this process's host root, as the hypervisor
// gives a running guest a hot-plugged disk; unplugged, the disk goes. And the
// guest tools of started machines, which report their metrics.
#include "storage/disk_attach.h"
#include "xenapi_sim/xenapi_sim.h"

namespace xenapi_sim {

bool host_c::_guest_disk(const object_s& vbd, bool plugged) {
  if (guest.empty() || _field(vbd, "type").s != "Disk") return true;
  const object_s* vm = _find("VM", _field(vbd, "VM").s);
  if (!vm || vm->uuid != guest) return true;
  const object_s* vdi = _find("VDI", _field(vbd, "VDI").s);
  const object_s* sr = vdi ? _find("SR", _field(*vdi, "SR").s) : nullptr;
  if (!sr || !plain_name(sr->uuid) || !plain_name(vdi->uuid)) return false;
  const std::string file = root + "/xenapi/sr/" + sr->uuid + "/" + vdi->uuid;
  if (plugged) {
    uint64_t disk = 0;
    return plat::storage::attach_image(file, plat::storage::image_format_e::raw, _field(vbd, "mode").s == "RO", &disk);
  }
  for (const plat::storage::attached_image_s& a : plat::storage::attached_images())
    if (a.image == file) return plat::storage::detach_image(a.disk);
  return true;
}

void host_c::_guest_tools(object_s& vm, bool running) {
  if (!guests_answer) return;
  const std::string now = _field(vm, "guest_metrics").s;
  // Metrics the world gave stay; those made at a start go at the halt.
  const bool made = now.rfind("OpaqueRef:gm-", 0) == 0;
  if (running && (now.empty() || now == "OpaqueRef:NULL")) {
    object_s m;
    m.cls = "VM_guest_metrics";
    m.uuid = _new_uuid();
    m.ref = "OpaqueRef:gm-" + m.uuid;
    m.fields["live"].kind = value_s::boolean;
    m.fields["live"].s = "1";
    m.fields["networks"].kind = value_s::map;
    vm.fields["guest_metrics"].s = m.ref;
    _objects[m.ref] = std::move(m);
  } else if (!running && made) {
    _objects.erase(now);
    vm.fields["guest_metrics"].s = "OpaqueRef:NULL";
  }
}

}  // namespace xenapi_sim
