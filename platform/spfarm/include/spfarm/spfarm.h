// The SharePoint farm link component as this host has it: the farm that the
// host belongs to, kept in "<host root>/spfarm/farm.xml":
//   <farm id="..." version="14.0.4762.1000" admin="corp\\farm" admin_password="...">
//     <server name="SP1" install_type="3" id="..."/>        install types, server ids
//     <job server="SP1" name="..."/>                        a server's timer jobs
//     <service server="SP1" flags="0x3"/>                   one per farm service entry
//     <config server="SP1"><SPFarmConfigData>...</SPFarmConfigData></config>   a server's configuration data
//     <replica_url server="SP1" replica="REP1"/>            alternate access mappings added
//     <node type="1" key="K" name="Farm" info="" server="" path="" site="0" fail_children="false">
//       <node .../>                                         the browse tree, in order
//     </node>
//     <faults connect="n" browse_farm="true" query="true" rename="true"
//             remove="true" reassociate="true" server_id="true"/>
//   </farm>
// connect="n" fails the first n connects of a link (-1: every one);
// browse_farm fails the root's browse, query every server and service query,
// fail_children a node's children; a node's key is its name when it has none;
// path is the node's location (a folder); rename, remove, reassociate and server_id
// fail those requests. The rename and the removal change the farm file; each
// re-association adds one to the farm's "reassociated" count. Texts are at most max_text bytes, the tree
// at most max_nodes nodes and max_depth levels.
//
// The browse manager loads the component by name (plat::load_library of
// link_library) and asks link_opener for a link of its SharePoint version.
// A link reads the farm on its first connect and answers from that copy until
// its cached data is released. Every connect a link tries and every shut-down
// of the application through one appends a line ("connect", "shutdown") to
// "<host root>/spfarm/link.log".
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace spfarm {

inline constexpr const char* link_library = "SPFarmLink.dll";
inline constexpr const char* link_opener = "SPFarmLinkOpen";
inline constexpr size_t max_file_bytes = 4u << 20;
inline constexpr size_t max_text = 1024;
inline constexpr size_t max_config_bytes = 64 * 1024;
inline constexpr size_t max_nodes = 20000;
inline constexpr size_t max_depth = 32;
// HRESULTs of the link.
inline constexpr int32_t e_not_connected = static_cast<int32_t>(0x80040201);
inline constexpr int32_t e_connect = static_cast<int32_t>(0x80040154);
inline constexpr int32_t e_fail = static_cast<int32_t>(0x80004005);

struct node_s {
  int32_t type = 0;
  std::string key, name, info, server, path;
  int32_t site = 0;
  bool fail_children = false;
  std::vector<node_s> children;
};
struct service_s {
  std::string server;
  uint32_t flags = 0;
};
struct server_s {
  std::string name;
  int32_t install_type = 0;
  std::string id = {};
};
struct job_s {
  std::string server, name;
};
struct config_s {
  std::string server, data;
};
struct replica_url_s {
  std::string server, replica;
};
struct farm_s {
  std::string id;
  uint32_t version[4] = {0, 0, 0, 0};
  std::vector<server_s> servers;
  std::vector<service_s> services;
  std::vector<job_s> jobs;
  std::vector<config_s> configs;
  std::vector<replica_url_s> replica_urls;
  std::string admin, admin_password;
  node_s root;
  int32_t connect_failures = 0;
  bool browse_farm_fails = false;
  bool query_fails = false;
  bool rename_fails = false;
  bool remove_fails = false;
  bool reassociate_fails = false;
  bool server_id_fails = false;
  int32_t reassociated = 0;
};

// The farm file's text; false with the reason for anything malformed or over
// the bounds (the farm is then empty).
bool parse_farm(std::string_view text, farm_s* out, std::string* error);
std::string farm_text(const farm_s& farm);
std::string farm_file();
std::string link_log_file();
// Reads farm_file(); false when it is missing or malformed.
bool load_farm(farm_s* out, std::string* error);
// Replaces the farm file as a whole.
bool save_farm(const farm_s& farm);

// One browse node as the link hands it out: id names it in later calls.
struct item_s {
  uint64_t id = 0;
  int32_t type = 0;
  std::string name, server, path;
  int32_t site = 0;
};

class link_i {
 public:
  virtual ~link_i() = default;
  // 0 when connected, else an HRESULT.
  virtual int32_t connect() = 0;
  // Registers the component's COM+ application again (after a failed connect).
  virtual int32_t register_application() = 0;
  // The farm id of the cached data ("" with none) and of the farm file.
  virtual std::string cached_farm_id() = 0;
  virtual std::string current_farm_id() = 0;
  virtual void release_cached_data() = 0;
  virtual bool farm_version(uint32_t version[4]) = 0;
  virtual bool browse_farm(item_s* root) = 0;
  virtual bool browse_children(uint64_t id, std::vector<item_s>* children) = 0;
  virtual bool services(std::vector<service_s>* out) = 0;
  virtual bool install_type(const std::string& server, int32_t* type) = 0;
  // The configuration database's requests, each on the farm file itself (the
  // cached copy follows): a server's new name (0 or an HRESULT), its removal
  // with its timer jobs (their names out), the content databases'
  // re-association, a server's id. Names compare without regard to case.
  virtual int32_t change_server_address(const std::string& old_name, const std::string& new_name) = 0;
  virtual bool remove_server(const std::string& name, std::vector<std::string>* removed_jobs) = 0;
  virtual bool re_associate_content_dbs() = 0;
  virtual bool server_id(const std::string& name, std::string* id) = 0;
  // Shuts the component's application down: the link is disconnected and its
  // cache dropped.
  virtual bool shutdown_application() = 0;
  // Runs look on the cached farm under the link's lock; false when not connected.
  virtual bool with_farm(const std::function<void(const farm_s&)>& look) = 0;
  // Changes the farm file (the cached copy follows); false when not connected
  // or when change answers false (the file then stays as it was).
  virtual bool change_farm(const std::function<bool(farm_s&)>& change) = 0;
};

// Tests hold a browse of the children inside the component: the hook runs at
// the start of every browse_children of every link while it is set.
void set_browse_hook(std::function<void()> hook);
// What the component runs at the start of a browse of children.
void run_browse_hook();

}  // namespace spfarm

