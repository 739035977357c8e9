// The shared-disk commands and the disk topology survey. Their documents come
// from a management peer: the decoded size is bounded by the encoded one, the
// XML reader's own limits apply, and disk identifiers and paths are only
// compared and looked up among this host's disks, never opened by name.
#include <strings.h>

#include <string>
#include <vector>

#include "exec_util.h"
#include "executor/rep_comm_exec.h"
#include "platform/accounts.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/digest.h"
#include "utl/storage_info.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "utl/xml_document.h"

namespace rep_comm_exec_n {
namespace {

bool host_name(std::string* name) {
  return plat::get_computer_name_ex(plat::ComputerNamePhysicalNetBIOS, name) && !name->empty();
}

// "broadcast_param" decoded in place (what lies outside the alphabet is
// dropped, so the text is never longer than the encoded one); false when it
// is missing.
bool broadcast_param(z_command_c& request, std::string* decoded, bool* present = nullptr) {
  utl_stream_c text;
  const bool found = request.data()->get_generic_value("broadcast_param", text);
  if (present) *present = found;
  if (!found) return false;
  base64_c::decode(text);
  decoded->assign(text.c_str());
  return true;
}

// The first element of that name in the item's subtree, the item itself first, depth first.
xml_item_c* first_named(xml_item_c* item, const char* name) {
  if (!item) return nullptr;
  if (item->name_equals(name)) return item;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
    if (xml_item_c* found = first_named(c, name)) return found;
  return nullptr;
}

// Each step of a "/"-separated path searched within the previous step's element.
xml_item_c* item_by_path(const xml_tree_c& tree, const std::vector<const char*>& steps) {
  xml_item_c* at = tree.root();
  for (const char* s : steps) at = first_named(at, s);
  return at;
}

bool names_host(const xml_item_c* item, const std::string& host) {
  const char* name = item->attribute_text("name");
  return name && strcasecmp(name, host.c_str()) == 0;
}

bool load(xml_tree_c& tree, const std::string& text) {
  return !text.empty() && tree.load_from_str(text.c_str(), xml_declared(text.c_str()), false) && tree.root();
}

}  // namespace

bool _find_topology_group_id(const char* text, const char* node_name, std::string* id) {
  ZKTR_ENTRY("rep_comm_exec_n::_find_topology_group_id");
  xml_tree_c doc;
  if (!text || !node_name || !load(doc, text)) return false;
  xml_item_c* groups = item_by_path(doc, {"topology", "groups"});
  if (!groups) return false;
  for (xml_item_c* g = groups->first_child_item(); g; g = g->next_sibling_item()) {
    for (xml_item_c* m = g->first_child_item(); m; m = m->next_sibling_item()) {
      if (!names_host(m, node_name)) continue;
      // The first member naming this host decides, with or without an id.
      const char* value = g->attribute_text("id");
      if (!value || !*value) return false;
      *id = value;
      return true;
    }
  }
  return false;
}

namespace {

// The disk identifier of this host's group, when the broadcast names it.
bool group_disk(z_command_c& request, std::string* decoded, std::string* id) {
  std::string host;
  if (!host_name(&host)) return false;
  return broadcast_param(request, decoded) && _find_topology_group_id(decoded->c_str(), host.c_str(), id);
}

}  // namespace

bool _attach_disk(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_attach_disk");
  std::string decoded, id;
  if (group_disk(request, &decoded, &id) && file_system_info_n::attach_cluster_disk(id.c_str(), true) == 0) {
    ZKTR_PRINT(TR_DEBUG, "Successfully attach disk %s\n", id.c_str());
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Failed to attach disk %s\n", decoded.c_str());
  return false;
}

bool _detach_disk(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_detach_disk");
  std::string decoded, id;
  if (group_disk(request, &decoded, &id)) return file_system_info_n::attach_cluster_disk(id.c_str(), false) == 0;
  ZKTR_PRINT(TR_ERROR, "invalid  deatch disk %s\n", decoded.c_str());
  return false;
}

bool _offline_disk(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_offline_disk");
  std::string host, decoded;
  xml_tree_c doc;
  if (host_name(&host) && broadcast_param(request, &decoded) && load(doc, decoded)) {
    xml_item_c* list = item_by_path(doc, {"broadcast", "to_offline"});
    for (xml_item_c* c = list ? list->first_child_item() : nullptr; c; c = c->next_sibling_item()) {
      if (!names_host(c, host)) continue;
      // Only the first entry naming this host is acted on.
      const char* id = c->attribute_text("disk_id");
      if (id && file_system_info_n::offline_disk(id) == 0) {
        ZKTR_PRINT(TR_DEBUG, "successfully bring disk offline %s\n", id);
        return true;
      }
      break;
    }
  }
  ZKTR_PRINT(TR_ERROR, "invalid broadcast param for offline-disk %s\n", decoded.c_str());
  return false;
}

bool _get_disk_topology(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_disk_topology");
  std::string decoded, host;
  bool present = false;
  const bool decodes = broadcast_param(request, &decoded, &present);
  if (!present) ZKTR_PRINT(TR_ERROR, "invalid broadcast param\n");
  xml_tree_c doc;
  xml_item_c* broadcast = nullptr;
  xml_item_c* lookup = nullptr;
  if (decodes && load(doc, decoded) && host_name(&host)) {
    broadcast = first_named(doc.root(), "broadcast");
    lookup = first_named(broadcast, "lookup");
  }
  if (!lookup) {
    ZKTR_PRINT(TR_ERROR, "invalid broadcast param %s\n", decoded.c_str());
    return false;
  }
  auto* nodes = new xml_item_c("nodes");
  if (!xml_tree_attach(nodes, broadcast)) {
    delete nodes;
    return false;
  }
  auto* node = new xml_item_c("node");
  node->set_attribute("name", host.c_str());
  if (!xml_tree_attach(node, nodes)) {
    delete node;
    return false;
  }

  storage_info_n::disk_list_c disks;
  string_list_c sigs;
  for (xml_item_c* c = lookup->first_child_item(); c; c = c->next_sibling_item()) {
    const char* p = c->attribute_text("path");
    const std::string path = p ? p : "";
    if (!file_system_info_n::get_path_disks(path.c_str(), disks))
      ZKTR_PRINT(TR_WARNING, "failed to enum online disks %s\n", path.c_str());
    file_system_info_n::get_depended_disk_signatures(path.c_str(), sigs);
  }
  storage_info_n::add_offline_disks(disks);
  for (storage_info_n::disk_s* d = disks.first(); d; d = disks.next()) {
    auto* item = new xml_item_c("disk");
    d->to_xml(item);
    if (!xml_tree_attach(item, node)) delete item;
  }
  std::string joined;
  for (const char* s = sigs.first_string(); s; s = sigs.next_string()) joined += (joined.empty() ? "" : "|") + std::string(s);
  if (!joined.empty()) node->set_attribute("depended_disk_sigids", joined.c_str());
  ZKTR_PRINT(TR_DEBUG, "get the depended disk sid %s\n", joined.c_str());

  // The document goes whole under the answer's generic node (its data root,
  // which carries the message header), as the other listings do.
  utl_stream_c text;
  doc.save_to_stream(text, true);
  xml_tree_c reply;
  if (!reply.load_from_str(text.c_str(), xml_declared(text.c_str()), false) || !reply.root()) {
    ZKTR_PRINT(TR_ERROR, "invalid broadcast param %s\n", decoded.c_str());
    return false;
  }
  xml_item_c* top = reply.root();
  reply.unlink(top);
  return attach_item(*answer.data(), top);
}

}  // namespace rep_comm_exec_n
