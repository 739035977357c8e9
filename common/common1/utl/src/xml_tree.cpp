/*
 * Connects trees of xml_item_c with xml_document_c. xml_tree_n turns items into document nodes and
 * back, moves the declaration between the two sides, and loads and saves through the document. The
 * xml_tree functions at the end work on bare items without a tree of their own; those that change
 * links borrow the operation from a temporary loose_tree_c. Declaration texts are owned copies
 * that change through set_text, which frees the old one.
 */
#include "utl/xml_tree.h"

#include <cstring>

#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_document.h"
#include "utl/file.h"

namespace {

const char* or_empty(const char* text) { return text ? text : ""; }

bool same_text(const char* a, const char* b) { return std::strcmp(or_empty(a), or_empty(b)) == 0; }

// Null entries in names are skipped, so they do not match an item without a name.
bool name_listed(const xml_item_c* item, const string_array_c* names) {
  for (size_t i = 0; i < names->count(); ++i) {
    const char* n = names->at(i);
    if (n && std::strcmp(or_empty(item->name()), n) == 0) return true;
  }
  return false;
}

// A null or empty list gives false here, which is why match tests for a null list separately.
bool has_listed_attribute(const xml_item_c* item, const string_array_c* attrs) {
  if (!item->attribute_count() || !attrs || attrs->is_empty()) return false;
  for (size_t i = 0; i < attrs->count(); ++i)
    if (attrs->at(i) && item->find_attribute(attrs->at(i))) return true;
  return false;
}

// A tree that runs a slot on foreign items: no root, owns nothing.
struct loose_tree_c : xml_tree_c {
  loose_tree_c() : xml_tree_c(nullptr, false) {}
};

}  // namespace

// ---- xml_tree_n ----

bool xml_tree_n::match(const xml_item_c* item, const string_array_c* tags, const string_array_c* attrs) {
  if (!item) return false;
  bool no_attrs = !attrs;
  if (!tags) return no_attrs || has_listed_attribute(item, attrs);
  if (!name_listed(item, tags)) return false;
  return no_attrs || has_listed_attribute(item, attrs);
}

xml_node_c* xml_tree_n::node_from_item(const xml_item_c* item) {
  if (!item) return nullptr;
  // Built in a scratch tree, then handed out detached.
  tree_c scratch;
  struct builder_s {
    tree_c& tree;
    // Builds a node with its attributes and text, then calls itself for each child and links the
    // result under it, so the recursion is as deep as the item tree.
    xml_node_c* make(const xml_item_c* i) {
      xml_node_c* node = new xml_node_c(or_empty(i->name()), nullptr, 0);
      for (size_t k = 0; k < i->attribute_count(); ++k) {
        labeled_value_c* a = i->attribute_at(k);
        node->add_attribute(or_empty(a->get_label()), a->as_text());
      }
      if (i->text() && *i->text()) node->set_text(i->text());
      for (const xml_item_c* c = i->first_child_item(); c; c = c->next_sibling_item())
        tree.add_child(make(c), node, 1);
      return node;
    }
  } builder{scratch};
  // The root is not added to scratch; only children are linked through it, and the caller receives
  // the detached tree.
  xml_node_c* root = builder.make(item);
  return root;
}

// Transfers attributes and text only, so the name and the children are left to the caller. An
// empty node text leaves the item's text as it is.
void xml_tree_n::fill_item_from_node(xml_item_c* item, const xml_node_c* node) {
  // next is not told the current attribute, so the list keeps the place itself; walking the same
  // list inside this loop would disturb it.
  if (xml_attr_list_c* list = node->attributes())
    for (xml_attr_c* a = list->first(); a; a = list->next(nullptr)) item->set_attribute(a->name(), a->value());
  if (node->text().is_not_empty()) item->set_text(node->text().c_str());
}

const char* xml_tree_n::node_name(const xml_node_c* node) { return node->name(); }
const xml_node_c* xml_tree_n::node_first_child(const xml_node_c* node) { return node->first_child_node(); }
const xml_node_c* xml_tree_n::node_next_sibling(const xml_node_c* node) { return node->next_sibling_node(); }

