// The farm link library's COM+ administration over the host's catalogue file
// and its farm interface over the link, with the library's four exports.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "platform/xml_text.h"
#include "spfarm/spfarm.h"

namespace spfarm {
namespace {

// An absent attribute and an empty one both come back as an empty string. xmlGetProp hands over an
// allocated copy, so it is copied into the string and then released with xmlFree.
std::string complus_attr(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

bool complus_named(xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Converts a whole attribute text to a number within lo and hi. Base 0 lets the text choose its
// notation: "16" and "0x10" both give 16, and a leading zero means octal, so "010" gives 8. On
// failure the output is left untouched.
bool complus_number(const std::string& text, long long lo, long long hi, long long* out) {
  // Empty text, which is also what an absent attribute yields, counts as 0 before the range is
  // looked at. Both callers pass ranges that contain 0.
  if (text.empty()) return *out = 0, true;
  // strtoll reports overflow through errno and does not reset it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  // The end pointer must have reached the terminator, so "12x" is refused because parsing stops at
  // the x.
  if (errno != 0 || !end || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string complus_u8(const char16_t* s) { return s ? plat::utf16_to_utf8(s) : std::string(); }

// Compares names without regard to case, byte by byte, after checking that the lengths agree. The
// length test also keeps std::equal from reading past the end of the second string.
bool complus_same(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because tolower is undefined for negative values, which plain char
           // can give for the non-ASCII bytes of UTF-8 text.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Appends one line holding the call and its text. The directory is made first because ofstream
// does not create it, and the temporary stream is closed at the end of the statement. The result
// of the write is not reported to the caller.
void complus_log(const std::string& call, const std::string& app) {
  const std::string path = catalogue_log_file();
  plat::make_dirs(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary | std::ios::app) << call << " " << app << "\n";
}

// Looks up the result that the catalogue prescribes for a call. The first entry with exactly this
// call name decides, and 0 means the call should go on as usual.
int32_t complus_fault(const catalogue_s& c, const char* call) {
  for (const complus_fault_s& f : c.faults)
    if (f.call == call) return f.hr;
  return 0;
}

// The pointer leads into c.apps, so it lasts only until an application is added or erased. Callers
// use it to edit the entry in place within the loaded copy.
complus_app_s* complus_find(catalogue_s& c, const std::string& name) {
  for (complus_app_s& a : c.apps)
    if (complus_same(a.name, name)) return &a;
  return nullptr;
}

constexpr const char* wrapper_service = "QVKeldraneTDXSPSCOMApp";

// The catalogue as the administration interface sees it: read for each call,
// written back when the call changed it.
class complus_admin_c : public ICOMPlusAdmin {
 public:
  // Does not go through _call, which refuses to work until _open is set. The flag is set once the
  // catalogue loads, before the configured fault is looked up, so a fault returned here does not
  // close the session again.
  int32_t OpenCOMPlusService() override {
    catalogue_s c;
    if (!load_catalogue(&c, nullptr)) return e_fail;
    _open = true;
    return complus_fault(c, "OpenCOMPlusService");
  }
  int32_t CloseCOMPlusService() override {
    _open = false;
    return 0;
  }
  // An unknown application is a normal answer here: the result is 0 and the output is 0. Other
  // calls that look up an application report e_not_found instead.
  int32_t IsCOMPlusApplicationExist(const char16_t* app, int32_t* exists) override {
    return _call("IsCOMPlusApplicationExist", app, false, [&](catalogue_s& c) {
      *exists = complus_find(c, complus_u8(app)) ? 1 : 0;
      return 0;
    });
  }
  // The checks run from the arguments to the catalogue: a name and an existing library file, then
  // no application of that name, then room for one more. The type library is written only after
  // they have all passed.
  int32_t InstallCOMPlusApplication(const char16_t* app, const char16_t* dll, const char16_t* tlb) override {
    return _call("InstallCOMPlusApplication", app, true, [&](catalogue_s& c) {
      const std::string name = complus_u8(app), library = complus_u8(dll);
      struct stat st{};
      // An empty name and a path that is not a regular file, such as a directory, give the same
      // result.
      if (name.empty() || ::stat(library.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return e_not_found;
      // The cast makes the code negative, which is how _call recognises a failure and skips the
      // save.
      if (complus_find(c, name)) return static_cast<int32_t>(0x80110401);  // already installed
      // parse_catalogue refuses a file with more applications than this, so the limit keeps the
      // saved catalogue readable.
      if (c.apps.size() >= max_catalogue_entries) return e_fail;
      // Registering the component writes its type library.
      const std::string type_library = complus_u8(tlb);
      // A type library that is already on disk keeps its content; the placeholder text is written
      // only when stat finds nothing at the path.
      if (!type_library.empty() && ::stat(type_library.c_str(), &st) != 0) std::ofstream(type_library) << "tlb\n";
      complus_app_s a;
      a.name = name;
      a.dll = library;
      a.tlb = complus_u8(tlb);
      c.apps.push_back(std::move(a));
      return 0;
    });
  }
  // Creates the service first and records its name in the application afterwards, so a refused
  // creation leaves the catalogue as it was. The last argument has no name and is not used.
  int32_t CreateServiceForCOMPlusApplication(const char16_t* app, const char16_t* service, const char16_t* user,
                                             const char16_t*) override {
    return _call("CreateServiceForCOMPlusApplication", app, true, [&](catalogue_s& c) {
      complus_app_s* a = complus_find(c, complus_u8(app));
      if (!a) return e_not_found;
      plat::scm::service_config_s config{complus_u8(service), complus_u8(service), "\"dllhost.exe\" /ProcessID"};
      config.account = complus_u8(user);
      // Wraps the platform's error number as an HRESULT: the low 16 bits are kept and joined to
      // 0x80070000. Error 1073, which is 0x431, becomes 0x80070431.
      if (!plat::scm::create_service(config)) return int32_t(0x80070000u | (plat::last_error() & 0xFFFF));
      // The application's host process starts at once: no program reports for it.
      plat::scm::set_start_script(config.name, plat::scm::start_script_s{});
      // This name is what DeleteServiceForCOMPlusApplication and the wrapper's InitSPSCOMPlus
      // later use to find the service.
      a->service = config.name;
      return 0;
    });
  }
  // The recorded name is cleared only after the service is gone. If the deletion fails, the
  // negative result makes _call drop its copy, and the catalogue still names the service.
  int32_t DeleteServiceForCOMPlusApplication(const char16_t* app) override {
    return _call("DeleteServiceForCOMPlusApplication", app, true, [&](catalogue_s& c) {
      complus_app_s* a = complus_find(c, complus_u8(app));
      if (!a || a->service.empty()) return e_not_found;
      if (!plat::scm::delete_service(a->service)) return int32_t(0x80070000u | (plat::last_error() & 0xFFFF));
      a->service.clear();
      return 0;
    });
  }
  // An unknown role or user is not an error: the call succeeds with 0. Only a missing application
  // fails.
  int32_t CheckUserForCOMPlusApplicationExist(const char16_t* app, const char16_t* role, const char16_t* user,
                                              int32_t* member) override {
    return _call("CheckUserForCOMPlusApplicationExist", app, false, [&](catalogue_s& c) {
      complus_app_s* a = complus_find(c, complus_u8(app));
      if (!a) return e_not_found;
      *member = 0;
      // The results are joined with or, so a match in any role of this name is enough and a later
      // member that differs cannot reset it.
      for (const complus_app_s::role_s& r : a->roles)
        if (complus_same(r.name, complus_u8(role)))
          for (const std::string& m : r.members) *member |= complus_same(m, complus_u8(user)) ? 1 : 0;
      return 0;
    });
  }
  // Adds the users to a role and creates the role when the application lacks it. Names are
  // appended as given, so adding a user twice leaves two entries.
  int32_t AddUsersForCOMPlusApplication(const char16_t* app, const char16_t* role, const char16_t* const* users,
                                        uint32_t count) override {
    return _call("AddUsersForCOMPlusApplication", app, true, [&](catalogue_s& c) {
      complus_app_s* a = complus_find(c, complus_u8(app));
      // One test covers three cases, and the result separates them: a missing application gives
      // e_not_found, while a null list or too large a count gives e_invalid_arg.
      if (!a || !users || count > max_catalogue_entries) return a ? e_invalid_arg : e_not_found;
      const std::string name = complus_u8(role);
      auto r = std::find_if(a->roles.begin(), a->roles.end(),
                            [&](const complus_app_s::role_s& x) { return complus_same(x.name, name); });
      // insert returns an iterator to the new role, which replaces the end iterator found above.
      // It stays valid because no more roles are added in this call.
      if (r == a->roles.end()) r = a->roles.insert(a->roles.end(), complus_app_s::role_s{name, {}});
      for (uint32_t i = 0; i < count; ++i) {
        // Stopping halfway leaves nothing behind on disk. The names already added exist only in
        // the loaded copy, which _call discards on a negative result.
        if (r->members.size() >= max_catalogue_entries) return e_fail;
        r->members.push_back(complus_u8(users[i]));
      }
      return 0;
    });
  }
  // Only the user is recorded. The third argument has no name and does not reach the catalogue.
  int32_t SetCredentialForCOMPlusApplication(const char16_t* app, const char16_t* user, const char16_t*) override {
    return _call("SetCredentialForCOMPlusApplication", app, true, [&](catalogue_s& c) {
      complus_app_s* a = complus_find(c, complus_u8(app));
      if (!a) return e_not_found;
      a->user = complus_u8(user);
      return 0;
    });
  }
  int32_t SetIdleTimeForCOMPlusApplication(const char16_t* app, int32_t idle) override {
    return _call("SetIdleTimeForCOMPlusApplication", app, true, [&](catalogue_s& c) {
      complus_app_s* a = complus_find(c, complus_u8(app));
      if (!a) return e_not_found;
      a->idle = idle;
      return 0;
    });
  }
  int32_t Reserved10() override { return e_not_impl; }
  // Passed to _call as a call that changes nothing, so no save and no log line come from there. It
  // writes its own line instead, which also carries the wait value after the application name.
  int32_t ShutdownCOMPlusApplication(const char16_t* app, int32_t wait) override {
    return _call("ShutdownCOMPlusApplication", app, false, [&](catalogue_s& c) {
      if (!complus_find(c, complus_u8(app))) return e_not_found;
      complus_log("ShutdownCOMPlusApplication", complus_u8(app) + " " + std::to_string(wait));
      return 0;
    });
  }
  int32_t UninstallCOMPlusApplication(const char16_t* app) override {
    return _call("UninstallCOMPlusApplication", app, true, [&](catalogue_s& c) {
      const std::string name = complus_u8(app);
      const size_t before = c.apps.size();
      // Erases each application whose name matches without regard to case. An unchanged size
      // afterwards means that none did, which becomes e_not_found.
      std::erase_if(c.apps, [&](const complus_app_s& a) { return complus_same(a.name, name); });
      return c.apps.size() == before ? e_not_found : 0;
    });
  }

 private:
  // The common path of the calls on an open session: load the catalogue, apply a configured fault,
  // run the body, and for changes save and then log. The body edits a local copy, so a negative
  // result abandons its edits. The log line follows a successful save, so a change that could not
  // be stored is not logged.
  template <class F>
  int32_t _call(const char* call, const char16_t* app, bool changes, F body) {
    catalogue_s c;
    if (!_open) return e_not_connected;
    if (!load_catalogue(&c, nullptr)) return e_fail;
    // A fault is returned before the body runs, so a call made to fail has no side effects on
    // files or services.
    if (const int32_t hr = complus_fault(c, call)) return hr;
    const int32_t hr = body(c);
    if (hr < 0 || !changes) return hr;
    if (!save_catalogue(c)) return e_fail;
    complus_log(call, complus_u8(app));
    return hr;
  }

  // Set by opening and cleared by closing. It belongs to this object alone and is not kept in the
  // catalogue.
  bool _open = false;
};

// The farm interface: COM+ readiness from the catalogue, the farm through a link.
class complus_wrapper_c : public ISPSCOMWrapper {
 public:
  // SPFarmLinkOpen returns null for versions other than 12 and 14, and the methods use _link
  // without testing it. CreateSPSCOMWrapperInterface therefore checks the version before it
  // constructs this object.
  explicit complus_wrapper_c(uint32_t version) : _link(SPFarmLinkOpen(int32_t(version))), _version(version) {}

  // Requires a registered application for this version's library and a service that the service
  // manager knows, and only then connects the link. The methods that query the farm need this
  // connection first.
  int32_t InitSPSCOMPlus() override {
    catalogue_s c;
    if (!load_catalogue(&c, nullptr)) return e_fail;
    if (const int32_t hr = complus_fault(c, "InitSPSCOMPlus")) return hr;
    const std::string library = _version == 14 ? "harbel_o14.dll" : "harbel.dll";
    const complus_app_s* app = nullptr;
    // Matches the end of the path, so the library may lie in any directory, and the size test
    // keeps the subtraction from wrapping. The two names do not collide: the last ten characters
    // of "harbel_o14.dll" are "el_o14.dll", not "harbel.dll". The loop does not stop early, so the
    // last match is used.
    for (const complus_app_s& a : c.apps)
      if (a.dll.size() >= library.size() && complus_same(a.dll.substr(a.dll.size() - library.size()), library))
        app = &a;
    if (!app) return e_class_not_registered;
    plat::scm::service_config_s config;
    if (app->service.empty() || !plat::scm::query_service_config(app->service, &config)) return e_fail;
    return _link->connect();
  }
  // Shutting the link down drops its cached farm as well as the connection, so queries fail until
  // InitSPSCOMPlus has connected again.
  int32_t DeInitSPSCOMPlus() override { return _link->shutdown_application() ? 0 : e_fail; }
  int32_t Reserved2() override { return e_not_impl; }
  // Reads the farm id from the file at the time of the call, so it works without a connection. A
  // missing or unreadable file and an empty id all count as not joined.
  int32_t CheckFarmJoined(int32_t* joined) override {
    if (!joined) return e_invalid_arg;
    *joined = _link->current_farm_id().empty() ? 0 : 1;
    return 0;
  }
  // The link fills a local array first, so the four outputs are written together or not at all.
  int32_t GetFarmVersion(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t* revision) override {
    uint32_t v[4] = {};
    if (!major || !minor || !build || !revision) return e_invalid_arg;
    if (!_link->farm_version(v)) return e_not_connected;
    *major = v[0], *minor = v[1], *build = v[2], *revision = v[3];
    return 0;
  }
  int32_t GetFarmAdminLogonAccount(std::u16string* account, std::u16string* password) override {
    return _query([&](const farm_s& f) {
      *account = plat::utf8_to_utf16(f.admin);
      *password = plat::utf8_to_utf16(f.admin_password);
      return 0;
    });
  }
  // The same limits on text length and entry count apply when the farm file is parsed, so checking
  // them here keeps the file loadable.
  int32_t add_replica_url(const char16_t* server, const char16_t* replica) override {
    const std::string s = complus_u8(server), r = complus_u8(replica);
    if (s.empty() || r.empty() || s.size() > max_text || r.size() > max_text) return e_invalid_arg;
    // Returning false from the change makes the link skip the write and leave the file alone.
    return _link->change_farm([&](farm_s& f) {
      if (f.query_fails || f.replica_urls.size() >= max_nodes) return false;
      f.replica_urls.push_back({s, r});
      return true;
    }) ? 0 : e_fail;
  }
  int32_t stop_single_query_role(const char16_t* server) override { return _query([](const farm_s&) { return 0; }); }
  int32_t stop_spsearch_role(const char16_t* server) override { return _query([](const farm_s&) { return 0; }); }
  // Counts service entries, not distinct servers. A server listed with two services adds two, and
  // GetFarmServer returns it at both indexes.
  int32_t GetFarmServerCount(uint32_t* count) override {
    return _query([&](const farm_s& f) {
      *count = uint32_t(f.services.size());
      return 0;
    });
  }
  // Valid indexes run from 0 to one less than the count from GetFarmServerCount. The outputs stay
  // untouched when the index is out of range.
  int32_t GetFarmServer(uint32_t index, std::u16string* name, uint32_t* roles) override {
    return _query([&](const farm_s& f) {
      if (index >= f.services.size()) return e_invalid_arg;
      *name = plat::utf8_to_utf16(f.services[index].server);
      *roles = f.services[index].flags;
      return 0;
    });
  }
  // A server without configuration data gives success with an empty text. If several entries carry
  // the name, the first one is returned.
  int32_t GetFarmConfigData(const char16_t* server, std::u16string* data) override {
    const std::string s = complus_u8(server);
    return _query([&](const farm_s& f) {
      data->clear();
      for (const config_s& c : f.configs)
        if (complus_same(c.server, s)) return *data = plat::utf8_to_utf16(c.data), 0;
      return 0;
    });
  }
  int32_t GetFarmServerId(const char16_t* server, std::u16string* id) override {
    std::string text;
    if (!_link->server_id(complus_u8(server), &text)) return e_fail;
    *id = plat::utf8_to_utf16(text);
    return 0;
  }
  int32_t GetFarmSeverInstallType(const char16_t* server, int32_t* type) override {
    return _link->install_type(complus_u8(server), type) ? 0 : e_fail;
  }
  // The link also collects the names of the jobs it removed. They are dropped here because this
  // call reports only success or failure.
  int32_t remove_server_from_DB(const char16_t* server) override {
    std::vector<std::string> jobs;
    return _link->remove_server(complus_u8(server), &jobs) ? 0 : e_fail;
  }
  int32_t ChangeServerAddress(const char16_t* server, const char16_t* new_name) override {
    return _link->change_server_address(complus_u8(server), complus_u8(new_name));
  }
  // Removes a server's jobs but not the server, and returns the removed names as one XML text.
  // With no matching job the call still succeeds and the text stays empty.
  int32_t RemoveServerTimerJobDefinitions(const char16_t* server, std::u16string* jobs) override {
    const std::string s = complus_u8(server);
    std::string removed;
    jobs->clear();
    const bool ok = _link->change_farm([&](farm_s& f) {
      if (f.remove_fails) return false;
      // The names are gathered before the erase below, after which they could no longer be read.
      for (const job_s& j : f.jobs) {
        if (!complus_same(j.server, s)) continue;
        removed += "<JobDefinition name=\"";
        plat::append_xml_attribute(removed, j.name);
        removed += "\"/>";
      }
      std::erase_if(f.jobs, [&](const job_s& j) { return complus_same(j.server, s); });
      return true;
    });
    if (!ok) return e_fail;
    // The output is filled only after the change has been stored, so a failed save does not report
    // jobs as removed.
    if (!removed.empty()) *jobs = plat::utf8_to_utf16("<JobDefinitions>" + removed + "</JobDefinitions>");
    return 0;
  }
  // Provisions are logged beside the catalogue's changes, for the tests.
  int32_t ConfigSecurityTokenInstance(const char16_t* server) override {
    // The empty query tests only that the link is connected and that no query fault is set. The
    // log line is written after it returns, outside the link's lock.
    const int32_t hr = _query([](const farm_s&) { return 0; });
    if (hr == 0) complus_log("ConfigSecurityTokenInstance", complus_u8(server));
    return hr;
  }
  int32_t Browse(int32_t) override {
    return _query([](const farm_s& f) { return f.browse_farm_fails ? e_fail : 0; });
  }
  // An empty path stands for the level above the top node, which holds exactly one node. Any other
  // path counts the children of the node it names.
  int32_t GetBrowseNodeCount(const char16_t* path, uint32_t* count) override {
    const std::string p = complus_u8(path);
    // The hook runs before the query because _query holds the link's lock, and a hook that used
    // the link would then block on it.
    if (!p.empty()) run_browse_hook();
    return _query([&](const farm_s& f) {
      if (p.empty()) return f.browse_farm_fails ? e_fail : (*count = 1, 0);
      const node_s* n = _find(f, p);
      if (!n) return e_invalid_arg;
      if (n->fail_children) return e_fail;
      *count = uint32_t(n->children.size());
      return 0;
    });
  }
  // Uses the same addressing as GetBrowseNodeCount: an empty parent with index 0 gives the top
  // node, and otherwise the index selects a child. An unknown parent, a bad index and a node set
  // to fail all end in e_invalid_arg.
  int32_t GetBrowseNode(const char16_t* parent, uint32_t index, std::u16string* key, std::u16string* name,
                        std::u16string* info, int32_t* type, std::u16string* location, std::u16string* server,
                        int32_t* site) override {
    const std::string p = complus_u8(parent);
    return _query([&](const farm_s& f) {
      const node_s* n = nullptr;
      if (p.empty()) {
        n = index == 0 && !f.browse_farm_fails ? &f.root : nullptr;
      } else if (const node_s* up = _find(f, p)) {
        n = !up->fail_children && index < up->children.size() ? &up->children[index] : nullptr;
      }
      if (!n) return e_invalid_arg;
      *key = plat::utf8_to_utf16(n->key);
      *name = plat::utf8_to_utf16(n->name);
      *info = plat::utf8_to_utf16(n->info);
      *type = n->type;
      *location = plat::utf8_to_utf16(n->path);
      *server = plat::utf8_to_utf16(n->server);
      *site = n->site;
      return 0;
    });
  }
  int32_t ProvisionServiceInstance(const char16_t* server, const char16_t* type) override {
    const int32_t hr = _query([](const farm_s&) { return 0; });
    if (hr == 0) complus_log("ProvisionServiceInstance", complus_u8(server) + " " + complus_u8(type));
    return hr;
  }
  int32_t ReassociateWebAppContentDB() override { return _link->re_associate_content_dbs() ? 0 : e_fail; }

 private:
  // A query on the connected link's farm; the farm's query fault fails it.
  template <class F>
  int32_t _query(F answer) {
    // This value survives when with_farm finds the link unusable and does not run the lambda. The
    // answer runs under the link's lock, which is not recursive, so it must not call the link
    // again.
    int32_t hr = e_not_connected;
    _link->with_farm([&](const farm_s& f) { hr = f.query_fails ? e_fail : answer(f); });
    return hr;
  }
  // The node of a path: the keys from the top node joined by "\\".
  static const node_s* _find(const farm_s& f, const std::string& path) {
    const node_s* n = nullptr;
    size_t at = 0;
    // For "farm\web", of size 8, the first key ends at 4 and the second starts at 5; the position
    // then becomes 9 and the loop ends. Allowing equality means a trailing backslash adds an empty
    // last key.
    while (at <= path.size()) {
      size_t end = path.find('\\', at);
      if (end == std::string::npos) end = path.size();
      const std::string key = path.substr(at, end - at);
      at = end + 1;
      if (!n) {
        // The first key must name the top node itself, so paths include it. Keys are compared
        // exactly, case included.
        if (key != f.root.key) return nullptr;
        n = &f.root;
        continue;
      }
      const node_s* next = nullptr;
      for (const node_s& c : n->children)
        if (c.key == key) {
          next = &c;
          break;
        }
      if (!next) return nullptr;
      n = next;
    }
    return n;
  }

 private:
  std::unique_ptr<link_i> _link;
  // Selects the library name that InitSPSCOMPlus looks for.
  const uint32_t _version;
};

}  // namespace

std::string catalogue_file() { return plat::host_path("spfarm/complus.xml"); }
std::string catalogue_log_file() { return plat::host_path("spfarm/complus.log"); }

// Parses all or nothing: any error resets the output to an empty catalogue and returns false.
// Elements with unknown names are skipped, so they are lost when the catalogue is next saved.
bool parse_catalogue(std::string_view text, catalogue_s* out, std::string* error) {
  *out = catalogue_s();
  auto fail = [&](const char* why) {
    *out = catalogue_s();
    if (error) *error = why;
    return false;
  };
  // The size is checked before the cast to int in the next call.
  if (text.size() > max_catalogue_bytes) return fail("the catalogue is too large");
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return fail("the catalogue is not XML");
  // Frees the document on each of the many returns below. The node pointers lead into it, so it
  // must live until parsing ends.
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> keep(doc, xmlFreeDoc);
  xmlNode* root = xmlDocGetRootElement(doc);
  if (!root || !complus_named(root, "complus")) return fail("the catalogue has no \"complus\" root");
  auto bounded = [](const std::string& s) { return s.size() <= max_text && s.find('\0') == std::string::npos; };
  for (xmlNode* n = root->children; n; n = n->next) {
    long long v = 0;
    if (complus_named(n, "application")) {
      // The initialisers are positional and must follow the order in which the structure declares
      // its members.
      complus_app_s a{complus_attr(n, "name"), complus_attr(n, "dll"), complus_attr(n, "tlb"),
                      complus_attr(n, "user"), complus_attr(n, "service"), 0, {}};
      for (const std::string* s : {&a.name, &a.dll, &a.tlb, &a.user, &a.service})
        if (!bounded(*s)) return fail("a text is too long");
      // The range covers signed and unsigned 32-bit notation. "0xFFFFFFFF" and "-1" both pass, and
      // the conversion below turns both into -1.
      if (!complus_number(complus_attr(n, "idle"), INT32_MIN, UINT32_MAX, &v)) return fail("bad idle time");
      a.idle = int32_t(uint32_t(v));
      for (xmlNode* r = n->children; r; r = r->next) {
        if (!complus_named(r, "role")) continue;
        if (a.roles.size() >= max_catalogue_entries) return fail("too many roles");
        complus_app_s::role_s role{complus_attr(r, "name"), {}};
        if (!bounded(role.name)) return fail("a text is too long");
        for (xmlNode* m = r->children; m; m = m->next) {
          if (!complus_named(m, "member")) continue;
          if (role.members.size() >= max_catalogue_entries) return fail("too many members");
          role.members.push_back(complus_attr(m, "name"));
          if (!bounded(role.members.back())) return fail("a text is too long");
        }
        a.roles.push_back(std::move(role));
      }
      if (out->apps.size() >= max_catalogue_entries) return fail("too many applications");
      out->apps.push_back(std::move(a));
    } else if (complus_named(n, "fault")) {
      complus_fault_s f{complus_attr(n, "call"), 0};
      if (!bounded(f.call) || !complus_number(complus_attr(n, "hr"), INT32_MIN, UINT32_MAX, &v))
        return fail("bad fault");
      // Result codes are usually written in unsigned hexadecimal. "0x80004005" is read as
      // 2147500037 and becomes -2147467259 here, which callers recognise as a failure by its sign.
      f.hr = int32_t(uint32_t(v));
      if (out->faults.size() >= max_catalogue_entries) return fail("too many faults");
      out->faults.push_back(std::move(f));
    }
  }
  return true;
}

// Writes the form that parse_catalogue reads, with values escaped as attributes. Faults are
// written back too, so a saved change does not switch them off.
std::string catalogue_text(const catalogue_s& c) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<complus>\n";
  auto attr = [&](const char* name, const std::string& value) {
    out += std::string(" ") + name + "=\"";
    plat::append_xml_attribute(out, value);
    out += "\"";
  };
  for (const complus_app_s& a : c.apps) {
    out += "  <application";
    attr("name", a.name);
    attr("dll", a.dll);
    attr("tlb", a.tlb);
    attr("user", a.user);
    attr("service", a.service);
    attr("idle", std::to_string(a.idle));
    out += ">\n";
    for (const complus_app_s::role_s& r : a.roles) {
      out += "    <role";
      attr("name", r.name);
      out += ">";
      for (const std::string& m : r.members) {
        out += "<member";
        attr("name", m);
        out += "/>";
      }
      out += "</role>\n";
    }
    out += "  </application>\n";
  }
  for (const complus_fault_s& f : c.faults) {
    out += "  <fault";
    attr("call", f.call);
    char hr[16];
    // The cast prints the code unsigned, so -2147467259 appears as 0x80004005. That takes ten
    // characters and a terminator, which fit in the buffer.
    std::snprintf(hr, sizeof hr, "0x%08X", unsigned(f.hr));
    attr("hr", hr);
    out += "/>\n";
  }
  return out + "</complus>\n";
}

// A file that cannot be opened counts as an empty catalogue and is a success, so a host without
// one can still install its first application.
bool load_catalogue(catalogue_s* out, std::string* error) {
  *out = catalogue_s();
  std::ifstream in(catalogue_file(), std::ios::binary);
  if (!in) return true;
  // Reads up to one byte more than allowed. A file that is too large then exceeds the limit and is
  // refused by parse_catalogue instead of being cut off silently.
  std::string text(max_catalogue_bytes + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  return parse_catalogue(text, out, error);
}

bool save_catalogue(const catalogue_s& c) {
  const std::string path = catalogue_file();
  plat::make_dirs(path.substr(0, path.rfind('/')));
  return plat::write_file_atomic(path, catalogue_text(c), 0644);
}

}  // namespace spfarm

// Only versions 12 and 14 get an object. For others the output is set to null and e_invalid_arg is
// returned. The caller owns the object and gives it back through ReleaseSPSCOMWrapperInterface.
extern "C" int32_t CreateSPSCOMWrapperInterface(uint32_t version, ISPSCOMWrapper** out) {
  if (!out) return spfarm::e_invalid_arg;
  *out = version == 12 || version == 14 ? new spfarm::complus_wrapper_c(version) : nullptr;
  return *out ? 0 : spfarm::e_invalid_arg;
}

extern "C" int32_t ReleaseSPSCOMWrapperInterface(ISPSCOMWrapper* wrapper) {
  // The cast is unchecked, so the pointer must come from CreateSPSCOMWrapperInterface. Null is
  // accepted, because deleting a null pointer does nothing.
  delete static_cast<spfarm::complus_wrapper_c*>(wrapper);
  return 0;
}

// The new object starts closed, so OpenCOMPlusService has to succeed in loading the catalogue
// before the other calls work.
extern "C" int32_t CreateCOMPlusAdminInterface(ICOMPlusAdmin** out) {
  if (!out) return spfarm::e_invalid_arg;
  *out = new spfarm::complus_admin_c;
  return 0;
}

extern "C" int32_t ReleaseCOMPlusAdminInterface(ICOMPlusAdmin* admin) {
  // Expects a pointer from CreateCOMPlusAdminInterface or null, since the cast does not check the
  // type.
  delete static_cast<spfarm::complus_admin_c*>(admin);
  return 0;
}
