#include "application_db/custom_services.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>

#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace rep_db_mng_n {
namespace {

struct custom_list_s {
  std::mutex lock;
  std::vector<custom_service_s> services;
};

custom_list_s& custom_list() {
  static custom_list_s list;
  return list;
}

bool custom_state_of(const char* text, uint32_t* out) {
  if (!text) return false;
  const char* end = text + std::strlen(text);
  uint32_t v = 0;
  const auto r = std::from_chars(text, end, v);
  if (r.ec != std::errc() || r.ptr != end || v < 2 || v > 5) return false;
  *out = v;
  return true;
}

bool custom_file_text(const char* path, std::string& text) {
  FILE_c f;
  if (!path || !f.open(path, "r")) return false;
  const int64_t size = f.size();
  if (size < 0 || uint64_t(size) > max_services_file) return false;
  text.assign(size_t(size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const int64_t n = f.read(text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  text.resize(got);
  return true;
}

}  // namespace

bool is_service_name_ok(std::string_view name) {
  if (name.empty() || name.size() > max_service_name) return false;
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

xml_item_c* to_xml(xml_item_c* parent, const std::vector<custom_service_s>& services) {
  auto* node = new xml_item_c("Services");
  for (const custom_service_s& s : services) {
    auto* child = new xml_item_c("Service");
    child->set_attribute("Name", s.name.c_str());
    child->set_attribute("State", s.start_type);
    xml_tree_attach(child, node);
  }
  if (parent && !xml_tree_attach(node, parent)) {
    delete node;
    return nullptr;
  }
  return node;
}

bool custom_services_from_xml(const xml_item_c* services, std::vector<custom_service_s>& out) {
  ZKTR_ENTRY("rep_db_mng_n::custom_services_from_xml");
  if (!services || !services->name() || std::strcmp(services->name(), "Services") != 0) return false;
  std::vector<custom_service_s> read;
  size_t seen = 0;
  for (const xml_item_c* c = services->first_child_item(); c; c = c->next_sibling_item()) {
    if (!c->name() || std::strcmp(c->name(), "Service") != 0) continue;
    if (++seen > max_custom_services) {
      ZKTR_PRINT(TR_ERROR, "The services list holds more than %zu services: none is used\n", max_custom_services);
      return false;
    }
    const char* name = c->attribute_text("Name");
    uint32_t state = 0;
    if (!name || !is_service_name_ok(name)) {
      ZKTR_PRINT(TR_WARNING, "A service of the services list has no usable name: left out\n");
      continue;
    }
    if (!custom_state_of(c->attribute_text("State"), &state)) {
      ZKTR_PRINT(TR_WARNING, "Service %s of the services list has no usable state: left out\n", name);
      continue;
    }
    read.push_back({name, state});
  }
  out.insert(out.end(), read.begin(), read.end());
  return true;
}

bool set_services_in_cfg(const char* list_path) {
  ZKTR_ENTRY("rep_db_mng_n::set_services_in_cfg");
  std::string text;
  if (!custom_file_text(list_path, text)) {
    // Before the first scenario list is written (a first Run) there is none to read.
    struct stat st{};
    if (list_path && ::stat(list_path, &st) != 0 && errno == ENOENT)
      ZKTR_PRINT(TR_DEBUG, "No services list %s yet\n", list_path);
    else
      ZKTR_PRINT(TR_ERROR, "Unable to read the services list %s\n", list_path ? list_path : "");
    return false;
  }
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str())) {
    ZKTR_PRINT(TR_ERROR, "The services list %s is no XML: %s\n", list_path, tree.load_error().c_str());
    return false;
  }
  const xml_item_c* root = tree.root();
  const xml_item_c* services = nullptr;
  if (root && root->name() && std::strcmp(root->name(), "Services") == 0)
    services = root;
  else
    for (const xml_item_c* c = root ? root->first_child_item() : nullptr; c && !services; c = c->next_sibling_item())
      if (c->name() && std::strcmp(c->name(), "Services") == 0) services = c;
  // The engine's scenario list names no services until some are set: nothing to change.
  if (!services) {
    ZKTR_PRINT(TR_DEBUG, "The services list %s has no Services element\n", list_path);
    return false;
  }
  std::vector<custom_service_s> read;
  if (!custom_services_from_xml(services, read)) {
    ZKTR_PRINT(TR_ERROR, "The services list %s holds no readable Services element\n", list_path);
    return false;
  }
  // The services the records and the custom services keep below it
  // ("DB" and "Custom" elements) count too, in document order.
  for (const xml_item_c* top = services->first_child_item(); top; top = top->next_sibling_item()) {
    if (top->name() && std::strcmp(top->name(), "Service") == 0) continue;  // read above
    for (const xml_item_c* n = top->first_child_item(); n;) {
      if (n->name() && std::strcmp(n->name(), "Services") == 0) {
        std::vector<custom_service_s> nested;
        if (custom_services_from_xml(n, nested)) read.insert(read.end(), nested.begin(), nested.end());
      }
      if (read.size() > max_custom_services) {
        ZKTR_PRINT(TR_ERROR, "The services list %s holds more than %zu services: none is used\n", list_path,
                   max_custom_services);
        return false;
      }
      if (const xml_item_c* c = n->first_child_item()) {
        n = c;
        continue;
      }
      while (n && n != top && !n->next_sibling_item()) n = n->parent_item();
      n = n && n != top ? n->next_sibling_item() : nullptr;
    }
  }
  for (const custom_service_s& s : read)
    ZKTR_PRINT(TR_DEBUG, "Server name %s and start type=%d\n", s.name.c_str(), int(s.start_type));
  set_custom_service_list(std::move(read));
  return true;
}

void set_custom_service_list(std::vector<custom_service_s> services) {
  custom_list_s& l = custom_list();
  std::lock_guard<std::mutex> hold(l.lock);
  l.services.swap(services);
}

void copy_custom_service_list(ptr_string_list_c& out) {
  custom_list_s& l = custom_list();
  std::vector<custom_service_s> copy;
  {
    std::lock_guard<std::mutex> hold(l.lock);
    copy = l.services;
  }
  for (const custom_service_s& s : copy)
    out.append(s.name.c_str(), reinterpret_cast<const void*>(static_cast<uintptr_t>(s.start_type)));
}

}  // namespace rep_db_mng_n
