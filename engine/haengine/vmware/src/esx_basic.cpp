// The vSphere session: URL, TLS, service content, log-in and out, the call
// convention, property retrieval and task waits.
#include "vmware/esx_basic.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "mtk/mix.h"
#include "platform/host_root.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/wide_text.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace {

// Keeps one SOAP session with a vSphere endpoint and turns its replies into plain records. The
// constructor sets up the connection, fetches the service content and logs in; a request then
// normally goes through prepare_call, the generated client and called, which traces a failure and
// frees the reply. Reply objects that must survive are copied first: into _read, which holds the
// last get_object_content answer, or into _kept, which lives as long as the session. Inventory
// queries go through _query to get_property_objects. Client, cookie and stores are shared without
// a lock, so calls on one session must not overlap.
constexpr const char* cookie_name = "vmware_soap_session";
// Polls before wait_task_finish gives up. With a pause of one second after each, 2400 polls are
// the 40 minutes its first trace line names (2400 / 60); the time the reads take comes on top.
constexpr int task_polls = 2400;

// The reference points at type_store instead of holding the type, so the caller's string must live
// as long as the reference is used.
ns1__ManagedObjectReference make_ref(const std::string& type, const std::string& value, std::string* type_store) {
  ns1__ManagedObjectReference r;
  r.__item = value;
  *type_store = type;
  r.type = type_store;
  return r;
}

std::string ref_type(const ns1__ManagedObjectReference& r) { return r.type ? *r.type : std::string(); }

}  // namespace

// There is no return value to fail with: _errors gets code 1 when _init fails and 2 when the
// log-in does, and the object exists either way. After code 1 no log-in is tried, and the requests
// that need the service content fail on their _content check.
vim_c::vim_c(const std::u16string& server, const std::u16string& user_name, const std::u16string& password,
             int32_t port, bool secure)
    : _server(server), _user_name(user_name), _password(password), _port(port), _secure(secure),
      _kept(soap_new()), _read(soap_new()) {
  ZKTR_ENTRY("vim_c::vim_c");
  _url = std::string(_secure ? "https://" : "http://") + wstring_to_utf8(_server) + ":" +
         std::to_string(static_cast<uint32_t>(_port)) + "/sdk";
  // The client keeps just this pointer, so _url must not change while the session lives.
  _client.soap_endpoint = _url.c_str();
  vim25::limit_context(_client.soap);
  // gSOAP reads positive timeouts as seconds: 30 to connect, 120 to send or receive. An endpoint
  // that stops answering then fails the call instead of blocking it for good.
  _client.soap->connect_timeout = 30;
  _client.soap->send_timeout = 120;
  _client.soap->recv_timeout = 120;
  // _parse_header is static and finds its session through this pointer, so it is set before the
  // first request, and the object must stay at its address.
  _client.soap->user = this;
  // Saved before it is replaced, because _parse_header hands on the headers it does not take
  // itself; without that the reply's length and type would go unread.
  _default_parse_header = _client.soap->fparsehdr;
  _client.soap->fparsehdr = _parse_header;
  if (!_init()) {
    _errors.set_error_code(1);
    ZKTR_PRINT(TR_ERROR, "initialize virtual center instance failed\n");
    return;
  }
  if (!_login(_user_name, _password)) {
    _errors.set_error_code(2);
    ZKTR_PRINT(TR_ERROR, "login virtual center failed\n");
  }
  // Runs after a failed log-in too, since the product data came with the service content, fetched
  // before logging in.
  _output_server_info();
}

// The log-out still needs the client, the cookie and the service content in _kept, so it comes
// first and the contexts follow. When no service content was fetched, _logout only traces and
// sends nothing.
vim_c::~vim_c() {
  _logout();
  // OPENSSL_cleanse because a plain memset on memory about to be freed may be optimized away. The
  // size is in bytes, hence the factor.
  OPENSSL_cleanse(_password.data(), _password.size() * sizeof(char16_t));
  // soap_destroy deletes the managed C++ objects and soap_end the remaining data, in that order.
  // The client's context is only emptied here, as the client still holds it; the two stores made
  // with soap_new are freed as well.
  soap_destroy(_client.soap);
  soap_end(_client.soap);
  soap_destroy(_read);
  soap_end(_read);
  soap_free(_read);
  soap_destroy(_kept);
  soap_end(_kept);
  soap_free(_kept);
}

// The context is made by soap_ssl_client_context in _init, so a plain HTTP session answers false.
bool vim_c::has_tls_context() const { return _client.soap->ctx != nullptr; }

// The session cookie of the Login reply, kept by the session itself: the run
// time is built without its cookie store.
int vim_c::_parse_header(struct soap* soap, const char* key, const char* val) {
  auto* self = static_cast<vim_c*>(soap->user);
  if (self && !strcasecmp(key, "Set-Cookie")) {
    std::string v = val;
    const std::string want = std::string(cookie_name) + "=";
    // Cuts at the first ";": "vmware_soap_session=abc; Path=/" is kept as
    // "vmware_soap_session=abc". Without a ";" find gives npos, so the limit of 4096 characters
    // applies. A later cookie of this name replaces the earlier one.
    if (v.compare(0, want.size(), want) == 0) self->_cookie = v.substr(0, std::min(v.find(';'), size_t(4096)));
    // Set-Cookie ends here whatever the cookie's name, so other cookies are dropped instead of
    // reaching the default handler.
    return SOAP_OK;
  }
  return self ? self->_default_parse_header(soap, key, val) : SOAP_OK;
}

// Must run right before each request: it clears the NotFound mark left by the one before and
// attaches the cookie, by which the server knows the session. Until a reply has set the cookie,
// the extra header is null.
void vim_c::prepare_call() {
  _not_found = false;
  if (!_cookie.empty()) {
    _cookie_header = "Cookie: " + _cookie;
    // The context keeps a pointer, so the text sits in a member that lives through the call, not
    // in a local.
    _client.soap->http_extra_header = _cookie_header.c_str();
  } else {
    _client.soap->http_extra_header = nullptr;
  }
}

