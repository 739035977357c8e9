/*
 * Offers the IIS 7 administration objects over applicationHost.config, parsed into one libxml2
 * tree. The manager finds or makes a section's element, and from there elements lead to
 * collections, properties, child elements and methods. These objects share the document through
 * _doc and point into it with a raw _node, so a change made through one is seen by the others.
 * Changes stay in memory until CommitChanges or a method's Execute writes the whole document. A
 * site's web state is the exception: it is read from the metabase.
 */
#include "iis/apphost.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "iis/metabase.h"
#include "platform/atomic_file.h"
#include "platform/com.h"
#include "platform/host_root.h"
#include "platform/lock_file.h"
#include "platform/utf.h"

namespace iis {

// Owns the parsed tree for all objects handed out; each holds a shared pointer to it, so their raw
// node pointers stay valid after the manager is gone. This rests on no element being freed before
// the destructor runs.
struct ah_doc_s {
  xmlDocPtr doc = nullptr;
  // Items made by CreateNewElement: they take any property; those never
  // added are freed with the document.
  std::set<void*> fresh;
  std::vector<xmlNodePtr> made;
  // A section's element is named by its whole section name.
  std::map<void*, std::string> sections;
  ~ah_doc_s() {
    // Must run before xmlFreeDoc: nodes that were added belong to the tree, and reading their
    // parent after the tree is freed would touch released memory. A node without a parent was
    // never added and would leak.
    for (xmlNodePtr n : made)
      if (!n->parent) xmlFreeNode(n);
    if (doc) xmlFreeDoc(doc);
  }
};

namespace {

std::string ah_file() { return plat::host_path("iis/applicationHost.config"); }

xmlNode* ah_node(void* n) { return static_cast<xmlNode*>(n); }

// The type is tested first, because text and comment nodes lie between the elements and must not
// match by name.
bool ah_named(const xmlNode* n, const std::string& name) {
  return n->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(n->name);
}

bool ah_has_attr(xmlNode* n, const std::string& name) {
  return xmlHasProp(n, reinterpret_cast<const xmlChar*>(name.c_str())) != nullptr;
}

// xmlGetProp returns a copy that has to be freed here. A missing attribute and an empty one both
// give "", so ah_has_attr is the way to tell them apart.
std::string ah_attr(xmlNode* n, const std::string& name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name.c_str()));
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

// "site/<id>" of the site the node lies in, for the scripted answers.
std::string ah_site_of(xmlNode* n) {
  // Climbs from the node itself, so a binding inside the site with id 3 gives "site/3". An element
  // that was created but not yet added has no parent and gives "*".
  for (; n; n = n->parent)
    if (n->type == XML_ELEMENT_NODE && ah_named(n, "site")) return "site/" + ah_attr(n, "id");
  return "*";
}

int32_t ah_fault(const std::string& call, xmlNode* n) { return scripted_fault(("ah:" + call).c_str(), ah_site_of(n)); }

// The one place that says which children count as items. ah_items and ah_child_elements split an
// element's children by it, and CreateNewElement accepts no other name.
const char* ah_item_name(const xmlNode* collection) {
  if (ah_named(collection, "sites")) return "site";
  if (ah_named(collection, "bindings")) return "binding";
  return "add";
}

std::vector<xmlNode*> ah_items(xmlNode* collection) {
  std::vector<xmlNode*> out;
  const std::string item = ah_item_name(collection);
  for (xmlNode* c = collection->children; c; c = c->next)
    if (ah_named(c, item)) out.push_back(c);
  return out;
}

// The element children that are no items of the node's collection.
std::vector<xmlNode*> ah_child_elements(xmlNode* n) {
  std::vector<xmlNode*> out;
  const std::string item = ah_item_name(n);
  for (xmlNode* c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && !ah_named(c, item)) out.push_back(c);
  return out;
}

// The attributes that tell one item of the collection from another.
bool ah_same_item(xmlNode* collection, xmlNode* a, xmlNode* b) {
  if (ah_named(collection, "bindings"))
    return strcasecmp(ah_attr(a, "protocol").c_str(), ah_attr(b, "protocol").c_str()) == 0 &&
           ah_attr(a, "bindingInformation") == ah_attr(b, "bindingInformation");
  if (ah_named(collection, "sites")) return ah_attr(a, "id") == ah_attr(b, "id");
  std::vector<std::pair<std::string, std::string>> left, right;
  for (xmlAttr* x = a->properties; x; x = x->next)
    left.emplace_back(reinterpret_cast<const char*>(x->name), ah_attr(a, reinterpret_cast<const char*>(x->name)));
  for (xmlAttr* x = b->properties; x; x = x->next)
    right.emplace_back(reinterpret_cast<const char*>(x->name), ah_attr(b, reinterpret_cast<const char*>(x->name)));
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  return left == right;
}

// Accepts a narrow part of what XML allows: a letter or "_" first, then letters, digits, "_", "-"
// and ".", at most 256 bytes. A colon is refused, so no name can carry a namespace prefix. The
// casts matter, as the character tests are undefined for negative values.
bool ah_xml_name(const std::string& name) {
  if (name.empty() || name.size() > 256 || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
    return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

// The declared sections under a "configSections" or "sectionGroup" node.
void ah_declared(xmlNode* n, const std::string& prefix, std::vector<std::string>* out) {
  // Group names build up the prefix: a section "sites" in the group "system.applicationHost" is
  // listed as "system.applicationHost/sites". The recursion is bounded by the depth that
  // ah_check_tree allowed when the text was parsed.
  for (xmlNode* c = n->children; c; c = c->next) {
    if (ah_named(c, "sectionGroup"))
      ah_declared(c, prefix + ah_attr(c, "name") + "/", out);
    else if (ah_named(c, "section") && !ah_attr(c, "name").empty())
      out->push_back(prefix + ah_attr(c, "name"));
  }
}

std::vector<std::string> ah_sections(xmlDocPtr doc) {
  std::vector<std::string> out;
  xmlNode* root = xmlDocGetRootElement(doc);
  for (xmlNode* c = root ? root->children : nullptr; c; c = c->next)
    if (ah_named(c, "configSections")) ah_declared(c, "", &out);
  return out;
}

// The type follows from the attribute's name alone, whatever element it is on; names not listed
// here are strings.
uint16_t ah_kind(const std::string& name) {
  if (name == "id") return vt_ui4;
  if (name == "state") return vt_i4;
  if (name == "serverAutoStart") return vt_bool;
  return vt_bstr;
}

// A site's web state is the metabase's "ServerState" of its web site.
int32_t ah_web_state(xmlNode* site) {
  metabase_c mb;
  if (!mb.load(nullptr)) return 4;
  const node_s* n = mb.find("/LM/W3SVC/" + ah_attr(site, "id"));
  if (!n) return 4;
  auto it = n->keys.find("ServerState");
  if (it == n->keys.end()) return 4;
  const long state = std::strtol(it->second.c_str(), nullptr, 10);
  return state >= 1 && state <= 4 ? static_cast<int32_t>(state - 1) : 4;
}

// The property names of an element: its attributes, and "state" of a site
// and of an "ftpServer".
std::vector<std::string> ah_property_names(xmlNode* n) {
  std::vector<std::string> out;
  for (xmlAttr* a = n->properties; a; a = a->next) out.push_back(reinterpret_cast<const char*>(a->name));
  // "state" is offered even when it is not in the file, as get_Value can work it out. The
  // attribute test keeps it from being listed twice.
  if ((ah_named(n, "site") || ah_named(n, "ftpServer")) && !ah_has_attr(n, "state")) out.push_back("state");
  return out;
}

bool ah_index(const ah_variant_s& v, size_t* out) {
  if (v.vt == vt_i2 || v.vt == vt_i4) {
    // Refused before the cast, which would turn -1 into a huge index.
    if (v.i4 < 0) return false;
    *out = static_cast<size_t>(v.i4);
    return true;
  }
  if (v.vt == vt_ui4) return *out = v.ui4, true;
  return false;
}

// Walks siblings in the loop and goes down by recursion, with one count shared by the whole tree.
// The root is at depth 0 and depth ah_max_depth itself still passes. The walk stops at the first
// excess, so its own recursion is bounded too.
bool ah_check_tree(xmlNode* n, int depth, size_t* count) {
  for (; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (depth > ah_max_depth || ++*count > ah_max_elements) return false;
    if (!ah_check_tree(n->children, depth + 1, count)) return false;
  }
  return true;
}

// The caller owns the returned document. Null covers a text that is too large, is not well-formed
// XML, has another root than "configuration" or exceeds the tree limits.
xmlDocPtr ah_parse(const std::string& text) {
  if (text.size() > ah_max_file_bytes) return nullptr;
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return nullptr;
  xmlNode* root = xmlDocGetRootElement(doc);
  size_t count = 0;
  if (!root || !ah_named(root, "configuration") || !ah_check_tree(root, 0, &count)) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  return doc;
}

bool ah_save(xmlDocPtr doc) {
  xmlChar* text = nullptr;
  int size = 0;
  // Format 0 adds no indentation, so the file's own whitespace is written back as it was read.
  xmlDocDumpFormatMemory(doc, &text, &size, 0);
  if (!text) return false;
  const std::string content(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
  xmlFree(text);
  plat::make_dirs(plat::host_path("iis"));
  // The lock is a file of its own, since an atomic write puts a new file in place of the
  // configuration. It is held until the function returns, thus over the whole write.
  plat::lock_file_c lock(plat::host_path("iis/applicationHost.lock"));
  return lock.open() && plat::write_file_atomic(ah_file(), content, 0600);
}

}  // namespace

bool ah_admin_manager_c::check_text(const std::string& text) {
  xmlDocPtr doc = ah_parse(text);
  if (doc) xmlFreeDoc(doc);
  return doc != nullptr;
}

int32_t ah_admin_manager_c::create(std::unique_ptr<ah_admin_manager_c>* out) {
  if (const int32_t hr = scripted_fault("ah:create", "*")) return hr;
  if (!out) return plat::com::E_POINTER;
  std::ifstream in(ah_file(), std::ios::binary);
  if (!in) return e_class_not_registered;
  std::string text;
  char chunk[65536];
  // Reading goes on until the text is over the limit, by one chunk at most. A file that is too
  // large is thus refused by ah_parse and not taken for a shorter one that was cut off.
  while (in && text.size() <= ah_max_file_bytes) {
    in.read(chunk, sizeof chunk);
    text.append(chunk, static_cast<size_t>(in.gcount()));
  }
  return create_from_text(text, out);
}

int32_t ah_admin_manager_c::create_from_text(const std::string& text, std::unique_ptr<ah_admin_manager_c>* out) {
  if (!out) return plat::com::E_POINTER;
  xmlDocPtr doc = ah_parse(text);
  if (!doc) return plat::com::E_FAIL;
  out->reset(new ah_admin_manager_c);
  (*out)->_doc = std::make_shared<ah_doc_s>();
  (*out)->_doc->doc = doc;
  (*out)->_lock_metadata = strcasecmp(ah_attr(xmlDocGetRootElement(doc), "lockMetadata").c_str(), "true") == 0;
  return plat::com::S_OK;
}

// Nothing is stored: the one commit path served is accepted, in exactly this spelling, and any
// other is an invalid argument.
int32_t ah_admin_manager_c::put_CommitPath(const std::u16string& path) {
  if (const int32_t hr = scripted_fault("ah:put_CommitPath", "*")) return hr;
  return plat::utf16_to_utf8(path) == "MACHINE/WEBROOT/APPHOST" ? plat::com::S_OK : plat::com::E_INVALIDARG;
}

// Walks the section name part by part from the root element or, for a path below
// MACHINE/WEBROOT/APPHOST, from the location element of that name. Without a location path nothing
// is created, and a missing part answers e_element_not_found.
int32_t ah_admin_manager_c::GetAdminSection(const std::u16string& section, const std::u16string& path,
                                            std::shared_ptr<ah_element_c>* out) {
  if (const int32_t hr = scripted_fault("ah:GetAdminSection", "*")) return hr;
  if (!out) return plat::com::E_POINTER;
  xmlNode* n = xmlDocGetRootElement(_doc->doc);
  const std::string name = plat::utf16_to_utf8(section);
  static const std::string apphost = "MACHINE/WEBROOT/APPHOST/";
  const std::string where = plat::utf16_to_utf8(path);
  // A site's section lies in its location; a declared one is made there.
  bool make = false;
  if (where.size() > apphost.size() && where.compare(0, apphost.size(), apphost) == 0) {
    const std::string location = where.substr(apphost.size());
    const std::vector<std::string> declared = ah_sections(_doc->doc);
    // Elements are made just for sections declared under configSections, so a misspelled name
    // answers e_element_not_found and leaves the document as it was.
    make = std::find(declared.begin(), declared.end(), name) != declared.end();
    xmlNode* found = nullptr;
    for (xmlNode* c = n->children; c && !found; c = c->next)
      if (ah_named(c, "location") && ah_attr(c, "path") == location) found = c;
    // A location or section made here is part of the document at once and goes to the file with
    // the next save, even if the caller sets nothing in it.
    if (!found && make) {
      found = xmlNewChild(n, nullptr, reinterpret_cast<const xmlChar*>("location"), nullptr);
      xmlSetProp(found, reinterpret_cast<const xmlChar*>("path"), reinterpret_cast<const xmlChar*>(location.c_str()));
    }
    n = found;
  }
  size_t start = 0;
  // For "system.webServer/security" (25 characters) the parts end at 16 and 25, and start moves to
  // 17 and then 26, which ends the loop. An empty part, as after a trailing slash, matches no
  // element and ends it with null.
  while (n && start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    xmlNode* next = nullptr;
    for (xmlNode* c = n->children; c && !next; c = c->next)
      if (ah_named(c, part)) next = c;
    if (!next && make && ah_xml_name(part))
      next = xmlNewChild(n, nullptr, reinterpret_cast<const xmlChar*>(part.c_str()), nullptr);
    n = next;
    start = end + 1;
  }
  if (!n) return e_element_not_found;
  // Remembered for get_Name, which could otherwise give no more than the last part.
  _doc->sections[n] = name;
  *out = ah_element_c::make(_doc, n);
  return plat::com::S_OK;
}

int32_t ah_admin_manager_c::CommitChanges() {
  if (const int32_t hr = scripted_fault("ah:CommitChanges", "*")) return hr;
  return ah_save(_doc->doc) ? plat::com::S_OK : plat::com::E_FAIL;
}

int32_t ah_admin_manager_c::GetMetadata(const std::u16string& name, ah_variant_s* out) const {
  if (const int32_t hr = scripted_fault("ah:GetMetadata", "*")) return hr;
  if (!out) return plat::com::E_POINTER;
  const std::string which = plat::utf16_to_utf8(name);
  if (which == "lockMetadata") {
    *out = ah_variant_s{};
    out->vt = vt_bool;
    out->b = _lock_metadata;
    return plat::com::S_OK;
  }
  if (which != "availableSections") return plat::com::E_INVALIDARG;
  std::string list;
  // Gives the declared sections as one comma-separated string, empty when the file declares none.
  for (const std::string& s : ah_sections(_doc->doc)) list += (list.empty() ? "" : ",") + s;
  *out = ah_variant_s{};
  out->vt = vt_bstr;
  out->bstr = plat::utf8_to_utf16(list);
  return plat::com::S_OK;
}

int32_t ah_admin_manager_c::SetMetadata(const std::u16string& name, const ah_variant_s& value) {
  if (const int32_t hr = scripted_fault("ah:SetMetadata", "*")) return hr;
  // The variant must be a real boolean; the text "true" is refused.
  if (plat::utf16_to_utf8(name) != "lockMetadata" || value.vt != vt_bool) return plat::com::E_INVALIDARG;
  _lock_metadata = value.b;
  log_call(std::string("SetMetadata lockMetadata ") + (value.b ? "true" : "false"));
  return plat::com::S_OK;
}

// Takes the document along with the node, so an element can never outlive the tree it points into.
std::shared_ptr<ah_element_c> ah_element_c::make(const std::shared_ptr<ah_doc_s>& doc, void* node) {
  auto e = std::shared_ptr<ah_element_c>(new ah_element_c);
  e->_doc = doc;
  e->_node = node;
  return e;
}

int32_t ah_element_c::get_Name(std::u16string* out) const {
  if (!out) return plat::com::E_POINTER;
  // The same node may be reached in two ways: after GetAdminSection it answers
  // "system.applicationHost/sites", while one reached just as a child answers "sites".
  const auto section = _doc->sections.find(_node);
  *out = plat::utf8_to_utf16(section != _doc->sections.end() ? section->second
                                                              : reinterpret_cast<const char*>(ah_node(_node)->name));
  return plat::com::S_OK;
}

// A collection is the same node seen as a list of its items, so any element has one, with a count
// of 0 when no child bears the item name.
int32_t ah_element_c::get_Collection(std::shared_ptr<ah_collection_c>* out) const {
  if (const int32_t hr = ah_fault("get_Collection", ah_node(_node))) return hr;
  if (!out) return plat::com::E_POINTER;
  *out = std::shared_ptr<ah_collection_c>(new ah_collection_c);
  (*out)->_doc = _doc;
  (*out)->_node = _node;
  return plat::com::S_OK;
}

int32_t ah_element_c::GetElementByName(const std::u16string& name, std::shared_ptr<ah_element_c>* out) const {
  const std::string n = plat::utf16_to_utf8(name);
  if (const int32_t hr = ah_fault("GetElementByName:" + n, ah_node(_node))) return hr;
  if (!out) return plat::com::E_POINTER;
  for (xmlNode* c = ah_node(_node)->children; c; c = c->next)
    if (ah_named(c, n)) {
      *out = make(_doc, c);
      return plat::com::S_OK;
    }
  return e_element_not_found;
}

int32_t ah_element_c::GetPropertyByName(const std::u16string& name, std::shared_ptr<ah_property_c>* out) const {
  const std::string n = plat::utf16_to_utf8(name);
  if (const int32_t hr = ah_fault("GetPropertyByName:" + n, ah_node(_node))) return hr;
  if (!out) return plat::com::E_POINTER;
  std::vector<std::string> names = ah_property_names(ah_node(_node));
  // A new item takes any property the file can hold as an attribute.
  if (_doc->fresh.count(_node) && ah_xml_name(n)) names.push_back(n);
  for (const std::string& p : names)
    if (p == n) {
      *out = std::shared_ptr<ah_property_c>(new ah_property_c);
      (*out)->_doc = _doc;
      (*out)->_node = _node;
      (*out)->_name = n;
      return plat::com::S_OK;
    }
  return e_element_not_found;
}

int32_t ah_element_c::get_Properties(std::shared_ptr<ah_properties_c>* out) const {
  if (const int32_t hr = ah_fault("get_Properties", ah_node(_node))) return hr;
  if (!out) return plat::com::E_POINTER;
  *out = std::shared_ptr<ah_properties_c>(new ah_properties_c);
  (*out)->_doc = _doc;
  (*out)->_node = _node;
  return plat::com::S_OK;
}

int32_t ah_element_c::get_Methods(std::shared_ptr<ah_methods_c>* out) const {
  if (const int32_t hr = ah_fault("get_Methods", ah_node(_node))) return hr;
  if (!out) return plat::com::E_POINTER;
  *out = std::shared_ptr<ah_methods_c>(new ah_methods_c);
  (*out)->_doc = _doc;
  (*out)->_node = _node;
  return plat::com::S_OK;
}

int32_t ah_element_c::get_ChildElements(std::shared_ptr<ah_child_elements_c>* out) const {
  if (const int32_t hr = ah_fault("get_ChildElements", ah_node(_node))) return hr;
  if (!out) return plat::com::E_POINTER;
  *out = std::shared_ptr<ah_child_elements_c>(new ah_child_elements_c);
  (*out)->_doc = _doc;
  (*out)->_node = _node;
  return plat::com::S_OK;
}

int32_t ah_child_elements_c::get_Count(uint32_t* out) const {
  if (!out) return plat::com::E_POINTER;
  *out = static_cast<uint32_t>(ah_child_elements(ah_node(_node)).size());
  return plat::com::S_OK;
}

int32_t ah_child_elements_c::get_Item(const ah_variant_s& index, std::shared_ptr<ah_element_c>* out) const {
  size_t i = 0;
  if (!out) return plat::com::E_POINTER;
  if (!ah_index(index, &i)) return plat::com::E_INVALIDARG;
  // The list is built again for every call, so an index holds only until the element's children
  // change.
  const std::vector<xmlNode*> children = ah_child_elements(ah_node(_node));
  if (i >= children.size()) return e_invalid_index;
  *out = ah_element_c::make(_doc, children[i]);
  return plat::com::S_OK;
}

int32_t ah_collection_c::CreateNewElement(const std::u16string& name, std::shared_ptr<ah_element_c>* out) {
  const std::string n = plat::utf16_to_utf8(name);
  if (const int32_t hr = ah_fault("CreateNewElement", ah_node(_node))) return hr;
  if (!out) return plat::com::E_POINTER;
  if (!ah_xml_name(n) || n != ah_item_name(ah_node(_node))) return plat::com::E_INVALIDARG;
  xmlNodePtr made = xmlNewDocNode(_doc->doc, nullptr, reinterpret_cast<const xmlChar*>(n.c_str()), nullptr);
  if (!made) return plat::com::E_FAIL;
  // Recorded before the element is handed out, so the document frees it if the caller never adds
  // it.
  _doc->made.push_back(made);
  _doc->fresh.insert(made);
  *out = ah_element_c::make(_doc, made);
  return plat::com::S_OK;
}

int32_t ah_collection_c::AddElement(const std::shared_ptr<ah_element_c>& element, int32_t position) {
  xmlNode* collection = ah_node(_node);
  if (const int32_t hr = ah_fault("AddElement", collection)) return hr;
  // Only elements made by CreateNewElement on this same document may be added. A node of another
  // document would end up in two trees, each freeing it.
  if (!element || element->_doc != _doc || !_doc->fresh.count(element->_node)) return plat::com::E_INVALIDARG;
  xmlNode* item = ah_node(element->_node);
  if (item->parent) return plat::com::E_INVALIDARG;  // added already
  const std::vector<xmlNode*> items = ah_items(collection);
  // The comparison uses the attributes as they are now, so the identifying properties, such as a
  // site's id, must be set before the element is added.
  for (xmlNode* existing : items)
    if (ah_same_item(collection, existing, item)) return e_ah_already_exists;
  // The position counts items and not child nodes. Among three items, 1 inserts before the second,
  // while a negative position or one from 3 up appends.
  if (position < 0 || static_cast<size_t>(position) >= items.size())
    xmlAddChild(collection, item);
  else
    xmlAddPrevSibling(items[static_cast<size_t>(position)], item);
  return plat::com::S_OK;
}

int32_t ah_collection_c::get_Count(uint32_t* out) const {
  if (const int32_t hr = ah_fault("get_Count", ah_node(_node))) return hr;
  if (!out) return plat::com::E_POINTER;
  *out = static_cast<uint32_t>(ah_items(ah_node(_node)).size());
  return plat::com::S_OK;
}

int32_t ah_collection_c::get_Item(const ah_variant_s& index, std::shared_ptr<ah_element_c>* out) const {
  size_t i = 0;
  if (!out) return plat::com::E_POINTER;
  if (!ah_index(index, &i)) return plat::com::E_INVALIDARG;
  const std::vector<xmlNode*> items = ah_items(ah_node(_node));
  if (i >= items.size()) return e_invalid_index;
  // Asked only once the item is known, because the scripted answer is chosen by the item's own
  // site and not by the collection's.
  if (const int32_t hr = ah_fault("get_Item", items[i])) return hr;
  *out = ah_element_c::make(_doc, items[i]);
  return plat::com::S_OK;
}

int32_t ah_properties_c::get_Count(uint32_t* out) const {
  if (!out) return plat::com::E_POINTER;
  *out = static_cast<uint32_t>(ah_property_names(ah_node(_node)).size());
  return plat::com::S_OK;
}

int32_t ah_properties_c::get_Item(const ah_variant_s& which, std::shared_ptr<ah_property_c>* out) const {
  if (!out) return plat::com::E_POINTER;
  const std::vector<std::string> names = ah_property_names(ah_node(_node));
  std::string name;
  size_t i = 0;
  // A string picks the property by name, with case, and a number by its place in the list. Both
  // end in a name, so the scripted answer and the check below treat them alike.
  if (which.vt == vt_bstr) {
    name = plat::utf16_to_utf8(which.bstr);
  } else if (ah_index(which, &i) && i < names.size()) {
    name = names[i];
  } else {
    return e_invalid_index;
  }
  if (const int32_t hr = ah_fault("get_Item:" + name, ah_node(_node))) return hr;
  bool known = false;
  for (const std::string& n : names) known = known || n == name;
  if (!known) return e_element_not_found;
  *out = std::shared_ptr<ah_property_c>(new ah_property_c);
  (*out)->_doc = _doc;
  (*out)->_node = _node;
  (*out)->_name = name;
  return plat::com::S_OK;
}

int32_t ah_property_c::get_Name(std::u16string* out) const {
  if (!out) return plat::com::E_POINTER;
  *out = plat::utf8_to_utf16(_name);
  return plat::com::S_OK;
}

int32_t ah_property_c::get_Value(ah_variant_s* out) const {
  xmlNode* n = ah_node(_node);
  if (const int32_t hr = ah_fault("get_Value:" + _name, n)) return hr;
  if (!out) return plat::com::E_POINTER;
  *out = ah_variant_s{};
  out->vt = ah_kind(_name);
  // A site's state comes from the metabase even if the element has such an attribute; an
  // "ftpServer" keeps its state in the attribute itself.
  const bool web_state = _name == "state" && ah_named(n, "site");
  const std::string text = web_state ? std::string() : ah_attr(n, _name);
  switch (out->vt) {
    case vt_ui4: {
      // strtoull would accept spaces and signs, hence the digit test. Ten digits can still exceed
      // 32 bits: "4294967295" passes and "4294967296" is caught by the range check.
      if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return plat::com::E_FAIL;
      const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
      if (v > 0xffffffffull) return plat::com::E_FAIL;
      out->ui4 = static_cast<uint32_t>(v);
      break;
    }
    case vt_i4:
      if (web_state) {
        out->i4 = ah_web_state(n);
      } else if (text.empty()) {
        out->i4 = 4;
      } else {
        char* end = nullptr;
        const long v = std::strtol(text.c_str(), &end, 10);
        // The whole text has to be a number from 0 to 4; a trailing character leaves end short of
        // the NUL and fails.
        if (*end || v < 0 || v > 4) return plat::com::E_FAIL;
        out->i4 = static_cast<int32_t>(v);
      }
      break;
    case vt_bool:
      out->b = strcasecmp(text.c_str(), "true") == 0;
      break;
    default:
      out->bstr = plat::utf8_to_utf16(text);
  }
  return plat::com::S_OK;
}

int32_t ah_property_c::put_Value(const ah_variant_s& value) {
  xmlNode* n = ah_node(_node);
  if (const int32_t hr = ah_fault("put_Value:" + _name, n)) return hr;
  std::string text;
  // The text follows from the type the caller passes and not from ah_kind, so the number 5 and the
  // string "5" are stored alike. The change stays in memory until the next save.
  switch (value.vt) {
    case vt_i2:
    case vt_i4:
      text = std::to_string(value.i4);
      break;
    case vt_ui4:
      text = std::to_string(value.ui4);
      break;
    case vt_bool:
      text = value.b ? "true" : "false";
      break;
    case vt_bstr:
      text = plat::utf16_to_utf8(value.bstr);
      break;
    default:
      return plat::com::E_INVALIDARG;
  }
  // A value the file cannot hold would leave a configuration that no longer loads.
  for (unsigned char c : text)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return plat::com::E_INVALIDARG;
  xmlSetProp(n, reinterpret_cast<const xmlChar*>(_name.c_str()), reinterpret_cast<const xmlChar*>(text.c_str()));
  return plat::com::S_OK;
}

int32_t ah_methods_c::get_Count(uint32_t* out) const {
  if (const int32_t hr = ah_fault("get_Methods_Count", ah_node(_node))) return hr;
  if (!out) return plat::com::E_POINTER;
  *out = ah_named(ah_node(_node), "ftpServer") ? 2 : 0;
  return plat::com::S_OK;
}

int32_t ah_methods_c::get_Item(const ah_variant_s& index, std::shared_ptr<ah_method_c>* out) const {
  size_t i = 0;
  if (!out) return plat::com::E_POINTER;
  if (!ah_index(index, &i) || !ah_named(ah_node(_node), "ftpServer") || i >= 2) return e_invalid_index;
  *out = std::shared_ptr<ah_method_c>(new ah_method_c);
  (*out)->_doc = _doc;
  (*out)->_node = _node;
  (*out)->_name = i == 0 ? "Start" : "Stop";
  return plat::com::S_OK;
}

int32_t ah_method_c::get_Name(std::u16string* out) const {
  if (!out) return plat::com::E_POINTER;
  *out = plat::utf8_to_utf16(_name);
  return plat::com::S_OK;
}

int32_t ah_method_c::CreateInstance(std::shared_ptr<ah_method_instance_c>* out) const {
  if (const int32_t hr = ah_fault("CreateInstance:" + _name, ah_node(_node))) return hr;
  if (!out) return plat::com::E_POINTER;
  *out = std::shared_ptr<ah_method_instance_c>(new ah_method_instance_c);
  (*out)->_doc = _doc;
  (*out)->_node = _node;
  (*out)->_name = _name;
  return plat::com::S_OK;
}

int32_t ah_method_instance_c::Execute() {
  xmlNode* n = ah_node(_node);
  if (const int32_t hr = ah_fault("Execute:" + _name, n)) return hr;
  // The same numbering as get_Value reads back: 1 for started, 3 for stopped.
  const char* state = _name == "Start" ? "1" : "3";
  xmlSetProp(n, reinterpret_cast<const xmlChar*>("state"), reinterpret_cast<const xmlChar*>(state));
  // Writes the whole document without waiting for CommitChanges, so other changes pending in it
  // reach the file as well. The call is logged only after the save.
  if (!ah_save(_doc->doc)) return plat::com::E_FAIL;
  log_call("Ftp" + _name + " " + ah_site_of(n));
  return plat::com::S_OK;
}

}  // namespace iis
