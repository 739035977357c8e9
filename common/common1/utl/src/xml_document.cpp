/*
 * Keeps an XML document as a tree of named nodes with attribute lists, fills it from a file or a
 * string through the reader classes, and writes it back as indented text. Loading hands the
 * document itself to a reader, which then parses; lookups, copies and checks work on the tree,
 * which the first add_node creates. Output to a stream and to a file shares one tag walk: nodes
 * format their own tags, and the document decides where the text goes. Nodes own their attribute
 * lists, and the document owns its tree, entities and header strings.
 */
#include "utl/xml_document.h"

#include <cctype>
#include <cstring>

#include "mtk/sync.h"
#include "tlog/zktr.h"
#include "utl/utl_n.h"
#include "utl/xml_chars.h"
#include "utl/file.h"
#include "utl/xml_reader.h"
#include "xml_trace_quote.h"
#include "xml_text.h"

namespace {

// Keeps the old buffer when the new text fits in it.
void reuse_or_copy(char*& field, const char* text) {
  // The length of the old text is the only known bound on the buffer. After "width" is replaced by
  // "id", a later "name" no longer counts as fitting and gets a new buffer. The move tolerates a
  // text that points into the field itself.
  size_t n = std::strlen(text);
  if (field && std::strlen(field) >= n) {
    std::memmove(field, text, n + 1);
    return;
  }
  replace_text(field, text);
}

void append_tabs(utl_stream_c& stream, size_t n) {
  for (size_t i = 0; i < n; ++i) stream << '\t';
}

// Calls visit(node, false) for every start tag and visit(node, true) for every
// end tag of the subtree of start, in document order; stops at the first false.
template <class F>
bool walk_tags(xml_node_c* start, F visit) {
  xml_node_c* n = start;
  for (;;) {
    if (!visit(n, false)) return false;
    if (n->first_child()) {
      n = n->first_child_node();
      continue;
    }
    // A node with no sibling after it ends its parent, and so on upwards, but never past start.
    // For x holding y and z the calls are x, y, z, then x with true. Leaves get no end call, as
    // write_start_tag closes them itself.
    while (n != start && !n->next_sibling()) {
      n = n->parent_node();
      if (!visit(n, true)) return false;
    }
    if (n == start) return true;
    n = n->next_sibling_node();
  }
}

}  // namespace

// ---- xml_attr_c ----

xml_attr_c::xml_attr_c(const char* name, const char* value) {
  // Without a name the value is dropped too.
  if (!name) return;
  _name = copy_text(name);
  _value = copy_text(value);
}

xml_attr_c::xml_attr_c(const xml_attr_c& other)
    : _name(copy_text(other._name)), _value(copy_text(other._value)) {}

xml_attr_c& xml_attr_c::operator=(const xml_attr_c& other) {
  if (this != &other) {
    replace_text(_name, other._name);
    replace_text(_value, other._value);
  }
  return *this;
}

xml_attr_c::~xml_attr_c() {
  delete[] _name;
  delete[] _value;
}

void xml_attr_c::set_name(const char* text) {
  // A null name clears the value as well, while a null in set_value leaves the name alone.
  if (!text) {
    replace_text(_name, nullptr);
    replace_text(_value, nullptr);
    return;
  }
  reuse_or_copy(_name, text);
}

void xml_attr_c::set_value(const char* text) {
  if (!text) {
    replace_text(_value, nullptr);
    return;
  }
  reuse_or_copy(_value, text);
}

bool xml_attr_c::operator==(const xml_attr_c& other) const {
  // Nameless attributes match nothing, not even themselves, while two null values count as equal.
  if (!_name || !other._name || std::strcmp(_name, other._name) != 0) return false;
  if (!_value || !other._value) return !_value && !other._value;
  return std::strcmp(_value, other._value) == 0;
}

bool xml_attr_c::operator!=(const xml_attr_c& other) const {
  if (!_name || !other._name || !_value || !other._value) return true;
  return std::strcmp(_name, other._name) != 0 || std::strcmp(_value, other._value) != 0;
}

bool xml_attr_c::operator==(const char* text) const {
  return _name && text && std::strcmp(_name, text) == 0;
}

bool xml_attr_c::operator!=(const char* text) const {
  return !_name || !text || std::strcmp(_name, text) != 0;
}

// ---- xml_attr_list_c ----

xml_attr_list_c::xml_attr_list_c() : ptr_list_ct<xml_attr_c>(true) {}

