#include "ec2/cloud_account.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "transport/http_client.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

using tree_t = xml_tree_ct<xml_item_c>;

constexpr size_t legacy_limit = 1023;

// Traces of download failures only until the first one.
std::atomic<bool> g_log_once{true};

bool log_once() { return g_log_once.exchange(false); }

std::string attr(const xml_item_c* e, const char* name, bool* present = nullptr) {
  const char* t = e->attribute_text(name);
  if (present) *present = t != nullptr;
  return t ? t : "";
}

bool has(const xml_item_c* e, const char* name) { return e->find_attribute(name) != nullptr; }

// "zk_cloud" depth-first from the element, which itself counts.
xml_item_c* find_root(xml_item_c* e) {
  if (!e) return nullptr;
  if (e->name_equals("zk_cloud")) return e;
  for (xml_item_c* c = e->first_child_item(); c; c = c->next_sibling_item())
    if (xml_item_c* f = find_root(c)) return f;
  return nullptr;
}

xml_item_c* add(xml_item_c* parent, const char* name) {
  auto* e = new xml_item_c(name);
  generic_links_n::link_before(e, parent, nullptr);
  return e;
}

// A text as a tree, with or without its declaration.
bool load_text(const std::string& text, tree_t* tree) {
  const size_t at = text.find_first_not_of(" \t\r\n");
  const bool declared = at != std::string::npos && text.compare(at, 5, "<?xml") == 0;
  return tree->load_from_str(text.c_str(), declared, false);
}

// The host's path of an engine path ("C:/cfg/..."); empty when it maps to none.
std::string host_file(const std::string& path) {
  std::string host;
  return plat::map_engine_path(path, &host) ? host : std::string();
}

// A received or stored file as a tree.
bool load_file(const std::string& engine_path, tree_t* tree) {
  constexpr size_t max_file = 16u << 20;
  const std::string path = host_file(engine_path);
  const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= max_file) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0 || text.size() > max_file) return false;
  return load_text(text, tree);
}

// Valid UTF-8 without control characters.
bool plausible_text(const std::string& t) {
  for (size_t i = 0; i < t.size();) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7f) return false;
    size_t more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    if (more == 9 || (more == 1 && c < 0xC2)) return false;
    for (size_t k = 1; k <= more; ++k)
      if (i + k >= t.size() || (static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

std::string cloud_config_url() {
  cfg_value_c* v = cfg_find_value("CloudConfigUrl", nullptr);
  const char* t = v ? v->current_string() : nullptr;
  return t ? t : "";
}

}  // namespace

bool cloud_account_key_s::matches(const cloud_account_key_s& other) const {
  return provider == other.provider && strcasecmp(account_id.c_str(), other.account_id.c_str()) == 0 &&
         account_id.size() == other.account_id.size();
}

void account_observers_c::add(account_observer_i* o) {
  std::lock_guard<std::mutex> g(_lock);
  _list.push_back(o);
}

void account_observers_c::remove(account_observer_i* o) {
  std::lock_guard<std::mutex> g(_lock);
  auto it = std::find(_list.begin(), _list.end(), o);
  if (it != _list.end()) _list.erase(it);
}

void account_observers_c::notify() {
  std::lock_guard<std::mutex> g(_lock);
  for (account_observer_i* o : _list) o->changed();
}

bool cloud_value_n::protect(const std::string& value, bool legacy, std::string* out) {
  out->clear();
  if (value.empty()) return true;
  if (legacy) {
    if (value.size() > legacy_limit) return false;
    std::string cipher(value.size(), '\0');
    if (rc4_stream_crypto(value.size(), value.data(), &cipher[0]) != 0) return false;
    utl_stream_c b64;
    base64_encode_block(cipher.data(), cipher.size(), b64);
    *out = b64.c_str();
    return true;
  }
  unsigned char key[plat::protected_value_key_size];
  utl_stream_c plain(value.data(), value.size());
  utl_stream_c stored;
  if (!plat::protected_value_first_key(key) || !plain.encrypt_to_base64(stored, key)) return false;
  *out = stored.c_str();
  return true;
}

bool cloud_value_n::unprotect(const std::string& stored, bool legacy, std::string* out) {
  out->clear();
  if (stored.empty()) return true;
  utl_stream_c in(stored.data(), stored.size());
  if (legacy) {
    std::string raw(base64_c::decoded_size_max(stored.size()) + 1, '\0');
    size_t len = raw.size();
    if (!base64_c::decode(in, &raw[0], &len) || len > legacy_limit) return false;
    std::string plain(len, '\0');
    if (rc4_stream_crypto(len, raw.data(), &plain[0]) != 0) return false;
    *out = plain.substr(0, strnlen(plain.c_str(), len));
    return true;
  }
  std::string plain(base64_c::decoded_size_max(stored.size()) + 16, '\0');
  size_t n = plain.size();
  if (!in.decrypt_from_base64_into(&plain[0], &n)) return false;
  plain.resize(n);
  // Another deployment's keys give noise, not an error: a value is text
  // followed by its zero fill only.
  const size_t end = strnlen(plain.c_str(), n);
  if (plain.find_first_not_of('\0', end) != std::string::npos || !plausible_text(plain.substr(0, end))) return false;
  *out = plain.substr(0, end);
  return true;
}

cloud_account_mng_c& cloud_account_mng_c::get_instance() {
  static cloud_account_mng_c* manager = new cloud_account_mng_c();
  return *manager;
}

cloud_account_mng_c::cloud_account_mng_c() : _download_location(cloud_config_url()) {}

bool cloud_account_mng_c::load_cloud_config(const std::string& directory) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _file_path = directory + "/" + file_name;
  return _load_from_file(_file_path);
}

