// Copying metabase keys from the source host to the target host, with sites
// matched by their server comment rather than their id, and the site-list
// file that carries such a copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iis/admin_base.h"
#include "iis/metabase.h"
#include "platform/utf.h"
#include "sharepoint_iis/iis_support.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

constexpr int32_t iis_copy_already_exists = static_cast<int32_t>(0x800700B7);
constexpr int32_t iis_copy_path_busy = static_cast<int32_t>(0x80070094);
// A site-list file is read up to this size.
constexpr size_t iis_copy_max_file_bytes = 64u << 20;

void iis_copy_exists_message(utl_stream_c& report, const char* comment) {
  message_c m("SF00009");
  m << comment;
  report << m.text();
}

void iis_copy_print(const utl_stream_c& report) {
  if (report.c_str() && *report.c_str()) std::printf("%s\n", report.c_str());
}

// A copy of each child of from under to.
void iis_copy_children(const xml_item_c* from, xml_item_c* to) {
  for (xml_item_c* c = from->first_child_item(); c; c = c->next_sibling_item())
    xml_tree_attach(new xml_item_c(*c, true), to);
}

// The first item named name at or below item, in document order.
xml_item_c* iis_copy_find(xml_item_c* item, const char* name) {
  if (!item) return nullptr;
  if (item->name_equals(name)) return item;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
    if (xml_item_c* found = iis_copy_find(c, name)) return found;
  return nullptr;
}

uint32_t iis_copy_uint(const xml_item_c* item, const char* name) {
  const char* t = item ? item->attribute_text(name) : nullptr;
  return t ? static_cast<uint32_t>(std::strtoul(t, nullptr, 10)) : 0;
}

}  // namespace

void iis_auto_config_c::_current_as_root() {
  if (!_document) {
    _document = new xml_item_c("IIS MD");
    _document->set_attribute("version", "1.0");
  }
  if (!_current_node) _current_node = new xml_item_c("ROOTNODE");
  if (_current_node->parent_item() != _document) {
    while (xml_item_c* old = _document->first_child_item()) {
      xml_tree_remove(old);
    }
    xml_tree_attach(_current_node, _document);
  }
}

void iis_auto_config_c::_fresh_current() {
  // A current node inside the document goes with the document's children.
  if (_current_node && !_current_node->parent_item()) delete _current_node;
  _current_node = nullptr;
  if (_document)
    while (xml_item_c* old = _document->first_child_item()) xml_tree_remove(old);
  _current_node = new xml_item_c("ROOTNODE");
}

bool iis_auto_config_c::find_site_by_comment(const std::u16string& comment, const std::u16string& path,
                                             char16_t service[256], char16_t site_key[256]) {
  ZKTR_ENTRY("iis_auto_config_c::find_site_by_comment");
  const char16_t* services[] = {u"/LM/W3SVC", u"/LM/MSFTPSVC", u"/LM/SMTPSVC", u"/LM/NNTPSVC"};
  const char16_t* found_service = nullptr;
  for (const char16_t* s : services)
    if (path.find(s) != std::u16string::npos) {
      found_service = s;
      break;
    }
  if (!found_service || !_target_admin) return false;
  bool found = false;
  for (uint32_t i = 0;; ++i) {
    char16_t child[iis::name_chars] = {};
    if (_target_admin->EnumKeys(iis::master_root_handle, found_service, child, i) < 0) break;
    const std::u16string key = std::u16string(found_service) + u"/" + child;
    std::string buf(256, '\0');
    for (uint32_t d = 0;;) {
      iis::md_record_s record;
      record.user_type = iis::md_ut_server;
      record.data_type = iis::md_string;
      record.data_len = static_cast<uint32_t>(buf.size());
      record.data = reinterpret_cast<uint8_t*>(buf.data());
      uint32_t need = 0;
      const int32_t hr = _target_admin->EnumData(iis::master_root_handle, key, &record, d, &need);
      if (hr == iis::e_insufficient_buffer && need > buf.size() && need <= max_item_bytes) {
        buf.assign(need, '\0');
        continue;  // the same item once more
      }
      if (hr < 0) break;
      if (record.id == iis::md_server_comment &&
          plat::utf16le_units(buf.data(), record.data_len).c_str() == comment) {
        std::u16string s(found_service), k(child);
        s.resize(std::min<size_t>(s.size(), 255));
        k.resize(std::min<size_t>(k.size(), 255));
        std::memcpy(service, s.c_str(), (s.size() + 1) * sizeof(char16_t));
        std::memcpy(site_key, k.c_str(), (k.size() + 1) * sizeof(char16_t));
        found = true;
      }
      ++d;
    }
  }
  return found;
}

