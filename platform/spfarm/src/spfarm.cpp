/*
 * Simulates a link to a server farm whose whole state lives in one XML file on the host.
 * Connecting parses the file into a cached copy and numbers its browse tree, and most queries
 * answer from that copy under a lock. Changes go the other way: the file is read afresh, altered,
 * written back and then becomes the new cache. Fault settings stored in the same file decide which
 * operations fail, and they survive a rewrite. A connection must succeed before cached queries or
 * changes work, and dropping the cache calls for another connection.
 */
#include "spfarm/spfarm.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <unordered_map>

#include <strings.h>

#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "platform/xml_text.h"

namespace spfarm {
namespace {

// The optional flag separates an absent attribute from an empty one, which the returned string
// alone cannot do.
std::string spfarm_attr(xmlNode* n, const char* name, bool* present = nullptr) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (present) *present = v != nullptr;
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

bool spfarm_named(xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// A whole number of the file: decimal or "0x" hexadecimal, within [lo, hi].
bool spfarm_number(const std::string& text, long long lo, long long hi, long long* out) {
  // Empty text means 0 and is accepted only when the range contains 0. The output is set to 0 even
  // if the range refuses it.
  if (text.empty()) return *out = 0, lo <= 0 && 0 <= hi;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || !end || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Carries what a parse shares across its helpers: the first error found and the number of browse
// nodes seen so far in the whole tree.
struct spfarm_reader_s {
  std::string error;
  size_t nodes = 0;

  bool fail(const std::string& why) {
    // Keeps the first message, which is closest to the cause, while the failure passes up through
    // the callers.
    if (error.empty()) error = why;
    return false;
  }
  bool text(xmlNode* n, const char* name, std::string* out) {
    *out = spfarm_attr(n, name);
    if (out->size() > max_text) return fail(std::string("attribute \"") + name + "\" is too long");
    if (out->find('\0') != std::string::npos) return fail("NUL in a text");
    return true;
  }
  bool number(xmlNode* n, const char* name, long long lo, long long hi, long long* out) {
    if (!spfarm_number(spfarm_attr(n, name), lo, hi, out)) return fail(std::string("bad number in \"") + name + "\"");
    return true;
  }
  // Fills one browse node and then its children by recursion. The depth limit bounds the
  // recursion, and the node count runs across all branches, so a wide tree is stopped as well as a
  // deep one.
  bool node(xmlNode* x, node_s* out, size_t depth) {
    if (depth > max_depth) return fail("the browse tree is too deep");
    if (++nodes > max_nodes) return fail("too many browse nodes");
    long long v = 0;
    if (!number(x, "type", INT32_MIN, INT32_MAX, &v)) return false;
    out->type = int32_t(v);
    if (!number(x, "site", INT32_MIN, INT32_MAX, &v)) return false;
    out->site = int32_t(v);
    bool keyed = false;
    out->key = spfarm_attr(x, "key", &keyed);
    if (!text(x, "name", &out->name) || !text(x, "server", &out->server) || !text(x, "path", &out->path) ||
        !text(x, "info", &out->info) || out->key.size() > max_text)
      return false;
    // Without a usable key the node is addressed by its name, so it can still be reached by path.
    if (!keyed || out->key.empty()) out->key = out->name;
    out->fail_children = spfarm_attr(x, "fail_children") == "true";
    for (xmlNode* c = x->children; c; c = c->next) {
      if (!spfarm_named(c, "node")) continue;
      // The child is added first and filled in place. The reference stays valid during the
      // recursion because that call adds only to the child's own list.
      out->children.emplace_back();
      if (!node(c, &out->children.back(), depth + 1)) return false;
    }
    return true;
  }
};

// An element with its attributes and child elements (text is not kept), as text.
bool spfarm_element_text(xmlNode* e, std::string& out, size_t depth) {
  // Both limits are tested on entry to each element, so the text may pass the size limit by what
  // the last element adds. parse_farm checks the final size once more.
  if (depth > max_depth || out.size() > max_config_bytes) return false;
  out += "<";
  out += reinterpret_cast<const char*>(e->name);
  for (xmlAttr* a = e->properties; a; a = a->next) {
    out += " ";
    out += reinterpret_cast<const char*>(a->name);
    out += "=\"";
    // The attribute is read through libxml, which resolves its entities, and is then escaped
    // again, so the result is valid XML.
    plat::append_xml_attribute(out, spfarm_attr(e, reinterpret_cast<const char*>(a->name)));
    out += "\"";
  }
  bool any = false;
  for (xmlNode* c = e->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    // The start tag is left open until a child element turns up. An element without one can then
    // be closed in the short form below.
    if (!any) out += ">";
    any = true;
    if (!spfarm_element_text(c, out, depth + 1)) return false;
  }
  if (!any) return out += "/>", true;
  out += "</";
  out += reinterpret_cast<const char*>(e->name);
  out += ">";
  return true;
}

// Writes a node and its subtree, indented two spaces per level: a node at depth 3 gets six.
// Attributes match the ones the reader takes, so a saved tree loads with the same content.
void spfarm_append_node(std::string& out, const node_s& n, size_t depth) {
  out.append(2 * depth, ' ');
  out += "<node type=\"" + std::to_string(n.type) + "\" key=\"";
  // Applies the same fallback as the reader, so a node built without a key is stored with its name
  // as the key.
  plat::append_xml_attribute(out, n.key.empty() ? n.name : n.key);
  out += "\" name=\"";
  plat::append_xml_attribute(out, n.name);
  out += "\" info=\"";
  plat::append_xml_attribute(out, n.info);
  out += "\" server=\"";
  plat::append_xml_attribute(out, n.server);
  out += "\" path=\"";
  plat::append_xml_attribute(out, n.path);
  out += "\" site=\"" + std::to_string(n.site) + "\"";
  if (n.fail_children) out += " fail_children=\"true\"";
  if (n.children.empty()) {
    out += "/>\n";
    return;
  }
  out += ">\n";
  for (const node_s& c : n.children) spfarm_append_node(out, c, depth + 1);
  out.append(2 * depth, ' ');
  out += "</node>\n";
}

std::mutex spfarm_hook_lock;
// Null means that no hook is set. The pointer is read and replaced only under spfarm_hook_lock.
std::function<void()>* spfarm_hook = nullptr;

void spfarm_run_hook() {
  // The hook is copied under the lock and called after its release. It may therefore call
  // set_browse_hook itself without blocking, and replacing it does not disturb a run in progress.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> hold(spfarm_hook_lock);
    if (spfarm_hook) hook = *spfarm_hook;
  }
  if (hook) hook();
}

// One line of the links' log of this host: what a test of another process
// counts.
void spfarm_log_link(const char* what) {
  const std::string path = link_log_file();
  plat::make_dirs(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary | std::ios::app) << what << "\n";
}

// The component's link over one cached copy of the farm file. Ids are the
// positions of the nodes in a flattened copy of the tree.
class spfarm_link_c : public link_i {
 public:
  // Counts each attempt and fails as often as the farm file asks. With connect_failures at 2,
  // attempts 1 and 2 return e_connect and the third succeeds; a negative value refuses them all.
  int32_t connect() override {
    spfarm_log_link("connect");
    // The file is read before the lock is taken.
    farm_s file;
    const bool readable = load_farm(&file, nullptr);
    std::lock_guard<std::mutex> hold(_lock);
    ++_attempts;
    // A file that could not be loaded is treated like a setting of -1, so both cases share the
    // test below.
    const int32_t failures = readable ? file.connect_failures : -1;
    if (failures < 0 || _attempts <= failures) return e_connect;
    // An existing cache is kept, so connecting again does not pick up changes made to the file by
    // others. release_cached_data has to come first for that.
    if (!_cached) {
      _farm = std::move(file);
      _cached = true;
      _flat.clear();
      _ids.clear();
      // Must follow the move into _farm, because the index stores the addresses of the nodes in
      // their final place.
      _flatten(&_farm.root);
    }
    _connected = true;
    return 0;
  }
  int32_t register_application() override {
    ++_registrations;
    return 0;
  }
  std::string cached_farm_id() override {
    std::lock_guard<std::mutex> hold(_lock);
    return _cached ? _farm.id : std::string();
  }
  // Reads the file without touching the cache or needing a connection. It can therefore differ
  // from cached_farm_id when the file has changed since it was cached.
  std::string current_farm_id() override {
    farm_s file;
    return load_farm(&file, nullptr) ? file.id : std::string();
  }
  // Leaves _connected as it is, but queries fail from here on because _usable needs the cache too.
  // The index is cleared with the farm since its pointers lead into it.
  void release_cached_data() override {
    std::lock_guard<std::mutex> hold(_lock);
    _cached = false;
    _farm = farm_s();
    _flat.clear();
    _ids.clear();
  }
  bool farm_version(uint32_t version[4]) override {
    std::lock_guard<std::mutex> hold(_lock);
    if (!_usable() || _farm.query_fails) return false;
    std::copy(_farm.version, _farm.version + 4, version);
    return true;
  }
  bool browse_farm(item_s* root) override {
    std::lock_guard<std::mutex> hold(_lock);
    if (!_usable() || _farm.browse_farm_fails || _flat.empty()) return false;
    *root = _item(0);
    return true;
  }
  bool browse_children(uint64_t id, std::vector<item_s>* children) override {
    // Runs before the lock is taken, so that a hook which uses this link does not block on it.
    spfarm_run_hook();
    std::lock_guard<std::mutex> hold(_lock);
    children->clear();
    // Ids are positions in the current index. After a change or a reload they are assigned anew,
    // so an id kept from before may name a different node.
    if (!_usable() || id >= _flat.size() || _flat[id]->fail_children) return false;
    for (const node_s& c : _flat[id]->children) {
      children->push_back(_item(_ids[&c]));
    }
    return true;
  }
  bool services(std::vector<service_s>* out) override {
    std::lock_guard<std::mutex> hold(_lock);
    if (!_usable() || _farm.query_fails) return false;
    *out = _farm.services;
    return true;
  }
  bool install_type(const std::string& server, int32_t* type) override {
    std::lock_guard<std::mutex> hold(_lock);
    if (!_usable() || _farm.query_fails) return false;
    for (const server_s& s : _farm.servers)
      if (s.name == server) return *type = s.install_type, true;
    return false;
  }
  // Renames a server together with the services and jobs that refer to it by name. An unknown old
  // name cancels the change, and the file is not written.
  int32_t change_server_address(const std::string& old_name, const std::string& new_name) override {
    if (old_name.empty() || new_name.empty() || new_name.size() > max_text) return e_fail;
    return _change_file([&](farm_s& f) {
      if (f.rename_fails) return false;
      bool found = false;
      for (server_s& s : f.servers)
        if (spfarm_same(s.name, old_name)) s.name = new_name, found = true;
      if (!found) return false;
      for (service_s& s : f.services)
        if (spfarm_same(s.server, old_name)) s.server = new_name;
      for (job_s& j : f.jobs)
        if (spfarm_same(j.server, old_name)) j.server = new_name;
      return true;
    }) ? 0 : e_fail;
  }
  bool remove_server(const std::string& name, std::vector<std::string>* removed_jobs) override {
    removed_jobs->clear();
    return _change_file([&](farm_s& f) {
      if (f.remove_fails) return false;
      // The job names are collected before the jobs are erased, since they are the caller's only
      // record of them.
      for (const job_s& j : f.jobs)
        if (spfarm_same(j.server, name)) removed_jobs->push_back(j.name);
      std::erase_if(f.jobs, [&](const job_s& j) { return spfarm_same(j.server, name); });
      const size_t before = f.servers.size();
      std::erase_if(f.servers, [&](const server_s& s) { return spfarm_same(s.name, name); });
      std::erase_if(f.services, [&](const service_s& s) { return spfarm_same(s.server, name); });
      // If no server had the name, the change is refused and the file keeps its jobs and services,
      // even though the lists in memory were already edited.
      return f.servers.size() != before;
    });
  }
  bool re_associate_content_dbs() override {
    // The fault is tested first, so a failing call does not raise the counter. The comparison
    // turns the increment into a true result.
    return _change_file([](farm_s& f) { return !f.reassociate_fails && ++f.reassociated > 0; });
  }
  bool server_id(const std::string& name, std::string* id) override {
    std::lock_guard<std::mutex> hold(_lock);
    id->clear();
    if (!_usable() || _farm.query_fails || _farm.server_id_fails) return false;
    for (const server_s& s : _farm.servers)
      if (spfarm_same(s.name, name) && !s.id.empty()) return *id = s.id, true;
    return false;
  }
  bool shutdown_application() override {
    spfarm_log_link("shutdown");
    // This call takes the lock itself, so it must come before the lock below; std::mutex cannot be
    // locked twice by one thread. The attempt counter is not reset, so connection failures already
    // used up do not start again.
    release_cached_data();
    std::lock_guard<std::mutex> hold(_lock);
    _connected = false;
    return true;
  }
  // The callback runs with the lock held. It must not call this link, and it must copy what it
  // needs, because the farm can be replaced once the lock is released.
  bool with_farm(const std::function<void(const farm_s&)>& look) override {
    std::lock_guard<std::mutex> hold(_lock);
    if (!_usable()) return false;
    look(_farm);
    return true;
  }
  bool change_farm(const std::function<bool(farm_s&)>& change) override { return _change_file(change); }

 private:
  // Server names are compared without regard to case when an entry is renamed, removed or looked
  // up by id.
  static bool spfarm_same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }
  // Reads the farm file, changes it and writes it back; the cached copy is
  // the new file's. Faults and a failed change leave the file as it was.
  template <class F>
  bool _change_file(F change) {
    {
      // The lock covers only this check. Reading the file and running the change happen without
      // it, so a slow file does not hold up other queries.
      std::lock_guard<std::mutex> hold(_lock);
      if (!_usable()) return false;
    }
    farm_s file;
    // The steps depend on their order: a failed load skips the change, and a refused change skips
    // the save. In each case the cached copy also stays as it was.
    if (!load_farm(&file, nullptr) || !change(file) || !save_farm(file)) return false;
    std::lock_guard<std::mutex> hold(_lock);
    _farm = std::move(file);
    // The move replaced the nodes, so the old pointers and ids are void and the index is rebuilt
    // from the new tree.
    _flat.clear();
    _ids.clear();
    _flatten(&_farm.root);
    return true;
  }
  bool _usable() const { return _connected && _cached; }
  // Numbers the tree parent first, so each id equals its position. A root with children A and B,
  // where A has one child, gets 0 for the root, 1 for A, 2 for its child and 3 for B.
  void _flatten(const node_s* n) {
    _ids[n] = _flat.size();
    _flat.push_back(n);
    for (const node_s& c : n->children) _flatten(&c);
  }
  // Expects the caller to hold the lock and to have checked the id against the size of _flat.
  item_s _item(uint64_t id) const {
    const node_s& n = *_flat[id];
    return item_s{id, n.type, n.name, n.server, n.path, n.site};
  }

  // Guards the cached farm, its index, the two state flags and the attempt counter.
  std::mutex _lock;
  farm_s _farm;
  // Maps an id to its node, and _ids maps back. Both point into _farm, so they must be rebuilt or
  // cleared whenever it is replaced.
  std::vector<const node_s*> _flat;
  std::unordered_map<const node_s*, uint64_t> _ids;
  // Separate from _connected because the cache can be released while the link stays connected.
  // Queries need both.
  bool _cached = false;
  bool _connected = false;
  int32_t _attempts = 0;
  int32_t _registrations = 0;
};

}  // namespace

std::string farm_file() { return plat::host_path("spfarm/farm.xml"); }
std::string link_log_file() { return plat::host_path("spfarm/link.log"); }

// Fills the farm from the XML text or, on any error, resets it and returns false. Unknown elements
// are skipped. Absent numbers read as 0 and absent texts as empty.
bool parse_farm(std::string_view text, farm_s* out, std::string* error) {
  *out = farm_s();
  spfarm_reader_s r;
  auto fail = [&](const std::string& why) {
    *out = farm_s();
    // A message recorded by the reader takes precedence, which is why several callers pass an
    // empty reason.
    if (error) *error = r.error.empty() ? why : r.error;
    return false;
  };
  if (text.size() > max_file_bytes) return fail("the farm file is too large");
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return fail("the farm file is not XML");
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> keep(doc, xmlFreeDoc);
  xmlNode* root = xmlDocGetRootElement(doc);
  if (!root || !spfarm_named(root, "farm")) return fail("the farm file has no \"farm\" root");
  if (!r.text(root, "id", &out->id) || !r.text(root, "admin", &out->admin) ||
      !r.text(root, "admin_password", &out->admin_password))
    return fail("");
  long long reassociated = 0;
  if (!r.number(root, "reassociated", 0, INT32_MAX, &reassociated)) return fail("");
  out->reassociated = int32_t(reassociated);
  const std::string version = spfarm_attr(root, "version");
  if (!version.empty()) {
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
      const size_t dot = i < 3 ? version.find('.', at) : version.size();
      if (dot == std::string::npos) return fail("the version has not four parts");
      long long v = 0;
      // An empty part needs its own test because spfarm_number reads empty text as 0, which would
      // let "14..1.2" through.
      if (!spfarm_number(version.substr(at, dot - at), 0, UINT32_MAX, &v) || dot == at)
        return fail("bad version part");
      out->version[i] = uint32_t(v);
      at = dot + 1;
    }
  }
  bool have_root = false;
  for (xmlNode* n = root->children; n; n = n->next) {
    long long v = 0;
    if (spfarm_named(n, "server")) {
      server_s s;
      if (!r.text(n, "name", &s.name) || !r.number(n, "install_type", INT32_MIN, INT32_MAX, &v) ||
          !r.text(n, "id", &s.id))
        return fail("");
      s.install_type = int32_t(v);
      if (out->servers.size() >= max_nodes) return fail("too many servers");
      out->servers.push_back(std::move(s));
    } else if (spfarm_named(n, "service")) {
      service_s s;
      if (!r.text(n, "server", &s.server) || !r.number(n, "flags", 0, UINT32_MAX, &v)) return fail("");
      s.flags = uint32_t(v);
      if (out->services.size() >= max_nodes) return fail("too many services");
      out->services.push_back(std::move(s));
    } else if (spfarm_named(n, "job")) {
      job_s j;
      if (!r.text(n, "server", &j.server) || !r.text(n, "name", &j.name)) return fail("");
      if (out->jobs.size() >= max_nodes) return fail("too many jobs");
      out->jobs.push_back(std::move(j));
    } else if (spfarm_named(n, "config")) {
      config_s c;
      if (!r.text(n, "server", &c.server)) return fail("");
      // Only the first child element is kept as configuration data. It is turned back into text
      // here, so the farm holds it as a string and not as nodes of the document.
      for (xmlNode* d = n->children; d; d = d->next) {
        if (d->type != XML_ELEMENT_NODE) continue;
        if (!spfarm_element_text(d, c.data, 0)) return fail("a server's configuration data is too deep or too long");
        break;
      }
      if (c.data.size() > max_config_bytes) return fail("a server's configuration data is too long");
      if (out->configs.size() >= max_nodes) return fail("too many configurations");
      out->configs.push_back(std::move(c));
    } else if (spfarm_named(n, "replica_url")) {
      replica_url_s u;
      if (!r.text(n, "server", &u.server) || !r.text(n, "replica", &u.replica)) return fail("");
      if (out->replica_urls.size() >= max_nodes) return fail("too many replica URLs");
      out->replica_urls.push_back(std::move(u));
    } else if (spfarm_named(n, "node")) {
      if (have_root) return fail("a second browse root");
      have_root = true;
      if (!r.node(n, &out->root, 0)) return fail("");
    } else if (spfarm_named(n, "faults")) {
      // -1 is allowed because connect treats a negative count as a refusal of every attempt.
      if (!r.number(n, "connect", -1, INT32_MAX, &v)) return fail("");
      out->connect_failures = int32_t(v);
      out->browse_farm_fails = spfarm_attr(n, "browse_farm") == "true";
      out->query_fails = spfarm_attr(n, "query") == "true";
      out->rename_fails = spfarm_attr(n, "rename") == "true";
      out->remove_fails = spfarm_attr(n, "remove") == "true";
      out->reassociate_fails = spfarm_attr(n, "reassociate") == "true";
      out->server_id_fails = spfarm_attr(n, "server_id") == "true";
    }
  }
  // A file without a browse node still loads, but browse_farm is made to fail because there is no
  // tree to show.
  if (!have_root) out->browse_farm_fails = true;
  return true;
}