// Copies before it frees, so text may be field itself.
void xml_tree_n::set_text(char*& field, const char* text) {
  char* copy = utl_n::str_copy(text, false);
  delete[] field;
  field = copy;
}

// Going through set_text also overwrites the pointers, so none is left pointing at freed text.
void xml_tree_n::free_declaration(declaration_s& d) {
  set_text(d.version, nullptr);
  set_text(d.encoding, nullptr);
  set_text(d.style_sheet, nullptr);
}

// Null texts are copied as empty ones, which equal_declarations treats as the same.
void xml_tree_n::copy_declaration(declaration_s& to, const declaration_s& from) {
  set_text(to.version, or_empty(from.version));
  set_text(to.encoding, or_empty(from.encoding));
  set_text(to.style_sheet, or_empty(from.style_sheet));
}

// Fills in only what the document does not have yet, with "1.0" when neither side has a version.
// Ownership of root passes in here: a root that the document refuses is deleted, so the caller
// must not delete it as well.
void xml_tree_n::to_document(const declaration_s& d, xml_node_c* root, xml_document_c& document) {
  if (!document.version()) document.set_version(d.version && *d.version ? d.version : "1.0");
  if (!document.encoding()) document.set_encoding(d.encoding);
  if (!document.style_sheet() && d.style_sheet && *d.style_sheet) document.set_style_sheet(d.style_sheet);
  if (root && !document.add_node(root, nullptr)) delete root;
}

// A text that the document lacks leaves the field in d unchanged.
void xml_tree_n::declaration_from_document(declaration_s& d, const xml_document_c& document) {
  if (document.version()) set_text(d.version, document.version());
  if (document.style_sheet()) set_text(d.style_sheet, document.style_sheet());
  if (document.encoding()) set_text(d.encoding, document.encoding());
}

bool xml_tree_n::equal_declarations(const declaration_s& a, const declaration_s& b) {
  return same_text(a.version, b.version) && same_text(a.encoding, b.encoding) &&
         same_text(a.style_sheet, b.style_sheet);
}

size_t xml_tree_n::serialized_size(const declaration_s& d, const xml_item_c* root) {
  size_t size = d.version ? std::strlen(d.version) + 16 : 5;
  if (d.encoding) size += std::strlen(d.encoding) + 12;
  size += 3;
  // root is also the limit of the walk, so its siblings are not counted. A null root leaves the
  // size of the declaration alone.
  for (const generic_node_c* n = root; n; n = generic_links_n::next_in_order(n, false, root)) {
    const xml_item_c* item = static_cast<const xml_item_c*>(n);
    size_t depth = item->depth();
    // Not recursive, because the walk reaches the descendants itself and they would be counted
    // twice. depth + 1 is added once per item and again if it has children: a root at depth 0 with
    // one leaf adds 1 + 1 + 2 = 4 bytes this way.
    size += item->serialized_size(false) + depth + 1;
    if (item->first_child()) size += depth + 1;
  }
  return size;
}

void xml_tree_n::set_quote_on_failure(xml_document_c& document, bool on) { document.set_quote_on_failure(on); }

// ignore_text is passed on only for a string source, not for a file. error is written only on
// failure, with a general text if the parser left none.
bool xml_tree_n::load_document(xml_document_c& document, const char* source, bool from_file,
                               bool check_declaration, bool ignore_text, std::string* error) {
  const bool ok = from_file ? document.load(source, check_declaration)
                            : document.load_from_str(source, check_declaration, ignore_text);
  if (!ok && error) *error = document.parse_error().empty() ? "cannot be read" : document.parse_error();
  return ok;
}

const xml_node_c* xml_tree_n::document_root(const xml_document_c& document) { return document.root(); }

