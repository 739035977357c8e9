// The root URLs of a server's public-folder trees on its administration web
// site, the organisation's mail domain they carry, and the HTTP time-outs.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "exchange/ex2000_mu.h"
#include "exchange/ex2k_info.h"
#include "exstore/exstore.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/string_list.h"

namespace ads = plat::ads;

namespace {

// Kept already percent-encoded because it stands in for the last part of a URL. Code that encodes
// its input must not be given this constant, or "%20" would turn into "%2520".
constexpr const char* pf_url_default_element = "Public%20Folders";

// Appends to err without clearing it, so several messages can gather in one stream. The parameters
// go in by position, so their order has to fit the message text of that id.
void pf_url_message(utl_stream_c& err, const char* id, std::initializer_list<const char*> parameters) {
  message_c m(id);
  for (const char* p : parameters) m << p;
  err << m.text();
}

// The cast to unsigned gives a negative result its 32-bit pattern: -1 becomes "0xffffffff". That
// is at most ten characters and the terminator, which fits the 16 bytes.
std::string pf_url_code(int32_t hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(hr));
  return code;
}

// A host or domain name as it may stand in a URL's authority or one path
// segment: no "/", "@", blank or control character, not empty.
bool pf_url_plain_host(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  // Read as unsigned, bytes from 0x80 up are not taken for negative values by the "<= 0x20" test,
  // so they pass. Refusing ":" keeps a name from bringing its own port, and refusing "%" keeps
  // escapes out.
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '@' || c == '\\' || c == '?' || c == '#' || c == '%' ||
        c == ':' || c == '[' || c == ']')
      return false;
  return true;
}

// One path segment percent-encoded (RFC 3986): unreserved characters kept.
std::string pf_url_escape_segment(const std::string& text) {
  // Each byte is encoded by itself, high half first: a blank (0x20) gives "%20" and "/" (0x2F)
  // gives "%2F". The unsigned loop variable keeps both indexes within 0 to 15 and the isalnum
  // argument valid.
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Percent-escapes undone; a malformed one is kept as text.
std::string pf_url_unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist before they are read: in "%20" the test at i = 0 is 2 < 3, while a
    // cut "%2" stays text. The text is passed over once, so "%2520" becomes "%20" and not a blank.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The tree's root folder URL from the management objects (versions before
// 2007); false with the message appended.
bool pf_url_root_folder(const std::string& tree_dn, std::string* url, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::_get_pub_folder_url");
  std::unique_ptr<exstore::folder_tree_c> tree;
  int32_t hr = exstore::folder_tree_c::create(&tree);
  if (hr < 0 || !tree) {
    ZKTR_PRINT(TR_ERROR, "Unable to create Folder Tree instance. Error 0x%x\n", static_cast<unsigned>(hr));
    // The string made by pf_url_code is a temporary that lives until the end of this whole
    // statement, so its c_str() stays valid during the call. It could not be stored as a pointer
    // for later use.
    pf_url_message(err, "SF00067", {pf_url_code(hr).c_str()});
    return false;
  }
  exstore::data_source_c* source = nullptr;
  hr = tree->get_DataSource(&source);
  if (hr < 0 || !source) {
    ZKTR_PRINT(TR_ERROR, "Unable to attach to Folder Tree instance. Error 0x%x\n", static_cast<unsigned>(hr));
    pf_url_message(err, "SF00068", {pf_url_code(hr).c_str()});
    return false;
  }
  // The tree object is bound to the directory entry here, through its data source, so this has to
  // come before the root URL is read. A tree that does not exist is an error and is not created.
  hr = source->Open(plat::utf8_to_utf16(tree_dn), nullptr, 1, exstore::create_fail_if_missing, exstore::open_source,
                    u"", u"");
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to attach to PFT %s. Error 0x%x\n", tree_dn.c_str(), static_cast<unsigned>(hr));
    pf_url_message(err, "SF00069", {tree_dn.c_str(), pf_url_code(hr).c_str()});
    return false;
  }
  std::u16string root;
  hr = tree->get_RootFolderURL(&root);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to attach to PFT %s. Error 0x%x\n", tree_dn.c_str(), static_cast<unsigned>(hr));
    pf_url_message(err, "SF00069", {tree_dn.c_str(), pf_url_code(hr).c_str()});
    return false;
  }
  *url = plat::utf16_to_utf8(root);
  // The limit counts UTF-8 bytes, as it is applied after the conversion from UTF-16.
  if (url->size() > 2047) url->resize(2047);
  return true;
}

}  // namespace

