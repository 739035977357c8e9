#include "storage_utilities/vss_storage.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cim/cim.h"
#include "platform/clock.h"
#include "storage_utilities/vss_requestor.h"
#include "tlog/zktr.h"
#include "utl/utl_n.h"

namespace {

const char* wmi_text(int32_t hr) {
  switch (hr) {
    case cim::WBEM_E_NOT_FOUND: return "Object cannot be found.";
    case cim::WBEM_E_ACCESS_DENIED: return "Current user does not have permission to perform the action.";
    case cim::WBEM_E_INVALID_PARAMETER: return "One of the parameters to the call is not correct.";
    case cim::WBEM_E_NOT_SUPPORTED: return "Feature or operation is not supported.";
    case cim::WBEM_E_INVALID_OBJECT: return "Specified instance is not valid.";
    case cim::WBEM_E_INVALID_CLASS: return "Specified class is not valid.";
    default: return "";
  }
}

const char* create_text(int64_t rv) {
  static const char* const texts[] = {nullptr,
                                      "Access denied",
                                      "Invalid argument",
                                      "Specified volume not found",
                                      "Specified volume not supported",
                                      "Shadow copy storage area already exists",
                                      "Shadow copy provider veto of the operation",
                                      "Shadow copy provider not registered",
                                      "Shadow copy provider failure"};
  return rv >= 1 && rv <= 8 ? texts[rv] : "Unknown error";
}

// A volume as Create takes it: a GUID path whole, a drive form as its root.
std::string method_volume(const char* name) {
  if (name[0] == '\\' || !name[0]) return name;
  return std::string(1, name[0]) + ":\\";
}

std::string text_of(const cim::object& o, const char* name, bool* ok) {
  cim::value v;
  *ok = o.get(name, &v);
  return *ok && !v.null ? v.as_text() : std::string();
}

bool parse_u64(const std::string& t, uint64_t* out) {
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  *out = std::strtoull(t.c_str(), nullptr, 10);
  return errno == 0;
}

}  // namespace

wmi_vss_c::wmi_vss_c() : _owner(std::this_thread::get_id()) {
  _connection = win32::wmi::connect_local(u"ROOT\\CIMV2");
  if (_connection.status != 0 || !_connection.services) {
    vss_n::check_hresult(_error_text, _connection.status ? _connection.status : int32_t(0x80004005),
                         "connect to the local root\\cimv2 namespace", wmi_text(_connection.status));
    _connection = win32::wmi::server_connection();
    return;
  }
  _services = *_connection.services.get();
  std::printf("Connected to ROOT\\CIMV2 WMI namespace\n");
}

wmi_vss_c::~wmi_vss_c() = default;

bool wmi_vss_c::_check(int32_t hr, const char* step) {
  return hr >= 0 || vss_n::check_hresult(_error_text, hr, step, wmi_text(hr));
}

bool vss_storage_c::_size_rule(uint64_t* max_space) {
  if (*max_space == 0) *max_space = unlimited;
  if (*max_space >= min_space) return true;
  std::printf("Maximum Storage Size must be at least 300M bytes\n");
  return false;
}

bool vss_storage_c::create_association(const char* volume, const char* diff_volume, uint64_t max_space) {
  if (!_usable() || !volume || !diff_volume || !_size_rule(&max_space)) return false;
  std::shared_ptr<cim::object> cls;
  if (!_check(_services->get_object("Win32_ShadowStorage", &cls), "get \"Win32_ShadowStorage\" object")) return false;
  const auto m = cls->methods.find("Create");
  if (m == cls->methods.end() || !m->second.first)
    return _check(cim::WBEM_E_INVALID_METHOD, "get method \"Win32_ShadowStorage::Create\"");
  const auto in = m->second.first->spawn_instance();
  const std::string vol = method_volume(volume), diff = method_volume(diff_volume);
  const std::string size = std::to_string(max_space);
  in->set("Volume", cim::value::text(vol));
  in->set("DiffVolume", cim::value::text(diff));
  in->set("MaxSpace", cim::value::text(size, cim::CIM_UINT64));
  std::printf("Params: %s %s %s\n", vol.c_str(), diff.c_str(), size.c_str());
  std::shared_ptr<cim::object> out;
  if (!_check(_services->exec_method("Win32_ShadowStorage", "Create", in.get(), &out),
              "execute method \"Win32_ShadowStorage::Create\""))
    return false;
  cim::value rv;
  if (!out || !out->get("ReturnValue", &rv) || rv.null)
    return _check(cim::WBEM_E_FAILED, "execute method \"Win32_ShadowStorage::Create\"");
  if (rv.i == 0) return true;
  const std::string step = std::string("create shadow copy storage area for volume [") + volume + "] on volume [" +
                           diff_volume + "]. " + create_text(rv.i);
  return vss_n::check_hresult(_error_text, int32_t(rv.i), step.c_str(), "");
}

