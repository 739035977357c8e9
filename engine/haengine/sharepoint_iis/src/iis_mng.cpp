// Start, stop and state of the local IIS's sites: the web part through the
// metabase and ADSI, the FTP part of an IIS 7.5 site through the IIS 7
// configuration system; automatic start and removal of a web site.
#include "sharepoint_iis/iis_mng.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "authentication/ad_util.h"
#include "iis/admin_base.h"
#include "iis/adsi.h"
#include "iis/apphost.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "sharepoint_iis/iis_info.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/stream.h"

namespace {

// Every request waits this long before its one confirming check.
constexpr int64_t iis_mng_settle_ms = 2000;

std::string iis_mng_hex(int32_t hr, bool upper) {
  char text[16];
  std::snprintf(text, sizeof text, upper ? "0x%X" : "0x%x", static_cast<unsigned>(hr));
  return text;
}

std::string iis_mng_ads_error(int32_t hr) {
  utl_stream_c text;
  ad_util_c::get_ADSI_error_message(hr, text);
  return text.c_str() ? text.c_str() : "";
}

// "IIS://localhost" and the path after "/LM"; empty when there is none.
std::string iis_mng_ads_path(const char* md_path) {
  if (!md_path || std::strncmp(md_path, "/LM", 3) != 0 || !md_path[3]) return {};
  return std::string("IIS://localhost") + (md_path + 3);
}

void iis_mng_message(utl_stream_c& err, const char* id, std::initializer_list<std::string> params) {
  message_c m(id);
  for (const std::string& p : params) m << p.c_str();
  err << m.text();
}

// The IIS 7 view of a site: its kinds and states, and its element.
struct iis_mng_view_s {
  int32_t kinds = 1, web_state = -1, ftp_state = -1;
  bool found = false;
  uint32_t id = 0;
  std::shared_ptr<iis::ah_element_c> element;
};

iis_mng_view_s iis_mng_view(const char* md_path, iis_info_ahadmin_c& ah) {
  ZKTR_ENTRY("iis_mng_c::iis7_view");
  iis_mng_view_s view;
  if (!ah.enum_ftp_sites_ahadmin()) {
    ZKTR_PRINT(TR_ERROR, "Unable to successfully get ftp information\n");
    return view;
  }
  if (std::strncmp(md_path, "/LM/W3SVC/", 10) != 0) return view;
  const char* digits = md_path + 10;
  if (!*digits || std::strspn(digits, "0123456789") != std::strlen(digits) || std::strlen(digits) > 9) return view;
  const uint32_t id = static_cast<uint32_t>(std::strtoul(digits, nullptr, 10));
  for (const ahadmin_site_record& r : ah.records())
    if (r.id == id) {
      view = {r.kinds, r.web_state, r.ftp_state, true, r.id, r.element};
      break;
    }
  return view;
}

}  // namespace

bool iis_mng_c::init(utl_stream_c& err) {
  if (_initialised) return true;
  if (!init_min(err)) return false;
  _initialised = true;
  return true;
}

bool iis_mng_c::init_min(utl_stream_c& err) {
  ZKTR_ENTRY("iis_mng_c::init_min");
  // A second reading replaces the first: a doubled list would start and stop each site twice.
  _sites.clear();
  iis_info_c info(false);
  if (!info.init(nullptr)) {
    err << info.error_text().c_str();
    ZKTR_PRINT(TR_ERROR, "%s\n", info.error_text().c_str());
    return false;
  }
  for (const std::string& s : info.sites()) _sites.push_back(s);
  return true;
}

bool iis_mng_c::start_all_sites(utl_stream_c& err) {
  for (const std::string& s : _sites)
    if (!iis_site_start(s.c_str(), err)) return false;
  return true;
}

bool iis_mng_c::stop_all_sites(utl_stream_c& err) {
  for (const std::string& s : _sites)
    if (!iis_site_stop(s.c_str(), err)) return false;
  return true;
}

bool iis_mng_c::is_iis_site_running(const char* md_path, utl_stream_c& err) { return is_iis_site_state(0, md_path, err); }
bool iis_mng_c::is_iis_site_stoped(const char* md_path, utl_stream_c& err) { return is_iis_site_state(1, md_path, err); }

