#include "iis/metabase.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "platform/utf.h"
#include "platform/xml_text.h"

namespace iis {

namespace {

constexpr size_t max_path_bytes = 1024;
constexpr size_t max_nodes = 100000;

std::string metabase_file() { return plat::host_path("iis/metabase.xml"); }

std::string attr(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

bool named(xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

bool valid_path(const std::string& path) {
  if (path.size() > max_path_bytes || path.compare(0, 3, "/LM") != 0) return false;
  if (path.size() > 3 && path[3] != '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos ||
        part.find('\\') != std::string::npos)
      return false;
    start = end + 1;
  }
  return true;
}

bool metabase_c::load(std::string* error) {
  _nodes.clear();
  std::ifstream in(metabase_file(), std::ios::binary);
  if (!in) return true;  // no IIS configuration yet
  // Read as it comes, one byte past the bound at most: a small file costs
  // its size, not the bound.
  std::string text;
  char chunk[65536];
  while (in && text.size() <= max_file_bytes) {
    in.read(chunk, static_cast<std::streamsize>(std::min(sizeof chunk, max_file_bytes + 1 - text.size())));
    text.append(chunk, static_cast<size_t>(in.gcount()));
  }
  if (text.size() > max_file_bytes) {
    if (error) *error = "the metabase is larger than " + std::to_string(max_file_bytes) + " bytes";
    return false;
  }
  return load_text(text, error);
}

bool metabase_c::load_text(const std::string& text, std::string* error) {
  _nodes.clear();
  auto fail = [&](const std::string& why) {
    _nodes.clear();
    if (error) *error = why;
    return false;
  };
  if (text.size() > max_file_bytes) return fail("the metabase is too large");
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return fail("the metabase is not XML");
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> keep(doc, xmlFreeDoc);
  xmlNode* root = xmlDocGetRootElement(doc);
  if (!root || !named(root, "metabase")) return fail("the metabase has no \"metabase\" root");
  for (xmlNode* n = root->children; n; n = n->next) {
    if (!named(n, "node")) continue;
    node_s node;
    node.path = attr(n, "path");
    node.cls = attr(n, "class");
    if (!valid_path(node.path)) return fail("bad node path \"" + node.path.substr(0, 200) + "\"");
    if (_nodes.size() >= max_nodes) return fail("too many nodes");
    for (xmlNode* k = n->children; k; k = k->next)
      if (named(k, "key")) node.keys[attr(k, "name")] = attr(k, "value");
    _nodes[node.path] = std::move(node);
  }
  return true;
}

std::string metabase_c::to_text() const {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metabase>\n";
  for (const auto& [path, node] : _nodes) {
    out += "  <node path=\"";
    plat::append_xml_attribute(out, path);
    out += "\" class=\"";
    plat::append_xml_attribute(out, node.cls);
    out += "\">";
    for (const auto& [name, value] : node.keys) {
      out += "<key name=\"";
      plat::append_xml_attribute(out, name);
      out += "\" value=\"";
      plat::append_xml_attribute(out, value);
      out += "\"/>";
    }
    out += "</node>\n";
  }
  return out + "</metabase>\n";
}

bool metabase_c::save() const {
  plat::make_dirs(plat::host_path("iis"));
  return plat::write_file_atomic(metabase_file(), to_text(), 0600);
}

const node_s* metabase_c::find(const std::string& path) const {
  auto it = _nodes.find(path);
  return it == _nodes.end() ? nullptr : &it->second;
}

bool metabase_c::put(const node_s& node) {
  if (!valid_path(node.path)) return false;
  _nodes[node.path] = node;
  return true;
}

bool metabase_c::erase(const std::string& path) {
  if (!_nodes.erase(path)) return false;
  const std::string below = path + "/";
  for (auto it = _nodes.lower_bound(below); it != _nodes.end() && it->first.compare(0, below.size(), below) == 0;)
    it = _nodes.erase(it);
  return true;
}

std::vector<const node_s*> metabase_c::subtree(const std::string& path) const {
  std::vector<const node_s*> out;
  if (const node_s* n = find(path)) out.push_back(n);
  const std::string below = path + "/";
  for (auto it = _nodes.lower_bound(below); it != _nodes.end() && it->first.compare(0, below.size(), below) == 0; ++it)
    out.push_back(&it->second);
  return out;
}

std::vector<const node_s*> metabase_c::children(const std::string& path) const {
  std::vector<const node_s*> out;
  const std::string below = path + "/";
  for (auto it = _nodes.lower_bound(below); it != _nodes.end() && it->first.compare(0, below.size(), below) == 0; ++it)
    if (parent_of(it->first) == path) out.push_back(&it->second);
  return out;
}

std::vector<std::string> metabase_c::sites() const {
  std::vector<std::string> out;
  for (const char* service : site_services)
    for (const node_s* n : children(service)) {
      // Sites are numbered; "AppPools", "Filters" and the like are not sites.
      const std::string last = n->path.substr(n->path.rfind('/') + 1);
      if (last.find_first_not_of("0123456789") == std::string::npos) out.push_back(n->path);
    }
  return out;
}

std::vector<std::string> metabase_c::pools() const {
  std::vector<std::string> out;
  for (const node_s* n : children(pools_path)) out.push_back(n->path);
  return out;
}

int32_t ADsGetObject(const std::u16string& ads_path, std::unique_ptr<ads_container_c>* out) {
  static const std::string prefix = "IIS://LocalHost/";
  const std::string text = plat::utf16_to_utf8(ads_path);
  if (!out || text.size() <= prefix.size() || strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) != 0)
    return e_ads_bad_pathname;
  const std::string path = "/LM/" + text.substr(prefix.size());
  if (!valid_path(path)) return e_ads_bad_pathname;
  metabase_c mb;
  if (!mb.load(nullptr)) return e_fail;
  if (!mb.find(path)) return e_path_not_found;
  out->reset(new ads_container_c);
  (*out)->_path = path;
  return s_ok;
}

int32_t ads_container_c::Delete(const std::u16string& cls, const std::u16string& name) {
  const std::string child = _path + "/" + plat::utf16_to_utf8(name);
  // One part below the container, never a path of its own.
  if (name.empty() || name.find(u'/') != std::u16string::npos || !valid_path(child)) return e_ads_bad_pathname;
  metabase_c mb;
  if (!mb.load(nullptr)) return e_fail;
  const node_s* node = mb.find(child);
  if (!node) return e_path_not_found;
  if (strcasecmp(node->cls.c_str(), plat::utf16_to_utf8(cls).c_str()) != 0) return e_ads_unknown_object;
  mb.erase(child);
  return mb.save() ? s_ok : e_fail;
}

}  // namespace iis
