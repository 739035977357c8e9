// The simulated host's machines and their devices: creation from the full
// record, power transitions, processors and memory checked as XenAPI checks
// them, other_config, and the block and network devices.
#include <cstdlib>
#include <set>

#include "xenapi_sim/xenapi_sim.h"

namespace xenapi_sim {

namespace {

// Device numbers run from 0 to one less than these, both when a device is created and when the
// free ones are listed.
constexpr int max_vbd_devices = 16;
constexpr int max_vif_devices = 8;

value_s machine_text(const std::string& s) {
  value_s v;
  v.s = s;
  return v;
}

// Flags are held as "1" and "0", and the code below compares them as text.
value_s machine_flag(bool on) {
  value_s v;
  v.kind = value_s::boolean;
  v.s = on ? "1" : "0";
  return v;
}

value_s machine_list(std::vector<std::string> items = {}) {
  value_s v;
  v.kind = value_s::list;
  v.items = std::move(items);
  return v;
}

// Takes a whole decimal number with an optional minus, and no plus sign or spaces. On failure *out
// is left as it was, so callers that ignore the result keep the value they started with.
bool decimal(const std::string& s, long long* out) {
  if (s.empty() || s.size() > 19) return false;
  size_t at = s[0] == '-' ? 1 : 0;
  if (at == s.size() || s.find_first_not_of("0123456789", at) != std::string::npos) return false;
  *out = std::strtoll(s.c_str(), nullptr, 10);
  return true;
}

std::string bad_power_state(const object_s& vm, const char* wanted, const std::string& state) {
  return failure({"VM_BAD_POWER_STATE", vm.ref, wanted, state});
}

}  // namespace

// Builds the record apart and stores it only after every check has passed, so a refused creation
// leaves nothing behind.
std::string host_c::_create_machine(const std::map<std::string, value_s>& in) {
  object_s o;
  o.cls = "VM";
  o.uuid = _new_uuid();
  o.ref = "OpaqueRef:" + _new_uuid();
  // Kept as received, so that a test reads back what the client wrote.
  for (const auto& [name, v] : in)
    if (name != "uuid" && name != "allowed_operations") o.fields[name] = v;
  long long smin = 0, smax = 0, dmin = 0, dmax = 0;
  if (!decimal(_field(o, "memory_static_min").s, &smin) || !decimal(_field(o, "memory_static_max").s, &smax) ||
      !decimal(_field(o, "memory_dynamic_min").s, &dmin) || !decimal(_field(o, "memory_dynamic_max").s, &dmax))
    return failure({"FIELD_TYPE_ERROR", "memory"});
  // Equal neighbours are fine: static 1 to 4 with dynamic 2 to 4 passes, while dynamic 2 to 5
  // fails because 5 is above the static maximum.
  if (!(smin <= dmin && dmin <= dmax && dmax <= smax)) return failure({"MEMORY_CONSTRAINT_VIOLATION", "memory"});
  const std::string affinity = _field(o, "affinity").s;
  if (!affinity.empty() && affinity != "OpaqueRef:NULL" && !_find("host", affinity))
    return failure({"HANDLE_INVALID", "host", affinity});
  // Whatever the client sent for these fields is replaced: a new machine is halted, resides
  // nowhere and has no devices until _create_device adds them.
  o.fields["power_state"] = machine_text("Halted");
  o.fields["guest_metrics"] = machine_text("OpaqueRef:NULL");
  o.fields["resident_on"] = machine_text("OpaqueRef:NULL");
  for (const char* n : {"VBDs", "VIFs", "snapshots"}) o.fields[n] = machine_list();
  const std::string ref = o.ref;
  _objects[ref] = o;
  _save();
  return success(text_value(ref));
}

std::string host_c::_destroy_machine(object_s& o) {
  if (_field(o, "power_state").s != "Halted") return bad_power_state(o, "halted", _field(o, "power_state").s);
  const std::string ref = o.ref;
  // A snapshot is also taken off the list of the machine it was made from, if that record still
  // exists.
  if (auto of = _objects.find(_field(o, "snapshot_of").s); of != _objects.end())
    std::erase(of->second.fields["snapshots"].items, ref);
  // Its devices go with it; its disks stay.
  std::vector<std::string> devices = _field(o, "VBDs").items;
  // The references are gathered in a vector of their own because _destroy_device erases from the
  // machine's lists while the loop runs.
  for (const std::string& d : _field(o, "VIFs").items) devices.push_back(d);
  for (const std::string& d : devices)
    if (object_s* dev = _find(_objects.count(d) ? _objects[d].cls : "", d)) _destroy_device(*dev);
  _objects.erase(ref);
  _save();
  return success(text_value(""));
}

// Links three records: the device, its machine and its disk or network. The checks all come before
// the first change to the other two, so a refusal leaves them untouched.
std::string host_c::_create_device(const std::string& cls, const std::map<std::string, value_s>& in) {
  // A member the client left out reads as an empty value, which the checks below then judge.
  auto get = [&](const char* n) {
    const auto it = in.find(n);
    return it == in.end() ? value_s{} : it->second;
  };
  object_s* vm = _find("VM", get("VM").s);
  if (!vm) return failure({"HANDLE_INVALID", "VM", get("VM").s});
  object_s o;
  o.cls = cls;
  o.uuid = _new_uuid();
  o.ref = "OpaqueRef:" + _new_uuid();
  for (const auto& [name, v] : in)
    if (name != "uuid") o.fields[name] = v;
  const bool block = cls == "VBD";
  const std::string device_field = block ? "userdevice" : "device";
  // Numbers are taken per class: a VBD and a VIF of one machine may both be 0.
  std::set<std::string> used;
  for (const std::string& d : _field(*vm, block ? "VBDs" : "VIFs").items)
    if (object_s* dev = _find(cls, d)) used.insert(_field(*dev, device_field).s);
  std::string device = get(device_field.c_str()).s;
  // Tries the numbers upwards until one is free: with 0 and 1 in use it stops at 2. With all 16 in
  // use it ends on "15", which the check below refuses as taken.
  if (block && device == "autodetect")
    for (int i = 0; i < max_vbd_devices && (device == "autodetect" || used.count(device)); ++i) device = std::to_string(i);
  long long n = -1;
  // One error covers a text that is no number, a number out of range and one in use. A VIF that
  // asks for "autodetect" ends here too, as only block devices have that search.
  if (!decimal(device, &n) || n < 0 || n >= (block ? max_vbd_devices : max_vif_devices) || used.count(device))
    return failure({"DEVICE_ALREADY_EXISTS", device});
  // Puts the number found in place of an "autodetect" copied from the request.
  o.fields[device_field] = machine_text(device);
  o.fields["currently_attached"] = machine_flag(false);
  // Stays null only for an empty CD drive, which then appears in the machine's list alone.
  object_s* target = nullptr;
  if (block) {
    const std::string vdi = get("VDI").s;
    // Only a CD drive may be empty.
    if ((vdi.empty() || vdi == "OpaqueRef:NULL") && get("type").s != "CD")
      return failure({"HANDLE_INVALID", "VDI", vdi});
    if (!vdi.empty() && vdi != "OpaqueRef:NULL") {
      target = _find("VDI", vdi);
      if (!target) return failure({"HANDLE_INVALID", "VDI", vdi});
    }
  } else {
    target = _find("network", get("network").s);
    if (!target) return failure({"HANDLE_INVALID", "network", get("network").s});
  }
  const std::string list = block ? "VBDs" : "VIFs";
  vm->fields[list].kind = value_s::list;
  vm->fields[list].items.push_back(o.ref);
  if (target) {
    target->fields[list].kind = value_s::list;
    target->fields[list].items.push_back(o.ref);
  }
  const std::string ref = o.ref;
  _objects[ref] = o;
  _save();
  return success(text_value(ref));
}

// An attached guest disk has to let go first; if it cannot, the call fails before any record has
// changed.
std::string host_c::_destroy_device(object_s& o) {
  // Copied because the reference is still needed while the record that holds it is erased.
  const std::string ref = o.ref;
  if (o.cls == "VBD" && _field(o, "currently_attached").s == "1" && !_guest_disk(o, false))
    return failure({"INTERNAL_ERROR", "the guest's disk could not be detached"});
  const std::string list = o.cls == "VBD" ? "VBDs" : "VIFs";
  // Undoes the links made by _create_device. An owner that leads to no record is passed over, and
  // erasing a reference that a list does not hold changes nothing.
  for (const char* owner : {"VM", "VDI", "network"}) {
    auto it = _objects.find(_field(o, owner).s);
    if (it != _objects.end()) std::erase(it->second.fields[list].items, ref);
  }
  _objects.erase(ref);
  _save();
  return success(text_value(""));
}

// Runs one operation on the object o, machines first and then their devices. An empty string means
// that no branch here took the call; a refusal is a failure text instead.
std::string host_c::_machine_call(const std::string& cls, const std::string& op, object_s& o,
                                  const std::vector<param_s>& params) {
  // Skips the first parameter, so arg(1) is params[2], the first value after the object itself. A
  // missing parameter reads as empty text.
  auto arg = [&](size_t i) -> std::string { return params.size() > i + 1 ? params[i + 1].v.s : ""; };
  const std::string state = _field(o, "power_state").s;
  // Saves as well, so a transition calls it last, after its other field changes.
  auto set_state = [&](const char* s) {
    o.fields["power_state"] = machine_text(s);
    _save();
    return success(text_value(""));
  };
  // A running machine's devices are plugged, a halted one's not. A guest's disk that cannot
  // follow fails the call with every device as it was.
  auto attach_all = [&](bool on) {
    // Holds just the devices this call has changed, so that undoing it leaves alone those that
    // were in the wanted state before.
    std::vector<object_s*> moved;
    for (const char* list : {"VBDs", "VIFs"})
      for (const std::string& d : _field(o, list).items)
        if (auto it = _objects.find(d); it != _objects.end()) {
          if (_field(it->second, "currently_attached").s == machine_flag(on).s) continue;
          if (it->second.cls == "VBD" && !_guest_disk(it->second, on)) {
            // If the second disk fails to attach, the first is detached again and its flag goes
            // back to "0".
            for (object_s* m : moved) {
              if (m->cls == "VBD") _guest_disk(*m, !on);
              m->fields["currently_attached"] = machine_flag(!on);
            }
            return false;
          }
          it->second.fields["currently_attached"] = machine_flag(on);
          moved.push_back(&it->second);
        }
    return true;
  };
  const auto disk_failure = [](bool on) {
    return failure({"INTERNAL_ERROR", std::string("the guest's disk could not be ") + (on ? "attached" : "detached")});
  };
  if (cls == "VM") {
    if (op == "snapshot" || op == "snapshot_with_quiesce") {
      if (_field(o, "is_a_snapshot").s == "1") return failure({"OPERATION_NOT_ALLOWED", "a snapshot of a snapshot"});
      return _snapshot(o, arg(1));
    }
    if (op == "start") {
      if (state != "Halted") return bad_power_state(o, "halted", state);
      // The devices move before the state does, so a failure here leaves the machine halted.
      if (!attach_all(true)) return disk_failure(true);
      _guest_tools(o, true);
      const std::string affinity = _field(o, "affinity").s;
      // The machine resides on its affinity host if that host exists, else on none.
      o.fields["resident_on"] = machine_text(_find("host", affinity) ? affinity : "OpaqueRef:NULL");
      return set_state("Running");
    }
    if (op == "clean_shutdown") {
      if (state != "Running") return bad_power_state(o, "running", state);
      if (!attach_all(false)) return disk_failure(false);
      _guest_tools(o, false);
      return set_state("Halted");
    }
    if (op == "hard_shutdown") {
      // Unlike the clean shutdown, which wants "Running", this takes any state but "Halted".
      if (state == "Halted") return bad_power_state(o, "running", state);
      if (!attach_all(false)) return disk_failure(false);
      _guest_tools(o, false);
      return set_state("Halted");
    }
    if (op == "set_VCPUs_max" || op == "set_VCPUs_at_startup" || op == "set_VCPUs_number_live") {
      long long n = 0, max = 0, at_startup = 0;
      if (!decimal(arg(1), &n) || n < 1 || n > 64) return failure({"VALUE_NOT_SUPPORTED", op, arg(1)});
      // A stored value that is no number leaves the 0 set above.
      decimal(_field(o, "VCPUs_max").s, &max);
      decimal(_field(o, "VCPUs_at_startup").s, &at_startup);
      if (op == "set_VCPUs_number_live") {
        if (state != "Running") return bad_power_state(o, "running", state);
        if (n > max) return failure({"VALUE_NOT_SUPPORTED", "VCPUs_number", arg(1)});
        o.fields["VCPUs_number"] = machine_text(arg(1));
      } else {
        if (state != "Halted") return bad_power_state(o, "halted", state);
        // Together with the next check this keeps at_startup <= max. With 2 at startup and a
        // maximum of 4, a maximum of 1 is refused and so is a startup of 5; to raise both past 4,
        // the maximum goes first.
        if (op == "set_VCPUs_max" && n < at_startup) return failure({"VALUE_NOT_SUPPORTED", "VCPUs_max", arg(1)});
        if (op == "set_VCPUs_at_startup" && n > max) return failure({"VALUE_NOT_SUPPORTED", "VCPUs_at_startup", arg(1)});
        // Cutting the four characters of "set_" leaves the field's name: "set_VCPUs_max" becomes
        // "VCPUs_max".
        o.fields[op.substr(4)] = machine_text(arg(1));
      }
      _save();
      return success(text_value(""));
    }
    if (op == "set_memory_limits" || op == "set_memory_static_max" || op == "set_memory_dynamic_max") {
      // The order is that of the arguments to set_memory_limits; v uses the same indexes, so 1 is
      // the static maximum and 3 the dynamic one.
      const char* names[] = {"memory_static_min", "memory_static_max", "memory_dynamic_min", "memory_dynamic_max"};
      long long v[4] = {0, 0, 0, 0};
      // Starts from the stored limits, so an operation that sets one of them is checked against
      // the other three.
      for (int i = 0; i < 4; ++i) decimal(_field(o, names[i]).s, &v[i]);
      long long n = 0;
      if (op == "set_memory_limits") {
        for (int i = 0; i < 4; ++i)
          if (!decimal(arg(1 + static_cast<size_t>(i)), &v[i])) return failure({"FIELD_TYPE_ERROR", names[i]});
      } else if (!decimal(arg(1), &n)) {
        return failure({"FIELD_TYPE_ERROR", op.substr(4)});
      } else {
        v[op == "set_memory_static_max" ? 1 : 3] = n;
      }
      // With a dynamic maximum of 4, a static maximum of 3 is refused; the dynamic one has to come
      // down first.
      if (!(v[0] <= v[2] && v[2] <= v[3] && v[3] <= v[1]))
        return failure({"MEMORY_CONSTRAINT_VIOLATION", "static_min <= dynamic_min <= dynamic_max <= static_max"});
      // The static limits of a machine that runs stay as they are.
      long long smin = 0, smax = 0;
      decimal(_field(o, names[0]).s, &smin);
      decimal(_field(o, names[1]).s, &smax);
      // The stored limits were read afresh because v holds the new ones by now. A running machine
      // may change its dynamic limits as long as the static pair stays equal.
      if (state != "Halted" && (v[0] != smin || v[1] != smax)) return bad_power_state(o, "halted", state);
      for (int i = 0; i < 4; ++i) o.fields[names[i]] = machine_text(std::to_string(v[i]));
      _save();
      return success(text_value(""));
    }
    // Adding never overwrites, so changing a value takes a remove and then an add. Removing a key
    // that is not there succeeds.
    if (op == "add_to_other_config" || op == "remove_from_other_config") {
      value_s& config = o.fields["other_config"];
      // The lookup above creates the field if it was absent, so its kind is set here.
      config.kind = value_s::map;
      auto& entries = config.entries;
      const std::string key = arg(1);
      auto it = entries.begin();
      while (it != entries.end() && it->first != key) ++it;
      if (op == "add_to_other_config") {
        if (it != entries.end()) return failure({"MAP_DUPLICATE_KEY", "VM", "other_config", o.ref, key});
        entries.emplace_back(key, arg(2));
      } else if (it != entries.end()) {
        entries.erase(it);
      }
      _save();
      return success(text_value(""));
    }
    if (op == "get_allowed_VBD_devices" || op == "get_allowed_VIF_devices") {
      const bool block = op == "get_allowed_VBD_devices";
      // A world may give the list as it stands, in its own order.
      if (o.fields.count(op.substr(4))) {
        std::string out = "<value><array><data>";
        for (const std::string& d : o.fields[op.substr(4)].items) out += text_value(d);
        return success(out + "</data></array></value>");
      }
      std::set<std::string> used;
      for (const std::string& d : _field(o, block ? "VBDs" : "VIFs").items)
        if (auto it = _objects.find(d); it != _objects.end()) used.insert(_field(it->second, block ? "userdevice" : "device").s);
      std::vector<std::string> free;
      // Counts in integers so that the list comes out in numeric order; sorted as text, "10" would
      // stand before "2".
      for (int i = 0; i < (block ? max_vbd_devices : max_vif_devices); ++i)
        if (!used.count(std::to_string(i))) free.push_back(std::to_string(i));
      std::string out = "<value><array><data>";
      for (const std::string& f : free) out += text_value(f);
      return success(out + "</data></array></value>");
    }
  }
  if (cls == "VBD" || cls == "VIF") {
    if (op == "plug" || op == "unplug") {
      // A device whose machine is not found gives an empty state and is refused like one whose
      // machine is not running.
      object_s* vm = _find("VM", _field(o, "VM").s);
      const std::string vm_state = vm ? _field(*vm, "power_state").s : "";
      if (vm_state != "Running") return failure({"VM_BAD_POWER_STATE", _field(o, "VM").s, "running", vm_state});
      // The guest's disk is touched only when the flag really changes, so plugging a plugged disk
      // succeeds without effect. For a VIF the flag is all that changes.
      if (cls == "VBD" && _field(o, "currently_attached").s != machine_flag(op == "plug").s &&
          !_guest_disk(o, op == "plug"))
        return failure({"INTERNAL_ERROR", "the guest's disk could not be " + std::string(op == "plug" ? "attached" : "detached")});
      o.fields["currently_attached"] = machine_flag(op == "plug");
      _save();
      return success(text_value(""));
    }
  }
  return "";
}

}  // namespace xenapi_sim
