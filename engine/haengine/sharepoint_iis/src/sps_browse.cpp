// The farm through the farm link library's farm interface: servers and their
// roles, configuration data, the farm tree node by node, and the farm's
// changes during re-configuration.
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/utf.h"
#include "sps_farm_walk.h"
#include "sharepoint_iis/sps_com_plus.h"
#include "sharepoint_iis/sps_support.h"
#include "spfarm/spfarm.h"
#include "tlog/zktr.h"

namespace {

// The farm library speaks UTF-16 while the manager keeps UTF-8, so text is converted at each call
// across that border.
std::u16string sps_w(const std::string& s) { return plat::utf8_to_utf16(s); }
std::string sps_a(const std::u16string& s) { return plat::utf16_to_utf8(s); }

// A dotted IPv4 address's host name; any other text unchanged.
bool sps_name_of(const std::string& text, std::string& name) {
  sockaddr_in sa{};
  if (inet_pton(AF_INET, text.c_str(), &sa.sin_addr) != 1) {
    name = text;
    return true;
  }
  sa.sin_family = AF_INET;
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes an address without a name fail instead of coming back as digits. Digits
  // would be cut at their first dot in is_same_server, and two addresses sharing only their first
  // number would then look like one server.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return false;
  name = host;
  return true;
}

}  // namespace

// ---- nodes -------------------------------------------------------------------

bool sps_browse_node_c::is_database_type(int32_t type) {
  // For these types the server text may carry an instance after a backslash, which is_on_server
  // cuts off. A type missing from the list is compared with its full server text.
  switch (type) {
    case 201: case 206: case 304: case 401: case 402: case 403: case 404: case 405: case 407:
      return true;
    default:
      return false;
  }
}

bool sps_browse_node_c::is_on_server(const std::string& host) const {
  if (host.empty() || server.empty()) return false;
  // For a database node "SQL1\INST" becomes "SQL1". Without a backslash find gives npos, and
  // substr then keeps the whole text.
  const std::string s = is_database_type(type) ? server.substr(0, server.find('\\')) : server;
  return sps_browse_manager_c::is_same_server(s, host);
}

void sps_browse_node_c::free_strings() {
  // Swapping with a temporary hands the old buffer to it for release; clear() would normally keep
  // the capacity.
  for (std::string* s : {&path, &name, &info, &key, &location, &server}) std::string().swap(*s);
}

// Joins the parent's path and this key: parent "A\B" with key "C" gives "A\B\C". The parent's path
// must be ready first, as it is read and not computed here. An empty key leaves the path
// unchanged, and an empty parent path gives the key alone.
void sps_browse_node_c::compute_path() {
  if (key.empty()) return;
  std::string p;
  if (parent && !parent->path.empty()) p = parent->path + "\\";
  path = p + key;
}

// ---- the manager ----------------------------------------------------------------

sps_browse_manager_c::sps_browse_manager_c() : _loader(std::make_unique<FarmlinkLoader>()) {
  // Only version 2 asks for the 14 interface; 1 and also 0 ask for 12. The call's result is not
  // looked at here, because _checks tests _wrapper before each use.
  _loader->CreateSPSCOMWrapperInterface(get_sharepoint_version() == 2 ? 14 : 12, &_wrapper);
}

sps_browse_manager_c::~sps_browse_manager_c() {
  // Closing COM+ goes through the wrapper, so it must come before the release. The loader is a
  // member and is destroyed after this body, so it is still there for both steps.
  if (_com_plus_initialised) init_com_plus(false);
  if (_wrapper) _loader->ReleaseSPSCOMWrapperInterface(_wrapper);
}