bool cloud_account_mng_c::_load_from_file(const std::string& path) {
  ZKTR_ENTRY("cloud_account_mng_c::_load_from_file");
  std::lock_guard<std::recursive_mutex> g(_lock);
  _accounts.clear();
  _has_proxy = false;
  _proxy = web_proxy_s();
  const std::string host = host_file(path);
  if (host.empty() || access(host.c_str(), F_OK) != 0) {
    ZKTR_PRINT(TR_DEBUG, "File %s does not exist\n", path.c_str());
    if (!create_default_cloud_config_file(path)) return false;
  }
  tree_t tree;
  if (!load_file(path, &tree)) {
    ZKTR_PRINT(TR_DEBUG, "Fail to load cloud config from file %s\n", path.c_str());
    return false;
  }
  _read_config(tree.root(), &_accounts);
  return true;
}

void cloud_account_mng_c::_read_amazon(xml_item_c* e, std::vector<recovery_ami_s>* images,
                                       std::vector<api_version_s>* versions) {
  for (xml_item_c* c = e->first_child_item(); c; c = c->next_sibling_item()) {
    if (c->name_equals("recovery_instance_image")) {
      for (xml_item_c* i = c->first_child_item(); i; i = i->next_sibling_item()) {
        if (!i->name_equals("ebs_ami")) continue;
        recovery_ami_s r;
        if (has(i, "ami_id")) r = {attr(i, "ami_id"), attr(i, "region"), attr(i, "platform"), attr(i, "arch")};
        images->push_back(r);
      }
    } else if (c->name_equals("amazon_api_version")) {
      for (xml_item_c* v = c->first_child_item(); v; v = v->next_sibling_item()) {
        if (!has(v, "version")) break;
        if (v->name_equals("AWSEC2")) versions->push_back({0, "", attr(v, "version")});
        else if (v->name_equals("AmazonCloudWatch")) versions->push_back({1, "", attr(v, "version")});
      }
    }
  }
}

