// The per-type event classes: type fields, writers, items, execution,
// printing and the rewind view.
#include <cstring>
#include <ctime>

#include "journal/journal_content_map.h"
#include "journal/journal_event.h"
#include "journal/journal_header.h"
#include "journal/journal_neighbours.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/byte_order.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/utl_n.h"
#include "utl/xml_document.h"
#include "utl/xml_item.h"

namespace {

uint64_t now() { return static_cast<uint64_t>(::time(nullptr)); }

// Attribute setters answer null on failure.
bool attr(xml_item_c* item, const char* name, unsigned long long v) { return item->set_attribute(name, v) != nullptr; }
bool attr_text(xml_item_c* item, const char* name, const char* v) {
  return item->set_attribute(name, v ? v : "") != nullptr;
}

// "e", "i", "t", "r", "n" of every rewind-view item.
bool common_view(journal_event_c* e, xml_item_c* item, unsigned reversed, uint64_t t, bool with_root = true) {
  if (!item) return false;
  return attr(item, "e", reversed) && attr(item, "i", e->event_id) && attr(item, "t", static_cast<uint32_t>(t)) &&
         (!with_root || attr(item, "r", static_cast<uint8_t>(e->root_index))) && attr_text(item, "n", e->get_name());
}

// The first name lies inside dir: dir (less a trailing separator) is a
// case-insensitive prefix and a separator follows it.
bool name_inside(const char* name, const char* dir) {
  if (!name || !dir) return false;
  size_t n = strlen(dir);
  if (n && (dir[n - 1] == '/' || dir[n - 1] == '\\')) --n;
  if (strlen(name) <= n || strncasecmp(name, dir, n) != 0) return false;
  return name[n] == '/' || name[n] == '\\';
}

void append_guid(journal_event_c::event_serialized_header_c& h, const reparse_guid_s& g) {
  h << g.data1 << g.data2 << g.data3;
  h._append(g.data4, 8);
}

}  // namespace

// ---- Create

bool create_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  if (!_parse_field(b, size, pos, mode, f_attr) || !_parse_time(b, size, pos) || !_parse_txf_id(b, size, pos) ||
      !_parse_facts(b, size, pos, facts))
    return false;
  // Directories are never created read-only.
  if ((mode & 1) && !(mode & 0x1000)) mode |= 0x1000;
  return true;
}
void create_event_c::_append_fields(event_serialized_header_c& h) {
  h << mode << time;
  _append_txf(h);
  _append_facts(h, facts);
}
bool create_event_c::execute(base_event_executor_c* ex) { return ex && ex->create(this); }
void create_event_c::_print_specific(utl_stream_c& out) {
  out << ", name " << get_name() << ", attr " << mode << ", tm " << static_cast<unsigned long long>(time);
  _print_facts(out, facts);
  out << "\n";
}
bool create_event_c::_write_to_item(journal_event_item_c* item) {
  item->append_uint(mode);
  _facts_to_item(item, facts);
  return true;
}
bool create_event_c::_read_from_item(journal_event_item_c* item) {
  mode = item->extract_uint();
  _facts_from_item(item, facts);
  return true;
}
bool create_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 5, journal_timestamp) && item->set_attribute("d", is_dir()) != nullptr;
}

// ---- Open

open_event_c::open_event_c(const char* n, uint16_t root) {
  clear();
  type = 1;
  set_name(n);
  header_size = static_cast<uint16_t>(27 + name_length);
  root_index = root;
  time = now();
}
bool open_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  return _parse_txf_id(b, size, pos);
}
void open_event_c::_append_fields(event_serialized_header_c& h) { _append_txf(h); }
bool open_event_c::execute(base_event_executor_c* ex) { return ex && ex->open(this); }
void open_event_c::_print_specific(utl_stream_c& out) { out << ", name " << get_name() << "\n"; }
bool open_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 4, time);
}

// ---- Write