bool vss_storage_c::update_max_space(const char* volume, uint64_t max_space) {
  if (!_usable() || !volume || !_size_rule(&max_space)) return false;
  std::string rel;
  if (!_find_association_path(volume, &rel)) return false;
  if (rel.empty()) return create_association(volume, volume, max_space);
  std::shared_ptr<cim::object> o;
  if (!_check(_services->get_object(rel, &o), ("get object " + rel).c_str())) return false;
  o->set("MaxSpace", cim::value::text(std::to_string(max_space), cim::CIM_UINT64));
  return _check(_services->put(*o), ("update \"MaxSpace\" property of " + rel).c_str());
}

bool vss_storage_c::delete_association(const char* volume) {
  if (!_usable() || !volume) return false;
  std::string rel;
  if (!_find_association_path(volume, &rel)) return false;
  if (rel.empty()) return true;
  return _check(_services->delete_instance(rel), ("delete object " + rel).c_str());
}

bool vss_storage_c::_query(std::unique_ptr<cim::enumerator>* e) {
  return _check(_services->exec_query("SELECT * FROM Win32_ShadowStorage", e), "query shadow copy association");
}

bool vss_storage_c::_find_association_path(const char* volume, std::string* relpath) {
  relpath->clear();
  std::unique_ptr<cim::enumerator> e;
  if (!_query(&e)) return false;
  const bool guid = volume[0] == '\\' && volume[1] == '\\';
  for (;;) {
    std::shared_ptr<cim::object> o;
    const int32_t hr = e->next(&o);
    if (hr == cim::WBEM_S_FALSE || (hr == cim::S_OK && !o)) return true;
    if (!_check(hr, "query shadow copy association")) return false;
    cim::value ref;
    std::string name;
    if (!o->get("Volume", &ref) || ref.null) continue;
    _get_volume_name(ref.s, &name);
    const bool same = guid ? strcasecmp(name.c_str(), volume) == 0
                           : name.size() >= 2 && strncasecmp(name.c_str(), volume, 2) == 0;
    if (!same) continue;
    cim::value rel;
    if (!o->get("__RELPATH", &rel))
      return _check(cim::WBEM_E_NOT_FOUND, ("get \"__RELPATH\" property of storage object " + name).c_str());
    *relpath = rel.as_text();
    return true;
  }
}

bool vss_storage_c::_get_volume_name(const std::string& ref, std::string* name) {
  *name = "None";
  std::shared_ptr<cim::object> vol;
  if (!_check(_services->get_object(ref, &vol), ("get volume object " + ref).c_str())) return false;
  cim::value v;
  const char* prop = "DriveLetter";
  if (vol->get(prop, &v) && v.null) prop = "DeviceID";
  bool ok = false;
  const std::string t = text_of(*vol, prop, &ok);
  if (!ok) return _check(cim::WBEM_E_NOT_FOUND, ("get \"" + std::string(prop) + "\" property from volume object " + ref).c_str());
  if (!t.empty()) *name = t;
  return true;
}

bool vss_storage_c::_read_association(const cim::object& o, std::string* volume, shadow_storage_info_s* info) {
  auto volume_of = [&](const char* prop, std::string* out) {
    cim::value ref;
    if (!o.get(prop, &ref) || ref.null)
      return _check(cim::WBEM_E_NOT_FOUND, ("get object \"" + std::string(prop) + "\" property").c_str());
    if (!_get_volume_name(ref.s, out)) *out = ref.s.size() > 22 ? ref.s.substr(22) : std::string();
    return true;
  };
  std::string diff;
  if (!volume_of("Volume", volume) || !volume_of("DiffVolume", &diff)) return false;
  std::snprintf(info->diff_volume, sizeof info->diff_volume, "%s", diff.c_str());
  const std::pair<const char*, uint64_t*> sizes[] = {
      {"MaxSpace", &info->max_space}, {"AllocatedSpace", &info->allocated_space}, {"UsedSpace", &info->used_space}};
  for (const auto& [prop, field] : sizes) {
    bool ok = false;
    const std::string t = text_of(o, prop, &ok);
    if (!ok || !parse_u64(t, field))
      return _check(cim::WBEM_E_NOT_FOUND, ("get object \"" + std::string(prop) + "\" property").c_str());
  }
  return true;
}

bool vss_storage_c::query_associations(bool to_trace, ptr_string_list_ct<shadow_storage_info_s>* list) {
  if (!_usable()) return false;
  std::unique_ptr<cim::enumerator> e;
  if (!_query(&e)) return false;
  for (;;) {
    std::shared_ptr<cim::object> o;
    if (e->next(&o) != cim::S_OK || !o) return true;
    std::string volume;
    auto info = std::make_unique<shadow_storage_info_s>();
    if (!_read_association(*o, &volume, info.get())) continue;
    if (list)
      list->append(volume.c_str(), info.release());
    else
      _print_shadow_storage_info(volume.c_str(), *info, to_trace);
  }
}

