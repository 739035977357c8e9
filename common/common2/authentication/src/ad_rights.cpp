// Rights on directory objects: the DACL of "nTSecurityDescriptor".
#include <cstdio>
#include <cstring>

#include "authentication/ad_util.h"
#include "authentication/sec_sys.h"
#include "authentication/sid.h"
#include "platform/accounts.h"
#include "platform/byte_order.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace ads = plat::ads;
typedef ads::hresult_t hresult_t;

namespace {

constexpr uint32_t full_control = 0x000F01FF;
constexpr uint32_t dacl_security_information = 4;

const unsigned char* bytes_at(const std::string& b, size_t o) {
  return reinterpret_cast<const unsigned char*>(b.data() + o);
}
uint16_t rights_u16(const std::string& b, size_t o) { return le_n::get16(bytes_at(b, o)); }
uint32_t u32(const std::string& b, size_t o) { return le_n::get32(bytes_at(b, o)); }

// The SID at offset o, within the first end bytes; "" when it does not fit.
std::string sid_at(const std::string& b, size_t o, size_t end) {
  if (o + 8 > end || end > b.size()) return {};
  const size_t len = 8 + 4 * static_cast<size_t>(uint8_t(b[o + 1]));
  if (uint8_t(b[o]) != 1 || uint8_t(b[o + 1]) > 15 || o + len > end) return {};
  return b.substr(o, len);
}

// An ACL at offset o: its revision, size and entries.
bool read_acl(const std::string& b, size_t o, std::string* raw) {
  if (o + 8 > b.size()) return false;
  const uint16_t size = rights_u16(b, o + 2);
  if (size < 8 || o + size > b.size()) return false;
  *raw = b.substr(o, size);
  return true;
}

std::string rights_hex(hresult_t hr) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%x", static_cast<uint32_t>(hr));
  return buf;
}

// A trustee text to a SID: SID text first, then an account name.
bool trustee_sid(const std::string& trustee, sid_c* sid) {
  if (ad_util_c::_sid_from_sidstring(trustee.c_str(), sid)) return true;
  return sid->set_values_by_account_name(trustee.c_str());
}

std::string text_of(const sid_c& sid) {
  utl_stream_c s;
  sid.append_text(s);
  return s.c_str();
}

void add_message(utl_stream_c& err, const char* id, std::initializer_list<const char*> args) {
  message_c m(id);
  for (const char* a : args) m << a;
  err << m.text();
}

}  // namespace

