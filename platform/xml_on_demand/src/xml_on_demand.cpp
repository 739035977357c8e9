// The XML calls of the tree reach libxml2 and libxslt through these stand-ins,
// which load the library on the first call: a process that reads no XML never
// maps them nor what they pull in. The compiler checks each stand-in against the
// library's declaration of the name. A library that cannot be loaded reads as a
// document that does not parse (null) or a call that fails (-1).
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/entities.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlstring.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltutils.h>

#include "platform/dynlib.h"

namespace {

plat::library_on_demand_c& xml2_library() {
  static plat::library_on_demand_c library(HA_LIBXML2_LIBRARY);
  return library;
}
// Kept apart from libxml2's object, so code that only parses never asks for libxslt.
plat::library_on_demand_c& xslt_library() {
  static plat::library_on_demand_c library(HA_LIBXSLT_LIBRARY);
  return library;
}

#define HA_XML2(name) static auto* const call = xml2_library().function<decltype(::name)>(#name)
#define HA_XSLT(name) static auto* const call = xslt_library().function<decltype(::name)>(#name)

// libxml2's deallocator is a variable the library sets (xmlMemSetup): read
// through the library at each call.
void free_through_library(void* p) {
  // xmlFreeFunc is itself a pointer type, so hook is the address of the library's variable and not
  // the function. The address is cached, but the function behind it is read anew each time, so a
  // later xmlMemSetup takes effect.
  static auto* const hook = xml2_library().function<xmlFreeFunc>("xmlFree");
  if (p && hook && *hook) (*hook)(p);
}

}  // namespace