// The gate in front of the library. With false it asks only for the wrapper; with true it also
// needs the COM+ link to be ready.
bool sps_browse_manager_c::_checks(bool initialised) {
  ZKTR_ENTRY("sps_browse_manager_c");
  if (!_wrapper) {
    ZKTR_PRINT(TR_ERROR, "CreateSPSCOMWrapperInterface() call failed, It is probably because of out of memory\n");
    return false;
  }
  // A manager that answered from the walk readies the link once, for what
  // the walk does not hold.
  if (initialised && !_com_plus_initialised && _walk && !_link_tried) {
    std::string error;
    if (!_init_link(error)) ZKTR_PRINT(TR_ERROR, "The SharePoint farm link cannot be readied: %s\n", error.c_str());
  }
  // The flag is tested again because the attempt just above may have changed it.
  if (initialised && !_com_plus_initialised) {
    ZKTR_PRINT(TR_ERROR, "CreateSPSCOMWrapperInterface() call failed. COM+ can't be connected.\n");
    return false;
  }
  return true;
}

namespace {
// Negative codes are failures, zero and positive ones success. The format must take exactly one
// unsigned value, the code.
bool sps_ok(int32_t hr, const char* format) {
  ZKTR_ENTRY("sps_browse_manager_c");
  if (hr >= 0) return true;
  ZKTR_PRINT(TR_ERROR, format, unsigned(hr));
  return false;
}
}  // namespace

// A successful start does not raise _com_plus_initialised here; that is left to the caller.
// Closing clears the flag before the library is called, so a failed close is not tried again by
// the destructor.
bool sps_browse_manager_c::init_com_plus(bool init) {
  if (!_checks(false)) return false;
  if (init) return sps_ok(_wrapper->InitSPSCOMPlus(), "ISPSCOMWrapper::InitSPSCOMPlus() failed, hr=0x%08X\n");
  _com_plus_initialised = false;
  return sps_ok(_wrapper->DeInitSPSCOMPlus(), "ISPSCOMWrapper::DeInitSPSCOMPlus() failed, hr=0x%08X\n");
}

// False covers both a host outside the farm and a question that could not be asked; the trace
// tells them apart.
bool sps_browse_manager_c::is_farm_joined() {
  int32_t joined = 0;
  return _checks(true) &&
         sps_ok(_wrapper->CheckFarmJoined(&joined), "ISPSCOMWrapper::CheckFarmJoined() failed, hr=0x%08X\n") &&
         joined != 0;
}

// A walk held in memory answers without touching the link. The caller's array must have room for
// four numbers.
bool sps_browse_manager_c::get_farm_version(uint32_t version[4]) {
  if (_walk) {
    std::copy(_walk->version, _walk->version + 4, version);
    return true;
  }
  return _checks(true) && sps_ok(_wrapper->GetFarmVersion(&version[0], &version[1], &version[2], &version[3]),
                                 "ISPSCOMWrapper::GetFarmVersion() failed, hr=0x%08X\n");
}

// Both texts are cleared first, so after a failure the caller holds empty strings and never an
// older account.
bool sps_browse_manager_c::get_farm_admin(std::string& account, std::string& password) {
  account.clear();
  password.clear();
  std::u16string a, p;
  if (!_checks(true) || !sps_ok(_wrapper->GetFarmAdminLogonAccount(&a, &p),
                                "ISPSCOMWrapper::GetFarmAdminLogonAccount() failed, hr=0x%08X\n"))
    return false;
  account = sps_a(a);
  password = sps_a(p);
  return true;
}

bool sps_browse_manager_c::add_replica_url(const std::string& server, const std::string& replica) {
  // Here and in the other methods that change the farm, the stored walk is dropped before the
  // change is tried. Later queries would otherwise answer from the state before it. It is dropped
  // even when the change then fails.
  _forget_walk();
  return _checks(true) && sps_ok(_wrapper->add_replica_url(sps_w(server).c_str(), sps_w(replica).c_str()),
                                 "ISPSCOMWrapper::add_replica_url() failed, hr=0x%08X\n");
}

bool sps_browse_manager_c::stop_single_query_role(const std::string& server) {
  _forget_walk();
  return _checks(true) && sps_ok(_wrapper->stop_single_query_role(sps_w(server).c_str()),
                                 " ISPSCOMWrapper::stop_single_query_role() failed, hr=0x%08X\n");
}