bool iis_mng_c::is_iis_site_state(int which, const char* md_path, utl_stream_c& err) {
  ZKTR_ENTRY("iis_mng_c::is_iis_site_state");
  if (!md_path) return false;
  iis_info_ahadmin_c ah;
  const iis_mng_view_s view = iis_mng_view(md_path, ah);
  bool ftp_not_stopped = false;
  if (view.kinds == 2 || view.kinds == 3) {
    if (which == 0 && view.ftp_state > 2) {
      ZKTR_PRINT(TR_LOG, "FTP(%s) State is %d\n", md_path, view.ftp_state);
      return false;
    }
    if (which == 1 && (view.ftp_state == 0 || view.ftp_state == 1)) {
      ZKTR_PRINT(TR_LOG, "FTP(%s) State is %d\n", md_path, view.ftp_state);
      if (view.kinds == 2) return false;
      ftp_not_stopped = true;
    }
  }
  if (view.kinds == 1 || view.kinds == 3) {
    if (which == 0 && !is_iis_site_running_base(md_path, err)) {
      if (view.web_state >= 0 && view.web_state <= 2)
        ZKTR_PRINT(TR_LOG, "Site (%s) state is different in 2 API. %d\n", md_path, view.web_state);
      return false;
    }
    if (which == 1 && !is_iis_site_stoped_base(md_path, err) && (ftp_not_stopped || view.kinds == 1)) {
      if (view.web_state == 2 || view.web_state == 3)
        ZKTR_PRINT(TR_LOG, "Site (%s) state is different in 2 API. %d\n", md_path, view.web_state);
      return false;
    }
  }
  return true;
}

bool iis_mng_c::is_iis_site_running_base(const char* md_path, utl_stream_c& err) {
  ZKTR_ENTRY("iis_mng_c::is_iis_site_running_base");
  std::unique_ptr<iis::admin_base_c> admin;
  int32_t hr = iis::admin_base_c::create(&admin);
  if (hr < 0 || !admin) {
    ZKTR_PRINT(TR_ERROR, "Unable to create IIS AdminBase instance. Error 0x%X\n", static_cast<unsigned>(hr));
    iis_mng_message(err, "SF00001", {iis_mng_hex(hr, true)});
    return false;
  }
  uint32_t state = 0xffffffffu, need = 0;
  iis::md_record_s record;
  record.id = iis::md_server_state;
  record.attributes = iis::md_attr_inherit;
  record.user_type = iis::md_ut_server;
  record.data_type = iis::md_dword;
  record.data_len = sizeof state;
  record.data = reinterpret_cast<uint8_t*>(&state);
  hr = admin->GetData(iis::master_root_handle, plat::utf8_to_utf16(md_path), &record, &need);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to GetData for '%s' from IIS. Error 0x%X\n", md_path, static_cast<unsigned>(hr));
    iis_mng_message(err, "SF00002", {md_path, iis_mng_hex(hr, true)});
    return false;
  }
  return state != 3 && state != 4;
}

bool iis_mng_c::is_iis_site_stoped_base(const char* md_path, utl_stream_c& err) {
  ZKTR_ENTRY("iis_mng_c::is_iis_site_stoped_base");
  const std::string ads = iis_mng_ads_path(md_path);
  if (ads.empty()) return false;
  std::unique_ptr<iis::ads_object_c> object;
  int32_t hr = iis::ADsOpenObject(plat::utf8_to_utf16(ads), nullptr, nullptr, 0, &object);
  if (hr < 0) {
    iis_mng_message(err, "SF00004", {ads, iis_mng_hex(hr, true), iis_mng_ads_error(hr)});
    ZKTR_PRINT(TR_ERROR, "%s\n", err.c_str());
    return false;
  }
  iis::ads_value_s v;
  if ((hr = object->Get(u"ServerState", &v)) < 0) {
    const std::string why = iis_mng_ads_error(hr);
    ZKTR_PRINT(TR_ERROR, "Unable to perform \"Get ServerState\" from AD object(\"%s\"). Error 0x%x. %s\n", ads.c_str(),
               static_cast<unsigned>(hr), why.c_str());
    iis_mng_message(err, "SF00003", {ads, iis_mng_hex(hr, true), why});
    return false;
  }
  return v.num == 3 || v.num == 4;
}