bool write_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  return _parse_field(b, size, pos, write_offset, f_offs) && _parse_time(b, size, pos) && _parse_txf_id(b, size, pos) &&
         _parse_field(b, size, pos, written_size, f_written_size);
}
void write_event_c::_append_fields(event_serialized_header_c& h) {
  h << write_offset << time;
  _append_txf(h);
  h << written_size;
}
bool write_event_c::execute(base_event_executor_c* ex) {
  if (!ex) return false;
  uint32_t mode = 0;
  if (ex->cached_mode(this, &mode) && (mode & (0x1 | 0x4000000))) {
    tracer._jtrc(TR_ERROR, __LINE__, "Unexpected write on name \"%s\", dir %d, zkmode 0x%x.\n", get_name(),
                 static_cast<int>(mode & 1), mode);
    return true;
  }
  return ex->write(this);
}
void write_event_c::_print_specific(utl_stream_c& out) {
  out << ", name " << get_name() << ", offs " << static_cast<unsigned long long>(write_offset) << ", size "
      << data_length << ", tm " << static_cast<unsigned long long>(time) << "\n";
}
bool write_event_c::_write_to_item(journal_event_item_c* item) {
  item->append_uint64(write_offset);
  item->append_uint(written_size);
  return true;
}
bool write_event_c::_read_from_item(journal_event_item_c* item) {
  write_offset = item->extract_uint64();
  written_size = item->extract_uint();
  return true;
}
bool write_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 2, time) && attr(item, "o", write_offset) && attr(item, "w", data_length);
}

// ---- Truncate and Undo Truncate Write

bool truncate_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  return _parse_field(b, size, pos, new_length, f_offs) && _parse_txf_id(b, size, pos);
}
void truncate_event_c::_append_fields(event_serialized_header_c& h) {
  h << new_length;
  _append_txf(h);
}
bool truncate_event_c::execute(base_event_executor_c* ex) { return ex && ex->truncate(this); }
void truncate_event_c::_print_specific(utl_stream_c& out) {
  out << ", name " << get_name() << ", len " << static_cast<unsigned long long>(new_length) << "\n";
}
bool truncate_event_c::_write_to_item(journal_event_item_c* item) {
  item->append_uint64(new_length);
  return true;
}
bool truncate_event_c::_read_from_item(journal_event_item_c* item) {
  new_length = item->extract_uint64();
  return true;
}
bool truncate_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 3, time) && attr(item, "o", new_length);
}
bool undo_truncate_write_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 2, journal_timestamp) && attr(item, "o", new_length) && attr(item, "w", data_length);
}

// ---- Close

close_event_c::close_event_c(const char* n, uint16_t root, uint64_t t) {
  clear();
  type = 4;
  set_name(n);
  header_size = static_cast<uint16_t>(35 + name_length);
  root_index = root;
  time = t;
}
bool close_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  return _parse_time(b, size, pos) && _parse_txf_id(b, size, pos) && _parse_facts(b, size, pos, facts);
}
void close_event_c::_append_fields(event_serialized_header_c& h) {
  h << time;
  _append_txf(h);
  _append_facts(h, facts);
}
bool close_event_c::_write_to_item(journal_event_item_c* item) {
  _facts_to_item(item, facts);
  return true;
}
bool close_event_c::_read_from_item(journal_event_item_c* item) {
  _facts_from_item(item, facts);
  return true;
}
bool close_event_c::execute(base_event_executor_c* ex) { return ex && ex->close(this); }
void close_event_c::_print_specific(utl_stream_c& out) {
  out << ", name " << get_name() << ", last tm " << static_cast<unsigned long long>(time);
  _print_facts(out, facts);
  out << "\n";
}
bool close_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 1, journal_timestamp);
}

// ---- Remove

