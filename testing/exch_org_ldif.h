// Exchange organisations as LDIF for the private directory (slapd_fixture.h,
// domain corp.example): the configuration naming context, one organisation
// "First Organization" with an administrative group, and the servers, storage
// groups, stores or databases a test adds.
//
//   exch_org_ldif_c org;
//   org.server("EXCH1", "Version 6.5 (Build 7638.2)", {"ncacn_ip_tcp:exch1.corp.example"});
//   org.storage_group("EXCH1", "First Storage Group", "E00", "D:\\Logs");
//   ASSERT_TRUE(s_dir->reset(org.text()));
#pragma once
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "slapd_fixture.h"

// Builds one LDIF text, entry by entry, in the order the methods are called. The static functions
// compose distinguished names by nesting each in its parent's, and the adding methods use those
// same functions, so entries and references to them agree. Whatever is added goes through entry(),
// the one writer of _text. LDAP wants a parent to exist before its child, so call server(),
// information_store(), storage_group() and store() in that order, and databases_container() before
// database(); no method checks this.
class exch_org_ldif_c {
 public:
  // A list of pairs, not a map: a name may repeat for an attribute with several values, and the
  // order is kept in the text.
  typedef std::vector<std::pair<std::string, std::string>> attrs_t;

  static constexpr const char* base = "DC=corp,DC=example";
  static std::string config() { return std::string("CN=Configuration,") + base; }
  static std::string org() { return "CN=First Organization,CN=Microsoft Exchange,CN=Services," + config(); }
  static std::string admin_group() { return "CN=First Administrative Group,CN=Administrative Groups," + org(); }
  // Names go into the DN as given, so a comma inside one must arrive already escaped with a
  // backslash; first_value() takes the escape off again for the cn.
  static std::string server_dn(const std::string& name) { return "CN=" + name + ",CN=Servers," + admin_group(); }
  static std::string info_store(const std::string& server) { return "CN=InformationStore," + server_dn(server); }
  static std::string group_dn(const std::string& server, const std::string& group) {
    return "CN=" + group + "," + info_store(server);
  }
  static std::string databases() { return "CN=Databases," + admin_group(); }
  static std::string computer_dn(const std::string& name) {
    return "CN=" + name + ",CN=Computers," + std::string(base);
  }

  // Writes each ancestor before what hangs below it. The InformationStore of a server and the
  // Databases container are not made here, and neither is the entry of the base itself.
  exch_org_ldif_c() {
    container(config());
    container("CN=Services," + config());
    container("CN=Microsoft Exchange,CN=Services," + config());
    entry(org(), "msExchOrganizationContainer", {});
    container("CN=Administrative Groups," + org());
    entry(admin_group(), "msExchAdminGroup", {});
    container("CN=Servers," + admin_group());
    container("CN=Computers," + std::string(base));
  }

  // Any entry; its cn is the value of its first relative name.
  void entry(const std::string& dn, std::initializer_list<const char*> classes, const attrs_t& attrs) {
    _text += "dn: " + dn + "\n";
    for (const char* c : classes) _text += std::string("objectClass: ") + c + "\n";
    // LDAP expects the naming attribute among the entry's own attributes, so the cn is derived
    // from the DN and callers need not pass it.
    _text += "cn: " + first_value(dn) + "\n";
    // A colon in the name marks a pair from binary(): its value is already the complete line and
    // is written alone. Any other pair becomes "name: value", with no encoding of the value.
    for (const auto& [name, value] : attrs)
      _text += name.find(':') == std::string::npos ? name + ": " + value + "\n" : value + "\n";
    // The empty line ends the record; without it the next "dn:" would run into this entry.
    _text += "\n";
  }
  void entry(const std::string& dn, const char* cls, const attrs_t& attrs) { entry(dn, {cls}, attrs); }
  void container(const std::string& dn) { entry(dn, "container", {}); }
  // An attribute written as "objectGUID::" base64 (name "objectGUID:").
  static std::pair<std::string, std::string> binary(const std::string& name, const std::string& bytes) {
    return {name + ":", slapd_server_c::ldif_binary(name, bytes)};
  }

