/*
 * Builds the discovery tree of the Control Service installation as XML text, and answers whether
 * that installation exists. Both questions rest on get_cs_path, which reads Install_Dir from the
 * registry. fetch_db_info makes a root and one instance node, then hangs an optional registry
 * branch and a directory branch under the instance. Problems met on the way become error_msg nodes
 * inside the tree, so the caller finds them in the text and not in the return value. The
 * change_state value is worked out once and passed down to the branches.
 */
#include "application_discovery/zk_cs_discovery.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "application_discovery/discovery_tree.h"
#include "mtk/mix.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "scenario_conf/db_conf.h"
#include "tlog/zktr.h"
#include "utl/dir_content.h"
#include "utl/file_mode.h"
#include "utl/message.h"
#include "utl/system_text.h"

namespace {

const char* const zk_cs_instance_name = "QVKeldraneTDXManager";

void zk_cs_flag(xml_item_c* node, const char* name, bool on) {
  node->set_attribute(name, on ? mix_n::True : mix_n::False);
}

// info is taken by value because _create_xml_node may rewrite its path to the long form; the
// caller's data stays as it was. The node is attached before it is returned, so callers set the
// remaining attributes on a node already in the tree.
db_obj_c* zk_cs_append(xml_item_c* parent, zk_cs_dinfo_c info, int32_t code) {
  db_obj_c* node = zk_cs_c::_create_xml_node(&info, code, nullptr);
  xml_tree_attach(node, parent);
  return node;
}

// With no info the text itself becomes the node's name. The node is unchecked and its state fixed
// whatever the product, since there is nothing behind it to select.
void zk_cs_error(xml_item_c* parent, const char* text) {
  db_obj_c* node = zk_cs_c::_create_xml_node(nullptr, disc_tree_n::kind_error_msg, text);
  zk_cs_flag(node, "checked", false);
  zk_cs_flag(node, "change_state", false);
  xml_tree_attach(node, parent);
}

// Only a directory on a drive of the host's volume table is listed: an
// "Install_Dir" of another form would name a directory of the host itself.
bool zk_cs_on_a_volume(const std::string& dir) {
  // The length test comes first so that dir[1] exists. "C:\TDX\" goes on to the volume table,
  // while "\\host\share" and "/opt" are refused here.
  if (dir.size() < 2 || !std::isalpha(static_cast<unsigned char>(dir[0])) || dir[1] != ':') return false;
  std::string host;
  return plat::map_engine_path(dir, &host, false);
}

// The lock argument is written to change_state as it is, so true leaves the node changeable and
// false fixes it.
void zk_cs_registry_branch(xml_item_c* instance, bool lock) {
  db_obj_c* reg = zk_cs_append(instance, zk_cs_dinfo_c("cs_reg_root", "", 6), disc_tree_n::kind_db_root);
  zk_cs_flag(reg, "visible", true);
  zk_cs_flag(reg, "checked", true);
  reg->set_attribute("path_type", "reg_key");
  zk_cs_flag(reg, "change_state", lock);
  plat::hkey_t key = nullptr;
  // The key is opened only to learn whether it can be read, and closed again at once. The tree
  // carries its path, not its contents.
  const uint32_t rc = zk_cs_discovery_c::_reg_open_key_ex(plat::HKEY_LOCAL_MACHINE, zk_cs_c::data_key, plat::KEY_READ,
                                                          &key);
  if (rc == 0) {
    plat::reg_close_key(key);
    const std::string path = std::string("HKEY_LOCAL_MACHINE\\") + zk_cs_c::data_key;
    db_obj_c* data = zk_cs_append(reg, zk_cs_dinfo_c("cs_sbp_idx", path.c_str(), 6), disc_tree_n::kind_node);
    // The data key is checked but hidden: it goes with the visible cs_reg_root node above it and
    // is not offered on its own.
    zk_cs_flag(data, "visible", false);
    zk_cs_flag(data, "checked", true);
    data->set_attribute("path_type", "reg_key");
    zk_cs_flag(data, "change_state", lock);
    return;
  }
  // rc is the result of the second, 32-bit attempt, so the message names the reason that one
  // failed. The cs_reg_root node stays in the tree with the error below it.
  message_c m("ER02026");
  m << system_text(rc).c_str();
  zk_cs_error(reg, m.text());
}

// dir must already end in a separator, because folder and file names are appended directly:
// "C:\TDX\" and "reports" give "C:\TDX\reports".
void zk_cs_directory(xml_item_c* instance, const std::string& dir, bool lock) {
  ZKTR_ENTRY("zk_cs_discovery_c::fetch_db_info");
  db_obj_c* root = zk_cs_append(instance, zk_cs_dinfo_c("cs_dir_root", dir.c_str(), 2), disc_tree_n::kind_db_root);
  zk_cs_flag(root, "visible", true);
  zk_cs_flag(root, "checked", true);
  root->set_attribute("path_type", "dir");
  zk_cs_flag(root, "change_state", lock);
  const struct {
    const char* name;
    const char* folder;
  } folders[] = {{"Scenarios", "vq_scenarios"}, {"Templates", "vq_templates"}, {"Reports", "reports"}};
  // The three folders are added without looking at the disk, so they appear even when they do not
  // exist or the listing below fails.
  for (const auto& f : folders) {
    db_obj_c* node = zk_cs_append(root, zk_cs_dinfo_c(f.name, (dir + f.folder).c_str(), 5), disc_tree_n::kind_node);
    const bool templates = std::strcmp(f.name, "Templates") == 0;
    // Both attributes end up True for each folder; only the order in which they are written
    // differs for Templates.
    zk_cs_flag(node, templates ? "checked" : "visible", true);
    zk_cs_flag(node, templates ? "visible" : "checked", true);
    node->set_attribute("path_type", "sub_dir");
    zk_cs_flag(node, "change_state", lock);
  }
  dir_content_c listing(nullptr);
  // A directory that cannot be listed adds no error node; the branch then holds just the three
  // folders.
  if (!listing.init(dir.c_str(), false, "*")) return;
  file_prop_data_s entry;
  while (listing.next_entry(entry, false)) {
    const char* name = entry.name.c_str();
    // Only files directly in the directory are offered; subdirectories are passed over, not
    // descended into.
    if (entry.mode.is_dir() || dir_content_c::_if_dots_dirs(name) || !zk_cs_c::is_offered_file(name)) continue;
    // A host name that is no UTF-8 text would make the whole tree unreadable.
    if (plat::utf16_to_utf8(plat::utf8_to_utf16(name)) != name) {
      ZKTR_PRINT(TR_WARNING, "A file name of %zu bytes in %s is no UTF-8 text: not offered\n", std::strlen(name),
                 dir.c_str());
      continue;
    }
    db_obj_c* file = zk_cs_append(root, zk_cs_dinfo_c(name, (dir + name).c_str(), 3), disc_tree_n::kind_node);
    // _create_xml_node has no kind code that yields "file", so the type is replaced after the node
    // is made.
    file->set_attribute("type", "file");
    zk_cs_flag(file, "checked", true);
    file->set_attribute("path_type", "file");
    zk_cs_flag(file, "change_state", lock);
    zk_cs_flag(file, "visible", true);
  }
}

}  // namespace