remove_event_c::remove_event_c(const char* n, uint16_t root) {
  clear();
  type = 5;
  set_name(n);
  header_size = static_cast<uint16_t>(28 + name_length);
  root_index = root;
  time = now();
}
bool remove_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  return _parse_field(b, size, pos, directory, f_is_dir) && _parse_txf_id(b, size, pos);
}
void remove_event_c::_append_fields(event_serialized_header_c& h) {
  h << directory;
  _append_txf(h);
}
bool remove_event_c::execute(base_event_executor_c* ex) { return ex && ex->remove(this); }
void remove_event_c::_print_specific(utl_stream_c& out) {
  out << ", name " << get_name() << (directory ? ", Directory" : ", File") << "\n";
}
bool remove_event_c::_write_to_item(journal_event_item_c* item) {
  item->append_uchar(directory);
  return true;
}
bool remove_event_c::_read_from_item(journal_event_item_c* item) {
  directory = item->extract_uchar();
  return true;
}
bool remove_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 0, time) && item->set_attribute("d", is_dir()) != nullptr;
}

// ---- second names

namespace {
bool set_second(second_name_s& s, const char* text, uint16_t root) {
  size_t n = text ? strlen(text) : 0;
  const bool fits = n <= journal_event_c::max_name_length;
  if (!fits) n = 0;
  if (n) memcpy(s.name, text, n);
  s.name[n] = 0;
  s.length = static_cast<uint16_t>(n);
  s.root = root;
  s.substituted = nullptr;
  return fits;
}

void second_to_item(journal_event_item_c* item, second_name_s& s) {
  item->append_string(s.name);
  item->append_uchar(s.substituted ? 0 : 1);
  item->append_string(s.substituted ? s.substituted : "");
}

// The substituted second name of an item is not kept: its text lives in
// the item, and the stored name is what the event means.
bool second_from_item(journal_event_item_c* item, second_name_s& s, bool name_first) {
  const char* n = item->extract_string();
  if (!n || strlen(n) > journal_event_c::max_name_length) return false;
  strcpy(s.name, n);
  if (name_first) {
    item->extract_uchar();
    if (!item->extract_string()) return false;
  }
  return true;
}
}  // namespace

// ---- Rename

bool rename_event_c::set_second_name(const char* text, uint16_t root) { return set_second(second, text, root); }
bool rename_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  if (name_format != 1 && !journal_event_c::_parse_name_field(b, size, pos, second.name, &second.length, &second.root))
    return false;
  return _parse_field(b, size, pos, directory, f_is_dir) && _parse_txf_id(b, size, pos);
}
void rename_event_c::_append_fields(event_serialized_header_c& h) {
  h << directory;
  _append_txf(h);
}
bool rename_event_c::execute(base_event_executor_c* ex) { return ex && ex->rename(this); }
void rename_event_c::_print_specific(utl_stream_c& out) {
  out << ", source " << get_name() << ", target " << second.get() << (directory ? ", Directory" : ", File") << "\n";
}
bool rename_event_c::_write_to_item(journal_event_item_c* item) {
  item->append_uchar(directory);
  second_to_item(item, second);
  item->append_ushort(second.length);
  item->append_ushort(second.root);
  return true;
}
bool rename_event_c::_read_from_item(journal_event_item_c* item) {
  directory = item->extract_uchar();
  if (!second_from_item(item, second, true)) return false;
  second.length = item->extract_ushort();
  second.root = item->extract_ushort();
  return !item->is_bad() && second.length == strlen(second.name);
}
bool rename_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char* dir) {
  if (!item) return false;
  if (name_inside(get_name(), dir)) {
    // A rename back from a saved copy reverses a remove.
    return attr(item, "e", 5) && attr(item, "i", event_id) && attr(item, "t", static_cast<uint32_t>(time)) &&
           attr(item, "r", second.root) && attr_text(item, "n", second.get());
  }
  return attr(item, "e", 6) && attr(item, "i", event_id) && attr(item, "t", static_cast<uint32_t>(time)) &&
         attr(item, "r", second.root) && attr_text(item, "n", second.get()) && attr(item, "sr", root_index) &&
         attr_text(item, "s", get_name()) && item->set_attribute("d", is_dir()) != nullptr;
}

