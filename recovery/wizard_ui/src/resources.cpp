/*
 * Reads a text catalogue of strings, bitmap and icon names and dialog layouts, and answers lookups
 * by number. parse goes line by line through a small state machine: at the top level a keyword
 * opens a STRINGTABLE or DIALOG block or gives a single BITMAP or ICON, and END closes a block.
 * load_file only brings in the bytes and hands them to parse. A lookup that finds nothing logs the
 * number, if a log is set, and returns an empty value or null.
 */
#include "wizard_ui/resources.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "devinject/dr_log.h"
#include "platform/utf.h"

namespace ui {

namespace {

std::atomic<resources_c*> g_current{nullptr};

// A cursor over one line. Each reader skips blanks first and moves at forward, so the calls must
// follow the order of the fields in the line.
struct line_reader_s {
  std::string_view line;
  size_t at = 0;
  void blanks() {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  }
  bool end() {
    blanks();
    // A # starts a comment only where a field could begin; inside quotes it is ordinary text,
    // since quoted reads past it.
    return at >= line.size() || line[at] == '#';
  }
  bool word(std::string* out) {
    blanks();
    const size_t b = at;
    while (at < line.size() && (std::isalnum(static_cast<unsigned char>(line[at])) || line[at] == '_')) ++at;
    *out = std::string(line.substr(b, at - b));
    return !out->empty();
  }
  bool number(int* out) {
    blanks();
    const size_t b = at;
    long v = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) {
      v = v * 10 + (line[at] - '0');
      // Checked at each digit, so v cannot overflow however long the number is.
      if (v > 65535) return false;
      ++at;
    }
    *out = int(v);
    return at > b;
  }
  bool quoted(std::string* out) {
    blanks();
    if (at >= line.size() || line[at] != '"') return false;
    ++at;
    out->clear();
    while (at < line.size()) {
      const char c = line[at++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      // A backslash must be followed by n, t, a quote or another backslash; anything else, or the
      // end of the line, fails the whole text.
      if (at >= line.size()) return false;
      const char e = line[at++];
      if (e == 'n')
        *out += '\n';
      else if (e == 't')
        *out += '\t';
      else if (e == '"' || e == '\\')
        *out += e;
      else
        return false;
    }
    return false;
  }
};

bool fail(std::string* why, size_t line_no, const char* reason) {
  if (why) *why = "line " + std::to_string(line_no) + ": " + reason;
  return false;
}

}  // namespace

bool resources_c::parse(std::string_view text, std::string* why) {
  if (text.size() > max_catalogue_bytes) return fail(why, 0, "the catalogue is too large");
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Everything is collected in locals and moved into the members only at the end, so a catalogue
  // with an error leaves the earlier contents in place.
  std::map<int, std::u16string> strings, bitmaps, icons;
  std::map<int, dialog_layout_s> dialogs;
  enum { top, in_strings, in_dialog } state = top;
  dialog_layout_s dialog;
  int dialog_id = 0;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack its newline; then the whole rest is consumed, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max_line_chars) return fail(why, line_no, "the line is too long");
    line_reader_s r{line};
    if (r.end()) continue;
    std::string w, q;
    int id = 0;
    if (state == top) {
      if (!r.word(&w)) return fail(why, line_no, "a keyword was expected");
      if (w == "STRINGTABLE") {
        if (!r.end()) return fail(why, line_no, "text after STRINGTABLE");
        state = in_strings;
      } else if (w == "DIALOG") {
        if (!r.number(&id)) return fail(why, line_no, "a dialog number was expected");
        dialog = {};
        dialog_id = id;
        if (!r.end() && !r.quoted(&q)) return fail(why, line_no, "a quoted caption was expected");
        dialog.caption = plat::utf8_to_utf16(q);
        if (!r.end()) return fail(why, line_no, "text after the caption");
        state = in_dialog;
      } else if (w == "BITMAP" || w == "ICON") {
        if (!r.number(&id) || !r.quoted(&q) || !r.end()) return fail(why, line_no, "a number and a quoted name were expected");
        (w == "BITMAP" ? bitmaps : icons).emplace(id, plat::utf8_to_utf16(q));
      } else {
        return fail(why, line_no, "an unknown keyword");
      }
      continue;
    }
    // A second reader looks for END, so that r still stands at the start of the line when it is an
    // ordinary entry.
    if (line_reader_s e{line}; e.word(&w) && w == "END" && e.end()) {
      // emplace keeps the first entry of a number; a later dialog, string, bitmap or icon with the
      // same number is dropped without an error.
      if (state == in_dialog) dialogs.emplace(dialog_id, std::move(dialog));
      state = top;
      continue;
    }
    if (state == in_strings) {
      if (!r.number(&id) || !r.quoted(&q) || !r.end()) return fail(why, line_no, "a number and a quoted text were expected");
      strings.emplace(id, plat::utf8_to_utf16(q));
      continue;
    }
    control_kind_e kind;
    if (!r.word(&w) || !kind_of_name(w, &kind)) return fail(why, line_no, "a control kind was expected");
    if (!r.number(&id)) return fail(why, line_no, "a control number was expected");
    q.clear();
    // The text is optional: a control with only a kind and a number gets an empty one.
    if (!r.end() && !r.quoted(&q)) return fail(why, line_no, "a quoted text was expected");
    if (!r.end()) return fail(why, line_no, "text after the control");
    if (dialog.items.size() >= max_dialog_controls) return fail(why, line_no, "too many controls");
    dialog.items.push_back({kind, id, plat::utf8_to_utf16(q)});
  }
  // The text ran out inside a block, so its last entries cannot be told from a cut-off file.
  if (state != top) return fail(why, line_no, "a block without END");
  _strings = std::move(strings);
  _bitmaps = std::move(bitmaps);
  _icons = std::move(icons);
  _dialogs = std::move(dialogs);
  return true;
}

