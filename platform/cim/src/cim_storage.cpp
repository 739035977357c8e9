// The repository's own providers of root\cimv2: the volumes of the drive table
// (Win32_Volume) and the shadow copy storage associations over them
// (Win32_ShadowStorage), both computed from platform/vss and platform/volumes
// on every call, so they show what another engine of the host changed; and
// the paging files of the registry's memory-management key (Win32_PageFile).
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cim/cim.h"
#include "cim_host.h"
#include "cim_names.h"
#include "cim_storage.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"
#include "platform/volumes.h"
#include "platform/vss.h"

namespace cim {
namespace {

using names::iequal;

std::string device_id_of(const std::string& root) {
  std::string id;
  if (!plat::get_volume_name_for_volume_mount_point(root, &id)) return "";
  return id;
}

std::string volume_ref(const std::string& device_id) {
  object_path p;
  p.class_name = "Win32_Volume";
  p.keys = {{"DeviceID", device_id}};
  return p.relpath();
}

// The device identifier a Win32_Volume reference names; empty when it names none.
std::string device_of_ref(const value& v) {
  object_path p;
  if (v.null || !parse_object_path(v.s, &p) || !iequal(p.class_name, "Win32_Volume") || p.keys.size() != 1 ||
      !iequal(p.keys[0].first, "DeviceID"))
    return "";
  return p.keys[0].second;
}

// 64-bit numbers travel as decimal text; false for anything else.
bool parse_size(const value& v, uint64_t* out) {
  if (v.null) return false;
  const std::string t = v.as_text();
  if (t.empty() || t.size() > 20 || t.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(t.c_str(), &end, 10);
  if (errno || *end) return false;
  *out = n;
  return true;
}

value size_value(uint64_t n) { return value::text(std::to_string(n), CIM_UINT64); }

class volume_provider_c : public provider {
 public:
  HRESULT enumerate(std::vector<std::shared_ptr<object>>* out) override {
    // Drive roots come first in the table: a volume's letter is the first drive on it.
    std::vector<std::string> seen;
    for (const auto& name : plat::volume_table_names()) {
      const bool drive = name.size() == 3 && name[1] == ':';
      const std::string id = device_id_of(drive ? name : "\\\\?\\" + name + "\\");
      if (id.empty()) continue;
      bool dup = false;
      for (const auto& s : seen) dup = dup || iequal(s, id);
      if (dup) continue;
      auto o = std::make_shared<object>();
      o->class_name = "Win32_Volume";
      o->set("DeviceID", value::text(id));
      o->set("DriveLetter", drive ? value::text(name.substr(0, 2)) : value::none(CIM_STRING));
      o->set("Name", value::text(drive ? name : id));
      seen.push_back(id);
      out->push_back(std::move(o));
    }
    return S_OK;
  }
};

// A REG_MULTI_SZ value of the memory-management key as its elements; empty
// when it is missing or of another type.
std::vector<std::u16string> memory_management_strings(const char16_t* name) {
  std::vector<std::u16string> out;
  plat::hkey_t k = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE,
                         u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", plat::KEY_READ,
                         &k) != 0)
    return out;
  uint32_t type = 0, size = 0;
  std::u16string data;
  if (plat::reg_query_value(k, name, &type, nullptr, &size) == 0 && type == plat::REG_MULTI_SZ && size <= (1u << 20)) {
    data.resize(size / 2);
    if (plat::reg_query_value(k, name, &type, data.data(), &size) != 0) data.clear();
    data.resize(std::min<size_t>(data.size(), size / 2));
  }
  plat::reg_close_key(k);
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find(u'\0', at);
    if (end == std::u16string::npos) end = data.size();
    if (end == at) break;
    out.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Win32_PageFile: the paging files the memory-management key names, as the
// system reads them at start ("PagingFiles" elements are a path and sizes;
// "?" leaves the choice to the system, which records it in
// "ExistingPageFiles" with the NT prefix).
class page_file_provider_c : public provider {
 public:
  HRESULT enumerate(std::vector<std::shared_ptr<object>>* out) override {
    std::vector<std::string> names;
    for (const auto& e : memory_management_strings(u"PagingFiles")) {
      if (e[0] == u'?') {
        for (const auto& x : memory_management_strings(u"ExistingPageFiles"))
          names.push_back(plat::utf16_to_utf8(x.compare(0, 4, u"\\??\\") == 0 ? x.substr(4) : x));
        break;
      }
      names.push_back(plat::utf16_to_utf8(e.substr(0, e.find(u' '))));
    }
    for (const auto& n : names) {
      if (n.empty()) continue;
      auto o = std::make_shared<object>();
      o->class_name = "Win32_PageFile";
      o->set("Name", value::text(n));
      out->push_back(std::move(o));
    }
    return S_OK;
  }
};

// Win32_ShadowStorage.Create's return values for the provider's answers.
uint32_t create_result(HRESULT hr) {
  switch (hr) {
    case plat::vss::VSS_OK: return 0;
    case plat::vss::VSS_E_ACCESSDENIED: return 1;
    case plat::vss::VSS_E_INVALIDARG: return 2;
    case plat::vss::VSS_E_OBJECT_NOT_FOUND: return 3;
    case plat::vss::VSS_E_VOLUME_NOT_SUPPORTED: return 4;
    case plat::vss::VSS_E_OBJECT_ALREADY_EXISTS: return 5;
    case plat::vss::VSS_E_PROVIDER_VETO: return 6;
    default: return 8;
  }
}

// WMI's answer for a failure of the storage calls behind PutInstance and DeleteInstance.
HRESULT wbem_of(HRESULT hr) {
  switch (hr) {
    case plat::vss::VSS_OK: return S_OK;
    case plat::vss::VSS_E_OBJECT_NOT_FOUND: return WBEM_E_NOT_FOUND;
    case plat::vss::VSS_E_INVALIDARG: return WBEM_E_INVALID_PARAMETER;
    case plat::vss::VSS_E_ACCESSDENIED: return WBEM_E_ACCESS_DENIED;
    default: return WBEM_E_FAILED;
  }
}

class shadow_storage_provider_c : public provider {
 public:
  HRESULT enumerate(std::vector<std::shared_ptr<object>>* out) override {
    std::vector<plat::vss::storage_association_s> list;
    if (plat::vss::QueryDiffAreas(&list) != plat::vss::VSS_OK) return WBEM_E_FAILED;
    for (const auto& a : list) {
      const std::string vol = device_id_of(a.volume), diff = device_id_of(a.diff_volume);
      if (vol.empty() || diff.empty()) continue;  // a drive the table no longer holds
      auto o = std::make_shared<object>();
      o->class_name = "Win32_ShadowStorage";
      o->set("Volume", value::text(volume_ref(vol), CIM_REFERENCE));
      o->set("DiffVolume", value::text(volume_ref(diff), CIM_REFERENCE));
      o->set("MaxSpace", size_value(a.max_space));
      o->set("AllocatedSpace", size_value(a.allocated_space));
      o->set("UsedSpace", size_value(a.used_space));
      out->push_back(std::move(o));
    }
    return S_OK;
  }

