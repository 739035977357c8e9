/*
 * Implements the tree links and the XML item, a node that owns its name, text, attributes and
 * child nodes. generic_links_n moves over the raw parent, sibling and child pointers, and
 * xml_item_c adds copying, comparing, attribute access and output on top. Names, labels and texts
 * may be null; comparison and output treat null as an empty string. The order of attributes
 * matters, because equals compares them by position and the path functions use the first one to
 * stand for an item.
 */
#include "utl/xml_item.h"

#include <cstring>

#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "xml_text.h"

namespace {

const char* item_or_empty(const char* text) { return text ? text : ""; }

bool item_same_text(const char* a, const char* b) { return std::strcmp(item_or_empty(a), item_or_empty(b)) == 0; }

}  // namespace

// ---- generic_node_c and its links ----

generic_node_c::~generic_node_c() {
  // unlink has to come before delete: it takes the child off _last_child, which lets the loop move
  // on. Each child's destructor removes its own children in turn, so the whole subtree goes.
  while (generic_node_c* child = _last_child) {
    generic_links_n::unlink(child);
    delete child;
  }
}

const generic_node_c* generic_links_n::topmost(const generic_node_c* node) {
  while (node && node->_parent) node = node->_parent;
  return node;
}

// Walks the tree in document order without a stack: first child, else next sibling, else the next
// sibling of the nearest ancestor that has one. If a holds b and d, and b holds c, the order from
// a is b, c, d, because c climbs to b and finds d. The climb stops at limit, so siblings of the
// limit are not returned.
generic_node_c* generic_links_n::next_in_order(const generic_node_c* node, bool skip_children,
                                               const generic_node_c* limit) {
  if (!node) return nullptr;
  if (!skip_children && node->_first_child) return node->_first_child;
  for (const generic_node_c* n = node; n && n != limit; n = n->_parent)
    if (n->_next) return n->_next;
  return nullptr;
}

// ---- xml_item_c ----

xml_item_c::xml_item_c(const char* name) : _name(copy_text(name)) {}

// Attributes go through set_attribute one by one, so the new item owns its values and shares none
// with other.
xml_item_c::xml_item_c(const xml_item_c& other, bool with_children)
    : _name(copy_text(item_or_empty(other._name))) {
  for (size_t i = 0; i < other._attributes.count(); ++i) set_attribute(*other._attributes.at(i));
  if (with_children) _append_child_copies(other);
}

// Children are not handled here: the generic_node_c destructor runs after this one and deletes
// them.
xml_item_c::~xml_item_c() {
  _attributes.delete_all();
  delete[] _text;
  delete[] _name;
}

// Each copy is built with its own children, so this recurses one call level per tree level.
void xml_item_c::_append_child_copies(const xml_item_c& other) {
  for (xml_item_c* c = other.first_child_item(); c; c = c->next_sibling_item())
    generic_links_n::link_before(new xml_item_c(*c, true), this, nullptr);
}

size_t xml_item_c::name_length() const { return _name ? std::strlen(_name) : 0; }

size_t xml_item_c::serialized_size(bool recursive) const {
  size_t size = name_length() + 2;
  if (_text && *_text) size += std::strlen(_text) + 1;
  for (size_t i = 0; i < _attributes.count(); ++i) {
    labeled_value_c* a = _attributes.at(i);
    // The 4 covers the equals sign, two quotes and the space that write_start_tag puts around each
    // pair: id with value 7 takes 2 + 1 + 4 = 7 bytes.
    size += std::strlen(item_or_empty(a->get_label())) + std::strlen(item_or_empty(a->as_text())) + 4;
  }
  size += first_child() ? name_length() + 3 : 1;
  if (recursive)
    for (xml_item_c* c = first_child_item(); c; c = c->next_sibling_item()) size += c->serialized_size(true);
  return size;
}

