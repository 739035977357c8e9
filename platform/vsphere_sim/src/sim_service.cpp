// The operations of the fake endpoint over VimBindingService.
#include <openssl/sha.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "sim_service.h"
#include "vsphere_sim/vsphere_sim.h"

// Answers the SOAP operations from an inventory of objects, tasks and sessions that the
// connections share. A handler takes the endpoint's lock, logs the request, runs check, finds its
// object and, for a task operation, registers a task through new_task. The change to the inventory
// is made within that same call; later reads of the task report its state and count down its
// polls. Much of an object's state is recorded XML text, which is edited by string search, so the
// exact spelling of the tags matters to readers and writers alike. endpoint_c::serve binds a
// service_c to one connection and installs the cookie parser and the cleanup between requests.
extern char** environ;

namespace vsphere_sim {

namespace {

const char* const cookie_name = "vmware_soap_session";

// A value sent as the inventory writes it: the element, its type and the
// content as recorded, in the API's namespace.
class raw_value_c : public xsd__anyType {
 public:
  std::string type, body;
  // Writes the element by hand, so that the type attribute carries the recorded type and not the
  // one gSOAP would derive from the C++ class. The body goes out unescaped and must therefore be
  // well-formed XML already.
  int soap_out(struct soap* soap, const char* tag, int, const char*) const override {
    // Letters, digits, colon and underscore are kept and anything else is dropped, so the type
    // cannot end the attribute it is placed in; "xsd:string" passes unchanged.
    std::string t;
    for (char c : type)
      if (std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '_') t += c;
    const std::string open = std::string("<") + tag + " xmlns=\"urn:vim25\" xsi:type=\"" + t + "\">";
    // soap_send returns non-zero on failure, so the chain stops at the first failed write and the
    // error is left in soap->error.
    if (soap_send(soap, open.c_str()) || soap_send(soap, body.c_str()) || soap_send(soap, "</") ||
        soap_send(soap, tag) || soap_send(soap, ">"))
      return soap->error;
    return SOAP_OK;
  }
};

// A whole recorded list of contents in place of the reply's own.
class raw_contents_c : public ns1__ObjectContent {
 public:
  std::string body;
  // The tag argument is ignored and no element is opened here: the body has to bring its own
  // enclosing elements. That is how one object pushed into a reply can stand for a list of any
  // length.
  int soap_out(struct soap* soap, const char*, int, const char*) const override {
    return soap_send(soap, body.c_str());
  }
};

}  // namespace

namespace {

// gSOAP calls this for each HTTP header once serve has installed it, with soap->user taken to be
// the connection's service_c. A Cookie header ends here; other headers go on to the parser that
// serve saved. Without a user they are accepted and ignored.
int parse_header(struct soap* soap, const char* key, const char* val) {
  if (!strcasecmp(key, "Cookie") && soap->user) {
    // "a=b; vmware_soap_session=..."
    std::string v = val;
    const std::string want = std::string(cookie_name) + "=";
    size_t at = v.find(want);
    if (at != std::string::npos) {
      // For the value a=b; vmware_soap_session="12ab"; c=d the cut after the equals sign leaves
      // "12ab"; c=d, the cut at the semicolon leaves "12ab" in quotes, and the quotes are then
      // dropped. With no semicolon, find gives npos and substr keeps the whole rest.
      std::string c = v.substr(at + want.size());
      c = c.substr(0, c.find(';'));
      // Login sends the id in quotes but stores it in sessions without them, so they must go
      // before the cookie is compared. The size test keeps a lone quote from counting as both
      // ends.
      if (c.size() >= 2 && c.front() == '"' && c.back() == '"') c = c.substr(1, c.size() - 2);
      // At most 256 characters are kept, whatever length the client sends.
      static_cast<service_c*>(soap->user)->cookie = c.substr(0, 256);
    }
    return SOAP_OK;
  }
  return soap->user ? static_cast<service_c*>(soap->user)->default_parse_header(soap, key, val) : SOAP_OK;
}

// Gives 64 lowercase hex digits, high half of each byte first: the byte 0xa7 becomes "a7". Login
// compares this text with the entry in users, so those entries must be lowercase as well.
std::string hex_sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* x = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += x[c >> 4];
    out += x[c & 15];
  }
  return out;
}

}  // namespace

// Whether an object of type has the target type (the API's subtypes counted).
bool is_kind(const std::string& type, const std::string& target) {
  // The subtypes are a fixed list and the relation runs one way: a ClusterComputeResource passes
  // for a ComputeResource, but not the reverse. ManagedEntity accepts whatever type is given. A
  // new subtype in the inventory needs a line here, or filters and traversals naming its base type
  // will pass it by.
  if (type == target || target == "ManagedEntity") return true;
  if (target == "Network") return type == "DistributedVirtualPortgroup" || type == "OpaqueNetwork";
  if (target == "ComputeResource") return type == "ClusterComputeResource";
  if (target == "ResourcePool") return type == "VirtualApp";
  return false;
}

namespace {

int parse_header(struct soap* soap, const char* key, const char* val);

}  // namespace

// The text of the first <tag> element of a recorded body; empty when absent.
std::string element(const std::string& body, const std::string& tag) {
  // Matches a tag written without attributes, at any depth, and returns its text still escaped.
  // For the tag key in <a><key>7</key></a>, a is 3 and b is 9, so one character is taken from
  // position 8: "7". An absent element and an empty one look the same to the caller.
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const size_t a = body.find(open);
  if (a == std::string::npos) return std::string();
  const size_t b = body.find(close, a);
  return b == std::string::npos ? std::string() : body.substr(a + open.size(), b - a - open.size());
}

namespace {

// Replaces the first <tag> element's text, or inserts the element before the
// marker (at the end when the marker is absent).
void set_element(std::string& body, const std::string& tag, const std::string& value, const std::string& before) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const size_t a = body.find(open);
  // b doubles as the found flag: it is npos when the opening tag is missing and also when its
  // closing tag is, and both cases go on to the insertion below.
  const size_t b = a == std::string::npos ? a : body.find(close, a);
  if (b != std::string::npos) {
    body.replace(a + open.size(), b - a - open.size(), value);
    return;
  }
  // An empty marker, like one that is not in the body, means the element is appended at the end.
  const size_t at = before.empty() ? std::string::npos : body.find(before);
  body.insert(at == std::string::npos ? body.size() : at, open + value + close);
}

// Empty when the machine has no recorded runtime or the runtime has no powerState. Such a machine
// matches none of the states a power operation starts from, so power_task refuses it.
std::string power_of(const object_s& o) {
  auto r = o.xml.find("runtime");
  return r == o.xml.end() ? std::string() : element(r->second.body, "powerState");
}

// A machine without a recorded runtime stays as it is; a runtime without a powerState gets one
// appended.
void set_power(object_s& o, const std::string& state) {
  auto r = o.xml.find("runtime");
  if (r != o.xml.end()) set_element(r->second.body, "powerState", state, "");
}

// A guest asked to shut down stops after the checks its "guestShutdown"
// property gives (0 when absent), or never for "never": one check per read of
// the machine's runtime.
void guest_check(endpoint_c& ep, const std::string& id) {
  auto s = ep.stopping.find(id);
  if (s == ep.stopping.end()) return;
  // A negative count stands for "never": the entry stays and the machine keeps running until
  // something else removes the entry, such as a power operation.
  if (s->second < 0) return;
  // The old value is tested and then lowered. With a count of 2, the first two reads leave 1 and
  // then 0 with the machine still on, and the third powers it off; with 0 the first read does so.
  if (s->second-- > 0) return;
  set_power(ep.objects[id], "poweredOff");
  // The count has dropped to -1 by now, the value for "never". Left in place, the entry would make
  // ShutdownGuest answer TaskInProgress even after the machine was started again.
  ep.stopping.erase(s);
  ep.save();
}

}  // namespace

int service_c::RetrieveServiceContent(ns1__RetrieveServiceContentRequestType* req,
                                      _ns1__RetrieveServiceContentResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("RetrieveServiceContent _this=" + show(req->_USCOREthis));
  // A non-zero result from check goes back to gSOAP as the handler's own. This operation and Login
  // pass false where the other handlers pass true: they are the two calls a client makes before it
  // has a session.
  if (int f = check("RetrieveServiceContent", false)) return f;
  // Reply objects made with the soap_new functions belong to the soap context. They have to last
  // until the reply is written and are released together in end_request.
  ns1__ServiceContent* c = soap_new_ns1__ServiceContent(soap);
  c->rootFolder = ref("Folder", ep->root_folder);
  c->propertyCollector = ref("PropertyCollector", "propertyCollector");
  c->sessionManager = ref("SessionManager", "SessionManager");
  c->searchIndex = ref("SearchIndex", "SearchIndex");
  c->fileManager = ref("FileManager", "FileManager");
  c->virtualDiskManager = ref("VirtualDiskManager", "virtualDiskManager");
  ns1__AboutInfo* a = soap_new_ns1__AboutInfo(soap);
  auto field = [&](const char* k) { auto i = ep->about.find(k); return i == ep->about.end() ? std::string() : i->second; };
  // Stands beside field for members that are pointers: a key missing from about leaves the pointer
  // null, so the element is left out of the reply, whereas field sends an empty string.
  auto optional = [&](const char* k) -> std::string* {
    auto i = ep->about.find(k);
    if (i == ep->about.end()) return nullptr;
    std::string* s = soap_new_std__string(soap);
    *s = i->second;
    return s;
  };
  a->name = field("name");
  a->fullName = field("fullName");
  a->vendor = field("vendor");
  a->version = field("version");
  a->build = field("build");
  a->localeVersion = optional("localeVersion");
  a->localeBuild = optional("localeBuild");
  a->osType = field("osType");
  a->productLineId = field("productLineId");
  a->apiType = field("apiType");
  a->apiVersion = field("apiVersion");
  c->about = a;
  resp.returnval = c;
  return SOAP_OK;
}

