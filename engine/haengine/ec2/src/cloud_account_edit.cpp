// The cloud accounts added, changed, tested and removed, the web proxy set,
// and the accounts given back as text. The EC2 check talks to EC2 and so runs
// without the manager lock; the lock is taken again to keep what it decided.
#include <algorithm>
#include <cstring>

#include "ec2/cloud_account.h"
#include "ec2/ec2_provider.h"
#include "tlog/zktr.h"
#include "transport/http_client.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace cloud_edit_n {

constexpr const char* masked = "******";

std::string edit_message(const char* id, const std::string& parameter) {
  message_c m(id);
  m << parameter.c_str();
  return m.text();
}

void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// A text that may carry keys: a failure traces none of it.
bool load_secret_text(const std::string& text, xml_tree_c* tree) {
  const size_t at = text.find_first_not_of(" \t\r\n");
  const bool declared = at != std::string::npos && text.compare(at, 5, "<?xml") == 0;
  return tree->load_from_secret_str(text.c_str(), declared) && tree->root();
}

const char* edit_attr(const xml_item_c* e, const char* name) { return e ? e->attribute_text(name) : nullptr; }

// The key and the information of an account text, values in plain text.
bool read_account_text(const std::string& text, cloud_account_s* a) {
  xml_tree_c tree;
  if (!load_secret_text(text, &tree)) return false;
  const xml_item_c* root = tree.root();
  const char* provider = edit_attr(root, "provider");
  const char* id = edit_attr(root, "id");
  if (!provider || !id) return false;
  a->key = {provider, id};
  for (const xml_item_c* c = root->first_child_item(); c; c = c->next_sibling_item()) {
    if (c->name_equals("credential")) {
      a->info.credentials.clear();
      for (const char* name : {"access_key_id", "private_access_key"})
        if (const char* v = edit_attr(c, name)) a->info.credentials.emplace_back(name, v);
    } else if (c->name_equals("region")) {
      if (const char* v = edit_attr(c, "region_name")) a->info.region_name = v;
    } else if (c->name_equals("web_proxy")) {
      bool enabled = false;
      a->info.use_web_proxy = c->read_attribute("enabled", enabled, &value_c::as_bool) && enabled;
    }
  }
  return true;
}

// A secret sent back as the mask it was given out as keeps the stored value.
void keep_masked(cloud_account_info_s* info, const cloud_account_info_s& stored) {
  for (auto& [name, value] : info->credentials)
    if (value == masked) value = stored.get_credential(name);
}

xml_item_c* append_item(xml_item_c* parent, const char* name) {
  auto* e = new xml_item_c(name);
  xml_tree_attach(e, parent);
  return e;
}

// An account's element as in the file, its secrets masked.
void masked_account(xml_item_c* e, const cloud_account_s& a) {
  e->set_attribute("provider", a.key.provider.c_str());
  e->set_attribute("id", a.key.account_id.c_str());
  if (!a.info.credentials.empty()) {
    xml_item_c* c = append_item(e, "credential");
    c->set_attribute("version", "1.1");
    for (const auto& cred : a.info.credentials) c->set_attribute(cred.first.c_str(), masked);
  }
  if (!a.info.owner_id.empty()) append_item(e, "info")->set_attribute("ownerid", a.info.owner_id.c_str());
  if (!a.info.region_name.empty()) append_item(e, "region")->set_attribute("region_name", a.info.region_name.c_str());
  append_item(e, "web_proxy")->set_attribute("enabled", a.info.use_web_proxy);
}

std::string rendered_text(xml_tree_c& tree) {
  utl_stream_c text;
  tree.save_to_stream(text, true);
  return text.c_str() ? text.c_str() : "";
}

}  // namespace cloud_edit_n

using namespace cloud_edit_n;

bool cloud_account_s::validate(cloud_account_mng_c& manager, std::string* owner_answer, std::string* error) const {
  if (get_cloud_provider_type(key.provider.c_str()) != 0) return false;
  ec2_vm_provider_c provider(manager, *this);
  provider.init({key.account_id, "", 0, false});
  ec2_rest_result_s r;
  if (provider.get_owner_id(&r) == 0) {
    if (owner_answer) *owner_answer = r.output;
    return true;
  }
  set_error(error, r.error_message);
  return false;
}

bool cloud_account_mng_c::_check_owner_id(const std::string& owner_answer, cloud_account_s* account,
                                          std::string* error) {
  xml_tree_c tree;
  if (owner_answer.empty() || !tree.load_from_secret_str(owner_answer.c_str(), owner_answer.find("<?xml") == 0))
    return true;
  const xml_item_c* owner = tree.get_item_by_name(nullptr, "cloud_account", true);
  const char* id = edit_attr(owner, "id");
  if (!id || !*id) return true;
  std::lock_guard<std::recursive_mutex> g(_lock);
  for (const cloud_account_s& a : _accounts)
    if (!a.key.matches(account->key) && !a.info.owner_id.empty() && a.info.owner_id == id) {
      set_error(error, edit_message("ER05005", a.key.account_id));
      return false;
    }
  account->info.owner_id = id;
  return true;
}

bool cloud_account_mng_c::add_account(const cloud_account_s& account, std::string* error) {
  auto present = [&] {
    std::lock_guard<std::recursive_mutex> g(_lock);
    return std::any_of(_accounts.begin(), _accounts.end(),
                       [&](const cloud_account_s& a) { return a.key.matches(account.key); });
  };
  if (present()) {
    set_error(error, edit_message("ER05008", account.key.account_id));
    return false;
  }
  cloud_account_s candidate;
  candidate.key = account.key;
  candidate.info = account.info;  // without an owner id
  std::string answer;
  if (!candidate.validate(*this, &answer, error)) return false;
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (present()) {  // added while EC2 was asked
    set_error(error, edit_message("ER05008", account.key.account_id));
    return false;
  }
  if (!_check_owner_id(answer, &candidate, error)) return false;
  _accounts.push_back(std::move(candidate));
  return save();
}

