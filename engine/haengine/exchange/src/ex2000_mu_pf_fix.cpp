// Public-folder replica lists over WebDAV: the folders of a tree found by
// searches, each folder's replica list read, the source's public store put
// out of it in favour of the target's, the list written back.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/ex2000_mu.h"
#include "exchange/ex2k7_stub.h"
#include "exchange/ex2k_info.h"
#include "http_request/http_request.h"
#include "platform/clock.h"
#include "tlog/zktr.h"
#include "utl/digest.h"
#include "utl/message.h"
#include "utl/string_list.h"
#include "utl/xml_document.h"

namespace {

// Walks public-folder trees with WebDAV SEARCH requests, reads each folder's replica property with
// PROPFIND and, when fixing, writes it back with PROPPATCH. The main method pairs the public
// stores of two servers, collects folders from the first root that answers, adds the system tree
// when fixing, and passes the list on for patching. One request object serves the whole run, so
// each exchange must open, send and read its response before the next begins. A folder that fails
// is skipped, and newer servers can fall back to a native call.
constexpr int pf_fix_retries = 5;
// With five repeats this adds up to 25 seconds of waiting for one request, on top of the time the
// sends take.
constexpr int64_t pf_fix_retry_wait_ms = 5000;
constexpr const char* pf_fix_agent = "Exchange Admin";

void pf_fix_message(utl_stream_c& err, const char* id, std::initializer_list<const char*> parameters) {
  message_c m(id);
  for (const char* p : parameters) m << p;
  err << m.text();
}

std::string pf_fix_code(int32_t hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(hr));
  return code;
}

// Folder URLs and scopes rely on the closing slash; one is added only where it is missing, and a
// null URL becomes "/".
std::string pf_fix_slash(const char* url) {
  std::string u = url ? url : "";
  if (u.empty() || u.back() != '/') u.push_back('/');
  return u;
}

// Text as it may stand in XML character data.
std::string pf_fix_xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The tree root's parent ("scheme://authority/.../"), below which the URLs
// of a response may lead (the folders' permanent URLs stand beside the
// tree); "" for a URL without a path.
std::string pf_fix_scope_of(const std::string& root) {
  const size_t authority = root.find("://");
  if (authority == std::string::npos) return {};
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  constexpr const char* system_tree = "/NON_IPM_SUBTREE";
  const size_t n = std::strlen(system_tree);
  if (r.size() > n && ::strcasecmp(r.c_str() + r.size() - n, system_tree) == 0) r.resize(r.size() - n);
  const size_t last = r.rfind('/');
  if (last == std::string::npos || last <= authority + 2) return {};
  return r.substr(0, last + 1);
}

// A URL a response named, fit to be asked: below scope (its scheme and
// authority without regard to case), no "..", quote, backslash, blank or
// control character.
bool pf_fix_url_in_scope(const std::string& url, const std::string& scope) {
  // An empty scope refuses every URL, so a root without a path yields no folders. The scope itself
  // is refused too, since the URL must be longer.
  if (scope.empty() || url.size() <= scope.size() || url.size() > 4096) return false;
  if (::strncasecmp(url.c_str(), scope.c_str(), scope.size()) != 0) return false;
  // The unsigned type matters: as signed values, UTF-8 bytes above 0x7F would be negative and fall
  // under the test for blanks and control characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
  // Slashes on both sides let one search find a dot segment at the start, in the middle or at the
  // end: "a/.." is tested as "/a/../", while a name such as "a..b" passes.
  const std::string rest = "/" + url.substr(scope.size()) + "/";
  return rest.find("/../") == std::string::npos && rest.find("/./") == std::string::npos &&
         rest.find("%2e%2e") == std::string::npos && rest.find("%2E%2E") == std::string::npos;
}

// The elements of that name below node, depth first, in document order.
void pf_fix_collect(xml_node_c* node, const char* name, std::vector<xml_node_c*>& out) {
  // A null node yields nothing. A matching element is also searched itself, so nested elements of
  // the same name follow their parent. Names are compared as written, prefix included.
  for (xml_node_c* c = node ? node->first_child_node() : nullptr; c; c = c->next_sibling_node()) {
    if (c->name() && std::strcmp(c->name(), name) == 0) out.push_back(c);
    pf_fix_collect(c, name, out);
  }
}

