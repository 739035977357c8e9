#include "authentication/ad_util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "authentication/net_info.h"
#include "mtk/mix.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace ads = plat::ads;
typedef ads::hresult_t hresult_t;

namespace {

bool util_iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string hex_code(hresult_t hr, bool upper) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), upper ? "0x%X" : "0x%x", static_cast<uint32_t>(hr));
  return buf;
}

// Appends a message's text to the error stream and gives it back.
std::string append_message(utl_stream_c& err, message_c& m) {
  err << m.text();
  return m.text();
}

const struct {
  uint32_t code;
  const char* name;
} adsi_errors[] = {
    {0x80005000u, "E_ADS_BAD_PATHNAME"},          {0x80005001u, "E_ADS_INVALID_DOMAIN_OBJECT"},
    {0x80005002u, "E_ADS_INVALID_USER_OBJECT"},   {0x80005003u, "E_ADS_INVALID_COMPUTER_OBJECT"},
    {0x80005004u, "E_ADS_UNKNOWN_OBJECT"},        {0x80005005u, "E_ADS_PROPERTY_NOT_SET"},
    {0x80005006u, "E_ADS_PROPERTY_NOT_SUPPORTED"}, {0x80005007u, "E_ADS_PROPERTY_INVALID"},
    {0x80005008u, "E_ADS_BAD_PARAMETER"},         {0x80005009u, "E_ADS_OBJECT_UNBOUND"},
    {0x8000500Au, "E_ADS_PROPERTY_NOT_MODIFIED"}, {0x8000500Bu, "E_ADS_PROPERTY_MODIFIED"},
    {0x8000500Cu, "E_ADS_CANT_CONVERT_DATATYPE"}, {0x8000500Du, "E_ADS_PROPERTY_NOT_FOUND"},
    {0x8000500Eu, "E_ADS_OBJECT_EXISTS"},         {0x8000500Fu, "E_ADS_SCHEMA_VIOLATION"},
    {0x80005010u, "E_ADS_COLUMN_NOT_SET"},        {0x80005014u, "E_ADS_INVALID_FILTER"},
    {0, nullptr},
};

bool list_has(string_list_c& list, const char* text) { return list.find_string(text, false) != nullptr; }

}  // namespace

// ---- lifecycle ----------------------------------------------------------------------------

ad_util_c::ad_util_c() : _path("LDAP://"), _path_set(true) {}

ad_util_c::~ad_util_c() { _clean(); }

ad_util_c& ad_util_c::shared() {
  static ad_util_c* instance = new ad_util_c();
  return *instance;
}

void ad_util_c::_clean() {
  std::fill(_password.begin(), _password.end(), '\0');
  _path.clear();
  _user.clear();
  _password.clear();
  _path_set = _user_set = _password_set = false;
}

void ad_util_c::init(const char* server, const char* user, const char* password) {
  ZKTR_ENTRY("ad_util_c::init");
  _clean();
  _path = (server && *server) ? std::string("LDAP://") + server + "/" : std::string("LDAP://");
  _path_set = true;
  if (user && *user) {
    _user = user;
    _user_set = true;
  }
  if (password && *password) {
    _password = password;
    _password_set = true;
  }
}

// ---- binding ------------------------------------------------------------------------------

