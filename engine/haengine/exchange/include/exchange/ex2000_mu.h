// One Exchange 2000/2003 server opened through its management objects, the
// domain controller Exchange itself uses, and one storage group at a time.
//
//   ex2000_mng mng(3);
//   utl_stream_c err;
//   if (!mng.init(err, "EXCH1", true)) return fail(err);
//   if (mng.start_work_with_group(ex2000_mng::by_dn, group_dn, err)) ...
//
// An object belongs to the thread that made it; its opens may pause (a
// refused server open is tried again ten seconds later, six times at most).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exchange/ex2k_info.h"
#include "utl/stream.h"
#include "utl/typed_list.h"

namespace exstore {
class data_source_c;
class exchange_server_c;
class storage_group_c;
class store_c;
}  // namespace exstore
namespace cim {
class services;
}
class ad_util_c;
class ms_cluster_c;
class ptr_string_list_c;
class string_list_c;

// The host name under which address is served (no address: this host's),
// the cluster's network name on a node of cluster; false when none. buffer
// holds at least 256 characters.
bool exch_get_host_name(char* buffer, const char* address, ms_cluster_c* cluster = nullptr);

// One store of a storage group with its mount state.
struct db_status {
  char name[4096] = {};
  bool public_db = false;
  bool mounted = false;
};
// The list owns its records: clearing it deletes them.
class db_status_list_c : public ptr_list_ct<db_status> {
 public:
  ~db_status_list_c() override { remove_all(); }
  void clear() override { remove_all(); }
};

// The time-out setter of an HTTP request object (IWinHttpRequest), in ms.
class http_request_timeouts_i {
 public:
  virtual ~http_request_timeouts_i() = default;
  virtual int32_t SetTimeouts(int32_t resolve_ms, int32_t connect_ms, int32_t send_ms, int32_t receive_ms) = 0;
};

// The rest of the request object the public-folder repair uses: one
// request at a time, redirects never followed. Results are HRESULTs.
class pf_http_request_i : public http_request_timeouts_i {
 public:
  // Also sets the user agent and turns redirects off.
  virtual int32_t Open(const std::string& method, const std::string& url, const char* user_agent) = 0;
  virtual int32_t SetRequestHeader(const char* name, const char* value) = 0;
  virtual int32_t Send(const std::string& body) = 0;
  virtual int32_t get_Status(long* status) = 0;
  virtual int32_t get_StatusText(std::string* text) = 0;
  virtual int32_t get_ResponseText(std::string* text) = 0;
  // The last failure's own description, "" when it has none.
  virtual std::string error_text() { return {}; }
};

class ex2000_mng {
 public:
  // One public folder a search found.
  struct pub_folder_s {
    utl_stream_c name;
    utl_stream_c url;
    bool has_subfolders = false;
    bool expanded = false;
  };
  using pub_folder_list_t = std::vector<std::unique_ptr<pub_folder_s>>;
  // The texts a response may bring at most, and the replica list decoded.
  static constexpr size_t pf_response_limit = 16u << 20;

  // The storage-group opener that takes a DN or LDAP path.
  struct by_dn_t {};
  static constexpr by_dn_t by_dn{};
  // What the UTF-16 rewriting writes at most, its terminator included.
  static constexpr size_t ldap_path_chars = 4096;
  static constexpr unsigned open_attempts = 6;
  static constexpr int open_retry_ms = 10'000;

  // mode 1 to inspect, 3 to change.
  explicit ex2000_mng(uint32_t open_mode);
  ~ex2000_mng();
  ex2000_mng(const ex2000_mng&) = delete;
  ex2000_mng& operator=(const ex2000_mng&) = delete;

  // Opens the server (its directory server too when asked); false with the
  // reason appended to err and the object back to its constructed state.
  bool init(utl_stream_c& err, const char* server, bool with_directory_server);
  void release();
  bool version_str(utl_stream_c& out);
  // At most size characters, as strncpy copies them.
  bool get_server_name(char* buffer, size_t size, utl_stream_c& err);
  // The storage group of this DN or LDAP path, its path rewritten for the
  // directory server.
  bool start_work_with_group(by_dn_t, const char* group, utl_stream_c& err);
  void cancel_work_with_group();

