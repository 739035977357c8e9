#include "platform/inf.h"

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"

namespace plat::inf {
namespace {

using line_t = std::pair<std::u16string, std::vector<std::u16string>>;  // key (may be empty), values

std::u16string lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return s;
}

std::u16string trim(std::u16string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == u' ' || s[a] == u'\t')) ++a;
  while (b > a && (s[b - 1] == u' ' || s[b - 1] == u'\t')) --b;
  return std::u16string(s.substr(a, b - a));
}

// One logical line split into its key and comma-separated values; quotes
// group ("" is a quote), ';' outside quotes starts a comment.
line_t split_line(std::u16string_view l) {
  line_t out;
  std::vector<std::u16string> parts;
  std::u16string cur;
  bool quoted = false, has_key = false;
  std::u16string key;
  for (size_t i = 0; i < l.size(); ++i) {
    const char16_t c = l[i];
    if (quoted) {
      if (c == u'"') {
        if (i + 1 < l.size() && l[i + 1] == u'"') {
          cur += u'"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cur += c;
      }
      continue;
    }
    if (c == u'"') quoted = true;
    else if (c == u';') break;
    else if (c == u'=' && !has_key && parts.empty()) {
      has_key = true;
      key = trim(cur);
      cur.clear();
    } else if (c == u',') {
      parts.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(trim(cur));
  out.first = key;
  out.second = parts;
  if (!has_key && out.second.size() == 1 && out.second[0].empty()) out.second.clear();
  return out;
}

std::u16string substitute(const std::u16string& v, const std::map<std::u16string, std::u16string>& strings) {
  std::u16string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != u'%') {
      out += v[i];
      continue;
    }
    const size_t end = v.find(u'%', i + 1);
    if (end == std::u16string::npos) {
      out += v.substr(i);
      break;
    }
    if (end == i + 1) {
      out += u'%';
    } else {
      const auto it = strings.find(lower(v.substr(i + 1, end - i - 1)));
      out += it != strings.end() ? it->second : v.substr(i, end - i + 1);
    }
    i = end;
  }
  return out;
}

bool decoration_fits(std::u16string_view deco) {
  const std::u16string d = lower(std::u16string(deco));
  return d == u"nt" || d.rfind(u"ntamd64", 0) == 0 || d.rfind(u"nt.", 0) == 0;
}

}  // namespace

bool read_inf_text(std::string_view bytes, inf_s* out) {
  std::u16string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    text = utf16le_units(bytes.data() + 2, bytes.size() - 2);
  else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
    text = utf8_to_utf16(bytes.substr(3));
  else
    text = utf8_to_utf16(bytes);
  std::map<std::u16string, std::vector<line_t>> sections;  // by lower-case name
  std::vector<line_t>* cur = nullptr;
  size_t lines = 0;
  std::u16string pending;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find(u'\n', at);
    if (end == std::u16string::npos) end = text.size();
    std::u16string l = text.substr(at, end - at);
    at = end + 1;
    if (++lines > max_inf_lines) return fail_with_error(ERROR_INVALID_DATA);
    if (!l.empty() && l.back() == u'\r') l.pop_back();
    const std::u16string t = trim(l);
    if (!t.empty() && t.back() == u'\\' && t.find(u';') == std::u16string::npos) {
      pending += t.substr(0, t.size() - 1);
      if (end == text.size()) break;
      continue;
    }
    const std::u16string full = trim(pending + t);
    pending.clear();
    if (!full.empty() && full[0] == u'[') {
      const size_t close = full.find(u']');
      if (close != std::u16string::npos) {
        cur = &sections[lower(trim(full.substr(1, close - 1)))];
        if (end == text.size()) break;
        continue;
      }
    }
    if (cur && !full.empty() && full[0] != u';') {
      line_t ln = split_line(full);
      if (!ln.first.empty() || !ln.second.empty()) cur->push_back(std::move(ln));
    }
    if (end == text.size()) break;
  }
  if (sections.empty()) return fail_with_error(ERROR_INVALID_DATA);
  std::map<std::u16string, std::u16string> strings;
  for (const char16_t* name : {u"strings", u"strings.0409"}) {
    const auto it = sections.find(name);
    if (it == sections.end()) continue;
    for (const auto& [k, v] : it->second)
      if (!k.empty() && !v.empty() && !strings.count(lower(k))) strings[lower(k)] = v[0];
  }
  inf_s r;
  if (const auto it = sections.find(u"version"); it != sections.end()) {
    for (const auto& [k, v] : it->second) {
      if (v.empty()) continue;
      const std::u16string key = lower(k);
      std::u16string joined;
      for (size_t i = 0; i < v.size(); ++i) joined += (i ? u"," : u"") + substitute(v[i], strings);
      if (key == u"classguid") r.class_guid = joined;
      else if (key == u"class") r.class_name = joined;
      else if (key == u"provider") r.provider = joined;
      else if (key == u"driverver") r.driver_ver = joined;
    }
  }
  if (const auto it = sections.find(u"manufacturer"); it != sections.end()) {
    for (const auto& [k, v] : it->second) {
      if (v.empty() || v[0].empty()) continue;
      const std::u16string mfg = substitute(k, strings);
      std::vector<std::u16string> names{v[0]};
      for (size_t i = 1; i < v.size(); ++i)
        if (decoration_fits(v[i])) names.push_back(v[0] + u"." + v[i]);
      for (const auto& n : names) {
        const auto m = sections.find(lower(n));
        if (m == sections.end()) continue;
        for (const auto& [desc, vals] : m->second) {
          if (vals.size() < 2 || vals[0].empty()) continue;
          model_s model;
          model.manufacturer = mfg;
          model.description = substitute(desc, strings);
          model.section = vals[0];
          for (size_t i = 1; i < vals.size(); ++i)
            if (!vals[i].empty()) model.ids.push_back(vals[i]);
          if (!model.ids.empty()) r.models.push_back(std::move(model));
        }
      }
    }
  }
  *out = std::move(r);
  return true;
}

bool read_inf_file(const std::string& host_path, inf_s* out) {
  struct stat st {};
  if (::stat(host_path.c_str(), &st) != 0) return fail_with_error(ERROR_FILE_NOT_FOUND);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_inf_file)
    return fail_with_error(ERROR_INVALID_DATA);
  std::ifstream in(host_path, std::ios::binary);
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return read_inf_text(bytes, out);
}

}  // namespace plat::inf
