#include "network_services/dns_server_info.h"

#include <pthread.h>
#include <strings.h>

#include <cstdio>

#include "network_services/dns_utils.h"
#include "network_services/ns_chat.h"
#include "platform/host_root.h"
#include "tlog/zktr.h"
#include "utl/utl_n.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "xml_children.h"

namespace {

using ns_xml_n::new_child;
using ns_xml_n::remove_children;

constexpr auto dsi_uint = &value_c::as_uint;



}  // namespace

dns_server_info_c::dns_server_info_c(uint32_t address)
    : _address(address), _work_dir(plat::host_path("tmp")) {}

dns_server_info_c::~dns_server_info_c() {
  if (_thread.joinable()) _thread.join();
}

bool dns_server_info_c::init(const char* host, int flags) {
  ZKTR_ENTRY("dns_server_info_c::init");
  char server[utl_n::ip_text_size] = {};
  utl_n::ip_to_string(_address, server);
  const std::string name = host ? host : "";
  const size_t dot = name.find('.');
  if ((flags & query_zone) && dot != std::string::npos) {
    bool flags[2] = {};
    if (dns_utils_c(_work_dir.c_str()).get_dns_info(server, name.substr(dot + 1).c_str(), flags, false)) {
      _ad_integrated = flags[0] ? code_yes : code_no;
      _scavenging = flags[1] ? code_yes : code_no;
    } else {
      _ad_integrated = _scavenging = code_failed;
    }
  }
  if (!(flags & query_records)) return true;
  ns_chat_c chat(_address);
  ns_chat_c::address_list_t found;
  const int e = chat.query_A_rec(name.c_str(), &found);
  if (e != 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive ips in dns %s, error %d\n", server, e);
  } else {
    for (auto& [text, address] : found) _records.emplace_back(address, text);
  }
  dns_utils_c(_work_dir.c_str()).get_cname(server, name.c_str(), &_aliases);
  return e == 0;
}

void dns_server_info_c::init_async(const char* host, int flags) {
  ZKTR_ENTRY("dns_server_info_c::init_async");
  if (_thread.joinable()) _thread.join();
  char server[utl_n::ip_text_size] = {};
  ZKTR_PRINT(TR_DEBUG, "Async Init DNS of %s on server %s, flags %d\n", host ? host : "", utl_n::ip_to_string(_address, server),
             flags);
  _async_result = false;
  _thread = std::thread([this, name = std::string(host ? host : ""), flags] {
    ::pthread_setname_np(::pthread_self(), "Async Init DNS");
    _async_result = init(name.c_str(), flags);
  });
}

void dns_server_info_c::wait_async_init(bool* result) {
  if (_thread.joinable()) _thread.join();
  if (result) *result = _async_result;
}

uint32_t dns_server_info_c::first_ip_for_host() {
  _walk = 0;
  return _records.empty() ? 0 : _records[0].first;
}

uint32_t dns_server_info_c::next_ip_for_host() {
  if (_walk + 1 >= _records.size()) {
    _walk = _records.size();
    return 0;
  }
  return _records[++_walk].first;
}

bool dns_server_info_c::has_alias(const char* name) const {
  if (!name) return false;
  for (const auto& a : _aliases)
    if (::strcasecmp(a.c_str(), name) == 0) return true;
  return false;
}

bool dns_server_info_c::to_xml(xml_item_c* item) {
  if (!item) return false;
  bool ok = item->set_attribute("ad_integrated", static_cast<int>(_ad_integrated)) &&
            item->set_attribute("scavenging_on", static_cast<int>(_scavenging)) &&
            item->set_attribute("Ip", static_cast<unsigned int>(_address));
  if (ok) {
    xml_item_c* recs = new_child(item, "recs_for_host");
    for (size_t i = 0; ok && i < _records.size(); ++i) {
      xml_item_c* r = new_child(recs, ("_" + std::to_string(i)).c_str());
      ok = r->set_attribute("Ip", static_cast<unsigned int>(_records[i].first)) &&
           r->set_attribute("IpStr", _records[i].second.c_str());
    }
  }
  if (ok && !_aliases.empty()) {
    xml_item_c* list = new_child(item, "cname_for_host");
    for (const auto& a : _aliases)
      if (!(ok = new_child(list, "cname")->set_attribute("cnameStr", a.c_str()))) break;
  }
  if (!ok) remove_children(item);
  return ok;
}

bool dns_server_info_c::from_xml(xml_item_c* item) {
  if (!item) return false;
  // Written signed: read the same way, so that a text reads back as itself.
  int integrated = 0, scavenging = 0;
  if (!item->read_attribute("ad_integrated", integrated, &value_c::as_int) ||
      !item->read_attribute("scavenging_on", scavenging, &value_c::as_int))
    return false;
  _ad_integrated = static_cast<uint32_t>(integrated);
  _scavenging = static_cast<uint32_t>(scavenging);
  xml_item_c* recs = item->child_named("recs_for_host");
  if (!recs) return false;
  for (xml_item_c* r = recs->first_child_item(); r; r = r->next_sibling_item()) {
    uint32_t address = 0;
    const char* text = r->attribute_text("IpStr");
    if (!r->read_attribute("Ip", address, dsi_uint) || !text) return false;
    _records.emplace_back(address, text);
  }
  if (xml_item_c* list = item->child_named("cname_for_host"))
    for (xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item())
      if (const char* alias = c->attribute_text("cnameStr")) _aliases.emplace_back(alias);  // one without it: left out
  return true;
}