xml_node_c* pf_fix_first(xml_node_c* node, const char* name) {
  std::vector<xml_node_c*> found;
  pf_fix_collect(node, name, found);
  return found.empty() ? nullptr : found.front();
}

// A missing element and an empty one both give "", so callers cannot tell the two apart.
std::string pf_fix_text_below(xml_node_c* node, const char* name) {
  xml_node_c* n = pf_fix_first(node, name);
  return n ? std::string(n->text().c_str()) : std::string();
}

bool pf_fix_load(xml_document_c& doc, const std::string& text) {
  // A NUL is refused because the parser gets a C string and would silently read only the part
  // before it.
  if (text.size() > ex2000_mng::pf_response_limit || text.find('\0') != std::string::npos) return false;
  const size_t start = text.find_first_not_of(" \t\r\n");
  // An XML declaration must stand at the very start of a document, so leading blanks are skipped
  // and the parser is told whether a declaration follows.
  const bool declared = start != std::string::npos && text.compare(start, 5, "<?xml") == 0;
  // A document without a root counts as unreadable; the two parse methods use doc.root() without
  // testing it again.
  return doc.load_from_str(text.c_str() + (start == std::string::npos ? 0 : start), declared, false) && doc.root();
}

// The response read, its size bounded; false (with SF00056) when it cannot be.
bool pf_fix_response(pf_http_request_i& request, std::string* text, utl_stream_c& err) {
  const int32_t hr = request.get_ResponseText(text);
  if (hr < 0 || text->size() > ex2000_mng::pf_response_limit) {
    // An answer over the limit arrives with a success code, so a failing code is put in its place
    // for the message. The text is then cleared, and no caller works on it.
    const int32_t code = hr < 0 ? hr : static_cast<int32_t>(0x8007000Eu);
    ZKTR_ENTRY("pf_fix_response");
    ZKTR_PRINT(TR_ERROR, "Unable to receive response text. Error 0x%x\n", static_cast<unsigned>(code));
    pf_fix_message(err, "SF00056", {pf_fix_code(code).c_str()});
    text->clear();
    return false;
  }
  return true;
}

// Collects one level only. first_new receives the index at which this call's folders begin, so
// that the caller can descend into just those. The flag both allows repeated sends and keeps the
// "Internet Newsgroups" folder in the list.
bool pf_fix_collect_level(const char* url, pf_http_request_i& request, ex2000_mng::pub_folder_list_t& folders,
                          utl_stream_c& err, bool flag, const std::string& scope, size_t* first_new) {
  ZKTR_ENTRY("ex2000_mng::_fix_replicas_from_root");
  const std::string u = pf_fix_slash(url);
  ZKTR_PRINT(TR_LOG, "\n**** Try to open URL: %s\n", u.c_str());
  if (!ex2000_mng::_open_url(request, u.c_str(), "SEARCH", err)) return false;
  const std::string body = ex2000_mng::_pf_search_body(u);
  ZKTR_PRINT(TR_LOG, "\n**** Try to send request: %s\n", body.c_str());
  if (!ex2000_mng::_send_request(request, body.c_str(), err, flag)) {
    ZKTR_PRINT(TR_ERROR, "Unable to execute search for folder \"%s\"\n", u.c_str());
    return false;
  }
  std::string text;
  if (!pf_fix_response(request, &text, err)) return false;
  *first_new = folders.size();
  // An empty answer means no folders at this level, not an error.
  if (text.empty()) return true;
  ex2000_mng::pub_folder_list_t found;
  if (!ex2000_mng::_pf_parse_search(text, found)) {
    ZKTR_PRINT(TR_ERROR, "Unable to read response .\n");
    pf_fix_message(err, "SF00057", {});
    return false;
  }
  const bool non_ipm = u.find("/NON_IPM_SUBTREE") != std::string::npos;
  for (auto& f : found) {
    // Folders left out here are not descended into either, so everything below them is left out as
    // well. Under the system tree "SYSTEM CONFIGURATION" is dropped regardless of the flag.
    if (non_ipm && ::strcasecmp(f->name.c_str(), "SYSTEM CONFIGURATION") == 0) continue;
    if (!flag && !non_ipm && ::strcasecmp(f->name.c_str(), "Internet Newsgroups") == 0) continue;
    // These URLs come from the response and will be requested in turn, so one that leads out of
    // the tree's surroundings is logged and dropped while the rest of the level is kept.
    if (!pf_fix_url_in_scope(f->url.c_str(), scope)) {
      ZKTR_PRINT(TR_WARNING, "Folder \"%s\" skipped: its URL is not below %s\n", f->name.c_str(), scope.c_str());
      continue;
    }
    folders.push_back(std::move(f));
  }
  return true;
}