void vim_c::note_invoke(zktr_entry_c& zktr, const char* op) {
  ZKTR_PRINT(TR_NOTE, "Invoke %s API!\n", op);
}

// Ends a request. The objects a response points at are gone on return, after a success too, so
// callers copy what they need between the client call and this one.
bool vim_c::called(zktr_entry_c& zktr, const char* op, int status) {
  struct soap* soap = _client.soap;
  bool ok = status == SOAP_OK;
  if (!ok) {
    // A fault text only from a fault the server sent: a failure to connect or
    // to finish the handshake sent nothing, whatever the run time noted.
    const char* text = "unknown error!";
    if ((status == SOAP_FAULT || status == SOAP_CLI_FAULT || status == SOAP_SVR_FAULT) && soap->fault) {
      if (soap->fault->faultstring && *soap->fault->faultstring) text = soap->fault->faultstring;
      // Kept in a member because the fault itself is freed below; is_object_exist reads the mark
      // after the return.
      _not_found = soap->fault->detail && soap->fault->detail->ns1__NotFoundFault;
    }
    // is_object_exist answers a NotFound itself.
    if (!(_quiet_not_found && _not_found))
      ZKTR_PRINT(TR_ERROR, "call API %s failed! error is %s,return value is %d\n", op, text, status);
  }
  // After the trace, as the fault text lives in the context emptied here.
  end_call();
  return ok;
}

void vim_c::end_call() {
  soap_destroy(_client.soap);
  soap_end(_client.soap);
}

// Decides on the text of the server name, without resolving it: exactly "localhost", an IPv4
// address whose first byte is 127, or the IPv6 loopback address. A host name that merely resolves
// to a loopback address still needs the setting, which is off by default.
bool vim_c::_plain_http_allowed() const {
  const std::string host = wstring_to_utf8(_server);
  unsigned char addr[16];
  if (host == "localhost") return true;
  if (inet_pton(AF_INET, host.c_str(), addr) == 1 && addr[0] == 127) return true;
  if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (memcmp(addr, loop, 16) == 0) return true;
  }
  return cfg_get_bool("VSphereAllowPlainHttp", false);
}

// Prepares the transport, then fetches the service content, which the server gives without a
// log-in. Exceptions become a plain false, so the constructor can record its error code instead of
// throwing.
bool vim_c::_init() {
  ZKTR_ENTRY("vim_c::_init");
  try {
    if (_secure) {
      // The library set-up is process-wide, so it runs once however many sessions are made, also
      // when several threads make them.
      static std::once_flag ssl_once;
      std::call_once(ssl_once, [] { soap_ssl_init(); });
      // The chain verified against the system's authorities and this host's
      // own for vSphere, when it has one; the name against the URL's host.
      const std::string ca = plat::host_path("tls/vsphere_ca.pem");
      // Opened only to learn whether the file can be read; if not, null is passed below instead of
      // a path that would make the context fail.
      FILE* f = std::fopen(ca.c_str(), "r");
      const bool has_ca = f != nullptr;
      if (f) std::fclose(f);
      if (soap_ssl_client_context(_client.soap, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                                  nullptr, nullptr, has_ca ? ca.c_str() : nullptr, nullptr, nullptr) != SOAP_OK) {
        ZKTR_PRINT(TR_ERROR, "Initialize ssl client context failed!\n");
        soap_print_fault(_client.soap, stderr);
        return false;
      }
    } else if (!_plain_http_allowed()) {
      ZKTR_PRINT(TR_ERROR, "Plain HTTP to %s refused; set VSphereAllowPlainHttp to allow it\n",
                 wstring_to_utf8(_server).c_str());
      return false;
    }
    if (!get_service_content()) {
      ZKTR_PRINT(TR_ERROR, "Service content is empty!\n");
      return false;
    }
    // Points into the copy in _kept. A later get_service_content replaces _content but leaves the
    // earlier copy in the store, so this pointer holds until the session ends.
    _about = _content->about;
    return true;
  } catch (...) {
    ZKTR_PRINT(TR_ERROR, "Unexpected error occurred when init vim!\n");
    return false;
  }
}

// The reply is duplicated into _kept before called frees it. A failure or an empty reply leaves
// _content as it was. Another successful call adds a further copy, which stays until the session
// ends.
ns1__ServiceContent* vim_c::get_service_content() {
  ZKTR_ENTRY("vim_c::get_service_content");
  std::string type;
  // The vSphere API gives this object a fixed name, so it can be addressed before anything else
  // about the server is known.
  ns1__ManagedObjectReference self = make_ref("ServiceInstance", "ServiceInstance", &type);
  ns1__RetrieveServiceContentRequestType req;
  req._USCOREthis = &self;
  _ns1__RetrieveServiceContentResponse resp;
  prepare_call();
  const int status = _client.RetrieveServiceContent(&req, resp);
  ns1__ServiceContent* got = nullptr;
  if (status == SOAP_OK && resp.returnval) got = soap_dup_ns1__ServiceContent(_kept, nullptr, resp.returnval);
  if (!called(zktr, "RetrieveServiceContent", status)) return nullptr;
  if (!got) return nullptr;
  _content = got;
  return _content;
}