hresult_t ad_util_c::attach_to_object(const char* name, object_t* out, utl_stream_c& err, string_list_c* servers,
                                      bool escape) {
  ZKTR_ENTRY("ad_util_c::attach_to_object");
  if (!name || !out) return ads::E_INVALIDARG;
  std::string full;
  if (escape) {
    if (!_path_set) return ads::E_FAIL;
    full = _path;
    for (const char* p = name; *p; ++p) {
      if (*p == '/') full += '\\';
      full += *p;
    }
  } else {
    full = name;
  }
  ZKTR_PRINT(TR_DEBUG, "Attempt to connect to AD object(\"%s\")\n", full.c_str());
  hresult_t hr = ads::open_object(full, _user_set ? _user.c_str() : nullptr,
                                  _password_set ? _password.c_str() : nullptr, ads::ADS_SECURE_AUTHENTICATION, out);
  if (hr >= 0) {
    utl_stream_c dc;
    if (get_attached_dc_name(dc, *out)) {
      ZKTR_PRINT(TR_NOTE, "Perform connection to DC %s.\n", dc.c_str());
      if (servers && !list_has(*servers, dc.c_str())) {
        ZKTR_PRINT(TR_NOTE, "DC name %s was added to servers list.\n", dc.c_str());
        servers->add_string(dc.c_str());
      }
    }
    return hr;
  }
  const hresult_t first_hr = hr;
  const std::string first_path = full;
  bool repeated = false;
  if (full.find("LDAP://") != std::string::npos && escape && _path_set && util_iequal(name, "rootDSE")) {
    // The configured domain, or this computer's own, is tried once in place of the server.
    utl_stream_c domain;
    bool have = false;
    if (cfg_value_c* v = cfg_find_value("AssuredDomainName", nullptr)) {
      if (const char* s = v->current_string()) {
        domain << s;
        have = true;
      }
    }
    if (!have) have = net_names_c::get_computer_name(plat::ComputerNameDnsDomain, domain) && domain.length() > 0;
    if (have) {
      const std::string candidate = std::string("LDAP://") + domain.c_str() + "/";
      if (!util_iequal(candidate, _path)) {
        _path = candidate;
        repeated = true;
        hr = attach_to_object(name, out, err, servers, escape);
        if (hr >= 0) return hr;
      }
    }
  }
  utl_stream_c text;
  message_c m("SF00090");
  m << first_path.c_str() << hex_code(repeated ? hr : first_hr, true).c_str()
    << get_ADSI_error_message(repeated ? hr : first_hr, text);
  ZKTR_PRINT(TR_DEBUG, "%s\n", m.text());
  append_message(err, m);
  return hr;
}

hresult_t ad_util_c::_attach_to_Context(const char* attribute, object_t* out, utl_stream_c& err,
                                        string_list_c* servers) {
  ZKTR_ENTRY("ad_util_c::_attach_to_Context");
  utl_stream_c text;
  ZKTR_PRINT(TR_NOTE, "Attach to object: %s\n", "rootDSE");
  object_t root;
  hresult_t hr = attach_to_object("rootDSE", &root, err, servers, true);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to attach to: %s. Error 0x%x. %s", "rootDSE", hr, get_ADSI_error_message(hr, text));
    return hr;
  }
  ZKTR_PRINT(TR_NOTE, "Try to get: %s\n", attribute);
  ads::values_t v;
  hr = root->get(attribute, &v);
  root.reset();
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to get path to %s. Error 0x%x. %s", attribute, hr, get_ADSI_error_message(hr, text));
    message_c m("SF00094");
    m << attribute << hex_code(hr, false).c_str() << text.c_str();
    append_message(err, m);
    return hr;
  }
  ZKTR_PRINT(TR_NOTE, "Try to attach to object: %s\n", v.front().c_str());
  hr = attach_to_object(v.front().c_str(), out, err, servers, true);
  if (hr < 0)
    ZKTR_PRINT(TR_ERROR, "Unable to attach to %s. Error 0x%x. %s", v.front().c_str(), hr,
               get_ADSI_error_message(hr, text));
  else
    ZKTR_PRINT(TR_NOTE, "Exit from ad_util_c::_attach_to_Context\n");
  return hr;
}

hresult_t ad_util_c::attach_to_DomainNamingContext(object_t* out, utl_stream_c& err, string_list_c* servers) {
  return _attach_to_Context("defaultNamingContext", out, err, servers);
}

hresult_t ad_util_c::attach_to_configurationNamingContext(object_t* out, utl_stream_c& err, string_list_c* servers) {
  return _attach_to_Context("configurationNamingContext", out, err, servers);
}

