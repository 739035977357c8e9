// The per-type event classes: type fields, writers, items, execution,
// printing and the rewind view.
#include <cstring>
#include <ctime>

#include "journal/journal_content_map.h"
#include "journal/journal_event.h"
#include "journal/journal_header.h"
#include "journal/journal_neighbours.h"
#include "platform/clock.h"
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

uint64_t now() { return static_cast<uint64_t>(plat::wall_now()); }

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

// The start of a named record made here: the header's fixed bytes come
// before the name.
void start_named(journal_event_c& e, uint8_t type, const char* name, uint16_t root, uint16_t fixed, uint64_t t) {
  e.clear();
  e.type = type;
  e.set_name(name);
  e.header_size = static_cast<uint16_t>(fixed + e.name_length);
  e.root_index = root;
  e.time = t;
}

reparse_guid_s guid_from(const unsigned char raw[16]) {
  reparse_guid_s g;
  g.data1 = be_n::get32(raw);
  g.data2 = be_n::get16(raw + 4);
  g.data3 = be_n::get16(raw + 6);
  memcpy(g.data4, raw + 8, 8);
  return g;
}

void append_guid(journal_event_c::event_serialized_header_c& h, const reparse_guid_s& g) {
  h << g.data1 << g.data2 << g.data3;
  h._append(g.data4, 8);
}

}  // namespace

// ---- Create

bool create_event_c::execute(base_event_executor_c* ex) { return ex && ex->create(this); }

// ---- Open

open_event_c::open_event_c(const char* n, uint16_t root) {
  start_named(*this, jtype::open, n, root, 27, now());
}
bool open_event_c::execute(base_event_executor_c* ex) { return ex && ex->open(this); }

// ---- Write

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

// ---- Truncate and Undo Truncate Write

bool truncate_event_c::execute(base_event_executor_c* ex) { return ex && ex->truncate(this); }
bool undo_truncate_write_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 2, journal_timestamp) && attr(item, "o", new_length) && attr(item, "w", data_length);
}

// ---- Close

close_event_c::close_event_c(const char* n, uint16_t root, uint64_t t) {
  start_named(*this, jtype::close, n, root, 35, t);
}
bool close_event_c::execute(base_event_executor_c* ex) { return ex && ex->close(this); }

// ---- Remove

remove_event_c::remove_event_c(const char* n, uint16_t root) {
  start_named(*this, jtype::remove, n, root, 28, now());
}
bool remove_event_c::execute(base_event_executor_c* ex) { return ex && ex->remove(this); }

// ---- second names

bool second_name_s::set(const char* text, uint16_t at_root) {
  size_t n = text ? strlen(text) : 0;
  const bool fits = n <= journal_event_c::max_name_length;
  if (!fits) n = 0;
  if (n) memcpy(name, text, n);
  name[n] = 0;
  length = static_cast<uint16_t>(n);
  root = at_root;
  substituted = nullptr;
  return fits;
}

