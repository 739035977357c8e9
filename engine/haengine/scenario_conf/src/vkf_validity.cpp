/*
 * Collects the findings of a validation and writes them as text. The add functions append to one
 * list, so the report keeps the order of the calls. Table rows are turned into a path when they
 * are added, while the message texts are fetched when the report is written.
 */
#include "scenario_conf/vkf_validity.h"

#include <cstdio>

#include "scenario_conf/conf_env.h"
#include "scenario_conf/vkf_index_tables.h"
#include "utl/message_store.h"

namespace {

void append_message(const char* id, utl_stream_c& stream) {
  utl_stream_c text;
  message_store_c::message(id, text);
  stream << text;
}

// "<object label>.<row label>", or the row number when the tables do not know it.
void row_path(bool host, uint32_t row, utl_stream_c& path) {
  const vkf_index_tables_c* tables = vkf_index_tables();
  uint32_t object_row = 0;
  const char* label = nullptr;
  // Without tables the lookup is skipped, and row 7 of a host is then reported as "host row #7".
  // The same happens when either label is missing.
  bool found = tables && (host ? tables->host_row(row, &object_row, &label) : tables->scenario_row(row, &object_row, &label));
  const char* object = found ? tables->object_label(object_row) : nullptr;
  if (!found || !object || !label) {
    path << (host ? "host row #" : "scenario row #") << row;
    return;
  }
  path << object << "." << label;
}

}  // namespace

const vkf_index_tables_c* vkf_index_tables() { return scenario_conf_env().index_tables.load(); }

// ------------------------------------------------------------ ch_data_s

vkf_validity_c::ch_data_s::ch_data_s(uint64_t host_index, int64_t root_dir_position, const char* path_text,
                                     int32_t finding)
    : host(host_index), root_dir(root_dir_position), code(finding) {
  path << path_text;
}

vkf_validity_c::ch_data_s::ch_data_s(const char* path_text, int32_t finding) : code(finding) {
  path << path_text;
}

// The code free_text_code marks a record that brings its own wording; get_text then writes text
// and asks for no message.
vkf_validity_c::ch_data_s::ch_data_s(uint64_t host_index, int64_t root_dir_position, const char* path_text,
                                     const char* free_text)
    : host(host_index), root_dir(root_dir_position), code(free_text_code) {
  path << path_text;
  text << free_text;
}

// Appends to the stream and does not empty it. Host 0 and host 1 have messages of their own;
// higher ones share a message and add their number, so host 3 ends in " #3". A root_dir of -1
// means that none is concerned, and that part is left out.
const char* vkf_validity_c::ch_data_s::get_text(utl_stream_c& stream) const {
  if (host == 0) {
    append_message("IG01373", stream);
  } else if (host == 1) {
    append_message("IG00221", stream);
  } else {
    append_message("IG00222", stream);
    stream << " #" << static_cast<unsigned long long>(host);
  }
  stream << ", ";
  if (root_dir != -1) {
    append_message("IG01374", stream);
    stream << " #" << static_cast<long long>(root_dir) << ", ";
  }
  stream << path;
  if (detail.is_not_empty()) stream << "=>" << detail;
  stream << ", ";
  if (code == free_text_code)
    stream << text;
  else
    code_text(code, stream);
  stream << "\n";
  return stream.c_str();
}

// -------------------------------------------------------- vkf_validity_c

vkf_validity_c::vkf_validity_c() = default;

vkf_validity_c::~vkf_validity_c() { _records.remove_all(); }

void vkf_validity_c::_append(ch_data_s* record) { _records.append(record); }

void vkf_validity_c::add(uint64_t host, int64_t root_dir, const char* path, int32_t code) {
  _append(new ch_data_s(host, root_dir, path, code));
}

void vkf_validity_c::add_free_text(uint64_t host, int64_t root_dir, const char* path, const char* text) {
  _append(new ch_data_s(host, root_dir, path, text));
}

// The path is resolved now and kept as text, so the record no longer depends on the index tables.
void vkf_validity_c::add_scenario_row(uint32_t row, int32_t code, uint64_t host, int64_t root_dir) {
  utl_stream_c path;
  row_path(false, row, path);
  add(host, root_dir, path.c_str(), code);
}

void vkf_validity_c::add_host_row(uint32_t row, int32_t code, uint64_t host) {
  utl_stream_c path;
  row_path(true, row, path);
  add(host, -1, path.c_str(), code);
}

// Belongs to the record added last, so it has to be called right after the add it explains. A
// second call replaces the detail, an empty text keeps it, and without records nothing happens.
void vkf_validity_c::set_detail(const char* text) {
  if (!text || !*text) return;
  ch_data_s* last = _records.last();
  if (!last) return;
  last->detail.truncate(0);
  last->detail << text;
}

void vkf_validity_c::clear() { _records.remove_all(); }

// A record already ends its line, so the extra newline puts a blank line after it.
const char* vkf_validity_c::get_text(utl_stream_c& stream) const {
  for (ch_data_s* r = _records.first(); r; r = _records.next(r)) {
    r->get_text(stream);
    stream << "\n";
  }
  return stream.c_str();
}

uint64_t vkf_validity_c::count() const { return _records.num(); }

// Counts from the start of the list on each call, so reading all records by index takes quadratic
// time. An index past the end gives nullptr.
const vkf_validity_c::ch_data_s* vkf_validity_c::at(uint64_t index) const {
  uint64_t i = 0;
  for (ch_data_s* r = _records.first(); r; r = _records.next(r), ++i)
    if (i == index) return r;
  return nullptr;
}

const char* vkf_validity_c::code_text(int32_t code, utl_stream_c& stream) {
  char id[24];
  // The zero is a fixed part of the identifier and the number follows it: code 0 gives "CV01348"
  // and code 12 gives "CV01360".
  std::snprintf(id, sizeof id, "CV0%d", 1348 + code);
  append_message(id, stream);
  return stream.c_str();
}