int service_c::Login(ns1__LoginRequestType* req, _ns1__LoginResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  // The password is masked before the line is built, so it does not reach the log. Logging comes
  // ahead of check, so that refused requests are on record too.
  ep->log("Login _this=" + show(req->_USCOREthis) + " userName=" + req->userName + " password=***");
  if (int f = check("Login", false)) return f;
  auto u = ep->users.find(req->userName);
  // An unknown user and a wrong password give the same fault.
  if (u == ep->users.end() || u->second != hex_sha256(req->password)) return fault("InvalidLogin");
  std::random_device rd;
  std::ostringstream id;
  // Four draws written in hex without padding make an id of up to 32 digits; its length varies, as
  // leading zeros are not written. The hex setting of the stream carries over from one draw to the
  // next.
  for (int i = 0; i < 4; ++i) id << std::hex << rd();
  ep->sessions.insert(id.str());
  set_cookie = "Set-Cookie: " + std::string(cookie_name) + "=\"" + id.str() + "\"; Path=/; HttpOnly";
  // gSOAP keeps this pointer and reads it when it writes the reply, after this function has
  // returned. The text therefore lives in a member and not in a local; end_request clears the
  // pointer.
  soap->http_extra_header = set_cookie.c_str();
  ns1__UserSession* s = soap_new_ns1__UserSession(soap);
  s->key = id.str();
  s->userName = req->userName;
  s->fullName = req->userName;
  s->loginTime = s->lastActiveTime = time(nullptr);
  s->locale = s->messageLocale = "en";
  resp.returnval = s;
  return SOAP_OK;
}

int service_c::Logout(ns1__LogoutRequestType* req, _ns1__LogoutResponse&) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("Logout _this=" + show(req->_USCOREthis));
  if (int f = check("Logout", true)) return f;
  // cookie is what parse_header took from this request's headers. Erasing an id that is not in the
  // set does nothing.
  ep->sessions.erase(cookie);
  return SOAP_OK;
}

// Turns a stored task into the reply's form. It is not a plain read: each call uses up one of the
// task's remaining polls, which is why it takes the task by reference and must be given the stored
// one, not a copy.
ns1__TaskInfo* service_c::task_info(task_s& t) {
  ns1__TaskInfo* i = soap_new_ns1__TaskInfo(soap);
  i->key = t.id;
  i->task = ref("Task", t.id);
  i->descriptionId = "fake.task";
  i->queueTime = time(nullptr);
  if (!t.result.empty()) i->result = ref(t.result_type, t.result);
  // A recorded result body takes the place of the plain reference when a task has both.
  if (!t.result_body.empty()) {
    raw_value_c* v = keep<raw_value_c>();
    v->type = t.result_body_type;
    v->body = t.result_body;
    i->result = v;
  }
  // Zero means finished, a positive count is the number of reads that still say running, and a
  // negative one says running for good. With 2, two reads report running and the third gives the
  // outcome. An error is held back in the same way until the count is used up.
  if (t.polls_left != 0) {
    if (t.polls_left > 0) --t.polls_left;
    i->state = ns1__TaskInfoState__running;
  } else if (!t.error.empty()) {
    i->state = ns1__TaskInfoState__error;
    i->error = soap_new_ns1__LocalizedMethodFault(soap);
    i->error->localizedMessage = soap_new_std__string(soap);
    *i->error->localizedMessage = t.error;
    // The name picks the concrete fault class, so a client can tell the cases apart by type. Any
    // other name, the empty one included, becomes a RuntimeFault.
    if (t.fault == "AlreadyExists") i->error->fault = soap_new_ns1__AlreadyExists(soap);
    else if (t.fault == "FileAlreadyExists") i->error->fault = soap_new_ns1__FileAlreadyExists(soap);
    else if (t.fault == "NotFound") i->error->fault = soap_new_ns1__NotFound(soap);
    else i->error->fault = soap_new_ns1__RuntimeFault(soap);
    // The error text travels twice, as the localized message and as an entry in the fault's own
    // message list, so a client finds it in either place.
    ns1__LocalizableMessage* m = soap_new_ns1__LocalizableMessage(soap);
    m->key = "fake.task.error";
    m->message = soap_new_std__string(soap);
    *m->message = t.error;
    i->error->fault->faultMessage.push_back(m);
  } else {
    i->state = ns1__TaskInfoState__success;
  }
  return i;
}

// Finds one property of an object, or null when it has none, which callers take as "leave it out".
// The order of the tests sets the precedence: name, the live snapshot tree, recorded XML, values
// worked out from the tree, then plain strings and stored references. Recorded XML thus overrides
// a computed parent or childEntity.
xsd__anyType* service_c::value(const object_s& o, const std::string& path) {
  auto str = [&](const std::string& s) {
    xsd__string_* v = soap_new_xsd__string_(soap);
    v->__item = s;
    return v;
  };
  // Ids with no object in the inventory are dropped, so a list built here names existing objects
  // only. The list itself is sent even when it is empty.
  auto refs = [&](const std::vector<std::string>& ids) {
    ns1__ArrayOfManagedObjectReference* a = soap_new_ns1__ArrayOfManagedObjectReference(soap);
    for (const std::string& id : ids) {
      auto i = ep->objects.find(id);
      if (i != ep->objects.end()) a->ManagedObjectReference.push_back(ref(i->second.type, id));
    }
    return a;
  };
  if (path == "name") return str(o.name);
  // Reading the runtime is what moves a guest shutdown along. It has to come before the XML lookup
  // below: o is the inventory's own entry, so the read that ends the count already reports
  // poweredOff.
  if (path == "runtime" && o.type == "VirtualMachine") guest_check(*ep, o.id);
  if (o.type == "VirtualMachine" && (path == "snapshot" || path == "snapshot.rootSnapshotList")) {
    bool any = false;
    for (const std::string& c : o.children) any |= ep->objects[c].type == "VirtualMachineSnapshot";
    // A machine that has snapshot objects is answered from them, even if a snapshot property was
    // recorded for it as well.
    if (any) {
      std::vector<ns1__VirtualMachineSnapshotTree*> roots;
      snapshot_trees(o, roots, 0);
      if (path == "snapshot.rootSnapshotList") {
        auto* a = soap_new_ns1__ArrayOfVirtualMachineSnapshotTree(soap);
        a->VirtualMachineSnapshotTree = roots;
        return a;
      }
      auto* info = soap_new_ns1__VirtualMachineSnapshotInfo(soap);
      info->rootSnapshotList = roots;
      // The reference to the current snapshot is optional and stays unset when the machine has
      // none.
      if (auto cur = o.strings.find("currentSnapshot"); cur != o.strings.end())
        info->currentSnapshot = ref("VirtualMachineSnapshot", cur->second);
      return info;
    }
    // Without snapshot objects the list counts as absent, while the path "snapshot" goes on to
    // whatever was recorded under that name.
    if (path == "snapshot.rootSnapshotList") return nullptr;
  }
  if (auto x = o.xml.find(path); x != o.xml.end()) {
    raw_value_c* v = keep<raw_value_c>();
    v->type = x->second.type;
    v->body = x->second.body;
    return v;
  }
  // Each datastore has its browser, named after it.
  if (path == "browser" && o.type == "Datastore") return ref("HostDatastoreBrowser", "datastoreBrowser-" + o.id);
  if (path == "parent" && !o.parent.empty()) return ref(ep->objects[o.parent].type, o.parent);
  if (path == "childEntity" && o.type == "Folder") return refs(o.children);
  // The same path has two shapes. A ResourcePool answers with the list of its child pools,
  // possibly empty; another object answers with a single reference to its first child pool. An
  // object without such a child falls through to its strings and stored references.
  if (path == "resourcePool") {
    std::vector<std::string> pools;
    for (const std::string& c : o.children)
      if (ep->objects[c].type == "ResourcePool") pools.push_back(c);
    if (o.type == "ResourcePool") return refs(pools);
    if (!pools.empty()) return ref("ResourcePool", pools.front());
  }
  // A datacenter's folders are found by role, which is the property's name: a child with the role
  // "vmFolder" answers the path "vmFolder".
  if (o.type == "Datacenter")
    for (const std::string& c : o.children)
      if (ep->objects[c].role == path) return ref("Folder", c);
  if (auto s = o.strings.find(path); s != o.strings.end()) return str(s->second);
  if (auto r = o.refs.find(path); r != o.refs.end()) {
    ns1__ArrayOfManagedObjectReference* a = soap_new_ns1__ArrayOfManagedObjectReference(soap);
    for (const std::string& t : r->second) {
      // Stored references read "Type:id" and are split at the first colon, so
      // "Datastore:datastore-1" gives the type Datastore and the id datastore-1. An entry without
      // a colon is skipped. Unlike in refs, the target is not looked up in the inventory.
      const size_t colon = t.find(':');
      if (colon != std::string::npos) a->ManagedObjectReference.push_back(ref(t.substr(0, colon), t.substr(colon + 1)));
    }
    return a;
  }
  return nullptr;
}

// Turns one object specification into the ids it selects: the start object, then what its
// traversals reach. A start that is null or unknown sets missing, and RetrieveProperties then
// fails the whole request. Ids are not made unique, so an object reached by two traversals is
// listed twice.
void service_c::collect(ns1__ObjectSpec* wanted, std::vector<std::string>* ids, bool* missing) {
  if (!wanted->obj) {
    *missing = true;
    return;
  }
  const std::string start = wanted->obj->__item;
  const bool is_task = ep->tasks.count(start) != 0;
  if (!is_task && !ep->objects.count(start)) {
    *missing = true;
    return;
  }
  // skip is optional and its absence counts as false, so the start object is part of the result
  // unless the client says otherwise.
  if (!wanted->skip || !*wanted->skip) ids->push_back(start);
  // Tasks are not inventory objects and have no properties to traverse, so the lookup below must
  // not be reached with a task's id.
  if (is_task) return;
  const object_s& o = ep->objects[start];
  // One level: the references of the start's property that each traversal names.
  for (ns1__SelectionSpec* s : wanted->selectSet) {
    // A selection that is not a traversal is skipped, and so is a traversal for another type.
    // is_kind lets one written for ComputeResource apply to a cluster.
    auto* t = dynamic_cast<ns1__TraversalSpec*>(s);
    if (!t || !is_kind(o.type, t->type)) continue;
    xsd__anyType* v = value(o, t->path);
    // value gives either a list of references or a single one, so both shapes are tried. A null
    // value fails both casts and adds nothing.
    if (auto* a = dynamic_cast<ns1__ArrayOfManagedObjectReference*>(v)) {
      for (ns1__ManagedObjectReference* r : a->ManagedObjectReference) ids->push_back(r->__item);
    } else if (auto* r = dynamic_cast<ns1__ManagedObjectReference*>(v)) {
      ids->push_back(r->__item);
    }
  }
}