bool cloud_account_mng_c::_read_account(xml_item_c* element, cloud_account_s* a) {
  bool readable = true;
  for (xml_item_c* c = element->first_child_item(); c; c = c->next_sibling_item()) {
    if (c->name_equals("credential")) {
      a->info.credentials.clear();
      const bool legacy = !has(c, "version");
      for (const char* name : {"access_key_id", "private_access_key"}) {
        bool present = false;
        const std::string stored = attr(c, name, &present);
        if (!present) continue;
        std::string value;
        if (!cloud_value_n::unprotect(stored, legacy, &value)) {
          ZKTR_ENTRY("cloud_account_mng_c::_read_account");
          ZKTR_PRINT(TR_ERROR, "A credential of the cloud account %s cannot be read.\n", a->key.account_id.c_str());
          readable = false;
          break;
        }
        a->info.credentials.emplace_back(name, value);
      }
    } else if (c->name_equals("info")) {
      if (has(c, "ownerid")) a->info.owner_id = attr(c, "ownerid");
    } else if (c->name_equals("region")) {
      if (has(c, "region_name")) a->info.region_name = attr(c, "region_name");
    } else if (c->name_equals("web_proxy")) {
      labeled_value_c* v = c->find_attribute("enabled");
      a->info.use_web_proxy = v ? value_c(*v).as_bool() : false;
    }
  }
  return readable;
}

void cloud_account_mng_c::_read_config(xml_item_c* document, std::vector<cloud_account_s>* accounts,
                                       std::vector<bool>* unreadable) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  xml_item_c* root = find_root(document);
  if (!root) return;
  for (xml_item_c* c = root->first_child_item(); c; c = c->next_sibling_item()) {
    if (c->name_equals("cloud_account")) {
      cloud_account_s a;
      bool has_provider = false, has_id = false;
      a.key.provider = attr(c, "provider", &has_provider);
      a.key.account_id = attr(c, "id", &has_id);
      const bool readable = !(has_provider && has_id) || _read_account(c, &a);
      accounts->push_back(std::move(a));
      if (unreadable) unreadable->push_back(!readable);
    } else if (c->name_equals("web_proxy")) {
      web_proxy_s p;
      bool present = false;
      p.server = attr(c, "server", &present);
      if (present) {
        labeled_value_c* port = c->find_attribute("port");
        if (port) {
          const long n = strtol(attr(c, "port").c_str(), nullptr, 10);
          p.port = n >= 0 && n <= 65535 ? static_cast<uint16_t>(n) : 0;
          p.username = attr(c, "username", &present);
          if (present) {
            const std::string stored = attr(c, "password", &present);
            if (present && !cloud_value_n::unprotect(stored, !has(c, "version"), &p.password)) {
              ZKTR_ENTRY("cloud_account_mng_c::_read_config");
              ZKTR_PRINT(TR_ERROR, "The web proxy's password cannot be read.\n");
              p.password.clear();
              // A received proxy whose password this host cannot read leaves its own.
              if (unreadable) continue;
            }
          }
        }
      }
      _proxy = p;
      _has_proxy = true;
    } else if (c->name_equals("cloud_config")) {
      // Only an https location is taken: the download never goes out in clear.
      bool present = false;
      const std::string url = attr(c, "url", &present);
      if (present && strncasecmp(url.c_str(), "https://", 8) == 0) _download_location = url;
    } else {
      _recovery_amis.clear();
      _api_versions.clear();
      if (c->name_equals("AmazonEC2")) {
        for (xml_item_c* e = c->first_child_item(); e; e = e->next_sibling_item())
          if (e->name_equals("ec2_api") && has(e, "url")) _ec2_api_endpoint = attr(e, "url");
        _read_amazon(c, &_recovery_amis, &_api_versions);
      }
    }
  }
  _fill_defaults();
}

void cloud_account_mng_c::_fill_defaults() {
  if (_recovery_amis.empty()) _set_default_recovery_amis(&_recovery_amis);
  if (_instance_types.empty()) _set_default_instance_types(&_instance_types);
  if (_api_versions.empty()) _set_default_api_versions(&_api_versions);
}

