/*
 * Turns an XML report into text through an XSLT style sheet, with files and network closed to the
 * transform itself. Both entry points first have closed_prefs install the process-wide
 * restrictions, then parse the report from a path or from memory and hand it to run, which does
 * the rest. Each failure on the way returns false with a reason in *why, and *out is written only
 * at the end, so a failed call leaves it as it was.
 */
#include "haengine_notifier/report_xsl.h"

#include <libxml/parser.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <cstdarg>
#include <memory>
#include <mutex>

namespace {

// No network, no DTD loading, no entity substitution (XML_PARSE_NOENT off).
constexpr int report_options = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;

void quiet(void*, const char*, ...) {}

// Every file and network access of a transform is refused.
xsltSecurityPrefsPtr closed_prefs() {
  // A function-local static runs this once, even with concurrent first callers. The object is
  // never freed, since libxslt keeps the pointer as its default for the rest of the process.
  static xsltSecurityPrefsPtr prefs = [] {
    xmlInitParser();
    xsltInit();
    xsltSetGenericErrorFunc(nullptr, quiet);
    xsltSecurityPrefsPtr p = xsltNewSecurityPrefs();
    for (xsltSecurityOption o : {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
                                 XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK})
      xsltSetSecurityPrefs(p, o, xsltSecurityForbid);
    // Also while a style sheet compiles: an xsl:import or xsl:include reads nothing.
    xsltSetDefaultSecurityPrefs(p);
    return p;
  }();
  return prefs;
}

struct doc_free_s {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct sheet_free_s {
  void operator()(xsltStylesheet* s) const { xsltFreeStylesheet(s); }
};
struct ctxt_free_s {
  void operator()(xsltTransformContext* c) const { xsltFreeTransformContext(c); }
};
using doc_t = std::unique_ptr<xmlDoc, doc_free_s>;

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// A document type declaration could declare entities that expand on output.
bool has_doctype(const xmlDoc* d) { return d->intSubset || d->extSubset; }

bool run(doc_t report, const std::string& style_path, std::string* out, std::string* why) {
  if (!report) return fail(why, "the report is not well-formed");
  if (has_doctype(report.get())) return fail(why, "the report holds a document type declaration");
  doc_t style_doc(xmlReadFile(style_path.c_str(), nullptr, report_options));
  if (!style_doc) return fail(why, "the style sheet is not well-formed");
  if (has_doctype(style_doc.get())) return fail(why, "the style sheet holds a document type declaration");
  // On success the style sheet owns its document.
  std::unique_ptr<xsltStylesheet, sheet_free_s> sheet(xsltParseStylesheetDoc(style_doc.get()));
  if (!sheet) return fail(why, "the style sheet is not a valid XSLT style sheet");
  style_doc.release();
  // Declared after the sheet and the report, so it is destroyed before them; the context refers to
  // both.
  std::unique_ptr<xsltTransformContext, ctxt_free_s> ctxt(xsltNewTransformContext(sheet.get(), report.get()));
  if (!ctxt || xsltSetCtxtSecurityPrefs(closed_prefs(), ctxt.get()) != 0) return fail(why, "no transform context");
  doc_t result(xsltApplyStylesheetUser(sheet.get(), report.get(), nullptr, nullptr, nullptr, ctxt.get()));
  // A style sheet that ends itself through a terminating xsl:message can still yield a partial
  // result document, so the state is tested as well as the pointer.
  if (!result || ctxt->state != XSLT_STATE_OK) return fail(why, "the transformation failed");
  xmlChar* text = nullptr;
  int length = 0;
  if (xsltSaveResultToString(&text, &length, result.get(), sheet.get()) != 0) return fail(why, "no output");
  // An empty result is a success with a null text, which becomes an empty string here.
  out->assign(text ? reinterpret_cast<const char*>(text) : "", text ? static_cast<size_t>(length) : 0);
  xmlFree(text);
  return true;
}

}  // namespace

bool report_xsl_n::transform(const std::string& report_path, const std::string& style_path, std::string* out,
                             std::string* why) {
  closed_prefs();
  // libxml2 built with threads keeps this handler per thread, so setting it once inside
  // closed_prefs would cover only the first calling thread.
  xmlSetGenericErrorFunc(nullptr, quiet);
  return run(doc_t(xmlReadFile(report_path.c_str(), nullptr, report_options)), style_path, out, why);
}

bool report_xsl_n::transform_text(const std::string& report_text, const std::string& style_path, std::string* out,
                                  std::string* why) {
  // xmlReadMemory takes an int length; the limit of 1073741824 bytes keeps the cast below from
  // overflowing.
  if (report_text.size() > 1u << 30) return fail(why, "the report is too large");
  closed_prefs();
  xmlSetGenericErrorFunc(nullptr, quiet);
  return run(doc_t(xmlReadMemory(report_text.data(), static_cast<int>(report_text.size()), "report.xml", nullptr,
                                 report_options)),
             style_path, out, why);
}
