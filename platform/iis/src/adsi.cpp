/*
 * Gives metabase nodes the face of ADSI objects: a bound object keeps just its metabase path and
 * the values staged by Put. Binding and Get load the metabase afresh, so they see what others have
 * saved. Put changes memory alone; SetInfo and Invoke write through update_metabase and log after
 * the save. Start and Stop are carried out as changes of the node's "ServerState".
 */
#include "iis/adsi.h"

#include <strings.h>

#include <cstdlib>

#include "platform/utf.h"

namespace iis {

namespace {

// GetIDsOfNames hands these numbers out and Invoke takes them back, so both have to keep to the
// same pair.
constexpr int32_t iis_dispid_start = 1, iis_dispid_stop = 2;

}  // namespace

std::string md_path_of_ads(const std::u16string& ads_path) {
  static const std::string prefix = "IIS://localhost/";
  const std::string text = plat::utf16_to_utf8(ads_path);
  if (text.size() <= prefix.size() || strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) != 0) return {};
  const std::string path = "/LM/" + text.substr(prefix.size());
  return valid_path(path) ? path : std::string();
}

int32_t ADsOpenObject(const std::u16string& ads_path, const char16_t*, const char16_t*, uint32_t,
                      std::unique_ptr<ads_object_c>* out) {
  const std::string path = md_path_of_ads(ads_path);
  if (!out || path.empty()) return e_ads_bad_pathname;
  if (const int32_t hr = scripted_fault("ADsOpenObject", path)) return hr;
  metabase_c mb;
  if (!mb.load(nullptr)) return e_fail;
  if (!mb.find(path)) return e_path_not_found;
  out->reset(new ads_object_c);
  (*out)->_path = path;
  return s_ok;
}

int32_t ADsGetObject(const std::u16string& ads_path, std::unique_ptr<ads_object_c>* out) {
  return ADsOpenObject(ads_path, nullptr, nullptr, 0, out);
}

// The name must be in the md_names table, which decides the value's type, and the key must be on
// this very node; parents are not searched. Staged values do not show here until SetInfo has saved
// them.
int32_t ads_object_c::Get(const std::u16string& name, ads_value_s* out) const {
  const std::string key = plat::utf16_to_utf8(name);
  if (!out) return plat::com::E_POINTER;
  if (const int32_t hr = scripted_fault(("Get:" + key).c_str(), _path)) return hr;
  metabase_c mb;
  if (!mb.load(nullptr)) return e_fail;
  const node_s* node = mb.find(_path);
  if (!node) return e_path_not_found;
  const md_name_s* n = md_name_by_name(key);
  auto it = node->keys.find(key);
  if (!n || it == node->keys.end()) return e_ads_property_not_found;
  *out = ads_value_s{};
  if (n->data_type == md_multisz) {
    out->kind = ads_value_s::array;
    size_t start = 0;
    const std::string& v = it->second;
    // Texts are kept one per line and empty lines are skipped, so "a\n\nb" gives the two items "a"
    // and "b".
    while (start < v.size()) {
      size_t end = v.find('\n', start);
      if (end == std::string::npos) end = v.size();
      if (end > start) out->items.push_back(v.substr(start, end - start));
      start = end + 1;
    }
  } else if (n->data_type == md_dword) {
    out->kind = ads_value_s::number;
    out->num = std::strtoll(it->second.c_str(), nullptr, 10);
  } else {
    out->str = it->second;
  }
  return s_ok;
}

int32_t ads_object_c::Put(const std::u16string& name, const std::string& value) {
  const std::string key = plat::utf16_to_utf8(name);
  if (const int32_t hr = scripted_fault(("Put:" + key).c_str(), _path)) return hr;
  const md_name_s* n = md_name_by_name(key);
  if (!n) return e_ads_property_not_found;
  std::string stored = value;
  if (n->data_type == md_dword) {
    // Booleans are stored as DWORD text, "true" as "1". Other values may have at most 9 digits, so
    // the largest, 999999999, fits 32 bits without an overflow check.
    if (strcasecmp(value.c_str(), "TRUE") == 0) stored = "1";
    else if (strcasecmp(value.c_str(), "FALSE") == 0) stored = "0";
    else if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 9)
      return plat::com::E_INVALIDARG;
  }
  _staged[key] = stored;
  return s_ok;
}

int32_t ads_object_c::SetInfo() {
  if (const int32_t hr = scripted_fault("SetInfo", _path)) return hr;
  bool missing = false;
  const bool written = update_metabase([&](metabase_c& mb) {
    const node_s* found = mb.find(_path);
    // The assignment yields true and its negation false, which stops the update unsaved and lets
    // the code below tell a missing node from a failed write.
    if (!found) return !(missing = true);
    node_s node = *found;
    for (const auto& [k, v] : _staged) node.keys[k] = v;
    return mb.put(node);
  });
  if (missing) return e_path_not_found;
  if (!written) return e_fail;
  for (const auto& [k, v] : _staged) log_call("Put " + _path + " " + k + "=" + v);
  // Cleared only after a successful save, so SetInfo can be called again after a failure with the
  // same values.
  _staged.clear();
  return s_ok;
}

int32_t ads_object_c::GetIDsOfNames(const std::u16string& method, int32_t* dispid) const {
  const std::string m = plat::utf16_to_utf8(method);
  if (const int32_t hr = scripted_fault(("GetIDsOfNames:" + m).c_str(), _path)) return hr;
  if (!dispid) return plat::com::E_POINTER;
  if (strcasecmp(m.c_str(), "Start") == 0) return *dispid = iis_dispid_start, s_ok;
  if (strcasecmp(m.c_str(), "Stop") == 0) return *dispid = iis_dispid_stop, s_ok;
  return e_disp_unknown_name;
}

int32_t ads_object_c::Invoke(int32_t dispid) {
  if (dispid != iis_dispid_start && dispid != iis_dispid_stop) return e_disp_member_not_found;
  const char* method = dispid == iis_dispid_start ? "Start" : "Stop";
  if (const int32_t hr = scripted_fault((std::string("Invoke:") + method).c_str(), _path)) return hr;
  bool missing = false;
  const bool written = update_metabase([&](metabase_c& mb) {
    const node_s* found = mb.find(_path);
    if (!found) return !(missing = true);
    node_s node = *found;
    // Set on a copy read inside the update, so the node's other keys are kept as they are under
    // the lock.
    node.keys["ServerState"] = dispid == iis_dispid_start ? state_started : state_stopped;
    return mb.put(node);
  });
  if (missing) return e_path_not_found;
  if (!written) return e_fail;
  log_call(std::string(method) + " " + _path);
  return s_ok;
}

}  // namespace iis