bool pf_fix_from_root(const char* url, pf_http_request_i& request, ex2000_mng::pub_folder_list_t& folders,
                      utl_stream_c& err, bool flag, const std::string& scope) {
  size_t first_new = 0;
  if (!pf_fix_collect_level(url, request, folders, err, flag, scope, &first_new)) return false;
  // The end is fixed before descending because nested calls append to the same list. With three
  // folders at 0 to 2 and five more added below them, this loop still stops after index 2. Indexes
  // are used since an append may move the list's storage.
  const size_t last = folders.size();
  for (size_t i = first_new; i < last; ++i) {
    if (!folders[i]->has_subfolders) continue;
    const std::string sub = folders[i]->url.c_str();
    // Errors from below go to a throwaway stream, and the result is not looked at: a branch that
    // fails loses its own folders, while the walk goes on and still succeeds. Below the first
    // level the flag is always true, so sends there are repeated even in a check-only run.
    utl_stream_c ignored;
    pf_fix_from_root(sub.c_str(), request, folders, ignored, true, scope);
  }
  return true;
}

// The request object over libcurl: HRESULTs as the COM object gives them.
class pf_curl_request_c : public pf_http_request_i {
 public:
  int32_t SetTimeouts(int32_t resolve_ms, int32_t connect_ms, int32_t send_ms, int32_t receive_ms) override {
    _r.set_timeouts(resolve_ms, connect_ms, send_ms, receive_ms);
    return 0;
  }
  // Failures are given as negative HRESULTs because callers test for hr < 0. The false of the
  // underlying request would otherwise read as zero, which is success.
  int32_t Open(const std::string& method, const std::string& url, const char* user_agent) override {
    _r.set_user_agent(user_agent ? user_agent : "");
    return _r.open(method, url) ? 0 : static_cast<int32_t>(0x80070057u);
  }
  int32_t SetRequestHeader(const char* name, const char* value) override {
    return _r.set_header(name, value) ? 0 : static_cast<int32_t>(0x80070057u);
  }
  // A failure here means that no answer came. An answer with an HTTP error status is judged later
  // by _send_request.
  int32_t Send(const std::string& body) override {
    // ERROR_WINHTTP_CANNOT_CONNECT's HRESULT for an answer that never came.
    return _r.send(body) ? 0 : static_cast<int32_t>(0x80072EFDu);
  }
  int32_t get_Status(long* status) override {
    *status = _r.status();
    return 0;
  }
  int32_t get_StatusText(std::string* text) override {
    *text = _r.status_text();
    return 0;
  }
  int32_t get_ResponseText(std::string* text) override {
    *text = _r.response_text();
    return 0;
  }
  std::string error_text() override { return _r.error_text(); }

 private:
  plat::http_request_c _r;
};

}  // namespace

std::unique_ptr<pf_http_request_i> ex2000_mng::_pf_make_request() { return std::make_unique<pf_curl_request_c>(); }

// The traversal is shallow, so one search returns only direct children and the deeper levels come
// from the recursion in pf_fix_from_root. The three selected properties are the ones
// _pf_parse_search reads.
std::string ex2000_mng::_pf_search_body(const std::string& url) {
  std::string quoted;
  for (char c : url) {
    // Either quote would end the quoted scope or the literal around it, so both are
    // percent-encoded, which keeps the URL equivalent. XML escaping follows: "a'b&c" goes out as
    // "a%27b&amp;c".
    if (c == '"') quoted += "%22";
    else if (c == '\'') quoted += "%27";
    else quoted.push_back(c);
  }
  return "<?xml version=\"1.0\" ?><searchrequest xmlns=\"DAV:\"><sql>SELECT "
         "\"http://schemas.microsoft.com/exchange/permanenturl\", "
         "\"http://schemas.microsoft.com/mapi/proptag/0x360A000B\", \"DAV:displayname\" FROM SCOPE( "
         "'SHALLOW TRAVERSAL OF \"" +
         pf_fix_xml_escape(quoted) + "\" ') WHERE \"DAV:isfolder\" = TRUE</sql></searchrequest>";
}

