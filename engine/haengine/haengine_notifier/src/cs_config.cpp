/*
 * Delivers a message straight to a host named in an XML address file, besides handing it to the
 * three-argument notify. The five-argument notify loads the list through read_cs_config_info,
 * which finds the file and leaves the extraction to cs_config_info_from_xml.
 * send_notify_msg_directly then walks the list in file order and stops at the first host that
 * accepts, with send_one handling a single address. A failure on this path is only logged.
 */
#include <strings.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "haengine_notifier/notifier.h"
#include "platform/wall_clock.h"
#include "scenario_conf/host_index.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_receiver.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// The highest byte comes first: 3232235777 becomes 192.168.1.1.
std::string address_text(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) +
         "." + std::to_string(ip & 0xFF);
}

// A missing attribute reads as empty text, which the parser below turns into 0 or false, so
// strtoull and strcasecmp never get a null.
const char* attribute(xml_item_c* item, const char* name) {
  const char* t = item->attribute_text(name);
  return t ? t : "";
}

// One address: over the existing sender first, else over a fresh management connection.
bool send_one(const notifier_c::host_ip_s& to, z_command_c& command, z_receiver_c* existing) {
  ZKTR_ENTRY("send_one");
  // A failure here is not final: the same command is tried again below on a connection of its own.
  if (existing) {
    z_command_c answer;
    if (existing->send_command_sync(command, &answer) == zknet_ok) return true;
  }
  const std::string where = address_text(to.ip);
  mng_comm_send_c sender;
  bool sent = sender.connect_to(to.ip, to.port) == zknet_ok;
  if (sent) {
    z_command_c answer;
    sent = sender.send_command_sync(command, &answer) == zknet_ok;
  }
  // Closed after success and failure alike, since this connection serves one command only.
  if (sender.duplex()) sender.duplex()->disconnect();
  if (!sent) ZKTR_PRINT(TR_ERROR, "Failed to send event to %s:[%u]\n", where.c_str(), static_cast<unsigned>(to.port));
  return sent;
}

}  // namespace

// Appends to out without clearing it, and only once the text has parsed and the root has a first
// child, so a false return leaves out as it was.
bool notifier_c::cs_config_info_from_xml(const char* xml, std::vector<host_ip_s>& out) {
  ZKTR_ENTRY("notifier_c::cs_config_info_from_xml");
  xml_tree_ct<xml_item_c> tree;
  if (!xml || !tree.load_from_str(xml)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to load cs config information from xml.\n");
    return false;
  }
  xml_item_c* root = tree.root();
  if (!root) {
    ZKTR_PRINT(TR_DEBUG, "Unable to load root node from xml.\n");
    return false;
  }
  auto* list = static_cast<xml_item_c*>(root->first_child());
  if (!list) {
    ZKTR_PRINT(TR_DEBUG, "Unable to load cs ip list node from xml.\n");
    return false;
  }
  // Entries are taken by position, whatever their element name. IP is one decimal number, not
  // dotted text.
  for (auto* c = static_cast<xml_item_c*>(list->first_child()); c; c = static_cast<xml_item_c*>(c->next_sibling())) {
    host_ip_s h;
    h.ip = static_cast<uint32_t>(std::strtoull(attribute(c, "IP"), nullptr, 10));
    h.port = static_cast<uint16_t>(std::strtoul(attribute(c, "Port"), nullptr, 10));
    h.object_type = strcasecmp(attribute(c, "object_type"), "True") == 0;
    out.push_back(h);
  }
  return true;
}

bool notifier_c::read_cs_config_info(std::vector<host_ip_s>& out) {
  ZKTR_ENTRY("notifier_c::read_cs_config_info");
  // The port picks the directory: with no setting the file is looked for under config_25000.
  cfg_value_c* v = cfg_find_value("Port", nullptr);
  const unsigned port = v ? v->as_ushort() : 25000;
  const std::string path =
      notif_policy_n::program_dir() + "/config_" + std::to_string(port) + "/control_service_config.xml";
  std::ifstream in(path, std::ios::binary);
  xml_tree_ct<xml_item_c> tree;
  std::stringstream text;
  if (in) text << in.rdbuf();
  // Bounded: the file is a short list of addresses.
  if (!in || text.str().size() > (1u << 20) || !tree.load_from_str(text.str().c_str())) {
    ZKTR_PRINT(TR_DEBUG, "Unable to load cs config information from file %s.\n", path.c_str());
    return false;
  }
  // The load above only checks that the text parses; this call parses it again to take the
  // addresses out.
  if (!cs_config_info_from_xml(text.str().c_str(), out)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to convert cs config information from file %s.\n", path.c_str());
    return false;
  }
  return true;
}

// True means that one host took the message; the hosts after it are not tried. An empty list gives
// false.
bool notifier_c::send_notify_msg_directly(const std::vector<host_ip_s>& list, int32_t scenario_id,
                                          uint64_t host_index, const std::string& host_name,
                                          const message_c& message, z_receiver_c* existing) {
  ZKTR_ENTRY("notifier_c::send_notify_msg_directly");
  ZKTR_PRINT(TR_DEBUG, "Host %s sending message: %s\n", host_name.c_str(), message.text());
  for (const host_ip_s& to : list) {
    // Message and command are built anew for each address, each command with its own sequence
    // number. The letter after the id is the id's first character: 'E' for ER00566, 'I' when the
    // id is empty.
    notif_message_c m(plat::wall_time_s(), static_cast<uint32_t>(scenario_id), host_index, message.id(),
                      message.id()[0] ? message.id()[0] : 'I', message.text(), 0);
    m.set_recipient(notif_group_host_index);
    m.set_host_name(host_name);
    z_command_c command(z_cmd::notification, 'R', host_index_n::manager);
    command.set_id(utl_n::sequential_number());
    m.to_z(*command.data());
    const std::string where = address_text(to.ip);
    if (send_one(to, command, existing)) {
      ZKTR_PRINT(TR_DEBUG, "Successfully send message to %s:%d.\n", where.c_str(), static_cast<int>(to.port));
      return true;
    }
    ZKTR_PRINT(TR_DEBUG, "Unable to send message to %s:%d.\n", where.c_str(), static_cast<int>(to.port));
  }
  ZKTR_PRINT(TR_ERROR, "Unable to send message\n");
  return false;
}

void notifier_c::notify(scenario_conf_c* conf, int32_t scenario_id, uint64_t host_index, const message_c& message,
                        bool direct) {
  ZKTR_ENTRY("notifier_c::notify");
  if (direct) {
    std::vector<host_ip_s> list;
    if (!read_cs_config_info(list)) ZKTR_PRINT(TR_ERROR, "Failed to load control service info.\n");
    // The host name comes from conf, so without conf the direct send is skipped.
    if (!list.empty() && conf) {
      std::string host;
      notif_policy_n::host_value(*conf, host_row::host, host_index, false, &host);
      send_notify_msg_directly(list, scenario_id, host_index, host, message, nullptr);
    }
  }
  // Reached whether or not the direct send worked, as its result is not looked at.
  notify(scenario_id, host_index, message);
}
