// What the engine's own account may do in the directory.
#include <cstdio>
#include <cstring>

#include "authentication/ad_util.h"
#include "authentication/net_info.h"
#include "authentication/ntdsapi.h"
#include "authentication/sid.h"
#include "platform/accounts.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/utl_n.h"
#include "utl/xml_chars.h"

namespace ads = plat::ads;
typedef ads::hresult_t hresult_t;

std::string ad_guid_text(const std::string& bytes);

namespace {

bool iequal(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

std::string encode_octets(const std::string& bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += '\\';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Steps 1 to 3 shared by the three directory checks.
bool common_start(bool* member) {
  ZKTR_ENTRY("ad_util_c::common_start");
  *member = false;
  if (cfg_value_c* v = cfg_find_value("DisableUserCheckInAD", nullptr)) {
    const char* s = v->current_string();
    if (s && iequal(s, "True")) {
      ZKTR_PRINT(TR_DEBUG, "User check in AD was disabled\n");
      return false;
    }
  }
  return ntdsapi_c::is_comp_joined_to_domain();
}

// The search for the group of that SID on a DC, then the walk.
bool check_group(bool* member, const std::string& sid_bytes, const char* dc_domain, const char* no_dc_text,
                 const char* no_group_text) {
  ZKTR_ENTRY("ad_util_c::check_group");
  const std::string filter = "(&(objectClass=group)(objectSID=" + encode_octets(sid_bytes) + "))";
  ad_util_c ad;
  utl_stream_c dn, guid;
  if (!ad._get_currenr_user_DN_and_guid(dn, guid)) return false;
  utl_stream_c dc;
  if (!ntdsapi_c::get_dc_name_4_bind(dc, false, dc_domain)) {
    ZKTR_PRINT(TR_ERROR, "%s", no_dc_text);
    return false;
  }
  ad.init(dc.c_str() + 2, nullptr, nullptr);
  utl_stream_c err;
  ad_util_c::object_t nc, group;
  if (ad.attach_to_DomainNamingContext(&nc, err, nullptr) < 0) return false;
  if (!ad.find_attach_to_object(filter.c_str(), nc, &group, err)) return false;
  if (group->object_class() != "group") {
    ZKTR_PRINT(TR_DEBUG, no_group_text, dc.c_str());
    return false;
  }
  ad.init();
  string_list_c visited;
  int m = 0;
  hresult_t hr = ad._recursive_is_member(visited, &m, group, guid.c_str(), dn.c_str(), false);
  *member = m != 0;
  return hr >= 0;
}

}  // namespace

hresult_t ad_util_c::_recursive_is_member(string_list_c& visited, int* member, const object_t& group, const char* guid,
                                          const char* name, bool verbose) {
  ZKTR_ENTRY("ad_util_c::_recursive_is_member");
  *member = 0;
  utl_stream_c text;
  const std::string path = group->ads_path();
  if (verbose) std::printf("Checking the Group: %s\nfor the member: %s\n", path.c_str(), name ? name : "");
  hresult_t hr = _recursive_is_member(visited, member, group, guid, verbose);
  if (*member) {
    if (verbose) std::printf("!!!!!Object: %s\nIs a member of %s\n", name ? name : "", path.c_str());
    return ads::S_OK;
  }
  std::vector<object_t> members;
  hr = group->members(&members);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive members for group %s. Error 0x%x (%s).\n", path.c_str(), hr,
               get_ADSI_error_message(hr, text));
    return hr;
  }
  if (members.empty()) {
    ZKTR_PRINT(TR_DEBUG, "Unable to fetch members for group %s. Error 0x%x (%s).\n", path.c_str(), ads::S_FALSE,
               get_ADSI_error_message(ads::S_FALSE, text));
    return ads::S_FALSE;
  }
  for (const auto& m : members) {
    utl_stream_c member_guid;
    if (_get_object_guid(m, member_guid) != ads::S_OK) continue;  // no GUID: skipped silently
    ads::values_t dn;
    hr = m->get("distinguishedName", &dn);
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to receive member path. Group %s .Error 0x%x (%s)\n", path.c_str(), hr,
                 get_ADSI_error_message(hr, text));
      continue;
    }
    if (verbose) std::printf("     Member %s\n     Group %s\n", dn.front().c_str(), path.c_str());
    if (guid && iequal(member_guid.c_str(), guid)) {
      if (verbose) std::printf("!!!!!Object: %s\nIs a member of %s\n", name ? name : "", path.c_str());
      *member = 1;
      return ads::S_OK;
    }
    if (visited.find_string(member_guid.c_str(), false)) continue;
    visited.add_string(member_guid.c_str());
    std::string sub_path = "LDAP://";
    for (char ch : dn.front()) {
      if (ch == '/') sub_path += '\\';
      sub_path += ch;
    }
    object_t sub;
    if (ads::open_object(sub_path, _user_set ? _user.c_str() : nullptr, _password_set ? _password.c_str() : nullptr,
                         ads::ADS_SECURE_AUTHENTICATION, &sub) < 0 ||
        sub->object_class() != "group")
      continue;  // a leaf
    utl_stream_c dc;
    get_attached_dc_name(dc, sub);
    ZKTR_PRINT(TR_NOTE, "Perform connection to DC %s\n", dc.c_str());
    if (verbose) std::printf("**************Perform connection to DC %s\n", dc.c_str());
    hr = _recursive_is_member(visited, member, sub, guid, name, verbose);
    if (*member) return hr;
  }
  return ads::S_FALSE;
}

