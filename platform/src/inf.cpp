#include "platform/inf.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <map>

#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volumes.h"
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
      if (out.size() > max_inf_line_chars) return out;  // the caller refuses it
    }
    i = end;
  }
  return out;
}

bool decoration_fits(std::u16string_view deco) {
  const std::u16string d = lower(std::u16string(deco));
  return d == u"nt" || d.rfind(u"ntamd64", 0) == 0 || d.rfind(u"nt.", 0) == 0;
}

std::u16string decode(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    return utf16le_units(bytes.data() + 2, bytes.size() - 2);
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8_to_utf16(bytes.substr(3));
  return utf8_to_utf16(bytes);
}

// Where a '\' ends the line outside quotes (a comment may follow it); npos
// when the line does not go on.
size_t continuation(const std::u16string& t) {
  bool quoted = false;
  size_t end = t.size();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == u'"') quoted = !quoted;
    else if (!quoted && t[i] == u';') {
      end = i;
      break;
    }
  }
  while (end > 0 && (t[end - 1] == u' ' || t[end - 1] == u'\t')) --end;
  return end > 0 && t[end - 1] == u'\\' && !quoted ? end - 1 : std::u16string::npos;
}

}  // namespace

const section_s* text_s::find(std::u16string_view name) const {
  const std::u16string n = lower(std::u16string(name));
  for (const auto& s : sections)
    if (lower(s.name) == n) return &s;
  return nullptr;
}

bool parse_inf_text(std::string_view bytes, text_s* out) {
  if (bytes.size() > max_inf_file) return fail_with_error(ERROR_INVALID_DATA);
  const std::u16string text = decode(bytes);
  text_s r;
  std::map<std::u16string, size_t> index;  // lower-case name -> section
  section_s* cur = nullptr;
  size_t lines = 0;
  std::u16string pending;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find(u'\n', at);
    if (end == std::u16string::npos) end = text.size();
    const bool last = end == text.size();
    if (++lines > max_inf_lines || end - at + pending.size() > max_inf_line_chars)
      return fail_with_error(ERROR_INVALID_DATA);
    std::u16string l = text.substr(at, end - at);
    at = end + 1;
    if (!l.empty() && l.back() == u'\r') l.pop_back();
    const std::u16string t = trim(l);
    const size_t cont = continuation(t);
    if (cont != std::u16string::npos && !last) {
      pending += t.substr(0, cont);
      continue;
    }
    const std::u16string full = trim(pending + (cont != std::u16string::npos ? t.substr(0, cont) : t));
    pending.clear();
    if (!full.empty() && full[0] == u'[') {
      const size_t close = full.find(u']');
      if (close != std::u16string::npos) {
        const std::u16string name = trim(full.substr(1, close - 1));
        const auto [it, fresh] = index.emplace(lower(name), r.sections.size());
        if (fresh) r.sections.push_back(section_s{name, {}});
        cur = &r.sections[it->second];
        if (last) break;
        continue;
      }
    }
    if (cur && !full.empty() && full[0] != u';') {
      line_t ln = split_line(full);
      if (!ln.first.empty() || !ln.second.empty()) {
        line_s one{ln.first, std::move(ln.second)};
        if (one.key.empty() && one.fields.size() == 1) one.key = one.fields[0];
        cur->lines.push_back(std::move(one));
      }
    }
    if (last) break;
  }
  if (r.sections.empty()) return fail_with_error(ERROR_INVALID_DATA);
  std::map<std::u16string, std::u16string> strings;
  for (const char16_t* name : {u"strings", u"strings.0409"}) {
    const auto it = index.find(name);
    if (it == index.end()) continue;
    for (const auto& ln : r.sections[it->second].lines)
      if (!ln.key.empty() && !ln.fields.empty() && !strings.count(lower(ln.key))) strings[lower(ln.key)] = ln.fields[0];
  }
  size_t total = 0;
  for (auto& sec : r.sections) {
    const std::u16string n = lower(sec.name);
    if (n == u"strings" || n.rfind(u"strings.", 0) == 0) continue;
    // Strings put in may not grow a field past a line's bound, nor the
    // whole past twice the largest file.
    for (auto& ln : sec.lines) {
      ln.key = substitute(ln.key, strings);
      total += ln.key.size();
      for (auto& f : ln.fields) {
        f = substitute(f, strings);
        total += f.size();
        if (f.size() > max_inf_line_chars || total > 2 * max_inf_file) return fail_with_error(ERROR_INVALID_DATA);
      }
      if (ln.key.size() > max_inf_line_chars) return fail_with_error(ERROR_INVALID_DATA);
    }
  }
  *out = std::move(r);
  return true;
}