// Asks for a single property, the binary replica list, by its tag. _pf_parse_replicas looks for
// the same tag in the answer.
std::string ex2000_mng::_pf_propfind_body() {
  return "<?xml version=\"1.0\" ?><a:propfind xmlns:a=\"DAV:\"><a:prop "
         "xmlns:b=\"urn:schemas-microsoft-com:datatypes\" xmlns:c=\"xml:\" "
         "xmlns:d=\"http://schemas.microsoft.com/mapi/proptag/\"><d:0x66980102/></a:prop></a:propfind>";
}

// The bin.base64 type tells the server that the text is encoded binary data and not a string.
std::string ex2000_mng::_pf_proppatch_body(const std::string& base64) {
  return "<?xml version=\"1.0\" ?><a:propertyupdate xmlns:a=\"DAV:\" "
         "xmlns:b=\"urn:schemas-microsoft-com:datatypes\"  xmlns:c=\"xml:\" "
         "xmlns:d=\"http://schemas.microsoft.com/mapi/proptag/\"><a:set><a:prop><d:0x66980102 "
         "b:dt=\"bin.base64\">" +
         pf_fix_xml_escape(base64) + "</d:0x66980102></a:prop></a:set></a:propertyupdate>";
}

// Prefixes are matched as literal text and not resolved as namespaces. A readable document that
// uses other prefixes therefore gives no folders but still returns true.
bool ex2000_mng::_pf_parse_search(const std::string& text, pub_folder_list_t& out) {
  xml_document_c doc;
  if (!pf_fix_load(doc, text)) return false;
  std::vector<xml_node_c*> responses;
  // pf_fix_collect looks only below the node it is given, so a response that is itself the root
  // has to be added by hand.
  if (std::strcmp(doc.root()->name(), "a:response") == 0) responses.push_back(doc.root());
  pf_fix_collect(doc.root(), "a:response", responses);
  for (xml_node_c* r : responses) {
    xml_node_c* prop = pf_fix_first(r, "a:prop");
    if (!prop) continue;
    auto f = std::make_unique<pub_folder_s>();
    f->url << pf_fix_text_below(prop, "d:permanenturl").c_str();
    // A missing or non-numeric value reads as 0, so such a folder is taken as having no subfolders
    // and is not searched further.
    f->has_subfolders = std::strtol(pf_fix_text_below(prop, "e:0x360A000B").c_str(), nullptr, 10) != 0;
    f->name << pf_fix_text_below(prop, "a:displayname").c_str();
    out.push_back(std::move(f));
  }
  return true;
}

// True with an empty result means the answer was readable but held no replica list; false means
// the XML could not be read.
bool ex2000_mng::_pf_parse_replicas(const std::string& text, std::string* base64) {
  base64->clear();
  xml_document_c doc;
  if (!pf_fix_load(doc, text)) return false;
  xml_node_c* response =
      std::strcmp(doc.root()->name(), "a:response") == 0 ? doc.root() : pf_fix_first(doc.root(), "a:response");
  xml_node_c* prop = response ? pf_fix_first(response, "a:prop") : nullptr;
  if (prop) *base64 = pf_fix_text_below(prop, "d:0x66980102");
  return true;
}