// Works in stages: log the whole request, run check, let the rules step in, then gather objects
// and properties. Rules are tried from the most specific to the broadest: by object id, by
// requested type, then a recorded reply. They come before any lookup, so a rule can answer even
// for an object that does not exist.
int service_c::RetrieveProperties(ns1__RetrievePropertiesRequestType* req, _ns1__RetrievePropertiesResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  std::string line = "RetrieveProperties _this=" + show(req->_USCOREthis);
  for (ns1__PropertyFilterSpec* f : req->filters) {
    if (!f) continue;
    for (ns1__ObjectSpec* o : f->objectSet) {
      if (!o) continue;
      // A dash stands for an optional flag the client did not send, which keeps it apart from an
      // explicit false.
      line += " obj=" + show(o->obj) + " skip=" + (o->skip ? (*o->skip ? "true" : "false") : "-");
      for (ns1__SelectionSpec* s : o->selectSet)
        if (auto* t = dynamic_cast<ns1__TraversalSpec*>(s)) line += " traverse=" + t->type + "." + t->path;
    }
    for (ns1__PropertySpec* p : f->propSet) {
      if (!p) continue;
      std::string paths;
      for (const std::string& s : p->pathSet) paths += (paths.empty() ? "" : ",") + s;
      line += " type=" + p->type + " all=" + (p->all ? (*p->all ? "true" : "false") : "-") + " paths=" + paths;
    }
  }
  ep->log(line);
  if (int f = check("RetrieveProperties", true)) return f;
  // A null filter is replaced by an empty list, so that the loop needs no separate test for it.
  for (ns1__PropertyFilterSpec* f : req->filters)
    for (ns1__ObjectSpec* os : f ? f->objectSet : std::vector<ns1__ObjectSpec*>())
      if (fault_rule_s r; os && os->obj && ep->take_rule("RetrieveProperties:" + os->obj->__item, "fault", &r))
        return fault(r.arg);
  // A rule may name a requested property's type: "RetrieveProperties.type=Datacenter".
  for (ns1__PropertyFilterSpec* f : req->filters)
    for (ns1__PropertySpec* p : f ? f->propSet : std::vector<ns1__PropertySpec*>())
      if (fault_rule_s r; p && ep->take_rule("RetrieveProperties.type=" + p->type, "fault", &r)) return fault(r.arg);
  // The rule's argument names a recording that becomes the entire reply, whatever the filters
  // asked for. If it cannot be read, the client gets a RuntimeFault and not an empty result.
  if (fault_rule_s r; ep->take_rule("RetrieveProperties", "verbatim", &r)) {
    raw_contents_c* c = keep<raw_contents_c>();
    if (!ep->read_recorded(r.arg, &c->body)) return fault("RuntimeFault");
    resp.returnval.push_back(c);
    return SOAP_OK;
  }
  for (ns1__PropertyFilterSpec* f : req->filters) {
    if (!f) continue;
    for (ns1__ObjectSpec* os : f->objectSet) {
      if (!os) continue;
      std::vector<std::string> ids;
      bool missing = false;
      collect(os, &ids, &missing);
      // One unknown start object fails the whole request, even when earlier specifications have
      // already added results.
      if (missing) return fault("NotFound");
      for (const std::string& id : ids) {
        const bool is_task = ep->tasks.count(id) != 0;
        const std::string type = is_task ? "Task" : ep->objects[id].type;
        // The entry is made when the first property specification that fits the type turns up, and
        // later ones add to it. An object no specification fits is left out, while one that fits
        // but has none of the wanted properties is sent with an empty list.
        ns1__ObjectContent* c = nullptr;
        for (ns1__PropertySpec* p : f->propSet) {
          if (!p || !is_kind(type, p->type)) continue;
          if (!c) {
            c = soap_new_ns1__ObjectContent(soap);
            c->obj = ref(type, id);
          }
          std::vector<std::string> paths = p->pathSet;
          // With all set, the requested paths are replaced by every name the object might answer
          // to: the fixed ones, its children's roles and the keys of its three property maps.
          // Names that turn out to have no value are dropped below, so the fixed ones need not
          // suit the type.
          if (p->all && *p->all) {
            paths = is_task ? std::vector<std::string>{"info"} : std::vector<std::string>{"name", "parent", "childEntity",
                                                                                          "resourcePool"};
            if (!is_task) {
              const object_s& o = ep->objects[id];
              for (const std::string& ch : o.children)
                if (!ep->objects[ch].role.empty()) paths.push_back(ep->objects[ch].role);
              for (const auto& kv : o.strings) paths.push_back(kv.first);
              for (const auto& kv : o.refs) paths.push_back(kv.first);
              for (const auto& kv : o.xml) paths.push_back(kv.first);
            }
          }
          for (const std::string& path : paths) {
            xsd__anyType* v = nullptr;
            bool nil = false;
            if (is_task) {
              // info is the one property a task has. Asking for it counts as a poll, so a request
              // that selects the same task twice uses up two.
              if (path == "info") v = task_info(ep->tasks[id]);
            } else {
              // type "nil": the property is sent without a value.
              auto x = ep->objects[id].xml.find(path);
              // A recorded type of "nil" separates a property that is present but has no value
              // from an absent one: the first is sent with its name alone, the second is left out
              // by the test below.
              nil = x != ep->objects[id].xml.end() && x->second.type == "nil";
              if (!nil) v = value(ep->objects[id], path);
            }
            if (!v && !nil) continue;
            ns1__DynamicProperty* d = soap_new_ns1__DynamicProperty(soap);
            d->name = path;
            d->val = v;
            c->propSet.push_back(d);
          }
        }
        if (c) resp.returnval.push_back(c);
      }
    }
  }
  return SOAP_OK;
}

// Walks the tree from the root folder, matching one part of the path against the children's names
// at each step. "DC1/vm/web%2f1" looks for DC1, then vm, then a child named web/1. A path that
// leads nowhere is no fault: the reply simply carries no object.
int service_c::FindByInventoryPath(ns1__FindByInventoryPathRequestType* req, _ns1__FindByInventoryPathResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("FindByInventoryPath _this=" + show(req->_USCOREthis) + " inventoryPath=" + req->inventoryPath);
  if (int f = check("FindByInventoryPath", true)) return f;
  std::string at = ep->root_folder;
  std::istringstream in(req->inventoryPath);
  bool found = true;
  // Splitting comes before the escapes are decoded; the other way round, a slash inside a name
  // would divide it. Empty parts are skipped, so leading and doubled slashes make no difference.
  for (std::string part; found && std::getline(in, part, '/');) {
    if (part.empty()) continue;
    // A "/" inside a name travels as "%2f".
    for (size_t at_escape; (at_escape = part.find("%2f")) != std::string::npos;) part.replace(at_escape, 3, "/");
    found = false;
    for (const std::string& c : ep->objects[at].children) {
      if (ep->objects[c].name == part) {
        // The first child with the name wins when several share it. The loop must end here,
        // because at now stands for the next level down.
        at = c;
        found = true;
        break;
      }
    }
  }
  // A path without any named part stays at the root folder, which is answered as not found.
  if (found && at != ep->root_folder) resp.returnval = ref(ep->objects[at].type, at);
  return SOAP_OK;
}

int service_c::Destroy_USCORETask(ns1__Destroy_USCORETaskRequestType* req, _ns1__Destroy_USCORETaskResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("Destroy_Task _this=" + show(req->_USCOREthis));
  if (int f = check("Destroy_Task", true)) return f;
  const std::string id = req->_USCOREthis ? req->_USCOREthis->__item : std::string();
  auto o = ep->objects.find(id);
  // The root folder cannot be destroyed, since path lookups and the service content start from it.
  if (o == ep->objects.end() || id == ep->root_folder) return fault("NotFound");
  // False means the task is to fail without effect, so the files and the inventory stay as they
  // are. The client still gets OK and a task reference, and learns of the failure by polling the
  // task.
  if (new_task("Destroy_Task", id, &resp.returnval)) {
    // A machine's configuration file goes with it, and its folder once empty;
    // a path that would leave the datastores names nothing.
    if (o->second.type == "VirtualMachine") {
      const std::string& body = o->second.xml["config"].body;
      // 12 is the length of the opening vmPathName tag. For "[ds1] web/web.vmx" the file removed
      // is ds1/web/web.vmx under the datastores directory, followed by the folder web.
      const size_t from = body.find("<vmPathName>"), to = body.find("</vmPathName>");
      const std::string file = from != std::string::npos && to != std::string::npos && to > from
                                   ? datastore_file(*ep, body.substr(from + 12, to - from - 12))
                                   : std::string();
      // rmdir fails on a folder that still holds files, and its result is ignored on purpose of
      // keeping those files: the folder goes only once it is empty.
      if (!file.empty() && ::unlink(file.c_str()) == 0) ::rmdir(file.substr(0, file.rfind('/')).c_str());
    }
    // The object and what it holds leave the inventory.
    std::vector<std::string> gone{id};
    // The list grows while it is walked, taking in children of children, so it is indexed;
    // iterators would not survive push_back. The loop ends when the last object found has no
    // children left to add.
    for (size_t i = 0; i < gone.size(); ++i)
      for (const std::string& c : ep->objects[gone[i]].children) gone.push_back(c);
    // The parent's list is cleaned while o can still be read, because the erase loop below removes
    // the very entry that o points to.
    auto& siblings = ep->objects[o->second.parent].children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
    for (const std::string& g2 : gone) ep->objects.erase(g2);
    ep->save();
  }
  return SOAP_OK;
}