namespace ads_security_n {

bool parse(const std::string& b, descriptor_s* out) {
  if (b.size() < 20 || uint8_t(b[0]) != 1) return false;
  descriptor_s sd;
  sd.control = rights_u16(b, 2);
  if (!(sd.control & 0x8000)) return false;  // only the self-relative form is stored
  const uint32_t owner = u32(b, 4), group = u32(b, 8), sacl = u32(b, 12), dacl = u32(b, 16);
  if (owner && (sd.owner = sid_at(b, owner, b.size())).empty()) return false;
  if (group && (sd.group = sid_at(b, group, b.size())).empty()) return false;
  if (sacl && !read_acl(b, sacl, &sd.sacl)) return false;
  if (dacl) {
    std::string acl;
    if (!read_acl(b, dacl, &acl)) return false;
    sd.has_dacl = true;
    sd.dacl_revision = uint8_t(acl[0]);
    const uint16_t count = rights_u16(acl, 4);
    size_t o = 8;
    for (uint16_t i = 0; i < count; ++i) {
      if (o + 8 > acl.size()) return false;
      const uint16_t size = rights_u16(acl, o + 2);
      if (size < 8 || o + size > acl.size()) return false;
      ace_s ace;
      ace.type = uint8_t(acl[o]);
      ace.flags = uint8_t(acl[o + 1]);
      ace.mask = u32(acl, o + 4);
      size_t sid_off = o + 8;
      if (ace.type >= 5 && ace.type <= 8) {
        // Object entries: flags, then the GUIDs they carry, then the SID.
        if (o + 12 > o + size) return false;
        const uint32_t f = u32(acl, o + 8);
        sid_off = o + 12 + ((f & 1) ? 16 : 0) + ((f & 2) ? 16 : 0);
        ace.raw = acl.substr(o, size);
      }
      const std::string sid = sid_at(acl, sid_off, o + size);
      if (!sid.empty()) ace.trustee = plat::sid_to_text(sid);
      if (ace.raw.empty() && sid.empty()) ace.raw = acl.substr(o, size);
      sd.aces.push_back(std::move(ace));
      o += size;
    }
  }
  *out = std::move(sd);
  return true;
}

std::string build(const descriptor_s& sd) {
  std::string acl;
  if (sd.has_dacl) {
    std::string entries;
    for (const auto& a : sd.aces) {
      std::string e;
      if (!a.raw.empty()) {
        e = a.raw;
        e[0] = static_cast<char>(a.type);
        e[1] = static_cast<char>(a.flags);
        e.replace(4, 4, std::string(4, '\0'));
        std::string m;
        le_n::append32(m, a.mask);
        e.replace(4, 4, m);
      } else {
        std::string sid;
        if (!plat::sid_from_text(a.trustee, &sid)) continue;
        e += static_cast<char>(a.type);
        e += static_cast<char>(a.flags);
        le_n::append16(e, static_cast<uint16_t>(8 + sid.size()));
        le_n::append32(e, a.mask);
        e += sid;
      }
      entries += e;
    }
    acl += static_cast<char>(sd.dacl_revision);
    acl += '\0';
    le_n::append16(acl, static_cast<uint16_t>(8 + entries.size()));
    le_n::append16(acl, static_cast<uint16_t>(sd.aces.size()));
    le_n::append16(acl, 0);
    acl += entries;
  }
  std::string out;
  out += '\x01';
  out += '\0';
  le_n::append16(out, static_cast<uint16_t>((sd.control | 0x8000) | (sd.has_dacl ? 0x0004 : 0)));
  uint32_t o = 20;
  auto offset = [&](const std::string& part) {
    uint32_t at = part.empty() ? 0 : o;
    o += static_cast<uint32_t>(part.size());
    return at;
  };
  const uint32_t so = offset(sd.sacl), dof = offset(acl), oo = offset(sd.owner), go = offset(sd.group);
  le_n::append32(out, oo);
  le_n::append32(out, go);
  le_n::append32(out, so);
  le_n::append32(out, dof);
  out += sd.sacl + acl + sd.owner + sd.group;
  return out;
}

}  // namespace ads_security_n

bool ad_util_c::_sid_from_sidstring(const char* text, sid_c* out) {
  if (!text) return false;
  std::string bytes;
  if (!plat::sid_from_text(text, &bytes)) return false;
  if (!out) return true;
  return out->set_values(bytes.data(), bytes.size());
}

namespace {

// Reads and parses the object's descriptor; the trace and message texts by step.
hresult_t read_descriptor(const ad_util_c::object_t& object, ads_security_n::descriptor_s* sd, utl_stream_c* err) {
  ZKTR_ENTRY("ad_util_c::read_descriptor");
  utl_stream_c text;
  ads::values_t v;
  hresult_t hr = object->get("ntSecurityDescriptor", &v);
  if (hr >= 0 && !ads_security_n::parse(v.front(), sd)) hr = ads::E_ADS_CANT_CONVERT_DATATYPE;
  if (hr < 0) {
    ad_util_c::get_ADSI_error_message(hr, text);
    if (err) {
      ZKTR_PRINT(TR_DEBUG, "Get nTSecurityDescriptor failed: 0x%x, %s", hr, text.c_str());
      add_message(*err, "SF00104", {"nTSecurityDescriptor", rights_hex(hr).c_str(), text.c_str()});
    } else {
      ZKTR_PRINT(TR_ERROR, "Get ntSecurityDescriptor failed: 0x%x, %s", hr, text.c_str());
    }
    return hr;
  }
  if (!sd->has_dacl) {
    // No DACL to walk: the list is empty.
    sd->has_dacl = true;
    sd->dacl_revision = 4;
  }
  return ads::S_OK;
}

}  // namespace

