#include "mediabuilder/inf_fields.h"

#include <sys/stat.h>

#include <fstream>

#include "devinject/sys_utils.h"
#include "platform/utf.h"

namespace mediabuilder {

namespace {

constexpr DWORD err_invalid_data = 13;
constexpr size_t max_field = 512;
constexpr size_t max_list = 260;

std::u16string lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}

std::u16string trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t' || s.back() == u'\r')) s.remove_suffix(1);
  return std::u16string(s);
}

// One line: "key = a, "b, c", d" with ';' starting a comment outside quotes.
inf_line_s split_line(std::u16string_view l) {
  inf_line_s line;
  std::vector<std::u16string> fields{std::u16string()};
  bool quoted = false, eq_seen = false;
  for (size_t i = 0; i < l.size(); ++i) {
    const char16_t c = l[i];
    if (quoted) {
      if (c == u'"') {
        if (i + 1 < l.size() && l[i + 1] == u'"') {
          fields.back() += u'"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        fields.back() += c;
      }
      continue;
    }
    if (c == u';') break;
    if (c == u'"') {
      quoted = true;
    } else if (c == u'=' && !eq_seen && fields.size() == 1) {
      eq_seen = true;
      line.has_key = true;
      line.key = trim(fields.back());
      fields.back().clear();
    } else if (c == u',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  for (std::u16string& f : fields) f = trim(f);
  if (!(fields.size() == 1 && fields[0].empty() && !line.has_key)) line.values = std::move(fields);
  return line;
}

}  // namespace

bool read_inf_sections(std::string_view bytes, inf_sections_t* out) {
  out->clear();
  if (bytes.size() > max_inf_bytes) return false;
  std::u16string text;
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE)
    text = plat::utf16le_units(bytes.data() + 2, bytes.size() - 2);
  else if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
    text = plat::utf8_to_utf16(bytes.substr(3));
  else
    text = plat::utf8_to_utf16(bytes);
  std::vector<inf_line_s>* cur = nullptr;
  bool any = false;
  size_t lines = 0;
  std::u16string pending;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find(u'\n', at);
    if (end == std::u16string::npos) end = text.size();
    const std::u16string t = trim(std::u16string_view(text).substr(at, end - at));
    at = end + 1;
    if (++lines > max_inf_lines) {
      out->clear();
      return false;
    }
    if (!t.empty() && t.back() == u'\\' && t.find(u';') == std::u16string::npos && end != text.size()) {
      pending += t.substr(0, t.size() - 1);
      continue;
    }
    const std::u16string full = trim(pending + t);
    pending.clear();
    if (!full.empty() && full[0] == u'[') {
      const size_t close = full.find(u']');
      if (close != std::u16string::npos) {
        cur = &(*out)[lower(trim(std::u16string_view(full).substr(1, close - 1)))];
        any = true;
        continue;
      }
    }
    if (!cur || full.empty() || full[0] == u';') continue;
    inf_line_s l = split_line(full);
    if (l.has_key || !l.values.empty()) cur->push_back(std::move(l));
  }
  return any;
}

bool inf_field(const inf_line_s& line, uint32_t n, std::u16string* out) {
  if (n == 0) {
    if (line.has_key) {
      *out = line.key;
      return true;
    }
    if (line.values.empty()) return false;
    *out = line.values[0];
    return true;
  }
  if (n > line.values.size()) return false;
  *out = line.values[n - 1];
  return true;
}

namespace {

DWORD open_inf(const std::u16string& inf, inf_sections_t* sections) {
  const std::string host = host_file(inf);
  struct stat st {};
  if (host.empty() || ::stat(host.c_str(), &st) != 0) return ERR_FILE_NOT_FOUND;
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > max_inf_bytes) return err_invalid_data;
  std::ifstream in(host, std::ios::binary);
  std::string bytes(size_t(st.st_size), '\0');
  in.read(bytes.data(), std::streamsize(bytes.size()));
  bytes.resize(size_t(in.gcount()));
  return read_inf_sections(bytes, sections) ? 0 : err_invalid_data;
}

void append_capped(std::u16string* list, std::u16string field) {
  if (field.size() > max_field) field.resize(max_field);
  *list += field + u", ";
  if (list->size() > max_list) list->resize(max_list);
}

void finish(std::u16string list, std::u16string* out) {
  if (list.size() >= 2 && list.compare(list.size() - 2, 2, u", ") == 0) list.resize(list.size() - 2);
  *out = list;
}

}  // namespace

DWORD GetInfSectionFieldList(const std::u16string& inf, const std::u16string& section, std::u16string* out,
                             uint32_t field) {
  inf_sections_t sections;
  if (const DWORD rc = open_inf(inf, &sections)) return rc;
  const auto it = sections.find(lower(section));
  if (it == sections.end() || it->second.empty()) return 0;
  std::u16string list;
  for (const inf_line_s& l : it->second) {
    std::u16string f;
    if (!inf_field(l, field, &f)) break;
    append_capped(&list, f);
  }
  finish(list, out);
  return 0;
}

DWORD GetInfKeyValueList(const std::u16string& inf, const std::u16string& section, const std::u16string& key,
                         std::u16string* out) {
  inf_sections_t sections;
  if (const DWORD rc = open_inf(inf, &sections)) return rc;
  const auto it = sections.find(lower(section));
  if (it == sections.end() || it->second.empty()) return 0;
  std::u16string list;
  for (const inf_line_s& l : it->second) {
    std::u16string k;
    if (!inf_field(l, 0, &k) || !devinject::iequals(k, key)) continue;
    std::u16string v;
    for (uint32_t n = 1; inf_field(l, n, &v); ++n) append_capped(&list, v);
  }
  finish(list, out);
  return 0;
}

}  // namespace mediabuilder
