// Typed XML trees: a root item with its descendants plus the declaration
// values, with operations to link, move, search and compare items and to read
// and write the whole tree as XML text (through xml_document_c).
//
// generic_tree_ct<T> holds the structure only; xml_tree_ct<T> adds the XML
// side. T derives from xml_item_c and is constructible from a name.
#pragma once
#include <cstddef>
#include <string>

#include "utl/array.h"
#include "utl/xml_item.h"

class utl_stream_c;
class xml_document_c;
class xml_node_c;

template <class T>
class generic_tree_ct {
 public:
  explicit generic_tree_ct(T* root = nullptr, bool owns_root = true)
      : _root(root), _owns_root(owns_root) {}

  virtual void delete_item(T* item) { delete item; }
  virtual ~generic_tree_ct() {
    if (_owns_root) delete _root;
  }
  // The root is deleted even when the tree does not own it.
  virtual void remove_root() { remove(_root); }
  virtual bool owns_root() const { return _owns_root; }

  virtual bool add_child(T* item, T* parent, bool as_last) {
    if (!item || item->previous_sibling() || item->next_sibling()) return false;
    if (item->parent()) return item->parent() == parent;
    if (!parent) {
      if (_root) return false;
      _root = item;
      return true;
    }
    // An item never goes below itself, and the root is never linked twice.
    if (item == parent || item == _root || generic_links_n::is_ancestor(item, parent)) return false;
    generic_links_n::link_before(item, parent, as_last ? nullptr : parent->first_child());
    return true;
  }

  virtual bool insert_sibling(T* item, T* sibling, bool after) {
    if (!item || !sibling || !sibling->parent()) return false;
    if (item->parent() && item->parent() != sibling->parent()) return false;
    if (item == sibling || item == _root || generic_links_n::is_ancestor(item, sibling)) return false;
    if (item->parent()) generic_links_n::unlink(item);  // already a sibling: move it
    T* parent = static_cast<T*>(sibling->parent());
    if (!after && parent->first_child() == sibling) return add_child(item, parent, false);
    if (after && parent->last_child() == sibling) return add_child(item, parent, true);
    generic_links_n::link_before(item, parent, after ? sibling->next_sibling() : sibling);
    return true;
  }

  virtual void unlink(T* item) {
    if (!item) return;
    if (item == _root) _root = nullptr;
    generic_links_n::unlink(item);
  }

  virtual void remove(T* item) {
    if (!item) return;
    remove_children(item);
    unlink(item);
    delete_item(item);
  }

  virtual void remove_children(T* item) {
    if (!item) return;
    while (T* child = static_cast<T*>(item->last_child())) {
      remove_children(child);
      unlink(child);
      delete_item(child);
    }
  }

  virtual bool swap(T* a, T* b) {
    if (!a || !b || !a->parent() || !b->parent() || a == b) return false;
    if (generic_links_n::is_ancestor(a, b) || generic_links_n::is_ancestor(b, a)) return false;
    if (generic_links_n::topmost(a) != generic_links_n::topmost(b)) return false;
    if (b == a->previous_sibling()) {
      unlink(b);
      return insert_sibling(b, a, true);
    }
    if (b == a->next_sibling()) {
      unlink(b);
      return insert_sibling(b, a, false);
    }
    T* a_prev = static_cast<T*>(a->previous_sibling());
    T* a_parent = static_cast<T*>(a->parent());
    T* b_prev = static_cast<T*>(b->previous_sibling());
    T* b_parent = static_cast<T*>(b->parent());
    unlink(a);
    unlink(b);
    if (a_prev) insert_sibling(b, a_prev, true);
    else add_child(b, a_parent, false);
    if (b_prev) insert_sibling(a, b_prev, true);
    else add_child(a, b_parent, false);
    return true;
  }

