// The IIS 7 configuration system's sites: their ids, names, binding kinds
// and the states of their web and FTP parts.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "iis/apphost.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "sharepoint_iis/iis_mng.h"
#include "tlog/zktr.h"

namespace {

std::string ahadmin_code(int32_t hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(hr));
  return text;
}

void ahadmin_trace(const std::string& what, int32_t hr) {
  ZKTR_ENTRY("iis_info_ahadmin_c");
  ZKTR_PRINT(TR_ERROR, "%s%s'.\n", what.c_str(), ahadmin_code(hr).c_str());
}

std::string ahadmin_with(const char* format, long value) {
  char text[256];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

iis::ah_variant_s ahadmin_index(size_t i) {
  iis::ah_variant_s v;
  v.vt = iis::vt_i2;
  v.i4 = static_cast<int32_t>(i);
  return v;
}

iis::ah_variant_s ahadmin_name(const char16_t* name) {
  iis::ah_variant_s v;
  v.vt = iis::vt_bstr;
  v.bstr = name;
  return v;
}

bool ahadmin_version(plat::hkey_t key, const char16_t* name, uint32_t* out) {
  uint32_t type = 0, size = sizeof(*out);
  return plat::reg_query_value(key, name, &type, out, &size) == 0 && type == plat::REG_DWORD && size == sizeof(*out);
}

// A property's number: VT_UI4, VT_I4 or VT_I2.
bool ahadmin_number(const iis::ah_variant_s& v, int64_t* out) {
  if (v.vt == iis::vt_ui4) return *out = v.ui4, true;
  if (v.vt == iis::vt_i4 || v.vt == iis::vt_i2) return *out = v.i4, true;
  return false;
}

}  // namespace

iis_info_ahadmin_c::iis_info_ahadmin_c() = default;
iis_info_ahadmin_c::~iis_info_ahadmin_c() { _clear(); }

void iis_info_ahadmin_c::_clear() {
  _records.clear();
  _sites_collection.reset();
  _sites_section.reset();
  _admin_manager.reset();
}

bool iis_info_ahadmin_c::get_all_sites_by_ids(std::vector<uint32_t> ids,
                                              std::vector<std::shared_ptr<iis::ah_element_c>>* elements) {
  ZKTR_ENTRY("iis_info_ahadmin_c::get_all_sites_by_ids");
  _clear();
  std::vector<std::shared_ptr<iis::ah_element_c>> found;
  int32_t hr = iis::ah_admin_manager_c::create(&_admin_manager);
  if (hr < 0 || !_admin_manager) return ahadmin_trace("Unable to auto discover the Master FTP interface. Code: '", hr), false;
  hr = _admin_manager->put_CommitPath(u"MACHINE/WEBROOT/APPHOST");
  if (hr < 0) ahadmin_trace("Unable to set commit path. Code: '", hr);
  hr = _admin_manager->GetAdminSection(u"system.applicationHost/sites", u"MACHINE/WEBROOT/APPHOST", &_sites_section);
  if (hr < 0 || !_sites_section)
    return ahadmin_trace("Unable to auto discover the Master FTP data. Code: '", hr), false;
  hr = _sites_section->get_Collection(&_sites_collection);
  if (hr < 0 || !_sites_collection) return ahadmin_trace("Unable to collection the master site. Code: '", hr), false;
  uint32_t count = 0;
  hr = _sites_collection->get_Count(&count);
  if (hr < 0) return ahadmin_trace("Unable to auto discover the Master site number. Code: '", hr), false;
  for (uint32_t i = 0; i < count && i < 0x7fff; ++i) {
    std::shared_ptr<iis::ah_element_c> site;
    hr = _sites_collection->get_Item(ahadmin_index(i), &site);
    if (hr < 0 || !site) return ahadmin_trace(ahadmin_with("Unable to get site %ld's name. Code: '", i), hr), false;
    if (ids.empty()) {
      found.push_back(site);
      continue;
    }
    std::shared_ptr<iis::ah_properties_c> props;
    if ((hr = site->get_Properties(&props)) < 0 || !props)
      return ahadmin_trace(ahadmin_with("Unable to get site %ld's properties. Code: '", i), hr), false;
    std::shared_ptr<iis::ah_property_c> id;
    if ((hr = props->get_Item(ahadmin_name(u"id"), &id)) < 0 || !id)
      return ahadmin_trace(ahadmin_with("Unable to get site %ld's ID property. Code: '", i), hr), false;
    iis::ah_variant_s v;
    int64_t n = 0;
    if ((hr = id->get_Value(&v)) < 0 || !ahadmin_number(v, &n))
      return ahadmin_trace(ahadmin_with("Unable to get site %ld's ID. Code: '", i), hr), false;
    if (std::find(ids.begin(), ids.end(), static_cast<uint32_t>(n)) != ids.end()) found.push_back(site);
  }
  _sites_collection.reset();
  _sites_section.reset();
  if (elements) *elements = std::move(found);
  return true;
}