namespace {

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

// ---- the field visitors

namespace {

template <class T>
void item_put(journal_event_item_c* item, T v) {
  if constexpr (sizeof(T) == 1) item->append_uchar(v);
  else if constexpr (sizeof(T) == 2) item->append_ushort(v);
  else if constexpr (sizeof(T) == 4) item->append_uint(v);
  else item->append_uint64(v);
}

template <class T>
T item_get(journal_event_item_c* item) {
  if constexpr (sizeof(T) == 1) return item->extract_uchar();
  else if constexpr (sizeof(T) == 2) return item->extract_ushort();
  else if constexpr (sizeof(T) == 4) return item->extract_uint();
  else return item->extract_uint64();
}

// What a visitor does for the fields it has no part in.
struct no_fields_v {
  template <class T>
  void num(T&, int, unsigned, const char* = nullptr, const char* = nullptr) {}
  void time(unsigned, const char*) {}
  void txf() {}
  void facts(unix_facts_s&) {}
  void name(const char*) {}
  void data_length(unsigned, const char*, const char*) {}
  void dir_or_file(uint8_t&) {}
  void second_wire(second_name_s&) {}
  void second_item_named(second_name_s&) {}
  void second_item_rooted(second_name_s&) {}
  void second_print(second_name_s&, const char*) {}
  void category(char*, uint16_t&) {}
  void end_line() {}
  void view(unsigned, bool, bool = true) {}
  void view_is_dir() {}
  void view_d(bool) {}
  void guid(reparse_guid_s&, bool) {}
  void reparse_data(utl_stream_c&, std::vector<unsigned char>&, bool) {}
  void text(const char*, const char*) {}
};

}  // namespace

template <class D>
struct journal_fields_c<D>::parse_v : no_fields_v {
  D* e;
  const unsigned char* b;
  size_t size;
  size_t* pos;
  bool ok = true;
  bool done = false;  // the record ended before its last fields
  bool go() const { return ok && !done; }
  template <class T>
  void num(T& m, int code, unsigned flags, const char* = nullptr, const char* = nullptr) {
    if (go() && (flags & jf::wire)) ok = e->_parse_field(b, size, pos, m, code);
  }
  void time(unsigned flags, const char*) {
    if (go() && (flags & jf::wire)) ok = e->_parse_time(b, size, pos);
  }
  void txf() {
    if (go()) ok = e->_parse_txf_id(b, size, pos);
  }
  void facts(unix_facts_s& f) {
    if (go()) ok = e->_parse_facts(b, size, pos, f);
  }
  void second_wire(second_name_s& s) {
    if (go() && e->name_format != 1) ok = e->journal_event_c::_parse_name_field(b, size, pos, s.name, &s.length, &s.root);
  }
  // Absent at the end of the fields.
  void category(char* text, uint16_t& length) {
    if (go() && *pos < size) ok = e->_parse_str_field(b, size, pos, text, &length);
  }
  void guid(reparse_guid_s& g, bool present) {
    if (!go() || !present || *pos == size) return;
    unsigned char raw[16];
    if ((ok = e->_parse_bytes(b, size, pos, raw, 16, journal_event_c::f_id))) g = guid_from(raw);
  }
  void reparse_data(utl_stream_c& target, std::vector<unsigned char>& data, bool link) {
    if (!go()) return;
    if (*pos == size) {
      done = true;
      return;
    }
    uint32_t n = 0;
    if (!(ok = e->_parse_field(b, size, pos, n, journal_event_c::f_written_size))) return;
    // The data must lie inside the record's type fields.
    if (n > size - *pos || (link ? (n > 8190 || n % 2) : n > 65535)) {
      e->_fail_field(journal_event_c::f_written_size);
      ok = false;
      return;
    }
    if (link) {
      std::u16string wide;
      for (uint32_t i = 0; i + 1 < n; i += 2) {
        const char16_t c = le_n::get16(b + *pos + i);
        if (c == 0) break;
        wide.push_back(c);
      }
      target.truncate(0);
      target << plat::utf16_to_utf8(wide).c_str();
    } else {
      data.assign(b + *pos, b + *pos + n);
    }
    *pos += n;
  }
};

template <class D>
struct journal_fields_c<D>::append_v : no_fields_v {
  D* e;
  journal_event_c::event_serialized_header_c& h;
  append_v(D* event, journal_event_c::event_serialized_header_c& header) : e(event), h(header) {}
  template <class T>
  void num(T& m, int, unsigned flags, const char* = nullptr, const char* = nullptr) {
    if (flags & jf::wire) h << m;
  }
  void time(unsigned flags, const char*) {
    if (flags & jf::wire) h << e->time;
  }
  void txf() { e->_append_txf(h); }
  void facts(unix_facts_s& f) { e->_append_facts(h, f); }
  void category(char* text, uint16_t& length) {
    h << length;
    h._append(text, length);
  }
  void guid(reparse_guid_s& g, bool present) {
    if (present) append_guid(h, g);
  }
  // A link's target as UTF-16 with its terminator.
  void reparse_data(utl_stream_c& target, std::vector<unsigned char>& data, bool link) {
    if (link) {
      const std::u16string wide = plat::utf8_to_utf16(target.c_str());
      std::vector<unsigned char> bytes;
      for (char16_t c : wide) le_n::append16(bytes, c);
      bytes.push_back(0);
      bytes.push_back(0);
      h << static_cast<uint32_t>(bytes.size());
      h._append(bytes.data(), bytes.size());
    } else {
      h << static_cast<uint32_t>(data.size());
      h._append(data.data(), data.size());
    }
  }
};

template <class D>
struct journal_fields_c<D>::item_write_v : no_fields_v {
  journal_event_item_c* item;
  template <class T>
  void num(T& m, int, unsigned flags, const char* = nullptr, const char* = nullptr) {
    if (flags & jf::item) item_put<T>(item, m);
  }
  void second_item_named(second_name_s& s) {
    second_to_item(item, s);
    item->append_ushort(s.length);
    item->append_ushort(s.root);
  }
  void second_item_rooted(second_name_s& s) {
    item->append_ushort(s.root);
    item->append_string(s.name);
    item->append_ushort(s.length);
    item->append_uchar(s.substituted ? 0 : 1);
    item->append_string(s.substituted ? s.substituted : "");
  }
  void category(char* text, uint16_t& length) {
    item->append_string(text);
    item->append_ushort(length);
  }
  void guid(reparse_guid_s& g, bool present) {
    if (present) item->append_sized(&g, sizeof g);
  }
  void reparse_data(utl_stream_c& target, std::vector<unsigned char>& data, bool link) {
    if (link) {
      item->append_string(target.c_str());
    } else {
      item->append_sized(data.data(), data.size());
    }
  }
};

template <class D>
struct journal_fields_c<D>::item_read_v : no_fields_v {
  journal_event_item_c* item;
  bool ok = true;
  template <class T>
  void num(T& m, int, unsigned flags, const char* = nullptr, const char* = nullptr) {
    if (ok && (flags & jf::item)) m = item_get<T>(item);
  }
  void second_item_named(second_name_s& s) {
    if (!ok || !(ok = second_from_item(item, s, true))) return;
    s.length = item->extract_ushort();
    s.root = item->extract_ushort();
    ok = !item->is_bad() && s.length == strlen(s.name);
  }
  void second_item_rooted(second_name_s& s) {
    if (!ok) return;
    s.root = item->extract_ushort();
    if (!(ok = second_from_item(item, s, false))) return;
    s.length = item->extract_ushort();
    item->extract_uchar();
    if (!(ok = item->extract_string() != nullptr)) return;
    ok = !item->is_bad() && s.length == strlen(s.name);
  }
  void category(char* text, uint16_t& length) {
    if (!ok) return;
    const char* c = item->extract_string();
    if (!(ok = c && strlen(c) <= journal_event_c::max_name_length)) return;
    strcpy(text, c);
    length = item->extract_ushort();
    ok = !item->is_bad() && length == strlen(text);
  }
  void guid(reparse_guid_s& g, bool present) {
    if (!ok || !present) return;
    size_t n = 0;
    const void* bytes = item->extract_sized(&n);
    if ((ok = bytes && n == sizeof g)) memcpy(&g, bytes, sizeof g);
  }
  void reparse_data(utl_stream_c& target, std::vector<unsigned char>& data, bool link) {
    if (!ok) return;
    if (link) {
      const char* t = item->extract_string();
      if (!(ok = t != nullptr)) return;
      target.truncate(0);
      target << t;
    } else {
      size_t n = 0;
      const void* d = item->extract_sized(&n);
      if (!(ok = !item->is_bad() && n <= 65535)) return;
      const unsigned char* p = static_cast<const unsigned char*>(d);
      data.assign(p, p + n);
    }
  }
};

template <class D>
struct journal_fields_c<D>::clear_v : no_fields_v {
  template <class T>
  void num(T& m, int, unsigned, const char* = nullptr, const char* = nullptr) {
    m = 0;
  }
  void facts(unix_facts_s& f) { f.clear(); }
  void second_wire(second_name_s& s) { s.clear(); }
  void category(char* text, uint16_t& length) {
    text[0] = 0;
    length = 0;
  }
  void guid(reparse_guid_s& g, bool) { g = reparse_guid_s(); }
  void reparse_data(utl_stream_c& target, std::vector<unsigned char>& data, bool) {
    target.truncate(0);
    data.clear();
  }
};

template <class D>
struct journal_fields_c<D>::print_v : no_fields_v {
  D* e;
  utl_stream_c& out;
  print_v(D* event, utl_stream_c& o) : e(event), out(o) {}
  template <class T>
  void num(T& m, int, unsigned flags, const char* label = nullptr, const char* = nullptr) {
    if (!(flags & jf::print)) return;
    out << label;
    if constexpr (sizeof(T) == 8) out << static_cast<unsigned long long>(m);
    else out << m;
  }
  void time(unsigned flags, const char* label) {
    if (flags & jf::print) out << label << static_cast<unsigned long long>(e->time);
  }
  void facts(unix_facts_s& f) { D::_print_facts(out, f); }
  void name(const char* label) { out << label << e->get_name(); }
  void data_length(unsigned flags, const char* label, const char*) {
    if (flags & jf::print) out << label << e->data_length;
  }
  void dir_or_file(uint8_t& d) { out << (d ? ", Directory" : ", File"); }
  void second_print(second_name_s& s, const char* label) { out << label << s.get(); }
  void category(char* text, uint16_t&) { out << ", category " << text; }
  void end_line() { out << "\n"; }
  void text(const char* label, const char* t) { out << label << t; }
};

template <class D>
struct journal_fields_c<D>::xml_v : no_fields_v {
  D* e;
  xml_item_c* item;
  bool viewed = false;
  bool ok = true;
  template <class T>
  void num(T& m, int, unsigned flags, const char* = nullptr, const char* xml_name = nullptr) {
    if (ok && (flags & jf::xml)) ok = attr(item, xml_name, m);
  }
  void data_length(unsigned flags, const char*, const char* xml_name) {
    if (ok && (flags & jf::xml)) ok = attr(item, xml_name, e->data_length);
  }
  void category(char* text, uint16_t&) {
    if (ok) ok = attr_text(item, "s", text);
  }
  void view(unsigned code, bool journal_stamp, bool with_root = true) {
    viewed = true;
    ok = common_view(e, item, code, journal_stamp ? e->journal_timestamp : e->time, with_root);
  }
  void view_is_dir() {
    if (ok) ok = item->set_attribute("d", e->is_dir()) != nullptr;
  }
  void view_d(bool value) {
    if (ok) ok = item->set_attribute("d", value) != nullptr;
  }
};

template <class D>
bool journal_fields_c<D>::_parse_fields(const unsigned char* b, size_t size, size_t* pos) {
  parse_v v;
  v.e = _self();
  v.b = b;
  v.size = size;
  v.pos = pos;
  _self()->fields(v);
  return v.ok && _self()->_after_parse();
}

template <class D>
void journal_fields_c<D>::_append_fields(journal_event_c::event_serialized_header_c& h) {
  append_v v(_self(), h);
  _self()->fields(v);
}

template <class D>
bool journal_fields_c<D>::_write_to_item(journal_event_item_c* item) {
  item_write_v v;
  v.item = item;
  _self()->fields(v);
  return true;
}

template <class D>
bool journal_fields_c<D>::_read_from_item(journal_event_item_c* item) {
  item_read_v v;
  v.item = item;
  _self()->fields(v);
  return v.ok;
}

template <class D>
unix_facts_s* journal_fields_c<D>::unix_facts() {
  struct facts_v : no_fields_v {
    unix_facts_s* found = nullptr;
    void facts(unix_facts_s& f) { found = &f; }
  } v;
  _self()->fields(v);
  return v.found;
}

template <class D>
void journal_fields_c<D>::_clear() {
  clear_v v;
  _self()->fields(v);
  _self()->_after_clear();
}

template <class D>
void journal_fields_c<D>::_print_specific(utl_stream_c& out) {
  print_v v(_self(), out);
  _self()->fields(v);
}

template <class D>
bool journal_fields_c<D>::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char* dir) {
  xml_v v;
  v.e = _self();
  v.item = item;
  _self()->fields(v);
  // A class without a view is not expected in an undo journal.
  if (!v.viewed) return journal_event_c::_to_xml_undo_event_in_rewind_view_format(item, dir);
  return v.ok;
}