  virtual void replace(T* old_item, T* new_item, bool delete_old) {
    if (!old_item || !new_item || new_item->parent() || new_item->previous_sibling() ||
        new_item->next_sibling())
      return;
    if (new_item == old_item || new_item == _root || generic_links_n::is_ancestor(new_item, old_item))
      return;
    T* parent = static_cast<T*>(old_item->parent());
    T* prev = static_cast<T*>(old_item->previous_sibling());
    if (delete_old) remove(old_item);
    else unlink(old_item);
    if (prev) insert_sibling(new_item, prev, true);
    else add_child(new_item, parent, false);
  }

  virtual void clear() {
    if (!_root) return;
    remove_children(_root);
    if (_owns_root) delete_item(_root);
    _root = nullptr;
  }

  T* root() const { return _root; }
  size_t count_children(const T* item) const {
    if (!item) item = _root;
    size_t n = 0;
    for (const generic_node_c* c = item ? item->first_child() : nullptr; c; c = c->next_sibling()) ++n;
    return n;
  }
  static T* first_child(const T* item) { return item ? static_cast<T*>(item->first_child()) : nullptr; }
  static T* previous_sibling(const T* item) {
    return item ? static_cast<T*>(item->previous_sibling()) : nullptr;
  }
  static bool is_ancestor(const T* candidate, const T* item) {
    return generic_links_n::is_ancestor(candidate, item);
  }
  // The next item in document order; stops when the walk climbs back to the root.
  T* next_in_subtree(const T* item, bool skip_children) const {
    return static_cast<T*>(generic_links_n::next_in_order(item, skip_children, _root));
  }

  generic_tree_ct(const generic_tree_ct&) = delete;
  generic_tree_ct& operator=(const generic_tree_ct&) = delete;

 protected:
  T* _root;
  bool _owns_root;
};

// The XML side of the typed trees, over xml_item_c; the templates below call
// these for any item class.
namespace xml_tree_n {
bool match(const xml_item_c* item, const string_array_c* tags, const string_array_c* attrs);
// Name and attributes of one node as an item made by make; the caller links the children.
xml_node_c* node_from_item(const xml_item_c* item);
void fill_item_from_node(xml_item_c* item, const xml_node_c* node);
const char* node_name(const xml_node_c* node);
const xml_node_c* node_first_child(const xml_node_c* node);
const xml_node_c* node_next_sibling(const xml_node_c* node);
struct declaration_s {
  char* version = nullptr;
  char* encoding = nullptr;
  char* style_sheet = nullptr;
};
void set_text(char*& field, const char* text);
void free_declaration(declaration_s& d);
void copy_declaration(declaration_s& to, const declaration_s& from);
// Export and import of the declaration and a converted root.
void to_document(const declaration_s& d, xml_node_c* root, xml_document_c& document);
void declaration_from_document(declaration_s& d, const xml_document_c& document);
bool equal_declarations(const declaration_s& a, const declaration_s& b);
size_t serialized_size(const declaration_s& d, const xml_item_c* root);
// A failed load leaves its reason in *error ("line 3: ..."), when given.
void set_quote_on_failure(xml_document_c& document, bool on);
bool load_document(xml_document_c& document, const char* text_or_path, bool from_file,
                   bool check_declaration, bool ignore_text, std::string* error = nullptr);
const xml_node_c* document_root(const xml_document_c& document);
// Writes the exported document into the stream, reserving room first.
void save_to_stream(xml_document_c& document, utl_stream_c& stream, bool with_declaration,
                    size_t estimate);
bool save_to_file(xml_document_c& document, const char* path);
xml_document_c* new_document();
void delete_document(xml_document_c* document);
}  // namespace xml_tree_n

template <class T>
class xml_tree_ct : public generic_tree_ct<T> {
  using base_t = generic_tree_ct<T>;

 public:
  explicit xml_tree_ct(T* root = nullptr, bool owns_root = true) : base_t(root, owns_root) {}
  ~xml_tree_ct() override { xml_tree_n::free_declaration(_declaration); }

  virtual bool match(const T* item, const string_array_c* tags, const string_array_c* attrs) const {
    return xml_tree_n::match(item, tags, attrs);
  }

  virtual void to_document(xml_document_c& document) {
    xml_tree_n::to_document(_declaration, this->_root ? node_from_item(this->_root) : nullptr, document);
  }