bool cloud_account_mng_c::modify_account(const cloud_account_s& account, std::string* error) {
  cloud_account_s candidate;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = std::find_if(_accounts.begin(), _accounts.end(),
                           [&](const cloud_account_s& a) { return a.key.matches(account.key); });
    if (it == _accounts.end()) return false;
    candidate.key = account.key;
    candidate.info = account.info;
    keep_masked(&candidate.info, it->info);
  }
  std::string answer;
  if (!candidate.validate(*this, &answer, error)) return false;
  bool saved = false;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    auto it = std::find_if(_accounts.begin(), _accounts.end(),
                           [&](const cloud_account_s& a) { return a.key.matches(account.key); });
    if (it == _accounts.end()) return false;  // removed while EC2 was asked
    candidate.info.owner_id = it->info.owner_id;
    if (!_check_owner_id(answer, &candidate, error)) return false;
    it->key = candidate.key;
    it->info = candidate.info;
    it->info.owner_id = candidate.info.owner_id;
    saved = save();
  }
  if (saved) _observers.notify();
  return saved;
}

bool cloud_account_mng_c::remove_account(const cloud_account_key_s& key) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  auto it = std::find_if(_accounts.begin(), _accounts.end(), [&](const cloud_account_s& a) { return a.key.matches(key); });
  if (it == _accounts.end()) return true;
  _accounts.erase(it);
  return save();
}

bool cloud_account_mng_c::add_account_xml(const std::string& text, std::string* error) {
  cloud_account_s a;
  return read_account_text(text, &a) && add_account(a, error);
}

bool cloud_account_mng_c::modify_account_xml(const std::string& text, std::string* error) {
  cloud_account_s a;
  return read_account_text(text, &a) && modify_account(a, error);
}

bool cloud_account_mng_c::remove_account_xml(const std::string& text) {
  cloud_account_s a;
  return read_account_text(text, &a) && remove_account(a.key);
}

bool cloud_account_mng_c::test_account_xml(const std::string& text, std::string* error) {
  cloud_account_s a;
  if (!read_account_text(text, &a)) return false;
  cloud_account_s stored;
  if (get_account(a.key, &stored)) keep_masked(&a.info, stored.info);
  if (!a.validate(*this, nullptr, error)) return false;
  if (error) error->clear();
  return true;
}

bool cloud_account_mng_c::set_account_region_xml(const std::string& text, const std::string& region) {
  cloud_account_s a;
  if (!read_account_text(text, &a)) return false;
  std::lock_guard<std::recursive_mutex> g(_lock);
  for (cloud_account_s& s : _accounts)
    if (s.key.matches(a.key)) {
      s.info.region_name = region;
      return save();
    }
  return false;
}

bool cloud_account_mng_c::set_web_proxy_xml(const std::string& text, std::string* error) {
  ZKTR_ENTRY("cloud_account_mng_c::set_web_proxy_xml");
  xml_tree_c tree;
  if (!load_secret_text(text, &tree)) return false;
  const xml_item_c* root = tree.root();
  web_proxy_s proxy;
  if (const char* server = edit_attr(root, "server")) {
    proxy.server = server;
    if (root->read_attribute("port", proxy.port, &value_c::as_ushort)) {
      if (const char* user = edit_attr(root, "username")) {
        proxy.username = user;
        if (const char* password = edit_attr(root, "password")) proxy.password = password;
      }
    }
  }
  if (proxy.password == masked) {
    web_proxy_s stored;
    proxy.password = web_proxy(&stored) ? stored.password : std::string();
  }
  if (!proxy.server.empty()) {
    http_client_c client(ec2_endpoint_host(ec2_service_ec2, ""), true, false);
    client.proxy.server = proxy.server;
    client.proxy.port = proxy.port;
    client.proxy.username = proxy.username;
    client.proxy.password = proxy.password;
    const int rc = client.connect();
    if (rc != 0) {
      set_error(error, edit_message(rc == 4 ? "ER05002" : "ER05001", proxy.server));
      return false;
    }
  }
  std::lock_guard<std::recursive_mutex> g(_lock);
  set_web_proxy(proxy.server.empty() ? nullptr : &proxy);
  save();
  return true;
}

bool cloud_account_mng_c::get_account_xml(const cloud_account_key_s& key, std::string* out) {
  cloud_account_s a;
  if (!get_account(key, &a)) return false;
  xml_tree_c tree(new xml_item_c("cloud_account"));
  masked_account(tree.root(), a);
  *out = rendered_text(tree);
  return true;
}

bool cloud_account_mng_c::get_config_xml(std::string* out) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  xml_tree_c tree(new xml_item_c("zk_cloud"));
  if (_has_proxy) {
    xml_item_c* p = append_item(tree.root(), "web_proxy");
    p->set_attribute("server", _proxy.server.c_str());
    p->set_attribute("port", static_cast<unsigned>(_proxy.port));
    p->set_attribute("username", _proxy.username.c_str());
    p->set_attribute("version", "1.1");
    p->set_attribute("password", masked);
  }
  _write_cloud_config(tree.root());
  for (const cloud_account_s& a : _accounts) masked_account(append_item(tree.root(), "cloud_account"), a);
  *out = rendered_text(tree);
  return true;
}