bool iis_mng_c::is_iis_site_present(const char* md_path, utl_stream_c& err) {
  ZKTR_ENTRY("iis_mng_c::is_iis_site_present");
  const std::string ads = iis_mng_ads_path(md_path);
  if (ads.empty()) return false;
  std::unique_ptr<iis::ads_object_c> object;
  const int32_t hr = iis::ADsOpenObject(plat::utf8_to_utf16(ads), nullptr, nullptr, 0, &object);
  if (hr >= 0) return true;
  const std::string why = iis_mng_ads_error(hr);
  ZKTR_PRINT(TR_LOG, "Site (%s) not found. Reason: %s\n", ads.c_str(), why.c_str());
  err.truncate(0);
  iis_mng_message(err, "SF00005", {ads, why});
  return false;
}

bool iis_mng_c::iis_site_start(const char* md_path, utl_stream_c& err) { return iis_site_state_update(0, md_path, err); }
bool iis_mng_c::iis_site_stop(const char* md_path, utl_stream_c& err) { return iis_site_state_update(1, md_path, err); }

bool iis_mng_c::iis_site_state_update(int action, const char* md_path, utl_stream_c& err) {
  ZKTR_ENTRY("iis_mng_c::iis_site_state_update");
  if (!md_path) return false;
  {
    iis_info_ahadmin_c ah;
    const iis_mng_view_s view = iis_mng_view(md_path, ah);
    if (view.found && (view.kinds == 2 || view.kinds == 3)) {
      bool ok = true;
      if (action == 0 && view.ftp_state >= 2) ok = iis_ftp_state_update(0, view.element.get(), view.id);
      if (action == 1 && view.ftp_state != 2 && view.ftp_state != 3)
        ok = iis_ftp_state_update(1, view.element.get(), view.id);
      if (!ok) return false;
      if (view.kinds == 2) return true;
    }
  }
  if (action == 0) return iis_site_start_base(md_path, err);
  if (action == 1) return iis_site_stop_base(md_path, err);
  return true;
}

namespace {

bool iis_mng_switch_base(bool start, const char* md_path, utl_stream_c& err) {
  ZKTR_ENTRY(start ? "iis_mng_c::iis_site_start_base" : "iis_mng_c::iis_site_stop_base");
  if (start ? iis_mng_c::is_iis_site_running(md_path, err) : iis_mng_c::is_iis_site_stoped(md_path, err)) return true;
  const std::string ads = iis_mng_ads_path(md_path);
  if (ads.empty()) return false;
  std::unique_ptr<iis::ads_object_c> object;
  int32_t hr = iis::ADsOpenObject(plat::utf8_to_utf16(ads), nullptr, nullptr, 0, &object);
  if (hr < 0) {
    iis_mng_message(err, start ? "SF00008" : "SF00004", {ads, iis_mng_hex(hr, !start), iis_mng_ads_error(hr)});
    ZKTR_PRINT(TR_ERROR, "%s\n", err.c_str());
    return false;
  }
  const char16_t* method = start ? u"Start" : u"Stop";
  const char* method8 = start ? "Start" : "Stop";
  int32_t id = 0;
  hr = object->GetIDsOfNames(method, &id);
  if (hr < 0 && start)
    ZKTR_PRINT(TR_ERROR, "Unable to find AD object(\"%s\"). Error 0x%x. %s\n", method8, static_cast<unsigned>(hr),
               iis_mng_ads_error(hr).c_str());
  if (hr >= 0) hr = object->Invoke(id);
  object.reset();
  plat::clock().sleep_for(iis_mng_settle_ms);
  if (hr < 0) {
    const std::string why = iis_mng_ads_error(hr);
    ZKTR_PRINT(TR_ERROR, "Unable to \"Invoke\" method (\"%s\"). Error 0x%x. %s\n", method8, static_cast<unsigned>(hr),
               why.c_str());
    iis_mng_message(err, "SF00007", {method8, iis_mng_hex(hr, false), why});
    return false;
  }
  return start ? iis_mng_c::is_iis_site_running(md_path, err) : iis_mng_c::is_iis_site_stoped(md_path, err);
}

}  // namespace

bool iis_mng_c::iis_site_start_base(const char* md_path, utl_stream_c& err) { return iis_mng_switch_base(true, md_path, err); }
bool iis_mng_c::iis_site_stop_base(const char* md_path, utl_stream_c& err) { return iis_mng_switch_base(false, md_path, err); }

