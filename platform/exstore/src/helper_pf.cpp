// The helper's public-folder repair: the folders below the tree's root found
// by searches, each folder's replica list read, the source's public store put
// out of it in favour of the target's, the list written back. Answers are read
// as outside input: bounded, URLs kept below the root.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "exstore/helper.h"
#include "helper_info.h"
#include "http_request/http_request.h"
#include "platform/xml_text.h"

namespace exstore::helper {
namespace {

constexpr int hpf_max_depth = 64;

// The character data of the first <tag>...</tag> at or after from (a tag's
// attributes allowed), its references undone; npos when none.
size_t hpf_element(std::string_view text, const char* tag, size_t from, std::string* value) {
  const std::string open = std::string("<") + tag, close = std::string("</") + tag + ">";
  for (size_t at = text.find(open, from); at != std::string_view::npos; at = text.find(open, at + 1)) {
    const size_t after = at + open.size();
    if (after >= text.size() || (text[after] != '>' && text[after] != ' ')) continue;
    const size_t start = text.find('>', after);
    if (start == std::string_view::npos) return std::string_view::npos;
    if (text[start - 1] == '/') {  // empty element
      value->clear();
      return start + 1;
    }
    const size_t end = text.find(close, start + 1);
    if (end == std::string_view::npos) return std::string_view::npos;
    if (!plat::xml_attribute_text(text.substr(start + 1, end - start - 1), value)) value->clear();
    return end + close.size();
  }
  return std::string_view::npos;
}

bool hpf_multistatus(std::string_view text) { return text.find(":multistatus") != std::string_view::npos; }

constexpr const char hpf_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool hpf_decode(const std::string& in, std::string* out) {
  out->clear();
  if (in.size() % 4 != 0) return false;
  out->reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      const char* p = c ? std::strchr(hpf_b64, c) : nullptr;
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      if (!p || pad) return false;
      v = (v << 6) | static_cast<uint32_t>(p - hpf_b64);
    }
    out->push_back(static_cast<char>(v >> 16));
    if (pad < 2) out->push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(v & 0xFF));
  }
  return true;
}

std::string hpf_encode(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (n > 1) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (n > 2) v |= static_cast<uint8_t>(in[i + 2]);
    out += hpf_b64[(v >> 18) & 63];
    out += hpf_b64[(v >> 12) & 63];
    out += n > 1 ? hpf_b64[(v >> 6) & 63] : '=';
    out += n > 2 ? hpf_b64[v & 63] : '=';
  }
  return out;
}

// "scheme://authority" and the path of an http(s) URL.
bool hpf_split(const std::string& url, std::string* origin, std::string* path) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const std::string s = url.substr(0, scheme);
  if (strcasecmp(s.c_str(), "http") != 0 && strcasecmp(s.c_str(), "https") != 0) return false;
  const size_t slash = url.find('/', scheme + 3);
  *origin = url.substr(0, slash);
  *path = slash == std::string::npos ? "/" : url.substr(slash);
  return true;
}

// A URL an answer named, fit to be asked: the root's scheme and authority,
// its path below the root's, no "..", quote, backslash, blank or control character.
bool hpf_in_scope(const std::string& url, const std::string& root) {
  std::string o1, p1, o2, p2;
  if (!hpf_split(url, &o1, &p1) || !hpf_split(root, &o2, &p2) || strcasecmp(o1.c_str(), o2.c_str()) != 0) return false;
  if (p2.back() != '/') p2 += '/';
  if (p1.compare(0, p2.size(), p2) != 0 || p1.find("..") != std::string::npos) return false;
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
  return true;
}

std::string hpf_xml(const std::string& text) {
  std::string out;
  plat::append_xml_attribute(out, text);
  return out;
}

bool hpf_send(plat::http_request_c& r, const char* method, const std::string& url, const std::string& body,
              std::string* answer, std::string* why) {
  if (!r.open(method, url) || !r.set_header("Content-Type", "text/xml") || !r.set_header("depth", "0") ||
      !r.set_header("translate", "f")) {
    *why = std::string("Unable to open ") + method + " " + url;
    return false;
  }
  r.set_user_agent("Exchange Admin");
  r.set_timeouts(30000, 30000, 60000, 60000);
  if (!r.send(body) || r.status() < 200 || r.status() > 299) {
    *why = std::string(method) + " " + url + " failed: " + (r.status() ? std::to_string(r.status()) : r.error_text());
    return false;
  }
  *answer = r.response_text();
  return true;
}

// The first public store of the server, by DN.
bool hpf_public_store(const std::string& server, std::string* dn, std::string* why) {
  std::vector<store_state_s> stores;
  if (!server_stores(server, nullptr, false, &stores, why)) return false;
  for (const store_state_s& s : stores)
    if (s.public_store) {
      *dn = s.dn;
      return true;
    }
  *why = "No public store on " + server;
  return false;
}

}  // namespace