// The list owns its attributes, so they go with it. No lock is taken on this path; clear() is the
// form that locks.
xml_attr_list_c::~xml_attr_list_c() { xml_attr_list_c::remove_all(); }

void xml_attr_list_c::remove_all() {
  while (xml_attr_c* attr = last()) {
    // Unlinked first, so that last() moves on and never meets a deleted attribute.
    remove_current(attr);
    delete attr;
  }
}

void xml_attr_list_c::clear() {
  lock();
  xml_attr_list_c::remove_all();
  unlock();
}

// The locked_ methods hold the lock for one operation only. A search followed by a change needs
// the lock around both, as in remove_attribute.
void xml_attr_list_c::locked_append(xml_attr_c* attr) {
  lock();
  append(attr);
  unlock();
}

void xml_attr_list_c::locked_insert(xml_attr_c* attr) {
  lock();
  insert(attr);
  unlock();
}

// The attribute leaves the list undeleted, so freeing it falls to the caller.
xml_attr_c* xml_attr_list_c::locked_remove_current(xml_attr_c* attr) {
  lock();
  xml_attr_c* r = remove_current(attr);
  unlock();
  return r;
}

void xml_attr_list_c::locked_move_before_current(xml_attr_c* attr) {
  lock();
  move_before_current(attr);
  unlock();
}

void xml_attr_list_c::locked_move_after_current(xml_attr_c* attr) {
  lock();
  move_after_current(attr);
  unlock();
}

void xml_attr_list_c::locked_insert_before_current(xml_attr_c* attr) {
  lock();
  insert_before_current(attr);
  unlock();
}

void xml_attr_list_c::locked_insert_after_current(xml_attr_c* attr) {
  lock();
  insert_after_current(attr);
  unlock();
}

xml_attr_c* xml_attr_list_c::find(const char* name) {
  if (!name) return nullptr;
  // The attribute at the cursor is tried first, which saves the scan when one name is looked up
  // repeatedly; with duplicate names it can win over an earlier one. The loop below moves the
  // cursor, so a find inside another first/next loop over the same list disturbs that loop.
  xml_attr_c* c = current();
  if (c && *c == name) return c;
  for (xml_attr_c* a = first(); a; a = next(nullptr))
    if (*a == name) return a;
  return nullptr;
}

// ---- xml_node_c ----

xml_node_c::xml_node_c(const char* name, void* user_data, int complete)
    : node_c(user_data, name), _complete(complete) {}

// Copies the node alone: user data starts as null, and children are left to copy_subtree.
xml_node_c::xml_node_c(const xml_node_c& other) : node_c(nullptr, nullptr) { assign(other); }

xml_node_c::~xml_node_c() { delete _attributes; }

void xml_node_c::assign(const xml_node_c& other) {
  // Going on with itself would wipe the text and delete the attributes before they are copied.
  if (&other == this) return;
  _text << static_cast<char>(1);
  node_c::set_name(other.name());
  _complete = other._complete;
  _kind = other._kind;
  if (_kind == kind_text) _text << other._text.c_str();
  delete _attributes;
  _attributes = nullptr;
  if (other._attributes) {
    _ensure_attributes();
    // Each attribute is duplicated, because both lists delete what they hold.
    for (xml_attr_c* a = other._attributes->first(); a; a = other._attributes->next(nullptr))
      _attributes->append(new xml_attr_c(*a));
  }
}

void xml_node_c::write_line_end(utl_stream_c& stream) { stream << "\n"; }

void xml_node_c::set_text(const char* text) {
  // The character 1 serves to empty the stream before the new content goes in.
  _text << static_cast<char>(1);
  _text << text;
  _kind = kind_text;
}

void xml_node_c::_ensure_attributes() {
  if (!_attributes) _attributes = new xml_attr_list_c();
}

void xml_node_c::set_attribute(const char* name, const char* value) {
  _ensure_attributes();
  // A null value leaves an existing attribute as it is and does not remove it.
  if (!name || !value) return;
  if (xml_attr_c* a = _attributes->find(name)) a->set_value(value);
  else add_attribute(name, value);
}

void xml_node_c::add_attribute(const char* name, const char* value) {
  _ensure_attributes();
  if (!name) return;
  // Appends without a search, so a name can occur twice; set_attribute is the one that replaces.
  _attributes->locked_append(new xml_attr_c(name, value));
}