// The component's entry point: a new link for SharePoint version 12 or 14
// (null for another), owned by the caller.
extern "C" spfarm::link_i* SPFarmLinkOpen(int32_t version);

// ---- The farm link library's interfaces and exports ---------------------------
// The library "farmlink.dll" in the program's directory (plat::load_library
// of that path: the stand-in's file there, its lines the exports it has).
// Strings in are null-terminated UTF-16, strings out are filled; results are
// HRESULTs, negative meaning failure.
//
// The COM+ catalogue is "<host root>/spfarm/complus.xml":
//   <complus>
//     <application name="..." dll="..." tlb="..." idle="-1" user="..." service="...">
//       <role name="spsgroup"><member name="..."/></role>
//     </application>
//     <fault call="InstallCOMPlusApplication" hr="0x80004005"/>   fails every such call
//   </complus>
// and every call that changes it, or shuts an application down, appends a line
// "<call> <application>" to "<host root>/spfarm/complus.log". Installing needs
// the component file (dll) to exist and writes its type library when it is
// missing; a service is created in the service
// manager (platform/scm) under the given user. InitSPSCOMPlus of a wrapper
// answers a scripted fault of that name, else 0x80040154 while the catalogue
// has no application with the component's library, else 0x80004005 while its
// service is not installed, else the link's connect.
namespace spfarm {
inline constexpr size_t max_catalogue_bytes = 1u << 20;
inline constexpr size_t max_catalogue_entries = 1024;
inline constexpr int32_t e_not_impl = static_cast<int32_t>(0x80004001);
inline constexpr int32_t e_class_not_registered = static_cast<int32_t>(0x80040154);
inline constexpr int32_t e_not_found = static_cast<int32_t>(0x80070002);
inline constexpr int32_t e_invalid_arg = static_cast<int32_t>(0x80070057);

struct complus_app_s {
  std::string name, dll, tlb, user, service;
  int32_t idle = 0;
  struct role_s {
    std::string name;
    std::vector<std::string> members;
  };
  std::vector<role_s> roles;
};
struct complus_fault_s {
  std::string call;
  int32_t hr = 0;
};
struct catalogue_s {
  std::vector<complus_app_s> apps;
  std::vector<complus_fault_s> faults;
};
// The catalogue's text; false with the reason for anything malformed or over
// the bounds (the catalogue is then empty).
bool parse_catalogue(std::string_view text, catalogue_s* out, std::string* error);
std::string catalogue_text(const catalogue_s& catalogue);
std::string catalogue_file();
std::string catalogue_log_file();
// A missing file is an empty catalogue.
bool load_catalogue(catalogue_s* out, std::string* error);
bool save_catalogue(const catalogue_s& catalogue);
}  // namespace spfarm

