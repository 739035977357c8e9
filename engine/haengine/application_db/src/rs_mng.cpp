#include "application_db/rs_mng.h"

#include <strings.h>

#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

using win32::wmi::obj_handle;
using win32::wmi::VARIANT;

namespace {

win32::wmi::server_connection rs_connect(const std::u16string& ns) { return win32::wmi::connect_local(ns.c_str()); }

// The first object of a proxy's query, with at most the "InstanceName" condition.
template <class proxy_t>
obj_handle rs_first_object(const std::u16string& ns, const std::u16string* instance_name) {
  proxy_t q(rs_connect(ns));
  if (instance_name) q.where_equal(u"InstanceName", *instance_name);
  q.execute();
  return q.next();
}

std::string rs_narrow(const std::u16string& s) { return wstring_to_utf8(s); }

}  // namespace

// ----- property readers

bool rs_mng_c::_get_string_property(const obj_handle& o, const std::u16string& name, std::string& out) {
  ZKTR_ENTRY("rs_mng_c::_get_string_property");
  if (o.empty()) return false;
  VARIANT v;
  if (!o.get(name, v)) {
    ZKTR_PRINT(TR_ERROR, "Can't get %s property.\n", rs_narrow(name).c_str());
    return false;
  }
  if (v.vt == win32::wmi::VT_NULL || v.vt == win32::wmi::VT_EMPTY) {
    out.clear();
    return true;
  }
  out = rs_narrow(win32::wmi::variant_to_text(v));
  return true;
}

bool rs_mng_c::_get_string_property(const obj_handle& o, const std::u16string& name, std::vector<std::string>& out) {
  ZKTR_ENTRY("rs_mng_c::_get_string_property");
  out.clear();
  if (o.empty()) return false;
  VARIANT v;
  if (!o.get(name, v)) {
    ZKTR_PRINT(TR_ERROR, "Can't get %s property.\n", rs_narrow(name).c_str());
    return false;
  }
  if (!(v.vt & win32::wmi::VT_ARRAY) || !v.parray) {
    ZKTR_PRINT(TR_ERROR, "Exception: Did not find %s property:%s \n", rs_narrow(name).c_str(), "not a string array");
    return false;
  }
  for (const VARIANT& e : v.parray->elems) out.push_back(rs_narrow(e.bstrVal));
  return true;
}

bool rs_mng_c::_get_boolean_property(const obj_handle& o, const std::u16string& name, bool& out) {
  ZKTR_ENTRY("rs_mng_c::_get_boolean_property");
  if (o.empty()) return false;
  VARIANT v;
  if (!o.get(name, v)) {
    ZKTR_PRINT(TR_ERROR, "Can't get %s property.\n", rs_narrow(name).c_str());
    return false;
  }
  // VARIANT_TRUE (-1) only: 1 or any other number is not true.
  out = (v.vt == win32::wmi::VT_BOOL && v.boolVal) ||
        (v.vt != win32::wmi::VT_BOOL && v.vt != win32::wmi::VT_NULL && v.vt != win32::wmi::VT_BSTR && v.llVal == -1);
  return true;
}

bool rs_mng_c::_get_sint32_property(const obj_handle& o, const std::u16string& name, int32_t& out) {
  ZKTR_ENTRY("rs_mng_base_c::_get_sint32_property");
  if (o.empty()) return false;
  VARIANT v;
  if (!o.get(name, v) || v.vt == win32::wmi::VT_NULL || v.vt == win32::wmi::VT_EMPTY ||
      v.vt == win32::wmi::VT_BSTR || (v.vt & win32::wmi::VT_ARRAY)) {
    ZKTR_PRINT(TR_ERROR, "Can't get %s property.\n", rs_narrow(name).c_str());
    return false;
  }
  out = int32_t(v.llVal);
  return true;
}

bool rs_mng_c::_get_byte_array_property(const obj_handle& o, std::vector<uint8_t>& out) {
  ZKTR_ENTRY("rs_mng_base_c::_get_byte_array_property");
  if (o.empty()) return false;
  VARIANT v;
  if (!o.get(u"KeyFile", v) || !(v.vt & win32::wmi::VT_ARRAY) || !v.parray) {
    ZKTR_PRINT(TR_ERROR, "Can't get %s property.\n", "KeyFile");
    return false;
  }
  out.clear();
  for (const VARIANT& e : v.parray->elems) out.push_back(uint8_t(e.llVal));
  return true;
}