bool iis_mng_c::iis_ftp_state_update(int action, iis::ah_element_c* site, uint32_t site_id) {
  ZKTR_ENTRY("iis_mng_c::iis_ftp_state_update");
  if (!site) {
    ZKTR_PRINT(TR_ERROR, "site[ID=%u]'s information is incorrect\n", site_id);
    return false;
  }
  std::shared_ptr<iis::ah_element_c> ftp;
  int32_t hr = site->GetElementByName(u"ftpServer", &ftp);
  if (hr < 0 || !ftp) {
    ZKTR_PRINT(TR_ERROR, "Unable to get site's ftpServer. Code: 0x%X\n", static_cast<unsigned>(hr));
    return false;
  }
  std::shared_ptr<iis::ah_methods_c> methods;
  if ((hr = ftp->get_Methods(&methods)) < 0 || !methods) {
    ZKTR_PRINT(TR_ERROR, "Unable to get site(ID=%u)'s ftpServer methods. Code: 0x%X\n", site_id,
               static_cast<unsigned>(hr));
    return false;
  }
  uint32_t count = 0;
  if ((hr = methods->get_Count(&count)) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to get site(ID=%u)'s ftpServer methods count. Code: 0x%X\n", site_id,
               static_cast<unsigned>(hr));
    return false;
  }
  const char* wanted = action == 0 ? "start" : "stop";
  bool matched = false;
  for (uint32_t i = 0; i < count && i < 0x7fff && !matched; ++i) {
    iis::ah_variant_s index;
    index.vt = iis::vt_i2;
    index.i4 = static_cast<int32_t>(i);
    std::shared_ptr<iis::ah_method_c> method;
    if ((hr = methods->get_Item(index, &method)) < 0 || !method) {
      ZKTR_PRINT(TR_ERROR, "Unable to get site(ID=%u)'s ftpServer method%u. Code: 0x%X\n", site_id, i + 1,
                 static_cast<unsigned>(hr));
      return false;
    }
    std::u16string name;
    if ((hr = method->get_Name(&name)) < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to get site(ID=%u)'s ftpServer method%u name. Code: 0x%X\n", site_id, i + 1,
                 static_cast<unsigned>(hr));
      return false;
    }
    if (strcasecmp(plat::utf16_to_utf8(name).c_str(), wanted) != 0) continue;
    matched = true;
    std::shared_ptr<iis::ah_method_instance_c> instance;
    if ((hr = method->CreateInstance(&instance)) < 0 || !instance) {
      ZKTR_PRINT(TR_ERROR, "Unable to get site(ID=%u)'s %s instance. Code: 0x%X\n", site_id, wanted,
                 static_cast<unsigned>(hr));
      return false;
    }
    if ((hr = instance->Execute()) < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to update site(ID=%u)'s state. Code: 0x%X\n", site_id, static_cast<unsigned>(hr));
      return false;
    }
  }
  if (!matched) {
    ZKTR_PRINT(TR_ERROR, "Unable to operation site(ID=%u).\n", site_id);
    return false;
  }
  plat::clock().sleep_for(iis_mng_settle_ms);
  std::shared_ptr<iis::ah_property_c> p;
  if ((hr = ftp->GetPropertyByName(u"state", &p)) < 0 || !p) {
    ZKTR_PRINT(TR_ERROR, "Unable to get site(ID=%u)'s state property. Code: 0x%X\n", site_id,
               static_cast<unsigned>(hr));
    return false;
  }
  iis::ah_variant_s v;
  if ((hr = p->get_Value(&v)) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to get site(ID=%u)'s state. Code: 0x%X\n", site_id, static_cast<unsigned>(hr));
    return false;
  }
  const bool done = action == 0 ? (v.i4 == 0 || v.i4 == 1) : (v.i4 == 2 || v.i4 == 3);
  if (!done) ZKTR_PRINT(TR_ERROR, "Unable to update site(ID=%u) state.Current is %d\n", site_id, v.i4);
  return done;
}

