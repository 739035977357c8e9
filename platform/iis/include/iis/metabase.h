// The host's IIS as a metabase tree in "<host root>/iis/metabase.xml": one
// node per metabase path ("/LM/W3SVC/1", "/LM/W3SVC/AppPools/Pool") with its
// class ("IIsWebServer", "IIsApplicationPool", ...) and its keys
// ("ServerState", "AppPoolId", "ServerComment", ...). Every change is written
// back whole and atomically. Two engines on one machine each have their own.
//
//   iis::metabase_c mb;
//   if (!mb.load(&error)) ...;            // an absent file is an empty metabase
//   mb.put({"/LM/W3SVC/1", "IIsWebServer", {{"ServerState", "2"}}});
//   mb.save();
//
// The ADSI facade binds a container ("IIS://LocalHost/W3SVC") and deletes a
// child by class and name, answering ADSI's HRESULTs. The administration
// interface over the same tree is iis/admin_base.h, the ADSI objects of
// sites iis/adsi.h, the IIS 7 configuration system iis/apphost.h.
//
// A key's named entries are its data items: the table md_names gives each
// name its identifier, user type and data type; an item without a name is
// kept as "#<identifier>" (string data), so files of either form load. An
// item whose types or attribute flags differ from that, or whose bytes have
// no text form (binary data, an item of no bytes), keeps them beside its
// value ("type", "user", "attributes", the value as hex with "hex").
//
// Another host's metabase is the one under its host root
// (platform/remote_hosts.h); metabase_c and metabase_view_c take that root.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/com.h"
#include "platform/win_error.h"

namespace iis {

// How a key's item differs from its name's defaults.
struct item_form_s {
  uint32_t data_type = 0, user_type = 0, attributes = 0;
  bool hex = false;  // the value is the bytes in hex
  bool operator==(const item_form_s&) const = default;
};

struct node_s {
  node_s() = default;
  node_s(std::string p, std::string c, std::map<std::string, std::string> k = {})
      : path(std::move(p)), cls(std::move(c)), keys(std::move(k)) {}
  std::string path;   // "/LM/..." without a trailing "/"
  std::string cls;    // the metabase class
  std::map<std::string, std::string> keys;
  std::map<std::string, item_form_s> forms;  // only the keys that differ
};

// Service container paths of the sites, in their order.
inline const char* const site_services[] = {"/LM/W3SVC", "/LM/MSFTPSVC", "/LM/SMTPSVC", "/LM/NNTPSVC"};
inline constexpr const char* pools_path = "/LM/W3SVC/AppPools";
// "ServerState" values of a site.
inline constexpr const char* state_started = "2";
inline constexpr const char* state_stopped = "4";

// A metabase path: "/LM" then non-empty parts without ".", "..", NUL or "\",
// at most 1024 bytes.
bool valid_path(const std::string& path);

class metabase_c {
 public:
  // The file is read up to this size; a larger one is refused.
  static constexpr size_t max_file_bytes = 16u << 20;

  // The metabase of the host whose root this is; empty: this host's.
  explicit metabase_c(std::string root = {}) : _root(std::move(root)) {}
  std::string file() const;

  // From "<host root>/iis/metabase.xml"; false with the reason when it cannot
  // be read or is malformed (the tree is then empty).
  bool load(std::string* error);
  bool load_text(const std::string& text, std::string* error);
  std::string to_text() const;
  // Written whole through a temporary file; false with the last error set.
  bool save() const;

  const node_s* find(const std::string& path) const;
  // Adds or replaces the node; false for an invalid path.
  bool put(const node_s& node);
  // Removes the node and everything below it; false when it is not there.
  bool erase(const std::string& path);
  // The node of the path and every node below it, in path order.
  std::vector<const node_s*> subtree(const std::string& path) const;
  // The direct children of a path, in path order.
  std::vector<const node_s*> children(const std::string& path) const;
  // Paths of the sites of every service and of the application pools.
  std::vector<std::string> sites() const;
  std::vector<std::string> pools() const;