void vss_storage_c::_print_shadow_storage_info(const char* volume, const shadow_storage_info_s& info, bool to_trace) {
  char used[utl_n::number_text_size], allocated[utl_n::number_text_size], max[utl_n::number_text_size];
  utl_n::bytes_as_text(info.used_space, used);
  utl_n::bytes_as_text(info.allocated_space, allocated);
  if (info.max_space == unlimited)
    std::snprintf(max, sizeof max, "UNLIMITED");
  else
    utl_n::bytes_as_text(info.max_space, max);
  const char* format =
      "\nShadow Copy Storage association for Volume:\t[%s]\nStorage Volume:\t\t\t\t\t[%s]\nUsed Shadow Copy Storage "
      "space:\t\t\t%s\nAllocated Shadow Copy Storage space:\t\t%s\nMaximum Storage Space:\t\t\t\t%s\n";
  if (to_trace) {
    ZKTR_ENTRY("vss_storage_c::_print_shadow_storage_info");
    ZKTR_PRINT(TR_DEBUG, format, volume, info.diff_volume, used, allocated, max);
  } else {
    std::printf(format, volume, info.diff_volume, used, allocated, max);
  }
}

namespace {

void add_error(ptr_string_list_c* errors, const char* text) {
  if (errors) errors->append(text, reinterpret_cast<const void*>(intptr_t(plat::wall_now())));
}

// An association's volume text names this volume: the same drive letter, or the same name.
bool names_volume(const char* assoc_volume, const char* volume) {
  const size_t n = std::strlen(assoc_volume);
  if (n >= 2 && assoc_volume[1] == ':' && std::strlen(volume) >= 2 && volume[1] == ':')
    return std::tolower(static_cast<unsigned char>(assoc_volume[0])) ==
           std::tolower(static_cast<unsigned char>(volume[0]));
  return strcasecmp(assoc_volume, volume) == 0;
}

}  // namespace

bool vss_requestor_c::set_vss_storage_association(string_list_c* volumes, const char* storage, uint32_t size_mib,
                                                  ptr_string_list_c* errors) {
  if (!volumes) return false;
  if (storage && storage[0] == '?') storage = nullptr;
  const bool drive_form = storage && storage[0] && storage[1] == ':';
  const std::string target = drive_form ? std::string(storage, 2) : std::string();
  uint64_t max = 0;
  if (drive_form) max = size_mib == 0xFFFFFFFFu ? vss_storage_c::unlimited : uint64_t(size_mib) * 1048576u;

  vss_requestor_c all;
  if (!all.init(plat::vss::VSS_CTX_ALL)) {
    add_error(errors, all.error_text().c_str());
    return false;
  }
  string_list_c with_copies;
  all.query_all_snapshoted_volumes(&with_copies);
  auto has_copies = [&](const char* volume) {
    for (const char* v = with_copies.first_string(); v; v = with_copies.next_string())
      if (names_volume(v, volume)) return true;
    return false;
  };

  vss_storage_c wmi;
  ptr_string_list_ct<shadow_storage_info_s> found;
  if (!wmi.query_associations(false, &found)) {
    add_error(errors, wmi.error_text().c_str());
    return false;
  }
  // Each association serves one volume of the list.
  std::vector<shadow_storage_info_s*> handled;
  for (const char* volume = volumes->first_string(); volume; volume = volumes->next_string()) {
    shadow_storage_info_s* assoc = nullptr;
    for (auto* p = found.first(); p; p = found.next(p))
      if (std::find(handled.begin(), handled.end(), p) == handled.end() &&
          names_volume(found.get_current_name(p), volume)) {
        assoc = p;
        break;
      }
    if (assoc) {
      if (!target.empty() && std::tolower(static_cast<unsigned char>(target[0])) !=
                                 std::tolower(static_cast<unsigned char>(assoc->diff_volume[0]))) {
        if (has_copies(volume)) {
          char text[1024];
          std::snprintf(text, sizeof text,
                        "Unable to set Shadow Copy Storage association for volume [%s]. This volume has snapshots.",
                        volume);
          add_error(errors, text);
        } else if (wmi.delete_association(volume)) {
          if (!wmi.create_association(volume, target.c_str(), size_mib ? max : assoc->max_space))
            add_error(errors, wmi.error_text().c_str());
        } else {
          add_error(errors, wmi.error_text().c_str());
          char text[1024];
          std::snprintf(text, sizeof text, "Unable to reset Shadow Copy Storage association for volume [%s].", volume);
          add_error(errors, text);
        }
      } else if (size_mib != 0 && max != assoc->max_space && !wmi.update_max_space(volume, max)) {
        add_error(errors, wmi.error_text().c_str());
      }
      handled.push_back(assoc);
    } else if (size_mib != 0) {
      if (!wmi.create_association(volume, storage ? target.c_str() : volume, max))
        add_error(errors, wmi.error_text().c_str());
    }
  }
  found.remove_all();
  wmi.query_associations(true, nullptr);
  return true;
}