// Compares name, text and attributes, but not children. Attributes must match in the same order,
// so a=1 b=2 differs from b=2 a=1.
bool xml_item_c::equals(const xml_item_c* other) const {
  if (!other) return false;
  if (!item_same_text(_name, other->_name) || !item_same_text(_text, other->_text)) return false;
  if (_attributes.count() != other->_attributes.count()) return false;
  for (size_t i = 0; i < _attributes.count(); ++i) {
    labeled_value_c* a = _attributes.at(i);
    labeled_value_c* b = other->_attributes.at(i);
    if (a != b && !(*a == *b)) return false;
  }
  return true;
}

// Replaces only the value part of an existing attribute, so its label stays and pointers to it
// remain valid. A null name finds no match, so it adds a new attribute on each call.
template <class V>
labeled_value_c* xml_item_c::_set(const char* name, V value) {
  if (labeled_value_c* existing = find_attribute(name)) {
    *static_cast<value_c*>(existing) = value_c(value);
    return existing;
  }
  return _attributes.add(new labeled_value_c(name, value));
}

// One overload per type, so that value_c is built from the argument's own type without a
// conversion on the way.
labeled_value_c* xml_item_c::set_attribute(const char* name, const char* text) { return _set(name, text); }
labeled_value_c* xml_item_c::set_attribute(const char* name, unsigned long long value) { return _set(name, value); }
labeled_value_c* xml_item_c::set_attribute(const char* name, long long value) { return _set(name, value); }
labeled_value_c* xml_item_c::set_attribute(const char* name, unsigned long value) { return _set(name, value); }
labeled_value_c* xml_item_c::set_attribute(const char* name, long value) { return _set(name, value); }
labeled_value_c* xml_item_c::set_attribute(const char* name, unsigned int value) { return _set(name, value); }
labeled_value_c* xml_item_c::set_attribute(const char* name, int value) { return _set(name, value); }
labeled_value_c* xml_item_c::set_attribute(const char* name, unsigned short value) { return _set(name, value); }
labeled_value_c* xml_item_c::set_attribute(const char* name, short value) { return _set(name, value); }
labeled_value_c* xml_item_c::set_attribute(const char* name, char value) { return _set(name, value); }
labeled_value_c* xml_item_c::set_attribute(const char* name, bool value) { return _set(name, value); }

// Stores a copy, not the caller's object, and overwrites an attribute that already has the same
// label.
labeled_value_c* xml_item_c::set_attribute(const labeled_value_c& value) {
  if (labeled_value_c* existing = find_attribute(value.get_label())) {
    // value may be the very attribute that was found, in which case there is nothing to copy.
    if (existing != &value) *existing = value;
    return existing;
  }
  return _attributes.add(new labeled_value_c(value));
}

void xml_item_c::set_name(const char* text) { replace_text(_name, text); }

void xml_item_c::set_text(const char* text) { replace_text(_text, text); }

void xml_item_c::assign(const xml_item_c& other) {
  // Without this check an item assigned to itself would delete its children before copying them.
  if (&other == this) return;
  replace_text(_name, item_or_empty(other._name));
  replace_text(_text, item_or_empty(other._text));
  for (size_t i = 0; i < other._attributes.count(); ++i) set_attribute(*other._attributes.at(i));
  while (generic_node_c* child = last_child()) {
    generic_links_n::unlink(child);
    delete child;
  }
  _append_child_copies(other);
}

labeled_value_c* xml_item_c::find_attribute(const char* name) const {
  if (!name) return nullptr;
  for (size_t i = 0; i < _attributes.count(); ++i) {
    labeled_value_c* a = _attributes.at(i);
    if (std::strcmp(item_or_empty(a->get_label()), name) == 0) return a;
  }
  return nullptr;
}

const char* xml_item_c::attribute_text(const char* name) const {
  labeled_value_c* a = find_attribute(name);
  return a ? a->as_text() : nullptr;
}

// A missing attribute leaves out untouched; a found one replaces what out held.
bool xml_item_c::read_attribute_text(const char* name, utl_stream_c& out) const {
  labeled_value_c* a = find_attribute(name);
  if (!a) return false;
  out.truncate(0);
  out << a->get_text();
  return true;
}