hresult_t ad_util_c::is_account_trustee_by_sid(const object_t& object, const char* account, bool* found) {
  ZKTR_ENTRY("ad_util_c::is_account_trustee_by_sid");
  if (!object || !account) return ads::E_FAIL;
  sid_c target;
  const bool resolved = target.set_values_by_account_name(account);
  if (found) *found = false;
  ads_security_n::descriptor_s sd;
  hresult_t hr = read_descriptor(object, &sd, nullptr);
  if (hr < 0) return hr;
  if (!resolved) return ads::S_FALSE;
  for (const auto& ace : sd.aces) {
    sid_c s;
    if (ace.trustee.empty() || !trustee_sid(ace.trustee, &s)) continue;
    if (s == target) {
      ZKTR_PRINT(TR_DEBUG, "found the target trustee in the account trustee group.\n");
      if (found) *found = true;
      return ads::S_OK;
    }
  }
  return ads::S_FALSE;
}

hresult_t ad_util_c::set_right(const object_t& object, const char* trustee, utl_stream_c& err) {
  ZKTR_ENTRY("ad_util_c::set_right");
  sid_c sid;
  if (!trustee || !trustee_sid(trustee, &sid)) {
    // A negative result: callers test only the sign.
    ZKTR_PRINT(TR_DEBUG, "Unable to make Trustee sid.\n");
    add_message(err, "SF00103", {});
    return ads::E_INVALIDARG;
  }
  if (!object) return ads::E_INVALIDARG;
  ads_security_n::descriptor_s sd;
  hresult_t hr = read_descriptor(object, &sd, &err);
  if (hr < 0) return hr;
  bool changed = false, matched = false;
  for (auto& ace : sd.aces) {
    sid_c s;
    if (ace.trustee.empty() || !trustee_sid(ace.trustee, &s) || !(s == sid)) continue;
    matched = true;
    if (ace.mask != full_control) ace.mask = full_control, changed = true;
    if (ace.type != 0 || !ace.raw.empty()) ace.type = 0, ace.raw.clear(), changed = true;
    if (ace.flags != 0) ace.flags = 0, changed = true;
  }
  hr = ads::S_FALSE;
  if (!matched) {
    ads_security_n::ace_s ace;
    ace.mask = full_control;
    ace.trustee = text_of(sid);
    sd.dacl_revision = 4;
    sd.aces.push_back(ace);
    changed = true;
    hr = ads::S_OK;
  }
  if (!changed) return hr;
  utl_stream_c text;
  hr = object->put("nTSecurityDescriptor", {ads_security_n::build(sd)});
  if (hr < 0) {
    ZKTR_PRINT(TR_DEBUG, "Put nTSecurityDescriptor failed: 0x%x, %s", hr, get_ADSI_error_message(hr, text));
    add_message(err, "SF00107", {"nTSecurityDescriptor", rights_hex(hr).c_str(), text.c_str()});
    return hr;
  }
  // Only the DACL goes back: owner, group and SACL stay as the server has them.
  hr = object->set_option(ads::ADS_OPTION_SECURITY_MASK, dacl_security_information);
  if (hr < 0) {
    ZKTR_PRINT(TR_DEBUG, "SetOption failed: 0x%x\n%s", hr, get_ADSI_error_message(hr, text));
    add_message(err, "SF00107", {"SetOption", rights_hex(hr).c_str(), text.c_str()});
  }
  hr = set_info_with_attempt(object);
  if (hr < 0) {
    ZKTR_PRINT(TR_DEBUG, "Put nTSecurityDescriptor failed: 0x%x, %s", hr, get_ADSI_error_message(hr, text));
    add_message(err, "SF00107", {"nTSecurityDescriptor", rights_hex(hr).c_str(), text.c_str()});
  }
  return hr;
}