// Returns true only when the list has to be written back. With source S and target T, "S, A"
// becomes "T, A" and "S, T" becomes "T"; a list without S gives false, as does one that cannot be
// decoded.
bool ex2000_mng::_pf_fix_replica_list(const std::string& base64, const std::string& source_dn,
                                      const std::string& target_dn, std::string* fixed) {
  fixed->clear();
  if (base64.empty() || base64.size() > pf_response_limit) return false;
  const utl_stream_c text(base64.c_str(), base64.size());
  // The buffer starts at the largest size the text could decode to and is cut to the real length
  // once decode has reported it.
  size_t length = base64_c::decoded_size_max(base64.size());
  std::string bytes(length, '\0');
  if (!base64_c::decode(text, bytes.data(), &length) || length == 0) return false;
  bytes.resize(length);
  // NUL-ended strings; a last one without its NUL counts all the same.
  std::vector<std::string> stores;
  // "A\0B\0" and "A\0B" both give the two entries A and B: the loop ends when the closing NUL was
  // the last byte, so no empty entry is added for it.
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find('\0', at);
    stores.push_back(bytes.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  auto same = [](const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; };
  // The list's size serves as the mark for not found. Only the first entry that matches the source
  // is remembered.
  size_t source = stores.size();
  bool has_target = false;
  for (size_t i = 0; i < stores.size(); ++i) {
    if (source == stores.size() && same(stores[i], source_dn)) source = i;
    if (same(stores[i], target_dn)) has_target = true;
  }
  if (source == stores.size() || source_dn.empty()) return false;
  // When the target is already listed the source is just removed, which avoids a double entry.
  // Otherwise the target takes the source's place and the order of the others is kept.
  if (has_target) stores.erase(stores.begin() + static_cast<std::ptrdiff_t>(source));
  else stores[source] = target_dn;
  std::string joined;
  // Each entry gets its NUL again, including a last one that came without. The character is
  // appended as a char; as a string literal it would add nothing.
  for (const std::string& s : stores) joined += s + '\0';
  utl_stream_c encoded;
  if (!joined.empty()) base64_encode_block(joined.data(), joined.size(), encoded);
  *fixed = encoded.c_str();
  return true;
}

// Must be called before each _send_request, also when the URL stays the same and only the method
// changes. The headers are set after Open because they belong to the request just opened, and
// depth 0 limits it to the named folder.
bool ex2000_mng::_open_url(pf_http_request_i& request, const char* url, const char* method, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::_open_url");
  const std::string u = pf_fix_slash(url);
  const int32_t hr = request.Open(method, u, pf_fix_agent);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to Open url %s. Error 0x%x\n", u.c_str(), static_cast<unsigned>(hr));
    pf_fix_message(err, "SF00053", {u.c_str(), pf_fix_code(hr).c_str()});
    return false;
  }
  request.SetRequestHeader("Content-Type", "text/xml");
  request.SetRequestHeader("depth", "0");
  request.SetRequestHeader("translate", "f");
  return true;
}

bool ex2000_mng::_send_request(pf_http_request_i& request, const char* body, utl_stream_c& err, bool retry) {
  ZKTR_ENTRY("ex2000_mng::_send_request");
  const std::string b = body ? body : "";
  long status = 0;
  // Attempts count from 0 and the loop ends once the counter reaches pf_fix_retries, so a request
  // is sent at most six times. Only statuses 503 and 400 are repeated; a transport failure returns
  // at once.
  for (int attempt = 0;; ++attempt) {
    const int32_t hr = request.Send(b);
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to send request. Error 0x%x\n", static_cast<unsigned>(hr));
      // Earlier text is dropped so that err describes just this failure, followed by the request
      // object's own explanation.
      err.truncate(0);
      pf_fix_message(err, "SF00054", {pf_fix_code(hr).c_str()});
      err << request.error_text().c_str();
      return false;
    }
    // An unreadable status is set to 0, which the test for success below does not accept.
    if (request.get_Status(&status) < 0) status = 0;
    if (!retry || (status != 503 && status != 400) || attempt >= pf_fix_retries) break;
    ZKTR_PRINT(TR_LOG, "Attempt %u to send request\n", static_cast<unsigned>(attempt + 1));
    plat::sleep_for_ms(pf_fix_retry_wait_ms);
  }
  std::string text;
  const bool has_text = request.get_StatusText(&text) >= 0;
  // Statuses from 1 to 300 pass, which includes 207, the multi-status answer WebDAV gives to
  // searches and property requests.
  if (has_text && status > 0 && status <= 300) return true;
  // The status text comes from the server, so its length is limited before it goes into the log
  // and the message.
  if (text.size() > 256) text.resize(256);
  ZKTR_PRINT(TR_ERROR, "Error response \"%s\". Error 0x%x\n", text.empty() ? "Unknown" : text.c_str(),
             static_cast<unsigned>(status));
  const std::string number = std::to_string(status);
  message_c none("IG00387");
  pf_fix_message(err, "SF00055", {text.empty() ? none.text() : text.c_str(), number.c_str()});
  return false;
}

// Lists the direct subfolders of one URL without descending; the scope for the URLs found is
// worked out from that same URL.
bool ex2000_mng::_lin_make_permanenturl_list(const char* url, pf_http_request_i& request,
                                             pub_folder_list_t& folders, utl_stream_c& err, bool flag) {
  size_t first_new = 0;
  return pf_fix_collect_level(url, request, folders, err, flag, pf_fix_scope_of(pf_fix_slash(url)), &first_new);
}