  void server(const std::string& name, const std::string& serial, const std::vector<std::string>& addresses,
              const attrs_t& more = {}) {
    attrs_t a = {{"serialNumber", serial},
                 {"msExchDataPath", "C:\\Exchsrvr\\mdbdata"},
                 {"msExchInstallPath", "C:\\Exchsrvr"},
                 {"legacyExchangeDN", "/o=First Organization/ou=First Administrative Group/cn=Configuration/cn=Servers/cn=" + name}};
    // One line per address makes a multi-valued attribute; an empty list leaves networkAddress
    // out.
    for (const std::string& address : addresses) a.emplace_back("networkAddress", address);
    // The extra attributes are added, not substituted: a "serialNumber" in more gives a second
    // value beside the first. The other methods with a more parameter do the same.
    a.insert(a.end(), more.begin(), more.end());
    entry(server_dn(name), "msExchExchangeServer", a);
  }
  void information_store(const std::string& server) { entry(info_store(server), "msExchInformationStore", {}); }
  // The system path is derived from logs: "D:\Logs" gives "D:\Logs\sys".
  void storage_group(const std::string& server, const std::string& group, const std::string& prefix,
                     const std::string& logs, const attrs_t& more = {}) {
    attrs_t a = {{"msExchESEParamBaseName", prefix},
                 {"msExchESEParamLogFilePath", logs},
                 {"msExchESEParamSystemPath", logs + "\\sys"},
                 {"msExchESEParamCircularLog", "0"},
                 {"msExchESEParamLogFileSize", "5120"},
                 {"msExchESEParamZeroDatabaseDuringBackup", "1"}};
    a.insert(a.end(), more.begin(), more.end());
    entry(group_dn(server, group), "msExchStorageGroup", a);
  }
  // A mailbox (private) or public store of a storage group.
  void store(const std::string& server, const std::string& group, const std::string& name, bool mailbox,
             const std::string& edb, const attrs_t& more = {}) {
    // The owner is the DN that server() writes for the same name, so the reference resolves once
    // that server has been added.
    attrs_t a = {{"msExchEDBFile", edb}, {"msExchOwningServer", server_dn(server)}};
    a.insert(a.end(), more.begin(), more.end());
    entry("CN=" + name + "," + group_dn(server, group), mailbox ? "msExchPrivateMDB" : "msExchPublicMDB", a);
  }
  // A database of the 2010 container, its log settings its own.
  void database(const std::string& name, bool mailbox, const std::string& prefix, const std::string& owner_dn,
                const std::string& edb, const attrs_t& more = {}) {
    attrs_t a = {{"msExchESEParamBaseName", prefix},
                 {"msExchESEParamLogFilePath", "E:\\" + name + "\\Logs"},
                 {"msExchESEParamSystemPath", "E:\\" + name},
                 {"msExchESEParamCircularLog", "0"},
                 {"msExchESEParamLogFileSize", "1024"},
                 {"msExchESEParamZeroDatabaseDuringBackup", "0"},
                 {"msExchEDBFile", edb}};
    // An empty owner leaves the attribute out instead of writing one without a value.
    if (!owner_dn.empty()) a.emplace_back("msExchOwningServer", owner_dn);
    a.insert(a.end(), more.begin(), more.end());
    entry("CN=" + name + "," + databases(), mailbox ? "msExchPrivateMDB" : "msExchPublicMDB", a);
  }
  void databases_container() { entry(databases(), "msExchMDBContainer", {}); }
  // Machine account names end in a dollar sign, so "EXCH1" gets "EXCH1$". The service pack and
  // version stay the same whatever os says.
  void computer(const std::string& name, const std::string& os) {
    entry(computer_dn(name), "computer",
          {{"sAMAccountName", name + "$"}, {"operatingSystem", os}, {"operatingSystemServicePack", "Service Pack 2"},
           {"operatingSystemVersion", "5.2 (3790)"}});
  }

  // The reference follows the object: entries added later show up in it, so copy the string to
  // keep an earlier state.
  const std::string& text() const { return _text; }

 private:
  // Reads from the first "=" to the first unescaped comma and drops the escaping backslash:
  // "CN=A\,B,CN=Servers" gives "A,B". Without any "=" find() returns npos, npos + 1 wraps to 0,
  // and reading starts at the beginning.
  static std::string first_value(const std::string& dn) {
    std::string v;
    for (size_t i = dn.find('=') + 1; i < dn.size(); ++i) {
      if (dn[i] == '\\' && i + 1 < dn.size()) {
        v += dn[++i];
        continue;
      }
      if (dn[i] == ',') break;
      v += dn[i];
    }
    return v;
  }
  std::string _text;
};