hresult_t ad_util_c::attach_to_GC(object_t* out) {
  ZKTR_ENTRY("ad_util_c::attach_to_GC");
  _path = "GC://";
  _path_set = true;
  object_t gc;
  hresult_t hr = ads::open_object("GC:", _user_set ? _user.c_str() : nullptr,
                                  _password_set ? _password.c_str() : nullptr, ads::ADS_SECURE_AUTHENTICATION, &gc);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Attach to GC failed : 0x%x\n", hr);
    return hr;
  }
  std::vector<object_t> roots;
  hr = gc->children(&roots);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Enumeration of GC failed: 0x%x\n", hr);
    return hr;
  }
  if (roots.empty()) {
    ZKTR_PRINT(TR_ERROR, "ADsEnumerateNext in GC failed: 0x%x\n", ads::S_FALSE);
    return ads::S_FALSE;
  }
  *out = roots.front();
  return ads::S_OK;
}

bool ad_util_c::get_attached_dc_name(utl_stream_c& out, const object_t& object) {
  if (!object) return false;
  std::string name;
  if (object->get_option(ads::ADS_OPTION_SERVERNAME, &name) < 0) return false;
  out << name.c_str();
  return true;
}

bool ad_util_c::get_GC_dc_name(utl_stream_c& out) {
  ZKTR_ENTRY("ad_util_c::get_GC_dc_name");
  ad_util_c ad;
  object_t gc;
  hresult_t hr = ad.attach_to_GC(&gc);
  if (hr < 0 || !gc) return false;
  const bool ok = get_attached_dc_name(out, gc);
  ZKTR_PRINT(TR_NOTE, "GC DC was found : %s.\n", out.c_str());
  return ok;
}

// ---- errors and commit --------------------------------------------------------------------

const char* ad_util_c::_get_ADSI_error(hresult_t hr) {
  if ((static_cast<uint32_t>(hr) & 0xFFFFF000u) != 0x80005000u) return nullptr;
  for (int i = 0; adsi_errors[i].code; ++i)
    if (adsi_errors[i].code == static_cast<uint32_t>(hr)) return adsi_errors[i].name;
  return nullptr;
}

const char* ad_util_c::get_ADSI_error_message(hresult_t hr, utl_stream_c& out) {
  out.truncate(0);
  if (hr >= 0) {
    out << "Success";
    return out.c_str();
  }
  const uint32_t code = static_cast<uint32_t>(hr);
  // The directory's own codes are 0x80005xxx; E_FAIL (0x80004005) shares a bit
  // of 0x5000 but is not one of them.
  if ((code & 0xFFFFF000u) == 0x80005000u) {
    if (const char* name = _get_ADSI_error(hr)) {
      out << name;
    } else {
      message_c m("SF00205");
      m << hex_code(hr, false).c_str();
      out << m.text();
    }
  } else if ((code & 0x1FFF0000u) == 0x00070000u) {
    if (plat::win_error_has_text(code & 0xFFFF)) {
      out << plat::win_error_text(code & 0xFFFF).c_str();
    } else {
      message_c m("SF00205");
      m << hex_code(hr, false).c_str();
      out << m.text();
    }
  } else {
    message_c m("SF00205");
    m << hex_code(hr, false).c_str();
    out << m.text();
    return out.c_str();
  }
  uint32_t ext = 0;
  std::string text, provider;
  if (ads::last_error(&ext, &text, &provider) && ext != 13 && !text.empty()) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), " 0x%x", ext);
    out << " Extended Error :" << " Error Code:" << buf << " Provider :" << provider.c_str() << " Error Text :"
        << text.c_str();
  }
  if (out.length() > 2048) out.truncate(2047);
  return out.c_str();
}


hresult_t ad_util_c::set_info_with_attempt(const object_t& object) {
  ZKTR_ENTRY("ad_util_c::set_info_with_attempt");
  if (!object) return ads::E_INVALIDARG;
  for (unsigned attempt = 1;; ++attempt) {
    hresult_t hr = object->set_info();
    if (hr != 0x0000200E && hr != ads::HR_DS_BUSY) return hr;
    utl_stream_c text;
    ZKTR_PRINT(TR_WARNING, "Unable to save changes. Attempt %u. %s\n", attempt, get_ADSI_error_message(hr, text));
    if (attempt >= 6) return hr;
    mix_n::sleep(5000);
  }
}