void cloud_account_mng_c::_write_cloud_config(xml_item_c* root) {
  add(root, "cloud_config")->set_attribute("url", _download_location.c_str());
  xml_item_c* amazon = add(root, "AmazonEC2");
  if (!_ec2_api_endpoint.empty()) add(amazon, "ec2_api")->set_attribute("url", _ec2_api_endpoint.c_str());
  xml_item_c* images = add(amazon, "recovery_instance_image");
  for (const recovery_ami_s& r : _recovery_amis) {
    xml_item_c* e = add(images, "ebs_ami");
    e->set_attribute("ami_id", r.ami_id.c_str());
    e->set_attribute("region", r.region.c_str());
    e->set_attribute("platform", r.platform.c_str());
    e->set_attribute("arch", r.arch.c_str());
  }
  xml_item_c* versions = add(amazon, "amazon_api_version");
  for (const api_version_s& v : _api_versions) {
    if (v.kind != 0 && v.kind != 1) continue;
    add(versions, v.kind == 0 ? "AWSEC2" : "AmazonCloudWatch")->set_attribute("version", v.version.c_str());
  }
}

// 0600 into a temporary file beside it, then renamed: a crash leaves the old file.
bool cloud_account_mng_c::_write(const std::string& engine_path, xml_item_c* root) {
  ZKTR_ENTRY("cloud_account_mng_c::_write");
  tree_t tree(root);
  const std::string path = host_file(engine_path);
  if (path.empty()) return false;
  utl_stream_c text;
  tree.save_to_stream(text, true);
  const std::string temp = path + ".tmp";
  // An engine's first start reads its accounts before its configuration folder exists.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const char* data = text.c_str() ? text.c_str() : "";
  const size_t size = strlen(data);
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, data, size) == static_cast<ssize_t>(size) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool cloud_account_mng_c::create_default_cloud_config_file(const std::string& path) {
  ZKTR_ENTRY("cloud_account_mng_c::create_default_cloud_config_file");
  std::lock_guard<std::recursive_mutex> g(_lock);
  _fill_defaults();
  auto* root = new xml_item_c("zk_cloud");
  _write_cloud_config(root);
  if (_write(path, root)) return true;
  ZKTR_PRINT(TR_DEBUG, "Fail to save cloud config to file %s\n", path.c_str());
  return false;
}

bool cloud_account_mng_c::save_to_file(const std::string& path, bool legacy) {
  ZKTR_ENTRY("cloud_account_mng_c::save_to_file");
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (legacy && !cfg_get_bool("CloudConfigWriteLegacy", false)) {
    ZKTR_PRINT(TR_ERROR, "The cloud accounts are not written with the legacy protection (CloudConfigWriteLegacy).\n");
    return false;
  }
  auto* root = new xml_item_c("zk_cloud");
  if (_has_proxy) {
    std::string password;
    if (cloud_value_n::protect(_proxy.password, legacy, &password)) {
      xml_item_c* p = add(root, "web_proxy");
      p->set_attribute("server", _proxy.server.c_str());
      p->set_attribute("port", static_cast<unsigned>(_proxy.port));
      p->set_attribute("username", _proxy.username.c_str());
      if (!legacy) p->set_attribute("version", "1.1");
      p->set_attribute("password", password.c_str());
    }
  }
  _write_cloud_config(root);
  for (const cloud_account_s& a : _accounts) {
    xml_item_c* e = add(root, "cloud_account");
    e->set_attribute("provider", a.key.provider.c_str());
    e->set_attribute("id", a.key.account_id.c_str());
    if (!a.info.credentials.empty()) {
      xml_item_c* c = add(e, "credential");
      if (!legacy) c->set_attribute("version", "1.1");
      for (const auto& cred : a.info.credentials) {
        std::string stored;
        if (cloud_value_n::protect(cred.second, legacy, &stored)) c->set_attribute(cred.first.c_str(), stored.c_str());
      }
    }
    if (!a.info.owner_id.empty()) add(e, "info")->set_attribute("ownerid", a.info.owner_id.c_str());
    if (!a.info.region_name.empty()) add(e, "region")->set_attribute("region_name", a.info.region_name.c_str());
    add(e, "web_proxy")->set_attribute("enabled", a.info.use_web_proxy);
  }
  return _write(path, root);
}