// Registers a task and returns whether the caller should make its change. A "task" rule decides
// how it ends: "task error" fails with nothing done, "task error-done" reports an error although
// the change is made, and "task error-after" also passes a limit through first, so that part of
// the change is made. Without a rule the answer is true.
bool service_c::new_task(const std::string& op, const std::string& entity, ns1__ManagedObjectReference** ref_out,
                         int* first) {
  task_s t;
  t.id = "task-" + std::to_string(ep->next_id++);
  t.entity = entity;
  fault_rule_s r;
  bool done_anyway = false;
  // -1 means no limit. It is set before the rules are looked at, so a caller that passes first
  // always finds it filled.
  if (first) *first = -1;
  if (ep->take_rule(op, "task", &r)) {
    // The kind sets either an error text, with a general one when the rule has no argument, or the
    // number of polls. "task polls" with "3" reports running three times and then the outcome;
    // negative numbers become 0, because -1 is what makes a task endless.
    if (r.kind == "task error" || r.kind == "task error-done" || r.kind == "task error-after")
      t.error = r.arg.empty() ? "An error occurred." : r.arg;
    else if (r.kind == "task endless") t.polls_left = -1;
    else if (r.kind == "task polls") t.polls_left = std::max(0, std::atoi(r.arg.c_str()));
    done_anyway = r.kind != "task error" && !t.error.empty();
    if (first && r.kind == "task error-after") *first = r.after;
  }
  // The stored copy is the one later polls read and change. A caller that wants to add to the
  // task, as CreateSnapshot does with its result, must reach it through ep->tasks.
  ep->tasks[t.id] = t;
  *ref_out = ref("Task", t.id);
  return t.error.empty() || done_anyway;
}

// Null for a missing reference, an unknown id or an object of another type, so handlers need one
// test. The pointer leads into the inventory: it holds while the lock is held and until the object
// is erased.
object_s* service_c::machine(const ns1__ManagedObjectReference* r) {
  if (!r) return nullptr;
  auto o = ep->objects.find(r->__item);
  return o == ep->objects.end() || o->second.type != "VirtualMachine" ? nullptr : &o->second;
}

// The common path of the four power operations: from lists the states the change may start in and
// to is the state it leaves. A wrong state is refused at once with a fault, and no task is created
// for it.
int service_c::power_task(const std::string& op, const ns1__ManagedObjectReference* r,
                          const std::vector<std::string>& from, const std::string& to,
                          ns1__ManagedObjectReference** out) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log(op + " _this=" + show(r));
  if (int f = check(op, true)) return f;
  object_s* o = machine(r);
  if (!o) return fault("NotFound");
  // As a real endpoint: a change from a state it does not start from is refused.
  if (std::find(from.begin(), from.end(), power_of(*o)) == from.end()) return fault("InvalidPowerState");
  if (new_task(op, o->id, out)) {
    set_power(*o, to);
    // A guest shutdown still being counted down is dropped with the change. Otherwise later reads
    // of the runtime would finish the count and switch off a machine that has since been started
    // again.
    ep->stopping.erase(o->id);
    ep->save();
  }
  return SOAP_OK;
}

int service_c::PowerOnVM_USCORETask(ns1__PowerOnVM_USCORETaskRequestType* req,
                                    _ns1__PowerOnVM_USCORETaskResponse& resp) {
  return power_task(std::string("PowerOnVM_Task") + (req->host ? " host=" + show(req->host) : ""),
                    req->_USCOREthis, {"poweredOff", "suspended"}, "poweredOn", &resp.returnval);
}

int service_c::PowerOffVM_USCORETask(ns1__PowerOffVM_USCORETaskRequestType* req,
                                     _ns1__PowerOffVM_USCORETaskResponse& resp) {
  // A suspended machine can be powered off directly, whereas suspending and resetting need one
  // that is on.
  return power_task("PowerOffVM_Task", req->_USCOREthis, {"poweredOn", "suspended"}, "poweredOff", &resp.returnval);
}

int service_c::SuspendVM_USCORETask(ns1__SuspendVM_USCORETaskRequestType* req,
                                    _ns1__SuspendVM_USCORETaskResponse& resp) {
  return power_task("SuspendVM_Task", req->_USCOREthis, {"poweredOn"}, "suspended", &resp.returnval);
}

int service_c::ResetVM_USCORETask(ns1__ResetVM_USCORETaskRequestType* req, _ns1__ResetVM_USCORETaskResponse& resp) {
  // The state is the same before and after, so what a reset leaves behind is its task and the
  // removal of a pending guest shutdown.
  return power_task("ResetVM_Task", req->_USCOREthis, {"poweredOn"}, "poweredOn", &resp.returnval);
}

// Answers without a task and does not change the power state itself. It records a count in
// stopping, and reads of the machine's runtime use it up in guest_check.
int service_c::ShutdownGuest(ns1__ShutdownGuestRequestType* req, _ns1__ShutdownGuestResponse&) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("ShutdownGuest _this=" + show(req->_USCOREthis));
  if (int f = check("ShutdownGuest", true)) return f;
  object_s* o = machine(req->_USCOREthis);
  if (!o) return fault("NotFound");
  if (power_of(*o) != "poweredOn") return fault("InvalidPowerState");
  // An entry here means an earlier request is still pending, including one that will never
  // complete.
  if (ep->stopping.count(o->id)) return fault("TaskInProgress");
  std::string how = o->strings.count("guestShutdown") ? o->strings["guestShutdown"] : "0";
  // A rule takes precedence over the machine's own guestShutdown text, and without either the
  // count is 0.
  if (fault_rule_s r; ep->take_rule("ShutdownGuest", "guest", &r)) how = r.arg;
  // With "3", three reads still show the machine on and the fourth shows it off. Negative numbers
  // are raised to 0, so "never" is the one text that gives -1.
  ep->stopping[o->id] = how == "never" ? -1 : std::max(0, std::atoi(how.c_str()));
  return SOAP_OK;
}

namespace {

}  // namespace

// The recorded form of a controller the engine adds.
std::string controller_body(const std::string& kind, int key, int bus, const std::string& sharing) {
  // Bus 1 gives unit number 4 and bus number 1. The last element is the unit the controller itself
  // takes up on its bus; devices_of reads it back as own_unit, and a disk asking for unit 7 is
  // then refused. The type must stay an attribute of the device tag, as the scanner looks for it
  // there.
  return "<device xsi:type=\"" + kind + "\"><key>" + std::to_string(key) + "</key><controllerKey>100</controllerKey>"
         "<unitNumber>" + std::to_string(3 + bus) + "</unitNumber><busNumber>" + std::to_string(bus) +
         "</busNumber><sharedBus>" + sharing + "</sharedBus><scsiCtlrUnitNumber>7</scsiCtlrUnitNumber></device>";
}

namespace {

}  // namespace

// Goes by the object's real class, and a class not listed comes out as "VirtualDevice". The name
// is written into recorded devices and compared with them when an adapter is removed, so a new
// kind of adapter or controller needs its own case here.
const char* device_kind(const ns1__VirtualDevice* d) {
  switch (d->soap_type()) {
    case SOAP_TYPE_ns1__VirtualLsiLogicController: return "VirtualLsiLogicController";
    case SOAP_TYPE_ns1__VirtualBusLogicController: return "VirtualBusLogicController";
    case SOAP_TYPE_ns1__VirtualLsiLogicSASController: return "VirtualLsiLogicSASController";
    case SOAP_TYPE_ns1__ParaVirtualSCSIController: return "ParaVirtualSCSIController";
    case SOAP_TYPE_ns1__VirtualDisk: return "VirtualDisk";
    case SOAP_TYPE_ns1__VirtualMachineVideoCard: return "VirtualMachineVideoCard";
    case SOAP_TYPE_ns1__VirtualCdrom: return "VirtualCdrom";
    case SOAP_TYPE_ns1__VirtualE1000: return "VirtualE1000";
    case SOAP_TYPE_ns1__VirtualE1000e: return "VirtualE1000e";
    case SOAP_TYPE_ns1__VirtualVmxnet2: return "VirtualVmxnet2";
    case SOAP_TYPE_ns1__VirtualVmxnet3: return "VirtualVmxnet3";
    case SOAP_TYPE_ns1__VirtualSriovEthernetCard: return "VirtualSriovEthernetCard";
    default: return "VirtualDevice";
  }
}

namespace {

}  // namespace

// Works on one character at a time, so the ampersand of an entity it has just written is not
// escaped again. Apostrophes pass unchanged, which is fine while attributes are written in double
// quotes, and so do the bytes of UTF-8 text.
std::string xml_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

namespace {

// The devices of a recorded configuration: where each <device> element
// starts and ends (they do not nest).
struct device_at_s {
  // Offsets into the configuration text, with to just past the closing tag. They hold until that
  // text is next edited, so a list made before an insert or erase must not be used for another
  // one.
  size_t from, to;
  // Kept as text, since they are compared with numbers turned into strings. A field whose element
  // is missing is empty; own_unit is filled for controllers that record the unit they occupy
  // themselves.
  std::string kind, key, controller, unit, own_unit;
};

std::vector<device_at_s> devices_of(const std::string& config) {
  std::vector<device_at_s> out;
  // The space after the name in the search text keeps deviceName elements from matching. A device
  // without its closing tag ends the scan, and those found before it are still returned.
  for (size_t at = config.find("<device "); at != std::string::npos; at = config.find("<device ", at + 1)) {
    const size_t end = config.find("</device>", at);
    if (end == std::string::npos) break;
    // 9 is the length of the closing device tag, which belongs to the block, so erasing from..to
    // removes the element whole.
    const std::string block = config.substr(at, end + 9 - at);
    device_at_s d{at, end + 9, "", element(block, "key"), element(block, "controllerKey"), element(block, "unitNumber"),
                  element(block, "scsiCtlrUnitNumber")};
    const size_t type = block.find("xsi:type=\"");
    // 10 is the length of the attribute's name, equals sign and opening quote. In a device tag
    // naming VirtualDisk the attribute starts at 8, the name at 18, and the next quote at 29
    // leaves its 11 letters. The first match is the device's own type, as the one of its backing
    // comes later.
    if (type != std::string::npos) d.kind = block.substr(type + 10, block.find('"', type + 10) - type - 10);
    out.push_back(d);
  }
  return out;
}

// Builds the text that devices_of will later read. The file name comes from the client and is
// escaped; a missing controller or unit is written as 0, and the thin flag is written only when
// set. The mode is persistent whatever the request says.
std::string disk_body(int key, const ns1__VirtualDisk& d, const std::string& file, bool thin) {
  return "<device xsi:type=\"VirtualDisk\"><key>" + std::to_string(key) + "</key><backing xsi:type=\""
         "VirtualDiskFlatVer2BackingInfo\"><fileName>" + xml_escape(file) + "</fileName><diskMode>persistent</diskMode>" +
         (thin ? "<thinProvisioned>true</thinProvisioned>" : "") + "</backing><controllerKey>" +
         std::to_string(d.controllerKey ? *d.controllerKey : 0) + "</controllerKey><unitNumber>" +
         std::to_string(d.unitNumber ? *d.unitNumber : 0) + "</unitNumber><capacityInKB>" +
         std::to_string(d.capacityInKB) + "</capacityInKB></device>";
}

// Compares the exact class before the cast. A null device, a missing backing and a backing of
// another kind all give null, which callers treat as a disk without a file.
const ns1__VirtualDiskFlatVer2BackingInfo* flat_backing(const ns1__VirtualDevice* d) {
  return d && d->backing && d->backing->soap_type() == SOAP_TYPE_ns1__VirtualDiskFlatVer2BackingInfo
             ? static_cast<const ns1__VirtualDiskFlatVer2BackingInfo*>(d->backing)
             : nullptr;
}

}  // namespace

