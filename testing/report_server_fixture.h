// Reporting Services instances in a host root's CIM repository, in the
// provider's layout: the root namespace's children ("v9", "RS_<name>"), the
// instance objects, the server and manager configuration settings, the URLs
// that "GetReportServerUrls" answers and an instance's key bytes.
#pragma once
#include <fstream>
#include <string>
#include <vector>

#include "platform/host_root.h"

namespace ha_test {

// One instance as a test describes it; v9 picks which of the two layouts rs_fixture_write gives
// it. The strings go into the XML as they are, so a value with markup characters must come already
// escaped.
struct rs_fixture_instance_s {
  std::string name;
  bool v9 = false;
  // v9: "ReportServerUrl"; v10: the "ReportServerWebService" URL (none when empty).
  std::string url;
  // server_site, manager_path and manager_site are written for a v9 instance only; for a v10 one
  // they are ignored.
  std::string db_server, db_name, config_path, server_site, manager_path, manager_site;
  std::string key;  // the key bytes; none when empty
};

inline const char* const rs_fixture_base = "/cim/root/microsoft/sqlserver/reportserver";

// The cast keeps a char above 0x7F from reaching tolower as a negative value, which is undefined.
inline std::string rs_fixture_lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An ofstream creates no folders, so the parents are made first; the path must hold a '/'. Binary
// mode keeps key bytes unchanged, and an existing file is replaced.
inline void rs_fixture_file(const std::string& path, const std::string& text) {
  plat::make_dirs(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string rs_fixture_prop(const char* name, const std::string& v) {
  return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"string\"><VALUE>" + v + "</VALUE></PROPERTY>";
}

// The same three classes serve every namespace written here; the flag only adds
// GetReportServerUrls to the instance class, which the v10 namespace has and v9 and the admin
// namespaces lack.
inline std::string rs_fixture_classes(bool v10_methods) {
  const std::string key =
      "<PROPERTY NAME=\"InstanceName\" TYPE=\"string\"><QUALIFIER NAME=\"key\" TYPE=\"boolean\"><VALUE>TRUE</VALUE>"
      "</QUALIFIER></PROPERTY>";
  // CIM-XML declares an array parameter with an element of its own, which KeyFile needs as a run
  // of uint8.
  auto in = [](const char* n, const char* t, bool array = false) {
    const std::string tag = array ? "PARAMETER.ARRAY" : "PARAMETER";
    return "<" + tag + " NAME=\"" + n + "\" TYPE=\"" + t +
           "\"><QUALIFIER NAME=\"In\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER></" + tag + ">";
  };
  std::string out = "<CIM><CLASS NAME=\"MSReportServer_Instance\">" + key;
  if (v10_methods) out += "<METHOD NAME=\"GetReportServerUrls\" TYPE=\"uint32\"></METHOD>";
  out += "</CLASS><CLASS NAME=\"MSReportServer_ConfigurationSetting\">" + key +
         "<METHOD NAME=\"BackupEncryptionKey\" TYPE=\"uint32\">" + in("Password", "string") +
         "</METHOD><METHOD NAME=\"RestoreEncryptionKey\" TYPE=\"uint32\">" + in("Password", "string") +
         in("KeyFile", "uint8", true) + in("Length", "sint32") +
         "</METHOD></CLASS><CLASS NAME=\"MSReportManager_ConfigurationSetting\">" + key + "</CLASS></CIM>";
  return out;
}

// Writes the instances under the current host root; extra_rs_names: "RS_"
// namespaces without an instance of their own. Beside a v9 instance, the v9
// namespace lists the v10 ones too.
inline void rs_fixture_write(const std::vector<rs_fixture_instance_s>& list,
                             const std::vector<std::string>& extra_rs_names = {}) {
  const std::string base = plat::host_root() + rs_fixture_base;
  std::string spaces = "<CIM>";
  // Lists a namespace under its given name but makes its folder in lower case: "RS_Foo" gets
  // rs_foo. An extra name therefore ends as a listed, empty folder.
  auto space = [&](const std::string& n) {
    spaces += "<INSTANCE CLASSNAME=\"__NAMESPACE\">" + rs_fixture_prop("Name", n) + "</INSTANCE>";
    plat::make_dirs(base + "/" + rs_fixture_lower(n));
  };
  bool v9 = false;
  std::string v9_instances = "<CIM>", v9_admin = "<CIM>";
  // Settled before the main loop, so that "v9" is listed once however many v9 instances there are.
  for (const auto& i : list) v9 = v9 || i.v9;
  if (v9) space("v9");
  for (const auto& n : extra_rs_names) space("RS_" + n);
  for (const auto& i : list) {
    const std::string setting = rs_fixture_prop("InstanceName", i.name) + rs_fixture_prop("DatabaseServerName", i.db_server) +
                                rs_fixture_prop("DatabaseName", i.db_name) + rs_fixture_prop("PathName", i.config_path);
    // All v9 instances share one folder, while a v10 instance "Foo" gets rs_foo/v10 to itself.
    const std::string dir = i.v9 ? base + "/v9" : base + "/rs_" + rs_fixture_lower(i.name) + "/v10";
    // The key file's name keeps the instance name's case, unlike the folders.
    if (!i.key.empty()) rs_fixture_file(dir + "/admin/keys/" + i.name + ".key", i.key);
    if (i.v9) {
      // Only collected here, because the v9 files hold all instances together and are written
      // after the loop.
      v9_instances += "<INSTANCE CLASSNAME=\"MSReportServer_Instance\">" + rs_fixture_prop("InstanceName", i.name) +
                      rs_fixture_prop("ReportServerUrl", i.url) + "</INSTANCE>";
      v9_admin += "<INSTANCE CLASSNAME=\"MSReportServer_ConfigurationSetting\">" + setting +
                  rs_fixture_prop("WebSite", i.server_site) + "</INSTANCE>" +
                  "<INSTANCE CLASSNAME=\"MSReportManager_ConfigurationSetting\">" + rs_fixture_prop("InstanceName", i.name) +
                  rs_fixture_prop("PathName", i.manager_path) + rs_fixture_prop("WebSite", i.manager_site) + "</INSTANCE>";
      continue;
    }
    // Beside a v9 namespace an instance of its own namespace is listed there too.
    v9_instances += "<INSTANCE CLASSNAME=\"MSReportServer_Instance\">" + rs_fixture_prop("InstanceName", i.name) + "</INSTANCE>";
    // A name also given in extra_rs_names would be listed twice.
    space("RS_" + i.name);
    rs_fixture_file(dir + "/classes.xml", rs_fixture_classes(true));
    rs_fixture_file(dir + "/instances.xml", "<CIM><INSTANCE CLASSNAME=\"MSReportServer_Instance\">" +
                                                rs_fixture_prop("InstanceName", i.name) + "</INSTANCE></CIM>");
    rs_fixture_file(dir + "/admin/classes.xml", rs_fixture_classes(false));
    rs_fixture_file(dir + "/admin/instances.xml",
                    "<CIM><INSTANCE CLASSNAME=\"MSReportServer_ConfigurationSetting\">" + setting + "</INSTANCE></CIM>");
    std::string urls = i.name + " ReportManager http://x/Reports\n";
    if (!i.url.empty()) urls += i.name + " ReportServerWebService " + i.url + "\n";
    rs_fixture_file(dir + "/report_server_urls.cfg", urls);
  }
  // Without a v9 instance the text collected for v9 is dropped.
  if (v9) {
    rs_fixture_file(base + "/v9/classes.xml", rs_fixture_classes(false));
    rs_fixture_file(base + "/v9/instances.xml", v9_instances + "</CIM>");
    rs_fixture_file(base + "/v9/admin/classes.xml", rs_fixture_classes(false));
    rs_fixture_file(base + "/v9/admin/instances.xml", v9_admin + "</CIM>");
  }
  // Written last, once every namespace has been added; an empty list still gives a valid
  // "<CIM></CIM>". Folders from an earlier call stay on disk but are no longer listed.
  rs_fixture_file(base + "/instances.xml", spaces + "</CIM>");
}

}  // namespace ha_test