template class journal_fields_c<create_event_c>;
template class journal_fields_c<open_event_c>;
template class journal_fields_c<write_event_c>;
template class journal_fields_c<truncate_event_c>;
template class journal_fields_c<close_event_c>;
template class journal_fields_c<remove_event_c>;
template class journal_fields_c<rename_event_c>;
template class journal_fields_c<change_attributes_event_c>;
template class journal_fields_c<change_security_event_c>;
template class journal_fields_c<usr_event_c>;
template class journal_fields_c<app_event_c>;
template class journal_fields_c<change_state_event_c>;
template class journal_fields_c<undo_truncate_event_c>;
template class journal_fields_c<transaction_commit_event_c>;
template class journal_fields_c<whole_file_create_c>;
template class journal_fields_c<set_zero_data_event_c>;
template class journal_fields_c<hardlink_event_c>;
template class journal_fields_c<set_reparse_point_c>;
template class journal_fields_c<del_reparse_point_c>;

// ---- what a record's fields change

bool create_event_c::_after_parse() {
  if ((mode & 1) && !(mode & 0x1000)) mode |= 0x1000;
  return true;
}

bool change_attributes_event_c::_after_parse() {
  static const bool sparse_supported = [] {
    return cfg_find_value("SparseFileSupport", nullptr) == nullptr || cfg_get_bool("SparseFileSupport", true);
  }();
  if (!sparse_supported) mode &= ~0x2000000u;
  return true;
}