bool resources_c::load_file(const std::string& host_path, std::string* why) {
  std::ifstream in(host_path, std::ios::binary);
  if (!in) {
    if (why) *why = "cannot open " + host_path;
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (size < 0 || uint64_t(size) > max_catalogue_bytes) return fail(why, 0, "the catalogue is too large");
  in.seekg(0);
  std::string bytes(size_t(size), '\0');
  in.read(bytes.data(), size);
  if (!in) {
    if (why) *why = "cannot read " + host_path;
    return false;
  }
  return parse(bytes, why);
}

void resources_c::_missing(const char16_t* what, int id) const {
  if (_log) _log->Write(0, 1813, u"%s: no %s %d in the resources", u"ui::resources_c", what, id);
}

std::u16string resources_c::string(int id) const {
  auto it = _strings.find(id);
  if (it != _strings.end()) return it->second;
  _missing(u"string", id);
  return {};
}

// The pointer leads into the map, so it is good only until the next successful parse.
const dialog_layout_s* resources_c::dialog(int id) const {
  auto it = _dialogs.find(id);
  if (it != _dialogs.end()) return &it->second;
  _missing(u"dialog", id);
  return nullptr;
}

std::u16string resources_c::bitmap(int id) const {
  auto it = _bitmaps.find(id);
  if (it != _bitmaps.end()) return it->second;
  _missing(u"bitmap", id);
  return {};
}

std::u16string resources_c::icon(int id) const {
  auto it = _icons.find(id);
  if (it != _icons.end()) return it->second;
  _missing(u"icon", id);
  return {};
}

// Builds a fresh model on each call, so changes made to one never reach the layout. An unknown
// number gives a model without controls, and of two items with the same id only the first appears.
control_model_c resources_c::dialog_model(int id) const {
  control_model_c m;
  if (const dialog_layout_s* d = dialog(id))
    for (const dialog_item_s& i : d->items) m.add(i.id, i.kind, i.text);
  return m;
}

resources_c* current_resources() { return g_current.load(); }

resources_scope_c::resources_scope_c(resources_c& r) : seam_scope_ct(g_current, r) {}

// The ending is matched without regard to case and the rest of the name is kept: "Setup.DLL" gives
// "Setup.res", "setup" gives "setup.res".
std::string catalogue_file_name(std::string_view library_name) {
  std::string n(library_name);
  if (n.size() >= 4) {
    std::string tail = n.substr(n.size() - 4);
    for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ".dll") return n.substr(0, n.size() - 4) + ".res";
  }
  return n + ".res";
}

}  // namespace ui