// ----- instances

rs_instance::rs_instance(std::u16string name, std::u16string name_space)
    : _ns(std::move(name_space)), _admin_ns(_ns + u"\\Admin"), _name(std::move(name)) {}

obj_handle rs_instance::_get_instance_object() const { return rs_first_object<msrs_instance>(_ns, &_name); }

obj_handle rs_instance::_configuration_setting() const {
  return rs_first_object<server_configuration_setting>(_admin_ns, &_name);
}

bool rs_instance::get_info(rs_instance_info_s& out) const {
  const obj_handle o = _get_instance_object();
  return !o.empty() && _get_rs_info(o, out);
}

bool rs_instance::_get_report_server_url(const obj_handle& instance, std::string& out) const {
  ZKTR_ENTRY("rs_instance::_get_report_server_url");
  msrs_instance q(rs_connect(_ns));
  const win32::wmi::method_call call = q.prepare_method(u"GetReportServerUrls", instance);
  const win32::wmi::method_result r = q.exec_method(call);
  if (r.out_params.empty()) {
    ZKTR_PRINT(TR_ERROR, "Exception: Failed to call GetReportServerUrls.:%s \n", "no answer");
    return false;
  }
  return rs_mng_c::_web_service_url(r.out_params, out);
}

bool rs_mng_c::_web_service_url(const obj_handle& answer, std::string& out) {
  ZKTR_ENTRY("rs_mng_c::_web_service_url");
  int32_t hr = 0;
  if (!_get_sint32_property(answer, u"HRESULT", hr)) hr = 0;
  if (hr != 0) ZKTR_PRINT(TR_ERROR, "Can't get %s property.\n", "HRESULT");
  std::vector<std::string> apps, urls;
  _get_string_property(answer, u"ApplicationName", apps);
  _get_string_property(answer, u"URLs", urls);
  int32_t length = 0;
  if (!_get_sint32_property(answer, u"Length", length)) length = 0;
  // Length and the two lists: whichever is shortest bounds the walk.
  for (size_t i = 0; int64_t(i) < int64_t(length) && i < apps.size() && i < urls.size(); ++i) {
    if (apps[i] == "ReportServerWebService") {
      out = urls[i];
      return true;
    }
  }
  return false;
}

namespace {

// The server (and for v9 the manager) configuration setting of an instance object.
bool rs_relative_config(const obj_handle& instance, const std::u16string& admin_ns, bool with_manager,
                        obj_handle& server, obj_handle& manager) {
  ZKTR_ENTRY("rs_instance::_get_relative_config");
  std::string name;
  if (!rs_mng_c::_get_string_property(instance, u"InstanceName", name)) {
    ZKTR_PRINT(TR_ERROR, "Can't get %s property.\n", "InstanceName");
    return false;
  }
  const std::u16string wide = utf8_to_wstring(name);
  server = rs_first_object<server_configuration_setting>(admin_ns, &wide);
  if (with_manager) manager = rs_first_object<manager_configuration_setting>(admin_ns, &wide);
  return true;
}

}  // namespace

bool v9_instance::_get_rs_info(const obj_handle& instance, rs_instance_info_s& out) const {
  ZKTR_ENTRY("v9_instance::_get_rs_info");
  out.version = "v9";
  obj_handle server, manager;
  return rs_mng_c::_get_string_property(instance, u"InstanceName", out.name) &&
         rs_mng_c::_get_string_property(instance, u"ReportServerUrl", out.url) &&
         rs_relative_config(instance, admin_name_space(), true, server, manager) &&
         rs_mng_c::_get_string_property(server, u"DatabaseServerName", out.db_server) &&
         rs_mng_c::_get_string_property(server, u"DatabaseName", out.db_name) &&
         rs_mng_c::_get_string_property(server, u"PathName", out.config_path) &&
         rs_mng_c::_get_string_property(server, u"WebSite", out.server_site) &&
         rs_mng_c::_get_string_property(manager, u"PathName", out.manager_path) &&
         rs_mng_c::_get_string_property(manager, u"WebSite", out.manager_site);
}