bool parse_pf_search(std::string_view text, std::vector<pf_folder_s>* out) {
  out->clear();
  if (!hpf_multistatus(text)) return false;
  // Each response: its permanent URL and subfolder flag, in order.
  size_t at = 0;
  while (out->size() < max_pf_folders) {
    const size_t start = text.find("<a:response>", at);
    if (start == std::string_view::npos) break;
    const size_t end = text.find("</a:response>", start);
    if (end == std::string_view::npos) break;
    const std::string_view one = text.substr(start, end - start);
    pf_folder_s f;
    std::string flag;
    if (hpf_element(one, "d:permanenturl", 0, &f.url) != std::string_view::npos && !f.url.empty()) {
      f.has_subfolders = hpf_element(one, "e:0x360A000B", 0, &flag) != std::string_view::npos && flag != "0" &&
                         !flag.empty();
      out->push_back(std::move(f));
    }
    at = end + 1;
  }
  return true;
}

bool parse_pf_replicas(std::string_view text, std::string* base64) {
  base64->clear();
  if (!hpf_multistatus(text)) return false;
  hpf_element(text, "d:0x66980102", 0, base64);
  return true;
}

bool fix_pf_list(const std::string& base64, const std::string& source_dn, const std::string& target_dn,
                 std::string* fixed) {
  fixed->clear();
  std::string bytes;
  if (base64.empty() || source_dn.empty() || !hpf_decode(base64, &bytes)) return false;
  std::vector<std::string> stores;
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find('\0', at);
    stores.push_back(bytes.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  size_t source = stores.size();
  bool has_target = false;
  for (size_t i = 0; i < stores.size(); ++i) {
    if (source == stores.size() && strcasecmp(stores[i].c_str(), source_dn.c_str()) == 0) source = i;
    if (strcasecmp(stores[i].c_str(), target_dn.c_str()) == 0) has_target = true;
  }
  if (source == stores.size()) return false;
  if (has_target)
    stores.erase(stores.begin() + static_cast<std::ptrdiff_t>(source));
  else
    stores[source] = target_dn;
  std::string joined;
  for (const std::string& s : stores) joined += s + '\0';
  *fixed = hpf_encode(joined);
  return true;
}

bool repair_pf(const std::string& root, const std::string& source, const std::string& target,
               std::vector<std::string>* fixed_urls, std::string* why) {
  std::string source_dn, target_dn;
  if (!hpf_public_store(source, &source_dn, why) || !hpf_public_store(target, &target_dn, why)) return false;
  plat::http_request_c r;
  std::deque<std::pair<std::string, int>> pending{{root, 0}};
  size_t seen = 0;
  while (!pending.empty()) {
    const auto [url, depth] = pending.front();
    pending.pop_front();
    const std::string search =
        "<?xml version=\"1.0\" ?><searchrequest xmlns=\"DAV:\"><sql>SELECT "
        "\"http://schemas.microsoft.com/exchange/permanenturl\", "
        "\"http://schemas.microsoft.com/mapi/proptag/0x360A000B\", \"DAV:displayname\" FROM SCOPE( "
        "'SHALLOW TRAVERSAL OF \"" + hpf_xml(url) + "\" ') WHERE \"DAV:isfolder\" = TRUE</sql></searchrequest>";
    std::string answer;
    std::vector<pf_folder_s> folders;
    if (!hpf_send(r, "SEARCH", url, search, &answer, why)) return false;
    if (!parse_pf_search(answer, &folders)) {
      *why = "No folder list from " + url;
      return false;
    }
    for (const pf_folder_s& f : folders) {
      if (!hpf_in_scope(f.url, root) || ++seen > max_pf_folders) continue;
      if (f.has_subfolders && depth < hpf_max_depth) pending.emplace_back(f.url, depth + 1);
      std::string list, fixed;
      if (!hpf_send(r, "PROPFIND", f.url,
                    "<?xml version=\"1.0\" ?><a:propfind xmlns:a=\"DAV:\"><a:prop "
                    "xmlns:d=\"http://schemas.microsoft.com/mapi/proptag/\"><d:0x66980102/></a:prop></a:propfind>",
                    &answer, why))
        return false;
      if (!parse_pf_replicas(answer, &list) || !fix_pf_list(list, source_dn, target_dn, &fixed)) continue;
      const std::string patch =
          "<?xml version=\"1.0\" ?><a:propertyupdate xmlns:a=\"DAV:\" "
          "xmlns:b=\"urn:schemas-microsoft-com:datatypes\" xmlns:d=\"http://schemas.microsoft.com/mapi/proptag/\">"
          "<a:set><a:prop><d:0x66980102 b:dt=\"bin.base64\">" + fixed + "</d:0x66980102></a:prop></a:set>"
          "</a:propertyupdate>";
      if (!hpf_send(r, "PROPPATCH", f.url, patch, &answer, why)) return false;
      fixed_urls->push_back(f.url);
    }
  }
  return true;
}

}  // namespace exstore::helper