  virtual void from_document(xml_document_c& document) {
    const xml_node_c* node = xml_tree_n::document_root(document);
    if (!node) return;
    T* item = item_from_node(node);
    // A tree that already has a root keeps it; the converted items are dropped.
    if (!this->add_child(item, nullptr, true)) delete item;
    xml_tree_n::declaration_from_document(_declaration, document);
  }

  virtual T* item_from_node(const xml_node_c* node) {
    if (!node) return nullptr;
    T* item = new T(xml_tree_n::node_name(node));
    xml_tree_n::fill_item_from_node(item, node);
    for (const xml_node_c* c = xml_tree_n::node_first_child(node); c; c = xml_tree_n::node_next_sibling(c)) {
      T* child = item_from_node(c);
      if (!this->add_child(child, item, true)) delete child;
    }
    return item;
  }

  virtual xml_node_c* node_from_item(const T* item) { return xml_tree_n::node_from_item(item); }

  virtual bool equals(const xml_tree_ct& other) const {
    if (!xml_tree_n::equal_declarations(_declaration, other._declaration)) return false;
    const generic_node_c* a = this->_root;
    const generic_node_c* b = other._root;
    while (a && b) {
      if (!static_cast<const T*>(a)->equals(static_cast<const T*>(b))) return false;
      a = generic_links_n::next_in_order(a, false, this->_root);
      b = generic_links_n::next_in_order(b, false, other._root);
    }
    return !a && !b;
  }

  // A text reads as the same document would from a file: element texts kept.
  virtual bool load_from_str(const char* text) { return load_from_str(text, true, false); }

  virtual bool load(const char* path) { return _load(path, true, false, false); }

  virtual void save_to_stream(utl_stream_c& stream, bool with_declaration) {
    xml_document_c* document = xml_tree_n::new_document();
    to_document(*document);
    xml_tree_n::save_to_stream(*document, stream, with_declaration, serialized_size());
    xml_tree_n::delete_document(document);
  }

  virtual bool save_to_file(const char* path) {
    xml_document_c* document = xml_tree_n::new_document();
    bool ok = _save_to_file(*document, path);
    xml_tree_n::delete_document(document);
    return ok;
  }

  virtual size_t serialized_size() const { return xml_tree_n::serialized_size(_declaration, this->_root); }

  virtual void collect(T* start, array_ct<T>& found, const string_array_c* tags,
                       const string_array_c* attrs, bool recursive) {
    if (!start) start = this->_root;
    if (!start) return;
    if (match(start, tags, attrs)) found.add(start);
    _collect_children(start, found, tags, attrs, recursive);
  }

  virtual T* get_item_by_name(T* start, const char* name, bool recursive) {
    if (!name) return nullptr;
    string_array_c tags;
    tags.add(name);
    return find(start, &tags, nullptr, recursive);
  }

  virtual T* find(T* start, const string_array_c* tags, const string_array_c* attrs, bool recursive) {
    return _first(start, recursive, [&](const T* item) { return match(item, tags, attrs); });
  }

  virtual T* find_with_attribute(T* start, const string_array_c* tags, const labeled_value_c* value,
                                 bool recursive) {
    return _first(start, recursive, [&](const T* item) { return _holds(item, tags, value); });
  }

  bool load_from_str(const char* text, bool check_declaration, bool ignore_text) {
    return _load(text, check_declaration, ignore_text, true);
  }
  // A text that may hold secrets: a failure traces none of it.
  bool load_from_secret_str(const char* text, bool check_declaration) {
    return _load(text, check_declaration, true, true, false);
  }
  void set_version(const char* text) { xml_tree_n::set_text(_declaration.version, text ? text : ""); }
  void set_encoding(const char* text) { xml_tree_n::set_text(_declaration.encoding, text ? text : ""); }
  void set_style_sheet(const char* text) { xml_tree_n::set_text(_declaration.style_sheet, text); }
  const char* version() const { return _declaration.version; }
  const char* encoding() const { return _declaration.encoding; }
  const char* style_sheet() const { return _declaration.style_sheet; }
  // Why the last load failed, with the line ("line 3: ..."); empty after a success.
  const std::string& load_error() const { return _load_error; }