  // "LDAP://<server>/<DN from the first CN=>" of an "LDAP://" path, or
  // "LDAP://<server>/<DN>" of a bare DN: an "LDAP://" path without "CN=", an
  // empty server, or a server or DN that would not stand as such leave the
  // path unchanged. The UTF-16 forms write at most ldap_path_chars into out and
  // return it (null for a null path or out, or a result that does not fit);
  // the 8-bit forms replace out and return its text (null for a null path).
  static const char16_t* _make_full_ldap_path_with_server(const char16_t* path, const char16_t* server,
                                                          char16_t* out);
  static const char* _make_full_ldap_path_with_server(const char* path, const char* server, utl_stream_c& out);
  const char16_t* _make_full_ldap_path_with_server(const char16_t* path, char16_t* out) const;
  const char* _make_full_ldap_path_with_server(const char* path, utl_stream_c& out) const;

  // Appends a domain controller Exchange uses: kind 0 the configuration one,
  // 1 a local one, 2 a global catalog. WMI's answer first, else the server's
  // DirectoryServer; false when that cannot be read or the kind is unknown.
  bool directory_server(utl_stream_c& out, unsigned kind);
  bool _init_wmi_locator();

  // A store opened by DN or LDAP path through the server (rewritten as
  // above); null with the reason in err. source, when given, receives the
  // store's data source (valid while the store lives), null on failure.
  static std::unique_ptr<exstore::store_c> _attach_to_mailstore_db(const char* server, uint32_t mode,
                                                                   const char16_t* dn, utl_stream_c& err,
                                                                   exstore::data_source_c** source = nullptr);
  static std::unique_ptr<exstore::store_c> _attach_to_pubstore_db(const char* server, uint32_t mode,
                                                                  const char16_t* dn, utl_stream_c& err,
                                                                  exstore::data_source_c** source = nullptr);
  // Mounts a dismounted store or dismounts a mounted one; a store on its way
  // (mounting, dismounting) or of unreadable state is left alone, true.
  static bool mount_unmount_prv_db_dn(const char* server, const char* dn, bool mount, utl_stream_c& err);
  static bool mount_unmount_pub_db_dn(const char* server, const char* dn, bool mount, utl_stream_c& err);
  // True when the store opened; mounted false also when its state is unreadable.
  static bool is_mounted_prv_db_dn(const char* server, const char* dn, bool* mounted, utl_stream_c& err);
  static bool is_mounted_pub_db_dn(const char* server, const char* dn, bool* mounted, utl_stream_c& err);
  // The stores of the attached storage group: mailbox stores first, then the
  // public ones, each in the reverse of the group's order. Always true.
  bool get_dbs_status_list(ptr_list_ct<db_status>& list, utl_stream_c& err);
  bool _get_dbs_status_pub(ptr_list_ct<db_status>& list, utl_stream_c& err);
  bool _get_dbs_status_mail(ptr_list_ct<db_status>& list, utl_stream_c& err);
  // A mounted store is dismounted before it is deleted; a storage group is
  // deleted with its stores as they are.
  bool delete_prv_mdb_group_dn(const char* dn, utl_stream_c& err);
  bool delete_pub_mdb_group_dn(const char* dn, utl_stream_c& err);
  bool delete_sg_group_dn(const char* dn, utl_stream_c& err);
  // Every store of every storage group (kind 0 both kinds, 1 public, 2
  // mailbox), public before mailbox in each group; a dismounted store gets
  // the directory's patch flag before its mount. Failures of a group or store
  // go to err and the rest are handled: true once the groups were listed.
  static constexpr int patch_wait_ms = 5'000;
  bool mount_unmount_all_dbs(bool mount, utl_stream_c& err, bool verbose, unsigned kind);
  // The same for the attached storage group; false without one.
  bool mount_unmount_group_dbs(bool mount, utl_stream_c& err, bool verbose, unsigned kind);
  bool _mount_dbs_pub(bool mount, utl_stream_c& err, bool verbose);
  bool _mount_dbs_mail(bool mount, utl_stream_c& err, bool verbose);
  // "msExchPatchMDB" TRUE on the store's directory object (no write when it
  // is), through the controller Exchange uses; a write waits patch_wait_ms.
  bool _set_mdbpatch_flag(const char16_t* dn, utl_stream_c& err);