bool rename_event_c::add_to_map_as_rename_out(journal_content_map_c* map, uint16_t root, const char* new_name,
                                              journal_observer_subject_c* observers) {
  release_error();
  if (new_name && strlen(new_name) > max_name_length) {
    message_c m("ER00100");
    m << journal_event_type_name(5) << static_cast<long long>(event_id) << static_cast<unsigned>(strlen(new_name))
      << static_cast<unsigned>(max_name_length) << new_name;
    set_error(m);
    return false;
  }
  remove_event_c r;
  r._fill_from(*this);
  r.type = 5;
  r.root_index = root;
  r.directory = directory;
  if (!r.set_name(new_name)) return false;
  r.data_length = 0;
  r.data = nullptr;
  // The journal the map describes is a user-mode one.
  r.name_format = written_on_windows ? 2 : 3;
  event_serialized_header_c h;
  if (!r.build_record_header(h) || !map || !map->add_map_entry(h.data(), h.size(), offset, 0)) return false;
  if (observers) observers->update_observers(&r, now());
  return true;
}

bool rename_event_c::add_to_map_as_rename_out(journal_content_map_c* map, uint16_t root, uint32_t prefix,
                                              journal_observer_subject_c* observers) {
  release_error();
  if (prefix > name_length) return false;
  return add_to_map_as_rename_out(map, root, name + prefix, observers);
}

// ---- Change Attributes

change_attributes_event_c::change_attributes_event_c(const char* n, uint16_t root, uint32_t m) {
  clear();
  type = 7;
  set_name(n);
  header_size = static_cast<uint16_t>(39 + name_length);
  root_index = root;
  mode = m;
  time = now();
}
bool change_attributes_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  if (!_parse_field(b, size, pos, mode, f_attr) || !_parse_time(b, size, pos) || !_parse_txf_id(b, size, pos) ||
      !_parse_facts(b, size, pos, facts))
    return false;
  static const bool sparse_supported = [] {
    return cfg_find_value("SparseFileSupport", nullptr) == nullptr || cfg_get_bool("SparseFileSupport", true);
  }();
  if (!sparse_supported) mode &= ~0x2000000u;
  return true;
}
void change_attributes_event_c::_append_fields(event_serialized_header_c& h) {
  h << mode << time;
  _append_txf(h);
  _append_facts(h, facts);
}
bool change_attributes_event_c::execute(base_event_executor_c* ex) { return ex && ex->change_attributes(this); }
void change_attributes_event_c::_print_specific(utl_stream_c& out) {
  out << ", name " << get_name() << ", attr " << mode << ", tm " << static_cast<unsigned long long>(time);
  _print_facts(out, facts);
  out << "\n";
}
bool change_attributes_event_c::_write_to_item(journal_event_item_c* item) {
  item->append_uint(mode);
  _facts_to_item(item, facts);
  return true;
}
bool change_attributes_event_c::_read_from_item(journal_event_item_c* item) {
  mode = item->extract_uint();
  _facts_from_item(item, facts);
  return true;
}
bool change_attributes_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 7, journal_timestamp) && attr(item, "a", mode);
}

// ---- Change Security

bool change_security_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  return _parse_field(b, size, pos, security_information, f_sec_info) &&
         _parse_field(b, size, pos, directory, f_is_dir) && _parse_field(b, size, pos, security_flag, f_sec_info) &&
         _parse_txf_id(b, size, pos);
}
void change_security_event_c::_append_fields(event_serialized_header_c& h) {
  h << security_information << directory << security_flag;
  _append_txf(h);
}
bool change_security_event_c::execute(base_event_executor_c* ex) { return ex && ex->set_security(this); }
void change_security_event_c::_print_specific(utl_stream_c& out) {
  out << ", name " << get_name() << ", sec info " << security_information << ", tm "
      << static_cast<unsigned long long>(time) << (directory ? ", Directory" : ", File") << "\n";
}
bool change_security_event_c::_write_to_item(journal_event_item_c* item) {
  item->append_uint(security_information);
  item->append_uchar(directory);
  item->append_uchar(security_flag);
  return true;
}
bool change_security_event_c::_read_from_item(journal_event_item_c* item) {
  security_information = item->extract_uint();
  directory = item->extract_uchar();
  security_flag = item->extract_uchar();
  return true;
}
bool change_security_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 8, time);
}