// On true the node owns attr and deletes it with its list; on false attr stays with the caller.
bool xml_node_c::add_attribute_object(xml_attr_c* attr) {
  _ensure_attributes();
  if (!attr || !attr->name()) return false;
  _attributes->locked_append(attr);
  return true;
}

const char* xml_node_c::get_attribute(const char* name) const {
  if (!_attributes) return nullptr;
  xml_attr_c* a = _attributes->find(name);
  // Null means either no such attribute or one without a value. The returned text still belongs to
  // the attribute.
  return a ? a->value() : nullptr;
}

void xml_node_c::remove_attribute(const char* name) {
  if (!_attributes || !name) return;
  _attributes->lock();
  if (xml_attr_c* a = _attributes->find(name)) {
    _attributes->remove_current(a);
    delete a;
  }
  _attributes->unlock();
}

void xml_node_c::write_start_tag(utl_stream_c& stream) {
  const char* tag = name() ? name() : "";
  xml_special_characters_c translator;
  append_tabs(stream, depth());
  stream << "<" << tag;
  // A text node is written with its text and without attributes, another node with its attributes
  // and no text. Either form is closed right here when the node has no children, so write_end_tag
  // is needed only for nodes that have some.
  if (_kind == kind_text) {
    // Text beside children stays inside the element; its end tag then comes
    // after the children.
    stream << ">" << translator.translate_to_xml(_text.c_str());
    if (first_child()) {
      write_line_end(stream);
      return;
    }
    stream << "</" << tag;
  } else {
    if (_attributes)
      for (xml_attr_c* a = _attributes->first(); a; a = _attributes->next(nullptr))
        stream << " " << (a->name() ? a->name() : "") << "=\""
               << translator.translate_to_xml(a->value(), true) << "\"";
    if (!first_child()) stream << "/";
  }
  // Finishes whichever form is open: the end tag after a text, the self-closed tag, or the start
  // tag of a node with children.
  stream << ">";
  write_line_end(stream);
}

void xml_node_c::write_end_tag(utl_stream_c& stream) {
  append_tabs(stream, depth());
  stream << "</" << (name() ? name() : "") << ">";
  write_line_end(stream);
}

// Has no indent, unlike write_end_tag, so it can follow other output on the same line.
void xml_node_c::write_close_tag(utl_stream_c& stream) {
  stream << "</" << (name() ? name() : "") << ">";
  write_line_end(stream);
}

void xml_node_c::dump(utl_stream_c& stream) {
  append_tabs(stream, depth());
  stream << (name() ? name() : "");
  if (_attributes)
    for (xml_attr_c* a = _attributes->first(); a; a = _attributes->next(nullptr))
      stream << (a->name() ? a->name() : "") << "\"" << (a->value() ? a->value() : "") << "\"";
  write_line_end(stream);
}

xml_node_c* xml_node_c::sibling_at(xml_node_c* node, size_t n) {
  // Counts from 0, which gives node itself; the result is null once the siblings run out.
  for (size_t i = 0; node && i < n; ++i) node = node->next_sibling_node();
  return node;
}

// ---- xml_node_list_c ----

xml_node_list_c::xml_node_list_c(xml_node_c* node, bool from_node) {
  if (!node) return;
  // Starts at the first sibling unless from_node is set or there is no parent to ask. For the
  // second of three siblings the count is 2 with from_node and 3 without.
  _start = from_node || !node->parent() ? node : node->parent_node()->first_child_node();
  for (xml_node_c* n = _start; n; n = n->next_sibling_node()) ++_count;
}

// ---- xml_entity_c ----

xml_entity_c::xml_entity_c(const utl_stream_c& name, const utl_stream_c& value)
    : utl_stream_c(name), _value(value) {}

// ---- xml_document_c ----

xml_document_c::xml_document_c(const char* name) {
  ZKTR_ENTRY("xml_document_c::xml_document_c");
  set_name(name);
}

xml_document_c::~xml_document_c() {
  ZKTR_ENTRY("xml_document_c::~xml_document_c");
  delete[] _name;
  delete[] _version;
  delete[] _encoding;
  delete[] _style_sheet;
  delete[] _xml_file;
  _entities.delete_all();
  if (_tree) {
    _tree->clear();
    delete _tree;
  }
}

void xml_document_c::write_line_end(utl_stream_c& stream) { stream << "\n"; }

bool xml_document_c::_write_xml_buf_to_file(const char* text, size_t length, FILE_c* file) {
  ZKTR_ENTRY("xml_document_c::_write_xml_buf_to_file");
  // A short write counts as a failure, and so does a null file.
  if (file && file->write(text, length) == static_cast<int64_t>(length)) return true;
  ZKTR_PRINT(TR_ERROR, "Unable to write %.*s to xml file\n", xml_quote_length(text), text);
  return false;
}