bool sps_browse_manager_c::stop_spsearch_role(const std::string& server) {
  _forget_walk();
  // Needs only the wrapper and not a ready link, as do the server rename and the re-association of
  // content databases.
  return _checks(false) && sps_ok(_wrapper->stop_spsearch_role(sps_w(server).c_str()),
                                  " ISPSCOMWrapper::stop_spsearch_role() failed, hr=0x%08X\n");
}

bool sps_browse_manager_c::change_servername_from_db(const std::string& old_name, const std::string& new_name) {
  _forget_walk();
  return _checks(false) && sps_ok(_wrapper->ChangeServerAddress(sps_w(old_name).c_str(), sps_w(new_name).c_str()),
                                  "ISPSCOMWrapper::ChangeServerAddress() failed, hr=0x%08X\n");
}

bool sps_browse_manager_c::remove_server_from_db(const std::string& server) {
  ZKTR_ENTRY("sps_browse_manager_c::remove_server_from_db");
  _forget_walk();
  if (!_checks(true)) return false;
  const std::u16string s = sps_w(server);
  std::u16string jobs;
  // Removing the timer jobs is a side step: a failure is traced and the server is still removed.
  // Only the last call decides the result.
  sps_ok(_wrapper->RemoveServerTimerJobDefinitions(s.c_str(), &jobs),
         "ISPSCOMWrapper::RemoveServerTimerJobDefinitions() call failed, hr=0x%08X\n");
  if (!jobs.empty())
    ZKTR_PRINT(TR_DEBUG, "Removed JobDefinitions[%s]:\n%s\n", server.c_str(), sps_a(jobs).c_str());
  else
    ZKTR_PRINT(TR_ERROR,
               "ISPSCOMWrapper::RemoveServerTimerJobDefinitions() call succeeded but jobsXML is null or empty\n");
  return sps_ok(_wrapper->remove_server_from_DB(s.c_str()),
                "ISPSCOMWrapper::remove_server_from_DB() call failed, hr=0x%08X\n");
}

bool sps_browse_manager_c::re_associate_webapp_contentDB() {
  _forget_walk();
  // The code is compared directly and not through sps_ok, so a failure here leaves no trace line
  // of its own.
  return _checks(false) && _wrapper->ReassociateWebAppContentDB() >= 0;
}