bool whole_file_create_c::_after_parse() {
  // The record's data is the file: its length must be the size's low 32 bits,
  // or the event would claim bytes the reader never handed out.
  if (data_length != static_cast<uint32_t>(file_size)) {
    _fail_field(f_file_size);
    return false;
  }
  return true;
}

// ---- Rename

bool rename_event_c::execute(base_event_executor_c* ex) { return ex && ex->rename(this); }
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
    m << journal_event_type_name(jtype::remove) << static_cast<long long>(event_id) << static_cast<unsigned>(strlen(new_name))
      << static_cast<unsigned>(max_name_length) << new_name;
    set_error(m);
    return false;
  }
  remove_event_c r;
  r._fill_from(*this);
  r.type = jtype::remove;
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
  start_named(*this, jtype::change_attributes, n, root, 39, now());
  mode = m;
}
bool change_attributes_event_c::execute(base_event_executor_c* ex) { return ex && ex->change_attributes(this); }

// ---- Change Security

bool change_security_event_c::execute(base_event_executor_c* ex) { return ex && ex->set_security(this); }

// ---- User

bool usr_event_c::execute(base_event_executor_c* ex) {
  if (!ex) return false;
  time = now();
  if (journal_observer_subject_c* o = ex->observers()) o->update_observers(this, now());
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
    if (doc.load_from_str(text, xml_declared(text), true)) {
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

// ---- Undo Truncate

bool undo_truncate_event_c::execute(base_event_executor_c* ex) { return ex && ex->undo_truncate(this); }

// ---- Transactions

bool transaction_commit_event_c::execute(base_event_executor_c* ex) { return ex && ex->commit(); }
bool transaction_rollback_event_c::execute(base_event_executor_c* ex) { return ex && ex->rollback(); }

// ---- Whole-file events

whole_file_create_c::whole_file_create_c(const char* n, uint16_t root, uint64_t size) {
  start_named(*this, jtype::whole_file_create, n, root, 35, now());
  file_size = size;
  data_length = static_cast<uint32_t>(size);
}

whole_file_update_c::whole_file_update_c(const char* n, uint16_t root, uint32_t length) {
  start_named(*this, jtype::whole_file_update, n, root, 27, now());
  data_length = length;
}

// ---- Set Zero Data

bool set_zero_data_event_c::execute(base_event_executor_c* ex) { return ex && ex->set_zero_data(this); }
bool set_zero_data_event_c::_to_xml_undo_event_in_rewind_view_format(xml_item_c* item, const char*) {
  return common_view(this, item, 22, time) && attr(item, "o", zero_offset) && attr(item, "w", zero_end - zero_offset);
}

// ---- Reparse points

bool set_reparse_point_c::execute(base_event_executor_c* ex) { return ex && ex->set_reparse_point(this); }

bool del_reparse_point_c::execute(base_event_executor_c* ex) { return ex && ex->del_reparse_point(this); }

// ---- Hard link

bool hardlink_event_c::execute(base_event_executor_c* ex) { return ex && ex->create_hard_link(this); }