// ---- User

bool usr_event_c::_parse_name_field(const unsigned char* b, size_t size, size_t* pos, char* out, uint16_t* length,
                                    uint16_t*) {
  *length = 0;
  out[0] = 0;
  return _parse_str_field(b, size, pos, out, length);
}
bool usr_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  return _parse_field(b, size, pos, user_id, f_usr_id) && _parse_field(b, size, pos, user_type, f_app_type) &&
         _parse_time(b, size, pos);
}
void usr_event_c::_append_fields(event_serialized_header_c& h) { h << user_id << user_type << time; }
bool usr_event_c::execute(base_event_executor_c* ex) {
  if (!ex) return false;
  time = now();
  if (journal_observer_subject_c* o = ex->observers()) o->update_observers(this, now());
  return true;
}
void usr_event_c::_print_specific(utl_stream_c& out) {
  out << ", msg " << get_name() << ", id " << user_id << ", type " << user_type << "\n";
}
bool usr_event_c::_write_to_item(journal_event_item_c* item) {
  item->append_uint(user_id);
  item->append_uint(user_type);
  return true;
}
bool usr_event_c::_read_from_item(journal_event_item_c* item) {
  user_id = item->extract_uint();
  user_type = item->extract_uint();
  return true;
}
namespace {
// Depth first: the first node that carries the attribute.
const char* first_named(xml_node_c* node, int depth) {
  for (; node && depth < 64; node = static_cast<xml_node_c*>(node->next_sibling())) {
    if (const char* v = node->get_attribute("name")) return v;
    if (const char* v = first_named(node->first_child_node(), depth + 1)) return v;
  }
  return nullptr;
}
}  // namespace

std::string usr_event_c::history_name() {
  const char* text = get_name();
  if (text[0] == '<') {
    xml_document_c doc;
    if (doc.load_from_str(text, false, true)) {
      if (const char* v = first_named(doc.root(), 0)) return v;
    }
  }
  return text;
}
bool usr_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  if (!common_view(this, item, 9, time)) return false;
  if (user_type == 4) {
    utl_stream_c text;
    message_store_c::message("IG03130", text);
    if (!attr_text(item, "n", text.c_str())) return false;
  }
  return attr(item, "j", user_id) && attr(item, "y", user_type);
}

// ---- Application

void app_event_c::_clear() {
  category[0] = 0;
  category_length = 0;
  app_event_type = 0;
  app_id = 0;
}
bool app_event_c::_parse_name_field(const unsigned char* b, size_t size, size_t* pos, char* out, uint16_t* length,
                                    uint16_t*) {
  *length = 0;
  out[0] = 0;
  return _parse_str_field(b, size, pos, out, length);
}
bool app_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  if (*pos < size && !_parse_str_field(b, size, pos, category, &category_length)) return false;
  return _parse_field(b, size, pos, app_id, f_app_id) && _parse_field(b, size, pos, app_event_type, f_app_type) &&
         _parse_time(b, size, pos);
}
void app_event_c::_append_fields(event_serialized_header_c& h) {
  h << category_length;
  h._append(category, category_length);
  h << app_id << app_event_type << time;
}
void app_event_c::_print_specific(utl_stream_c& out) {
  out << ", msg " << get_name() << ", category " << category << ", id " << app_id << ", type " << app_event_type
      << "\n";
}
bool app_event_c::_write_to_item(journal_event_item_c* item) {
  item->append_string(category);
  item->append_ushort(category_length);
  item->append_uint(app_event_type);
  item->append_uint(app_id);
  return true;
}
bool app_event_c::_read_from_item(journal_event_item_c* item) {
  const char* c = item->extract_string();
  if (!c || strlen(c) > max_name_length) return false;
  strcpy(category, c);
  category_length = item->extract_ushort();
  app_event_type = item->extract_uint();
  app_id = item->extract_uint();
  return !item->is_bad() && category_length == strlen(category);
}
bool app_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 10, time, false) && attr_text(item, "s", category) && attr(item, "j", app_id) &&
         attr(item, "y", app_event_type);
}