bool iis_info_ahadmin_c::get_site_type(iis::ah_element_c* element, ahadmin_site_record* record, std::string* name,
                                       int32_t* kinds) {
  ZKTR_ENTRY("iis_info_ahadmin_c::get_site_type");
  if (!element || !record) return false;
  std::shared_ptr<iis::ah_properties_c> props;
  int32_t hr = element->get_Properties(&props);
  if (hr < 0 || !props) return ahadmin_trace("Unable to get site's properties. Code: '", hr), false;
  std::shared_ptr<iis::ah_property_c> p;
  if ((hr = props->get_Item(ahadmin_name(u"id"), &p)) < 0 || !p)
    return ahadmin_trace("Unable to get site's ID property. Code: '", hr), false;
  iis::ah_variant_s v;
  int64_t id = 0;
  if ((hr = p->get_Value(&v)) < 0 || !ahadmin_number(v, &id))
    return ahadmin_trace("Unable to get site's ID. Code: '", hr), false;
  record->id = static_cast<uint32_t>(id);
  if ((hr = props->get_Item(ahadmin_name(u"name"), &p)) < 0 || !p)
    return ahadmin_trace(ahadmin_with("Unable to get site %ld's Name property. Code: '", id), hr), false;
  if ((hr = p->get_Value(&v)) < 0 || v.vt != iis::vt_bstr)
    return ahadmin_trace(ahadmin_with("Unable to get site %ld's Name. Code: '", id), hr), false;
  if (name) *name += plat::utf16_to_utf8(v.bstr);
  std::shared_ptr<iis::ah_element_c> bindings;
  if ((hr = element->GetElementByName(u"bindings", &bindings)) < 0 || !bindings)
    return ahadmin_trace(ahadmin_with("Unable to get site(ID=%ld)'s binding property. Code: '", id), hr), false;
  std::shared_ptr<iis::ah_collection_c> list;
  uint32_t count = 0;
  if ((hr = bindings->get_Collection(&list)) < 0 || !list || (hr = list->get_Count(&count)) < 0)
    return ahadmin_trace(ahadmin_with("Unable to collection site(ID=%ld)'s binding property . Code: '", id), hr), false;
  int32_t bits = 0;
  for (uint32_t i = 0; i < count && i < 0x7fff; ++i) {
    std::shared_ptr<iis::ah_element_c> binding;
    std::shared_ptr<iis::ah_properties_c> bprops;
    if ((hr = list->get_Item(ahadmin_index(i), &binding)) < 0 || !binding || (hr = binding->get_Properties(&bprops)) < 0 ||
        !bprops)
      return ahadmin_trace(ahadmin_with("Unable to collect site(ID=%ld)'s Protocol property. Code: '", id), hr), false;
    std::shared_ptr<iis::ah_property_c> protocol;
    if ((hr = bprops->get_Item(ahadmin_name(u"protocol"), &protocol)) < 0 || !protocol)
      return ahadmin_trace(ahadmin_with("Unable to get site(ID=%ld)'s Protocol property. Code: '", id), hr), false;
    if ((hr = protocol->get_Value(&v)) < 0 || v.vt != iis::vt_bstr)
      return ahadmin_trace(ahadmin_with("Unable to get site(ID=%ld)'s Protocol. Code: '", id), hr), false;
    const std::string proto = plat::utf16_to_utf8(v.bstr);
    if (strcasecmp(proto.c_str(), "http") == 0 || strcasecmp(proto.c_str(), "https") == 0) bits |= 1;
    if (strcasecmp(proto.c_str(), "ftp") == 0) bits |= 2;
  }
  if (kinds) *kinds = bits;
  return true;
}