void xml_document_c::set_name(const char* text) {
  ZKTR_ENTRY("xml_document_c::set_name");
  replace_text(_name, text);
}
void xml_document_c::set_version(const char* text) {
  ZKTR_ENTRY("xml_document_c::set_version");
  replace_text(_version, text);
}
void xml_document_c::set_encoding(const char* text) {
  ZKTR_ENTRY("xml_document_c::set_encoding");
  replace_text(_encoding, text);
}
void xml_document_c::set_style_sheet(const char* text) {
  ZKTR_ENTRY("xml_document_c::set_style_sheet");
  replace_text(_style_sheet, text);
}
void xml_document_c::set_xml_file(const char* text) {
  ZKTR_ENTRY("xml_document_c::set_xml_file");
  replace_text(_xml_file, text);
}

void xml_document_c::set_standalone(const char* text) {
  ZKTR_ENTRY("xml_document_c::set_standalone");
  if (!text) return;
  // Only these exact words count; another text keeps the present setting.
  if (std::strcmp(text, "no") == 0) _standalone = false;
  else if (std::strcmp(text, "yes") == 0) _standalone = true;
}

bool xml_document_c::load(const char* path, bool check_declaration) {
  ZKTR_ENTRY("xml_document_c::load");
  xml_file_reader_c reader;
  _parse_error.clear();
  if (!reader.open_xml(path)) {
    _parse_error = "cannot be opened";
    return false;
  }
  // Set as soon as the file opens, so the path stays recorded even when parsing then fails.
  set_xml_file(path);
  // The reader gets its document before it reads, since neither call below passes one. The
  // declaration stands in front of the elements, so it is read first when asked for.
  reader.set_document(this);
  if (check_declaration && !reader.read_declaration()) {
    _parse_error = reader.error();
    ZKTR_PRINT(TR_ERROR, "Error in DECLARATION header of XML file\n");
    ZKTR_PRINT(TR_ERROR, "XML file %s, %s\n", path, _parse_error.c_str());
    return false;
  }
  if (!reader.parse_element(nullptr, false)) {
    _parse_error = reader.error();
    ZKTR_PRINT(TR_ERROR, "Can not parse XML file\n");
    ZKTR_PRINT(TR_ERROR, "XML file %s, %s\n", path, _parse_error.c_str());
    return false;
  }
  return true;
}

bool xml_document_c::load_from_str(const char* text, bool check_declaration, bool ignore_text) {
  ZKTR_ENTRY("xml_document_c::load_from_str");
  xml_stream_reader_c reader;
  _parse_error.clear();
  if (!reader.set_text(text)) {
    _parse_error = "no text";
    return false;
  }
  reader.set_document(this);
  if (check_declaration && !reader.read_declaration()) {
    _parse_error = reader.error();
    ZKTR_PRINT(TR_ERROR, "Error in DECLARATION header of XML string\n");
    return false;
  }
  if (!reader.parse_element(nullptr, ignore_text)) {
    _parse_error = reader.error();
    // Without quoting, neither the input nor the reader's message is traced here; _parse_error
    // holds the message either way.
    if (!_quote_on_failure) {
      ZKTR_PRINT(TR_ERROR, "Can not parse XML string (its text is not shown)\n");
      return false;
    }
    ZKTR_PRINT(TR_ERROR, "Can not parse XML string, \n%.*s\n", xml_quote_length(text), text);
    ZKTR_PRINT(TR_ERROR, "XML string: %s\n", _parse_error.c_str());
    return false;
  }
  return true;
}

bool xml_document_c::add_node(xml_node_c* node, xml_node_c* parent) {
  ZKTR_ENTRY("xml_document_c::add_node");
  // A node linked elsewhere is never taken: two owners would free it twice.
  if (node && parent != node->parent() && (node->parent() || node->previous_sibling() || node->next_sibling()))
    return false;
  // The first node becomes the root, whatever parent says.
  if (!_tree) {
    _tree = new tree_c(node);
    return true;
  }
  if (!parent) {
    // Adding the root again must not reach clear(), which would take the node away with the tree.
    // Another node given without a parent replaces the whole tree.
    if (node && node == _tree->root()) return true;
    _tree->clear();
    return node ? _tree->add_child(node, nullptr, 1) : false;
  }
  if (!node) return false;
  return _tree->add_child(node, parent, 1);
}