// ---- Change State

bool change_state_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  return _parse_field(b, size, pos, app_type, f_app_type) && _parse_field(b, size, pos, state, f_state) &&
         _parse_field(b, size, pos, set_or_unset, f_set_v_unset);
}
void change_state_event_c::_append_fields(event_serialized_header_c& h) { h << app_type << state << set_or_unset; }
bool change_state_event_c::_write_to_item(journal_event_item_c* item) {
  item->append_uint(app_type);
  item->append_uchar(state);
  item->append_uchar(set_or_unset);
  return true;
}
bool change_state_event_c::_read_from_item(journal_event_item_c* item) {
  app_type = item->extract_uint();
  state = item->extract_uchar();
  set_or_unset = item->extract_uchar();
  return true;
}

// ---- Undo Truncate

bool undo_truncate_event_c::set_second_name(const char* text, uint16_t root) { return set_second(second, text, root); }
bool undo_truncate_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  if (name_format != 1 && !journal_event_c::_parse_name_field(b, size, pos, second.name, &second.length, &second.root))
    return false;
  return _parse_field(b, size, pos, tail_offset, f_offs);
}
void undo_truncate_event_c::_append_fields(event_serialized_header_c& h) { h << tail_offset; }
bool undo_truncate_event_c::execute(base_event_executor_c* ex) { return ex && ex->undo_truncate(this); }
bool undo_truncate_event_c::_write_to_item(journal_event_item_c* item) {
  item->append_uint64(tail_offset);
  item->append_ushort(second.root);
  item->append_string(second.name);
  item->append_ushort(second.length);
  item->append_uchar(second.substituted ? 0 : 1);
  item->append_string(second.substituted ? second.substituted : "");
  return true;
}
bool undo_truncate_event_c::_read_from_item(journal_event_item_c* item) {
  tail_offset = item->extract_uint64();
  second.root = item->extract_ushort();
  if (!second_from_item(item, second, false)) return false;
  second.length = item->extract_ushort();
  item->extract_uchar();
  if (!item->extract_string()) return false;
  return !item->is_bad() && second.length == strlen(second.name);
}
bool undo_truncate_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 3, time) && attr(item, "o", tail_offset);
}

// ---- Transactions

bool transaction_commit_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  return _parse_txf_id(b, size, pos);
}
void transaction_commit_event_c::_append_fields(event_serialized_header_c& h) { _append_txf(h); }
bool transaction_commit_event_c::execute(base_event_executor_c* ex) { return ex && ex->commit(); }
bool transaction_rollback_event_c::execute(base_event_executor_c* ex) { return ex && ex->rollback(); }

// ---- Whole-file events

whole_file_create_c::whole_file_create_c(const char* n, uint16_t root, uint64_t size) {
  clear();
  type = 21;
  set_name(n);
  header_size = static_cast<uint16_t>(35 + name_length);
  root_index = root;
  file_size = size;
  data_length = static_cast<uint32_t>(size);
  time = now();
}
bool whole_file_create_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  if (!_parse_field(b, size, pos, file_size, f_file_size) || !_parse_txf_id(b, size, pos)) return false;
  data_length = static_cast<uint32_t>(file_size);
  return true;
}
void whole_file_create_c::_append_fields(event_serialized_header_c& h) {
  h << file_size;
  _append_txf(h);
}
bool whole_file_create_c::_write_to_item(journal_event_item_c* item) {
  item->append_uint64(file_size);
  return true;
}
bool whole_file_create_c::_read_from_item(journal_event_item_c* item) {
  file_size = item->extract_uint64();
  return true;
}

whole_file_update_c::whole_file_update_c(const char* n, uint16_t root, uint32_t length) {
  clear();
  type = 23;
  set_name(n);
  header_size = static_cast<uint16_t>(27 + name_length);
  root_index = root;
  data_length = length;
  time = now();
}

