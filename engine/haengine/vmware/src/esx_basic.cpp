// The vSphere session: URL, TLS, service content, log-in and out, the call
// convention, property retrieval and task waits.
#include "vmware/esx_basic.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "mtk/mix.h"
#include "platform/host_root.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace {

constexpr const char* cookie_name = "vmware_soap_session";
constexpr int task_polls = 2400;

ns1__ManagedObjectReference make_ref(const std::string& type, const std::string& value, std::string* type_store) {
  ns1__ManagedObjectReference r;
  r.__item = value;
  *type_store = type;
  r.type = type_store;
  return r;
}

std::string ref_type(const ns1__ManagedObjectReference& r) { return r.type ? *r.type : std::string(); }

}  // namespace

vim_c::vim_c(const std::u16string& server, const std::u16string& user_name, const std::u16string& password,
             int32_t port, bool secure)
    : _server(server), _user_name(user_name), _password(password), _port(port), _secure(secure),
      _kept(soap_new()), _read(soap_new()) {
  ZKTR_ENTRY("vim_c::vim_c");
  _url = std::string(_secure ? "https://" : "http://") + wstring_to_utf8(_server) + ":" +
         std::to_string(static_cast<uint32_t>(_port)) + "/sdk";
  _client.soap_endpoint = _url.c_str();
  vim25::limit_context(_client.soap);
  _client.soap->connect_timeout = 30;
  _client.soap->send_timeout = 120;
  _client.soap->recv_timeout = 120;
  _client.soap->user = this;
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
  _output_server_info();
}

vim_c::~vim_c() {
  _logout();
  OPENSSL_cleanse(_password.data(), _password.size() * sizeof(char16_t));
  soap_destroy(_client.soap);
  soap_end(_client.soap);
  soap_destroy(_read);
  soap_end(_read);
  soap_free(_read);
  soap_destroy(_kept);
  soap_end(_kept);
  soap_free(_kept);
}

bool vim_c::has_tls_context() const { return _client.soap->ctx != nullptr; }

// The session cookie of the Login reply, kept by the session itself: the run
// time is built without its cookie store.
int vim_c::_parse_header(struct soap* soap, const char* key, const char* val) {
  auto* self = static_cast<vim_c*>(soap->user);
  if (self && !strcasecmp(key, "Set-Cookie")) {
    std::string v = val;
    const std::string want = std::string(cookie_name) + "=";
    if (v.compare(0, want.size(), want) == 0) self->_cookie = v.substr(0, std::min(v.find(';'), size_t(4096)));
    return SOAP_OK;
  }
  return self ? self->_default_parse_header(soap, key, val) : SOAP_OK;
}

void vim_c::prepare_call() {
  _not_found = false;
  if (!_cookie.empty()) {
    _cookie_header = "Cookie: " + _cookie;
    _client.soap->http_extra_header = _cookie_header.c_str();
  } else {
    _client.soap->http_extra_header = nullptr;
  }
}

void vim_c::note_invoke(zktr_entry_c& zktr, const char* op) {
  ZKTR_PRINT(TR_NOTE, "Invoke %s API!\n", op);
}

bool vim_c::called(zktr_entry_c& zktr, const char* op, int status) {
  struct soap* soap = _client.soap;
  bool ok = status == SOAP_OK;
  if (!ok) {
    // A fault text only from a fault the server sent: a failure to connect or
    // to finish the handshake sent nothing, whatever the run time noted.
    const char* text = "unknown error!";
    if ((status == SOAP_FAULT || status == SOAP_CLI_FAULT || status == SOAP_SVR_FAULT) && soap->fault) {
      if (soap->fault->faultstring && *soap->fault->faultstring) text = soap->fault->faultstring;
      _not_found = soap->fault->detail && soap->fault->detail->ns1__NotFoundFault;
    }
    // is_object_exist answers a NotFound itself.
    if (!(_quiet_not_found && _not_found))
      ZKTR_PRINT(TR_ERROR, "call API %s failed! error is %s,return value is %d\n", op, text, status);
  }
  soap_destroy(soap);
  soap_end(soap);
  return ok;
}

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

