/*
 * Converts the data sent at the opening of a connection into one XML element, "ConnDt", and back.
 * Writing sets attribute after attribute and gives out text once they have all been accepted;
 * reading parses such a text and fills the fields from it. Both directions use the same attribute
 * names, so renaming one side alone breaks the exchange. On reading, the attributes from "Prod" to
 * "HaTime" are required, while a peer may leave out the later ones.
 */
#include "transport/z_connect_data.h"

#include "tlog/zktr.h"
#include "utl/value.h"
#include "utl/xml_tree.h"

namespace {

// Each reader stores the value when the attribute is there.
bool connect_read_text(xml_item_c* item, const char* name, utl_stream_c& field) {
  return item->read_attribute_text(name, field);
}

template <class T>
bool connect_read_number(xml_item_c* item, const char* name, T& field) {
  // The width of the field picks the conversion at compile time: two bytes use as_ushort, four use
  // as_uint and other sizes use as_uint64. Changing a field's type in the class therefore changes
  // how its attribute is read.
  if constexpr (sizeof(T) == 2) return item->read_attribute(name, field, &value_c::as_ushort);
  else if constexpr (sizeof(T) == 4) return item->read_attribute(name, field, &value_c::as_uint);
  else return item->read_attribute(name, field, &value_c::as_uint64);
}

bool connect_read_bool(xml_item_c* item, const char* name, bool& field) {
  return item->read_attribute(name, field, &value_c::as_bool);
}

}  // namespace

bool z_connect_data_c::to_string(utl_stream_c& out, bool always_write_streams) const {
  ZKTR_ENTRY("z_connect_data_c::to_string");
  auto* item = new xml_item_c("ConnDt");
  xml_tree_c tree(item, true);
  bool ok = item->set_attribute("Prod", static_cast<unsigned int>(prod)) &&
            item->set_attribute("CfgId", static_cast<unsigned int>(cfg_id)) &&
            item->set_attribute("HstId", static_cast<unsigned long long>(host_id)) &&
            item->set_attribute("FrmId", static_cast<unsigned long long>(from_id)) &&
            item->set_attribute("Force", force) && item->set_attribute("Resp", response.c_str()) &&
            item->set_attribute("HaTime", static_cast<unsigned int>(ha_time)) &&
            item->set_attribute("SBPIdx", static_cast<unsigned long long>(sbp_index));
  // The cipher settings travel only when SSL is on, and from_string looks for them only then.
  if (ok && enable_ssl)
    ok = item->set_attribute("EnableSSL", enable_ssl) &&
         item->set_attribute("SSLCiphersUsrConfig", ssl_ciphers_user_config) &&
         item->set_attribute("SSLCiphers", ssl_ciphers.c_str());
  if (ok) ok = item->set_attribute("MultiStreams", multi_streams);
  // A missing count reads back as 1, so it can be left out for a single stream unless the caller
  // asks for it with always_write_streams.
  if (ok && (multi_streams || always_write_streams))
    ok = item->set_attribute("NumberofStreams", static_cast<unsigned int>(number_of_streams));
  // A zero type, signature or client port is not written; from_string gives 0 for a missing one,
  // so the value survives the trip.
  if (ok && nat_conn_type) ok = item->set_attribute("NatConnType", static_cast<unsigned int>(nat_conn_type));
  if (ok && nat_conn_signature)
    ok = item->set_attribute("NatConnSignature", static_cast<unsigned int>(nat_conn_signature));
  if (ok && nat_client_ip.is_not_empty()) ok = item->set_attribute("NatConnClientIP", nat_client_ip.c_str());
  if (ok && nat_client_port)
    ok = item->set_attribute("NatConnClientPort", static_cast<unsigned short>(nat_client_port));
  if (ok)
    ok = item->set_attribute("RemoteIP", static_cast<unsigned int>(remote_ip)) &&
         item->set_attribute("RemotePort", static_cast<unsigned short>(remote_port));
  if (ok && engine_auth) ok = item->set_attribute("EngineAuth", engine_auth);
  if (!ok) return false;
  // The caller's stream is emptied only after the whole element was built, so on failure it still
  // holds what it held before.
  out.truncate(0);
  tree.save_to_stream(out, true);
  return true;
}

bool z_connect_data_c::from_string(const char* text) {
  ZKTR_ENTRY("z_connect_data_c::from_string");
  xml_tree_c tree;
  if (!text || !tree.load_from_str(text)) return false;
  xml_item_c* item = tree.root();
  if (!item) return false;
  // "Prod" may arrive as -1 or as its unsigned form.
  if (!item->read_attribute("Prod", prod, &value_c::as_int64)) return false;
  // The chain stops at the first missing attribute. Fields read before it are already overwritten,
  // so after false the object is a mix of old and new values.
  if (!connect_read_number(item, "CfgId", cfg_id) || !connect_read_number(item, "HstId", host_id) ||
      !connect_read_number(item, "FrmId", from_id) || !connect_read_bool(item, "Force", force) ||
      !connect_read_text(item, "Resp", response) || !connect_read_number(item, "HaTime", ha_time))
    return false;
  // A text without this index is still accepted with 0; the trace gives cfg_id, which has been
  // read by now.
  if (!connect_read_number(item, "SBPIdx", sbp_index)) {
    sbp_index = 0;
    ZKTR_PRINT(TR_DEBUG, "Version mismatch: scenario [%u] coudn't participate in CS HA properly\n",
               cfg_id);
  }
  if (!connect_read_bool(item, "MultiStreams", multi_streams)) multi_streams = false;
  if (!connect_read_number(item, "NumberofStreams", number_of_streams)) number_of_streams = 1;
  if (!connect_read_bool(item, "EnableSSL", enable_ssl)) enable_ssl = false;
  // With SSL off, both cipher fields keep whatever they held before the call.
  if (enable_ssl) {
    connect_read_text(item, "SSLCiphers", ssl_ciphers);
    if (!connect_read_bool(item, "SSLCiphersUsrConfig", ssl_ciphers_user_config)) ssl_ciphers_user_config = false;
  }
  if (!connect_read_number(item, "NatConnType", nat_conn_type)) nat_conn_type = 0;
  if (!connect_read_number(item, "NatConnSignature", nat_conn_signature)) nat_conn_signature = 0;
  // The result is not looked at: without the attribute the address keeps its earlier value, unlike
  // the numbers around it, which are set to 0.
  connect_read_text(item, "NatConnClientIP", nat_client_ip);
  if (!connect_read_number(item, "NatConnClientPort", nat_client_port)) nat_client_port = 0;
  if (!connect_read_number(item, "RemoteIP", remote_ip)) remote_ip = 0;
  if (!connect_read_number(item, "RemotePort", remote_port)) remote_port = 0;
  if (!connect_read_bool(item, "EngineAuth", engine_auth)) engine_auth = false;
  return true;
}