bool v10_instance::_get_rs_info(const obj_handle& instance, rs_instance_info_s& out) const {
  ZKTR_ENTRY("v10_instance::_get_rs_info");
  out.version = "v10";
  obj_handle server, unused;
  out.server_site.clear();
  out.manager_path.clear();
  out.manager_site.clear();
  return rs_mng_c::_get_string_property(instance, u"InstanceName", out.name) &&
         _get_report_server_url(instance, out.url) &&
         rs_relative_config(instance, admin_name_space(), false, server, unused) &&
         rs_mng_c::_get_string_property(server, u"DatabaseServerName", out.db_server) &&
         rs_mng_c::_get_string_property(server, u"DatabaseName", out.db_name) &&
         rs_mng_c::_get_string_property(server, u"PathName", out.config_path);
}

std::unique_ptr<rs_instance> make_rs_instance(const std::u16string& name, bool v9) {
  if (v9) return std::make_unique<v9_instance>(name, rs_v9_namespace);
  return std::make_unique<v10_instance>(name, std::u16string(rs_root_namespace) + u"\\RS_" + name + u"\\v10");
}

// ----- the manager

bool rs_mng_c::_enumerate_name_space() {
  ZKTR_ENTRY("rs_mng_c::_enumerate_name_space");
  msrs_name_space q(rs_connect(rs_root_namespace));
  q.execute();
  _has_v9 = false;
  if (!q.cursor() || q.cursor()->status != 0) {
    ZKTR_PRINT(TR_ERROR, "Exception: Did not get name space from  %s. :%s \n", rs_narrow(rs_root_namespace).c_str(),
               "the query failed");
    return false;
  }
  for (obj_handle o = q.next(); !o.empty(); o = q.next()) {
    std::string name;
    if (!_get_string_property(o, u"Name", name)) continue;
    if (name == "v9") {
      _has_v9 = true;
    } else if (_name_spaces.size() < max_instances) {
      _name_spaces.push_back(utf8_to_wstring(name.size() > 3 ? name.substr(3) : std::string()));
    }
  }
  return true;
}

bool rs_mng_c::_init() {
  ZKTR_ENTRY("rs_mng_c::_init");
  if (_initialised) return true;
  if (!_enumerate_name_space()) return false;
  _instances.clear();
  if (!_has_v9) {
    for (const std::u16string& n : _name_spaces) _instances.push_back(make_rs_instance(n, false));
    _initialised = true;
    return true;
  }
  msrs_instance q(rs_connect(rs_v9_namespace));
  q.execute();
  if (!q.cursor() || q.cursor()->status != 0) {
    ZKTR_PRINT(TR_ERROR, "Exception: Fail to init reporting service management. :%s \n", "the query failed");
    return false;
  }
  for (obj_handle o = q.next(); !o.empty() && _instances.size() < max_instances; o = q.next()) {
    std::string name;
    if (!_get_string_property(o, u"InstanceName", name)) continue;
    const std::u16string wide = utf8_to_wstring(name);
    bool own_space = false;
    for (const std::u16string& n : _name_spaces) own_space = own_space || n == wide;
    _instances.push_back(make_rs_instance(wide, !own_space));
  }
  _initialised = true;
  return true;
}

bool rs_mng_c::get_instance_infos(std::vector<rs_instance_info_s>& out) const {
  out.clear();
  for (const auto& i : _instances) {
    rs_instance_info_s r;
    if (i->get_info(r)) out.push_back(std::move(r));
  }
  return true;
}

rs_instance* rs_mng_c::find_instance(const std::string& name) {
  if (!_init()) return nullptr;
  for (const auto& i : _instances) {
    rs_instance_info_s r;
    if (i->get_info(r) && strcasecmp(r.name.c_str(), name.c_str()) == 0) return i.get();
  }
  return nullptr;
}

bool crm_get_rs_instance_infos(std::vector<rs_instance_info_s>& out) {
  rs_mng_c rs;
  return rs._init() && rs.get_instance_infos(out);
}