bool xml_document_c::add_entity(const utl_stream_c& name, const utl_stream_c& value) {
  ZKTR_ENTRY("xml_document_c::add_entity");
  _entities.add(new xml_entity_c(name, value));
  return true;
}

xml_node_c* xml_document_c::get_by_tag_name(const char* name, xml_node_c* start) const {
  ZKTR_ENTRY("xml_document_c::get_by_tag_name");
  if (!_tree) return nullptr;
  return static_cast<xml_node_c*>(_tree->find_node(name, start, true));
}

xml_node_c* xml_document_c::get_node_by_path(const utl_stream_c& path) const {
  ZKTR_ENTRY("xml_document_c::get_node_by_path");
  const char* p = path.c_str();
  xml_node_c* found = nullptr;
  bool any = false;
  while (*p) {
    const char* slash = std::strchr(p, '/');
    size_t n = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
    if (n) {
      utl_stream_c component(p, n);
      // Each part is searched from the node found for the part before it, the first from the root.
      // Empty parts are skipped, so a//b/ means the same as a/b. A part that is not found ends the
      // search, without trying another match for an earlier part.
      found = get_by_tag_name(component.c_str(), any ? found : root());
      if (!found) return nullptr;
      any = true;
    }
    p += n;
    if (*p == '/') ++p;
  }
  return any ? found : nullptr;
}

void xml_document_c::remove_node(xml_node_c* node) {
  ZKTR_ENTRY("xml_document_c::remove_node");
  if (!node) return;
  if (_tree) _tree->remove_node(node);
}

void xml_document_c::remove_children(xml_node_c* node) {
  ZKTR_ENTRY("xml_document_c::remove_children");
  if (_tree) _tree->remove_children(node);
}

bool xml_document_c::copy_subtree(const xml_node_c* source, xml_node_c* parent) {
  ZKTR_ENTRY("xml_document_c::copy_subtree");
  if (!source) return false;
  // The copy is built whole before it is linked, so linking it (which may
  // replace the root) never pulls the source away in the middle of the copy.
  tree_c scratch(new xml_node_c(*source));
  xml_node_c* copy_root = static_cast<xml_node_c*>(scratch.root());
  const xml_node_c* s = source;
  xml_node_c* c = copy_root;
  // The two pointers move in step, c being the copy of s at the top of each round. For x holding y
  // and z, y is copied under the copy of x, then z is added through the parent of y's copy.
  while (s) {
    if (s->first_child()) {
      s = s->first_child_node();
      xml_node_c* child = new xml_node_c(*s);
      scratch.add_child(child, c, 1);
      c = child;
      continue;
    }
    // Climbs in both trees until a next sibling exists, and stops at source so that the siblings
    // of source itself are not copied.
    while (s != source && !s->next_sibling()) {
      s = s->parent_node();
      c = c->parent_node();
    }
    if (s == source) break;
    s = s->next_sibling_node();
    xml_node_c* sibling = new xml_node_c(*s);
    scratch.add_child(sibling, c->parent_node(), 1);
    c = sibling;
  }
  // The copy must leave scratch before the document's tree takes it, or two trees would hold the
  // same nodes.
  scratch.unlink(copy_root);
  if (add_node(copy_root, parent)) return true;
  delete copy_root;
  return false;
}

bool xml_document_c::copy_subtree_under(const xml_node_c* source, xml_node_c* parent) {
  ZKTR_ENTRY("xml_document_c::copy_subtree_under");
  if (!parent) return false;
  copy_subtree(source, parent);
  return true;
}

void xml_document_c::write_declaration(utl_stream_c& stream) {
  ZKTR_ENTRY("xml_document_c::write_declaration");
  stream << "<?xml";
  if (_version) stream << " version=\"" << _version << "\"";
  if (_encoding) stream << " encoding=\"" << _encoding << "\"";
  // Only "no" is written; "yes" leaves the attribute out. The sequence of version, encoding and
  // standalone is the one XML requires.
  if (!_standalone) stream << " standalone=\"no\"";
  stream << "?>";
  write_line_end(stream);
  // This line has to come second, as nothing may stand before an XML declaration.
  if (_style_sheet) {
    stream << "<?xml-stylesheet type=\"text/xsl\" href=\"" << _style_sheet << "\"?>";
    write_line_end(stream);
  }
}