// The scope is fixed once from the starting URL and handed down unchanged, so folders at every
// depth are measured against the same limit.
bool ex2000_mng::_fix_replicas_from_root(const char* url, pf_http_request_i& request, pub_folder_list_t& folders,
                                         utl_stream_c& err, bool flag) {
  return pf_fix_from_root(url, request, folders, err, flag, pf_fix_scope_of(pf_fix_slash(url)));
}

// Returns true on every path: a folder that cannot be opened, read or updated is skipped and the
// next one is tried, so failures show only in the log, in err and in the printed lines.
bool ex2000_mng::_patch_replicas_list(pf_http_request_i& request, const pub_folder_list_t& folders,
                                      const pub_db_pair_s& pair, utl_stream_c& err, bool verbose, bool fix,
                                      ptr_string_list_c* to_fix) {
  ZKTR_ENTRY("ex2000_mng::_patch_replicas_list");
  // Without both stores of the pair there is no name to look for or none to put in its place.
  if (!pair.master || !pair.replica) return true;
  for (const auto& f : folders) {
    const char* name = f->name.c_str();
    if (!_open_url(request, f->url.c_str(), "PROPFIND", err)) continue;
    // Reads are repeated only in a fixing run, so a check gives up on a busy server at once. The
    // update further down is always sent with repeats allowed.
    if (!_send_request(request, _pf_propfind_body().c_str(), err, fix)) {
      ZKTR_PRINT(TR_ERROR, "Unable to find properties for folder \"%s\"\n", name);
      continue;
    }
    std::string text, base64, fixed;
    if (!pf_fix_response(request, &text, err) || text.empty()) continue;
    if (!_pf_parse_replicas(text, &base64)) {
      ZKTR_PRINT(TR_ERROR, "Unable to read response .\n");
      pf_fix_message(err, "SF00057", {});
      continue;
    }
    // The master's legacy DN is looked for and the replica's takes its place. False leaves the
    // folder alone, which is also the case when it was corrected earlier, so a second run writes
    // nothing for it.
    if (!_pf_fix_replica_list(base64, pair.master->legacy_exchange_dn, pair.replica->legacy_exchange_dn, &fixed))
      continue;
    // A check-only run stops here. It adds the folder's display name, not its URL, to to_fix and
    // sends no update.
    if (!fix) {
      if (to_fix) {
        ZKTR_PRINT(TR_LOG, "\nPF should be update: \"%s\"\n", name);
        to_fix->append(name, nullptr);
      }
      continue;
    }
    if (verbose) std::printf("Attempt to update properties for folder \"%s\"\n", name);
    // The same request object is opened again for the update; the text of the read has already
    // been copied out by now.
    if (!_open_url(request, f->url.c_str(), "PROPPATCH", err)) continue;
    if (!_send_request(request, _pf_proppatch_body(fixed).c_str(), err, true)) {
      ZKTR_PRINT(TR_ERROR, "Unable to update properties for folder \"%s\"\n", name);
      if (verbose) std::printf("Unable to update properties for folder \"%s\"\n\n", name);
    } else if (verbose) {
      std::printf("Properties for folder \"%s\" are succesfuly updated\n\n", name);
    }
  }
  return true;
}

