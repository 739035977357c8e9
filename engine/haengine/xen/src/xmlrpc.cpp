// XML-RPC requests and the reader of the XenAPI's answers.
#include "xen/xmlrpc.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "tlog/zktr.h"
#include "utl/multi_lang.h"
#include "utl/xml_tree.h"

namespace {

bool same_name(const char* a, const char* b) { return a && b && ::strcasecmp(a, b) == 0; }

const char* text_of(const xml_item_c* item) { return item && item->text() ? item->text() : ""; }

const xml_item_c* first_child(const xml_item_c* item) {
  return item ? static_cast<const xml_item_c*>(item->first_child()) : nullptr;
}
const xml_item_c* next_sibling(const xml_item_c* item) {
  return item ? static_cast<const xml_item_c*>(item->next_sibling()) : nullptr;
}

// A member's name element and its value element (the name's next sibling
// below the same member); false when either is missing.
bool member_parts(const xml_item_c* member, const xml_item_c** name, const xml_item_c** value) {
  *name = first_child(member);
  if (!*name || (*name)->parent() != member) return false;
  *value = next_sibling(*name);
  return *value != nullptr;
}

// The answer parsed within the reader's bounds; its root, or null.
const xml_item_c* parse_answer(xml_tree_c& tree, const char* answer) {
  if (!answer || !*answer) return nullptr;
  const bool declared = std::strstr(answer, "<?xml version") != nullptr;
  if (!tree.load_from_str(answer, declared, false)) return nullptr;
  return tree.root();
}

// The result member after a success status, or null.
const xml_item_c* success_result(const xml_item_c* root) {
  const xml_item_c* first = xmlrpc_first_member(root);
  if (!first || !xmlrpc_member_is_success(first)) return nullptr;
  return next_sibling(first);
}

}  // namespace

const xmlrpc_field_s xmlrpc_text_fields[] = {
    XMLRPC_FIELD(xmlrpc_text_record_s, "Value", xmlrpc_string, text),
};
const size_t xmlrpc_text_field_count = sizeof xmlrpc_text_fields / sizeof xmlrpc_text_fields[0];