extern "C" {

// A variable here too, because the headers declare it as one and callers write xmlFree(p) through
// it. Strings the library allocated, such as those from xmlGetProp, thus go back to the library's
// own deallocator.
xmlFreeFunc xmlFree = free_through_library;

// Without the library a void call does nothing and reports nothing; the caller learns of it at the
// first call that returns a value.
void xmlInitParser(void) {
  HA_XML2(xmlInitParser);
  if (call) call();
}
void xmlSetGenericErrorFunc(void* ctx, xmlGenericErrorFunc handler) {
  HA_XML2(xmlSetGenericErrorFunc);
  if (call) call(ctx, handler);
}
// The document belongs to the caller, who gives it back with xmlFreeDoc. One null check covers
// both bad XML and an absent library.
xmlDocPtr xmlReadMemory(const char* buffer, int size, const char* URL, const char* encoding, int options) {
  HA_XML2(xmlReadMemory);
  return call ? call(buffer, size, URL, encoding, options) : nullptr;
}
xmlDocPtr xmlReadFile(const char* URL, const char* encoding, int options) {
  HA_XML2(xmlReadFile);
  return call ? call(URL, encoding, options) : nullptr;
}
void xmlFreeDoc(xmlDocPtr cur) {
  HA_XML2(xmlFreeDoc);
  if (call) call(cur);
}
xmlNodePtr xmlDocGetRootElement(const xmlDoc* doc) {
  HA_XML2(xmlDocGetRootElement);
  return call ? call(doc) : nullptr;
}
// Gives a copy that the caller frees with xmlFree. Null also means that the node has no such
// attribute.
xmlChar* xmlGetProp(const xmlNode* node, const xmlChar* name) {
  HA_XML2(xmlGetProp);
  return call ? call(node, name) : nullptr;
}
xmlChar* xmlNodeGetContent(const xmlNode* cur) {
  HA_XML2(xmlNodeGetContent);
  return call ? call(cur) : nullptr;
}
xmlChar* xmlEncodeSpecialChars(const xmlDoc* doc, const xmlChar* input) {
  HA_XML2(xmlEncodeSpecialChars);
  return call ? call(doc, input) : nullptr;
}
// Unlike xmlGetProp this returns the attribute inside the tree, which must not be freed by the
// caller.
xmlAttrPtr xmlHasProp(const xmlNode* node, const xmlChar* name) {
  HA_XML2(xmlHasProp);
  return call ? call(node, name) : nullptr;
}

xmlAttrPtr xmlSetProp(xmlNodePtr node, const xmlChar* name, const xmlChar* value) {
  HA_XML2(xmlSetProp);
  return call ? call(node, name, value) : nullptr;
}

// The new node knows its document but is not linked into it: until it is added somewhere, freeing
// the document does not free the node.
xmlNodePtr xmlNewDocNode(xmlDocPtr doc, xmlNsPtr ns, const xmlChar* name, const xmlChar* content) {
  HA_XML2(xmlNewDocNode);
  return call ? call(doc, ns, name, content) : nullptr;
}
xmlNodePtr xmlNewChild(xmlNodePtr parent, xmlNsPtr ns, const xmlChar* name, const xmlChar* content) {
  HA_XML2(xmlNewChild);
  return call ? call(parent, ns, name, content) : nullptr;
}
// Adding a text node may merge it into a neighbouring one and free it, so callers go on with the
// returned pointer and not with cur.
xmlNodePtr xmlAddChild(xmlNodePtr parent, xmlNodePtr cur) {
  HA_XML2(xmlAddChild);
  return call ? call(parent, cur) : nullptr;
}
xmlNodePtr xmlAddPrevSibling(xmlNodePtr cur, xmlNodePtr elem) {
  HA_XML2(xmlAddPrevSibling);
  return call ? call(cur, elem) : nullptr;
}
// Frees the node with its children but does not unlink it, so the node must already be out of its
// tree.
void xmlFreeNode(xmlNodePtr cur) {
  HA_XML2(xmlFreeNode);
  if (call) call(cur);
}

void xmlDocDumpFormatMemory(xmlDocPtr cur, xmlChar** mem, int* size, int format) {
  HA_XML2(xmlDocDumpFormatMemory);
  // The function returns nothing, so *mem is the caller's only sign of failure. The other branch
  // clears both results, or the caller would read whatever they held before. A buffer that is
  // returned is freed with xmlFree.
  if (call) {
    call(cur, mem, size, format);
  } else {
    *mem = nullptr;
    *size = 0;
  }
}

int xmlStrcmp(const xmlChar* str1, const xmlChar* str2) {
  HA_XML2(xmlStrcmp);
  // Any value but 0 means "different", so without the library even equal strings do not match.
  return call ? call(str1, str2) : -1;
}

// The event reader (the recovery wizard's formatted texts).
int xmlSAXUserParseMemory(xmlSAXHandlerPtr sax, void* user_data, const char* buffer, int size) {
  HA_XML2(xmlSAXUserParseMemory);
  // The library answers 0 for a parsed text, so -1 reads as a parse error.
  return call ? call(sax, user_data, buffer, size) : -1;
}

// The pull reader (the recovery tools' XML files).
xmlTextReaderPtr xmlReaderForMemory(const char* buffer, int size, const char* URL, const char* encoding, int options) {
  HA_XML2(xmlReaderForMemory);
  return call ? call(buffer, size, URL, encoding, options) : nullptr;
}
void xmlFreeTextReader(xmlTextReaderPtr reader) {
  HA_XML2(xmlFreeTextReader);
  if (call) call(reader);
}
// Answers 1 for a node, 0 at the end and -1 on error. A loop that runs while the result is 1 stops
// on all the failures.
int xmlTextReaderRead(xmlTextReaderPtr reader) {
  HA_XML2(xmlTextReaderRead);
  return call ? call(reader) : -1;
}
int xmlTextReaderNodeType(xmlTextReaderPtr reader) {
  HA_XML2(xmlTextReaderNodeType);
  return call ? call(reader) : -1;
}
int xmlTextReaderDepth(xmlTextReaderPtr reader) {
  HA_XML2(xmlTextReaderDepth);
  return call ? call(reader) : -1;
}
// The yes-or-no calls can also answer -1, which counts as true in a bare condition; compare with
// 1.
int xmlTextReaderIsEmptyElement(xmlTextReaderPtr reader) {
  HA_XML2(xmlTextReaderIsEmptyElement);
  return call ? call(reader) : -1;
}
int xmlTextReaderIsDefault(xmlTextReaderPtr reader) {
  HA_XML2(xmlTextReaderIsDefault);
  return call ? call(reader) : -1;
}
int xmlTextReaderMoveToFirstAttribute(xmlTextReaderPtr reader) {
  HA_XML2(xmlTextReaderMoveToFirstAttribute);
  return call ? call(reader) : -1;
}
int xmlTextReaderMoveToNextAttribute(xmlTextReaderPtr reader) {
  HA_XML2(xmlTextReaderMoveToNextAttribute);
  return call ? call(reader) : -1;
}
int xmlTextReaderMoveToElement(xmlTextReaderPtr reader) {
  HA_XML2(xmlTextReaderMoveToElement);
  return call ? call(reader) : -1;
}
// The names and values from the Const calls belong to the reader: they are not passed to xmlFree,
// and a value is to be copied if it must outlive the next read.
const xmlChar* xmlTextReaderConstName(xmlTextReaderPtr reader) {
  HA_XML2(xmlTextReaderConstName);
  return call ? call(reader) : nullptr;
}
const xmlChar* xmlTextReaderConstLocalName(xmlTextReaderPtr reader) {
  HA_XML2(xmlTextReaderConstLocalName);
  return call ? call(reader) : nullptr;
}
const xmlChar* xmlTextReaderConstPrefix(xmlTextReaderPtr reader) {
  HA_XML2(xmlTextReaderConstPrefix);
  return call ? call(reader) : nullptr;
}
const xmlChar* xmlTextReaderConstValue(xmlTextReaderPtr reader) {
  HA_XML2(xmlTextReaderConstValue);
  return call ? call(reader) : nullptr;
}
void xmlTextReaderSetErrorHandler(xmlTextReaderPtr reader, xmlTextReaderErrorFunc f, void* arg) {
  HA_XML2(xmlTextReaderSetErrorHandler);
  if (call) call(reader, f, arg);
}

void xsltInit(void) {
  HA_XSLT(xsltInit);
  if (call) call();
}
void xsltSetGenericErrorFunc(void* ctx, xmlGenericErrorFunc handler) {
  HA_XSLT(xsltSetGenericErrorFunc);
  if (call) call(ctx, handler);
}
xsltSecurityPrefsPtr xsltNewSecurityPrefs(void) {
  HA_XSLT(xsltNewSecurityPrefs);
  return call ? call() : nullptr;
}
int xsltSetSecurityPrefs(xsltSecurityPrefsPtr sec, xsltSecurityOption option, xsltSecurityCheck func) {
  HA_XSLT(xsltSetSecurityPrefs);
  return call ? call(sec, option, func) : -1;
}
void xsltSetDefaultSecurityPrefs(xsltSecurityPrefsPtr sec) {
  HA_XSLT(xsltSetDefaultSecurityPrefs);
  if (call) call(sec);
}
int xsltSetCtxtSecurityPrefs(xsltSecurityPrefsPtr sec, xsltTransformContextPtr ctxt) {
  HA_XSLT(xsltSetCtxtSecurityPrefs);
  return call ? call(sec, ctxt) : -1;
}
int xsltSecurityForbid(xsltSecurityPrefsPtr sec, xsltTransformContextPtr ctxt, const char* value) {
  HA_XSLT(xsltSecurityForbid);
  return call ? call(sec, ctxt, value) : 0;
}
// On success the stylesheet takes over the document, and xsltFreeStylesheet frees both. On null
// the document is still the caller's, which also holds when the library is absent.
xsltStylesheetPtr xsltParseStylesheetDoc(xmlDocPtr doc) {
  HA_XSLT(xsltParseStylesheetDoc);
  return call ? call(doc) : nullptr;
}
void xsltFreeStylesheet(xsltStylesheetPtr style) {
  HA_XSLT(xsltFreeStylesheet);
  if (call) call(style);
}
xsltTransformContextPtr xsltNewTransformContext(xsltStylesheetPtr style, xmlDocPtr doc) {
  HA_XSLT(xsltNewTransformContext);
  return call ? call(style, doc) : nullptr;
}
void xsltFreeTransformContext(xsltTransformContextPtr ctxt) {
  HA_XSLT(xsltFreeTransformContext);
  if (call) call(ctxt);
}
// The result is a new document, separate from the input and the stylesheet, and is freed with
// xmlFreeDoc.
xmlDocPtr xsltApplyStylesheetUser(xsltStylesheetPtr style, xmlDocPtr doc, const char** params, const char* output,
                                  FILE* profile, xsltTransformContextPtr userCtxt) {
  HA_XSLT(xsltApplyStylesheetUser);
  return call ? call(style, doc, params, output, profile, userCtxt) : nullptr;
}
// Without the library the two results are left unwritten, so the return value has to be checked
// before they are read.
int xsltSaveResultToString(xmlChar** doc_txt_ptr, int* doc_txt_len, xmlDocPtr result, xsltStylesheetPtr style) {
  HA_XSLT(xsltSaveResultToString);
  return call ? call(doc_txt_ptr, doc_txt_len, result, style) : -1;
}

}  // extern "C"