// Produces the text that parse_farm reads back. Flags and optional values are left out when unset,
// which the parser reads as false, 0 or empty.
std::string farm_text(const farm_s& farm) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<farm id=\"";
  plat::append_xml_attribute(out, farm.id);
  out += "\" admin=\"";
  plat::append_xml_attribute(out, farm.admin);
  out += "\" admin_password=\"";
  plat::append_xml_attribute(out, farm.admin_password);
  out += "\" version=\"" + std::to_string(farm.version[0]) + "." + std::to_string(farm.version[1]) + "." +
         std::to_string(farm.version[2]) + "." + std::to_string(farm.version[3]) + "\"";
  if (farm.reassociated) out += " reassociated=\"" + std::to_string(farm.reassociated) + "\"";
  out += ">\n";
  for (const server_s& s : farm.servers) {
    out += "  <server name=\"";
    plat::append_xml_attribute(out, s.name);
    out += "\" install_type=\"" + std::to_string(s.install_type) + "\"";
    if (!s.id.empty()) {
      out += " id=\"";
      plat::append_xml_attribute(out, s.id);
      out += "\"";
    }
    out += "/>\n";
  }
  for (const service_s& s : farm.services) {
    out += "  <service server=\"";
    plat::append_xml_attribute(out, s.server);
    out += "\" flags=\"" + std::to_string(s.flags) + "\"/>\n";
  }
  for (const job_s& j : farm.jobs) {
    out += "  <job server=\"";
    plat::append_xml_attribute(out, j.server);
    out += "\" name=\"";
    plat::append_xml_attribute(out, j.name);
    out += "\"/>\n";
  }
  for (const config_s& c : farm.configs) {
    out += "  <config server=\"";
    plat::append_xml_attribute(out, c.server);
    // The data goes in without escaping because it already is XML text, built by
    // spfarm_element_text. Escaping it would turn the element into plain characters, which the
    // parser skips.
    out += "\">" + c.data + "</config>\n";
  }
  for (const replica_url_s& u : farm.replica_urls) {
    out += "  <replica_url server=\"";
    plat::append_xml_attribute(out, u.server);
    out += "\" replica=\"";
    plat::append_xml_attribute(out, u.replica);
    out += "\"/>\n";
  }
  spfarm_append_node(out, farm.root, 1);
  // The fault settings are part of the saved state, so changing the farm does not end a configured
  // failure.
  out += "  <faults connect=\"" + std::to_string(farm.connect_failures) + "\"";
  if (farm.browse_farm_fails) out += " browse_farm=\"true\"";
  if (farm.query_fails) out += " query=\"true\"";
  if (farm.rename_fails) out += " rename=\"true\"";
  if (farm.remove_fails) out += " remove=\"true\"";
  if (farm.reassociate_fails) out += " reassociate=\"true\"";
  if (farm.server_id_fails) out += " server_id=\"true\"";
  out += "/>\n</farm>\n";
  return out;
}