void xml_tree_n::save_to_stream(xml_document_c& document, utl_stream_c& stream, bool with_declaration,
                                size_t estimate) {
  stream._add_memory(estimate);
  document.write_node(nullptr, stream, with_declaration);
}

bool xml_tree_n::save_to_file(xml_document_c& document, const char* path) {
  ZKTR_ENTRY("xml_tree_ct::save_to_file");
  FILE_c file;
  if (!file.open(path, "w")) {
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s \n", path ? path : "");
    return false;
  }
  return document.store(nullptr, &file);
}

xml_document_c* xml_tree_n::new_document() { return new xml_document_c(); }

void xml_tree_n::delete_document(xml_document_c* document) { delete document; }

// ---- xml_tree_c ----

xml_tree_c::xml_tree_c(const xml_tree_c& other) : xml_tree_ct<xml_item_c>(nullptr, true) {
  xml_tree_n::copy_declaration(_declaration, other._declaration);
  if (other._root) _root = new xml_item_c(*other._root, true);
}

// ---- item operations without a tree ----

bool xml_tree_attach(xml_item_c* item, xml_item_c* parent) {
  if (!item || !parent) return false;
  // The temporary tree lends its add_child and is gone at the end of the statement; the items
  // outlive it, since it has no root and owns nothing.
  return loose_tree_c().add_child(item, parent, true);
}

bool xml_tree_insert_sibling(xml_item_c* item, xml_item_c* sibling, bool after) {
  return loose_tree_c().insert_sibling(item, sibling, after);
}

void xml_tree_unlink(xml_item_c* item) { loose_tree_c().unlink(item); }

void xml_tree_remove(xml_item_c* item) { loose_tree_c().remove(item); }

void xml_tree_remove_children(xml_item_c* item) { loose_tree_c().remove_children(item); }

bool xml_tree_swap(xml_item_c* a, xml_item_c* b) {
  if (!a || !b) return false;
  return loose_tree_c().swap(a, b);
}

void xml_tree_replace(xml_item_c* old_item, xml_item_c* new_item, bool delete_old) {
  loose_tree_c().replace(old_item, new_item, delete_old);
}

bool xml_tree_is_ancestor(const xml_item_c* candidate, const xml_item_c* item) {
  return generic_links_n::is_ancestor(candidate, item);
}

xml_item_c* xml_tree_next_sibling(const xml_item_c* item) { return item ? item->next_sibling_item() : nullptr; }

xml_item_c* xml_tree_previous_sibling(const xml_item_c* item) {
  // The cast relies on the siblings of an item being items too.
  return item ? static_cast<xml_item_c*>(item->previous_sibling()) : nullptr;
}

// Counts direct children only; a null item gives 0.
size_t xml_tree_count_children(const xml_item_c* item) {
  size_t n = 0;
  for (const generic_node_c* c = item ? item->first_child() : nullptr; c; c = c->next_sibling()) ++n;
  return n;
}

// Unlike xml_tree_find_child, this can search below the direct children, as recursive is handed to
// get_item_by_name.
xml_item_c* xml_tree_find(xml_item_c* start, const char* name, bool recursive) {
  if (!start || !name) return nullptr;
  return loose_tree_c().get_item_by_name(start, name, recursive);
}

// Tests item itself before its direct children and goes no deeper, so for an item named a with a
// child named a the item comes back. An empty name finds nothing.
xml_item_c* xml_tree_find_child(const char* name, xml_item_c* item) {
  if (!item || !name || !*name) return nullptr;
  if (item->name_equals(name)) return item;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
    if (c->name_equals(name)) return c;
  return nullptr;
}

// Without look_first a new item is made even if one of that name exists. With a null parent the
// search finds nothing, and the new item stays unattached and belongs to the caller.
xml_item_c* xml_tree_get_or_create(const char* name, xml_item_c* parent, bool look_first) {
  if (look_first)
    if (xml_item_c* found = xml_tree_find_child(name, parent)) return found;
  xml_item_c* item = new xml_item_c(name);
  if (parent) xml_tree_attach(item, parent);
  return item;
}