 private:
  std::string _root;
  std::map<std::string, node_s> _nodes;
  mutable std::map<std::string, std::string> _texts;  // each node's part of to_text
};

// One host's metabase as last read, read again only when the file's identity
// (device, inode, size, change and modification times) moved: every write
// renames a new file in, so a reader of many keys pays one parse, not one a
// call. Changes go through update, under the host's lock file.
class metabase_view_c {
 public:
  explicit metabase_view_c(std::string root = {}) : _root(std::move(root)), _tree(_root) {}
  // The current tree; nullptr when the file cannot be read.
  const metabase_c* get();
  // Loads (or keeps), changes, saves atomically; false when a step fails
  // (the file stays as it was). A change that answers false must leave the
  // tree as it was.
  bool update(const std::function<bool(metabase_c&)>& change);
  const std::string& root() const { return _root; }

 private:
  struct identity_s {
    bool present = false;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const identity_s&) const = default;
  };
  identity_s _identity_now() const;
  std::string _root;
  metabase_c _tree;
  identity_s _identity;
  bool _valid = false;
};

// Metabase identifiers, user and data types of the data items.
inline constexpr uint32_t md_key_type = 1002, md_server_comment = 1015, md_server_state = 1016,
                          md_server_autostart = 1017, md_server_bindings = 1023, md_secure_bindings = 2021,
                          md_vr_path = 3001, md_http_redirect = 6011, md_app_pool_id = 9101,
                          md_smtp_queue_directory = 36880, md_nntp_vr_path = 36908;
inline constexpr uint32_t md_ut_server = 1, md_ut_file = 2;
inline constexpr uint32_t md_all_metadata = 0, md_dword = 1, md_string = 2, md_binary = 3, md_expandsz = 4,
                          md_multisz = 5;
inline constexpr uint32_t md_attr_inherit = 1;

struct md_name_s {
  uint32_t id;
  const char* name;
  uint32_t user_type, data_type;
};
const md_name_s* md_name_by_id(uint32_t id);
const md_name_s* md_name_by_name(const std::string& name);

// One data item as the administration interface gives it; bytes in the
// interface's form (UTF-16LE texts with their NULs, a DWORD little-endian).
struct data_item_s {
  uint32_t id = 0, attributes = 0, user_type = 0, data_type = 0;
  std::string bytes;
};
// The bounds of an item read from the file.
inline constexpr size_t max_item_bytes = 1u << 20;
inline constexpr size_t max_items_per_node = 4096;
// A node's items: its class as the key type, then every key; false for a key
// whose value does not fit its data type.
bool node_items(const node_s& node, std::vector<data_item_s>* items);
// Stores an item into the node (the class for the key type); false for an
// item whose bytes do not fit its data type.
bool set_node_item(node_s& node, const data_item_s& item);
// The item's key name in the file.
std::string item_key_name(uint32_t id);

// A change of the host's metabase under its lock file: load, change, save
// atomically; false when any step fails (the file stays as it was).
bool update_metabase(const std::function<bool(metabase_c&)>& change, const std::string& root = {});

// Answers the tests script: "<host root>/iis/faults", lines "<call> <path>
// <HRESULT in hex>", a path "*" for any. 0 when none is scripted.
int32_t scripted_fault(const char* call, const std::string& path, const std::string& root = {});
// The requests that change a state, one line each ("Start /LM/W3SVC/1"),
// appended to "<host root>/iis/calls.log" when that file exists.
void log_call(const std::string& line, const std::string& root = {});

// ADSI's answers of the facade.
inline constexpr int32_t s_ok = plat::com::S_OK;
inline constexpr int32_t e_path_not_found =
    plat::com::hresult_from_win32(plat::ERROR_PATH_NOT_FOUND);  // no such container or child
inline constexpr int32_t e_ads_bad_pathname = static_cast<int32_t>(0x80005000);
inline constexpr int32_t e_ads_unknown_object = static_cast<int32_t>(0x80005004);  // class does not match
inline constexpr int32_t e_fail = plat::com::E_FAIL;  // the metabase cannot be read or written

// A bound metabase container ("IADsContainer").
class ads_container_c {
 public:
  // Deletes the child of that class (compared without case) and name, with
  // everything below it, and writes the metabase back.
  int32_t Delete(const std::u16string& cls, const std::u16string& name);
  const std::string& path() const { return _path; }

 private:
  friend int32_t ADsGetObject(const std::u16string& ads_path, std::unique_ptr<ads_container_c>* out);
  std::string _path;
};

// Binds "IIS://LocalHost/<metabase path below /LM>" (the prefix without case).
int32_t ADsGetObject(const std::u16string& ads_path, std::unique_ptr<ads_container_c>* out);

}  // namespace iis