void xml_document_c::write_node(xml_node_c* node, utl_stream_c& stream, bool with_declaration) {
  ZKTR_ENTRY("xml_document_c::write_node");
  // Null means the whole document, and only then is with_declaration looked at.
  if (!node) {
    node = root();
    if (!node) return;
    if (with_declaration) write_declaration(stream);
  }
  walk_tags(node, [&](xml_node_c* n, bool end) {
    if (end) n->write_end_tag(stream);
    else n->write_start_tag(stream);
    return true;
  });
}

bool xml_document_c::store(xml_node_c* node, FILE_c* file) {
  ZKTR_ENTRY("xml_document_c::store");
  utl_stream_c stream;
  return _store(node, stream, file);
}

bool xml_document_c::_store(xml_node_c* node, utl_stream_c& stream, FILE_c* file) {
  ZKTR_ENTRY("xml_document_c::_store");
  auto put = [&]() { return _write_xml_buf_to_file(stream.c_str(), stream.length(), file); };
  // Null stores the whole document. With an empty tree the file gets just the declaration, and
  // that still counts as success.
  if (!node) {
    stream << static_cast<char>(1);
    write_declaration(stream);
    if (!put()) return false;
    node = root();
  }
  bool ok = !node || walk_tags(node, [&](xml_node_c* n, bool end) {
    // put() writes the entire stream, so the stream is emptied before each tag; otherwise earlier
    // tags would be written again. A failed put ends the walk.
    stream << static_cast<char>(1);
    if (end) n->write_end_tag(stream);
    else n->write_start_tag(stream);
    return put();
  });
  // Buffered bytes that cannot reach the disk are a failed write as well.
  if (ok && file && !file->flush()) {
    ZKTR_PRINT(TR_ERROR, "Unable to write %s to xml file\n", "the buffered text");
    return false;
  }
  return ok;
}

bool xml_document_c::validate_xml_name(const char* name) {
  ZKTR_ENTRY("xml_document_c::validate_xml_name");
  if (!name) return false;
  bool ok = *name != '\0';
  if (ok) {
    unsigned char c = static_cast<unsigned char>(*name);
    // Digits, dots, hyphens and colons are accepted only after the first character: _a:1 passes,
    // 1a does not. The cast to unsigned char matters because isalpha and isalnum are undefined for
    // negative values other than EOF.
    ok = std::isalpha(c) || c == '_';
    for (const char* p = name; ok && *p; ++p) {
      c = static_cast<unsigned char>(*p);
      ok = std::isalnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
    }
  }
  if (!ok) ZKTR_PRINT(TR_ERROR, "Invalid XML name %.*s\n", xml_quote_length(name), name);
  return ok;
}

bool xml_document_c::validate_xml_tree(xml_node_c* start) const {
  ZKTR_ENTRY("xml_document_c::validate_xml_tree");
  // The name of start itself is not checked, only those that follow it; without start the root is
  // included. A document without a tree passes.
  node_c* n = start ? tree_c::next_in_order(start) : (_tree ? _tree->root() : nullptr);
  if (start && !start->first_child()) return true;
  for (; n; n = tree_c::next_in_order(n)) {
    xml_node_c* x = static_cast<xml_node_c*>(n);
    if (!validate_xml_name(x->name())) return false;
    if (xml_attr_list_c* list = x->attributes())
      for (xml_attr_c* a = list->first(); a; a = list->next(nullptr))
        if (!a->name() || !*a->name() || !validate_xml_name(a->name())) return false;
  }
  return true;
}

bool xml_document_c::check_xml_tree(xml_node_c* start) const {
  ZKTR_ENTRY("xml_document_c::check_xml_tree");
  // An empty document fails here, while validate_xml_tree accepts it. When start is given, its own
  // complete flag is not tested, and a start without children passes.
  if (!start && (!root() || !root()->complete())) return false;
  if (start && !start->first_child()) return true;
  node_c* n = start ? start->first_child() : root();
  for (; n; n = tree_c::next_in_order(n))
    if (!static_cast<xml_node_c*>(n)->complete()) return false;
  return true;
}

bool xml_declared(const char* text) {
  if (!text) return false;
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n') ++text;
  // The blank after the five characters tells a declaration from an instruction that only begins
  // alike, such as xml-stylesheet. text[5] is read only once all five have matched, so at worst it
  // is the terminator.
  return std::strncmp(text, "<?xml", 5) == 0 && (text[5] == ' ' || text[5] == '\t' || text[5] == '\r' || text[5] == '\n');
}