// Nothing is taken from resp: the session is the cookie in the reply's headers, which
// _parse_header stores while the client reads the answer.
bool vim_c::_login(const std::u16string& user_name, const std::u16string& password) {
  ZKTR_ENTRY("vim_c::_login");
  if (!_content) {
    ZKTR_PRINT(TR_ERROR, "have not been initialized!\n");
    return false;
  }
  ns1__LoginRequestType req;
  req._USCOREthis = _content->sessionManager;
  req.userName = wstring_to_utf8(user_name);
  req.password = wstring_to_utf8(password);
  _ns1__LoginResponse resp;
  prepare_call();
  const int status = _client.Login(&req, resp);
  // The request's copy of the password goes before anything else can see it.
  OPENSSL_cleanse(req.password.data(), req.password.size());
  return called(zktr, "Login", status);
}

// Tried whenever there is a service content, so also after a failed log-in. The cookie that
// prepare_call attaches tells the server which session to end.
bool vim_c::_logout() {
  ZKTR_ENTRY("vim_c::_logout");
  if (!_content) {
    ZKTR_PRINT(TR_ERROR, "have not been initialized!\n");
    return false;
  }
  ns1__LogoutRequestType req;
  req._USCOREthis = _content->sessionManager;
  _ns1__LogoutResponse resp;
  prepare_call();
  return called(zktr, "Logout", _client.Logout(&req, resp));
}

void vim_c::_output_server_info() {
  ZKTR_ENTRY("vim_c::_output_server_info");
  about_info_s a;
  if (!get_server_info(a)) return;
  ZKTR_PRINT(TR_NOTE,
             "Virtual center information. Name:%s; FullName:%s; Vendor:%s; OSType:%s; ProductLineID:%s; Version:%s; "
             "Build:%s; LocaleVersion:%s; Localebuild:%s; APIType:%s; APIVersion:%s;\n",
             wstring_to_utf8(a.name).c_str(), wstring_to_utf8(a.full_name).c_str(), wstring_to_utf8(a.vendor).c_str(),
             wstring_to_utf8(a.os_type).c_str(), wstring_to_utf8(a.product_line_id).c_str(),
             wstring_to_utf8(a.version).c_str(), wstring_to_utf8(a.build).c_str(),
             wstring_to_utf8(a.locale_version).c_str(), wstring_to_utf8(a.locale_build).c_str(),
             wstring_to_utf8(a.api_type).c_str(), wstring_to_utf8(a.api_version).c_str());
}

// Answers from the copy made in _init, without a request. False leaves info untouched; absent
// locale fields come back as empty text.
bool vim_c::get_server_info(about_info_s& info) {
  ZKTR_ENTRY("vim_c::get_server_info");
  if (!_about) return false;
  auto opt = [](const std::string* s) { return s ? utf8_to_wstring(*s) : std::u16string(); };
  info.name = utf8_to_wstring(_about->name);
  info.full_name = utf8_to_wstring(_about->fullName);
  info.vendor = utf8_to_wstring(_about->vendor);
  info.version = utf8_to_wstring(_about->version);
  info.build = utf8_to_wstring(_about->build);
  info.locale_version = opt(_about->localeVersion);
  info.locale_build = opt(_about->localeBuild);
  info.os_type = utf8_to_wstring(_about->osType);
  info.product_line_id = utf8_to_wstring(_about->productLineId);
  info.api_type = utf8_to_wstring(_about->apiType);
  info.api_version = utf8_to_wstring(_about->apiVersion);
  return true;
}

// 0 is a single ESX host, 1 a vCenter Server and 3 not known. Only a recognised name is
// remembered; another product name gives 3 and is compared again at the next call.
int32_t vim_c::get_server_type() {
  ZKTR_ENTRY("vim_c::get_server_type");
  if (_server_type != 3) return _server_type;
  if (!_about) return 3;
  const std::string& n = _about->name;
  if (n == "VMware ESX" || n == "VMware ESXi" || n == "VMware ESXi Server") _server_type = 0;
  else if (n == "VMware vCenter Server") _server_type = 1;
  return _server_type;
}

int vim_c::_retrieve(const ns1__ManagedObjectReference& obj, const std::vector<std::string>& paths, const bool* all,
                     _ns1__RetrievePropertiesResponse& resp) {
  // The request is built from pointers to these locals, which works because the client call
  // returns only after the exchange. The caller must have checked _content, and must pass the
  // status to called, which frees what resp points at.
  ns1__PropertySpec prop;
  prop.type = ref_type(obj);
  prop.pathSet = paths;
  bool all_copy = all && *all;
  // A null all leaves the field out of the request, which is not the same as sending false.
  if (all) prop.all = &all_copy;
  ns1__ObjectSpec os;
  ns1__ManagedObjectReference o = obj;
  os.obj = &o;
  ns1__PropertyFilterSpec filter;
  filter.propSet.push_back(&prop);
  filter.objectSet.push_back(&os);
  ns1__RetrievePropertiesRequestType req;
  req._USCOREthis = _content->propertyCollector;
  req.filters.push_back(&filter);
  prepare_call();
  return _client.RetrieveProperties(&req, resp);
}

// An empty paths asks for all properties. result is replaced on success and untouched on failure.
// Its pointers hold only until the next successful read, so a task info or a config manager from
// an earlier call must be used up before this one.
bool vim_c::get_object_content(const ns1__ManagedObjectReference& obj, const std::vector<std::string>& paths,
                               std::vector<ns1__ObjectContent*>& result) {
  ZKTR_ENTRY("vim_c::get_object_content");
  if (!_content) return false;
  const bool all = paths.empty();
  _ns1__RetrievePropertiesResponse resp;
  const int status = _retrieve(obj, paths, &all, resp);
  std::vector<ns1__ObjectContent*> got;
  if (status == SOAP_OK) {
    // The previous read's copies make room for this one's.
    soap_destroy(_read);
    soap_end(_read);
    for (ns1__ObjectContent* c : resp.returnval)
      if (c) got.push_back(soap_dup_ns1__ObjectContent(_read, nullptr, c));
  }
  if (!called(zktr, "RetrieveProperties", status)) return false;
  result = got;
  return true;
}

