// The application services' Hyper-V machine start over the Hyper-V
// management's switch-over; the adapters' settings travel between the two
// calls as a small XML text.
#include "application_services/hyperv_switchover_impl.h"

#include <cstring>

#include "hyperv_mng/hyperv_switchover.h"
#include "platform/xml_text.h"
#include "scenario_conf/vm_network_mapping.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_document.h"

namespace {

// Adapters one machine has at most.
constexpr size_t most_adapters = 256;

void attribute(std::string& out, const char* name, const std::string& value) {
  out += std::string(" ") + name + "=\"";
  plat::append_xml_attribute(out, value);
  out += "\"";
}

void list(std::string& out, const char* element, const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    out += std::string("<") + element + ">";
    plat::append_xml_attribute(out, v);
    out += std::string("</") + element + ">";
  }
}

std::string attribute_of(const xml_node_c* n, const char* name) {
  xml_attr_list_c* attrs = n->attributes();
  for (xml_attr_c* a = attrs ? attrs->first() : nullptr; a; a = attrs->next(nullptr))
    if (a->name() && std::strcmp(a->name(), name) == 0) return a->value() ? a->value() : "";
  return "";
}

bool read_adapters(const std::string& text, hyperv_mng_n::vm_start_params_s& out) {
  if (text.empty()) return true;
  xml_document_c doc;
  if (!doc.load_from_str(text.c_str(), false, false) || !doc.root()) return false;
  for (const xml_node_c* a = doc.root()->first_child_node(); a; a = a->next_sibling_node()) {
    if (!a->name() || std::strcmp(a->name(), "adapter") != 0) continue;
    if (out.ip_settings.size() >= most_adapters) return false;
    hyperv_mng_n::guest_ip_settings_s s;
    s.keep_master_settings = attribute_of(a, "keep") == "1";
    s.network = attribute_of(a, "network");
    s.mac_address = attribute_of(a, "mac");
    s.use_dhcp = attribute_of(a, "dhcp") == "1";
    s.wins_primary = attribute_of(a, "wins1");
    s.wins_secondary = attribute_of(a, "wins2");
    for (const xml_node_c* v = a->first_child_node(); v; v = v->next_sibling_node()) {
      const std::string name = v->name() ? v->name() : "";
      const std::string value = v->text().c_str() ? v->text().c_str() : "";
      if (name == "ip") s.ip_addresses.push_back(value);
      if (name == "mask") s.subnet_masks.push_back(value);
      if (name == "gateway") s.gateways.push_back(value);
      if (name == "dns") s.dns_servers.push_back(value);
    }
    out.ip_settings.push_back(std::move(s));
  }
  return true;
}

}  // namespace

bool hyperv_switchover_c::adapters_to_xml(network_mapping_list_c& mappings, std::string& adapters) {
  adapters = "<adapters>";
  for (network_mapping_s* m = mappings.first(); m; m = mappings.next()) {
    adapters += "<adapter";
    attribute(adapters, "keep", m->apply_source_adapter_setting ? "1" : "0");
    attribute(adapters, "network", m->replica_network_name);
    attribute(adapters, "mac", m->mac_address);
    attribute(adapters, "dhcp", m->use_dhcp ? "1" : "0");
    attribute(adapters, "wins1", m->wins_primary);
    attribute(adapters, "wins2", m->wins_secondary);
    adapters += ">";
    list(adapters, "ip", m->ips);
    list(adapters, "mask", m->subnets);
    list(adapters, "gateway", m->gateways);
    list(adapters, "dns", m->dns);
    adapters += "</adapter>";
  }
  adapters += "</adapters>";
  return true;
}

bool hyperv_switchover_c::do_switchover(const std::string& uuid, scenario_conf_c& scenario, const std::string& adapters,
                                        std::string& error, bool& result, std::vector<std::string>& notices) {
  ZKTR_ENTRY("hyperv_switchover_c::do_switchover");
  hyperv_mng_n::vm_start_params_s params;
  if (!read_adapters(adapters, params)) {
    error = "The adapters' settings cannot be read";
    return false;
  }
  utl_stream_c guest;
  const bool done = hyperv_mng_n::hyperv_do_switchover(uuid.c_str(), scenario, params, guest, result, notices);
  if (!done) error = "The Hyper-V machine could not be registered and started";
  return done;
}