bool cloud_account_mng_c::save() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return !_file_path.empty() && save_to_file(_file_path, false);
}

bool cloud_account_mng_c::update_from_xml(const std::string& path) {
  ZKTR_ENTRY("cloud_account_mng_c::update_from_xml");
  std::lock_guard<std::recursive_mutex> g(_lock);
  tree_t tree;
  if (!load_file(path, &tree)) return false;
  std::vector<cloud_account_s> received;
  std::vector<bool> unreadable;
  _read_config(tree.root(), &received, &unreadable);
  // Values another deployment's keys protect cannot be taken: this host keeps its own.
  std::vector<cloud_account_s> readable;
  for (size_t i = 0; i < received.size(); ++i) {
    if (!unreadable[i]) {
      readable.push_back(std::move(received[i]));
      continue;
    }
    ZKTR_PRINT(TR_ERROR, "The received cloud account %s of %s cannot be read here: this host's account stays as it is.\n",
               received[i].key.account_id.c_str(), path.c_str());
  }
  _merge_accounts(readable);
  return true;
}

void cloud_account_mng_c::_merge_accounts(const std::vector<cloud_account_s>& received) {
  for (const cloud_account_s& r : received) {
    auto it = std::find_if(_accounts.begin(), _accounts.end(),
                           [&](const cloud_account_s& a) { return a.key.matches(r.key); });
    if (it == _accounts.end()) {
      _accounts.push_back(r);
      continue;
    }
    cloud_account_info_s received_info = r.info;  // compared without its owner id
    received_info.owner_id = it->info.owner_id;
    if (it->info == received_info) continue;
    it->key = r.key;
    it->info = r.info;
  }
  save();
}

bool cloud_account_mng_c::copy_accounts(std::vector<cloud_account_s>* out) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  for (const cloud_account_s& a : _accounts) out->push_back(a);
  return true;
}

bool cloud_account_mng_c::get_account(const cloud_account_key_s& key, cloud_account_s* out) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  for (const cloud_account_s& a : _accounts) {
    if (!a.key.matches(key)) continue;
    *out = a;
    out->info.owner_id.clear();
    return true;
  }
  return false;
}

bool cloud_account_mng_c::get_account_region(const cloud_account_key_s& key, std::string* region) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  bool found = false;
  for (const cloud_account_s& a : _accounts) {
    if (!a.key.matches(key)) continue;
    *region = a.info.region_name;
    found = true;
    break;
  }
  if (region->empty()) *region = "us-east-1";
  return found;
}

void cloud_account_mng_c::copy_recovery_amis(std::vector<recovery_ami_s>* out) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  *out = _recovery_amis;
}

void cloud_account_mng_c::copy_instance_types(std::vector<instance_type_s>* out) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  *out = _instance_types;
}

void cloud_account_mng_c::copy_api_versions(std::vector<api_version_s>* out) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  *out = _api_versions;
}

std::vector<api_version_s> cloud_account_mng_c::api_versions() const {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _api_versions;
}

bool cloud_account_mng_c::web_proxy(web_proxy_s* out) const {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (_has_proxy) *out = _proxy;
  return _has_proxy;
}

void cloud_account_mng_c::set_web_proxy(const web_proxy_s* proxy) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _has_proxy = proxy != nullptr;
  _proxy = proxy ? *proxy : web_proxy_s();
}

std::string cloud_account_mng_c::ec2_api_endpoint() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _ec2_api_endpoint;
}

std::string cloud_account_mng_c::file_path() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _file_path;
}

std::string cloud_account_mng_c::download_location() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _download_location;
}