 protected:
  xml_tree_n::declaration_s _declaration;

 private:
  std::string _load_error;
  bool _load(const char* source, bool check_declaration, bool ignore_text, bool from_string, bool quote = true) {
    xml_document_c* document = xml_tree_n::new_document();
    xml_tree_n::set_quote_on_failure(*document, quote);
    bool ok = xml_tree_n::load_document(*document, source, !from_string, check_declaration, ignore_text, &_load_error);
    if (ok) _load_error.clear();
    if (ok) from_document(*document);
    xml_tree_n::delete_document(document);
    return ok;
  }

  bool _save_to_file(xml_document_c& document, const char* path);

  void _collect_children(T* item, array_ct<T>& found, const string_array_c* tags,
                         const string_array_c* attrs, bool recursive) {
    for (T* c = static_cast<T*>(item->first_child()); c; c = static_cast<T*>(c->next_sibling())) {
      if (match(c, tags, attrs)) found.add(c);
      if (recursive) _collect_children(c, found, tags, attrs, true);
    }
  }

  // start (the root for null) when it qualifies, else the first child that
  // does; with recursive each child's subtree is searched in turn instead.
  template <class Qualifies>
  T* _first(T* start, bool recursive, const Qualifies& qualifies) {
    if (!start) start = this->_root;
    if (!start) return nullptr;
    if (qualifies(start)) return start;
    for (T* c = static_cast<T*>(start->first_child()); c; c = static_cast<T*>(c->next_sibling())) {
      if (recursive) {
        if (T* hit = _first(c, true, qualifies)) return hit;
      } else if (qualifies(c)) {
        return c;
      }
    }
    return nullptr;
  }

  bool _holds(const T* item, const string_array_c* tags, const labeled_value_c* value) const {
    if (!item->has_attribute(value)) return false;
    if (!tags) return true;
    for (size_t i = 0; i < tags->count(); ++i)
      if (tags->at(i) && item->name_equals(tags->at(i))) return true;
    return false;
  }
};

class xml_tree_c : public xml_tree_ct<xml_item_c> {
 public:
  explicit xml_tree_c(xml_item_c* root = nullptr, bool owns_root = true)
      : xml_tree_ct<xml_item_c>(root, owns_root) {}
  // An owning tree with copies of the declaration texts and of the root's subtree.
  xml_tree_c(const xml_tree_c& other);
  xml_tree_c& operator=(const xml_tree_c&) = delete;
};

// Item operations without a tree object.
bool xml_tree_attach(xml_item_c* item, xml_item_c* parent);
bool xml_tree_insert_sibling(xml_item_c* item, xml_item_c* sibling, bool after);
void xml_tree_unlink(xml_item_c* item);
void xml_tree_remove(xml_item_c* item);
void xml_tree_remove_children(xml_item_c* item);
bool xml_tree_swap(xml_item_c* a, xml_item_c* b);
void xml_tree_replace(xml_item_c* old_item, xml_item_c* new_item, bool delete_old);
bool xml_tree_is_ancestor(const xml_item_c* candidate, const xml_item_c* item);
xml_item_c* xml_tree_next_sibling(const xml_item_c* item);
xml_item_c* xml_tree_previous_sibling(const xml_item_c* item);
size_t xml_tree_count_children(const xml_item_c* item);
xml_item_c* xml_tree_find(xml_item_c* start, const char* name, bool recursive);
// The item itself when its tag is the name, else its first direct child with that tag.
xml_item_c* xml_tree_find_child(const char* name, xml_item_c* item);
xml_item_c* xml_tree_get_or_create(const char* name, xml_item_c* parent, bool look_first);

template <class T>
bool xml_tree_ct<T>::_save_to_file(xml_document_c& document, const char* path) {
  to_document(document);
  return xml_tree_n::save_to_file(document, path);
}
