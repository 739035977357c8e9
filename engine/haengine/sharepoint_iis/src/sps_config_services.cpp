// The SharePoint services a server's role asks for, started or stopped with
// stsadm; the Office search settings from the registry; the shared service
// providers whose index server is a given server; the services record's XML.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/deploy_secret.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"
#include "utl/xml_chars.h"
#include "utl/xml_document.h"

namespace {

constexpr const char* sps_svc_excel_type =
    "Microsoft.Office.Excel.Server.ExcelServerSharedWebService, Microsoft.Office.Excel.Server, Version = 12.0.0.0, "
    "Culture = neutral, PublicKeyToken = 71e9bce111e9429c";
constexpr const char* sps_svc_balancer_type =
    "Microsoft.Office.Server.Conversions.LoadBalancerService, Microsoft.Office.Server.Conversions, "
    "Version=12.0.0.0, Culture=neutral, PublicKeyToken=71e9bce111e9429c";
constexpr const char* sps_svc_launcher_type =
    "Microsoft.Office.Server.Conversions.LauncherService, Microsoft.Office.Server.Conversions, Version=12.0.0.0, "
    "Culture=neutral, PublicKeyToken=71e9bce111e9429c";
// Largest enumssp answer read.
constexpr size_t sps_svc_max_answer = 4u << 20;

std::string sps_svc_oskey(int32_t version) {
  return std::string("SOFTWARE\\Microsoft\\Office Server\\") + (version == 1 ? "12.0" : "14.0");
}

uint32_t sps_svc_dword(const std::string& key, const char* name) {
  plat::hkey_t k = nullptr;
  const std::u16string sub = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name);
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub.c_str(), plat::KEY_QUERY_VALUE, &k) != 0) return 0;
  uint32_t type = 0, value = 0, size = sizeof value;
  const bool ok = plat::reg_query_value(k, n.c_str(), &type, &value, &size) == 0 && type == plat::REG_DWORD;
  plat::reg_close_key(k);
  return ok ? value : 0;
}

// "%NAME%" references replaced by the environment's values; unknown ones stay.
std::string sps_svc_expand(const std::string& s) {
  std::string out;
  size_t at = 0;
  while (at < s.size()) {
    const size_t open = s.find('%', at);
    const size_t close = open == std::string::npos ? std::string::npos : s.find('%', open + 1);
    if (close == std::string::npos) break;
    const std::string name = s.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    out += s.substr(at, open - at);
    out += value ? std::string(value) : s.substr(open, close - open + 1);
    at = close + 1;
  }
  return out + s.substr(std::min(at, s.size()));
}

const char* sps_svc_action(bool start) { return start ? "start" : "stop"; }

}  // namespace

bool sps_config_c::_configure_spwebservice(bool start, utl_stream_c& err) {
  ZKTR_ENTRY("sps_config_c::_configure_spwebservice");
  err.truncate(0);
  return _run_stsadm({"-o", "provisionservice", "-action", sps_svc_action(start), "-servicetype", "SPWebService"},
                     false, &err);
}

bool sps_config_c::_configure_excel_calc(bool start, utl_stream_c& err) {
  return _run_stsadm(
      {"-o", "provisionservice", "-action", sps_svc_action(start), "-servicetype", sps_svc_excel_type}, false, &err);
}

bool sps_config_c::_configure_doc_loadbalancer(bool start, utl_stream_c& err) {
  return _run_stsadm({"-o", "provisionservice", "-action", sps_svc_action(start), "-servicetype",
                      sps_svc_balancer_type, "-servicename", "DCLoadBalancer"},
                     false, &err);
}

bool sps_config_c::_configure_doc_launcher(bool start, utl_stream_c& err) {
  return _run_stsadm({"-o", "provisionservice", "-action", sps_svc_action(start), "-servicetype",
                      sps_svc_launcher_type, "-servicename", "DCLauncher"},
                     false, &err);
}

