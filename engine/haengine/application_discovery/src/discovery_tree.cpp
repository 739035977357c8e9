#include "application_discovery/discovery_tree.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "mtk/mix.h"
#include "platform/last_error.h"
#include "platform/short_names.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/xml_tree.h"

namespace disc_tree_n {
namespace {

const char* const disc_kind_texts[kind_count] = {
    "dbinstance",    "database",  "node",        "tbs",          "container",     "log",
    "ctrl",          "archive",   "ex2k_info_store_root",        "ex2k_info_store", "ex2k_smtp",
    "ex2k_key",      "ex2k_sa",   "ex2k_ds",     "ex2k_mta",     "title",         "ora_sys",
    "db_root",       "db_include_new_sql_dbs",   "error_msg",    "ex2k_sys_path", "VirtualMachine",
    "sp_farm",       "sp_common", "sp_farm_info", "sp_data",     "sp_portal",     "vc_db_root",
    "db_exch_ver",   "volume",    "ex2k_org_root", "P2V_adapter", "ora_flashback",
};

void set_flag(xml_item_c* item, const char* name, bool on) {
  if (item) item->set_attribute(name, on ? mix_n::True : mix_n::False);
}

// GetLongPathNameW's first buffer, in UTF-16 units.
constexpr uint32_t disc_long_path_first_units = 4096;

}  // namespace

const char* kind_text(int32_t code) {
  return code >= 0 && code < kind_count ? disc_kind_texts[code] : disc_kind_texts[kind_title];
}

int32_t kind_by_text(const char* text) {
  if (!text) return kind_title;
  for (int32_t i = 0; i < kind_count; ++i)
    if (i != kind_title && std::strcmp(text, disc_kind_texts[i]) == 0) return i;
  if (std::strcmp(text, "arch") == 0) return kind_archive;
  if (strcasecmp(text, "VirtualMachine") == 0) return 21;
  return kind_title;
}

int32_t kind_of(const xml_item_c* item) { return kind_by_text(item ? item->attribute_text("type") : nullptr); }

void set_kind(xml_item_c* item, int32_t code) {
  if (item) item->set_attribute("type", kind_text(code));
}
void set_name(xml_item_c* item, const char* name) {
  if (item) item->set_attribute("name", name ? name : "");
}
void set_checked(xml_item_c* item, bool on) { set_flag(item, "checked", on); }
void set_change_state(xml_item_c* item, bool on) { set_flag(item, "change_state", on); }
void set_visible(xml_item_c* item, bool on) { set_flag(item, "visible", on); }
void set_enable(xml_item_c* item, bool on) { set_flag(item, "enable", on); }
void set_bs(xml_item_c* item, const char* number) {
  if (item) item->set_attribute("bs", number ? number : "");
}

bool change_state_allowed(int32_t product, bool it_is_ar) { return !(it_is_ar || product == 1); }

xml_item_c* add_error_node(xml_item_c* parent, const char* element, const char* text, bool locked) {
  if (!parent) return nullptr;
  auto* node = new xml_item_c(element && *element ? element : "data");
  set_name(node, text);
  set_kind(node, kind_error_msg);
  if (locked) {
    set_checked(node, false);
    set_change_state(node, false);
  }
  xml_tree_attach(node, parent);
  return node;
}

bool long_path(std::string& path) {
  ZKTR_ENTRY("disc_tree_n::long_path");
  if (path.empty()) return true;
  const std::u16string wide = plat::utf8_to_utf16(path);
  std::vector<char16_t> buffer(disc_long_path_first_units);
  uint32_t n = plat::get_long_path_name_w(wide.c_str(), buffer.data(), uint32_t(buffer.size()));
  if (n >= buffer.size()) {
    // Too small: n is what it needs.
    buffer.assign(size_t(n) + 1, u'\0');
    n = plat::get_long_path_name_w(wide.c_str(), buffer.data(), uint32_t(buffer.size()));
    if (n >= buffer.size()) n = 0;
  }
  if (n == 0) {
    const uint32_t error = plat::last_error();
    ZKTR_PRINT(TR_ERROR, "Cannot convert path '%s' to long format; original path remains unchanged; Error = %d\n",
               path.c_str(), int(error));
    return false;
  }
  path = plat::utf16_to_utf8(std::u16string_view(buffer.data(), n));
  return true;
}

void set_path(xml_item_c* item, const std::string& path, int32_t path_kind) {
  if (!item) return;
  std::string written = path;
  long_path(written);
  item->set_attribute("path", written.c_str());
  if (path_kind == path_dir) item->set_attribute("path_type", "dir");
  else if (path_kind == path_file) item->set_attribute("path_type", "file");
}

}  // namespace disc_tree_n