// Asks for no property, so the reply stays small and success alone proves that the object exists.
// The return value says whether there is an answer, exists what it is: a NotFound fault returns
// true with exists false, another failure returns false.
bool vim_c::is_object_exist(const ns1__ManagedObjectReference& obj, bool& exists) {
  ZKTR_ENTRY("vim_c::is_object_exist");
  if (!_content) return false;
  _ns1__RetrievePropertiesResponse resp;
  exists = false;
  // Set around this one request, so that an expected NotFound is not traced as an error here but
  // still is for other requests.
  _quiet_not_found = true;
  const bool ok = called(zktr, "RetrieveProperties", _retrieve(obj, {}, nullptr, resp));
  _quiet_not_found = false;
  if (ok) {
    exists = true;
    return true;
  }
  // The server's NotFound answers the question: the object is gone.
  return _not_found;
}

// Follows one traversal step from start and reports the objects of target_type. Matches are
// appended to result, and only once the call has succeeded, so a failure adds nothing. The records
// hold their own text, so later reads do not affect them, and _read is not touched.
bool vim_c::get_property_objects(const managed_object_s& start, const object_query_s& query,
                                 std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_property_objects");
  if (!_content) return false;
  std::string start_type;
  ns1__ManagedObjectReference start_ref = make_ref(wstring_to_utf8(start.type), wstring_to_utf8(start.id), &start_type);
  ns1__TraversalSpec traverse;
  std::string traverse_name = "traverseChild";
  traverse.name = &traverse_name;
  traverse.type = start_type;
  traverse.path = wstring_to_utf8(query.traversal_path);
  ns1__ObjectSpec os;
  os.obj = &start_ref;
  // The start is only walked from, not reported; the id check below drops it if it comes back all
  // the same.
  bool skip = true;
  os.skip = &skip;
  os.selectSet.push_back(&traverse);
  // A prefix "summary" asks for "summary.name", an empty one for "name". The same string then
  // picks the name out of the reply.
  const std::string name_path =
      query.name_path_prefix.empty() ? std::string("name") : wstring_to_utf8(query.name_path_prefix) + ".name";
  ns1__PropertySpec prop;
  prop.type = wstring_to_utf8(query.target_type);
  prop.pathSet.push_back(name_path);
  // has_child is worked out for these two targets only; a folder found by a query for
  // "ManagedEntity" does not get it.
  if (prop.type == "Folder") prop.pathSet.push_back("childEntity");
  if (prop.type == "ResourcePool") prop.pathSet.push_back("resourcePool");
  ns1__PropertyFilterSpec filter;
  filter.propSet.push_back(&prop);
  filter.objectSet.push_back(&os);
  ns1__RetrievePropertiesRequestType req;
  req._USCOREthis = _content->propertyCollector;
  req.filters.push_back(&filter);
  _ns1__RetrievePropertiesResponse resp;
  prepare_call();
  const int status = _client.RetrieveProperties(&req, resp);
  std::vector<managed_object_s> found;
  if (status == SOAP_OK) {
    for (ns1__ObjectContent* c : resp.returnval) {
      if (!c || !c->obj) continue;
      managed_object_s m;
      m.id = reply_text(c->obj->__item, "object id");
      // The type comes from the reply and can be narrower than the target: a query for "Network"
      // also brings DistributedVirtualPortgroup objects.
      m.type = reply_text(ref_type(*c->obj), "object type");
      if (m.id == start.id) continue;
      for (ns1__DynamicProperty* p : c->propSet) {
        if (!p) continue;
        if (p->name == name_path) {
          if (auto* s = dynamic_cast<xsd__string_*>(p->val)) m.name = reply_text(s->__item, "object name");
        } else if (p->name == "childEntity" || p->name == "resourcePool") {
          if (auto* a = dynamic_cast<ns1__ArrayOfManagedObjectReference*>(p->val))
            m.has_child = m.has_child || !a->ManagedObjectReference.empty();
        }
      }
      found.push_back(m);
    }
  }
  if (!called(zktr, "RetrieveProperties", status)) return false;
  result.insert(result.end(), found.begin(), found.end());
  return true;
}

// Ends its request itself instead of through called, since a path with no object is a successful
// call with a null answer and gets its own trace line. result is written only when an object was
// found.
bool vim_c::find_by_inventory_path(const std::u16string& path, ns1__ManagedObjectReference& result) {
  ZKTR_ENTRY("vim_c::find_by_inventory_path");
  if (!_content) return false;
  const std::string p = wstring_to_utf8(path);
  ZKTR_PRINT(TR_DEBUG, "inventory path is %s\n", p.c_str());
  ns1__FindByInventoryPathRequestType req;
  req._USCOREthis = _content->searchIndex;
  req.inventoryPath = p;
  _ns1__FindByInventoryPathResponse resp;
  prepare_call();
  const int status = _client.FindByInventoryPath(&req, resp);
  if (status != SOAP_OK) {
    if (!resp.returnval) {
      ZKTR_PRINT(TR_ERROR, "unknown error %d!\n", status);
    } else {
      const char* text = _client.soap->fault && _client.soap->fault->faultstring ? _client.soap->fault->faultstring
                                                                                   : "unknown error!";
      ZKTR_PRINT(TR_ERROR, "call API FindByInventoryPath failed! error is %s\n", text);
    }
    soap_destroy(_client.soap);
    soap_end(_client.soap);
    return false;
  }
  if (!resp.returnval) {
    soap_destroy(_client.soap);
    soap_end(_client.soap);
    ZKTR_PRINT(TR_ERROR, "Not find the object.\n");
    return false;
  }
  result.__item = resp.returnval->__item;
  // The type's text stays with the session, the reference points at it.
  std::string* type = soap_new_std__string(_kept);
  *type = ref_type(*resp.returnval);
  result.type = type;
  soap_destroy(_client.soap);
  soap_end(_client.soap);
  return true;
}