bool sps_config_c::_configure_spsearch(bool start, const sps_spsearch_config_s& c, utl_stream_c& err) {
  ZKTR_ENTRY("sps_config_c::_configure_spsearch");
  if (!start) {
    ZKTR_PRINT(TR_DEBUG, "Stop SPSearch service ...\n");
    return _run_stsadm({"-o", "spsearch", "-action", "stop", "-f"}, true, &err);
  }
  ZKTR_PRINT(TR_DEBUG, "Start SPSearch service ... CNT_DB [%s], DB_SRV [%s], SRV_USER [%s], CNT_USER [%s]...\n",
             c.search_db.c_str(), c.db_server.c_str(), c.service_user.c_str(), c.cnt_db_user.c_str());
  std::vector<const char*> a = {"-o", "spsearch", "-action", "start", "-farmserviceaccount", c.service_user.c_str()};
  if (!c.service_pwd.empty()) a.insert(a.end(), {"-farmservicepassword", c.service_pwd.c_str()});
  a.insert(a.end(), {"-farmcontentaccessaccount", c.cnt_db_user.c_str()});
  if (!c.cnt_db_pwd.empty()) a.insert(a.end(), {"-farmcontentaccesspassword", c.cnt_db_pwd.c_str()});
  a.insert(a.end(), {"-databaseserver", c.db_server.c_str(), "-databasename", c.search_db.c_str()});
  _secrets = {c.service_pwd, c.cnt_db_pwd};
  return _run_stsadm(a, true, &err);
}

bool sps_config_c::_configure_osearch(bool start, const sps_osearch_config_s& c, utl_stream_c& err) {
  ZKTR_ENTRY("sps_config_c::_configure_osearch");
  if (!start) {
    ZKTR_PRINT(TR_DEBUG, "Stop OSearch service ...\n");
    return _run_stsadm({"-o", "osearch", "-action", "stop", "-f"}, true, &err);
  }
  const char* role = c.role == 0 ? "Index" : c.role == 1 ? "Query" : "IndexQuery";
  std::vector<const char*> a = {"-o", "osearch", "-action", "start", "-role", role,
                                "-farmcontactemail", c.contact_mail.c_str()};
  if (c.role == 0 || c.role == 2)
    a.insert(a.end(), {"-farmperformancelevel",
                       c.perf_level == 1 ? "Reduced" : c.perf_level == 5 ? "Maximum" : "PartlyReduced"});
  a.insert(a.end(), {"-farmserviceaccount", c.service_user.c_str()});
  if (!c.service_pwd.empty()) a.insert(a.end(), {"-farmservicepassword", c.service_pwd.c_str()});
  ZKTR_PRINT(TR_DEBUG, "Start OSearch service (role: %s) with user [%s]...\n", role, c.service_user.c_str());
  _secrets = {c.service_pwd};
  const bool first = _run_stsadm(a, true, &err);
  if (c.role != 1 || c.index_location.empty() || !first) return first;
  std::string location = c.index_location;
  std::replace(location.begin(), location.end(), '/', '\\');
  return _run_stsadm({"-o", "osearch", "-action", "start", "-role", "Query", "-propagationlocation", location.c_str()},
                     false, &err);
}

bool sps_config_c::update_SPWebServices(utl_stream_c& err) {
  ZKTR_ENTRY("sps_config_c::update_SPWebServices");
  err.truncate(0);
  if (_configure_spwebservice(false, err) && _configure_spwebservice(true, err)) return true;
  ZKTR_PRINT(TR_ERROR, "Unable to restart SP Web Application.\n");
  return false;
}