// An empty path does not exist, so a path that datastore_file turned down counts as a missing
// file.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

namespace {

// The recorded form of an adapter the engine adds, with the server's own key
// and, without a manual one, an address of its choosing.
std::string nic_body(int key, const ns1__VirtualEthernetCard& nic) {
  // Stays empty for a backing of another kind, and the adapter is then recorded without one.
  std::string backing;
  if (auto* b = dynamic_cast<const ns1__VirtualEthernetCardNetworkBackingInfo*>(nic.backing))
    backing = "<backing xsi:type=\"VirtualEthernetCardNetworkBackingInfo\"><deviceName>" + xml_escape(b->deviceName) +
              "</deviceName></backing>";
  else if (auto* dv = dynamic_cast<const ns1__VirtualEthernetCardDistributedVirtualPortBackingInfo*>(nic.backing))
    backing = "<backing xsi:type=\"VirtualEthernetCardDistributedVirtualPortBackingInfo\"><port><switchUuid>" +
              xml_escape(dv->port ? dv->port->switchUuid : std::string()) + "</switchUuid>" +
              (dv->port && dv->port->portgroupKey ? "<portgroupKey>" + xml_escape(*dv->port->portgroupKey) + "</portgroupKey>"
                                                  : std::string()) +
              "</port></backing>";
  char mac[18];
  // The last two bytes are the low 16 bits of the key: 3507 is 0x0db3 and gives 00:50:56:00:0d:b3.
  // The buffer holds these 17 characters and the terminator.
  std::snprintf(mac, sizeof mac, "00:50:56:00:%02x:%02x", (key >> 8) & 0xff, key & 0xff);
  return "<device xsi:type=\"" + std::string(device_kind(&nic)) + "\"><key>" + std::to_string(key) + "</key>" + backing +
         "<controllerKey>100</controllerKey><unitNumber>7</unitNumber><addressType>" +
         xml_escape(nic.addressType ? *nic.addressType : std::string("assigned")) + "</addressType><macAddress>" +
         xml_escape(nic.macAddress ? *nic.macAddress : std::string(mac)) + "</macAddress></device>";
}

}  // namespace

// A plain network is looked up by name among networks and their subtypes. A distributed one needs
// a switch with the given uuid and a port group with the given key; a request without a port or
// group key is not known.
bool service_c::network_known(const ns1__VirtualEthernetCard* nic) {
  if (auto* b = dynamic_cast<const ns1__VirtualEthernetCardNetworkBackingInfo*>(nic->backing)) {
    for (const auto& [id, o] : ep->objects)
      if (is_kind(o.type, "Network") && o.name == b->deviceName) return true;
    return false;
  }
  auto* dv = dynamic_cast<const ns1__VirtualEthernetCardDistributedVirtualPortBackingInfo*>(nic->backing);
  if (!dv || !dv->port || !dv->port->portgroupKey) return false;
  bool uuid = false, group = false;
  for (const auto& [id, o] : ep->objects) {
    auto u = o.strings.find("uuid");
    uuid |= o.type.find("DistributedVirtualSwitch") != std::string::npos && u != o.strings.end() &&
            u->second == dv->port->switchUuid;
    auto cfg = o.xml.find("config");
    // The recorded key is still escaped text, because element does not decode it, so the requested
    // one is escaped before the two are compared.
    group |= o.type == "DistributedVirtualPortgroup" && cfg != o.xml.end() &&
             element(cfg->second.body, "key") == xml_escape(*dv->port->portgroupKey);
  }
  return uuid && group;
}

// qemu-img makes the disk: a sparse extent when thin, else one flat extent.
bool make_disk(const std::string& file, int64_t kb, bool thin) {
  // Runs qemu-img and reports success only for a normal exit with status 0. The folder is made
  // first, as the disk may be the first file in it.
  const size_t slash = file.rfind('/');
  if (slash != std::string::npos) plat::make_dirs(file.substr(0, slash));
  std::vector<std::string> args{"qemu-img", "create", "-q", "-f", "vmdk"};
  if (!thin) {
    args.push_back("-o");
    args.push_back("subformat=monolithicFlat");
  }
  args.push_back(file);
  // The size is passed in kilobytes with its suffix: 1048576 becomes "1048576K", which is 1 GiB. A
  // negative size is raised to 0.
  args.push_back(std::to_string(std::max<int64_t>(kb, 0)) + "K");
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change between here and the spawn.
  // There is no shell in between, so a file name with spaces or quotes arrives as one argument.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "qemu-img", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // The wait collects the child's exit status, without which it would remain as a zombie. It
  // happens under the lock the caller holds, so other requests wait until the disk is made.
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// A flat disk's descriptor names its extent beside it.
void remove_disk(const std::string& file) {
  // For web.vmdk the extent is web-flat.vmdk. A sparse disk has no such file; that removal fails
  // and is ignored, so the caller need not know which kind the disk was.
  std::remove(file.c_str());
  if (file.size() > 5 && file.compare(file.size() - 5, 5, ".vmdk") == 0)
    std::remove((file.substr(0, file.size() - 5) + "-flat.vmdk").c_str());
}

}  // namespace

// The file of a datastore path "[ds] folder/file" under
// "<root>/vsphere/datastores/"; empty for one that would leave it.
std::string datastore_file(const endpoint_c& ep, const std::string& path) {
  // For "[ds1] web/web.vmdk", close is 4, the datastore is "ds1" and the file is "web/web.vmdk".
  // The shortest path accepted is like "[d] f", five characters; a close below 2 would mean an
  // empty datastore name.
  const size_t close = path.find("] ");
  if (path.size() < 5 || path[0] != '[' || close == std::string::npos || close < 2) return std::string();
  const std::string ds = path.substr(1, close - 1), file = path.substr(close + 2);
  // The datastore has to be a single directory name and the file a relative path. A zero byte is
  // refused because the C file functions would end the path there, short of what was checked.
  if (ds.find('/') != std::string::npos || ds.find('\0') != std::string::npos || file.empty() || file[0] == '/' ||
      file.find('\0') != std::string::npos || file.find('\\') != std::string::npos)
    return std::string();
  // Each part is tested by itself, so a name such as "a..b" is allowed while a part that is just
  // two dots is not.
  std::istringstream parts(file);
  for (std::string part; std::getline(parts, part, '/');)
    if (part.empty() || part == "." || part == "..") return std::string();
  // getline yields no empty last part after a trailing slash, so that case needs its own test.
  if (file.back() == '/' || ds == "." || ds == "..") return std::string();
  return ep.root + "/vsphere/datastores/" + ds + "/" + file;
}

namespace {

// A disk attached on a vSAN datastore shows under the datastore's folder
// uuid (its "vsanFolder" text), as "[ds] <uuid>/<file name>".
std::string attached_name(const endpoint_c& ep, const std::string& path) {
  const size_t close = path.find("] ");
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '[' || close == std::string::npos || slash == std::string::npos) return path;
  const std::string ds = path.substr(1, close - 1);
  // With the folder text "5f0a", "[vsan1] web/web.vmdk" becomes "[vsan1] 5f0a/web.vmdk":
  // everything between the datastore and the last slash is replaced. A datastore without that text
  // leaves the path as it came.
  for (const auto& [id, o] : ep.objects) {
    if (o.type != "Datastore" || o.name != ds) continue;
    auto f = o.strings.find("vsanFolder");
    if (f != o.strings.end()) return "[" + ds + "] " + f->second + path.substr(slash);
  }
  return path;
}

}  // namespace

