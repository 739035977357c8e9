/*
 * Implements messages as XML trees that carry named values and a routing header. z_data_c keeps
 * the values as attributes of a "Gen" node and string lists as elements below it; z_c owns one
 * such tree and holds route, recipient, sender and timeout beside it. Serializing writes these
 * into an "Inf" node within a copy of the tree, and unserializing reads that node and takes it out
 * again, so users of the data see their own values. z_route turns the header into a decision
 * whether to handle a message here and where to pass it on.
 */
#include "transport/z_message.h"

#include <cstring>
#include <string>

#include "tlog/zktr.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/value.h"

namespace {
const char* const gen_name = "Gen";
const char* const inf_name = "Inf";
const char* const anonymous_list_name = "StrLst";
const char* const list_name_attr = "StLstNme";
const char* const string_item_name = "StrTg";
const char* const string_attr = "Str";

// The first direct child of the item with that name.
xml_item_c* child_named(const xml_item_c* item, const char* name) {
  // A null item is allowed, so _get_list can pass on the result of _find_generic_node unchecked.
  if (!item || !name) return nullptr;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
    if (c->name() && strcmp(c->name(), name) == 0) return c;
  return nullptr;
}
}  // namespace

// ---- z_data_c ----

z_data_c::z_data_c() : xml_tree_c(nullptr, true) {}

z_data_c::~z_data_c() = default;

xml_item_c* z_data_c::_find_generic_node() const {
  xml_item_c* root = this->root();
  if (!root) return nullptr;
  // "Gen" is accepted as the root itself or as a direct child of another root; one lying deeper is
  // not found.
  if (root->name() && strcmp(root->name(), gen_name) == 0) return root;
  return child_named(root, gen_name);
}

xml_item_c* z_data_c::_get_generic_node() {
  ZKTR_ENTRY("z_data_c::_get_generic_node");
  if (xml_item_c* gen = _find_generic_node()) return gen;
  auto* gen = new xml_item_c(gen_name);
  // Under a root of another name (an answer that is one document, like
  // GetBasicMachineInfo's), where _find_generic_node looks for it: without
  // it the message could not carry its header and went out empty.
  if (!add_child(gen, root(), true)) {
    // The tree takes the node over only when add_child succeeds, so a refused one must be deleted
    // here.
    delete gen;
    return nullptr;
  }
  return gen;
}

template <class V>
bool z_data_c::_add(const char* name, V value) {
  ZKTR_ENTRY("z_data_c::add_generic_value");
  if (!name) return false;
  // The first value added creates the "Gen" node, so an empty message needs no preparation.
  xml_item_c* gen = _get_generic_node();
  return gen && gen->set_attribute(name, value) != nullptr;
}

bool z_data_c::add_generic_value(const char* name, bool value) { return _add(name, value); }
bool z_data_c::add_generic_value(const char* name, char value) { return _add(name, value); }
bool z_data_c::add_generic_value(const char* name, unsigned char value) {
  // Widened so that the value is passed on as a number and not as a character.
  return _add(name, static_cast<unsigned int>(value));
}
bool z_data_c::add_generic_value(const char* name, short value) { return _add(name, value); }
bool z_data_c::add_generic_value(const char* name, unsigned short value) { return _add(name, value); }
bool z_data_c::add_generic_value(const char* name, int value) { return _add(name, value); }
bool z_data_c::add_generic_value(const char* name, unsigned int value) { return _add(name, value); }
bool z_data_c::add_generic_value(const char* name, long value) { return _add(name, value); }
bool z_data_c::add_generic_value(const char* name, unsigned long value) { return _add(name, value); }
bool z_data_c::add_generic_value(const char* name, long long value) { return _add(name, value); }
bool z_data_c::add_generic_value(const char* name, unsigned long long value) {
  return _add(name, value);
}
bool z_data_c::add_generic_value(const char* name, const char* text) {
  // Null is stored as an empty text, so the name counts as present afterwards.
  return _add(name, text ? text : "");
}

bool z_data_c::add_generic_value(const char* name, const void* data, size_t length) {
  // The data need not end in a zero byte, as the string adds one. Since it goes on as a C string,
  // it ends at the first zero within: of the five bytes a, b, 0, c, d only "ab" is stored.
  std::string text(data ? static_cast<const char*>(data) : "", data ? length : 0);
  return _add(name, text.c_str());
}

// Writes one element per list with the list's name in "StLstNme" and a "StrTg" child per string. A
// list named "Disks" with the strings a and b becomes a "StrLst" element holding two children,
// whose "Str" is a and b.
bool z_data_c::_add_list(const char* item_name, const char* list_name, ptr_string_list_c& list) {
  ZKTR_ENTRY("z_data_c::_add_list");
  if (!item_name || !*item_name) return false;
  xml_item_c* gen = _get_generic_node();
  if (!gen) return false;
  auto* item = new xml_item_c(item_name);
  if (!add_child(item, gen, true)) {
    delete item;
    return false;
  }
  bool ok = item->set_attribute(list_name_attr, list_name ? list_name : "") != nullptr;
  uint64_t n = list.num();
  for (uint64_t i = 0; ok && i < n; ++i) {
    // The walk uses the list's own cursor, first() once and then next(), so the caller's position
    // in the list is lost.
    if (i == 0) list.first();
    else list.next();
    const char* text = list.get_current_name();
    auto* str = new xml_item_c(string_item_name);
    if (!add_child(str, item, true)) {
      delete str;
      ok = false;
      break;
    }
    ok = str->set_attribute(string_attr, text ? text : "") != nullptr;
  }
  // A partly built list never stays behind.
  if (!ok) remove(item);
  return ok;
}