  // "MSExchangeSA" installed and starting automatically or on demand.
  static bool is_exchange_present();
  // The DN of the attached server's storage group of that name (no case),
  // recovery groups passed over; false without a message when none.
  bool _get_sgdn_by_name(const char* name, std::u16string* dn, utl_stream_c& err);
  bool start_work_with_group(const char* name, utl_stream_c& err);
  // The names of the server's storage groups, recovery groups left out.
  static bool get_info_stores_list(const char* dc, const char* server, ptr_string_list_c& list, utl_stream_c& err);
  // value into the Boolean attribute of every store of the server (selector
  // 0 all, 1 public, 2 mailbox; no server: this host); the later layout's
  // stores are those whose owning server's name is the server's. Stops at
  // the first store that cannot be changed.
  static bool _set_bool_flag_to_all_dbs(bool value, const char16_t* attribute, const char* server, utl_stream_c& err,
                                        int selector, string_list_c* servers);
  static bool _set_bool_flag_to_all_dbs_1(bool value, const char16_t* attribute, const char* server,
                                          utl_stream_c& err, int selector, string_list_c* servers);
  static bool set_mdbpatch_flag_to_all_dbs(const char* server, utl_stream_c& err, string_list_c* servers, bool value);
  // Mounting clears "msExchEDBOffline", dismounting sets it.
  static bool set_mount_flag_to_all_dbs(bool mount, const char* server, utl_stream_c& err, int selector,
                                        string_list_c* servers);

  // One directory object's attributes at a time, through dc when given (null
  // or empty: the domain's), the controllers bound to recorded in servers.
  static bool set_mount_flag_to_db_dn(const char* dn, bool mount, utl_stream_c& err, const char* dc,
                                      string_list_c* servers);
  static bool set_mdbpatch_flag_to_db_dn(const char* dn, utl_stream_c& err, const char* dc, string_list_c* servers);
  bool change_sg_paths_dn(const char* dn, const char* log_dir, const char* system_dir, utl_stream_c& err,
                          string_list_c* servers, const char* dc);
  // A mounted store is dismounted first and stays so.
  bool change_prv_mdb_paths_dn(const char* dn, const char* edb, const char* slv, utl_stream_c& err,
                               string_list_c* servers, const char* dc);
  bool change_pub_mdb_paths_dn(const char* dn, const char* edb, const char* slv, utl_stream_c& err,
                               string_list_c* servers, const char* dc);
  // Writes the prefix only when it differs (case counts).
  static bool adjust_log_prefix(const char* dn, const char* prefix, utl_stream_c& err, const char* dc,
                                string_list_c* servers);
  static bool _switch_home_pdb(const char* mailbox_dn, const char* public_dn, utl_stream_c& err, string_list_c* servers);
  // Clears the public store's owning tree, or sets it to the first tree.
  static bool clear_set_msExchowningPFTree(const char* dn, bool clear, utl_stream_c& err, const char* dc);
  static bool get_proper_msExchOwningPFTree(utl_stream_c& out, utl_stream_c& err);

  // ---- directory objects made through the management objects, saved
  // read-write at an "LDAP://<dc>/<DN>" path: the step that failed and its
  // HRESULT, so the caller names it.
  enum create_step_e : int32_t {
    create_done = 0,
    create_instance,       // the object could not be made
    create_data_source,    // its data source could not be had
    create_folder_tree,    // a public store's tree refused
    create_address_list,   // a mailbox store's offline address list refused
    create_public_store,   // a mailbox store's default public store refused
    create_save,           // the save to the path failed
  };
  struct create_result_s {
    create_step_e failed = create_done;
    int32_t hr = 0;
    bool ok() const { return failed == create_done; }
  };
  static create_result_s create_sg_dn(const char* path);
  // In the folder tree at tree_path (an "LDAP://" path).
  static create_result_s create_pub_mdb_dn(const char* path, const char* tree_path);
  // With its offline address list and default public store ("LDAP://" paths;
  // an empty one is left unset).
  static create_result_s create_prv_mdb_dn(const char* path, const char* address_list_path,
                                           const char* public_store_path);

  // Writes the storage group object's name (nothing is saved).
  bool _rename_sg(const char* dn, const char* name, utl_stream_c& err);