hresult_t ad_util_c::print_object_access_info(const object_t& object, utl_stream_c& err) {
  ZKTR_ENTRY("ad_util_c::print_object_access_info");
  ads_security_n::descriptor_s sd;
  hresult_t hr = read_descriptor(object, &sd, &err);
  if (hr < 0) return hr;
  for (const auto& ace : sd.aces)
    if (!ace.trustee.empty()) std::printf("  Trustee: %s\n", ace.trustee.c_str());
  return ads::S_FALSE;
}

namespace {

// Gives the computer account found in nc full control on target.
hresult_t grant_computer(ad_util_c& ad, const ad_util_c::object_t& nc, const char* computer,
                         const ad_util_c::object_t& target, utl_stream_c& err, string_list_c* servers) {
  ZKTR_ENTRY("ad_util_c::grant_computer");
  ad_util_c::object_t account;
  if (!ad.find_computer_account(computer, nc, &account, err, nullptr, servers)) return static_cast<hresult_t>(0x8007001Fu);
  utl_stream_c text;
  ads::values_t v;
  hresult_t hr = account->get("objectSID", &v);
  if (hr < 0) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get objectSID of %s : 0x%x, %s", computer, hr,
               ad_util_c::get_ADSI_error_message(hr, text));
    add_message(err, "SF00109", {computer, rights_hex(hr).c_str(), text.c_str()});
    return hr;
  }
  sid_c sid;
  if (!sid.set_values(v.front().data(), v.front().size())) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get SID string of %s ", computer);
    add_message(err, "SF00110", {computer});
    return static_cast<hresult_t>(0x8007001Fu);
  }
  return ad.set_right(target, text_of(sid).c_str(), err);
}

// A right asked for without both names.
hresult_t missing_names(utl_stream_c& err) {
  add_message(err, "SF00086", {});
  return ads::E_INVALIDARG;
}

}  // namespace

hresult_t ad_util_c::set_dns_right(const char* host, const char* computer, utl_stream_c& err, const char* server,
                                   string_list_c* servers, const char* user, const char* password) {
  ZKTR_ENTRY("ad_util_c::set_dns_right");
  if (!host || !computer) return missing_names(err);
  ad_util_c ad;
  ad.init(server, user, password);
  object_t nc, node;
  hresult_t hr = ad.attach_to_DomainNamingContext(&nc, err, servers);
  if (hr < 0) return hr;
  if (!ad.find_dns_computer_account(host, nc, &node, err, servers)) return static_cast<hresult_t>(0x8007001Fu);
  return grant_computer(ad, nc, computer, node, err, servers);
}

hresult_t ad_util_c::set_perm_right(const char* target, const char* trustee, utl_stream_c& err, const char* server,
                                    string_list_c* servers, const char* user, const char* password) {
  ZKTR_ENTRY("ad_util_c::set_perm_right");
  if (!target || !trustee) return missing_names(err);
  const std::string name(trustee);
  const size_t dot = name.find('.');
  const std::string computer = name.substr(0, dot);
  const std::string domain = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  ad_util_c target_ad, trustee_ad;
  target_ad.init(server, user, password);
  if (dot == std::string::npos) trustee_ad.init(server, user, password);
  else trustee_ad.init(domain.empty() ? nullptr : domain.c_str(), user, password);
  object_t target_nc, target_obj, trustee_nc;
  hresult_t hr = target_ad.attach_to_DomainNamingContext(&target_nc, err, servers);
  if (hr < 0) return hr;
  if (!target_ad.find_computer_account(target, target_nc, &target_obj, err, nullptr, servers))
    return static_cast<hresult_t>(0x8007001Fu);
  hr = trustee_ad.attach_to_DomainNamingContext(&trustee_nc, err, servers);
  if (hr < 0) return hr;
  return grant_computer(trustee_ad, trustee_nc, computer.c_str(), target_obj, err, servers);
}