bool z_data_c::add_generic_value(const char* list_name, ptr_string_list_c& list) {
  return _add_list(anonymous_list_name, list_name, list);
}

bool z_data_c::add_generic_list_value(const char* item_name, const char* list_name,
                                      ptr_string_list_c& list) {
  return _add_list(item_name, list_name, list);
}

labeled_value_c* z_data_c::_find(const char* name) const {
  // Looks the node up without creating it, so asking for a value does not change the tree.
  xml_item_c* gen = _find_generic_node();
  return gen && name ? gen->find_attribute(name) : nullptr;
}

// The getters differ only in the conversion they apply. Without a "Gen" node they return false
// before touching the value.
#define Z_DATA_GET(TYPE, CONVERT)                                      \
  bool z_data_c::get_generic_value(const char* name, TYPE& value) {    \
    ZKTR_ENTRY("z_data_c::get_generic_value");                         \
    xml_item_c* gen = _find_generic_node();                            \
    return gen && gen->read_attribute(name, value, &value_c::CONVERT); \
  }

Z_DATA_GET(bool, as_bool)
Z_DATA_GET(char, as_char)
Z_DATA_GET(short, as_short)
Z_DATA_GET(unsigned short, as_ushort)
Z_DATA_GET(int, as_int)
Z_DATA_GET(unsigned int, as_uint)
// long is 64 bits here; nothing that fits is refused.
Z_DATA_GET(long, as_int64)
Z_DATA_GET(unsigned long, as_uint64)
Z_DATA_GET(long long, as_int64)
Z_DATA_GET(unsigned long long, as_uint64)
#undef Z_DATA_GET

bool z_data_c::get_generic_value(const char* name, utl_stream_c& text) {
  ZKTR_ENTRY("z_data_c::get_generic_value");
  labeled_value_c* v = _find(name);
  if (!v) return false;
  // The text is taken from a copy, so the conversion cannot affect the stored value.
  value_c copy(*v);
  text.truncate(0);
  text << copy.as_text();
  return true;
}

bool z_data_c::get_generic_value(const char* name) { return _find(name) != nullptr; }

bool z_data_c::_get_list(const char* item_name, const char* list_name, ptr_string_list_c& list) {
  ZKTR_ENTRY("z_data_c::_get_list");
  xml_item_c* item = child_named(_find_generic_node(), item_name);
  if (!item) return false;
  // Only the first item of the name is looked at.
  const char* stored = item->attribute_text(list_name_attr);
  // A null list name matches an empty stored one, which is what _add_list writes for null.
  if (!stored || strcmp(stored, list_name ? list_name : "") != 0) return false;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    const char* text = c->attribute_text(string_attr);
    if (!text) return false;
    // Strings are added to what the list already holds, and those added before a child without
    // text stay there when false is returned.
    list.append(text, string_list_c::marker);
  }
  return true;
}

bool z_data_c::get_generic_value(const char* list_name, ptr_string_list_c& list) {
  return _get_list(anonymous_list_name, list_name, list);
}

bool z_data_c::get_generic_value(const char* item_name, const char* list_name,
                                 ptr_string_list_c& list) {
  return _get_list(item_name, list_name, list);
}

bool z_data_c::copy(const z_data_c& other) {
  ZKTR_ENTRY("z_data_c::copy");
  // Without this check clear() would wipe the very tree that is to be copied.
  if (&other == this) return true;
  clear();
  if (!other.root()) return true;
  // The tree is copied by writing it out and parsing the text again, so the two share no nodes.
  // The cast is needed because save_to_stream is called on a const object.
  utl_stream_c text;
  const_cast<z_data_c&>(other).save_to_stream(text, true);
  return load_from_str(text.c_str());
}

bool z_data_c::append_reason(z_data_c& data, const char* text) {
  ZKTR_ENTRY("z_data_c::append_reason");
  utl_stream_c reason;
  // Without an earlier reason the stream stays empty and the text becomes the whole reason. No
  // separator is put between them: "Disk full." and "Retry." give "Disk full.Retry.".
  data.get_generic_value("Reason", reason);
  reason << (text ? text : "");
  return data.add_generic_value("Reason", reason.c_str());
}

// ---- z_c ----

z_c::z_c() : z_c('?', 0) {}

z_c::z_c(int32_t route, uint64_t recipient_id)
    : _route(route), _recipient_id(recipient_id), _data(new z_data_c) {}

z_c::z_c(const z_c& other)
    : _route(other._route),
      _recipient_id(other._recipient_id),
      _from_id(other._from_id),
      _timeout(other._timeout),
      _data(new z_data_c) {
  _data->copy(*other._data);
}