  // ---- public-folder administration URLs
  // One root URL per administration-site binding; a binding whose URL cannot
  // be built leaves its reason in err. Always true.
  static bool _get_pub_folder_urls(const ex2k_ad_info_c& info, const pub_db_pair_s& pair,
                                   std::vector<std::string>& urls, utl_stream_c& err);
  // "http<marker>://<server>:<port>/ExAdmin/Admin/<mail domain>/<tree>"
  // appended to out; the tree name escaped per segment. False for a server,
  // port, marker or domain that cannot stand in a URL.
  static bool _get_pub_folder_url(const ex2k_ad_info_c& info, const pub_db_pair_s& pair, const char* port,
                                  const char* marker, utl_stream_c& out, utl_stream_c& err);
  static bool _get_pub_folder_url() { return true; }
  // The domain of the default recipient policy's primary "SMTP:" address.
  static bool _domain_name_4_PF(const ex2k_ad_info_c& info, utl_stream_c& out);
  // The domain after the first "@" of the first value that begins "SMTP:"
  // (case counts); false when none has one.
  static bool _primary_smtp_domain(const std::vector<std::string>& proxies, std::string* domain);
  // The tree name of a tree DN ("CN=Public Folders,..." gives "Public
  // Folders", its escapes undone); false when it is not a DN.
  static bool _tree_name_of_dn(const std::string& dn, std::string* name);
  // The element of a root folder URL: its last segment, one trailing "/"
  // dropped; "Public%20Folders" without a "/".
  static std::string _tree_element_of_url(const std::string& url);
  // "HTTPResolveTimeout", "HTTPConnectTimeout", "HTTPSendTimeout",
  // "HTTPReceiveTimeout" in seconds (0, 60, 30, 30 when absent), set in ms.
  static bool _set_request_timeouts(http_request_timeouts_i* request);

  // ---- public-folder replica lists over WebDAV
  // In each folder below the pair's tree, the source store's replica is
  // replaced by the target's (fix), or the folders that would change are
  // listed (check). request: the one of the run (none: one made for it).
  // Gone to the helper for a 2007 or later target that WebDAV does not serve.
  static bool fix_PF_replicas_list(ex2k_ad_info_c& source, const ex2k_ad_info_c& target, utl_stream_c& err,
                                   bool verbose, const char* group, bool fix, ptr_string_list_c* to_fix,
                                   bool target_web_site, pf_http_request_i* request = nullptr);
  // The same for two servers by name, their snapshots read from the
  // directory, the web sites of the target (target_web_site) or the source.
  static bool fix_PF_replicas_list(const char* source, const char* target, utl_stream_c& err, bool verbose,
                                   const char* group, bool fix, ptr_string_list_c* to_fix, bool target_web_site);
  // The folders below url (recursively), those of a folder with subfolders
  // searched with retries; flag also keeps a top "Internet Newsgroups".
  // URLs a response gives are followed only below the root's parent.
  static bool _fix_replicas_from_root(const char* url, pf_http_request_i& request, pub_folder_list_t& folders,
                                      utl_stream_c& err, bool flag);
  // The direct subfolders of url alone.
  static bool _lin_make_permanenturl_list(const char* url, pf_http_request_i& request, pub_folder_list_t& folders,
                                          utl_stream_c& err, bool flag);
  // Each folder's replica list read and, where it names the source store,
  // written with the target's in its place. Always true.
  static bool _patch_replicas_list(pf_http_request_i& request, const pub_folder_list_t& folders,
                                   const pub_db_pair_s& pair, utl_stream_c& err, bool verbose, bool fix,
                                   ptr_string_list_c* to_fix);
  static bool _open_url(pf_http_request_i& request, const char* url, const char* method, utl_stream_c& err);
  // 503 and 400 sent again (retry) up to five times, 5 s apart; a status up
  // to 300 is success.
  static bool _send_request(pf_http_request_i& request, const char* body, utl_stream_c& err, bool retry);
  // The host's request object (libcurl); null when it cannot be made.
  static std::unique_ptr<pf_http_request_i> _pf_make_request();
  // The search request of one folder URL.
  static std::string _pf_search_body(const std::string& url);
  static std::string _pf_propfind_body();
  static std::string _pf_proppatch_body(const std::string& base64);
  // A multistatus answer's folders; false when it is not XML.
  static bool _pf_parse_search(const std::string& text, pub_folder_list_t& out);
  // The first response's replica list (Base64); false when it is not XML.
  static bool _pf_parse_replicas(const std::string& text, std::string* base64);
  // The replica list with the source's store replaced by the target's (or
  // dropped when the target's is there): false when the source is not in it
  // or it cannot be decoded.
  static bool _pf_fix_replica_list(const std::string& base64, const std::string& source_dn,
                                   const std::string& target_dn, std::string* fixed);