bool cloud_account_mng_c::_parse_cloud_conf_server(const std::string& location, std::string* target,
                                                   std::string* host, bool* tls) {
  ZKTR_ENTRY("cloud_account_mng_c::_parse_cloud_conf_server");
  if (strncasecmp(location.c_str(), "https://", 8) != 0) {
    ZKTR_PRINT(TR_ERROR, "The cloud configuration location %s is not https.\n", location.c_str());
    return false;
  }
  std::string rest = location.substr(8);
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  const size_t slash = rest.find('/');
  *host = rest.substr(0, slash);
  *target = slash == std::string::npos ? "/" : rest.substr(slash);
  *tls = true;
  return !host->empty();
}

bool cloud_account_mng_c::_get_cloud_config_from_url(const std::string& location, std::string* body) {
  ZKTR_ENTRY("cloud_account_mng_c::_get_cloud_config_from_url");
  std::string target, host;
  bool tls = false;
  if (!_parse_cloud_conf_server(location, &target, &host, &tls)) return false;
  http_client_c client(host, tls, false);
  client.request.method = http_method_get;
  client.request.path = target;
  client.request.version = 1;
  client.add_header(http_header_user_agent, "Keldrane TDX");
  client.add_header(http_header_host, host);
  client.add_header(http_header_cache_control, "no-cache");
  web_proxy_s p;
  if (web_proxy(&p)) client.proxy = {p.server, p.port, p.username, p.password};
  if (client.write() != 0) {
    if (log_once()) ZKTR_PRINT(TR_ERROR, "Fail to send http request %s to %s\n", location.c_str(), host.c_str());
    return false;
  }
  if (client.response.status_code == 200) {
    *body = client.response.body;
    return true;
  }
  if (log_once())
    ZKTR_PRINT(TR_ERROR, "Get error response %s\n",
               http_n::trace_text(client.response.body.data(), client.response.body.size()).c_str());
  return false;
}

bool cloud_account_mng_c::_get_cloud_config(std::string* body) {
  // No second try over plain http: the content chooses the images customers boot.
  return _get_cloud_config_from_url(download_location(), body);
}

bool cloud_account_mng_c::update_ec2_recovery_ami(bool* changed) {
  ZKTR_ENTRY("cloud_account_mng_c::update_ec2_recovery_ami");
  *changed = false;
  if (download_location().empty()) return false;
  std::string text;
  if (!_get_cloud_config(&text)) return false;
  return _refresh_from_text(text, changed);
}

bool cloud_account_mng_c::_refresh_from_text(const std::string& text, bool* changed) {
  ZKTR_ENTRY("cloud_account_mng_c::_refresh_from_text");
  *changed = false;
  tree_t tree;
  if (!load_text(text, &tree)) {
    if (log_once()) ZKTR_PRINT(TR_ERROR, "Fail to load_from_buffer, %s\n", http_n::trace_text(text.data(), text.size()).c_str());
    return false;
  }
  xml_item_c* root = find_root(tree.root());
  if (!root) {
    if (log_once())
      ZKTR_PRINT(TR_ERROR, "Fail to find tag %s from %s\n", "zk_cloud", http_n::trace_text(text.data(), text.size()).c_str());
    return false;
  }
  std::vector<recovery_ami_s> images;
  std::vector<api_version_s> versions;
  bool any = false;
  for (xml_item_c* c = root->first_child_item(); c; c = c->next_sibling_item())
    if (c->name_equals("AmazonEC2")) {
      any = true;
      _read_amazon(c, &images, &versions);
    }
  if (!any) return true;
  std::lock_guard<std::recursive_mutex> g(_lock);
  auto missing = [](const auto& rows, const auto& table) {
    for (const auto& r : rows)
      if (std::find(table.begin(), table.end(), r) == table.end()) return true;
    return false;
  };
  *changed = missing(images, _recovery_amis) || missing(versions, _api_versions);
  if (*changed) {
    _recovery_amis = images;
    _api_versions = versions;
    if (!save()) ZKTR_PRINT(TR_ERROR, "Fail to update whole cloud account to %s\n", _file_path.c_str());
  }
  return true;
}