bool sps_config_c::configure_service(const sps_services_config_s& config, ptr_string_list_c& messages) {
  ZKTR_ENTRY("sps_config_c::configure_service");
  remove_sps_config_cache();
  utl_stream_c e;
  bool ok = true;
  auto failed = [&](bool start, const char* service) {
    message_c m(start ? "ER00700" : "ER00701");
    m << service;
    messages.append(m.text(), string_list_c::marker);
    ok = false;
  };
  const int32_t mark = config.role_mark;
  const bool web = (mark & service_web) != 0;
  if (!_configure_spwebservice(web, e)) {
    ZKTR_PRINT(TR_ERROR, "Unable to [%s] SP Web Application.\n", sps_svc_action(web));
    failed(web, "Windows SharePoint Services Web Application");
  }
  const bool wfe = is_wfe();
  if (!wfe) {
    const bool search = (mark & (service_osearch_index | service_osearch_query)) != 0;
    if (!_configure_osearch(search, config.osearch, e)) failed(search, "Office SharePoint Search Server");
  }
  ZKTR_PRINT(TR_DEBUG, " Stop SPSearch locally to flush all previous configured data.[%s]\n", "N");
  if ((mark & service_spsearch) && !_configure_spsearch(true, config.spsearch, e)) {
    ZKTR_PRINT(TR_DEBUG, " Start SPSearch locally failed: %s\n", e.c_str() ? e.c_str() : "");
    failed(true, "Windows SharePoint Services Search");
  }
  bool premium = false;
  if (query_office_server_premium(premium) && premium) {
    const bool excel = (mark & service_excel) != 0;
    if (!_configure_excel_calc(excel, e)) failed(excel, "Excel Calculation Services");
  }
  if (!wfe) {
    const bool balancer = (mark & service_doc_loadbalancer) != 0;
    if (!_configure_doc_loadbalancer(balancer, e)) failed(balancer, "Document Conversions Load Balancer Service");
    const bool launcher = (mark & service_doc_launcher) != 0;
    if (!_configure_doc_launcher(launcher, e)) failed(launcher, "Document Conversions Launcher Service");
  }
  return ok;
}

bool sps_config_c::query_osearch_config(sps_osearch_config_s& c) {
  const std::string global = sps_svc_oskey(_version) + "\\Search\\Global";
  const std::string gathering = global + "\\Gathering Manager";
  const uint32_t index = sps_svc_dword(global, "Index"), query = sps_svc_dword(global, "Query");
  c.role = index == 1 && query != 1 ? 0 : query == 1 && index != 1 ? 1 : 2;
  const uint32_t perf = sps_svc_dword(gathering, "PerformanceLevel");
  c.perf_level = perf == 1 ? 1 : perf == 5 ? 5 : 3;
  sps_registry_text(gathering, "DefaultApplicationsPath", c.index_location);
  c.index_location = sps_svc_expand(c.index_location);
  sps_registry_text(gathering, "EmailAddress", c.contact_mail);
  if (c.contact_mail.find('@') == std::string::npos) c.contact_mail = osearch_contact_placeholder;
  sps_registry_text("SYSTEM\\CurrentControlSet\\Services\\OSearch", "ObjectName", c.service_user);
  if (c.service_user.empty()) c.service_user = "NT AUTHORITY\\LocalService";
  return true;
}

bool sps_parse_ssp_list(const std::string& text, const std::string& server, std::vector<std::string>& out) {
  if (text.size() > sps_svc_max_answer) return false;
  std::string upper = text;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  if (upper.find("<SSPS>") == std::string::npos || upper.find("</SSPS>") == std::string::npos) return true;
  xml_document_c doc;
  const std::string xml = "<?xml version=\"1.0\" ?>" + text;
  if (!doc.load_from_str(xml.c_str(), true, true) || !doc.root()) return false;
  const xml_node_c* root = doc.root();
  if (!root->name() || strcasecmp(root->name(), "Ssps") != 0) return true;
  for (xml_node_c* ssp = root->first_child_node(); ssp; ssp = ssp->next_sibling_node()) {
    if (ssp->kind() != xml_node_c::kind_element || !ssp->name() || strcasecmp(ssp->name(), "Ssp") != 0) continue;
    const char* name = ssp->get_attribute("Name");
    std::string index;
    for (xml_node_c* c = ssp->first_child_node(); c; c = c->next_sibling_node()) {
      const char* s = c->name() && strcmp(c->name(), "IndexServer") == 0 ? c->get_attribute("Server") : nullptr;
      if (s) {
        index = s;
        break;
      }
    }
    if (name && !index.empty() && strcasecmp(index.c_str(), server.c_str()) == 0) out.push_back(name);
  }
  return true;
}