bool ad_util_c::is_current_user_domain_administrator(bool* member) {
  ZKTR_ENTRY("ad_util_c::is_current_user_domain_administrator");
  if (!common_start(member)) return false;
  return check_group(member, plat::well_known_sid(plat::SID_ADMINISTRATORS), nullptr,
                     "Unable to find DC for check BUILTIN Administrators group membership.\n",
                     "Unable to Query Interface IID_IADsGroup for BUILTIN Administrators group for domain %s.\n");
}

bool ad_util_c::is_current_user_member_of_enterprise_adminis(bool* member, utl_stream_c& root_name) {
  ZKTR_ENTRY("ad_util_c::is_current_user_member_of_enterprise_adminis");
  if (!common_start(member)) return false;
  ad_util_c ad;
  utl_stream_c err, text;
  object_t root;
  if (ad.attach_to_object("rootDSE", &root, err, nullptr, true) < 0) return false;
  ads::values_t v;
  hresult_t hr = root->get("RootDomainNamingContext", &v);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to get \"RootDomainNamingContext\" of DC. Error 0x%x. %s", hr,
               get_ADSI_error_message(hr, text));
    return false;
  }
  std::string canonical;
  if (!ads::translate_dn_to_canonical(v.front(), &canonical)) {
    ZKTR_PRINT(TR_ERROR, "Unable to translate domain name %s.\n", v.front().c_str());
    return false;
  }
  if (!canonical.empty() && canonical.back() == '/') canonical.pop_back();
  root_name << canonical.c_str();
  sid_c sid;
  std::string bytes(68, '\0');
  if (!sid.construct_well_known_domain_sid(canonical.c_str(), 519) ||
      !sid.get_values(bytes.data(), bytes.size(), false)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to convert Enterprise Admins group SID to OctetString syntax.\n");
    return false;
  }
  bytes.resize(8 + 4 * sid.subauthority_count());
  return check_group(member, bytes, canonical.c_str(),
                     "Unable to find DC for check 'Enterprise Admins' group membership.\n",
                     "Unable to receive Enterprise Admins group IADsGroup for domain %s.\n");
}

bool ad_util_c::is_current_user_member_of_domain_adminis(bool* member) {
  ZKTR_ENTRY("ad_util_c::is_current_user_member_of_domain_adminis");
  if (!common_start(member)) return false;
  utl_stream_c domain;
  if (!net_names_c::get_computer_name(plat::ComputerNameDnsDomain, domain)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get domain name\n");
    return false;
  }
  sid_c sid;
  std::string bytes(68, '\0');
  if (!sid.set_values_by_DomainAdmsGroup(domain.c_str()) || !sid.get_values(bytes.data(), bytes.size(), false)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to convert Domain Admins group SID to OctetString syntax.\n");
    return false;
  }
  bytes.resize(8 + 4 * sid.subauthority_count());
  return check_group(member, bytes, nullptr, "Unable to find DC for check Domain Admins group membership.\n",
                     "Unable to receive Domain Admins group IADsGroup for domain %s.\n");
}

bool ad_util_c::is_ldap_server_available() {
  ZKTR_ENTRY("ad_util_c::is_ldap_server_available");
  utl_stream_c ip;
  if (!ntdsapi_c::get_dc_ip(ip, false)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find DC for check LDAP server.\n");
    return false;
  }
  if (utl_n::string_to_ip(ip.c_str()) == 0) {
    ZKTR_PRINT(TR_DEBUG, "dc is %s,skip port check.\n", ip.c_str());
    return true;
  }
  uint32_t timeout = 10;
  if (cfg_value_c* v = cfg_find_value("GetHAInfoTimeout", nullptr)) timeout = v->as_uint();
  uint32_t bits = 8;
  if (!net_app_n::probe_server_ports(ip.c_str(), &bits, timeout < 1 ? 1 : timeout)) return false;
  return (bits & 8) != 0;
}