bool sps_browse_manager_c::provision_service_instance(const std::string& server, const std::string& type_name) {
  ZKTR_ENTRY("sps_browse_manager_c::provision_service_instance");
  _forget_walk();
  // Version 1 is answered before the names and the link are looked at, so on 12.0 even empty names
  // give true.
  if (get_sharepoint_version() == 1) {
    ZKTR_PRINT(TR_DEBUG, "SharePoint 2007 is installed on server, no need to provision service.\n");
    return true;
  }
  if (server.empty() || type_name.empty()) {
    ZKTR_PRINT(TR_ERROR, "Invalid input: server name [%s], typename [%s].\n", server.c_str(), type_name.c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "SharePoint 2010 is installed on server[%s], need to provision the service[%s].\n",
             server.c_str(), type_name.c_str());
  if (!_wrapper) {
    ZKTR_PRINT(TR_ERROR,
               "sps_browse_manager_c::provision_service_instance() call failed, It is probably because of out of "
               "memory\n");
    return false;
  }
  return _checks(true) &&
         sps_ok(_wrapper->ProvisionServiceInstance(sps_w(server).c_str(), sps_w(type_name).c_str()),
                " ISPSCOMWrapper::ProvisionServiceInstance() failed, hr=0x%08X\n");
}

bool sps_browse_manager_c::provision_securitytoken_instance(const std::string& server) {
  ZKTR_ENTRY("sps_browse_manager_c::provision_securitytoken_instance");
  _forget_walk();
  // The same order as in provision_service_instance: version 1 succeeds first, and only then is an
  // empty server name refused.
  if (get_sharepoint_version() == 1) {
    ZKTR_PRINT(TR_DEBUG,
               "SharePoint 2007 is installed on server [%s], no need to provision security token service.\n",
               server.c_str());
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "SharePoint 2010 is installed on server[%s], need to provision the security token service.\n",
             server.c_str());
  if (server.empty()) {
    ZKTR_PRINT(TR_ERROR, "server name is not invalid.\n");
    return false;
  }
  return _checks(true) && sps_ok(_wrapper->ConfigSecurityTokenInstance(sps_w(server).c_str()),
                                 " ISPSCOMWrapper::ConfigSecurityTokenInstance() failed, hr=0x%08X\n");
}

// Uses _wrapper without a test, so the caller must have passed _checks before. An entry with an
// empty name counts as failed even when the code says success.
bool sps_browse_manager_c::_farm_entry(uint32_t index, std::string& name, uint32_t& roles) {
  ZKTR_ENTRY("sps_browse_manager_c::_farm_entry");
  std::u16string n;
  roles = 0;
  const int32_t hr = _wrapper->GetFarmServer(index, &n, &roles);
  if (hr < 0 || n.empty()) {
    ZKTR_PRINT(TR_ERROR, "ISPSCOMWrapper::GetFarmServer() failed for server #%d, hr=0x%08X\n", int(index),
               unsigned(hr));
    return false;
  }
  name = sps_a(n);
  return true;
}

// The one source of the farm's raw server list: the walk if there is one, otherwise the library.
// The same server may appear more than once. trace only decides whether a failed count is logged;
// a refused count always is.
bool sps_browse_manager_c::_farm_entries(std::vector<std::pair<std::string, uint32_t>>& out, bool trace) {
  ZKTR_ENTRY("sps_browse_manager_c::_farm_entries");
  out.clear();
  if (_walk) {
    out = _walk->entries;
    return true;
  }
  if (!_checks(true)) return false;
  uint32_t count = 0;
  const int32_t hr = _wrapper->GetFarmServerCount(&count);
  if (hr < 0) return trace ? sps_ok(hr, "ISPSCOMWrapper::GetFarmServerCount() failed, hr=0x%08X\n") : false;
  // The library's count is bounded before it is walked.
  if (count > max_farm_entries) {
    ZKTR_PRINT(TR_ERROR, "The SharePoint farm lists %u server entries, more than %u: refused.\n", unsigned(count),
               unsigned(max_farm_entries));
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    uint32_t roles = 0;
    // An entry that cannot be read is left out and the loop goes on, so a true result may come
    // with fewer entries than the library counted.
    if (_farm_entry(i, name, roles)) out.emplace_back(std::move(name), roles);
  }
  return true;
}

bool sps_browse_manager_c::query_server_role(const std::string& server, uint32_t& flags) {
  ZKTR_ENTRY("sps_browse_manager_c::query_server_role");
  // With a walk the link is not needed, so only the wrapper is asked for; without one, the link
  // must be ready.
  if (!_checks(!_walk) || server.empty()) return false;
  flags = 0;
  std::vector<std::pair<std::string, uint32_t>> entries;
  if (!_farm_entries(entries, false)) return false;
  bool found = false;
  for (const auto& [name, roles] : entries) {
    if (!is_same_server(name, server)) continue;
    // A server listed several times gets the union of its roles: entries with 0x1 and 0x4 give
    // 0x5.
    flags |= roles;
    found = true;
  }
  if (!found)
    ZKTR_PRINT(TR_ERROR, "sps_browse_manager_c::query_server_role() : can not find the server '%s' in the farm\n",
               server.c_str());
  return found;
}

// Reduces the entries to one name per server, keeping the first spelling: "SP01" followed by
// "sp01.farm" leaves only "SP01".
bool sps_browse_manager_c::query_farm_servers(std::vector<std::string>& servers) {
  if (!_checks(!_walk)) return false;
  servers.clear();
  std::vector<std::pair<std::string, uint32_t>> entries;
  if (!_farm_entries(entries, true)) return false;
  for (const auto& [name, roles] : entries) {
    bool known = false;
    // Once a match is found, the short circuit spares the remaining comparisons, each of which may
    // cost a reverse name lookup.
    for (const std::string& n : servers) known = known || is_same_server(n, name);
    if (!known) servers.push_back(name);
  }
  return true;
}

// Counts distinct servers, not the library's entries, so it can be lower than GetFarmServerCount.
bool sps_browse_manager_c::query_farm_server_count(uint32_t& count) {
  count = 0;
  std::vector<std::string> servers;
  if (!query_farm_servers(servers)) return false;
  count = uint32_t(servers.size());
  return true;
}

bool sps_browse_manager_c::query_farm_config_data(const std::string& server, std::string& data) {
  ZKTR_ENTRY("sps_browse_manager_c::query_farm_config_data");
  data.clear();
  // The walk does not answer this, so the link must be ready even when one is held.
  if (!_checks(true) || server.empty()) return false;
  std::u16string text;
  if (!sps_ok(_wrapper->GetFarmConfigData(sps_w(server).c_str(), &text),
              "ISPSCOMWrapper::GetFarmConfigData() call failed, hr=0x%08X\n"))
    return false;
  // Success with an empty text is treated as a failure, so a true result means data holds
  // something.
  if (text.empty()) {
    ZKTR_PRINT(TR_ERROR, "ISPSCOMWrapper::GetFarmConfigData() call succeeded but returned nothing\n");
    return false;
  }
  data = sps_a(text);
  return true;
}

bool sps_browse_manager_c::query_farm_server_id(const std::string& server, std::string& id) {
  ZKTR_ENTRY("sps_browse_manager_c::query_farm_server_id");
  id.clear();
  if (!_checks(true) || server.empty()) return false;
  std::u16string text;
  const int32_t hr = _wrapper->GetFarmServerId(sps_w(server).c_str(), &text);
  // As with the configuration data, an empty id counts as a failure even when the code is good.
  if (hr < 0 || text.empty()) {
    ZKTR_PRINT(TR_ERROR, "ISPSCOMWrapper::GetFarmServerId() failed for server[%s], hr=0x%08X\n", server.c_str(),
               unsigned(hr));
    return false;
  }
  id = sps_a(text);
  return true;
}

bool sps_browse_manager_c::query_farm_server_install_type(const std::string& server, int32_t& type) {
  ZKTR_ENTRY("sps_browse_manager_c::query_farm_server_install_type");
  if (server.empty()) {
    ZKTR_PRINT(TR_ERROR, "Parameters are not valid");
    return false;
  }
  if (!_wrapper) {
    ZKTR_PRINT(TR_ERROR, "QueryFarmServerInstallType() call failed.");
    return false;
  }
  if (_walk)
    for (const sps_farm_walk_s::install_type_s& kept : _walk->install_types)
      if (kept.server == server) {
        // A kept entry with known unset records that the walk had no answer: the result is false,
        // and the library is not asked again.
        if (kept.known) return type = kept.type, true;
        ZKTR_PRINT(TR_ERROR, "The farm walked at start has no install type of server '%s'.\n", server.c_str());
        return false;
      }
  return _checks(true) && sps_ok(_wrapper->GetFarmSeverInstallType(sps_w(server).c_str(), &type),
                                 " ISPSCOMWrapper::GetFarmSeverInstallType() failed, hr=0x%08X\n");
}

// Everything is read into locals first, so node is unchanged if the call fails. The path is
// computed last, because it needs the new key and the parent's finished path.
bool sps_browse_manager_c::_get_browse_node(const std::string& parent_path, uint32_t index, sps_browse_node_c& node) {
  std::u16string key, name, info, location, server;
  int32_t type = 0, site = 0;
  if (_wrapper->GetBrowseNode(sps_w(parent_path).c_str(), index, &key, &name, &info, &type, &location, &server,
                              &site) < 0)
    return false;
  node.key = sps_a(key);
  node.name = sps_a(name);
  node.info = sps_a(info);
  node.type = type;
  node.location = sps_a(location);
  node.server = sps_a(server);
  node.site_id = site;
  node.compute_path();
  return true;
}

bool sps_browse_manager_c::browse_farm(sps_browse_node_c& node) {
  if (_walk && _checks(false)) {
    sps_fill_from_walk(node, _walk->top);
    return true;
  }
  if (!_checks(true)) return false;
  uint32_t count = 0;
  // Browse must succeed before any node is asked for. The count serves only as a check that the
  // call works; the top node is entry 0 under the empty path.
  if (!sps_ok(_wrapper->Browse(0), "ISPSCOMWrapper::Browse() failed, hr=0x%08X\n") ||
      !sps_ok(_wrapper->GetBrowseNodeCount(u"", &count), "ISPSCOMWrapper::GetBrowseNodeCount() failed, hr=0x%08X\n"))
    return false;
  return _get_browse_node("", 0, node);
}

// Children are added to the end of the list, which is not cleared first. Each is built with the
// address of node, so node must stay in place for as long as they are used.
bool sps_browse_manager_c::browse_children(const sps_browse_node_c& node, sps_browse_list_t& children) {
  // A path the walk did not reach is asked of the library.
  if (_walk && _checks(false)) {
    const auto kept = _walk->children.find(node.path);
    if (kept != _walk->children.end()) {
      for (const sps_browse_node_c& k : kept->second) {
        auto child = std::make_unique<sps_browse_node_c>(&node);
        sps_fill_from_walk(*child, k);
        children.push_back(std::move(child));
      }
      return true;
    }
  }
  if (!_checks(true)) return false;
  uint32_t count = 0;
  if (_wrapper->GetBrowseNodeCount(sps_w(node.path).c_str(), &count) < 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    auto child = std::make_unique<sps_browse_node_c>(&node);
    // One unreadable child ends the call with false; the children added before it stay in the
    // list.
    if (!_get_browse_node(node.path, i, *child)) return false;
    children.push_back(std::move(child));
  }
  return true;
}

// Compares short host names without regard to case, after turning dotted addresses into names. An
// empty name or a failed lookup gives false, so false does not prove that the servers differ.
bool sps_browse_manager_c::is_same_server(const std::string& a, const std::string& b) {
  ZKTR_ENTRY("sps_browse_manager_c::is_same_server");
  if (a.empty() || b.empty()) return false;
  std::string x, y;
  for (auto [in, out] : {std::pair{&a, &x}, std::pair{&b, &y}}) {
    if (!sps_name_of(*in, *out)) {
      ZKTR_PRINT(TR_ERROR, "Unable to get host name for [%s]\n", in->c_str());
      return false;
    }
  }
  // Cuts the domain: "sp01.a" and "SP01.b" count as the same server. A name without a dot is kept
  // whole.
  x = x.substr(0, x.find('.'));
  y = y.substr(0, y.find('.'));
  return strcasecmp(x.c_str(), y.c_str()) == 0;
}

bool sps_browse_manager_c::get_server_role_names(uint32_t mask, std::string& out) {
  return get_sps_service_names(mask, out);
}

// Looks the name up as IPv4 and asks for the name of the first address found, so the result can
// differ from the input. An empty name succeeds with an empty result.
bool sps_browse_manager_c::get_canonical_host_name(const std::string& name, std::string& out) {
  out.clear();
  if (name.empty()) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  // A host name that does not fit in this buffer makes getnameinfo fail, and the method then
  // returns false.
  char host[128] = {};
  const int rc = getnameinfo(found->ai_addr, found->ai_addrlen, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  // Released before the result is tested, so both ways out free the list.
  freeaddrinfo(found);
  if (rc != 0) return false;
  out = host;
  return true;
}