bool iis_mng_c::iis_site_auto(const char* md_path, utl_stream_c& err) {
  ZKTR_ENTRY("iis_mng_c::iis_site_auto");
  const std::string ads = iis_mng_ads_path(md_path);
  if (ads.empty()) return false;
  std::unique_ptr<iis::ads_object_c> object;
  if (iis::ADsGetObject(plat::utf8_to_utf16(ads), &object) < 0) return err << "ADsGetObject failed", false;
  if (object->Put(u"ServerAutoStart", "TRUE") < 0) return err << "Set ServerAutoStart property failed", false;
  if (object->SetInfo() < 0) return err << "commit change failed", false;
  return true;
}

bool iis_mng_c::iis_site_remove_by_id(const char* md_path) {
  ZKTR_ENTRY("iis_mng_c::iis_site_remove_by_id");
  if (!md_path || !*md_path) {
    ZKTR_PRINT(TR_ERROR, "Invalid Parameters for the site[%s], type[%d].\n", md_path ? md_path : "", 1);
    return false;
  }
  std::u16string path = plat::utf8_to_utf16(md_path);
  if (path.size() > 255) path.resize(255);
  if (path.find(u"/LM/W3SVC/") == std::u16string::npos) {
    ZKTR_PRINT(TR_ERROR, "Failed to match the site full path with site type.\n");
    return false;
  }
  std::unique_ptr<iis::admin_base_c> admin;
  if (iis::admin_base_c::create(&admin) < 0 || !admin) {
    ZKTR_PRINT(TR_ERROR, "Failed to create IMSAdminBase object before removing site:[%s].\n", md_path);
    return false;
  }
  uint32_t key = 0;
  if (admin->OpenKey(iis::master_root_handle, u"/LM/W3SVC/", iis::md_permission_write, 1000, &key) < 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to openkey for site[%s].\n", md_path);
    return false;
  }
  ZKTR_PRINT(TR_LOG, "Successfully open key for site[%s].\n", md_path);
  // The site key is what follows "/LM/W3SVC/": one key below the service.
  const std::u16string site = path.size() > 10 ? path.substr(10) : std::u16string();
  const std::string site8 = plat::utf16_to_utf8(site);
  bool ok = !site.empty() && site.find(u'/') == std::u16string::npos && path.compare(0, 10, u"/LM/W3SVC/") == 0;
  if (!ok) ZKTR_PRINT(TR_ERROR, "Failed to match the site full path with site type.\n");
  if (ok) {
    ok = admin->DeleteChildKeys(key, site) >= 0;
    ZKTR_PRINT(ok ? TR_LOG : TR_ERROR,
               ok ? "Successfully delete child keys for site enum path[%s].\n"
                  : "Failed to deleteChildKeys for site enum path[%s].\n",
               site8.c_str());
  }
  if (ok) {
    ok = admin->DeleteAllData(key, site, 0, iis::md_all_metadata) >= 0;
    ZKTR_PRINT(ok ? TR_LOG : TR_ERROR,
               ok ? "Successfully delete all data for site[%s].\n" : "Failed to delete all data for site[%s].\n",
               site8.c_str());
  }
  if (ok) {
    ok = admin->DeleteKey(key, site) >= 0;
    ZKTR_PRINT(ok ? TR_LOG : TR_ERROR,
               ok ? "Successfully delete key for site[%s].\n" : "Failed to delete key for site[%s].\n", site8.c_str());
  }
  admin->CloseKey(key);
  return ok;
}

bool iis_mng_c::iis_site_remove_by_name(const char* name, utl_stream_c& err) {
  ZKTR_ENTRY("iis_mng_c::iis_site_remove_by_name");
  iis_info_c info(true);
  if (!info.init(nullptr)) {
    err << info.error_text().c_str();
    ZKTR_PRINT(TR_ERROR, "%s\n", info.error_text().c_str());
    return false;
  }
  const iis_site_info_c* site = info.get_site_by_name(name ? name : "", iis_site_info_c::web);
  if (!site) {
    ZKTR_PRINT(TR_LOG, "The site [%s] is not found.\n", name ? name : "");
    return true;
  }
  return iis_site_remove_by_id(site->md_path().c_str());
}

bool iis_site_info_c::is_exadmin_vd_running(const std::string& md_path) const {
  for (const iis_vd_info_c* vd : directories())
    if (std::strstr(vd->get_key_path(), "ROOT/Exadmin")) {
      utl_stream_c err;
      return iis_mng_c::is_iis_site_running(md_path.c_str(), err);
    }
  return false;
}