// Tries the key with the access asked for, then once more in the 32-bit registry view, where a
// 32-bit installer would have put it. Any failure of the first attempt leads to the second, whose
// code is the one returned. On 0 the caller must close the key.
uint32_t zk_cs_discovery_c::_reg_open_key_ex(plat::hkey_t root, const char* sub_key, uint32_t access,
                                             plat::hkey_t* key) {
  const std::u16string sub = plat::utf8_to_utf16(sub_key ? sub_key : "");
  uint32_t rc = plat::reg_open_key(root, sub.c_str(), access, key);
  if (rc != 0) rc = plat::reg_open_key(root, sub.c_str(), access | plat::KEY_WOW64_32KEY, key);
  return rc;
}

// On failure path comes back empty, not with its earlier text, and the registry code is left as
// the last error.
bool zk_cs_c::get_cs_path(utl_stream_c& path) {
  ZKTR_ENTRY("zk_cs_c::get_cs_path");
  // One unit beyond what the value may fill, so the text always ends.
  std::vector<char16_t> buffer(install_dir_units + 1, u'\0');
  plat::hkey_t key = nullptr;
  uint32_t rc = zk_cs_discovery_c::_reg_open_key_ex(plat::HKEY_LOCAL_MACHINE, manager_key, plat::KEY_QUERY_VALUE, &key);
  if (rc == 0) {
    // The size counts bytes, two for each UTF-16 unit, and leaves out the extra unit kept for the
    // terminator.
    uint32_t type = 0, size = install_dir_units * 2;
    rc = plat::reg_query_value(key, u"Install_Dir", &type, buffer.data(), &size);
    if (rc == 0 && type != plat::REG_SZ && type != plat::REG_EXPAND_SZ) rc = plat::ERROR_INVALID_DATA;
    // A registry string may be stored without its terminator, so one is set where the data ends:
    // 20 bytes read put it at index 10. The min keeps the index inside the buffer.
    if (rc == 0) buffer[std::min<size_t>(size / 2, install_dir_units)] = u'\0';
    plat::reg_close_key(key);
  }
  if (rc != 0) {
    // Whatever a failed or wrongly typed read left in the buffer is wiped, so that it cannot be
    // returned as a path.
    buffer.assign(buffer.size(), u'\0');
    ZKTR_PRINT(TR_DEBUG, "Unable to read parameter from HKEY_LOCAL_MACHINE\\%s\\Install_Dir, %s\n", manager_key,
               system_text(rc).c_str());
    // Set after the trace call, so that nothing done while tracing can replace the code the caller
    // reads.
    plat::set_last_error(rc);
  }
  path.truncate(0);
  path << plat::utf16_to_utf8(std::u16string(buffer.data())).c_str();
  return rc == 0;
}

// Compares from the last dot on, ignoring case: "a.CFG" matches ".cfg", "a.cfg.bak" does not. A
// name without a dot, or a null argument, matches nothing.
bool zk_cs_c::_is_eq_extention(const char* file_name, const char* extension) {
  if (!file_name || !extension) return false;
  const char* dot = std::strrchr(file_name, '.');
  return dot && strcasecmp(dot, extension) == 0;
}