// The compare is case-sensitive on purpose of the format: "SMTP:" in capitals marks the primary
// address and "smtp:" a secondary one. "SMTP:@example.com" gives "example.com". The first primary
// entry decides; if it has no "@", the result is false and later entries are not tried. On false,
// the domain is left as it was.
bool ex2000_mng::_primary_smtp_domain(const std::vector<std::string>& proxies, std::string* domain) {
  ZKTR_ENTRY("ex2000_mng::_domain_name_4_PF");
  for (const std::string& p : proxies) {
    if (p.compare(0, 5, "SMTP:") != 0) continue;
    const size_t at = p.find('@');
    if (at == std::string::npos) {
      ZKTR_PRINT(TR_ERROR, "Unable to parse Default Policy default property\n");
      return false;
    }
    *domain = p.substr(at + 1);
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Unable to find Default Policy default property\n");
  return false;
}

// Goes down the directory in steps: configuration naming context, recipient policy container,
// default policy, its gatewayProxy values, and from these the primary SMTP domain. Each step needs
// the object bound by the one before. The text is written to out only at the very end, so a
// failure leaves out untouched.
bool ex2000_mng::_domain_name_4_PF(const ex2k_ad_info_c& info, utl_stream_c& out) {
  ZKTR_ENTRY("ex2000_mng::_domain_name_4_PF");
  ad_util_c ad;
  if (!info.dns_domain_name.empty()) ad.init(info.dns_domain_name.c_str());
  // Collects the directory errors locally and is dropped on return. The caller learns only that
  // the lookup failed, and reports that with its own message.
  utl_stream_c err;
  ads::object_t config;
  if (ad.attach_to_configurationNamingContext(&config, err, nullptr) < 0 || !config) return false;
  std::vector<ads::row_s> rows;
  if (config->search("(objectClass=msExchRecipientPolicyContainer)", {"distinguishedName"}, &rows) < 0) return false;
  if (rows.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to find Recipient Policy Container\n");
    return false;
  }
  ads::object_t container;
  if (ad.attach_to_object(rows.front().dn.c_str(), &container, err, nullptr, true) < 0 || !container) {
    ZKTR_PRINT(TR_ERROR, "Unable to attach Recipient Policy Container\n");
    return false;
  }
  ads::object_t policy;
  bool found = false;
  // The default policy is recognised by its order number, the largest signed 32-bit value, and not
  // by its name. The found flag and the object are tested as well as the result, so a search that
  // worked but matched nothing also ends here.
  if (!ad.find_attach_to_object("(&(objectClass=msExchRecipientPolicy)(msExchPolicyOrder=2147483647))", container,
                                &policy, err, &found) ||
      !found || !policy) {
    ZKTR_PRINT(TR_ERROR, "Unable to find to Default Policy\n");
    return false;
  }
  string_list_c values;
  if (!ad.get_str_multi_value(policy, "gatewayProxy", values, err)) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive to Default Policy properties\n");
    return false;
  }
  std::vector<std::string> proxies;
  const size_t count = values.num_strings();
  // Bounded by the count as well as by the null pointer, so the loop ends even if the list were to
  // start over after its last string.
  for (const char* v = values.first_string(); v && proxies.size() < count; v = values.next_string())
    proxies.push_back(v);
  if (proxies.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to find Default Policy properties\n");
    return false;
  }
  std::string domain;
  if (!_primary_smtp_domain(proxies, &domain)) return false;
  out << domain.c_str();
  return true;
}