// ---- Set Zero Data

bool set_zero_data_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  return _parse_field(b, size, pos, zero_offset, f_offs) && _parse_field(b, size, pos, zero_end, f_offs) &&
         _parse_time(b, size, pos) && _parse_txf_id(b, size, pos);
}
void set_zero_data_event_c::_append_fields(event_serialized_header_c& h) {
  h << zero_offset << zero_end << time;
  _append_txf(h);
}
bool set_zero_data_event_c::execute(base_event_executor_c* ex) { return ex && ex->set_zero_data(this); }
void set_zero_data_event_c::_print_specific(utl_stream_c& out) {
  out << ", name " << get_name() << ", offs " << static_cast<unsigned long long>(zero_offset) << ", beyond final zero "
      << static_cast<unsigned long long>(zero_end) << ", tm " << static_cast<unsigned long long>(time) << "\n";
}
bool set_zero_data_event_c::_write_to_item(journal_event_item_c* item) {
  item->append_uint64(zero_offset);
  item->append_uint64(zero_end);
  return true;
}
bool set_zero_data_event_c::_read_from_item(journal_event_item_c* item) {
  zero_offset = item->extract_uint64();
  zero_end = item->extract_uint64();
  return true;
}
bool set_zero_data_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 22, time) && attr(item, "o", zero_offset) && attr(item, "w", zero_end - zero_offset);
}

// ---- Reparse points

namespace {
reparse_guid_s guid_from(const unsigned char raw[16]) {
  reparse_guid_s g;
  g.data1 = be_n::get32(raw);
  g.data2 = be_n::get16(raw + 4);
  g.data3 = be_n::get16(raw + 6);
  memcpy(g.data4, raw + 8, 8);
  return g;
}
}  // namespace

