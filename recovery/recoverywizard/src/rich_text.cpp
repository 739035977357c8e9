#include "recoverywizard/rich_text.h"

#include <libxml/parser.h>
#include <libxml/SAX2.h>

#include "devinject/dr_log.h"
#include "devinject/sys_utils.h"
#include "platform/utf.h"
#include "recoverywizard/theme.h"

namespace wizard {

namespace {

std::u16string u16(const xmlChar* s, int n = -1) {
  if (!s) return {};
  const char* c = reinterpret_cast<const char*>(s);
  return plat::utf8_to_utf16(n < 0 ? std::string_view(c) : std::string_view(c, size_t(n)));
}

// "r,g,b": false with fewer than two commas.
bool colour_of(const std::u16string& v, uint32_t* out) {
  const size_t a = v.find(u',');
  if (a == std::u16string::npos) return false;
  const size_t b = v.find(u',', a + 1);
  if (b == std::u16string::npos) return false;
  const uint32_t r = uint32_t(decimal_value(std::u16string_view(v).substr(0, a))) & 0xFF;
  const uint32_t g = uint32_t(decimal_value(std::u16string_view(v).substr(a + 1, b - a - 1))) & 0xFF;
  const uint32_t bl = uint32_t(decimal_value(std::u16string_view(v).substr(b + 1))) & 0xFF;
  *out = r + 256 * g + 65536 * bl;
  return true;
}

// The reader's events in document order, up to the first fault: the
// sections of the elements that ended, and the one open at a fault.
struct parse_s {
  std::vector<TextSection>* out = nullptr;
  devinject::CDRLog* log = nullptr;
  TextSection current;
  bool open = false;     // inside a "txtsec" that has not ended
  bool refused = false;  // a document type: nothing more is taken
  std::u16string run;    // the characters of the text node being read
  bool in_run = false;

  // A text node ends at the next element boundary; one of blanks alone is
  // white space, which leaves the text as it is.
  void end_run() {
    if (in_run && run.find_first_not_of(u" \t\r\n") != std::u16string::npos) current.Text = run;
    run.clear();
    in_run = false;
  }

  void attribute(const std::u16string& name, const std::u16string& value) {
    using devinject::iequals;
    if (iequals(name, u"bold")) {
      current.Bold = iequals(value, u"true") ? 1 : 0;
    } else if (iequals(name, u"italic")) {
      current.Italic = iequals(value, u"true") ? 1 : 0;
    } else if (iequals(name, u"link")) {
      current.Link = iequals(value, u"true") ? 1 : 0;
    } else if (iequals(name, u"txtclr")) {
      if (value.size() >= max_colour_chars) {
        if (log)
          log->Write(2, 0, u"%s: a colour of %d characters is not read", u"ParseStringToRichText", int(value.size()));
      } else {
        colour_of(value, &current.Color);
      }
    } else if (iequals(name, u"cmd")) {
      current.Command = int(decimal_value(value));
    } else if (iequals(name, u"weight")) {
      current.Weight = int(decimal_value(value));
    } else if (iequals(name, u"height")) {
      current.Height = int(decimal_value(value));
    }
  }

  static void on_start(void* ctx, const xmlChar* local, const xmlChar*, const xmlChar*, int, const xmlChar**,
                       int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    auto* p = static_cast<parse_s*>(ctx);
    if (p->refused) return;
    p->end_run();
    if (!devinject::iequals(u16(local), u"txtsec")) return;
    const int command = p->current.Command;
    p->current = TextSection{};
    p->current.Command = command;
    // Five pointers an attribute: local name, prefix, URI, value, value end;
    // the defaulted ones come last and are skipped.
    for (int i = 0; i < nb_attributes - nb_defaulted; ++i) {
      const xmlChar** a = attributes + 5 * i;
      p->attribute(u16(a[0]), u16(a[3], int(a[4] - a[3])));
    }
    p->open = true;
  }

  static void on_end(void* ctx, const xmlChar* local, const xmlChar*, const xmlChar*) {
    auto* p = static_cast<parse_s*>(ctx);
    if (p->refused) return;
    p->end_run();
    if (!devinject::iequals(u16(local), u"txtsec")) return;
    p->out->push_back(p->current);
    p->open = false;
  }

  static void on_characters(void* ctx, const xmlChar* ch, int len) {
    auto* p = static_cast<parse_s*>(ctx);
    if (p->refused) return;
    p->in_run = true;
    if (p->run.size() < max_markup_chars) p->run += u16(ch, len);
  }

  static void on_doctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    static_cast<parse_s*>(ctx)->refused = true;
  }

  static void on_error(void*, xmlErrorPtr) {}
};

}  // namespace

void ParseStringToRichText(const std::u16string& markup, std::vector<TextSection>& out, devinject::CDRLog* log) {
  if (markup.empty()) return;
  if (markup.size() > max_markup_chars) {
    if (log) log->Write(0, 8, u"%s: a text of %d characters is refused", u"ParseStringToRichText", int(markup.size()));
    return;
  }
  const std::string bytes = plat::utf16_to_utf8(markup);
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = parse_s::on_start;
  sax.endElementNs = parse_s::on_end;
  sax.characters = parse_s::on_characters;
  sax.cdataBlock = parse_s::on_characters;
  sax.internalSubset = parse_s::on_doctype;
  sax.serror = parse_s::on_error;
  // No entity declarations are kept (no handler for them): a reference reads
  // as a fault, not as its text.
  parse_s p;
  p.out = &out;
  p.log = log;
  const int rc = xmlSAXUserParseMemory(&sax, &p, bytes.data(), int(bytes.size()));
  if (rc == 0 && !p.refused) return;
  if (p.open && !p.refused) {
    // The document broke inside a section: its text is shown plain.
    p.end_run();
    TextSection plain;
    plain.Text = p.current.Text;
    out.push_back(std::move(plain));
  }
}

void AppendLineBreak(std::vector<TextSection>& out) {
  TextSection s;
  s.Text = u"\n";
  out.push_back(std::move(s));
}

CDRRichEdit::CDRRichEdit(ui::control_model_c& model, int id, ui::message_queue_c& queue, ui::window_t owner,
                         devinject::CDRLog* log)
    : _model(model), _id(id), _queue(queue), _owner(owner), _log(log) {
  _model.add(id, ui::control_kind_e::rich_text);
}

void CDRRichEdit::SetSections(const std::vector<TextSection>& sections) {
  _sections = sections;
  std::u16string all;
  for (TextSection& s : _sections) {
    s.Start = int(all.size());
    all += s.Text;
    s.End = int(all.size());
  }
  _model.set_text(_id, std::move(all));
}

void CDRRichEdit::SetRichText(const char16_t* markup) {
  std::vector<TextSection> s;
  if (markup) ParseStringToRichText(markup, s, _log);
  SetSections(s);
}

void CDRRichEdit::OnClick(int position) {
  for (const TextSection& s : _sections) {
    if (s.Start <= position && position <= s.End) {
      if (s.Command != 0) _queue.send(_owner, WM_RICHTEXT_COMMAND, uint64_t(s.Command), 0);
      return;
    }
  }
}

}  // namespace wizard