// Takes the value of the first name part: "CN=Sales\, West,CN=Folders" gives "Sales, West". False
// means no "=", nothing before it, or a backslash at the very end; in that last case name already
// holds a partial value. An empty value such as "CN=" is not a failure and gives an empty name.
bool ex2000_mng::_tree_name_of_dn(const std::string& dn, std::string* name) {
  const size_t eq = dn.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  name->clear();
  for (size_t i = eq + 1; i < dn.size(); ++i) {
    const char c = dn[i];
    // Only an unescaped "," or "+" ends the value, as escaped ones are consumed further down and
    // never reach this test.
    if (c == ',' || c == '+') break;
    if (c != '\\') {
      name->push_back(c);
      continue;
    }
    if (i + 1 >= dn.size()) return false;
    // The two-digit form is tried before the single-character one, so "\2C" becomes "," and not
    // "2C". The digits are one byte, so a UTF-8 character written as several such escapes is put
    // together byte by byte.
    if (i + 2 < dn.size() && std::isxdigit(static_cast<unsigned char>(dn[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(dn[i + 2]))) {
      name->push_back(static_cast<char>(std::strtol(dn.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      name->push_back(dn[++i]);
    }
  }
  // Blanks around the value are not part of the name.
  const size_t first = name->find_first_not_of(' ');
  const size_t last = name->find_last_not_of(' ');
  *name = first == std::string::npos ? std::string() : name->substr(first, last - first + 1);
  return true;
}

// Returns the last path segment still in URL form: ".../example.com/Public%20Folders/" gives
// "Public%20Folders". One trailing slash is dropped, so a URL ending in two gives an empty string,
// for which the caller has its own fallback. Text without any slash left gives the default
// element.
std::string ex2000_mng::_tree_element_of_url(const std::string& url) {
  std::string u = url;
  if (!u.empty() && u.back() == '/') u.pop_back();
  const size_t slash = u.rfind('/');
  if (slash == std::string::npos) return pf_url_default_element;
  return u.substr(slash + 1);
}

bool ex2000_mng::_get_pub_folder_url(const ex2k_ad_info_c& info, const pub_db_pair_s& pair, const char* port,
                                     const char* marker, utl_stream_c& out, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::_get_pub_folder_url");
  if (!port || !marker) return false;
  utl_stream_c found;
  std::string domain;
  // A failed lookup is not fatal: the server's DNS domain takes the place of the mail domain and
  // the work goes on. So err may hold message SF00066 although the method returns true.
  if (_domain_name_4_PF(info, found)) {
    domain = found.c_str();
  } else {
    ZKTR_PRINT(TR_ERROR, "Unable to detect PF domain name. Use default name. %s\n", info.dns_domain_name.c_str());
    pf_url_message(err, "SF00066", {});
    domain = info.dns_domain_name;
  }
  // What comes from the directory or the site never reshapes the URL.
  const std::string p = port;
  // The explicit empty test is needed because find_first_not_of also reports "nothing found" for
  // an empty string.
  const bool numeric_port = !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos;
  if (!pf_url_plain_host(info.cn_name) || !pf_url_plain_host(domain) || !numeric_port ||
      (std::string(marker) != "" && std::string(marker) != "s")) {
    ZKTR_PRINT(TR_ERROR, "Bad public folder URL parts: server %s, port %s, domain %s\n", info.cn_name.c_str(), port,
               domain.c_str());
    return false;
  }
  // A pair without a replica gives an empty name here, which in the first branch below fails to
  // parse and so leads to the default tree name.
  const std::string tree_dn = pair.replica ? pair.replica->owning_pf_tree : std::string();
  std::string element;
  const int version = info.get_exchange_version_class();
  // Both branches must leave element percent-encoded, as it is put into the URL unchanged. This
  // one works from the distinguished name alone; the other asks the management objects and can
  // fail.
  if (version == 2 || version == 3) {
    std::string name;
    if (!_tree_name_of_dn(tree_dn, &name)) {
      ZKTR_PRINT(TR_ERROR, "Bad PFT path %s\n", tree_dn.c_str());
      // Drops whatever part of the name was read before the parse failed, so that the default name
      // is chosen.
      name.clear();
    }
    ZKTR_PRINT(TR_LOG, "PFT name %s\n", name.c_str());
    // The plain spelling is used here and not the constant, since the text is encoded in this same
    // step.
    element = pf_url_escape_segment(name.empty() ? "Public Folders" : name);
    ZKTR_PRINT(TR_LOG, "_get_pub_folder_url_2::Domain name for URL:%s\n", domain.c_str());
  } else {
    std::string root;
    if (!pf_url_root_folder(tree_dn, &root, err)) return false;
    // The element is in URL form already: decoded and encoded again so that
    // it stays one segment.
    element = pf_url_escape_segment(pf_url_unescape(_tree_element_of_url(root)));
    // Reached, for instance, when the root URL ends in two slashes and its last segment is
    // therefore empty.
    if (element.empty()) element = pf_url_default_element;
    ZKTR_PRINT(TR_LOG, "_get_pub_folder_url::Domain name for URL:%s\n", domain.c_str());
  }
  out << "http" << marker << "://" << info.cn_name.c_str() << ":" << port << "/ExAdmin/Admin/"
      << pf_url_escape_segment(domain).c_str() << "/" << element.c_str();
  ZKTR_PRINT(TR_LOG, "PFT URL : %s\n", out.c_str());
  return true;
}

// Returns true even when no URL could be built, so callers have to look at urls. New entries are
// added behind those already there.
bool ex2000_mng::_get_pub_folder_urls(const ex2k_ad_info_c& info, const pub_db_pair_s& pair,
                                      std::vector<std::string>& urls, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::_get_pub_folder_urls");
  for (const auto& [port, secure] : info.web_site_bindings) {
    // Fresh streams for each binding keep one URL from running into the next. Messages reach err
    // only for bindings that failed; a fallback notice for a URL that was built is dropped.
    utl_stream_c out, local;
    const char* marker = secure ? "s" : "";
    if (_get_pub_folder_url(info, pair, port.c_str(), marker, out, local)) urls.emplace_back(out.c_str());
    else err << local.c_str();
  }
  return true;
}

bool ex2000_mng::_set_request_timeouts(http_request_timeouts_i* request) {
  ZKTR_ENTRY("ex2000_mng::_set_request_timeouts");
  if (!request) return false;
  // Seconds in the configuration; more than the milliseconds hold is cut.
  const auto ms = [](const char* key, uint32_t def) {
    const uint64_t s = cfg_get_uint64(key, def);
    // The limit is tested before multiplying, so the product cannot overflow: 60 gives 60000, and
    // 2147483 gives 2147483000, which still fits a signed 32-bit value, while 2147484 seconds
    // would not.
    return static_cast<int32_t>(s > 2'147'483u ? 2'147'483'000u : s * 1000);
  };
  const int32_t hr = request->SetTimeouts(ms("HTTPResolveTimeout", 0), ms("HTTPConnectTimeout", 60),
                                          ms("HTTPSendTimeout", 30), ms("HTTPReceiveTimeout", 30));
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to set HttpRequest Timeouts. Error 0x%x\n", static_cast<unsigned>(hr));
    return false;
  }
  return true;
}