// Goes over the device changes three times: to log them, to check them against the present
// configuration, and to apply them. The checking pass alters nothing, so a request it refuses
// leaves the machine untouched and creates no task. A new kind of device needs a branch in both
// the checking and the applying pass.
int service_c::ReconfigVM_USCORETask(ns1__ReconfigVM_USCORETaskRequestType* req,
                                     _ns1__ReconfigVM_USCORETaskResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  const ns1__VirtualMachineConfigSpec* reconfig = req->settings;
  std::string line = "ReconfigVM_Task _this=" + show(req->_USCOREthis);
  if (reconfig) {
    if (reconfig->name) line += " name=" + *reconfig->name;
    if (reconfig->locationId) line += " locationId=" + *reconfig->locationId;
    if (reconfig->numCPUs) line += " numCPUs=" + std::to_string(*reconfig->numCPUs);
    if (reconfig->memoryMB) line += " memoryMB=" + std::to_string(*reconfig->memoryMB);
    if (reconfig->firmware) line += " firmware=" + *reconfig->firmware;
    for (const ns1__VirtualDeviceConfigSpec* c : reconfig->deviceChange) {
      if (!c || !c->device) continue;
      line += std::string(" deviceChange=") + (c->operation ? soap_ns1__VirtualDeviceConfigSpecOperation2s(soap, *c->operation) : "-") +
              ":" + device_kind(c->device) + ":key=" + std::to_string(c->device->key);
      if (auto* sc = dynamic_cast<const ns1__VirtualSCSIController*>(c->device))
        line += ":bus=" + std::to_string(sc->busNumber) + ":sharedBus=" +
                soap_ns1__VirtualSCSISharing2s(soap, sc->sharedBus);
      if (auto* d = dynamic_cast<const ns1__VirtualDisk*>(c->device)) {
        line += ":controller=" + (d->controllerKey ? std::to_string(*d->controllerKey) : std::string("-")) +
                ":unit=" + (d->unitNumber ? std::to_string(*d->unitNumber) : std::string("-")) +
                ":capacityInKB=" + std::to_string(d->capacityInKB);
        if (const auto* b = flat_backing(d))
          line += ":mode=" + b->diskMode + (b->thinProvisioned ? std::string(":thin=") + (*b->thinProvisioned ? "true" : "false") : "") +
                  ":file=" + b->fileName;
      }
      if (auto* cd = dynamic_cast<const ns1__VirtualCdrom*>(c->device)) {
        line += ":controller=" + (cd->controllerKey ? std::to_string(*cd->controllerKey) : std::string("-")) +
                ":unit=" + (cd->unitNumber ? std::to_string(*cd->unitNumber) : std::string("-"));
        if (auto* iso = dynamic_cast<const ns1__VirtualCdromIsoBackingInfo*>(cd->backing))
          line += ":iso=" + iso->fileName + ":datastore=" + show(iso->datastore);
        if (const ns1__VirtualDeviceConnectInfo* ci = cd->connectable)
          line += std::string(":startConnected=") + (ci->startConnected ? "true" : "false") + ":allowGuestControl=" +
                  (ci->allowGuestControl ? "true" : "false") + ":connected=" + (ci->connected ? "true" : "false");
      }
      if (auto* nic = dynamic_cast<const ns1__VirtualEthernetCard*>(c->device)) {
        if (auto* b = dynamic_cast<const ns1__VirtualEthernetCardNetworkBackingInfo*>(nic->backing))
          line += ":network=" + b->deviceName;
        else if (auto* dv = dynamic_cast<const ns1__VirtualEthernetCardDistributedVirtualPortBackingInfo*>(nic->backing))
          line += ":switchUuid=" + (dv->port ? dv->port->switchUuid : std::string("-")) + ":portgroupKey=" +
                  (dv->port && dv->port->portgroupKey ? *dv->port->portgroupKey : std::string("-"));
        if (nic->addressType) line += ":addressType=" + *nic->addressType;
        if (nic->macAddress) line += ":macAddress=" + *nic->macAddress;
      }
      if (c->fileOperation) line += std::string(":fileOperation=") + soap_ns1__VirtualDeviceConfigSpecFileOperation2s(soap, *c->fileOperation);
    }
  }
  ep->log(line);
  if (int f = check("ReconfigVM_Task", true)) return f;
  object_s* o = machine(req->_USCOREthis);
  if (!o) return fault("NotFound");
  // A reference into the inventory: the edits below take effect in place. A machine without a
  // recorded configuration gets an empty one here.
  std::string& config = o->xml["config"].body;
  // Disk changes are checked as a real endpoint does before its task: a unit
  // free on a controller the machine has, a disk it has, a file there or not.
  if (reconfig) {
    // Holds the occupied places as "controller:unit", such as "1000:0". It starts with the devices
    // the machine has and gains an entry for each accepted addition, so two additions in one
    // request cannot claim the same place. A place freed by a removal in the same request still
    // counts as occupied.
    std::set<std::string> taken;
    // The state before the request, used for the whole pass. A disk can therefore not be placed on
    // a controller that the same request adds.
    const std::vector<device_at_s> now = devices_of(config);
    for (const device_at_s& d : now)
      if (!d.controller.empty()) taken.insert(d.controller + ":" + d.unit);
    for (const ns1__VirtualDeviceConfigSpec* c : reconfig->deviceChange) {
      // A drive goes on a free unit 0 or 1 of an IDE controller with an image that is there.
      if (auto* cd = c && c->device ? dynamic_cast<const ns1__VirtualCdrom*>(c->device) : nullptr) {
        const bool add = c->operation && *c->operation == ns1__VirtualDeviceConfigSpecOperation__add;
        // A change that is not an addition must name a drive the machine has, by its key.
        if (!add && std::none_of(now.begin(), now.end(), [&](const device_at_s& x) {
              return x.kind == "VirtualCdrom" && x.key == std::to_string(cd->key);
            }))
          return fault("InvalidDeviceSpec");
        if (!add) continue;
        auto* iso = dynamic_cast<const ns1__VirtualCdromIsoBackingInfo*>(cd->backing);
        if (!iso || !exists(datastore_file(*ep, iso->fileName))) return fault("FileNotFound");
        // The insertion stands last in the condition on purpose: it runs once the controller and
        // unit have passed, and it reports false when the place was already in the set.
        if (!cd->controllerKey || (*cd->controllerKey != 200 && *cd->controllerKey != 201) || !cd->unitNumber ||
            *cd->unitNumber < 0 || *cd->unitNumber > 1 ||
            !taken.insert(std::to_string(*cd->controllerKey) + ":" + std::to_string(*cd->unitNumber)).second)
          return fault("InvalidDeviceSpec");
        continue;
      }
      // An adapter goes on a network or distributed port group the inventory has.
      if (auto* nic = c && c->device ? dynamic_cast<const ns1__VirtualEthernetCard*>(c->device) : nullptr) {
        const bool add = c->operation && *c->operation == ns1__VirtualDeviceConfigSpecOperation__add;
        // The recorded device must have the key and also be an adapter, judged by the parts of its
        // type name, so that another device's key does not pass.
        if (!add && std::none_of(now.begin(), now.end(), [&](const device_at_s& x) {
              return x.key == std::to_string(nic->key) && x.kind.find("Virtual") == 0 &&
                     (x.kind.find("E1000") != std::string::npos || x.kind.find("Vmxnet") != std::string::npos ||
                      x.kind.find("Ethernet") != std::string::npos);
            }))
          return fault("InvalidDeviceSpec");
        if (add && !network_known(nic)) return fault("InvalidDeviceSpec");
        continue;
      }
      auto* d = c && c->device ? dynamic_cast<const ns1__VirtualDisk*>(c->device) : nullptr;
      if (!d) continue;
      const auto* b = flat_backing(d);
      // Empty when the disk has no flat backing and also when its path is not acceptable. The next
      // test turns both into one fault for additions and file operations; a plain removal needs no
      // path.
      const std::string file = b ? datastore_file(*ep, b->fileName) : std::string();
      const bool add = c->operation && *c->operation == ns1__VirtualDeviceConfigSpecOperation__add;
      const bool remove = c->operation && *c->operation == ns1__VirtualDeviceConfigSpecOperation__remove;
      if ((c->fileOperation || add) && file.empty()) return fault("InvalidDatastorePath");
      // Creating needs the file to be absent and destroying needs it to be there. Testing this now
      // gives the client a fault straight away, where later it could only surface after the task
      // exists.
      if (c->fileOperation && *c->fileOperation == ns1__VirtualDeviceConfigSpecFileOperation__create && exists(file))
        return fault("FileAlreadyExists");
      if (c->fileOperation && *c->fileOperation == ns1__VirtualDeviceConfigSpecFileOperation__destroy && !exists(file))
        return fault("FileNotFound");
      if (remove && std::none_of(now.begin(), now.end(), [&](const device_at_s& x) {
            return x.kind == "VirtualDisk" && x.key == std::to_string(d->key);
          }))
        return fault("InvalidDeviceSpec");
      // What remains concerns the place on the controller, which matters when a disk is added or
      // created. Removals and edits are done at this point.
      if (!add && !(c->fileOperation && *c->fileOperation == ns1__VirtualDeviceConfigSpecFileOperation__create))
        continue;
      if (!d->controllerKey || !d->unitNumber || *d->unitNumber < 0 || *d->unitNumber > 15) return fault("InvalidDeviceSpec");
      // The type name is tested along with the key, so a device that is not a controller cannot
      // serve as one.
      auto ctl = std::find_if(now.begin(), now.end(), [&](const device_at_s& x) {
        return x.key == std::to_string(*d->controllerKey) && x.kind.find("Controller") != std::string::npos;
      });
      // With a controller of key 1107 whose own unit is 7, unit 7 is refused, unit 0 is accepted
      // as "1107:0", and a second disk for unit 0 in the same request is refused.
      if (ctl == now.end() || ctl->own_unit == std::to_string(*d->unitNumber) ||
          !taken.insert(std::to_string(*d->controllerKey) + ":" + std::to_string(*d->unitNumber)).second)
        return fault("InvalidDeviceSpec");
    }
  }
  int first = -1;
  // Stops here when the task is to fail without effect, and when the request carries no settings:
  // the second still yields a task, with nothing to change.
  if (!new_task("ReconfigVM_Task", o->id, &resp.returnval, &first) || !reconfig) return SOAP_OK;
  if (reconfig->name) {
    // The name is kept twice, on the object for lookups and in the configuration text for readers
    // of that property, and both must change together.
    o->name = *reconfig->name;
    set_element(config, "name", *reconfig->name, "");
  }
  // A missing locationId is inserted ahead of the template element, while the other settings are
  // appended at the end when absent.
  if (reconfig->locationId) set_element(config, "locationId", *reconfig->locationId, "<template>");
  if (reconfig->numCPUs) set_element(config, "numCPU", std::to_string(*reconfig->numCPUs), "");
  if (reconfig->memoryMB) set_element(config, "memoryMB", std::to_string(*reconfig->memoryMB), "");
  if (reconfig->firmware) set_element(config, "firmware", *reconfig->firmware, "");
  int made = 0;
  for (const ns1__VirtualDeviceConfigSpec* c : reconfig->deviceChange) {
    // With a limit of 2, the first two entries are applied and the loop ends at the third. Empty
    // entries count as well, and the settings above are applied in any case.
    if (first >= 0 && made++ >= first) break;
    if (!c || !c->device) continue;
    const bool add = c->operation && *c->operation == ns1__VirtualDeviceConfigSpecOperation__add;
    // Searched afresh for each entry, because earlier insertions and removals shift the text. New
    // devices go right before the closing hardware tag, and without that tag none can be added.
    const size_t at = config.find("</hardware>");
    if (auto* sc = dynamic_cast<const ns1__VirtualSCSIController*>(c->device)) {
      // Of the changes to a controller, only its addition has an effect here.
      if (!add || at == std::string::npos) continue;
      // A key of the fake's own for the device the request marked new.
      config.insert(at, controller_body(device_kind(sc), 1100 + ep->next_id++, sc->busNumber,
                                        soap_ns1__VirtualSCSISharing2s(soap, sc->sharedBus)));
      continue;
    }
    if (auto* nic = dynamic_cast<const ns1__VirtualEthernetCard*>(c->device)) {
      // The key in the request is not kept. The new one comes from the counter that also numbers
      // tasks and snapshots, so no two added adapters share it: with the counter at 7 it is 3507,
      // which also sets the generated address.
      if (add && at != std::string::npos) config.insert(at, nic_body(3500 + ep->next_id++, *nic));
      if (c->operation && *c->operation == ns1__VirtualDeviceConfigSpecOperation__remove)
        for (const device_at_s& x : devices_of(config))
          if (x.key == std::to_string(nic->key) && x.kind == device_kind(nic)) {
            // The offsets belong to the text as it was before this erase, so the loop has to stop
            // right after it.
            config.erase(x.from, x.to - x.from);
            break;
          }
      continue;
    }
    if (auto* cd = dynamic_cast<const ns1__VirtualCdrom*>(c->device)) {
      auto* iso = dynamic_cast<const ns1__VirtualCdromIsoBackingInfo*>(cd->backing);
      // The connection flags are recorded as true whatever the request says. The drive's key is
      // new here too, counted from 3000.
      if (add && iso && at != std::string::npos && cd->controllerKey && cd->unitNumber)
        config.insert(at, "<device xsi:type=\"VirtualCdrom\"><key>" + std::to_string(3000 + ep->next_id++) +
                              "</key><backing xsi:type=\"VirtualCdromIsoBackingInfo\"><fileName>" +
                              xml_escape(iso->fileName) + "</fileName></backing><connectable><startConnected>true"
                              "</startConnected><allowGuestControl>true</allowGuestControl><connected>true</connected>"
                              "</connectable><controllerKey>" + std::to_string(*cd->controllerKey) +
                              "</controllerKey><unitNumber>" + std::to_string(*cd->unitNumber) + "</unitNumber></device>");
      if (c->operation && *c->operation == ns1__VirtualDeviceConfigSpecOperation__remove)
        for (const device_at_s& x : devices_of(config))
          if (x.kind == "VirtualCdrom" && x.key == std::to_string(cd->key)) {
            config.erase(x.from, x.to - x.from);
            break;
          }
      continue;
    }
    auto* d = dynamic_cast<const ns1__VirtualDisk*>(c->device);
    const auto* b = flat_backing(d);
    // Devices without a branch of their own and disks without a flat backing end here and change
    // nothing.
    if (!d || !b) continue;
    const std::string file = datastore_file(*ep, b->fileName);
    const bool thin = b->thinProvisioned && *b->thinProvisioned;
    // The file is made before the disk is recorded, so the configuration does not come to name a
    // disk that qemu-img could not make.
    if (c->fileOperation && *c->fileOperation == ns1__VirtualDeviceConfigSpecFileOperation__create &&
        !make_disk(file, d->capacityInKB, thin))
      return fault("CannotCreateFile");
    // Deleting the file and removing the device are separate parts of a request: a removal without
    // this file operation leaves the disk's files in place.
    if (c->fileOperation && *c->fileOperation == ns1__VirtualDeviceConfigSpecFileOperation__destroy) remove_disk(file);
    const bool made_here = c->fileOperation && *c->fileOperation == ns1__VirtualDeviceConfigSpecFileOperation__create;
    // A disk made here is recorded under the name that was asked for, while an existing one that
    // is attached gets the form attached_name gives it.
    if (add && at != std::string::npos)
      config.insert(at, disk_body(9000 + ep->next_id++, *d, made_here ? b->fileName : attached_name(*ep, b->fileName),
                                  thin));
    if (c->operation && *c->operation == ns1__VirtualDeviceConfigSpecOperation__remove)
      for (const device_at_s& x : devices_of(config))
        if (x.kind == "VirtualDisk" && x.key == std::to_string(d->key)) {
          config.erase(x.from, x.to - x.from);
          break;
        }
  }
  ep->save();
  return SOAP_OK;
}