void set_reparse_point_c::_clear() {
  tag = tag_mount_point;
  guid = reparse_guid_s();
  target.truncate(0);
  reparse_data.clear();
  facts.clear();
}
bool set_reparse_point_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  if (!_parse_field(b, size, pos, tag, f_attr)) return false;
  if (has_guid() && *pos != size) {
    unsigned char raw[16];
    if (!_parse_bytes(b, size, pos, raw, 16, f_id)) return false;
    guid = guid_from(raw);
  }
  if (*pos == size) return true;
  uint32_t n = 0;
  if (!_parse_field(b, size, pos, n, f_written_size)) return false;
  // The data must lie inside the record's type fields.
  if (n > size - *pos || (is_link() ? (n > 8190 || n % 2) : n > 65535)) {
    _fail_field(f_written_size);
    return false;
  }
  if (is_link()) {
    std::u16string wide;
    for (uint32_t i = 0; i + 1 < n; i += 2) {
      const char16_t c = static_cast<char16_t>(b[*pos + i] | b[*pos + i + 1] << 8);
      if (c == 0) break;
      wide.push_back(c);
    }
    target.truncate(0);
    target << plat::utf16_to_utf8(wide).c_str();
  } else {
    reparse_data.assign(b + *pos, b + *pos + n);
  }
  *pos += n;
  return _parse_time(b, size, pos) && _parse_txf_id(b, size, pos) && _parse_facts(b, size, pos, facts);
}
void set_reparse_point_c::_append_fields(event_serialized_header_c& h) {
  h << tag;
  if (has_guid()) append_guid(h, guid);
  if (is_link()) {
    const std::u16string wide = plat::utf8_to_utf16(target.c_str());
    std::vector<unsigned char> bytes;
    for (char16_t c : wide) {
      bytes.push_back(static_cast<unsigned char>(c));
      bytes.push_back(static_cast<unsigned char>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    h << static_cast<uint32_t>(bytes.size());
    h._append(bytes.data(), bytes.size());
  } else {
    h << static_cast<uint32_t>(reparse_data.size());
    h._append(reparse_data.data(), reparse_data.size());
  }
  h << time;
  _append_txf(h);
  _append_facts(h, facts);
}
bool set_reparse_point_c::execute(base_event_executor_c* ex) { return ex && ex->set_reparse_point(this); }
void set_reparse_point_c::_print_specific(utl_stream_c& out) {
  out << ",target name " << target.c_str() << ",reparse tag " << tag;
  _print_facts(out, facts);
}
bool set_reparse_point_c::_write_to_item(journal_event_item_c* item) {
  item->append_uint(tag);
  if (has_guid()) item->append_sized(&guid, sizeof guid);
  if (is_link()) {
    item->append_string(target.c_str());
  } else {
    item->append_sized(reparse_data.data(), reparse_data.size());
  }
  _facts_to_item(item, facts);
  return true;
}
bool set_reparse_point_c::_read_from_item(journal_event_item_c* item) {
  tag = item->extract_uint();
  if (has_guid()) {
    size_t n = 0;
    const void* g = item->extract_sized(&n);
    if (!g || n != sizeof guid) return false;
    memcpy(&guid, g, sizeof guid);
  }
  if (is_link()) {
    const char* t = item->extract_string();
    if (!t) return false;
    target.truncate(0);
    target << t;
  } else {
    size_t n = 0;
    const void* d = item->extract_sized(&n);
    if (item->is_bad() || n > 65535) return false;
    const unsigned char* p = static_cast<const unsigned char*>(d);
    reparse_data.assign(p, p + n);
  }
  _facts_from_item(item, facts);
  return !item->is_bad();
}

void del_reparse_point_c::_clear() {
  tag = set_reparse_point_c::tag_mount_point;
  guid = reparse_guid_s();
}
bool del_reparse_point_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  if (!_parse_field(b, size, pos, tag, f_attr)) return false;
  if (has_guid() && *pos != size) {
    unsigned char raw[16];
    if (!_parse_bytes(b, size, pos, raw, 16, f_id)) return false;
    guid = guid_from(raw);
  }
  return _parse_time(b, size, pos) && _parse_txf_id(b, size, pos);
}
void del_reparse_point_c::_append_fields(event_serialized_header_c& h) {
  h << tag;
  if (has_guid()) append_guid(h, guid);
  h << time;
  _append_txf(h);
}
bool del_reparse_point_c::execute(base_event_executor_c* ex) { return ex && ex->del_reparse_point(this); }
void del_reparse_point_c::_print_specific(utl_stream_c& out) { out << ",reparse tag " << tag; }
bool del_reparse_point_c::_write_to_item(journal_event_item_c* item) {
  item->append_uint(tag);
  if (has_guid()) item->append_sized(&guid, sizeof guid);
  return true;
}
bool del_reparse_point_c::_read_from_item(journal_event_item_c* item) {
  tag = item->extract_uint();
  if (has_guid()) {
    size_t n = 0;
    const void* g = item->extract_sized(&n);
    if (!g || n != sizeof guid) return false;
    memcpy(&guid, g, sizeof guid);
  }
  return !item->is_bad();
}

// ---- Hard link

bool hardlink_event_c::set_second_name(const char* text, uint16_t root) { return set_second(second, text, root); }
bool hardlink_event_c::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  if (name_format != 1 && !journal_event_c::_parse_name_field(b, size, pos, second.name, &second.length, &second.root))
    return false;
  return _parse_txf_id(b, size, pos);
}
void hardlink_event_c::_append_fields(event_serialized_header_c& h) { _append_txf(h); }
bool hardlink_event_c::execute(base_event_executor_c* ex) { return ex && ex->create_hard_link(this); }
bool hardlink_event_c::_write_to_item(journal_event_item_c* item) {
  second_to_item(item, second);
  item->append_ushort(second.length);
  item->append_ushort(second.root);
  return true;
}
bool hardlink_event_c::_read_from_item(journal_event_item_c* item) {
  if (!second_from_item(item, second, true)) return false;
  second.length = item->extract_ushort();
  second.root = item->extract_ushort();
  return !item->is_bad() && second.length == strlen(second.name);
}
bool hardlink_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 5, time) && item->set_attribute("d", false) != nullptr;
}