// The info is a copy in _read, so the next property read ends it, and while polling each new info
// replaces the last. Null also when the value is of another type.
ns1__TaskInfo* vim_c::get_task_info(const ns1__ManagedObjectReference& task) {
  ZKTR_ENTRY("vim_c::get_task_info");
  std::vector<ns1__ObjectContent*> contents;
  if (get_object_content(task, {"info"}, contents) && !contents.empty() && contents[0] &&
      !contents[0]->propSet.empty() && contents[0]->propSet[0])
    return dynamic_cast<ns1__TaskInfo*>(contents[0]->propSet[0]->val);
  ZKTR_PRINT(TR_ERROR, "no task info found!\n");
  return nullptr;
}

// Finished means ended, not succeeded: an error state returns true as well, so callers must look
// at info->state. False with a null info means that the read failed, which says nothing about the
// task.
bool vim_c::is_task_finished(const ns1__ManagedObjectReference& task, ns1__TaskInfo*& info) {
  ZKTR_ENTRY("vim_c::is_task_finished");
  info = get_task_info(task);
  if (!info) return false;
  switch (info->state) {
    case ns1__TaskInfoState__success:
      return true;
    case ns1__TaskInfoState__error:
      break;
    default:
      return false;
  }
  if (!info->error) return true;
  if (info->error->localizedMessage)
    ZKTR_PRINT(TR_ERROR, "Task info state error, %s\n", info->error->localizedMessage->c_str());
  if (info->error->fault)
    for (ns1__LocalizableMessage* m : info->error->fault->faultMessage)
      if (m && m->message) ZKTR_PRINT(TR_ERROR, "%s\n", m->message->c_str());
  return true;
}

// True only for a task that ended without an error. On false, info tells why: null when the last
// read failed, state error when the task did, queued or running when the polls ran out, so that a
// caller can wait again. Use info before the next property read.
bool vim_c::wait_task_finish(const ns1__ManagedObjectReference& task, ns1__TaskInfo*& info) {
  ZKTR_ENTRY("vim_c::wait_task_finish");
  ZKTR_PRINT(TR_NOTE, "Waiting the task to finish in %d minutes.\n", task_polls / 60);
  bool finished = false;
  info = nullptr;
  for (int i = 0; i < task_polls; ++i) {
    // Checked before the pause, so a task already done returns at once. A failed read does not end
    // the wait; the next poll asks again.
    if (is_task_finished(task, info)) {
      finished = true;
      break;
    }
    mix_n::sleep(1000);
  }
  // Tested before finished, because is_task_finished reports a failed task as finished too.
  if (!info || info->state == ns1__TaskInfoState__error) {
    ZKTR_PRINT(TR_ERROR, "Task error.\n");
    return false;
  }
  if (finished) return true;
  ZKTR_PRINT(TR_ERROR, "Task is not finished in %d seconds!\n", task_polls);
  if (info->state == ns1__TaskInfoState__running) ZKTR_PRINT(TR_DEBUG, "Task is in running status!\n");
  else if (info->state == ns1__TaskInfoState__queued) ZKTR_PRINT(TR_DEBUG, "Task is in queued status!\n");
  else ZKTR_PRINT(TR_ERROR, "Task is in unknown status!\n");
  return false;
}

// Host information.

std::u16string reply_text(const std::string& utf8, const char* what) {
  // A text of exactly max_reply_text bytes passes; one byte more gives an empty string, which the
  // caller cannot tell from an empty value. The trace line names the field by what.
  ZKTR_ENTRY("reply_text");
  if (utf8.size() > max_reply_text) {
    ZKTR_PRINT(TR_ERROR, "The %s from the server is longer than %zu bytes (%zu); refused.\n", what, max_reply_text,
               utf8.size());
    return std::u16string();
  }
  return utf8_to_wstring(utf8);
}