bool sps_config_c::change_ssp_index_server(const std::string& server, std::vector<std::string>& ssps) {
  ZKTR_ENTRY("sps_config_c::change_ssp_index_server");
  exec_c run(_stsadm_path.c_str());
  exec_c::quoted_args_c line(_stsadm_path.c_str());
  for (const char* a : {"-o", "enumssp", "-all"}) line.add_argument(a, false);
  run.set_trace_args(true);
  if (!_execute_and_wait(run, line, tool_wait_seconds, nullptr)) return false;
  ptr_list_ct<utl_stream_c> out, err;
  if (!run.get_output(&out, &err)) {
    out.remove_all();
    err.remove_all();
    return false;
  }
  err.remove_all();
  std::string text;
  for (utl_stream_c* l = out.first(); l; l = out.next(l)) {
    if (!text.empty()) text += "\n";
    text += l->c_str() ? l->c_str() : "";
    if (text.size() > sps_svc_max_answer) break;
  }
  out.remove_all();
  if (!sps_parse_ssp_list(text, server, ssps)) {
    ZKTR_PRINT(TR_ERROR, "The list of shared service providers cannot be read\n");
    return false;
  }
  return true;
}

bool sps_config_c::_change_ssp_index_server(const std::string& title, const std::string& index_server,
                                            utl_stream_c& err) {
  ZKTR_ENTRY("sps_config_c::_change_ssp_index_server");
  // Both come from the farm: neither may turn into another option.
  if (!sps_safe_tool_arg(title) || !sps_safe_tool_arg(index_server)) {
    err.truncate(0);
    err << "The shared service provider's title or index server cannot be given to stsadm";
    return false;
  }
  const std::vector<const char*> a = {"-o", "editssp", "-title", title.c_str(), "-indexserver", index_server.c_str()};
  if (_run_stsadm(a, false, &err)) return true;
  if (!remove_sps_config_cache()) return false;
  return _run_stsadm(a, false, &err);
}

bool sps_seal_secret(const std::string& clear, std::string& out) {
  out.clear();
  if (clear.empty()) return true;
  unsigned char key[plat::protected_value_key_size];
  if (!plat::protected_value_first_key(key)) return false;
  utl_stream_c sealed;
  const bool ok = utl_stream_c(clear.c_str(), clear.size()).encrypt_to_base64(sealed, key);
  std::memset(key, 0, sizeof key);
  if (ok) out = sealed.c_str() ? sealed.c_str() : "";
  return ok;
}

bool sps_unseal_secret(const char* sealed, std::string& out) {
  out.clear();
  if (!sealed || !*sealed) return true;
  if (std::strlen(sealed) > 2 * sps_services_config_s::max_text) return false;
  unsigned char key[plat::protected_value_key_size];
  if (!plat::protected_value_first_key(key)) return false;
  utl_stream_c clear;
  const bool ok = utl_stream_c(sealed, std::strlen(sealed)).decrypt_from_base64(clear, key);
  std::memset(key, 0, sizeof key);
  if (ok) out = clear.c_str() ? clear.c_str() : "";
  return ok;
}

namespace {

bool sps_svc_seal(const std::string& clear, std::string& out) { return sps_seal_secret(clear, out); }
bool sps_svc_unseal(const char* sealed, std::string& out) { return sps_unseal_secret(sealed, out); }

// Escaped as the document reader that reads the record back decodes.
void sps_svc_attr(std::string& out, const char* name, const std::string& value) {
  xml_special_characters_c escape;
  const char* text = escape.translate_to_xml(value.c_str(), true);
  out += " ";
  out += name;
  out += "=\"";
  out += text ? text : "";
  out += "\"";
}

bool sps_svc_text(const xml_node_c* n, const char* name, std::string& out) {
  const char* v = n->get_attribute(name);
  out = v ? v : "";
  return out.size() <= sps_services_config_s::max_text;
}

bool sps_svc_number(const xml_node_c* n, const char* name, int32_t& out) {
  const char* v = n->get_attribute(name);
  if (!v || !*v) return out = 0, true;
  char* end = nullptr;
  errno = 0;
  const long long x = std::strtoll(v, &end, 0);
  if (errno != 0 || *end != '\0' || x < INT32_MIN || x > INT32_MAX) return false;
  out = int32_t(x);
  return true;
}

}  // namespace

