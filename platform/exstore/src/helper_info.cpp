// The helper program's work on the directory and the store state, through
// the management objects of exstore.h as the maker's program uses Exchange's.
#include "helper_info.h"

#include <strings.h>

#include <cstdio>
#include <memory>

#include "directory/directory.h"
#include "exstore/exstore.h"
#include "platform/utf.h"
#include "platform/xml_text.h"

namespace exstore::helper {
namespace {

namespace ads = plat::ads;

// The configuration document is the engine's; a longer one is not.
constexpr size_t hinf_max_config_bytes = 16u << 20;

std::string hinf_hr(const char* what, const std::string& name, hresult_t hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return std::string(what) + " " + name + " (" + code + ")";
}

template <class T>
hresult_t hinf_open(T& object, const std::string& source) {
  data_source_c* ds = nullptr;
  hresult_t hr = object.get_DataSource(&ds);
  if (hr >= 0) hr = ds->Open(plat::utf8_to_utf16(source), nullptr, 1, create_fail_if_missing, open_source, nullptr,
                             nullptr);
  return hr;
}

std::string hinf_first(const ads::object_t& o, const char* name) {
  ads::values_t v;
  if (o->get(name, &v) < 0 || v.empty()) return {};
  return v.front();
}

void hinf_attr(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  plat::append_xml_attribute(out, value);
  out += '"';
}

// The object's attributes as the record's, empty when it has none.
void hinf_copy(std::string& out, const ads::object_t& o, std::initializer_list<const char*> names) {
  for (const char* n : names) hinf_attr(out, n, o ? hinf_first(o, n) : std::string());
}

ads::object_t hinf_bind(const std::string& dn) {
  ads::object_t o;
  if (ads::open_object("LDAP://" + dn, nullptr, nullptr, ads::ADS_SECURE_AUTHENTICATION, &o) < 0) return nullptr;
  return o;
}

// The computer object of the server's host, found in the default naming context.
ads::object_t hinf_computer(const std::string& server) {
  ads::object_t root;
  if (ads::open_object("LDAP://RootDSE", nullptr, nullptr, ads::ADS_SECURE_AUTHENTICATION, &root) < 0) return nullptr;
  ads::object_t domain = hinf_bind(hinf_first(root, "defaultNamingContext"));
  if (!domain) return nullptr;
  std::vector<ads::row_s> rows;
  if (domain->search("(&(objectClass=computer)(cn=" + ads::escape_filter_value(server) + "))", {"distinguishedName"},
                     &rows) < 0 ||
      rows.empty())
    return nullptr;
  return hinf_bind(rows.front().dn);
}

struct hinf_group_s {
  std::string dn, name;
  std::vector<store_state_s> stores;
};

bool hinf_groups(const std::string& server, std::string* server_dn, std::vector<hinf_group_s>* out,
                 std::string* why) {
  std::unique_ptr<exchange_server_c> s;
  hresult_t hr = exchange_server_c::create(&s);
  if (hr >= 0) hr = hinf_open(*s, server);
  std::vector<std::u16string> groups;
  if (hr >= 0) hr = s->get_StorageGroups(&groups);
  if (hr < 0) {
    *why = hinf_hr("Exchange server not found:", server, hr);
    return false;
  }
  *server_dn = s->dn();
  for (const std::u16string& g16 : groups) {
    hinf_group_s g;
    g.dn = plat::utf16_to_utf8(g16);
    std::unique_ptr<storage_group_c> group;
    std::u16string name;
    std::vector<std::u16string> mailbox, pub;
    hr = storage_group_c::create(&group);
    if (hr >= 0) hr = hinf_open(*group, g.dn);
    if (hr >= 0) hr = group->get_Name(&name);
    if (hr >= 0) hr = group->get_MailboxStoreDBs(&mailbox);
    if (hr >= 0) hr = group->get_PublicStoreDBs(&pub);
    if (hr < 0) {
      *why = hinf_hr("Unable to open storage group", g.dn, hr);
      return false;
    }
    g.name = plat::utf16_to_utf8(name);
    for (const bool is_public : {false, true})
      for (const std::u16string& d16 : is_public ? pub : mailbox) {
        store_state_s st;
        st.dn = plat::utf16_to_utf8(d16);
        st.public_store = is_public;
        std::unique_ptr<store_c> store;
        std::u16string sname;
        hr = store_c::create(is_public, &store);
        if (hr >= 0) hr = hinf_open(*store, st.dn);
        if (hr >= 0) hr = store->get_Name(&sname);
        if (hr >= 0) hr = store->get_Status(&st.status);
        if (hr < 0) {
          *why = hinf_hr("Unable to open database", st.dn, hr);
          return false;
        }
        st.name = plat::utf16_to_utf8(sname);
        g.stores.push_back(std::move(st));
      }
    out->push_back(std::move(g));
  }
  return true;
}

// The text between the quotes of attribute name in the tag text, unescaped.
bool hinf_tag_attr(const std::string& tag, const char* name, std::string* value) {
  const std::string key = std::string(" ") + name + "=\"";
  const size_t at = tag.find(key);
  if (at == std::string::npos) return false;
  const size_t start = at + key.size(), end = tag.find('"', start);
  if (end == std::string::npos) return false;
  return plat::xml_attribute_text(std::string_view(tag).substr(start, end - start), value);
}

}  // namespace

bool server_stores(const std::string& server, const std::string* group, bool exclude_public,
                   std::vector<store_state_s>* out, std::string* why) {
  std::string dn;
  std::vector<hinf_group_s> groups;
  if (!hinf_groups(server, &dn, &groups, why)) return false;
  bool found = !group;
  for (hinf_group_s& g : groups) {
    if (group && strcasecmp(g.name.c_str(), group->c_str()) != 0) continue;
    found = true;
    for (store_state_s& s : g.stores)
      if (!(exclude_public && s.public_store)) out->push_back(std::move(s));
  }
  if (!found) *why = "Storage group not found: " + *group;
  return found;
}

bool mount_stores(const std::vector<store_state_s>& stores, bool mount, std::string* why) {
  for (const store_state_s& s : stores) {
    std::unique_ptr<store_c> store;
    hresult_t hr = store_c::create(s.public_store, &store);
    if (hr >= 0) hr = hinf_open(*store, s.dn);
    if (hr >= 0) hr = mount ? store->Mount(0) : store->Dismount(0);
    if (hr < 0) {
      *why = hinf_hr(mount ? "Unable to mount database" : "Unable to dismount database", s.name, hr);
      return false;
    }
  }
  return true;
}

bool adjust_db(const std::string& source, const std::string& source_name, const std::string& target,
               const std::string& target_name, bool public_store, std::string* why) {
  for (const auto& [server, name] : {std::pair{&source, &source_name}, std::pair{&target, &target_name}}) {
    std::vector<store_state_s> stores;
    if (!server_stores(*server, nullptr, false, &stores, why)) return false;
    bool found = false;
    for (const store_state_s& s : stores)
      found = found || (s.public_store == public_store && strcasecmp(s.name.c_str(), name->c_str()) == 0);
    if (!found) {
      *why = "Database not found: " + *name;
      return false;
    }
  }
  return true;
}

bool info_xml(const std::string& server, bool exclude_public, std::string* xml, std::string* why) {
  std::string server_dn;
  std::vector<hinf_group_s> groups;
  if (!hinf_groups(server, &server_dn, &groups, why)) return false;
  const ads::object_t srv = hinf_bind(server_dn), computer = hinf_computer(server);
  std::string& x = *xml;
  // No declaration: the engine loads the element alone.
  x = "<Exchange_server_information>\n <exchange_computer_properties";
  const std::string host = computer ? hinf_first(computer, "dNSHostName") : std::string();
  const size_t dot = host.find('.');
  hinf_attr(x, "dns_domain_name", dot == std::string::npos ? std::string() : host.substr(dot + 1));
  hinf_copy(x, computer, {"dNSHostName", "operatingSystem", "operatingSystemServicePack", "operatingSystemVersion"});
  x += " computer_type=\"0\"/>\n <exchange_server_properties";
  hinf_attr(x, "cn_name", server);
  hinf_attr(x, "distinguishedName", server_dn);
  hinf_copy(x, srv, {"msExchDataPath", "serialNumber"});
  hinf_attr(x, "Edition", "");
  hinf_copy(x, srv, {"legacyExchangeDN", "msExchInstallPath"});
  for (const char* n : {"owa_internal_url", "owa_external_url", "exch_site_name"}) hinf_attr(x, n, "");
  x += " nlb_mode=\"0\"/>\n <oab_list/>\n <rus_list/>\n"
       " <MTA_properties msExchMTADatabasePath=\"\" MTA_name=\"\" MTA_distinguishedName=\"\"/>\n"
       " <security_attributes local=\"1\" foreign=\"0\"/>\n <ccr_cluster ccr_cluster_val=\"0\"/>\n"
       " <services_list/>\n <additional_services_list/>\n <InformationStore name=\"InformationStore\">\n"
       "  <storage_group_list>\n";
  for (const hinf_group_s& g : groups) {
    const ads::object_t o = hinf_bind(g.dn);
    x += "   <storage_group";
    hinf_attr(x, "cn_name", g.name);
    hinf_attr(x, "distinguishedName", g.dn);
    hinf_copy(x, o, {"msExchESEParamLogFilePath", "msExchESEParamSystemPath", "msExchESEParamBaseName",
                     "msExchESEParamCircularLog", "msExchESEParamLogFileSize",
                     "msExchESEParamZeroDatabaseDuringBackup"});
    x += " foreign_in_replist=\"0\">\n    <mdbs_list>\n";
    for (const store_state_s& s : g.stores) {
      if (exclude_public && s.public_store) continue;
      const ads::object_t d = hinf_bind(s.dn);
      x += "     <database_mdb";
      hinf_attr(x, "cn_name", s.name);
      hinf_attr(x, "distinguishedName", s.dn);
      hinf_copy(x, d, {"msExchEDBFile", "msExchSLVFile", "msExchOwningPFTree", "legacyExchangeDN",
                       "msExchHomePublicMDB"});
      hinf_attr(x, "private_mdb", s.public_store ? "0" : "1");
      hinf_attr(x, "users_count", "0");
      hinf_attr(x, "is_mount", s.status == 0 ? "1" : "0");
      x += "/>\n";
    }
    x += "    </mdbs_list>\n   </storage_group>\n";
  }
  x += "  </storage_group_list>\n </InformationStore>\n <exchange_servers_properties>\n  <srv_name";
  hinf_attr(x, "srv_name", server);
  hinf_attr(x, "DataPath", srv ? hinf_first(srv, "msExchDataPath") : std::string());
  x += ">\n   <exchange_server_properties OrganizationalUnit=\"\" IsHubTransportServer=\"0\""
       " IsClientAccessServer=\"0\"";
  hinf_attr(x, "IsMailboxServer", groups.empty() ? "0" : "1");
  x += " IsDAGMember=\"0\"/>\n  </srv_name>\n </exchange_servers_properties>\n"
       " <vq_helper is_domain_admin=\"1\"/>\n</Exchange_server_information>\n";
  return true;
}

bool apply_config(const std::string& server, const std::string& path, std::string* why) {
  std::string doc;
  if (!read_plain_file(path, hinf_max_config_bytes, &doc)) {
    *why = "Unable to read " + path;
    return false;
  }
  if (doc.find("<migration_doc_root") == std::string::npos) {
    *why = "Not a migration document: " + path;
    return false;
  }
  std::vector<store_state_s> stores, removed;
  if (!server_stores(server, nullptr, false, &stores, why)) return false;
  // The stores to remove: a "migration_mdb_info" in state 1 below its "database_mdb".
  std::string dn;
  for (size_t at = doc.find('<'); at != std::string::npos; at = doc.find('<', at + 1)) {
    const size_t end = doc.find('>', at);
    if (end == std::string::npos) break;
    const std::string tag = doc.substr(at, end - at);
    std::string state;
    if (tag.rfind("<database_mdb ", 0) == 0) {
      if (!hinf_tag_attr(tag, "distinguishedName", &dn)) dn.clear();
    } else if (tag.rfind("<migration_mdb_info ", 0) == 0 && hinf_tag_attr(tag, "migration_mdb_state", &state) &&
               state == "1") {
      for (const store_state_s& s : stores)
        if (strcasecmp(s.dn.c_str(), dn.c_str()) == 0) removed.push_back(s);
    }
  }
  if (!mount_stores(removed, false, why)) return false;
  if (!write_own_file(path, doc)) {
    *why = "Unable to write " + path;
    return false;
  }
  return true;
}

}  // namespace exstore::helper