  // ---- organisation roles (source: the old master's snapshot)
  // Address books: "offLineABServer" and the paired "siteFolderServer".
  static bool switch_oal_role_db_map(utl_stream_c& err, const ex2k_ad_info_c& source, const ex2k_ad_info_c& target,
                                     ad_util_c& ad, const ex2k_pub_db_map_t& map, string_list_c* servers,
                                     bool print);
  static bool switch_rus_role(utl_stream_c& err, const ex2k_ad_info_c& source, const ex2k_ad_info_c& target,
                              string_list_c* servers, bool print, const char* dc);
  static bool switch_routing_group_role(utl_stream_c& err, const ex2k_ad_info_c& source,
                                        const ex2k_ad_info_c& target, string_list_c* servers, bool print,
                                        const char* dc);
  static bool switch_oal_role(utl_stream_c& err, ex2k_ad_info_c& source, const ex2k_ad_info_c& target,
                              string_list_c* servers, bool print, const char* dc);
  // Address books, then update services, then the routing group; stops at
  // the first that fails.
  static bool switch_server_roles(utl_stream_c& err, ex2k_ad_info_c& source, const ex2k_ad_info_c& target,
                                  string_list_c* servers, bool print, const char* dc);
  static bool switch_server_roles(utl_stream_c& err, const char* source, const char* target, string_list_c* servers,
                                  bool print);
  // Every mailbox store homed on a source public store moves to its pair;
  // on any failure every store moved (and the one that failed) is pointed
  // back, what could not be is listed in err, and the result is false.
  static bool switch_home_pdbs(ex2k_ad_info_c& source, const ex2k_ad_info_c& target, string_list_c* servers,
                               utl_stream_c& err, const char* group, bool print);
  static bool switch_home_pdbs(const char* source, const char* target, string_list_c* servers, utl_stream_c& err,
                               const char* group, bool print);
  // Failures are traced only.
  static bool revert_to_source_home_pdbs(ex2k_ad_info_c& source, const ex2k_ad_info_c& target,
                                         string_list_c* servers, utl_stream_c& err, const char* group, bool print);
  // "msExchServer1NetworkAddress" of each service set to a local controller;
  // failures traced, err left empty.
  void update_rus_to_my_dc(const std::vector<std::string>& services, utl_stream_c& err, string_list_c* servers);

  // ---- SMTP queues of the other servers
  // Mail for this host's public stores taken out of the queues named after
  // it; true at once when the local Exchange is 2007 or later.
  static bool clear_smtp_queues(const char* host, bool print);
  // The upper-case first label of a host name ("mail01.corp": "MAIL01").
  static std::string _smtp_server_name(const char* host);
  // (Exchange server, virtual-server instance) of every server but this one.
  static bool _build_smtp_srv_list(const char* server, std::vector<std::pair<std::string, std::string>>& list);
  static bool _search_for_smtp_srv(ad_util_c& ad, const char* server, const std::string& server_dn,
                                   std::vector<std::pair<std::string, std::string>>* list,
                                   std::vector<std::string>* names);
  // The public stores' addresses; the virtual servers' names, then
  // server + "." + the canonical name's text before its first "/".
  static bool _build_pubdb_mails_smtp_fqdns_for_srv(const char* server, std::vector<std::string>& mails,
                                                    std::vector<std::string>& names);
  // False only when the queue administration cannot be had.
  static bool _clear_smtp_queues(const std::vector<std::pair<std::string, std::string>>& servers,
                                 const std::vector<std::string>& mails, const std::vector<std::string>& names,
                                 bool print);

  bool initialised() const { return _server != nullptr; }
  bool working_with_group() const { return _storage_group != nullptr; }
  const utl_stream_c& directory_server_name() const { return _directory_server; }
  uint32_t open_mode() const { return _open_mode; }

 private:
  bool _start_work_with_group(const char* group, const char* shown, utl_stream_c& err);
  bool _get_dbs_status(bool public_stores, ptr_list_ct<db_status>& list, utl_stream_c& err);
  bool _delete_store(bool public_store, const char* dn, utl_stream_c& err);
  bool _mount_dbs(bool public_stores, bool mount, utl_stream_c& err, bool verbose);
  bool _change_store_paths(bool public_store, const char* dn, const char* edb, const char* slv, utl_stream_c& err,
                           string_list_c* servers, const char* dc);

  std::unique_ptr<exstore::exchange_server_c> _server;
  std::unique_ptr<exstore::storage_group_c> _storage_group;
  uint32_t _open_mode;
  std::shared_ptr<cim::services> _wmi_services;
  utl_stream_c _directory_server;
};