// A request passed in stays the caller's. Otherwise one is created and held by own until the
// method returns, with request merely pointing to it.
bool ex2000_mng::fix_PF_replicas_list(ex2k_ad_info_c& source, const ex2k_ad_info_c& target, utl_stream_c& err,
                                      bool verbose, const char* group, bool fix, ptr_string_list_c* to_fix,
                                      bool target_web_site, pf_http_request_i* request) {
  ZKTR_ENTRY("ex2000_mng::fix_PF_replicas_list");
  ex2k_pub_db_map_t pairs;
  if (!source.make_pubdb_map(target, pairs, group)) {
    ZKTR_PRINT(TR_ERROR, "Source and target Exchange server configurations are not symmetric.\n");
    pf_fix_message(err, "SF00070", {});
    return false;
  }
  // Two servers without paired public stores leave nothing to do, so no request object is made.
  if (pairs.empty()) return true;
  std::unique_ptr<pf_http_request_i> own;
  if (!request) {
    own = _pf_make_request();
    request = own.get();
  }
  if (!request) {
    const int32_t hr = static_cast<int32_t>(0x80040154u);
    ZKTR_PRINT(TR_ERROR, "Unable to create \"WinHttpRequest\". Error 0x%x\n", static_cast<unsigned>(hr));
    pf_fix_message(err, "SF00071", {pf_fix_code(hr).c_str()});
    return false;
  }
  _set_request_timeouts(request);
  // Only targets of version class 2 or higher have the native fallback at the end, so a WebDAV
  // failure is remembered only for them.
  const bool later = target.get_exchange_version_class() >= 2;
  bool webdav_failed = false;
  for (const auto& [name, pair] : pairs) {
    const int64_t start = plat::clock().mono_ms();
    std::vector<std::string> roots;
    // The flag picks the server whose web site is asked; the pair of stores is the same either
    // way. A pair without URLs is logged and skipped, and its text is removed from err.
    if (!_get_pub_folder_urls(target_web_site ? target : source, pair, roots, err)) {
      ZKTR_PRINT(TR_ERROR, "Unable to create pub_folder_urls: %s\n", err.c_str());
      err.truncate(0);
      continue;
    }
    // The reasons of bindings without a URL are no failure of the run.
    err.truncate(0);
    if (verbose) {
      std::printf("Fix properties for DB \"%s\"\n", pair.replica ? pair.replica->cn_name.c_str() : "");
      std::printf("PFTree: %s\n\n", pair.replica ? pair.replica->owning_pf_tree.c_str() : "");
    } else if (fix) {
      ZKTR_PRINT(TR_LOG, "Start update PF properties for DB \"%s\"\n",
                 pair.replica ? pair.replica->cn_name.c_str() : "");
    }
    pub_folder_list_t folders;
    bool collected = false;
    std::string last_root;
    // The roots are alternatives for one tree, tried in order until one answers. last_root ends up
    // as the one that worked or, if none did, the last one tried.
    for (const std::string& root : roots) {
      last_root = root;
      if (_fix_replicas_from_root(root.c_str(), *request, folders, err, fix)) {
        collected = true;
        break;
      }
    }
    if (!collected && later) webdav_failed = true;
    if (fix && !last_root.empty()) {
      while (!last_root.empty() && last_root.back() == '/') last_root.pop_back();
      if (!_fix_replicas_from_root((last_root + "/NON_IPM_SUBTREE").c_str(), *request, folders, err, fix) && later)
        webdav_failed = true;
    }
    ZKTR_PRINT(TR_LOG, "\nTime for checking all urls - %d (100 milsec)\n",
               static_cast<int>((plat::clock().mono_ms() - start) / 10));
    // Runs with whatever was collected, so folders found before a failure are still patched; an
    // empty list makes it a no-op.
    _patch_replicas_list(*request, folders, pair, err, verbose, fix, to_fix);
    if (fix)
      ZKTR_PRINT(TR_LOG, "Finish update PF properties for DB \"%s\"\n",
                 pair.replica ? pair.replica->cn_name.c_str() : "");
  }
  // One failed pair is enough to send the whole job to the native call, which takes the two
  // servers and not a pair. In a check-only run the failure is accepted, and to_fix may then lack
  // folders that could not be read.
  if (webdav_failed && later) {
    if (!fix) return true;
    ZKTR_PRINT(TR_LOG, "Update PF properties through native EX2K7 API\n");
    ex2k7_stub_c stub;
    return stub.fix_PF_replicas_list(source.cn_name.c_str(), target.cn_name.c_str(), err,
                                     target_web_site, true);
  }
  return true;
}

// Loads both servers' directory data and then hands over to the overload above, which makes its
// own request object. Target data is read only if the source could be read.
bool ex2000_mng::fix_PF_replicas_list(const char* source, const char* target, utl_stream_c& err, bool verbose,
                                      const char* group, bool fix, ptr_string_list_c* to_fix, bool target_web_site) {
  ex2k_ad_info_c source_info, target_info;
  if (!source_info.init(source, false, err, nullptr) || !target_info.init(target, false, err, nullptr)) return false;
  // Text left by the two successful loads is dropped, so err afterwards holds only what the run
  // itself reports. The web site is then read only for the server whose URLs will be used.
  err.truncate(0);
  (target_web_site ? target_info : source_info).get_web_site();
  return fix_PF_replicas_list(source_info, target_info, err, verbose, group, fix, to_fix, target_web_site);
}