int32_t iis_auto_config_c::_set_data(uint32_t handle, const std::u16string& path, const iis::md_record_s& record) {
  return _target_admin ? _target_admin->SetData(handle, path, record) : iis::e_fail;
}

int32_t iis_auto_config_c::_set_keys_by_comment(utl_stream_c& report) {
  ZKTR_ENTRY("iis_auto_config_c::_set_keys_by_comment");
  xml_item_c* root = _document ? _document->first_child_item() : nullptr;
  if (!root || !root->name_equals("ROOTNODE") || !_target_admin) return iis::e_fail;
  const char* level = root->attribute_text("level");
  const char* error_if_exist = root->attribute_text("error_if_exist");
  const char* by_comment = root->attribute_text("by_comment");
  const bool refuse = error_if_exist && *error_if_exist;
  char16_t service[256] = {}, site[256] = {};
  if (by_comment && *by_comment && refuse &&
      find_site_by_comment(_to_std_wstring(by_comment), _to_std_wstring(level), service, site)) {
    iis_copy_exists_message(report, by_comment);
    return iis_copy_already_exists;
  }
  int32_t saved = 0;
  for (xml_item_c* key = root->first_child_item(); key; key = key->next_sibling_item()) {
    const char* md_path = key->attribute_text("MDPath");
    std::string bare = md_path ? md_path : "";
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    if (bare.compare(0, 4, "/LM/") != 0 || !iis::valid_path(bare)) {
      ZKTR_PRINT(TR_ERROR, "MDKey %s is no metabase key: not applied\n", bare.substr(0, 256).c_str());
      continue;
    }
    const std::u16string wide = _to_std_wstring(md_path);
    if (wide.empty() || wide.size() > 256) return 1;
    const char* comment = key->attribute_text("Comment");
    if (comment && *comment && find_site_by_comment(_to_std_wstring(comment), wide, service, site)) {
      if (refuse) {
        iis_copy_exists_message(report, comment);
        return iis_copy_already_exists;
      }
      uint32_t h = 0;
      if (_target_admin->OpenKey(iis::master_root_handle, service,
                                 iis::md_permission_read | iis::md_permission_write, 200, &h) >= 0) {
        _target_admin->DeleteKey(h, site);
        _target_admin->CloseKey(h);
        saved = _target_admin->SaveData();
      }
    }
    for (xml_item_c* d = key->first_child_item(); d; d = d->next_sibling_item()) {
      iis::md_record_s record;
      std::string bytes;
      if (!_record_of(d, &bytes, &record)) continue;
      uint32_t h = 0;
      const int32_t hr = _target_admin->OpenKey(iis::master_root_handle, u"",
                                                iis::md_permission_read | iis::md_permission_write, 200, &h);
      if (hr == iis_copy_path_busy) return hr;
      if (hr < 0) continue;
      if (const int32_t set = _set_data(h, wide, record); set < 0)
        ZKTR_PRINT(TR_ERROR, "Unable to set property(%d) . Code:%d.\n", static_cast<int>(record.id), set);
      _target_admin->CloseKey(h);
      saved = _target_admin->SaveData();
    }
  }
  return saved;
}

void iis_auto_config_c::_get_all_data_from_tree(const std::u16string& path) {
  if (!_source_admin) return;
  _get_all_data_from_key(path);
  for (uint32_t i = 0;; ++i) {
    char16_t child[iis::name_chars] = {};
    if (_source_admin->EnumKeys(iis::master_root_handle, path, child, i) < 0) break;
    std::vector<std::u16string> listed;
    if (_list_paths(path + u"/" + child, &listed) < 0) continue;
    for (const std::u16string& key : listed) _get_all_data_from_key(key);
  }
}

void iis_auto_config_c::print_keys(const char16_t* path, bool recursive) {
  if (path) std::printf("%s\n", _to_std_str(path).c_str());
  if (!_source_admin) return;
  const std::u16string base = path ? path : u"";
  for (uint32_t i = 0;; ++i) {
    char16_t child[iis::name_chars] = {};
    if (_source_admin->EnumKeys(iis::master_root_handle, base, child, i) < 0) break;
    const std::u16string sub = base + u"/" + child;
    if (recursive)
      print_keys(sub.c_str(), true);
    else
      std::printf("%s\n", _to_std_str(sub.c_str()).c_str());
  }
}