bool vim_c::_init() {
  ZKTR_ENTRY("vim_c::_init");
  try {
    if (_secure) {
      static std::once_flag ssl_once;
      std::call_once(ssl_once, [] { soap_ssl_init(); });
      // The chain verified against the system's authorities and this host's
      // own for vSphere, when it has one; the name against the URL's host.
      const std::string ca = plat::host_path("tls/vsphere_ca.pem");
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
    _about = _content->about;
    return true;
  } catch (...) {
    ZKTR_PRINT(TR_ERROR, "Unexpected error occurred when init vim!\n");
    return false;
  }
}

ns1__ServiceContent* vim_c::get_service_content() {
  ZKTR_ENTRY("vim_c::get_service_content");
  std::string type;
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

int32_t vim_c::get_server_type() {
  ZKTR_ENTRY("vim_c::get_server_type");
  if (_server_type != 3) return _server_type;
  if (!_about) return 3;
  const std::string& n = _about->name;
  if (n == "VMware ESX" || n == "VMware ESXi" || n == "VMware ESXi Server") _server_type = 0;
  else if (n == "VMware vCenter Server") _server_type = 1;
  return _server_type;
}

bool vim_c::get_object_content(const ns1__ManagedObjectReference& obj, const std::vector<std::string>& paths,
                               std::vector<ns1__ObjectContent*>& result) {
  ZKTR_ENTRY("vim_c::get_object_content");
  if (!_content) return false;
  ns1__PropertySpec prop;
  prop.type = ref_type(obj);
  prop.pathSet = paths;
  bool all = paths.empty();
  prop.all = &all;
  ns1__ObjectSpec os;
  ns1__ManagedObjectReference o = obj;
  os.obj = &o;
  ns1__PropertyFilterSpec filter;
  filter.propSet.push_back(&prop);
  filter.objectSet.push_back(&os);
  ns1__RetrievePropertiesRequestType req;
  req._USCOREthis = _content->propertyCollector;
  req.specSet.push_back(&filter);
  _ns1__RetrievePropertiesResponse resp;
  prepare_call();
  const int status = _client.RetrieveProperties(&req, resp);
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

bool vim_c::is_object_exist(const ns1__ManagedObjectReference& obj, bool& exists) {
  ZKTR_ENTRY("vim_c::is_object_exist");
  if (!_content) return false;
  ns1__PropertySpec prop;
  prop.type = ref_type(obj);
  ns1__ObjectSpec os;
  ns1__ManagedObjectReference o = obj;
  os.obj = &o;
  ns1__PropertyFilterSpec filter;
  filter.propSet.push_back(&prop);
  filter.objectSet.push_back(&os);
  ns1__RetrievePropertiesRequestType req;
  req._USCOREthis = _content->propertyCollector;
  req.specSet.push_back(&filter);
  _ns1__RetrievePropertiesResponse resp;
  exists = false;
  prepare_call();
  _quiet_not_found = true;
  const bool ok = called(zktr, "RetrieveProperties", _client.RetrieveProperties(&req, resp));
  _quiet_not_found = false;
  if (ok) {
    exists = true;
    return true;
  }
  // The server's NotFound answers the question: the object is gone.
  return _not_found;
}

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
  bool skip = true;
  os.skip = &skip;
  os.selectSet.push_back(&traverse);
  const std::string name_path =
      query.name_path_prefix.empty() ? std::string("name") : wstring_to_utf8(query.name_path_prefix) + ".name";
  ns1__PropertySpec prop;
  prop.type = wstring_to_utf8(query.target_type);
  prop.pathSet.push_back(name_path);
  if (prop.type == "Folder") prop.pathSet.push_back("childEntity");
  if (prop.type == "ResourcePool") prop.pathSet.push_back("resourcePool");
  ns1__PropertyFilterSpec filter;
  filter.propSet.push_back(&prop);
  filter.objectSet.push_back(&os);
  ns1__RetrievePropertiesRequestType req;
  req._USCOREthis = _content->propertyCollector;
  req.specSet.push_back(&filter);
  _ns1__RetrievePropertiesResponse resp;
  prepare_call();
  const int status = _client.RetrieveProperties(&req, resp);
  std::vector<managed_object_s> found;
  if (status == SOAP_OK) {
    for (ns1__ObjectContent* c : resp.returnval) {
      if (!c || !c->obj) continue;
      managed_object_s m;
      m.id = utf8_to_wstring(c->obj->__item);
      m.type = utf8_to_wstring(ref_type(*c->obj));
      if (m.id == start.id) continue;
      for (ns1__DynamicProperty* p : c->propSet) {
        if (!p) continue;
        if (p->name == name_path) {
          if (auto* s = dynamic_cast<xsd__string_*>(p->val)) m.name = utf8_to_wstring(s->__item);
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

ns1__TaskInfo* vim_c::get_task_info(const ns1__ManagedObjectReference& task) {
  ZKTR_ENTRY("vim_c::get_task_info");
  std::vector<ns1__ObjectContent*> contents;
  if (get_object_content(task, {"info"}, contents) && !contents.empty() && contents[0] &&
      !contents[0]->propSet.empty() && contents[0]->propSet[0])
    return dynamic_cast<ns1__TaskInfo*>(contents[0]->propSet[0]->val);
  ZKTR_PRINT(TR_ERROR, "no task info found!\n");
  return nullptr;
}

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

bool vim_c::wait_task_finish(const ns1__ManagedObjectReference& task, ns1__TaskInfo*& info) {
  ZKTR_ENTRY("vim_c::wait_task_finish");
  ZKTR_PRINT(TR_NOTE, "Waiting the task to finish in %d minutes.\n", task_polls / 60);
  bool finished = false;
  info = nullptr;
  for (int i = 0; i < task_polls; ++i) {
    if (is_task_finished(task, info)) {
      finished = true;
      break;
    }
    mix_n::sleep(1000);
  }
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