// Unlike a missing catalogue, a missing farm file is a failure, and the output is reset to an
// empty farm.
bool load_farm(farm_s* out, std::string* error) {
  std::ifstream in(farm_file(), std::ios::binary);
  if (!in) {
    *out = farm_s();
    if (error) *error = "no farm file";
    return false;
  }
  std::string text;
  char chunk[65536];
  while (in && text.size() <= max_file_bytes) {
    // Reads in chunks up to one byte past the limit. That extra byte lets parse_farm recognise a
    // file that is too large without loading the rest of it.
    in.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, max_file_bytes + 1 - text.size())));
    text.append(chunk, static_cast<size_t>(in.gcount()));
  }
  return parse_farm(text, out, error);
}

// The file is replaced as a whole. Its directory is not created here; _change_file has already
// read the file from it.
bool save_farm(const farm_s& farm) { return plat::write_file_atomic(farm_file(), farm_text(farm), 0644); }

// Gives code outside this file access to the hook, which is otherwise hidden in the unnamed
// namespace.
void run_browse_hook() { spfarm_run_hook(); }

// Replaces the hook and frees the one before it; an empty function removes it. A run that has
// already started continues with its own copy.
void set_browse_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(spfarm_hook_lock);
  delete spfarm_hook;
  spfarm_hook = hook ? new std::function<void()>(std::move(hook)) : nullptr;
}

}  // namespace spfarm

// The version only decides whether a link is given, since 12 and 14 get the same class. The caller
// owns the returned object, which starts without a connection or a cache.
extern "C" spfarm::link_i* SPFarmLinkOpen(int32_t version) {
  if (version != 12 && version != 14) return nullptr;
  return new spfarm::spfarm_link_c;
}