// Completes within the reply, without a task, so no "task" rule applies to it.
int service_c::UnregisterVM(ns1__UnregisterVMRequestType* req, _ns1__UnregisterVMResponse&) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("UnregisterVM _this=" + show(req->_USCOREthis));
  if (int f = check("UnregisterVM", true)) return f;
  object_s* o = machine(req->_USCOREthis);
  if (!o) return fault("NotFound");
  // The machine leaves the inventory; its files stay where they are.
  auto& siblings = ep->objects[o->parent].children;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), o->id), siblings.end());
  // The object is erased last, because o points into the inventory and its id is needed for the
  // other two removals.
  ep->stopping.erase(o->id);
  ep->objects.erase(o->id);
  ep->save();
  return SOAP_OK;
}

// After each request: the reply's data freed, the cookie header not sent again.
int end_request(struct soap* soap) {
  // Runs between the requests of one connection. The header would otherwise be sent again with the
  // next reply, handing out the same session cookie anew.
  soap->http_extra_header = nullptr;
  if (soap->user) {
    // Cleared so that a following request without a Cookie header is not taken to belong to the
    // previous one's session.
    static_cast<service_c*>(soap->user)->cookie.clear();
    static_cast<service_c*>(soap->user)->raws.clear();
  }
  // Managed C++ objects go first and plain allocations second, the order gSOAP asks for. By now
  // the reply has been written, so nothing reads them any more.
  soap_destroy(soap);
  soap_end(soap);
  return SOAP_OK;
}

// Serves one connection until it ends, with a service object of its own, so the cookie and reply
// data are not shared between threads. What they do share is the endpoint, which the handlers
// lock.
int endpoint_c::serve(struct soap* soap) {
  service_c s(soap, this);
  // The original parser has to be saved before it is replaced, since parse_header passes on the
  // headers it does not handle itself.
  s.default_parse_header = soap->fparsehdr;
  soap->fparsehdr = parse_header;
  soap->fserveloop = end_request;
  const int status = s.serve();
  soap->fparsehdr = s.default_parse_header;
  // The service is a local and goes away on return, while the caller still uses the context to
  // free it. The hooks test for a null user.
  soap->user = nullptr;
  return status;
}

}  // namespace vsphere_sim