labeled_value_c* xml_item_c::attribute_at(size_t index) const { return _attributes.at(index); }

bool xml_item_c::name_equals(const char* text) const { return item_same_text(_name, text); }

xml_item_c* xml_item_c::child_named(const char* name) const {
  for (xml_item_c* c = first_child_item(); c; c = c->next_sibling_item())
    if (c->name_equals(name)) return c;
  return nullptr;
}

// True if value is one of this item's own objects, or if the attribute with the same label holds
// an equal value. The casts compare the value_c part alone, since the labels already match.
bool xml_item_c::has_attribute(const labeled_value_c* value) const {
  if (!value) return false;
  for (size_t i = 0; i < _attributes.count(); ++i)
    if (_attributes.at(i) == value) return true;
  labeled_value_c* a = find_attribute(item_or_empty(value->get_label()));
  return a && static_cast<const value_c&>(*a) == static_cast<const value_c&>(*value);
}

// Returns the attribute called name only if the item also carries value, which may be a different
// attribute. With type=x and id=7 on the item, asking for id under the condition type=x gives
// id=7.
labeled_value_c* xml_item_c::find_attribute_if(const char* name, const labeled_value_c* value) const {
  return has_attribute(value) ? find_attribute(name) : nullptr;
}

// Appends to stream and returns its full contents, including what was there before the call.
const char* xml_item_c::write_start_tag(utl_stream_c& stream) const {
  stream << "<" << item_or_empty(_name) << " ";
  for (size_t i = 0; i < _attributes.count(); ++i) {
    labeled_value_c* a = _attributes.at(i);
    stream << item_or_empty(a->get_label()) << "=\"" << item_or_empty(a->as_text()) << "\" ";
  }
  if (!first_child()) stream << "/";
  stream << ">";
  return stream.c_str();
}

// Writes one part per level, joined by dots: the text of the first attribute if there is one, else
// the name. A root a without attributes that holds b with id=7 gives a.7 for b.
const char* xml_item_c::get_path(utl_stream_c& stream) const {
  // Collect the chain root first.
  size_t n = depth() + 1;
  array_ct<const xml_item_c> chain(n);
  // Inserting at index 0 while climbing puts the root first.
  for (const xml_item_c* i = this; i; i = i->parent_item()) chain.insert(i, 0);
  for (size_t k = 0; k < chain.count(); ++k) {
    const xml_item_c* i = chain.at(k);
    if (i->attribute_count()) stream << item_or_empty(i->attribute_at(0)->as_text());
    else stream << item_or_empty(i->_name);
    stream << ".";
  }
  // Each part wrote a dot behind it, so the last dot has to go.
  stream.strip_suffix(".");
  return stream.c_str();
}

// Writes the ancestors as a dotted path, then the item's name and attributes. An ancestor shows
// its first attribute in quotes, or its name if it has none or names_only is set; names_only does
// not shorten the item's own attributes. A null item adds nothing to stream.
const char* xml_item_c::describe(const xml_item_c* item, utl_stream_c& stream, bool names_only) {
  if (!item) return stream.c_str();
  array_ct<const xml_item_c> chain;
  for (const xml_item_c* i = item->parent_item(); i; i = i->parent_item()) chain.insert(i, 0);
  for (size_t k = 0; k < chain.count(); ++k) {
    const xml_item_c* i = chain.at(k);
    if (!i->attribute_count() || names_only) stream << item_or_empty(i->_name);
    else stream << "\"" << item_or_empty(i->attribute_at(0)->as_text()) << "\"";
    stream << ".";
  }
  stream << item_or_empty(item->_name) << "< ";
  for (size_t k = 0; k < item->attribute_count(); ++k) {
    labeled_value_c* a = item->attribute_at(k);
    stream << item_or_empty(a->get_label()) << "=\"" << item_or_empty(a->as_text()) << "\" ";
  }
  stream << " >";
  return stream.c_str();
}