bool sps_services_config_s::to_xml(std::string& out) const {
  out.clear();
  std::string pwd, cnt_pwd, search_pwd;
  if (!sps_svc_seal(osearch.service_pwd, pwd) || !sps_svc_seal(spsearch.service_pwd, search_pwd) ||
      !sps_svc_seal(spsearch.cnt_db_pwd, cnt_pwd))
    return false;
  out = "<service";
  sps_svc_attr(out, "role_mark", std::to_string(role_mark));
  out += ">\n  <osearch";
  sps_svc_attr(out, "role", std::to_string(osearch.role));
  sps_svc_attr(out, "perf_level", std::to_string(osearch.perf_level));
  sps_svc_attr(out, "index_location", osearch.index_location);
  sps_svc_attr(out, "contact_mail", osearch.contact_mail);
  sps_svc_attr(out, "service_user", osearch.service_user);
  sps_svc_attr(out, "service_pwd", pwd);
  out += ">\n";
  for (const sps_query_component_s& q : osearch.query_components) {
    out += "    <query_component";
    sps_svc_attr(out, "name", q.name);
    sps_svc_attr(out, "app_name", q.app_name);
    sps_svc_attr(out, "app_display_name", q.app_display_name);
    out += "/>\n";
  }
  for (const std::string& s : osearch.ssps) {
    out += "    <ssp";
    sps_svc_attr(out, "name", s);
    out += "/>\n";
  }
  out += "  </osearch>\n  <spsearch";
  sps_svc_attr(out, "db_server", spsearch.db_server);
  sps_svc_attr(out, "search_db", spsearch.search_db);
  sps_svc_attr(out, "service_user", spsearch.service_user);
  sps_svc_attr(out, "service_pwd", search_pwd);
  sps_svc_attr(out, "cnt_db_user", spsearch.cnt_db_user);
  sps_svc_attr(out, "cnt_db_pwd", cnt_pwd);
  out += "/>\n</service>\n";
  return true;
}

bool sps_services_config_s::from_xml(const std::string& text) {
  *this = sps_services_config_s();
  sps_services_config_s r;
  xml_document_c doc;
  doc.set_quote_on_failure(false);
  if (text.size() > max_entries * 4 * max_text || !doc.load_from_str(text.c_str(), xml_declared(text.c_str()), true))
    return false;
  const xml_node_c* root = doc.root();
  if (!root || !root->name() || strcmp(root->name(), "service") != 0 || !sps_svc_number(root, "role_mark", r.role_mark))
    return false;
  size_t entries = 0;
  for (xml_node_c* n = root->first_child_node(); n; n = n->next_sibling_node()) {
    if (!n->name()) continue;
    if (strcmp(n->name(), "osearch") == 0) {
      sps_osearch_config_s& o = r.osearch;
      if (!sps_svc_number(n, "role", o.role) || !sps_svc_number(n, "perf_level", o.perf_level) ||
          !sps_svc_text(n, "index_location", o.index_location) || !sps_svc_text(n, "contact_mail", o.contact_mail) ||
          !sps_svc_text(n, "service_user", o.service_user) ||
          !sps_svc_unseal(n->get_attribute("service_pwd"), o.service_pwd))
        return false;
      for (xml_node_c* c = n->first_child_node(); c; c = c->next_sibling_node()) {
        if (!c->name()) continue;
        const bool component = strcmp(c->name(), "query_component") == 0, ssp = strcmp(c->name(), "ssp") == 0;
        if (!component && !ssp) continue;
        if (++entries > max_entries) return false;
        if (component) {
          sps_query_component_s q;
          if (!sps_svc_text(c, "name", q.name) || !sps_svc_text(c, "app_name", q.app_name) ||
              !sps_svc_text(c, "app_display_name", q.app_display_name))
            return false;
          o.query_components.push_back(std::move(q));
        } else {
          std::string s;
          if (!sps_svc_text(c, "name", s)) return false;
          o.ssps.push_back(std::move(s));
        }
      }
    } else if (strcmp(n->name(), "spsearch") == 0) {
      sps_spsearch_config_s& s = r.spsearch;
      if (!sps_svc_text(n, "db_server", s.db_server) || !sps_svc_text(n, "search_db", s.search_db) ||
          !sps_svc_text(n, "service_user", s.service_user) || !sps_svc_text(n, "cnt_db_user", s.cnt_db_user) ||
          !sps_svc_unseal(n->get_attribute("service_pwd"), s.service_pwd) ||
          !sps_svc_unseal(n->get_attribute("cnt_db_pwd"), s.cnt_db_pwd))
        return false;
    }
  }
  *this = std::move(r);
  return true;
}
