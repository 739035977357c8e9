// "p2v_Autodiscovery": a virtualization platform's inventory or storages
// browsed before a full-system scenario exists. What the platform lists is
// hostile input: every text reaches the management side through the XML
// writer, the walk is bounded in depth and size, and a request's
// credentials go only to the platform connection and the stored log-ins.
#include <memory>
#include <string>

#include "application_services/log_in_info.h"
#include "application_services/p2v_util.h"
#include "exec_util.h"
#include "executor/rep_comm_exec.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "system_wrappers/os_info.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "virtual_platform/unified_virtual.h"
#include "virtual_platform/virtual_platform_factory.h"

namespace rep_comm_exec_n {
namespace {

// These values are also the positions in the name table of platform_type_of, and they go to the
// platform factory. Changing one means changing the table's order too.
constexpr int32_t hyperv = 0, esx = 1, vsphere = 2, xen = 3, ec2 = 4;
// A platform's answer is never walked deeper nor written larger than this.
constexpr int max_depth = 32;
// Counts for a whole walk, not for one level.
constexpr size_t max_elements = 100000;

// The configuration's "VirtualPlatformType" names, case counting; -1 for none.
int32_t platform_type_of(const std::string& name) {
  // The position is the type: "vSphere" gives 2, while "vsphere" matches nothing and gives -1.
  static const char* const names[] = {"HyperV", "Esx", "vSphere", "Xen", "EC2"};
  for (int32_t i = 0; i < 5; ++i)
    if (name == names[i]) return i;
  return -1;
}

std::string narrow(const std::u16string& s) { return plat::utf16_to_utf8(s); }

// Null equals nothing, not even another null.
bool same_ignoring_case(const char* a, const char* b) {
  if (!a || !b) return false;
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  // The loop ends at the shorter text, so this tells "Data" from "Datacenter". Both must have
  // ended.
  return *a == *b;
}

// Only these four spellings count as true; anything else, an empty value included, is false.
bool is_true(const virtualization::property_value& v) {
  return v.wide == u"true" || v.wide == u"True" || v.wide == u"TRUE" || v.wide == u"1";
}

// Fills both fields on every road out. When the request fails, AutodiscoveryTree holds a message
// for the user or nothing instead of a tree.
void answer(z_command_c& out, const std::string& tree, bool result) {
  out.data()->add_generic_value("AutodiscoveryTree", tree.c_str());
  out.data()->add_generic_value("Result", result);
}

// Takes over root: it goes with the local tree at the end, so the caller must not use or delete it
// afterwards.
std::string text_of(xml_item_c* root) {
  xml_tree_c tree(root);
  utl_stream_c text;
  tree.save_to_stream(text, false);
  return std::string(text.c_str(), text.length());
}

// This host's service runs.
bool service_runs(const char* name) {
  plat::scm::service_status_s status;
  // A service whose state cannot be read counts as not running.
  return plat::scm::query_service_status(name, &status) && status.current_state == plat::scm::SERVICE_RUNNING;
}

void set_attribute(xml_item_c* item, const std::u16string& name, const virtualization::property_value& value) {
  const std::string n = narrow(name);
  // An attribute needs a name, so a property without one is dropped.
  if (!n.empty()) item->set_attribute(n.c_str(), narrow(value.wide).c_str());
}

// How much of the walk is left.
struct budget_s {
  // Goes down on entering a level and back up on leaving it, so it limits nesting and not the
  // number of branches.
  int depth = max_depth;
  // Only goes down. One budget is shared by the whole recursion, so a large branch leaves less for
  // those after it.
  size_t elements = max_elements;
};

// Lists the objects at path and adds a db_pool for each named one, going down into those with
// children. False means that nothing was listed or the depth ran out. The recursive calls ignore
// it, so a branch that fails is left out while its siblings stay.
bool add_objects(virtualization::virtual_platform_impl_c& platform, int32_t kind, const std::u16string& path,
                 xml_item_c* parent, const std::u16string& filter, budget_s& budget) {
  ZKTR_ENTRY("rep_comm_exec_n::_add_platform_objects");
  if (budget.depth <= 0) {
    ZKTR_PRINT(TR_WARNING, "The platform's inventory is nested deeper than %d levels: the rest is left out\n",
               max_depth);
    return false;
  }
  virtualization::object_property_tree objects;
  // Returns before depth is lowered, which keeps the count balanced.
  if (!platform.get_obj_list(kind, path, objects, filter) || objects.empty()) return false;
  const bool vsphere_server = platform.get_platform_type() == vsphere;
  --budget.depth;
  for (const auto& [name, properties] : objects) {
    if (name.empty()) continue;
    // Leaves the loop and not the function, so that depth is still restored below. What was added
    // so far is kept.
    if (budget.elements == 0) break;
    --budget.elements;
    auto* pool = new xml_item_c("db_pool");
    std::u16string id, type;
    for (const auto& [property, value] : properties) {
      if (property == u"has_child" && is_true(value)) {
        // The path grows with the level: "vm" below "DC1" is asked as "DC1/vm". At the top, and
        // for kind 2 at any level, the name alone is used.
        const std::u16string child = kind == 2 || path.empty() ? name : path + u"/" + name;
        add_objects(platform, kind, child, pool, filter, budget);
      }
      // Kept until the loop is over, as type and id may come in either order.
      if (property == u"id") id = value.wide;
      if (property == u"type") type = value.wide;
      set_attribute(pool, property, value);
    }
    // A vSphere compute resource gets a second listing below it, of kind 2 and asked by its id
    // instead of its path.
    if (vsphere_server && (type == u"ComputeResource" || type == u"ClusterComputeResource"))
      add_objects(platform, 2, id, pool, filter, budget);
    // The pool is attached only after its children are in place. One that the tree does not take
    // has no owner and is deleted here.
    if (!xml_tree_attach(pool, parent)) delete pool;
  }
  ++budget.depth;
  return true;
}

// Copies what is below first, not first itself, to parent. At depth 0 the rest is left out.
void copy_pools(xml_item_c* first, xml_item_c* parent, int depth) {
  if (depth <= 0) return;
  for (xml_item_c* c = first ? first->first_child_item() : nullptr; c; c = c->next_sibling_item()) {
    auto* copy = new xml_item_c("db_pool");
    // Other attributes are dropped, and one that the source lacks is not written as empty.
    for (const char* kept : {"name", "type", "id", "has_child"})
      if (const char* v = c->attribute_text(kept)) copy->set_attribute(kept, v);
    copy_pools(c, copy, depth - 1);
    if (!xml_tree_attach(copy, parent)) delete copy;
  }
}

// Looks for Datacenter elements and takes out the first child of each, moving that child's
// children up. A Datacenter whose first child "host" holds C1 and C2 ends up holding C1 and C2
// itself, after its other children. The search does not go on below a Datacenter.
void lift(xml_item_c* element, int depth) {
  if (depth <= 0) return;
  for (xml_item_c* c = element->first_child_item(); c; c = c->next_sibling_item()) {
    if (!same_ignoring_case(c->attribute_text("type"), "Datacenter")) {
      lift(c, depth - 1);
      continue;
    }
    xml_item_c* first = c->first_child_item();
    // An empty Datacenter stays as it is.
    if (!first) continue;
    // The copies have to be made first, because they are read from the element that the next step
    // removes. A first child without children is just removed.
    if (first->first_child_item()) copy_pools(first, c, max_depth);
    xml_tree_remove(first);
  }
}

// The host's physical NetBIOS name.
std::string host_name() { return narrow(win32::get_computer_name_ex(4)); }

}  // namespace

// Starts a fresh budget, so the limits hold for one call from outside and are not carried over to
// the next.
bool _add_platform_objects(virtualization::virtual_platform_impl_c& platform, int32_t kind, const std::u16string& path,
                           xml_item_c* parent, const std::u16string& filter) {
  budget_s budget;
  return add_objects(platform, kind, path, parent, filter, budget);
}

void _copy_pool_elements(xml_item_c* first, xml_item_c* parent) { copy_pools(first, parent, max_depth); }

void _lift_datacenter_folders(xml_item_c* element) {
  if (element) lift(element, max_depth);
}

// Connects to the platform, checks that it can be used from this host, then writes either its
// inventory or its storages as XML. Every return is preceded by an answer. Credentials are looked
// up before connecting and saved only after a browse that worked.
bool _p2v_autodiscovery(z_command_c& request, z_command_c& out) {
  ZKTR_ENTRY("rep_comm_exec_n::_p2v_autodiscovery");
  z_data_c& data = *request.data();
  std::string address, server, user, password, type_name, position, account, instance, region;
  get_text(data, "IP", &address);
  get_text(data, "platform_name", &server);
  get_text(data, "user_name", &user);
  get_text(data, "db_password", &password);
  get_text(data, "platform_type", &type_name);
  get_text(data, "position", &position);
  get_text(data, "platform_cloud_account", &account);
  get_text(data, "platform_cloud_instance", &instance);
  get_text(data, "platform_cloud_region", &region);
  unsigned int port = 0;
  data.get_generic_value("platform_port", port);
  // Keeps the low 16 bits, so 65979 becomes 443. The stored log-ins are looked up and saved under
  // this reduced port.
  port &= 0xFFFF;
  int info_type = 0;
  data.get_generic_value("info_type", info_type);
  bool ssl = false;
  data.get_generic_value("platform_use_ssl", ssl);
  const int32_t type = platform_type_of(type_name);
  const std::string port_text = std::to_string(port);
  // Either field is enough. The stored log-in is then not consulted, even if the other field is
  // empty.
  const bool given = !user.empty() || !password.empty();
  // An unknown type, -1, passes this test too, which is why the lookup below also asks for type >=
  // 0.
  const bool stores_log_ins = type != hyperv && type != ec2;

  std::string connect_user = user, connect_password = password;
  if (!given && stores_log_ins && type >= 0) {
    log_in_info_c store;
    // An entry without a port is stored again with this one.
    if (!store.find_entry_with_port(server.c_str(), port_text.c_str(), connect_user, connect_password))
      ZKTR_PRINT(TR_ERROR, "Failed to fetch user credential from virtual_server_log_in file for Host:%s, Port:%s.\n",
                 server.c_str(), port_text.c_str());
  }
  if (type < 0) {
    answer(out, "", false);
    return false;
  }
  virtual_platform_conn_s conn;
  conn.server = plat::utf8_to_utf16(server);
  conn.user = plat::utf8_to_utf16(connect_user);
  conn.password = plat::utf8_to_utf16(connect_password);
  conn.port = port;
  conn.ssl = ssl;
  // The domain prefix is taken off for the connection only; the log-in is saved under the name as
  // it was sent.
  if (type == esx) {
    utl_stream_c full, bare;
    full << connect_user.c_str();
    p2v_util_c::strip_domain_prefix(full, bare);
    conn.user = plat::utf8_to_utf16(std::string(bare.c_str(), bare.length()));
  } else if (type == ec2) {
    // For EC2 the three connection fields carry other values: instance as server, account as user
    // and region as password. The request's own server, user and password are not used to connect.
    conn.server = plat::utf8_to_utf16(instance);
    conn.user = plat::utf8_to_utf16(account);
    conn.password = plat::utf8_to_utf16(region);
  }
  std::unique_ptr<virtualization::virtual_platform_impl_c> platform(CreateVirtualPlatform(type, conn));
  if (!platform) {
    answer(out, "", false);
    return false;
  }
  message_c unreachable("ER02176");
  unreachable << server.c_str();
  // 1 is answered as unreachable and 2 as lacking credentials. Other values go on to the checks
  // below.
  const int32_t status = platform->get_error_code();
  if (status == 1) {
    answer(out, unreachable.text(), false);
    return false;
  }
  if (status == 2) {
    // Returned as a success with this word in place of a tree, so the requester can tell it from a
    // failure and ask for a log-in. Nothing is saved on this road.
    answer(out, "NEED_CREDENTIAL", true);
    return true;
  }
  // An older system on this host is refused, and the message names this host and not the
  // platform's server.
  if (sys_info_n::os_ver() < 15) {
    message_c old("ER02163");
    old << host_name().c_str();
    answer(out, old.text(), false);
    return false;
  }
  // The server answered, but as another type than the one asked for. The requester gets the same
  // message as for an unreachable server.
  if ((type == esx || type == vsphere) && platform->get_platform_type() != type) {
    answer(out, unreachable.text(), false);
    return false;
  }
  if (type == esx || type == vsphere || type == xen) {
    // The service is looked for on this host, not on the platform's server, and the browse is
    // refused when it is not running.
    if (!service_runs(type == xen ? "xensvc" : "VMTools")) {
      ZKTR_PRINT(TR_ERROR, "VM Tool service is not started\n");
      message_c tools("ER02164");
      tools << (type == xen ? "Citrix" : "VMWare") << host_name().c_str();
      answer(out, tools.text(), false);
      return false;
    }
  }
  const std::u16string filter = plat::utf8_to_utf16(address);
  std::u16string host_system;
  if (type == vsphere) host_system = platform->get_host_system_id(filter);

  bool result = false;
  std::string tree;
  // Owned by hand until text_of takes it; the roads that do not reach text_of delete it.
  auto* root = new xml_item_c("db_root");
  root->set_attribute("name", server.c_str());
  // 1 asks for the inventory and 2 for the storages. Any other value ends with an empty tree and a
  // false result.
  if (info_type == 1) {
    if (type == xen) {
      root->set_attribute("id", "");
      root->set_attribute("type", "Host");
    } else if (type == esx) {
      root->set_attribute("id", "ha-compute-res");
      root->set_attribute("type", "ComputeResource");
    } else if (type == vsphere) {
      root->set_attribute("id", server.c_str());
      root->set_attribute("type", "vSphere");
      root->set_attribute("va_host_system_id", narrow(host_system).c_str());
    }
    // vSphere is walked from kind 1 with the address as filter, and its datacenter folders are
    // then lifted out. The others are listed directly as kind 2, without a filter.
    if (type == vsphere) {
      _add_platform_objects(*platform, 1, u"", root, filter);
      _lift_datacenter_folders(root);
    } else {
      _add_platform_objects(*platform, 2, u"", root, u"");
    }
    tree = text_of(root);
    // The walk's own result is not looked at: a platform that lists nothing still gives a tree
    // with only the root, and counts as a success.
    result = true;
  } else if (info_type == 2) {
    root->set_attribute("type", "Host");
    root->set_attribute("id", server.c_str());
    const bool vmware = type == esx || type == vsphere;
    virtualization::object_property_tree storages;
    // Only ESX and vSphere are asked at a position and with the filter; the others are asked for
    // their whole list. Unlike the inventory, a listing that fails here makes the request fail.
    if (platform->get_obj_list(3, vmware ? plat::utf8_to_utf16(position) : u"", storages, vmware ? filter : u"")) {
      size_t left = max_elements;
      for (const auto& [name, properties] : storages) {
        if (name.empty() || left-- == 0) continue;
        auto* storage = new xml_item_c("db_storage");
        for (const auto& [property, value] : properties) set_attribute(storage, property, value);
        if (!xml_tree_attach(storage, root)) delete storage;
      }
      tree = text_of(root);
      result = true;
    } else {
      delete root;
    }
  } else {
    delete root;
  }
  // Saves only what the request itself brought, and only after it has worked, so a mistyped
  // password does not replace a stored one.
  if (result && stores_log_ins && given)
    log_in_info_c::save_password(server.c_str(), port_text.c_str(), user.c_str(), password.c_str());
  answer(out, tree, result);
  return result;
}

}  // namespace rep_comm_exec_n