bool read_inf_text(std::string_view bytes, inf_s* out) {
  text_s t;
  if (!parse_inf_text(bytes, &t)) return false;
  inf_s r;
  if (const section_s* v = t.find(u"version")) {
    for (const auto& ln : v->lines) {
      if (ln.fields.empty()) continue;
      const std::u16string key = lower(ln.key);
      std::u16string joined;
      for (size_t i = 0; i < ln.fields.size(); ++i) joined += (i ? u"," : u"") + ln.fields[i];
      if (key == u"classguid") r.class_guid = joined;
      else if (key == u"class") r.class_name = joined;
      else if (key == u"provider") r.provider = joined;
      else if (key == u"driverver") r.driver_ver = joined;
    }
  }
  if (const section_s* mf = t.find(u"manufacturer")) {
    for (const auto& ln : mf->lines) {
      const auto& v = ln.fields;
      if (v.empty() || v[0].empty()) continue;
      std::vector<std::u16string> names{v[0]};
      for (size_t i = 1; i < v.size(); ++i)
        if (decoration_fits(v[i])) names.push_back(v[0] + u"." + v[i]);
      for (const auto& n : names) {
        const section_s* m = t.find(n);
        if (!m) continue;
        for (const auto& ml : m->lines) {
          const auto& vals = ml.fields;
          if (vals.size() < 2 || vals[0].empty()) continue;
          model_s model;
          model.manufacturer = ln.key;
          model.description = ml.key;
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

static bool read_host_file(const std::string& host_path, std::string* bytes) {
  struct stat st {};
  if (::stat(host_path.c_str(), &st) != 0) return fail_with_error(ERROR_FILE_NOT_FOUND);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_inf_file)
    return fail_with_error(ERROR_INVALID_DATA);
  std::ifstream in(host_path, std::ios::binary);
  bytes->assign(static_cast<size_t>(st.st_size), '\0');
  in.read(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  bytes->resize(static_cast<size_t>(in.gcount()));
  return true;
}

bool read_inf_file(const std::string& host_path, inf_s* out) {
  std::string bytes;
  return read_host_file(host_path, &bytes) && read_inf_text(bytes, out);
}

}  // namespace plat::inf

namespace plat {

struct inf_handle_s {
  inf::text_s text;
};

namespace {

using inf::lower;

const inf::line_s* line_of(const INFCONTEXT* c) {
  if (!c || !c->Inf || c->Section >= c->Inf->text.sections.size()) return nullptr;
  const auto& lines = c->Inf->text.sections[c->Section].lines;
  return c->Line < lines.size() ? &lines[c->Line] : nullptr;
}

long section_index(HINF inf, const char16_t* section) {
  if (!inf || !section) return -1;
  const std::u16string n = lower(section);
  for (size_t i = 0; i < inf->text.sections.size(); ++i)
    if (lower(inf->text.sections[i].name) == n) return static_cast<long>(i);
  return -1;
}

// A relative subdirectory without empty, "." or ".." parts, nor a drive.
bool relative_below(std::u16string_view p) {
  if (p.empty()) return true;
  if (p.find(u':') != std::u16string_view::npos || p[0] == u'\\' || p[0] == u'/') return false;
  size_t at = 0;
  while (at <= p.size()) {
    size_t e = p.find_first_of(u"\\/", at);
    if (e == std::u16string_view::npos) e = p.size();
    const std::u16string_view part = p.substr(at, e - at);
    if (part.empty() || part == u"." || part == u"..") return false;
    at = e + 1;
  }
  return true;
}

bool dirid_path(int id, std::u16string* out) {
  const std::u16string win = utf8_to_utf16(system_root());
  const std::u16string drive = win.size() >= 2 ? win.substr(0, 2) : u"C:";
  switch (id) {
    case 10: *out = win; return true;
    case 11: *out = win + u"\\System32"; return true;
    case 12: *out = win + u"\\System32\\drivers"; return true;
    case 17: *out = win + u"\\INF"; return true;
    case 18: *out = win + u"\\Help"; return true;
    case 24: case 30: case 54: *out = drive; return true;
    case 50: *out = win + u"\\System"; return true;
    case 51: *out = win + u"\\System32\\spool"; return true;
    case 52: *out = win + u"\\System32\\spool\\drivers"; return true;
    case 53: *out = drive + u"\\Users\\Default"; return true;
    case 55: *out = win + u"\\System32\\spool\\prtprocs"; return true;
    default: return false;
  }
}

}  // namespace

HINF SetupOpenInfFileW(const char16_t* file, const char16_t* inf_class, uint32_t style, uint32_t* error_line) {
  if (error_line) *error_line = 0;
  if (!file || style != INF_STYLE_WIN4) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string host, bytes;
  if (!map_engine_path(utf16_to_utf8(file), &host, false)) return nullptr;
  if (!inf::read_host_file(host, &bytes)) return nullptr;
  auto h = std::make_unique<inf_handle_s>();
  if (!inf::parse_inf_text(bytes, &h->text)) return nullptr;
  const inf::section_s* v = h->text.find(u"version");
  std::u16string sig, cls;
  if (v)
    for (const auto& ln : v->lines) {
      if (ln.fields.empty()) continue;
      if (lower(ln.key) == u"signature" && sig.empty()) sig = lower(ln.fields[0]);
      if (lower(ln.key) == u"class" && cls.empty()) cls = ln.fields[0];
    }
  if (sig != u"$windows nt$" && sig != u"$chicago$") {
    set_last_error(ERROR_WRONG_INF_STYLE);
    return nullptr;
  }
  if (inf_class && *inf_class && lower(inf_class) != lower(cls)) {
    set_last_error(ERROR_CLASS_MISMATCH);
    return nullptr;
  }
  set_last_error(0);
  return h.release();
}

void SetupCloseInfFile(HINF inf) { delete inf; }

long SetupGetLineCountW(HINF inf, const char16_t* section) {
  const long i = section_index(inf, section);
  if (i < 0) {
    set_last_error(ERROR_SECTION_NOT_FOUND);
    return -1;
  }
  set_last_error(0);
  return static_cast<long>(inf->text.sections[static_cast<size_t>(i)].lines.size());
}

bool SetupGetLineByIndexW(HINF inf, const char16_t* section, uint32_t index, INFCONTEXT* ctx) {
  const long i = section_index(inf, section);
  if (i < 0) return fail_with_error(ERROR_SECTION_NOT_FOUND);
  if (index >= inf->text.sections[static_cast<size_t>(i)].lines.size()) return fail_with_error(ERROR_LINE_NOT_FOUND);
  *ctx = INFCONTEXT{inf, static_cast<uint32_t>(i), index};
  set_last_error(0);
  return true;
}

bool SetupFindFirstLineW(HINF inf, const char16_t* section, const char16_t* key, INFCONTEXT* ctx) {
  const long i = section_index(inf, section);
  if (i < 0) return fail_with_error(ERROR_SECTION_NOT_FOUND);
  const INFCONTEXT first{inf, static_cast<uint32_t>(i), 0};
  if (!key) {
    if (!line_of(&first)) return fail_with_error(ERROR_LINE_NOT_FOUND);
    *ctx = first;
    set_last_error(0);
    return true;
  }
  const inf::line_s* l = line_of(&first);
  if (l && lower(l->key) == lower(key)) {
    *ctx = first;
    set_last_error(0);
    return true;
  }
  return SetupFindNextMatchLineW(&first, key, ctx);
}

bool SetupFindNextLine(const INFCONTEXT* in, INFCONTEXT* out) {
  if (!line_of(in)) return fail_with_error(ERROR_LINE_NOT_FOUND);
  INFCONTEXT next = *in;
  ++next.Line;
  if (!line_of(&next)) return fail_with_error(ERROR_LINE_NOT_FOUND);
  *out = next;
  set_last_error(0);
  return true;
}

bool SetupFindNextMatchLineW(const INFCONTEXT* in, const char16_t* key, INFCONTEXT* out) {
  if (!key) return SetupFindNextLine(in, out);
  const std::u16string k = lower(key);
  INFCONTEXT c = *in;
  for (++c.Line; const inf::line_s* l = line_of(&c); ++c.Line)
    if (lower(l->key) == k) {
      *out = c;
      set_last_error(0);
      return true;
    }
  return fail_with_error(ERROR_LINE_NOT_FOUND);
}

uint32_t SetupGetFieldCount(const INFCONTEXT* ctx) {
  const inf::line_s* l = line_of(ctx);
  return l ? static_cast<uint32_t>(l->fields.size()) : 0;
}

bool SetupGetStringFieldW(const INFCONTEXT* ctx, uint32_t field, std::u16string* out) {
  const inf::line_s* l = line_of(ctx);
  if (!l || field > l->fields.size()) return fail_with_error(ERROR_INVALID_PARAMETER);
  *out = field == 0 ? l->key : l->fields[field - 1];
  set_last_error(0);
  return true;
}

bool SetupGetIntField(const INFCONTEXT* ctx, uint32_t field, int* out) {
  std::u16string t;
  if (!SetupGetStringFieldW(ctx, field, &t)) return false;
  const std::string a = utf16_to_utf8(t);
  if (a.empty() || a.size() > 20) return fail_with_error(ERROR_INVALID_DATA);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(a.c_str(), &end, 0);
  if (errno != 0 || *end != 0 || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX))
    return fail_with_error(ERROR_INVALID_DATA);
  *out = static_cast<int>(static_cast<uint32_t>(v));
  set_last_error(0);
  return true;
}

bool SetupGetTargetPathW(HINF inf, const INFCONTEXT* ctx, const char16_t* section, std::u16string* out) {
  if (!inf) return fail_with_error(ERROR_INVALID_PARAMETER);
  INFCONTEXT c{};
  bool found = false;
  if (ctx) {
    c = *ctx;
    found = line_of(&c) != nullptr;
  } else {
    found = (section && SetupFindFirstLineW(inf, u"DestinationDirs", section, &c)) ||
            SetupFindFirstLineW(inf, u"DestinationDirs", u"DefaultDestDir", &c);
  }
  if (!found) {
    *out = utf8_to_utf16(system_root()) + u"\\System32";
    set_last_error(0);
    return true;
  }
  int id = 0;
  if (!SetupGetIntField(&c, 1, &id)) return false;
  std::u16string sub;
  if (SetupGetFieldCount(&c) >= 2) SetupGetStringFieldW(&c, 2, &sub);
  std::u16string base;
  if (id == -1) {
    // An absolute drive path: "X:\" and a relative rest.
    if (sub.size() < 3 || sub[1] != u':' || (sub[2] != u'\\' && sub[2] != u'/') || !relative_below(sub.substr(3)))
      return fail_with_error(ERROR_INVALID_DATA);
    *out = sub;
    set_last_error(0);
    return true;
  }
  if (!dirid_path(id, &base) || !relative_below(sub)) return fail_with_error(ERROR_INVALID_DATA);
  *out = sub.empty() ? base : base + u"\\" + sub;
  set_last_error(0);
  return true;
}

bool SetupDiGetINFClassW(const char16_t* inf_file, std::u16string* class_guid, std::u16string* class_name) {
  HINF h = SetupOpenInfFileW(inf_file, nullptr, INF_STYLE_WIN4, nullptr);
  if (!h) return false;
  class_guid->clear();
  class_name->clear();
  if (const inf::section_s* v = h->text.find(u"version"))
    for (const auto& ln : v->lines) {
      if (ln.fields.empty()) continue;
      if (lower(ln.key) == u"classguid" && class_guid->empty()) *class_guid = ln.fields[0];
      if (lower(ln.key) == u"class" && class_name->empty()) *class_name = ln.fields[0];
    }
  SetupCloseInfFile(h);
  if (class_guid->empty() && class_name->empty()) return fail_with_error(ERROR_INVALID_CLASS);
  set_last_error(0);
  return true;
}

}  // namespace plat