std::string xen_to_utf8(const std::u16string& text) {
  int bytes = 0;
  multi_lang_str_n::wide_to_utf8_sized(text.c_str(), nullptr, &bytes);
  if (bytes <= 1) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  if (!multi_lang_str_n::wide_to_utf8_sized(text.c_str(), out.data(), &bytes)) return {};
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::u16string xen_to_utf16(const char* text) {
  int units = 0;
  if (!text || !*text) return {};
  multi_lang_str_n::utf8_to_wide_sized(text, nullptr, &units);
  if (units <= 1) return {};
  std::u16string out(static_cast<size_t>(units), u'\0');
  if (!multi_lang_str_n::utf8_to_wide_sized(text, out.data(), &units)) return {};
  out.resize(std::char_traits<char16_t>::length(out.c_str()));
  return out;
}

// ---- requests ----

void xmlrpc_escape(utl_stream_c& out, const char* text) {
  if (!text) return;
  const char* run = text;
  for (const char* p = text;; ++p) {
    const char c = *p;
    if (c != '&' && c != '<' && c != '>' && c != '\0') continue;
    if (p > run) out << std::string(run, static_cast<size_t>(p - run)).c_str();
    if (c == '\0') break;
    out << (c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;");
    run = p + 1;
  }
}

utl_stream_c xmlrpc_begin_request(const char* method) {
  utl_stream_c r;
  r << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodCall><methodName>";
  xmlrpc_escape(r, method);
  r << "</methodName><params>";
  return r;
}

void xmlrpc_add_param(utl_stream_c& request, const char* value, int32_t param_kind) {
  static const char* const types[] = {"i4", "string", "boolean", "dateTime.iso8601", "double"};
  request << "<param><value>";
  if (param_kind >= 0 && param_kind <= xmlrpc_param_double) {
    const char* type = types[param_kind];
    request << "<" << type << ">";
    xmlrpc_escape(request, value);
    request << "</" << type << ">";
  }
  request << "</value></param>";
}

const char* xmlrpc_type_name(int32_t kind) {
  switch (kind) {
    case xmlrpc_double:
      return "double";
    case xmlrpc_boolean:
      return "boolean";
    case xmlrpc_struct:
    case xmlrpc_map_written:
      return "struct";
    default:
      return "string";
  }
}

std::string xmlrpc_format_double(double value) {
  char text[32];
  if (std::isnan(value) || value <= -2147483647.0 || value >= 2147483647.0) {
    std::snprintf(text, sizeof text, "%15.9le", value);
    return text;
  }
  // Four decimals, halves away from zero.
  const long long scaled = std::llround(value * 10000.0);
  const long long whole = (scaled < 0 ? -scaled : scaled) / 10000;
  const long long part = (scaled < 0 ? -scaled : scaled) % 10000;
  std::snprintf(text, sizeof text, "%s%lld.%04lld", value < 0 ? "-" : "", whole, part);
  std::string s = text;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool xmlrpc_encode_struct(const xmlrpc_record_s& record, const xmlrpc_field_s* table, size_t count,
                          utl_stream_c& out) {
  auto& r = const_cast<xmlrpc_record_s&>(record);
  out << char(1);
  out << "<param><value><struct>";
  for (size_t i = 0; i < count; ++i) {
    const xmlrpc_field_s& f = table[i];
    if (same_name(f.name, "Value")) continue;
    const char* type = xmlrpc_type_name(f.kind);
    out << "<member><name>";
    xmlrpc_escape(out, f.name);
    out << "</name><value><" << type << ">";
    void* field = f.field ? f.field(r) : nullptr;
    if (field) {
      switch (f.kind) {
        case xmlrpc_string:
          xmlrpc_escape(out, static_cast<utl_stream_c*>(field)->c_str());
          break;
        case xmlrpc_int32:
          out << std::to_string(*static_cast<int32_t*>(field)).c_str();
          break;
        case xmlrpc_int64:
          out << std::to_string(*static_cast<int64_t*>(field)).c_str();
          break;
        case xmlrpc_double:
          out << xmlrpc_format_double(*static_cast<double*>(field)).c_str();
          break;
        case xmlrpc_boolean:
          out << (*static_cast<uint8_t*>(field) ? "1" : "0");
          break;
        case xmlrpc_map_written:
          for (const auto& [key, value] : *static_cast<xmlrpc_string_map_t*>(field)) {
            out << "<member><name>";
            xmlrpc_escape(out, key.c_str());
            out << "</name><value><string>";
            xmlrpc_escape(out, value.c_str());
            out << "</string></value></member>";
          }
          break;
        default:
          break;  // lists, nested structs and read maps are written empty
      }
    }
    out << "</" << type << "></value></member>";
  }
  out << "</struct></value></param>";
  return true;
}

void xmlrpc_end_request(utl_stream_c& out, const utl_stream_c& request) {
  out << char(1);
  out << request << "</params></methodCall>";
}

// ---- answers ----

const xml_item_c* xmlrpc_first_member(const xml_item_c* root) {
  // params, param, value, struct, member.
  const xml_item_c* item = root;
  for (int i = 0; i < 5 && item; ++i) item = first_child(item);
  return item;
}

bool xmlrpc_member_is_success(const xml_item_c* member) {
  const xml_item_c *name, *value;
  if (!member_parts(member, &name, &value)) return false;
  return same_name(text_of(value), "Success");
}

size_t xmlrpc_find_field(const char* name, int32_t kind, const xmlrpc_field_s* table, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (table[i].kind == kind && same_name(table[i].name, name)) return i;
  return string_array_c::npos;
}

bool xmlrpc_read_scalar(xmlrpc_record_s& out, const char* name, const char* text, int32_t kind,
                        const xmlrpc_field_s* table, size_t count) {
  const size_t at = xmlrpc_find_field(name, kind, table, count);
  if (at == string_array_c::npos || !table[at].field) return false;
  void* field = table[at].field(out);
  if (kind == xmlrpc_string) {
    *static_cast<utl_stream_c*>(field) << (text ? text : "");
    return true;
  }
  if (kind == xmlrpc_boolean) {
    *static_cast<uint8_t*>(field) = text && std::strcmp(text, "1") == 0 ? 1 : 0;
    return true;
  }
  return false;
}

bool xmlrpc_read_string_list(xmlrpc_record_s& out, const char* name, const xml_item_c* array,
                             const xmlrpc_field_s* table, size_t count) {
  const size_t at = xmlrpc_find_field(name, xmlrpc_string_list, table, count);
  if (at == string_array_c::npos || !table[at].field) return false;
  const xml_item_c* data = first_child(array);
  if (!data) return false;
  auto* list = static_cast<string_array_c*>(table[at].field(out));
  for (const xml_item_c* v = first_child(data); v; v = next_sibling(v)) list->add(text_of(v));
  return true;
}

bool xmlrpc_read_string_map(xmlrpc_string_map_t& out, const xml_item_c* value) {
  const xml_item_c* strct = first_child(value);
  if (!strct) return false;
  for (const xml_item_c* m = first_child(strct); m; m = next_sibling(m)) {
    const xml_item_c *name, *v;
    if (!member_parts(m, &name, &v)) continue;
    out.emplace_back(text_of(name), text_of(v));
  }
  return true;
}

namespace {

// Nested structs read into the same record, within the reader's own depth.
void read_struct_members(xmlrpc_record_s& out, const xml_item_c* strct, const xmlrpc_field_s* table, size_t count) {
  for (const xml_item_c* m = first_child(strct); m; m = next_sibling(m)) {
    const xml_item_c *name, *value;
    if (!member_parts(m, &name, &value)) continue;
    const char* member = text_of(name);
    const size_t map_at = xmlrpc_find_field(member, xmlrpc_map_read, table, count);
    if (map_at != string_array_c::npos && table[map_at].field)
      xmlrpc_read_string_map(*static_cast<xmlrpc_string_map_t*>(table[map_at].field(out)), value);
    const xml_item_c* typed = first_child(value);
    if (!typed) {
      xmlrpc_read_scalar(out, member, text_of(value), xmlrpc_string, table, count);
    } else if (typed->name_equals("struct")) {
      read_struct_members(out, typed, table, count);
    } else if (typed->name_equals("array")) {
      xmlrpc_read_string_list(out, member, typed, table, count);
    } else if (typed->name_equals("boolean")) {
      xmlrpc_read_scalar(out, member, text_of(typed), xmlrpc_boolean, table, count);
    } else if (typed->name_equals("dateTime.iso8601")) {
      xmlrpc_read_scalar(out, member, text_of(typed), xmlrpc_string, table, count);
    }
  }
}

}  // namespace

bool xmlrpc_read_struct(xmlrpc_record_s& out, const xml_item_c* strct, const xmlrpc_field_s* table, size_t count) {
  read_struct_members(out, strct, table, count);
  return true;
}

bool xmlrpc_read_record_map(xmlrpc_record_map_t& out, const xml_item_c* strct, const xmlrpc_field_s* table,
                            size_t count, xmlrpc_record_factory_t factory) {
  for (const xml_item_c* m = first_child(strct); m; m = next_sibling(m)) {
    const xml_item_c *name, *value;
    if (!member_parts(m, &name, &value)) continue;
    std::unique_ptr<xmlrpc_record_s> record = factory ? factory() : nullptr;
    if (!record) continue;
    const xml_item_c* typed = first_child(value);
    if (typed && typed->name_equals("struct")) xmlrpc_read_struct(*record, typed, table, count);
    out.emplace_back(text_of(name), std::move(record));
  }
  return true;
}

bool xmlrpc_check_status(const char* answer) {
  xml_tree_c tree;
  const xml_item_c* first = xmlrpc_first_member(parse_answer(tree, answer));
  return first && xmlrpc_member_is_success(first);
}

bool xmlrpc_read_value(xmlrpc_record_s& out, const char* answer, const xmlrpc_field_s* table, size_t count,
                       int32_t read_kind) {
  if (read_kind == xmlrpc_read_records || read_kind == xmlrpc_read_strings) return false;
  xml_tree_c tree;
  const xml_item_c* result = success_result(parse_answer(tree, answer));
  const xml_item_c *name, *value;
  if (!result || !member_parts(result, &name, &value)) return false;
  const xml_item_c* typed = first_child(value);
  if (!typed) return xmlrpc_read_scalar(out, text_of(name), text_of(value), xmlrpc_string, table, count);
  if (typed->name_equals("struct")) return xmlrpc_read_struct(out, typed, table, count);
  if (typed->name_equals("array")) return xmlrpc_read_string_list(out, text_of(name), typed, table, count);
  return true;  // a typed scalar: nothing to store
}

bool xmlrpc_read_value(xmlrpc_record_map_t& out, const char* answer, const xmlrpc_field_s* table, size_t count,
                       xmlrpc_record_factory_t factory) {
  xml_tree_c tree;
  const xml_item_c* result = success_result(parse_answer(tree, answer));
  const xml_item_c *name, *value;
  if (!result || !member_parts(result, &name, &value)) return false;
  const xml_item_c* typed = first_child(value);
  // A bare text where records were asked for has no record to go to.
  if (!typed) return false;
  return xmlrpc_read_record_map(out, typed, table, count, factory);
}

bool xmlrpc_read_value(xmlrpc_string_map_t& out, const char* answer) {
  xml_tree_c tree;
  const xml_item_c* result = success_result(parse_answer(tree, answer));
  const xml_item_c *name, *value;
  if (!result || !member_parts(result, &name, &value)) return false;
  if (!first_child(value)) return false;
  return xmlrpc_read_string_map(out, value);
}

std::u16string xmlrpc_error_description(const char* answer) {
  xml_tree_c tree;
  const xml_item_c* first = xmlrpc_first_member(parse_answer(tree, answer));
  if (!first || xmlrpc_member_is_success(first)) return {};
  const xml_item_c* result = next_sibling(first);
  const xml_item_c *name, *value;
  if (!result || !member_parts(result, &name, &value)) return {};
  if (!same_name(text_of(name), "ErrorDescription")) return {};
  const xml_item_c* array = first_child(value);
  if (!array || !array->name_equals("array")) return {};
  std::u16string out;
  for (const xml_item_c* v = first_child(first_child(array)); v; v = next_sibling(v)) {
    out += xen_to_utf16(text_of(v));
    out += u' ';
  }
  return out;
}