bool iis_info_ahadmin_c::get_site_state(iis::ah_element_c* element, int32_t* state) {
  ZKTR_ENTRY("iis_info_ahadmin_c::get_site_state");
  if (!element || !state) return false;
  std::shared_ptr<iis::ah_property_c> p;
  int32_t hr = element->GetPropertyByName(u"state", &p);
  if (hr < 0 || !p) return ahadmin_trace("GetPropertyByName(state) Failed: '", hr), false;
  iis::ah_variant_s v;
  int64_t n = 0;
  if ((hr = p->get_Value(&v)) < 0 || !ahadmin_number(v, &n)) return ahadmin_trace("Unable to get state: '", hr), false;
  *state = static_cast<int32_t>(n);
  return true;
}

bool iis_info_ahadmin_c::enum_ftp_sites_ahadmin() {
  ZKTR_ENTRY("iis_info_ahadmin_c::enum_ftp_sites_ahadmin");
  _clear();
  uint32_t major = 0, minor = 0;
  plat::hkey_t key = nullptr;
  bool version = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\InetStp",
                                    plat::KEY_READ | plat::KEY_WOW64_64KEY, &key) == 0;
  if (version) {
    version = ahadmin_version(key, u"MajorVersion", &major) && ahadmin_version(key, u"MinorVersion", &minor);
    plat::reg_close_key(key);
  }
  if (!version) {
    ZKTR_PRINT(TR_LOG, "Unable to get IIS Version. FTP can't detect.\n");
    return true;
  }
  const uint64_t iis75 = 7ull * 65536 + 5;
  if (static_cast<uint64_t>(major) * 65536 + minor >= iis75) {
    ZKTR_PRINT(TR_LOG, "IIS Version: %u.%u, FTP is detecting.\n", major, minor);
  } else {
    char16_t text[128] = {};
    uint32_t type = 0, size = sizeof text - sizeof(char16_t);
    bool read = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\IIS Extensions\\Ftp Server",
                                   plat::KEY_READ | plat::KEY_WOW64_64KEY, &key) == 0;
    if (read) {
      read = plat::reg_query_value(key, u"Version", &type, text, &size) == 0 && type == plat::REG_SZ;
      plat::reg_close_key(key);
    }
    if (!read) {
      ZKTR_PRINT(TR_LOG, "IIS Version: %u.%u, FTP won't detect.\n", major, minor);
      return true;
    }
    const std::string ftp = plat::utf16_to_utf8(std::u16string(text, std::min<size_t>(size / 2, 127)).c_str());
    std::vector<std::string> fields;
    size_t start = 0;
    while (start <= ftp.size()) {
      size_t end = ftp.find('.', start);
      if (end == std::string::npos) end = ftp.size();
      if (end > start) fields.push_back(ftp.substr(start, end - start));
      start = end + 1;
    }
    const auto number = [](const std::string& s) { return std::strtoul(s.substr(0, 9).c_str(), nullptr, 10); };
    if (fields.size() >= 3 && number(fields[0]) * 65536 + (number(fields[1]) & 0xffff) >= iis75) {
      ZKTR_PRINT(TR_LOG, "FTP extend (Version: %s), FTP is detecting.\n", ftp.c_str());
    } else {
      ZKTR_PRINT(TR_LOG, "IIS Version: %u.%u and FTP extend(version:%s), FTP won't detect.\n", major, minor,
                 ftp.c_str());
      return true;
    }
  }
  std::vector<std::shared_ptr<iis::ah_element_c>> elements;
  if (!get_all_sites_by_ids({}, &elements)) return false;
  for (auto& element : elements) {
    ahadmin_site_record record;
    if (!get_site_type(element.get(), &record, &record.name, &record.kinds)) continue;
    record.element = element;
    if ((record.kinds & 1) && !get_site_state(element.get(), &record.web_state)) {
      ZKTR_PRINT(TR_ERROR, "Unable to get site(ID=%u)'s web state.'\n", record.id);
      continue;
    }
    if (record.kinds & 2) {
      std::shared_ptr<iis::ah_element_c> ftp;
      const int32_t hr = element->GetElementByName(u"ftpServer", &ftp);
      if (hr < 0 || !ftp) {
        ZKTR_PRINT(TR_ERROR, "Unable to get site(ID=%u)'s ftpServer. Code: '%s.\n", record.id,
                   ahadmin_code(hr).c_str());
        continue;
      }
      if (!get_site_state(ftp.get(), &record.ftp_state)) {
        ZKTR_PRINT(TR_ERROR, "Unable to get site(ID=%u)'s ftp state.'\n", record.id);
        continue;
      }
    }
    _records.push_back(std::move(record));
  }
  return true;
}