bool ad_util_c::is_current_user_local_administrator() {
  ZKTR_ENTRY("ad_util_c::is_current_user_local_administrator");
  if (!plat::impersonate_self(plat::SecurityIdentification)) {
    ZKTR_PRINT(TR_ERROR, "Unable to Impersonate Self.( %s)\n", plat::win_error_text(plat::last_error()).c_str());
    plat::revert_to_self();
    return false;
  }
  plat::token_t token = nullptr;
  if (!plat::open_thread_token(plat::TOKEN_QUERY, true, &token)) {
    const uint32_t e = plat::last_error();
    if (e != plat::ERROR_NO_TOKEN) {
      ZKTR_PRINT(TR_ERROR, "Unable to open thread token.( %s)\n", plat::win_error_text(e).c_str());
      plat::revert_to_self();
      return false;
    }
    if (!plat::open_process_token(plat::TOKEN_QUERY, &token)) {
      ZKTR_PRINT(TR_ERROR, "Unable to open process token.( %s)\n", plat::win_error_text(plat::last_error()).c_str());
      plat::revert_to_self();
      return false;
    }
  }
  plat::revert_to_self();
  ads_security_n::descriptor_s sd;
  sd.owner = sd.group = plat::well_known_sid(plat::SID_ADMINISTRATORS);
  sd.has_dacl = true;
  ads_security_n::ace_s ace;
  ace.mask = 3;
  ace.trustee = plat::SID_ADMINISTRATORS;
  sd.aces.push_back(ace);
  plat::generic_mapping_s mapping;
  mapping.generic_read = 1;
  mapping.generic_write = 2;
  mapping.generic_execute = 0;
  mapping.generic_all = 3;
  uint32_t granted = 0;
  bool status = false;
  if (!plat::access_check(ads_security_n::build(sd), token, 1, mapping, &granted, &status)) {
    ZKTR_PRINT(TR_ERROR, "Check well-known group membership failed.( %s)\n",
               plat::win_error_text(plat::last_error()).c_str());
    status = false;
  }
  plat::close_token(token);
  return status;
}

bool ad_util_c::is_iam_local_system() {
  ZKTR_ENTRY("ad_util_c::is_iam_local_system");
  const std::string system = plat::well_known_sid(plat::SID_LOCAL_SYSTEM);
  plat::token_t token = nullptr;
  if (!plat::open_thread_token(plat::TOKEN_QUERY, true, &token)) {
    if (plat::last_error() != plat::ERROR_NO_TOKEN) {
      ZKTR_PRINT(TR_ERROR, "Unable to open thread token.( %s)\n", plat::win_error_text(plat::last_error()).c_str());
      return false;
    }
    if (!plat::open_process_token(plat::TOKEN_QUERY, &token)) {
      ZKTR_PRINT(TR_ERROR, "Unable to open process token.( %s)\n", plat::win_error_text(plat::last_error()).c_str());
      return false;
    }
  }
  plat::sid_and_attributes_s user;
  const bool ok = plat::get_token_user(token, &user);
  plat::close_token(token);
  if (!ok || user.sid.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to take token info.( %s)\n", plat::win_error_text(plat::last_error()).c_str());
    return false;
  }
  return user.sid == system;
}

bool ad_util_c::get_domain_group_members(const char* group, utl_stream_c& out) {
  ZKTR_ENTRY("ad_util_c::get_domain_group_members");
  if (!group) return false;
  utl_stream_c domain, name;
  net_names_c::get_computer_name(plat::ComputerNameDnsDomain, domain);
  name << group;
  replace_special_symb_in_ldapquery_vals(name);
  const std::string filter = std::string("(&(objectcategory=group)(Name=") + name.c_str() + "))";
  utl_stream_c dc;
  if (!ntdsapi_c::get_dc_name_4_bind(dc, false, nullptr)) return false;
  out.truncate(0);
  out << "<zk_users>\n";
  bool started = false;
  ad_util_c ad;
  ad.init(dc.c_str() + 2, nullptr, nullptr);
  utl_stream_c err;
  object_t nc, found;
  if (ad.attach_to_DomainNamingContext(&nc, err, nullptr) >= 0 &&
      ad.find_attach_to_object(filter.c_str(), nc, &found, err)) {
    std::vector<object_t> members;
    if (found->members(&members) >= 0) {
      started = true;
      xml_special_characters_c xml;
      for (const auto& m : members) {
        const std::string cls = m->object_class();
        if (cls != "user") break;  // the listing ends at the first member that is not a user
        ads::values_t sam;
        if (m->get("sAMAccountName", &sam) < 0) break;
        // Names travel escaped: a quote or an angle bracket in a name must not end the element.
        const std::string who = std::string(domain.c_str()) + "\\" + sam.front();
        out << "<zk_user user=\"" << xml.translate_to_xml(who.c_str()) << "\"/>\n";
      }
    }
  }
  out << "</zk_users>";
  return started;
}