bool zk_cs_c::is_offered_file(const char* file_name) {
  return _is_eq_extention(file_name, ".config") || _is_eq_extention(file_name, ".cfg") ||
         _is_eq_extention(file_name, ".tlog");
}

// Returns a node made with new and not yet attached; the callers here pass it straight to
// xml_tree_attach. A kind code outside the switch gives the type "title". Without info only name
// and type are set.
db_obj_c* zk_cs_c::_create_xml_node(zk_cs_dinfo_c* info, int32_t kind_code, const char* name) {
  auto* node = new db_obj_c("data");
  node->set_attribute("name", info ? info->name.c_str() : (name ? name : ""));
  const char* type = "title";
  switch (kind_code) {
    case 0: type = "dbinstance"; break;
    case 1: type = "database"; break;
    case 2: type = "node"; break;
    case 17: type = "db_root"; break;
    case 19: type = "error_msg"; break;
    default: break;
  }
  node->set_attribute("type", type);
  if (!info) return node;
  // Kind 6 is a registry key, which has no long file name form. For the others a failed conversion
  // keeps the path as given.
  if (!info->path.empty() && info->kind != 6) {
    std::string path = info->path;
    if (disc_tree_n::long_path(path)) info->path = path;
  }
  if (info->kind == 6) node->set_path_raw(info->path.c_str());
  else node->set_path(info->path.c_str());
  // Only kinds 2 and 3 get a path_type here; for kinds 5 and 6 the caller sets "sub_dir" or
  // "reg_key" itself.
  if (info->kind == 2) node->set_attribute("path_type", "dir");
  else if (info->kind == 3) node->set_attribute("path_type", "file");
  return node;
}

// The first four arguments are not used. The result is true on each path, even when no
// installation was found, so a caller must look for error_msg nodes in out_text.
bool zk_cs_discovery_c::fetch_db_info(const char*, const char*, const char*, const char*, int32_t product,
                                      bool it_is_ar, bool reg_synchro, utl_stream_c& out_text) {
  ZKTR_ENTRY("zk_cs_discovery_c::fetch_db_info");
  ZKTR_PRINT(TR_DEBUG, "CS Autodiscovery starting {Params: it_is_ar[%s]}\n", it_is_ar ? "True" : "False");
  out_text.truncate(0);
  _it_is_ar = it_is_ar;
  _product = product;
  // True when the user may change the selection; it goes into change_state unaltered.
  const bool lock = disc_tree_n::change_state_allowed(_product, _it_is_ar);
  db_conf_c tree;
  {
    db_obj_c root("data");
    root.set_attribute("type", "db_root");
    root.set_attribute("name", "cs_doc_root");
    zk_cs_flag(&root, "checked", true);
    zk_cs_flag(&root, "change_state", false);
    zk_cs_flag(&root, "visible", true);
    tree.load_from_item(&root);
  }
  // The local root above ends with its block, so the branches are attached to the root held by the
  // tree. Without one, out_text stays empty.
  xml_item_c* root = tree.tree().root();
  if (!root) return true;
  db_obj_c* instance = zk_cs_append(root, zk_cs_dinfo_c(zk_cs_instance_name, "", 2), disc_tree_n::kind_db_root);
  // Replaces the type that kind_db_root gave the node.
  instance->set_attribute("type", "dbinstance");
  instance->set_attribute("name", zk_cs_instance_name);
  zk_cs_flag(instance, "checked", true);
  zk_cs_flag(instance, "change_state", lock);
  zk_cs_flag(instance, "visible", true);
  utl_stream_c dir;
  if (!zk_cs_c::get_cs_path(dir)) {
    zk_cs_error(instance, message_c("ER01470").text());
  } else {
    if (reg_synchro) zk_cs_registry_branch(instance, lock);
    if (zk_cs_on_a_volume(dir.c_str())) {
      zk_cs_directory(instance, dir.c_str(), lock);
    } else {
      ZKTR_PRINT(TR_ERROR, "Installation directory %s is on no volume of this host\n", dir.c_str());
      message_c m("ER01486");
      m << dir;
      zk_cs_error(instance, m.text());
    }
  }
  tree.get_text(out_text);
  ZKTR_PRINT(TR_DEBUG, "Keldrane TDX CS Autodiscovery Finished\n");
  return true;
}

// A missing installation adds the reason to text after whatever is already there; on success text
// is left alone. The version argument is not touched.
bool zk_cs_discovery_c::is_appl_installed(utl_stream_c& text, int16_t&) {
  ZKTR_ENTRY("zk_cs_discovery_c::is_appl_installed");
  ZKTR_PRINT(TR_DEBUG, "Check: is CS application installed starting \n");
  utl_stream_c dir;
  const bool ok = zk_cs_c::get_cs_path(dir);
  if (!ok) {
    message_c m("EM02004");
    m << message_c("IG00222").text();
    text << m.text();
  }
  ZKTR_PRINT(TR_DEBUG, "Check: is CS application installed Finished\n");
  return ok;
}