class ICOMPlusAdmin {
 public:
  virtual int32_t OpenCOMPlusService() = 0;
  virtual int32_t CloseCOMPlusService() = 0;
  virtual int32_t IsCOMPlusApplicationExist(const char16_t* app, int32_t* exists) = 0;
  virtual int32_t InstallCOMPlusApplication(const char16_t* app, const char16_t* dll, const char16_t* tlb) = 0;
  virtual int32_t CreateServiceForCOMPlusApplication(const char16_t* app, const char16_t* service,
                                                     const char16_t* user, const char16_t* password) = 0;
  virtual int32_t DeleteServiceForCOMPlusApplication(const char16_t* app) = 0;
  virtual int32_t CheckUserForCOMPlusApplicationExist(const char16_t* app, const char16_t* role,
                                                      const char16_t* user, int32_t* member) = 0;
  virtual int32_t AddUsersForCOMPlusApplication(const char16_t* app, const char16_t* role,
                                                const char16_t* const* users, uint32_t count) = 0;
  virtual int32_t SetCredentialForCOMPlusApplication(const char16_t* app, const char16_t* user,
                                                     const char16_t* password) = 0;
  virtual int32_t SetIdleTimeForCOMPlusApplication(const char16_t* app, int32_t idle) = 0;
  virtual int32_t Reserved10() = 0;
  virtual int32_t ShutdownCOMPlusApplication(const char16_t* app, int32_t wait) = 0;
  virtual int32_t UninstallCOMPlusApplication(const char16_t* app) = 0;

 protected:
  virtual ~ICOMPlusAdmin() = default;
};

class ISPSCOMWrapper {
 public:
  virtual int32_t InitSPSCOMPlus() = 0;
  virtual int32_t DeInitSPSCOMPlus() = 0;
  virtual int32_t Reserved2() = 0;
  virtual int32_t CheckFarmJoined(int32_t* joined) = 0;
  virtual int32_t GetFarmVersion(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t* revision) = 0;
  virtual int32_t GetFarmAdminLogonAccount(std::u16string* account, std::u16string* password) = 0;
  virtual int32_t add_replica_url(const char16_t* server, const char16_t* replica) = 0;
  virtual int32_t stop_single_query_role(const char16_t* server) = 0;
  virtual int32_t stop_spsearch_role(const char16_t* server) = 0;
  virtual int32_t GetFarmServerCount(uint32_t* count) = 0;
  virtual int32_t GetFarmServer(uint32_t index, std::u16string* name, uint32_t* roles) = 0;
  virtual int32_t GetFarmConfigData(const char16_t* server, std::u16string* data) = 0;
  virtual int32_t GetFarmServerId(const char16_t* server, std::u16string* id) = 0;
  virtual int32_t GetFarmSeverInstallType(const char16_t* server, int32_t* type) = 0;
  virtual int32_t remove_server_from_DB(const char16_t* server) = 0;
  virtual int32_t ChangeServerAddress(const char16_t* server, const char16_t* new_name) = 0;
  virtual int32_t RemoveServerTimerJobDefinitions(const char16_t* server, std::u16string* jobs) = 0;
  virtual int32_t ConfigSecurityTokenInstance(const char16_t* server) = 0;
  virtual int32_t Browse(int32_t zero) = 0;
  virtual int32_t GetBrowseNodeCount(const char16_t* path, uint32_t* count) = 0;
  virtual int32_t GetBrowseNode(const char16_t* parent, uint32_t index, std::u16string* key, std::u16string* name,
                                std::u16string* info, int32_t* type, std::u16string* location,
                                std::u16string* server, int32_t* site) = 0;
  virtual int32_t ProvisionServiceInstance(const char16_t* server, const char16_t* type_name) = 0;
  virtual int32_t ReassociateWebAppContentDB() = 0;

 protected:
  virtual ~ISPSCOMWrapper() = default;
};

extern "C" int32_t CreateSPSCOMWrapperInterface(uint32_t version, ISPSCOMWrapper** out);
extern "C" int32_t ReleaseSPSCOMWrapperInterface(ISPSCOMWrapper* wrapper);
extern "C" int32_t CreateCOMPlusAdminInterface(ICOMPlusAdmin** out);
extern "C" int32_t ReleaseCOMPlusAdminInterface(ICOMPlusAdmin* admin);