namespace {

std::u16string opt_text(const std::string* s, const char* what) { return s ? reply_text(*s, what) : std::u16string(); }

// One version part: strtol's automatic base, stopping where the text stops
// fitting; out of 32 bits fails.
bool version_part(const std::string& text, int32_t& out) {
  // Cleared first, since strtol sets errno on overflow but does not reset it. ERANGE covers a
  // number too large for long, the two limits one that fits long but not int32_t. Base 0 follows
  // the prefix, so "7" is 7 and "0x10" is 16.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 0);
  if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

// Version "6.7.0" with build "1234" gives 6, 7, 0 and 1234. "6.7" fails for want of a third part,
// and parts after the third are ignored. The outputs are written after everything has parsed, so a
// failure leaves them as they were.
bool parse_host_version(const std::string& version, const std::string& build, int32_t& major, int32_t& minor,
                        int32_t& update, int64_t& build_number) {
  const std::vector<std::u16string> parts = split_wstring(utf8_to_wstring(version), u'.');
  if (version.empty() || parts.size() < 3) return false;
  int32_t v[3];
  for (int i = 0; i < 3; ++i)
    if (!version_part(wstring_to_utf8(parts[static_cast<size_t>(i)]), v[i])) return false;
  errno = 0;
  // Base 10, unlike the version parts. A build without leading digits reads as 0; only overflow
  // fails.
  const long long b = std::strtoll(build.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  major = v[0];
  minor = v[1];
  update = v[2];
  build_number = b;
  return true;
}

// Drops the first 23 characters: a key of 30 gives its last 7, one of exactly 23 an empty name.
// One of 22 or fewer gives no name, which also keeps substr from throwing.
std::optional<std::u16string> port_group_name(const std::u16string& key) {
  if (key.size() <= 22) return std::nullopt;
  return key.substr(23);
}

// The manager returned is a copy in _read: use it before the next property read. Null when the
// read fails or the value is of another type.
ns1__HostConfigManager* vim_c::get_host_config_manager(const std::u16string& host_id) {
  ZKTR_ENTRY("vim_c::get_host_config_manager");
  std::string type;
  const ns1__ManagedObjectReference host = make_ref("HostSystem", wstring_to_utf8(host_id), &type);
  std::vector<ns1__ObjectContent*> contents;
  if (get_object_content(host, {"configManager"}, contents) && !contents.empty() && contents[0] &&
      !contents[0]->propSet.empty() && contents[0]->propSet[0])
    return dynamic_cast<ns1__HostConfigManager*>(contents[0]->propSet[0]->val);
  ZKTR_PRINT(TR_ERROR, "get host config manager failed!\n");
  return nullptr;
}

// Appends to the lists in info, so pass a fresh one. On false it may be partly filled, as the
// switches are stored before the product is checked. Missing hardware or name does not fail the
// call, a missing product does.
bool vim_c::get_host_system_info(const std::u16string& host_id, host_system_info_s& info) {
  ZKTR_ENTRY("vim_c::get_host_system_info");
  std::string type;
  const ns1__ManagedObjectReference host = make_ref("HostSystem", wstring_to_utf8(host_id), &type);
  std::vector<ns1__ObjectContent*> contents;
  if (!get_object_content(host, {"config", "hardware", "name"}, contents)) {
    ZKTR_PRINT(TR_ERROR, "get host system info failed!\n");
    return false;
  }
  // The indexes 0 to 2 below rely on this count.
  if (contents.empty() || !contents[0] || contents[0]->propSet.size() < 3) {
    ZKTR_PRINT(TR_ERROR, "host system info is empty!\n");
    return false;
  }
  const std::vector<ns1__DynamicProperty*>& props = contents[0]->propSet;
  // By position, as asked; a value of another type counts as absent.
  auto* config = props[0] ? dynamic_cast<ns1__HostConfigInfo*>(props[0]->val) : nullptr;
  auto* hardware = props[1] ? dynamic_cast<ns1__HostHardwareInfo*>(props[1]->val) : nullptr;
  auto* name = props[2] ? dynamic_cast<xsd__string_*>(props[2]->val) : nullptr;
  if (config && config->network) {
    for (const ns1__HostVirtualSwitch* sw : config->network->vswitch) {
      if (!sw) continue;
      virtual_network_s net;
      net.name = reply_text(sw->name, "switch name");
      for (const std::string& key : sw->portgroup)
        if (std::optional<std::u16string> pg = port_group_name(reply_text(key, "port-group key")))
          net.port_groups.push_back(*pg);
      info.virtual_switches.push_back(net);
    }
  }
  if (!config || !config->product) {
    ZKTR_PRINT(TR_ERROR, "get host system server info failed!\n");
    return false;
  }
  const ns1__AboutInfo* a = config->product;
  about_info_s& p = info.product;
  p.name = reply_text(a->name, "product name");
  p.full_name = reply_text(a->fullName, "product full name");
  p.vendor = reply_text(a->vendor, "vendor");
  p.version = reply_text(a->version, "version");
  p.build = reply_text(a->build, "build");
  p.locale_version = opt_text(a->localeVersion, "locale version");
  p.locale_build = opt_text(a->localeBuild, "locale build");
  p.os_type = reply_text(a->osType, "OS type");
  p.product_line_id = reply_text(a->productLineId, "product line");
  p.api_type = reply_text(a->apiType, "API type");
  p.api_version = reply_text(a->apiVersion, "API version");
  if (hardware) {
    host_hardware_info_s& h = info.hardware;
    h.memory_size = hardware->memorySize;
    h.cpu_package_count = static_cast<int64_t>(hardware->cpuPkg.size());
    for (const ns1__HostCpuPackage* pkg : hardware->cpuPkg)
      if (pkg) h.cpu_packages.push_back({reply_text(pkg->description, "CPU description"),
                                         reply_text(pkg->vendor, "CPU vendor")});
    h.system_model = hardware->systemInfo ? reply_text(hardware->systemInfo->model, "model") : std::u16string();
    h.system_vendor = hardware->systemInfo ? reply_text(hardware->systemInfo->vendor, "vendor") : std::u16string();
    // The literal is brought to int for the comparison with level, where it reads -2147483647.
    // When several entries match, the last one with an edx value stays.
    for (const ns1__HostCpuIdInfo* f : hardware->cpuFeature)
      if (f && f->level == static_cast<int>(0x80000001u) && f->edx)
        h.extended_features_edx = reply_text(*f->edx, "CPU feature");
  }
  info.name = name ? reply_text(name->__item, "host name") : std::u16string();
  return true;
}

// Reads the host anew on each call. The outputs change only on success, because parse_host_version
// sets them last.
bool vim_c::get_host_version(const std::u16string& host_id, int32_t& major, int32_t& minor, int32_t& update,
                             int64_t& build) {
  ZKTR_ENTRY("vim_c::get_host_version");
  host_system_info_s info;
  if (!get_host_system_info(host_id, info)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get server information.\n");
    return false;
  }
  const std::string version = wstring_to_utf8(info.product.version);
  const std::string build_text = wstring_to_utf8(info.product.build);
  if (!parse_host_version(version, build_text, major, minor, update, build)) {
    ZKTR_PRINT(TR_ERROR, "The version information is not correct. Version: %s, Build number: %s.\n", version.c_str(),
               build_text.c_str());
    return false;
  }
  return true;
}

// Joined as received, without parsing: "6.7.0" and "1234" give "6.7.0.1234".
bool vim_c::get_host_version(const std::u16string& host_id, std::string& version) {
  ZKTR_ENTRY("vim_c::get_host_version");
  host_system_info_s info;
  if (!get_host_system_info(host_id, info)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get server information.\n");
    return false;
  }
  version = wstring_to_utf8(info.product.version) + "." + wstring_to_utf8(info.product.build);
  return true;
}

// Judged by the major version alone: 5.0 passes, 4.1 does not. A version that cannot be read
// counts as not supported.
bool vim_c::is_uefi_supported(const std::u16string& host_id) {
  ZKTR_ENTRY("vim_c::is_uefi_supported");
  int32_t major = 0, minor = 0, update = 0;
  int64_t build = 0;
  if (!get_host_version(host_id, major, minor, update, build)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get server version.\n");
    return false;
  }
  return major > 4;
}

// Inventory queries.

bool vim_c::_query(const std::u16string& id, const char* start_type, const char* path, const char* target,
                   std::vector<managed_object_s>& result) {
  // Shared by the inventory queries below. start_type must be a type that has the property in
  // path, because the server applies the traversal by type. Matches are appended to result.
  managed_object_s start;
  start.id = id;
  start.type = utf8_to_wstring(start_type);
  object_query_s q;
  q.target_type = utf8_to_wstring(target);
  q.traversal_path = utf8_to_wstring(path);
  return get_property_objects(start, q, result);
}

bool vim_c::get_datacenters(std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_datacenters");
  if (!_content || !_content->rootFolder) return false;
  managed_object_s root;
  root.id = utf8_to_wstring(_content->rootFolder->__item);
  root.type = utf8_to_wstring(ref_type(*_content->rootFolder));
  return _get_datacenters(root, result);
}

// Asks twice about one folder, for datacenters and for subfolders, then recurses into the
// subfolders. A failure further down fails the whole walk, yet result keeps the datacenters
// appended before it.
bool vim_c::_get_datacenters(const managed_object_s& start, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::_get_datacenters");
  // The server's folders nest as deep as it says, and may loop: the walk
  // stops at a depth no real inventory reaches.
  struct depth_s {
    // A reference to the member, so the destructor takes the count back on early returns too, and
    // the next walk starts from the same depth.
    int& d;
    explicit depth_s(int& v) : d(++v) {}
    ~depth_s() { --d; }
  } depth(_folder_depth);
  if (_folder_depth > max_folder_depth) {
    ZKTR_PRINT(TR_ERROR, "Folders nested deeper than %d; the walk stops.\n", max_folder_depth);
    return false;
  }
  // A list of its own, because result may hold datacenters from other folders and the subfolders
  // must not reach the caller.
  std::vector<managed_object_s> found;
  const std::string type = wstring_to_utf8(start.type);
  if (!_query(start.id, type.c_str(), "childEntity", "Datacenter", found)) {
    ZKTR_PRINT(TR_ERROR, "Get datacenter object failed!\n");
    return false;
  }
  if (!_query(start.id, type.c_str(), "childEntity", "Folder", found)) {
    ZKTR_PRINT(TR_ERROR, "Get folder object failed!\n");
    return false;
  }
  for (const managed_object_s& m : found) {
    if (m.type == u"Datacenter") result.push_back(m);
    else if (m.type == u"Folder" && !_get_datacenters(m, result)) return false;
  }
  return true;
}

// hostFolder and vmFolder each name a single folder of a datacenter, so the first match is the
// answer. No match counts as a failure.
bool vim_c::_get_dc_folder(const std::u16string& dc_id, const std::u16string& folder_property,
                           managed_object_s& folder) {
  ZKTR_ENTRY("vim_c::_get_dc_folder");
  std::vector<managed_object_s> found;
  if (!_query(dc_id, "Datacenter", wstring_to_utf8(folder_property).c_str(), "Folder", found) || found.empty())
    return false;
  folder = found.front();
  return true;
}

// Reads one level. "ManagedEntity" is the base type of compute resources, clusters and folders
// alike, so folders below the host folder are returned as they are and not opened.
bool vim_c::get_dc_computer_resources(const std::u16string& dc_id, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_dc_computer_resources");
  managed_object_s folder;
  if (!_get_dc_folder(dc_id, u"hostFolder", folder)) {
    ZKTR_PRINT(TR_ERROR, "Get host folder failed!\n");
    return false;
  }
  return _query(folder.id, "Folder", "childEntity", "ManagedEntity", result);
}

bool vim_c::get_dc_storages(const std::u16string& dc_id, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_dc_storages");
  return _query(dc_id, "Datacenter", "datastore", "Datastore", result);
}

bool vim_c::get_dc_networks(const std::u16string& dc_id, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_dc_networks");
  // Collected apart, so that result receives only the networks that pass the filter.
  std::vector<managed_object_s> found;
  if (!_query(dc_id, "Datacenter", "network", "Network", found)) return false;
  return _remove_unnecessary_networks(found, result);
}

bool vim_c::get_computer_rs_hosts(const managed_object_s& resource, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_computer_rs_hosts");
  // Only the id of resource is used; the query starts as "ComputeResource" whatever resource.type
  // says.
  return _query(resource.id, "ComputeResource", "host", "HostSystem", result);
}

namespace {
// The caller has to know whether the id is a cluster's; it is not checked against the server
// first.
const char* resource_type(bool is_cluster) { return is_cluster ? "ClusterComputeResource" : "ComputeResource"; }
}  // namespace

bool vim_c::get_computer_rs_storages(const std::u16string& id, bool is_cluster, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_computer_rs_storages");
  return _query(id, resource_type(is_cluster), "datastore", "Datastore", result);
}

bool vim_c::get_computer_rs_networks(const std::u16string& id, bool is_cluster, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_computer_rs_networks");
  return _query(id, resource_type(is_cluster), "network", "Network", result);
}

bool vim_c::get_computer_rs_resource_pools(const std::u16string& id, bool is_cluster,
                                           std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_computer_rs_resource_pools");
  return _query(id, resource_type(is_cluster), "resourcePool", "ResourcePool", result);
}

bool vim_c::get_rs_pools(const std::u16string& pool_id, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_rs_pools");
  return _query(pool_id, "ResourcePool", "resourcePool", "ResourcePool", result);
}

bool vim_c::get_storage_vms(const std::u16string& datastore_id, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_storage_vms");
  return _query(datastore_id, "Datastore", "vm", "VirtualMachine", result);
}

bool vim_c::get_host_storages(const std::u16string& host_id, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_host_storages");
  return _query(host_id, "HostSystem", "datastore", "Datastore", result);
}

bool vim_c::get_host_networks(const std::u16string& host_id, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_host_networks");
  std::vector<managed_object_s> found;
  if (!_query(host_id, "HostSystem", "network", "Network", found)) return false;
  return _remove_unnecessary_networks(found, result);
}

bool vim_c::get_host_vms(const std::u16string& host_id, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_host_vms");
  return _query(host_id, "HostSystem", "vm", "VirtualMachine", result);
}

// Compute resources first, then the hosts of each. It stops at the first failure, and hosts
// appended until then stay in result.
bool vim_c::get_dc_hosts(const std::u16string& dc_id, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_dc_hosts");
  std::vector<managed_object_s> resources;
  if (!get_dc_computer_resources(dc_id, resources)) {
    ZKTR_PRINT(TR_ERROR, "Get computer resource failed!\n");
    return false;
  }
  for (const managed_object_s& r : resources)
    if (!get_computer_rs_hosts(r, result)) return false;
  return true;
}

// get_folder_vms opens the folders below vmFolder, so machines are found at whatever depth they
// sit.
bool vim_c::get_dc_vms(const std::u16string& dc_id, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_dc_vms");
  managed_object_s folder;
  if (!_get_dc_folder(dc_id, u"vmFolder", folder)) {
    ZKTR_PRINT(TR_ERROR, "Get vm folder in DC failed!\n");
    return false;
  }
  return get_folder_vms(folder.id, result);
}

// result doubles as the work list. If the folder holds vm-1 and a folder B, and B holds vm-2, it
// goes from {vm-1, B} through {vm-1} to {vm-1, vm-2}. A folder already in result on entry is
// opened and removed too. Entities that are neither folders nor machines stay in the list, and
// after a failure unopened folders may remain.
bool vim_c::get_folder_vms(const std::u16string& folder_id, std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::get_folder_vms");
  // A loop over the folders still in the list, where the recursion would be
  // one call deep per folder: a deep tree from the server costs no stack, and
  // a folder it lists twice (a loop in its tree) is expanded once.
  std::set<std::u16string> expanded;
  std::u16string next = folder_id;
  for (;;) {
    if (expanded.insert(next).second) {
      if (!_query(next, "Folder", "childEntity", "ManagedEntity", result)) {
        ZKTR_PRINT(TR_ERROR, "Get object property failed!\n");
        return false;
      }
    } else {
      ZKTR_PRINT(TR_DEBUG, "The folder %s is listed again; not expanded twice.\n", wstring_to_utf8(next).c_str());
    }
    auto f = std::find_if(result.begin(), result.end(), [](const managed_object_s& m) { return m.type == u"Folder"; });
    if (f == result.end()) return true;
    // Copied before the erase, which invalidates f.
    next = f->id;
    result.erase(f);
  }
}

// Drops distributed port groups unless the endpoint is a vCenter Server, and uplink port groups by
// their tag. A network whose tag read fails or brings no property is dropped as well, while a
// value that is no tag list only gets a trace line and the network stays. The return is always
// true, so a dropped network shows only in the trace.
bool vim_c::_remove_unnecessary_networks(const std::vector<managed_object_s>& input,
                                         std::vector<managed_object_s>& result) {
  ZKTR_ENTRY("vim_c::_remove_unnecessary_networks");
  for (const managed_object_s& m : input) {
    const std::string name = wstring_to_utf8(m.name);
    // Tested first because it needs no request, while the tag costs one for each network.
    if (m.type == u"DistributedVirtualPortgroup" && get_server_type() != 1) {
      ZKTR_PRINT(TR_NOTE, "Skip the DistributedVritualPortgroup: %s.\n", name.c_str());
      continue;
    }
    std::string type;
    const ns1__ManagedObjectReference r = make_ref(wstring_to_utf8(m.type), wstring_to_utf8(m.id), &type);
    std::vector<ns1__ObjectContent*> contents;
    // Replaces the copies in _read, so pointers from an earlier get_object_content do not survive
    // this filter.
    if (!get_object_content(r, {"tag"}, contents) || contents.empty() || !contents[0]) {
      ZKTR_PRINT(TR_DEBUG, "Failed get the config content for network %s.\n", name.c_str());
      continue;
    }
    if (contents[0]->propSet.empty()) {
      ZKTR_PRINT(TR_DEBUG, "Unable to get the tag content for network %s.\n", name.c_str());
      continue;
    }
    bool uplink = false;
    for (const ns1__DynamicProperty* p : contents[0]->propSet) {
      auto* tags = p ? dynamic_cast<const ns1__ArrayOfTag*>(p->val) : nullptr;
      if (!tags) {
        ZKTR_PRINT(TR_DEBUG, "Unable to get the tags for network %s.\n", name.c_str());
        continue;
      }
      for (const ns1__Tag* t : tags->Tag) {
        if (t && t->key == "SYSTEM/DVS.UPLINKPG") {
          ZKTR_PRINT(TR_NOTE, "Skip the DistributedVritualPortgroup: %s due to its tag is \"SYSTEM/DVS.UPLINKPG\".\n",
                     name.c_str());
          uplink = true;
          break;
        }
      }
      // The break above leaves only the tag loop; this one ends the property loop.
      if (uplink) break;
    }
    if (!uplink) result.push_back(m);
  }
  return true;
}