namespace vsphere_sim {

namespace {

// The directory of a machine's files: its configuration's datastore path
// "[ds] folder/name.vmx" under "<root>/vsphere/datastores/"; empty for a path
// that would leave it.
std::string machine_dir(const endpoint_c& ep, const object_s& vm) {
  // For "[ds1] web/web.vmx" the result is ds1/web under the datastores directory. An empty result
  // tells callers to leave the files alone, and they still update the inventory.
  auto c = vm.xml.find("config");
  if (c == vm.xml.end()) return std::string();
  const std::string path = element(c->second.body, "vmPathName");
  const size_t close = path.find("] ");
  if (path.size() < 4 || path[0] != '[' || close == std::string::npos) return std::string();
  const std::string ds = path.substr(1, close - 1), file = path.substr(close + 2);
  // A configuration file lying directly in the datastore gives an empty folder and is turned down
  // below, so such a machine gets no delta files.
  const std::string folder = file.substr(0, file.rfind('/') == std::string::npos ? 0 : file.rfind('/'));
  // Two dots are refused anywhere in a part, which is stricter than in datastore_file: a folder
  // named "a..b" is turned down as well.
  for (const std::string& part : {ds, folder})
    if (part.empty() || part.find("..") != std::string::npos || part.find('\0') != std::string::npos ||
        part.front() == '/' || ds.find('/') != std::string::npos)
      return std::string();
  return ep.root + "/vsphere/datastores/" + ds + "/" + folder;
}

}  // namespace

// Builds the reply's tree from the children of o, calling itself for each snapshot found. Children
// of other types are passed over, so it can start at a machine as well as at a snapshot.
void service_c::snapshot_trees(const object_s& o, std::vector<ns1__VirtualMachineSnapshotTree*>& out, int depth) {
  // The fake's own trees are short; a bound all the same.
  if (depth > 300) return;
  for (const std::string& c : o.children) {
    const object_s& s = ep->objects[c];
    if (s.type != "VirtualMachineSnapshot") continue;
    auto* t = soap_new_ns1__VirtualMachineSnapshotTree(soap);
    t->snapshot = ref("VirtualMachineSnapshot", s.id);
    std::string vm = s.parent;
    // Climbs from the snapshot to the first ancestor that is not one, which is the machine. The
    // step limit ends the climb even if the parents formed a ring.
    for (int i = 0; i < 400 && ep->objects[vm].type == "VirtualMachineSnapshot"; ++i) vm = ep->objects[vm].parent;
    t->vm = ref("VirtualMachine", vm);
    t->name = s.name;
    auto str = [&](const char* k) {
      auto i = s.strings.find(k);
      return i == s.strings.end() ? std::string() : i->second;
    };
    t->description = str("description");
    t->id = soap_new_int(soap);
    *t->id = std::atoi(str("snapshotId").c_str());
    t->createTime = static_cast<time_t>(std::atoll(str("createTime").c_str()));
    // Snapshots are reported as taken with the machine off, which fits the two revert operations:
    // both leave it powered off.
    t->state = ns1__VirtualMachinePowerState__poweredOff;
    t->quiesced = false;
    snapshot_trees(s, t->childSnapshotList, depth + 1);
    out.push_back(t);
  }
}

// Finds a snapshot together with the machine that owns it, however deep it hangs. Null when the
// reference is not a snapshot or its parents do not lead to a machine; vm is set only on success.
// count is tested before each lookup, since indexing the map would add an empty object for an
// unknown id.
object_s* service_c::snapshot(const ns1__ManagedObjectReference* r, object_s** vm) {
  if (!r) return nullptr;
  auto s = ep->objects.find(r->__item);
  if (s == ep->objects.end() || s->second.type != "VirtualMachineSnapshot") return nullptr;
  std::string at = s->second.parent;
  for (int i = 0; i < 400 && ep->objects.count(at); ++i) {
    if (ep->objects[at].type == "VirtualMachine") {
      *vm = &ep->objects[at];
      return &s->second;
    }
    at = ep->objects[at].parent;
  }
  return nullptr;
}

int service_c::CreateSnapshot_USCORETask(ns1__CreateSnapshot_USCORETaskRequestType* req,
                                         _ns1__CreateSnapshot_USCORETaskResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("CreateSnapshot_Task _this=" + show(req->_USCOREthis) + " name=" + req->name + " description=" +
          (req->description ? *req->description : std::string("-")) + " memory=" + (req->memory ? "true" : "false") +
          " quiesce=" + (req->quiesce ? "true" : "false"));
  if (int f = check("CreateSnapshot_Task", true)) return f;
  object_s* vm = machine(req->_USCOREthis);
  if (!vm) return fault("NotFound");
  if (!new_task("CreateSnapshot_Task", vm->id, &resp.returnval)) return SOAP_OK;
  // A machine without the entry counts as 0, so its first delta is number 1 and a machine named
  // web gets web-000001.vmdk. The counter is not lowered when snapshots go, so names are not used
  // twice.
  const int n = std::atoi(vm->strings["nextDelta"].c_str()) + 1;
  vm->strings["nextDelta"] = std::to_string(n);
  char number[16];
  std::snprintf(number, sizeof number, "%06d", n);
  object_s s;
  s.type = "VirtualMachineSnapshot";
  s.id = "snapshot-" + std::to_string(ep->next_id++);
  s.name = req->name;
  // A second draw from the same counter: with it at 20 the object is "snapshot-20" and its numeric
  // id is 21.
  s.strings["snapshotId"] = std::to_string(ep->next_id++);
  s.strings["description"] = req->description ? *req->description : std::string();
  s.strings["createTime"] = std::to_string(time(nullptr));
  s.strings["delta"] = vm->name + "-" + number + ".vmdk";
  // The configuration is copied, so later changes to the machine do not show in the snapshot.
  if (auto c = vm->xml.find("config"); c != vm->xml.end()) s.xml["config"] = c->second;
  const std::string dir = machine_dir(*ep, *vm);
  // The delta is a short text file standing for the disk. Without a usable directory the snapshot
  // is still recorded, just with no file.
  if (!dir.empty()) {
    plat::make_dirs(dir);
    plat::write_file_atomic(dir + "/" + s.strings["delta"], "delta of " + s.id + "\n", 0600);
  }
  // The new snapshot hangs under the current one, else is a root.
  const std::string cur = vm->strings.count("currentSnapshot") ? vm->strings["currentSnapshot"] : std::string();
  // A current snapshot that is no longer in the inventory is ignored, and the new one then becomes
  // a root under the machine.
  s.parent = ep->objects.count(cur) ? cur : vm->id;
  vm->strings["currentSnapshot"] = s.id;
  ep->objects[s.parent].children.push_back(s.id);
  // new_task stored the task before the snapshot had an id, so the result is added to the stored
  // task, found through the reference already in the reply.
  ep->tasks[resp.returnval->__item].result = s.id;
  ep->objects[s.id] = s;
  ep->save();
  return SOAP_OK;
}

namespace {

// Removes the file a snapshot names, directly in the machine's directory. A name holding a slash
// is left alone because it would lead elsewhere, and a file already gone is no error.
void delete_delta(const endpoint_c& ep, const object_s& vm, const object_s& s) {
  auto d = s.strings.find("delta");
  const std::string dir = machine_dir(ep, vm);
  if (d == s.strings.end() || dir.empty() || d->second.find('/') != std::string::npos) return;
  std::remove((dir + "/" + d->second).c_str());
}

}  // namespace

int service_c::RemoveSnapshot_USCORETask(ns1__RemoveSnapshot_USCORETaskRequestType* req,
                                         _ns1__RemoveSnapshot_USCORETaskResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("RemoveSnapshot_Task _this=" + show(req->_USCOREthis) + " removeChildren=" +
          (req->removeChildren ? "true" : "false") + " consolidate=" +
          (req->consolidate ? (*req->consolidate ? "true" : "false") : "-"));
  if (int f = check("RemoveSnapshot_Task", true)) return f;
  object_s* vm = nullptr;
  object_s* s = snapshot(req->_USCOREthis, &vm);
  if (!s) return fault("NotFound");
  auto& siblings = ep->objects[s->parent].children;
  // The position is kept and not just tested, since the children are to take the removed
  // snapshot's place in the list.
  auto at = std::find(siblings.begin(), siblings.end(), s->id);
  if (at == siblings.end()) return fault("NotFound");
  if (!new_task("RemoveSnapshot_Task", vm->id, &resp.returnval)) return SOAP_OK;
  // Merged into its parent: the children move up, the delta is gone.
  std::vector<std::string> gone{s->id};
  // Collects all descendants too, by index because the list grows as it is walked. Without
  // removeChildren the list holds the one snapshot.
  if (req->removeChildren)
    for (size_t i = 0; i < gone.size(); ++i)
      for (const std::string& c : ep->objects[gone[i]].children) gone.push_back(c);
  if (!req->removeChildren) {
    for (const std::string& c : s->children) ep->objects[c].parent = s->parent;
    // insert invalidates the old position and returns that of the first new entry; adding the
    // number of children leads back to the snapshot. With a, s, b and the children c, d the list
    // becomes a, c, d, s, b, the position is 3, and the erase leaves a, c, d, b.
    at = siblings.insert(at, s->children.begin(), s->children.end()) + long(s->children.size());
  }
  siblings.erase(at);
  for (const std::string& id : gone) {
    // The current snapshot may be any of those removed, so each is compared. It moves to the
    // parent of the one named in the request, which stays in the inventory, or becomes empty when
    // that parent is the machine.
    if (vm->strings["currentSnapshot"] == id) vm->strings["currentSnapshot"] = ep->objects[s->parent].type ==
        "VirtualMachineSnapshot" ? s->parent : std::string();
    delete_delta(*ep, *vm, ep->objects[id]);
  }
  // Erasing needs its own loop: s is among the objects removed, and its parent is read throughout
  // the loop above.
  for (const std::string& id : gone) ep->objects.erase(id);
  // An empty text is removed, because RevertToCurrentSnapshot takes the presence of the entry as
  // proof of a current snapshot.
  if (vm->strings["currentSnapshot"].empty()) vm->strings.erase("currentSnapshot");
  ep->save();
  return SOAP_OK;
}

int service_c::RemoveAllSnapshots_USCORETask(ns1__RemoveAllSnapshots_USCORETaskRequestType* req,
                                             _ns1__RemoveAllSnapshots_USCORETaskResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("RemoveAllSnapshots_Task _this=" + show(req->_USCOREthis) + " consolidate=" +
          (req->consolidate ? (*req->consolidate ? "true" : "false") : "-"));
  if (int f = check("RemoveAllSnapshots_Task", true)) return f;
  object_s* vm = machine(req->_USCOREthis);
  if (!vm) return fault("NotFound");
  if (!new_task("RemoveAllSnapshots_Task", vm->id, &resp.returnval)) return SOAP_OK;
  // Starts with the machine's own snapshots and then takes in their descendants. Children of other
  // types stay with the machine.
  std::vector<std::string> gone;
  for (const std::string& c : vm->children)
    if (ep->objects[c].type == "VirtualMachineSnapshot") gone.push_back(c);
  for (size_t i = 0; i < gone.size(); ++i)
    for (const std::string& c : ep->objects[gone[i]].children) gone.push_back(c);
  for (const std::string& id : gone) {
    delete_delta(*ep, *vm, ep->objects[id]);
    // Has an effect for the root snapshots, which the machine lists itself; deeper ones are listed
    // by objects that are erased as well.
    vm->children.erase(std::remove(vm->children.begin(), vm->children.end(), id), vm->children.end());
    ep->objects.erase(id);
  }
  // nextDelta stays, so snapshots made later continue the numbering.
  vm->strings.erase("currentSnapshot");
  ep->save();
  return SOAP_OK;
}

int service_c::RenameSnapshot(ns1__RenameSnapshotRequestType* req, _ns1__RenameSnapshotResponse&) {
  std::lock_guard<std::mutex> g(ep->lock);
  // An empty description shows as a pair of brackets and a missing one as a dash, as the two act
  // differently: the first clears the text, the second leaves it.
  ep->log("RenameSnapshot _this=" + show(req->_USCOREthis) + " name=" + (req->name ? *req->name : "-") +
          " description=" + (req->description ? "[" + *req->description + "]" : "-"));
  if (int f = check("RenameSnapshot", true)) return f;
  object_s* vm = nullptr;
  object_s* s = snapshot(req->_USCOREthis, &vm);
  if (!s) return fault("NotFound");
  if (req->name) s->name = *req->name;
  if (req->description) s->strings["description"] = *req->description;
  ep->save();
  return SOAP_OK;
}

int service_c::RevertToSnapshot_USCORETask(ns1__RevertToSnapshot_USCORETaskRequestType* req,
                                           _ns1__RevertToSnapshot_USCORETaskResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("RevertToSnapshot_Task _this=" + show(req->_USCOREthis) + (req->host ? " host" : "") +
          (req->suppressPowerOn ? " suppressPowerOn" : ""));
  if (int f = check("RevertToSnapshot_Task", true)) return f;
  object_s* vm = nullptr;
  object_s* s = snapshot(req->_USCOREthis, &vm);
  if (!s) return fault("NotFound");
  if (!new_task("RevertToSnapshot_Task", vm->id, &resp.returnval)) return SOAP_OK;
  // The next snapshot will hang under this one, so reverting to an older snapshot starts a new
  // branch. Those made after it remain in the tree.
  vm->strings["currentSnapshot"] = s->id;
  set_power(*vm, "poweredOff");
  ep->save();
  return SOAP_OK;
}

int service_c::RevertToCurrentSnapshot_USCORETask(ns1__RevertToCurrentSnapshot_USCORETaskRequestType* req,
                                                  _ns1__RevertToCurrentSnapshot_USCORETaskResponse& resp) {
  std::lock_guard<std::mutex> g(ep->lock);
  ep->log("RevertToCurrentSnapshot_Task _this=" + show(req->_USCOREthis));
  if (int f = check("RevertToCurrentSnapshot_Task", true)) return f;
  object_s* vm = machine(req->_USCOREthis);
  if (!vm) return fault("NotFound");
  // Refused before a task is made, so a machine without a current snapshot answers with a fault
  // and not with a failed task.
  if (!vm->strings.count("currentSnapshot")) return fault("NotFound");
  if (!new_task("RevertToCurrentSnapshot_Task", vm->id, &resp.returnval)) return SOAP_OK;
  // The current snapshot stays the same, so the power state is what changes here.
  set_power(*vm, "poweredOff");
  ep->save();
  return SOAP_OK;
}

}  // namespace vsphere_sim