void iis_auto_config_c::apply_document(xml_item_c* document) {
  if (!document) return;
  if (!_document) {
    _document = new xml_item_c("IIS MD");
    _document->set_attribute("version", "1.0");
  }
  _fresh_current();
  delete _current_node;
  _current_node = document;
  xml_tree_attach(document, _document);
  utl_stream_c report;
  _set_keys_by_comment(report);
  iis_copy_print(report);
}

void iis_auto_config_c::key_to_document(xml_item_c* document, const char* path) {
  if (document) {
    if (_current_node && !_current_node->parent_item()) delete _current_node;
    _current_node = document;
  }
  if (!_current_node) return;
  _current_as_root();
  _get_all_data_from_tree(_to_std_wstring(path));
}

void iis_auto_config_c::copy_key(const char* path) {
  _current_as_root();
  _get_all_data_from_tree(_to_std_wstring(path));
  utl_stream_c report;
  _set_keys_by_comment(report);
  iis_copy_print(report);
}

void iis_auto_config_c::copy_all() { copy_key("/LM"); }

bool iis_auto_config_c::read_init_params(xml_item_c* init, const char* file_path) {
  ZKTR_ENTRY("iis_auto_config_c::read_init_params");
  xml_item_c* node = iis_copy_find(init, "system_information_initialization_data");
  if (!node || !file_path) return false;
  auto* out = new xml_item_c("ROOTNODE");
  xml_tree_c output(out, true);
  auto* list = new xml_item_c("site_list");
  xml_tree_attach(list, out);
  const auto take = [&](const std::u16string& path, bool tree) {
    _fresh_current();
    _current_as_root();
    if (tree)
      _get_all_data_from_tree(path);
    else
      _get_all_data_from_key(path);
    iis_copy_children(_current_node, list);
    _fresh_current();
  };
  if (iis_copy_find(node, "do_master_web")) take(u"/LM/W3SVC", false);
  if (iis_copy_find(node, "do_master_ftp")) take(u"/LM/MSFTPSVC", false);
  if (xml_item_c* sites = iis_copy_find(node, "site_list")) {
    const char* num = sites->attribute_text("site_list_num");
    list->set_attribute("site_list_num", num ? num : "");
    uint32_t n = iis_copy_uint(sites, "site_list_num");
    for (xml_item_c* c = sites->first_child_item(); c && n; c = c->next_sibling_item(), --n)
      take(_to_std_wstring(c->attribute_text("level")), true);
  } else {
    list->set_attribute("site_list_num", "1");
  }
  utl_stream_c text;
  output.save_to_stream(text, true);
  // The file carries the sites' settings: this user's alone.
  const int fd = ::open(file_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  const char* bytes = text.c_str() ? text.c_str() : "";
  size_t left = std::strlen(bytes);
  bool ok = true;
  while (left && ok) {
    const ssize_t n = ::write(fd, bytes, left);
    ok = n > 0;
    if (ok) bytes += n, left -= static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

bool iis_auto_config_c::exec_cmd_from_cfg_xml(const char* file_path, utl_stream_c& report) {
  ZKTR_ENTRY("iis_auto_config_c::exec_cmd_from_cfg_xml");
  struct stat st {};
  if (!file_path || ::stat(file_path, &st) != 0 || static_cast<size_t>(st.st_size) > iis_copy_max_file_bytes)
    return false;
  xml_tree_c file;
  if (!file.load(file_path) || !file.root()) return false;
  xml_item_c* root = iis_copy_find(file.root(), "ROOTNODE");
  xml_item_c* list = nullptr;
  for (xml_item_c* c = root ? root->first_child_item() : nullptr; c && !list; c = c->next_sibling_item())
    list = iis_copy_find(c, "site_list");
  if (!list) return false;
  if (iis_copy_uint(list, "site_list_num") == 0) return true;
  utl_stream_c shared;
  bool ok = true;
  for (xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
    _fresh_current();
    _current_as_root();
    xml_tree_attach(new xml_item_c(*c, true), _current_node);
    _set_keys_by_comment(shared);
    _fresh_current();
    if (shared.c_str() && *shared.c_str()) {
      report << shared.c_str();
      ok = false;
    }
  }
  for (xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
    const char* path = c->attribute_text("MDPath");
    if (c->attribute_text("Comment") && path) {
      std::string site = path;
      while (site.size() > 1 && site.back() == '/') site.pop_back();
      iis_mng_c::iis_site_state_update(1, site.c_str(), shared);
      if (shared.c_str() && *shared.c_str()) report << shared.c_str();
    }
    _fresh_current();
  }
  return ok;
}