z_c::z_c(z_c&& other)
    : _route(other._route),
      _recipient_id(other._recipient_id),
      _from_id(other._from_id),
      _timeout(other._timeout),
      _data(other._data) {
  // The source gets a fresh tree because the methods use _data without a null check, so even a
  // moved-from message must have one.
  other._data = new z_data_c;
}

z_c::~z_c() { delete _data; }

bool z_c::copy(const z_c& other) {
  ZKTR_ENTRY("z_c::copy");
  if (&other == this) return true;
  _route = other._route;
  _recipient_id = other._recipient_id;
  _from_id = other._from_id;
  _timeout = other._timeout;
  // The header is already replaced at this point, so a failed tree copy leaves the new header with
  // incomplete data.
  return _data->copy(*other._data);
}

bool z_c::to_xml(xml_item_c* item) {
  ZKTR_ENTRY("z_c::to_xml");
  if (!item) return false;
  // The route letter is written as its character code, so 'A' travels as 65 and from_xml turns it
  // back.
  return item->set_attribute("Route", static_cast<int>(_route)) &&
         item->set_attribute("RecipId", static_cast<unsigned long long>(_recipient_id)) &&
         item->set_attribute("FromId", static_cast<unsigned long long>(_from_id)) &&
         item->set_attribute("Timeout", static_cast<unsigned int>(_timeout));
}

bool z_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("z_c::from_xml");
  if (!item) return false;
  // Each attribute is required, and reading ends at the first missing one with the earlier fields
  // already changed.
  labeled_value_c* v = item->find_attribute("Route");
  if (!v) return false;
  _route = static_cast<int32_t>(v->as_uint());
  if (!(v = item->find_attribute("RecipId"))) return false;
  _recipient_id = v->as_uint64();
  if (!(v = item->find_attribute("FromId"))) return false;
  _from_id = v->as_uint64();
  if (!(v = item->find_attribute("Timeout"))) return false;
  _timeout = v->as_uint();
  return true;
}

bool z_c::_serialize(base_serial_data_c& out) {
  ZKTR_ENTRY("z_c::_serialize");
  // The header goes into a copy, so the message can be sent again unchanged.
  z_data_c tree;
  if (!tree.copy(*_data)) return false;
  // Creates the node when the message has no values, so an empty message can still carry its
  // header.
  xml_item_c* gen = tree._get_generic_node();
  if (!gen) return false;
  auto* inf = new xml_item_c(inf_name);
  if (!tree.add_child(inf, gen, true)) {
    delete inf;
    return false;
  }
  // A derived message puts its own attributes into the same node here; z_file_c adds "Type",
  // "Compr" and the rest.
  if (!to_xml(inf)) return false;
  utl_stream_c text(tree.serialized_size() + 64);
  tree.save_to_stream(text, true);
  out.append_string(text.c_str());
  return true;
}

bool z_c::_unserialize(base_serial_data_c& in) {
  ZKTR_ENTRY("z_c::_unserialize");
  const char* text = in.extract_string();
  if (!text) return false;
  _data->clear();
  if (!_data->load_from_str(text)) return false;
  // The node is looked up and not created, so a text without "Gen" is refused.
  xml_item_c* gen = _data->_find_generic_node();
  if (!gen) return false;
  xml_item_c* inf = child_named(gen, inf_name);
  if (!inf) return false;
  bool ok = from_xml(inf);
  // Removed whether or not the header could be read; left in place, it would end up beside a
  // second "Inf" when the message is sent on.
  _data->remove(inf);
  return ok;
}

bool z_c::is_my_z(uint64_t self_index, uint64_t parent_index) const {
  // The source does not matter for this question, as no route uses it to decide "here"; self is
  // passed just to fill the parameter.
  return z_route(*this, self_index, parent_index, self_index).here;
}

// Decides from the route letter what engine self does with a message that came from source. With
// self 3 and parent 1, an 'A' message coming from child 7 is handled here and goes to all children
// but 7, while one from 1 goes to all of them.
z_route_s z_route(const z_c& message, uint64_t self, uint64_t parent, uint64_t source) {
  using kids_e = z_route_s::kids_e;
  z_route_s r;
  switch (message.route()) {
    case 'A':
      r.here = true;
      // From above or made here, every child lacks it.
      r.kids = source == self || source == parent ? kids_e::all : kids_e::all_but_source;
      break;
    case 'K':
      // Compared with the sender named in the message, so 'K' reaches one level down: engine 3
      // sends it to its children, they handle it because their parent is 3, and they do not pass
      // it on. A parent or sender of 0 never matches.
      r.here = parent != 0 && message.from_id() != 0 && parent == message.from_id();
      if (source == self) r.kids = kids_e::all;
      break;
    case 'P':
      r.here = true;
      break;
    case 'R':
      r.here = message.recipient_id() == self;
      // A message for another engine is only passed on toward it and not handled on the way.
      r.toward_recipient = !r.here;
      break;
    // Other letters, including the '?' of a default-built message, keep the initial values of
    // z_route_s.
    default:
      break;
  }
  return r;
}