  HRESULT invoke(const object_path& target, const std::string& method, const object* in,
                 std::shared_ptr<object>* out) override {
    if (!iequal(method, "Create")) return WBEM_E_INVALID_METHOD;
    if (!in) return WBEM_E_INVALID_PARAMETER;
    const property* vol = in->find("Volume");
    const property* diff = in->find("DiffVolume");
    const property* max = in->find("MaxSpace");
    uint64_t size = plat::vss::unlimited_space;
    uint32_t rv = 2;
    if (vol && diff && !vol->val.null && !diff->val.null && (!max || max->val.null || parse_size(max->val, &size)))
      rv = create_result(plat::vss::AddDiffArea(vol->val.as_text(), diff->val.as_text(), size));
    *out = std::make_shared<object>();
    (*out)->class_name = "__PARAMETERS";
    (*out)->set("ReturnValue", value::integer(rv, CIM_UINT32));
    return S_OK;
  }

  // Only "MaxSpace" of an existing association changes.
  HRESULT put(const object& instance) override {
    const property* vol = instance.find("Volume");
    const property* max = instance.find("MaxSpace");
    uint64_t size = 0;
    if (!vol || !max || !parse_size(max->val, &size)) return WBEM_E_INVALID_PARAMETER;
    const std::string id = device_of_ref(vol->val);
    if (id.empty()) return WBEM_E_INVALID_PARAMETER;
    plat::vss::storage_association_s a;
    if (!find(id, &a)) return WBEM_E_NOT_FOUND;
    return wbem_of(plat::vss::ChangeDiffAreaMaximumSize(a.volume, a.diff_volume, size));
  }

  HRESULT remove(const object_path& path) override {
    std::string id;
    for (const auto& [k, v] : path.keys)
      if (iequal(k, "Volume")) {
        value ref = value::text(v, CIM_REFERENCE);
        id = device_of_ref(ref);
      }
    if (id.empty()) return WBEM_E_INVALID_OBJECT_PATH;
    plat::vss::storage_association_s a;
    if (!find(id, &a)) return WBEM_E_NOT_FOUND;
    return wbem_of(plat::vss::DeleteDiffArea(a.volume));
  }

 private:
  static bool find(const std::string& device_id, plat::vss::storage_association_s* out) {
    std::vector<plat::vss::storage_association_s> list;
    if (plat::vss::QueryDiffAreas(&list) != plat::vss::VSS_OK) return false;
    for (const auto& a : list)
      if (iequal(device_id_of(a.volume), device_id)) {
        *out = a;
        return true;
      }
    return false;
  }
};

}  // namespace

std::shared_ptr<provider> builtin_provider(std::string_view cls) {
  static const auto volumes = std::make_shared<volume_provider_c>();
  static const auto storage = std::make_shared<shadow_storage_provider_c>();
  if (iequal(cls, "Win32_Service")) return service_provider();
  if (auto p = network_provider(cls)) return p;
  if (iequal(cls, "Win32_Volume")) return volumes;
  if (iequal(cls, "Win32_ShadowStorage")) return storage;
  if (iequal(cls, "Win32_PageFile")) return std::make_shared<page_file_provider_c>();
  if (auto p = host_provider(cls)) return p;
  return nullptr;
}

}  // namespace cim
