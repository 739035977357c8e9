/*
 * Answers directory calls by turning them into LDAP requests through libldap and mapping the
 * results to HRESULTs. open_object parses a path, picks a domain controller from the domain
 * configuration, binds as the given user or the host's stored identity, and reads the object into
 * a cache. Property reads use that cache, writes change it and are staged until set_info sends
 * them in one request, and searches go to the server. Objects derived from another share its
 * connection, which closes with the last of them. Failures reported through fail_with stay in
 * thread-local storage for last_error, while test counters and switches are process-wide.
 */
#include "directory/directory.h"

#include <fcntl.h>
#include <ldap.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/accounts.h"
#include "platform/atomic_file.h"
#include "platform/byte_order.h"
#include "platform/deploy_secret.h"
#include "platform/hex.h"
#include "platform/host_netns.h"
#include "platform/host_root.h"
#include "platform/win_error.h"

namespace plat::ads {

namespace {

// Commits that set_info still has to answer busy. Each commit takes one off, so a value of 2 fails
// two commits and lets the third through.
std::atomic<unsigned> g_busy_commits{0};
std::atomic<unsigned> g_busy_searches{0};
// A synchronous operation's wait for its answer (0: the default).
std::atomic<uint32_t> g_operation_timeout_ms{0};
constexpr uint32_t default_operation_timeout_ms = 60000;
// Guards the filter and the skip count below. The number of busy searches is atomic so that search
// can skip the lock while it is zero.
std::mutex g_busy_search_lock;
std::string g_busy_search_filter;  // under g_busy_search_lock
unsigned g_busy_search_skip = 0;   // under g_busy_search_lock
std::atomic<uint64_t> g_commits{0};
// Raised just before a request is sent, so requests that fail count too. The StartTLS exchange is
// counted as well.
std::atomic<uint64_t> g_ops{0};
std::atomic<uint32_t> g_sd_mask{0};
std::mutex g_path_lock;
std::string g_last_path;

// The state behind last_error. A later success does not reset it, so it is only meaningful right
// after a call that failed through fail_with or after set_last_error.
struct last_error_s {
  bool set = false;
  uint32_t code = 0;
  std::string text;
};
thread_local last_error_s t_last;

// Compares byte by byte, folding case. The casts matter because std::tolower is undefined for
// negative char values, which UTF-8 bytes can be.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool istarts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequal(s.substr(0, prefix.size()), prefix);
}

// Attributes the server keeps as bytes or numbers; every other one is text.
bool is_binary(std::string_view name) {
  // put_ex checks values of names outside this list as UTF-8 text and matches them without regard
  // to case. A further binary attribute has to be listed here, or its values may be refused.
  static const char* const names[] = {"objectGUID", "objectSid", "nTSecurityDescriptor", "dnsRecord"};
  for (const char* n : names)
    if (iequal(name, n)) return true;
  return false;
}

// An attribute type (RFC 4512: a name or a numeric OID) with options.
bool ads_attribute_description(std::string_view name) {
  // Without a ';' find gives npos and the type is the whole name. The 256-byte limit covers the
  // type and its options together.
  const std::string_view type = name.substr(0, name.find(';'));
  if (type.empty() || name.size() > 256) return false;
  const auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (alpha(type[0])) {
    for (char c : type)
      if (!alpha(c) && !digit(c) && c != '-') return false;
  } else {
    // Starts as true so that a leading dot is refused like a doubled one. "1.2.840" passes, while
    // ".1", "1..2" and "1." do not, the last because the flag is still set after the loop.
    bool after_dot = true;
    for (char c : type) {
      if (c == '.') {
        if (after_dot) return false;
        after_dot = true;
      } else if (digit(c)) {
        after_dot = false;
      } else {
        return false;
      }
    }
    if (after_dot) return false;
  }
  // What follows the type is only checked for its characters, so "member;range=0-9" passes. Its
  // meaning is left to parse_ranged_name.
  for (char c : name.substr(type.size()))
    if (!alpha(c) && !digit(c) && c != '-' && c != ';' && c != '=') return false;
  return true;
}

// Well-formed UTF-8 without NUL.
bool ads_text_value(std::string_view v) {
  for (size_t i = 0; i < v.size();) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b == 0) return false;
    // The number of continuation bytes the lead byte announces. 9 marks a byte that cannot start a
    // character, such as a stray continuation byte.
    size_t n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 9;
    // The second test catches a character cut off by the end of the text, before the loop below
    // reads past it.
    if (n == 9 || i + n >= v.size()) return false;
    // Keeps the payload bits of the lead byte. For C3 A9 that is 3, and the continuation byte
    // makes it 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(v[i + k]);
      if ((c >> 6) != 2) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // The smallest code point that needs each length, indexed by n. Smaller ones are overlong
    // forms: C0 80 decodes to 0, below 0x80, and is refused. Surrogates and values above 0x10FFFF
    // are refused too.
    static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Wraps a Windows error number as an HRESULT: 1326 is 0x52E and becomes 0x8007052E. The top bit
// makes the result negative, which is why callers can test for failure with hr < 0.
hresult_t from_win32(uint32_t code) { return code ? static_cast<hresult_t>(0x80070000u | (code & 0xFFFF)) : S_OK; }

// Records the failure for last_error and hands hr back, so callers can return it in one statement.
// Only the low 16 bits are kept as the code: 0x8007200E is stored as 0x200E. A plain return of an
// error code leaves the earlier record in place.
hresult_t fail_with(hresult_t hr, const std::string& text) {
  t_last.set = true;
  t_last.code = static_cast<uint32_t>(hr) & 0xFFFF;
  t_last.text = text;
  return hr;
}

// Takes the result code's standard text and adds the server's diagnostic when there is one. It
// must run while ld is still open. A null ld is accepted for failures that come before a handle
// exists.
hresult_t ldap_fail(LDAP* ld, int rc) {
  std::string text = ldap_err2string(rc);
  char* diag = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    if (*diag) text += std::string(": ") + diag;
    ldap_memfree(diag);
  }
  return fail_with(hresult_of_ldap(rc), text);
}

// Gives the whole file as bytes. A file that cannot be opened gives an empty text, with *exists
// telling it from an empty file.
std::string read_text(const std::string& path, bool* exists) {
  std::ifstream in(path, std::ios::binary);
  *exists = static_cast<bool>(in);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  return ss.str();
}

bool is_loopback(const std::string& address) {
  // Only an address literal counts: a name could resolve anywhere.
  return address.rfind("127.", 0) == 0 || address == "::1";
}

// Makes one DC component per label. For "corp.example" the first pass takes [0,4) and the second
// [5,12), giving "DC=corp,DC=example"; p is then 13 and ends the loop. An empty name gives an
// empty DN.
std::string dn_of_dns_domain(const std::string& dns) {
  std::string dn;
  size_t p = 0;
  while (p <= dns.size() && !dns.empty()) {
    size_t e = dns.find('.', p);
    if (e == std::string::npos) e = dns.size();
    if (!dn.empty()) dn += ",";
    dn += "DC=" + dns.substr(p, e - p);
    p = e + 1;
  }
  return dn;
}

// The domain controller a path's server names.
bool resolve_server(const std::string& server, bool want_gc, domain_controller_s* out) {
  domain_config_s c;
  if (!get_domain_config(&c)) return false;
  // Copies the first controller in configuration order that satisfies pred. When a global catalog
  // is wanted, controllers without a gc_port are passed over first.
  auto pick = [&](auto pred) {
    for (const auto& dc : c.dcs)
      if ((!want_gc || dc.gc_port) && pred(dc)) {
        *out = dc;
        return true;
      }
    return false;
  };
  // With no server named, a global-catalog request takes any controller that has the port, while a
  // plain one has to be in the host's own domain.
  if (server.empty()) {
    if (want_gc) return pick([&](const domain_controller_s&) { return true; });
    return pick([&](const domain_controller_s& dc) { return iequal(dc.dns_domain, c.dns_domain); });
  }
  // A controller's own name, full DNS name or address wins over a domain name, so a server that
  // matches both means that one controller.
  if (pick([&](const domain_controller_s& dc) {
        return iequal(dc.name, server) || iequal(dc.name + "." + dc.dns_domain, server) || iequal(dc.address, server);
      }))
    return true;
  // The host domain's short name is turned into its DNS name, since controllers are matched by DNS
  // domain here. Other names are compared as they stand.
  const std::string dns = iequal(server, c.domain) ? c.dns_domain : server;
  return pick([&](const domain_controller_s& dc) { return iequal(dc.dns_domain, dns); });
}

}  // namespace

// Held through shared_ptr by an object and the siblings made from it; the last one to go unbinds.
// The object for "GC:" has one with a null ld that only carries dc, so ld must not be used for it.
struct object_c::conn_s {
  LDAP* ld = nullptr;
  domain_controller_s dc;
  ~conn_s() {
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
};

// Writes each special byte as a backslash and two hexadecimal digits, so "a*b" becomes "a\2ab".
// Other bytes, UTF-8 included, pass unchanged. Escaping twice would escape the backslashes again.
std::string escape_filter_value(std::string_view v) {
  std::string out;
  static const char hex[] = "0123456789abcdef";
  for (unsigned char ch : v) {
    if (ch == '*' || ch == '(' || ch == ')' || ch == '\\' || ch == 0) {
      out += '\\';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

std::string escape_rdn_value(std::string_view v) {
  std::string out;
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(v[i]);
    const bool edge_space = ch == ' ' && (i == 0 || i + 1 == v.size());
    // Control characters are handled first. NUL must not get to the strchr below, because strchr
    // finds the string's terminator for it and would report a match.
    if (ch < 0x20 || ch == 0x7f) {
      out += '\\';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    } else if (std::strchr(",+\"\\<>;=", ch) || edge_space || (ch == '#' && i == 0)) {
      out += '\\';
      out += static_cast<char>(ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

namespace {

// Declared ahead because of a loop in the calls: connecting as a named user needs user_dn, which
// itself connects to look the name up.
hresult_t connect(const domain_controller_s& dc, uint16_t port, const char* user, const char* password,
                  std::shared_ptr<object_c::conn_s>* out);

// Returns the raw LDAP result for the caller to map. The length comes from the string's size, so
// the password is not cut at a NUL. An empty DN with an empty password is an anonymous bind.
int simple_bind(LDAP* ld, const std::string& dn, const std::string& password) {
  berval cred;
  cred.bv_val = const_cast<char*>(password.c_str());
  cred.bv_len = password.size();
  ++g_ops;
  return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// A user given by name: its DN, found with the host's identity.
hresult_t user_dn(const domain_controller_s& dc, uint16_t port, const std::string& user, std::string* dn) {
  if (user.find('=') != std::string::npos) {
    *dn = user;
    return S_OK;
  }
  std::string filter;
  const size_t at = user.find('@'), bs = user.find('\\');
  if (at != std::string::npos)
    filter = "(userPrincipalName=" + escape_filter_value(user) + ")";
  else
    filter = "(sAMAccountName=" + escape_filter_value(bs == std::string::npos ? user : user.substr(bs + 1)) + ")";
  std::shared_ptr<object_c::conn_s> conn;
  // With a null user connect_here takes the host's identity and does not come back here, so the
  // recursion ends after one level. This lookup connection is closed on return.
  hresult_t hr = connect(dc, port, nullptr, nullptr, &conn);
  if (hr < 0) return hr;
  LDAPMessage* res = nullptr;
  // "1.1" asks for no attributes, since only the entry's DN is wanted.
  const char* attrs[] = {"1.1", nullptr};
  ++g_ops;
  // The size limit of 2 is enough to see that a name is not unique. That is why a size-limit
  // result is accepted here: the count below then turns it into a refusal.
  int rc = ldap_search_ext_s(conn->ld, dn_of_dns_domain(dc.dns_domain).c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                             const_cast<char**>(attrs), 0, nullptr, nullptr, nullptr, 2, &res);
  if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
    if (res) ldap_msgfree(res);
    return ldap_fail(conn->ld, rc);
  }
  LDAPMessage* e = ldap_first_entry(conn->ld, res);
  // No match and several matches give the same logon error, so a caller cannot tell them apart and
  // no entry is picked by chance.
  if (!e || ldap_count_entries(conn->ld, res) != 1) {
    ldap_msgfree(res);
    return fail_with(from_win32(1326), "Unknown user name or bad password.");
  }
  char* d = ldap_get_dn(conn->ld, e);
  *dn = d ? d : "";
  ldap_memfree(d);
  ldap_msgfree(res);
  return S_OK;
}

// Opens, configures and binds one connection. *out is set only after the bind succeeded; on an
// earlier return the destructor of conn closes the handle.
hresult_t connect_here(const domain_controller_s& dc, uint16_t port, const char* user, const char* password,
                       std::shared_ptr<object_c::conn_s>* out) {
  auto conn = std::make_shared<object_c::conn_s>();
  conn->dc = dc;
  // An IPv6 address needs brackets in a URI, or its colons would be read as the start of the port.
  const bool v6 = dc.address.find(':') != std::string::npos;
  const std::string uri = "ldap://" + (v6 ? "[" + dc.address + "]" : dc.address) + ":" + std::to_string(port) + "/";
  int rc = ldap_initialize(&conn->ld, uri.c_str());
  if (rc != LDAP_SUCCESS) return ldap_fail(nullptr, rc);
  int version = LDAP_VERSION3;
  ldap_set_option(conn->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Referrals are not followed, so requests stay with the controller that was chosen.
  ldap_set_option(conn->ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // Limits the wait for the network connection to ten seconds; the wait for an operation's answer
  // is set separately below.
  timeval tv{10, 0};
  ldap_set_option(conn->ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  // A server that stops answering on an open connection fails the call
  // (ERROR_TIMEOUT) instead of holding its caller without end.
  const uint32_t ms = g_operation_timeout_ms.load() ? g_operation_timeout_ms.load() : default_operation_timeout_ms;
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us. The value is
  // fixed at this point, so a later change of the setting does not reach this connection.
  timeval op{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ldap_set_option(conn->ld, LDAP_OPT_TIMEOUT, &op);
  std::string dn, pw;
  if (user && *user) {
    hresult_t hr = user_dn(dc, port, user, &dn);
    if (hr < 0) return hr;
    pw = password ? password : "";
  } else {
    host_identity(&dn, &pw);
  }
  if (!pw.empty() && !is_loopback(dc.address)) {
    // A password never crosses the network in clear.
    ++g_ops;
    rc = ldap_start_tls_s(conn->ld, nullptr, nullptr);
    // The StartTLS failure is reported as "strong authentication required" whatever its cause, and
    // the function returns before the bind that would send the password.
    if (rc != LDAP_SUCCESS) return ldap_fail(conn->ld, LDAP_STRONG_AUTH_REQUIRED);
  }
  rc = simple_bind(conn->ld, dn, pw);
  if (rc != LDAP_SUCCESS) return ldap_fail(conn->ld, rc);
  *out = std::move(conn);
  return S_OK;
}

hresult_t connect(const domain_controller_s& dc, uint16_t port, const char* user, const char* password,
                  std::shared_ptr<object_c::conn_s>* out) {
  // From the host's network: the connection's socket is made in the host
  // root's namespace when it names one, and stays there.
  hresult_t hr = HR_DS_SERVER_DOWN;
  // hr is written by the callback. If the callback could not be run in the namespace, the server
  // is reported as down, as it would be if it could not be reached.
  if (!netns::run_in_host_namespace([&] { hr = connect_here(dc, port, user, password, out); })) return HR_DS_SERVER_DOWN;
  return hr;
}

// The domain directory takes "(!attr=value)" for "(!(attr=value))"; so does this one.
std::string normalise_filter(const std::string& f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '!' && i > 0 && f[i - 1] == '(' && i + 1 < f.size() && f[i + 1] != '(') {
      // Looks for the ')' that closes the negation. Nested parentheses are counted, and a
      // character after a backslash is skipped so that it cannot end the search.
      size_t e = i + 1, depth = 0;
      for (; e < f.size(); ++e) {
        if (f[e] == '\\') {
          ++e;
          continue;
        }
        if (f[e] == '(') ++depth;
        if (f[e] == ')') {
          if (depth == 0) break;
          --depth;
        }
      }
      out += "!(" + f.substr(i + 1, e - i - 1) + ")";
      // Continues just before the closing ')', so the next pass copies it as the end of the outer
      // group. In "(!cn=a)" e is 6 and i becomes 5, which the loop raises to 6.
      i = e - 1;
      continue;
    }
    out += f[i];
  }
  return out;
}

// A BER length: short form below 128, else 0x80 | count and the big-endian bytes.
void paged_ber_length(std::string& out, size_t n) {
  if (n < 0x80) {
    out += static_cast<char>(n);
    return;
  }
  std::string bytes;
  for (; n; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
  out += static_cast<char>(0x80 | bytes.size());
  out += bytes;
}

std::string paged_request_value(uint32_t size, const std::string& cookie) {
  std::string number;  // the shortest two's-complement bytes of a non-negative integer
  // Stops only once the top byte is below 0x80, because a set top bit would make the BER integer
  // negative. 500 gives 01 F4, and 128 gives 00 80 with a leading zero byte.
  for (uint64_t v = size;; v >>= 8) {
    number.insert(number.begin(), static_cast<char>(v & 0xFF));
    if (v < 0x80) break;
  }
  std::string body = "\x02";
  paged_ber_length(body, number.size());
  body += number;
  body += '\x04';
  paged_ber_length(body, cookie.size());
  body += cookie;
  // The body has to be complete first, because the sequence's length comes before it.
  std::string out = "\x30";
  paged_ber_length(out, body.size());
  return out + body;
}

// page_size > 0 asks for one page (RFC 2696) from *cookie on; *cookie then
// holds the server's cookie for the next page, empty after the last one.
hresult_t search_raw(object_c::conn_s& conn, const std::string& base, int scope, const std::string& raw_filter,
                     const std::vector<std::string>& attrs, std::vector<row_s>* rows, uint32_t page_size = 0,
                     std::string* cookie = nullptr) {
  const std::string filter = normalise_filter(raw_filter);
  std::vector<const char*> names;
  // libldap results carry an entry's DN apart from its attributes, so "distinguishedName" is not
  // requested but added to each row below. An empty attribute list means all attributes, and then
  // it is added too.
  bool want_dn = attrs.empty();
  for (const auto& a : attrs) {
    if (iequal(a, "distinguishedName")) want_dn = true;
    else names.push_back(a.c_str());
  }
  // When only the DN was asked for, names would be empty, which LDAP takes as a request for all
  // attributes. "1.1" asks for none.
  if (!attrs.empty() && names.empty()) names.push_back("1.1");
  names.push_back(nullptr);
  LDAPMessage* res = nullptr;
  // The paged-results request (RFC 2696): SEQUENCE { INTEGER size, OCTET STRING cookie }.
  std::string page_value;
  LDAPControl page{};
  LDAPControl* controls[2] = {nullptr, nullptr};
  if (cookie) {
    page_value = paged_request_value(page_size, *cookie);
    page.ldctl_oid = const_cast<char*>(LDAP_CONTROL_PAGEDRESULTS);
    page.ldctl_value.bv_len = static_cast<ber_len_t>(page_value.size());
    // The control points into page_value, which therefore has to live unchanged until the search
    // call returns.
    page.ldctl_value.bv_val = page_value.data();
    // Marked critical so that a server without paging refuses the search instead of ignoring the
    // control and answering without pages.
    page.ldctl_iscritical = 1;
    controls[0] = &page;
  }
  ++g_ops;
  int rc = ldap_search_ext_s(conn.ld, base.c_str(), scope, filter.empty() ? "(objectClass=*)" : filter.c_str(),
                             attrs.empty() ? nullptr : const_cast<char**>(names.data()), 0,
                             cookie ? controls : nullptr, nullptr, nullptr, 0, &res);
  // Only server answers, which are zero or positive, are taken as the end of the search. Negative
  // codes are libldap's own failures, such as a lost connection, and go on to the error path.
  if (cookie && page_size == 0 && rc >= 0) {
    // Ending a paged search: whatever the server answers (slapd: cancelled),
    // nothing of it is left to read.
    if (res) ldap_msgfree(res);
    cookie->clear();
    return S_OK;
  }
  if (rc == LDAP_SUCCESS && cookie) {
    // The next page's cookie rides on the search-done message.
    int err = LDAP_SUCCESS;
    LDAPControl** back = nullptr;
    // Cleared before parsing, so a reply without a paging control ends the caller's loop instead
    // of asking for the same page again.
    cookie->clear();
    // The last argument, 0, keeps res alive, because its entries are read further down.
    if (res && ldap_parse_result(conn.ld, res, &err, nullptr, nullptr, nullptr, &back, 0) == LDAP_SUCCESS) {
      for (LDAPControl** c = back; c && *c; ++c) {
        if (!(*c)->ldctl_oid || std::strcmp((*c)->ldctl_oid, LDAP_CONTROL_PAGEDRESULTS) != 0) continue;
        ber_int_t estimate = 0;
        berval next{0, nullptr};
        if (ldap_parse_pageresponse_control(conn.ld, *c, &estimate, &next) == LDAP_SUCCESS && next.bv_val) {
          cookie->assign(next.bv_val, next.bv_len);
          ber_memfree(next.bv_val);
        }
        break;
      }
      if (back) ldap_controls_free(back);
    }
    if (err != LDAP_SUCCESS) rc = err;
  }
  if (rc != LDAP_SUCCESS) {
    if (res) ldap_msgfree(res);
    return ldap_fail(conn.ld, rc);
  }
  // Rows are appended to what the caller already holds; rows is not cleared. An entry's DN may be
  // null on a decoding failure and then becomes empty text.
  for (LDAPMessage* e = ldap_first_entry(conn.ld, res); e; e = ldap_next_entry(conn.ld, e)) {
    row_s row;
    char* d = ldap_get_dn(conn.ld, e);
    row.dn = d ? d : "";
    ldap_memfree(d);
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(conn.ld, e, &ber); a; a = ldap_next_attribute(conn.ld, e, ber)) {
      values_t vals;
      berval** bv = ldap_get_values_len(conn.ld, e, a);
      // Values are copied by length, so binary ones such as SIDs keep their NUL bytes.
      for (int i = 0; bv && bv[i]; ++i) vals.emplace_back(bv[i]->bv_val, bv[i]->bv_len);
      if (bv) ldap_value_free_len(bv);
      row.columns.emplace_back(a, std::move(vals));
      ldap_memfree(a);
    }
    // The 0 frees only the reading cursor; the buffer belongs to res and goes with ldap_msgfree.
    if (ber) ber_free(ber, 0);
    if (want_dn) row.columns.emplace_back("distinguishedName", values_t{row.dn});
    rows->push_back(std::move(row));
  }
  ldap_msgfree(res);
  return S_OK;
}

std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1) {
    std::ifstream r("/dev/urandom", std::ios::binary);
    r.read(s.data(), static_cast<std::streamsize>(n));
  }
  return s;
}

// Splits "LDAP://[server/]DN" (a "\/" stays inside the DN as "/").
bool parse_path(std::string_view path, std::string* scheme, std::string* server, std::string* dn) {
  size_t p;
  if (istarts(path, "LDAP://")) {
    *scheme = "LDAP://";
    p = 7;
  } else if (istarts(path, "GC://")) {
    *scheme = "GC://";
    p = 5;
  } else {
    return false;
  }
  std::string rest(path.substr(p));
  size_t slash = std::string::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\\') {
      ++i;
      continue;
    }
    if (rest[i] == '/') {
      slash = i;
      break;
    }
  }
  std::string raw;
  if (slash != std::string::npos) {
    *server = rest.substr(0, slash);
    raw = rest.substr(slash + 1);
    if (server->empty()) return false;
  } else if (rest.find('=') != std::string::npos || iequal(rest, "rootDSE")) {
    raw = rest;
  } else {
    *server = rest;
  }
  dn->clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    // Drops the backslash only where it stands before '/', as "\/" is path syntax. Other escapes,
    // such as "\,", belong to the DN and are kept.
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '/') continue;
    *dn += raw[i];
  }
  return true;
}

}  // namespace

// Codes with no mapping of their own become 8341, so an unexpected result is still a failure. A
// lost connection and one that could not be made give the same answer.
hresult_t hresult_of_ldap(int rc) {
  switch (rc) {
    case LDAP_SUCCESS: return S_OK;
    case LDAP_OPERATIONS_ERROR: return from_win32(8224);
    case LDAP_PROTOCOL_ERROR: return from_win32(8225);
    case LDAP_TIMELIMIT_EXCEEDED: return from_win32(8226);
    case LDAP_SIZELIMIT_EXCEEDED: return from_win32(8227);
    case LDAP_STRONG_AUTH_REQUIRED: return from_win32(8232);
    case LDAP_NO_SUCH_ATTRIBUTE: return from_win32(8202);
    case LDAP_UNDEFINED_TYPE: return from_win32(8204);
    case LDAP_CONSTRAINT_VIOLATION: return from_win32(8239);
    case LDAP_TYPE_OR_VALUE_EXISTS: return from_win32(8205);
    case LDAP_INVALID_SYNTAX: return from_win32(8203);
    case LDAP_NO_SUCH_OBJECT: return HR_DS_NO_SUCH_OBJECT;
    case LDAP_INVALID_DN_SYNTAX: return from_win32(8242);
    case LDAP_INVALID_CREDENTIALS: return from_win32(1326);
    case LDAP_INSUFFICIENT_ACCESS: return from_win32(5);
    case LDAP_BUSY: return HR_DS_BUSY;
    case LDAP_UNAVAILABLE: return from_win32(8207);
    case LDAP_UNWILLING_TO_PERFORM: return from_win32(8245);
    case LDAP_NAMING_VIOLATION: return from_win32(8247);
    case LDAP_OBJECT_CLASS_VIOLATION: return from_win32(8212);
    case LDAP_NOT_ALLOWED_ON_NONLEAF: return from_win32(8213);
    case LDAP_ALREADY_EXISTS: return from_win32(5010);
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR: return HR_DS_SERVER_DOWN;
    case LDAP_TIMEOUT: return from_win32(1460);
    case LDAP_FILTER_ERROR: return from_win32(8254);
    default: return from_win32(8341);
  }
}

// The pointer leads into this row and is good only while the row lives and its columns are not
// changed.
const values_t* row_s::column(std::string_view name) const {
  for (const auto& c : columns)
    if (iequal(c.first, name)) return &c.second;
  return nullptr;
}

// *out is set only on success. When a later step fails, obj is dropped and its connection closes
// with it.
hresult_t open_object(std::string_view path, const char* user, const char* password, uint32_t flags, object_t* out) {
  if (!out) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> g(g_path_lock);
    g_last_path = std::string(path);
  }
  object_t obj(new object_c());
  if (iequal(path, "GC:")) {
    domain_controller_s dc;
    if (!resolve_server("", true, &dc)) return fail_with(HR_DS_SERVER_DOWN, "No global catalog is reachable.");
    // No connection is made for "GC:". The controller is only remembered, and children opens the
    // real global-catalog object from it.
    obj->_gc_root = true;
    obj->_path = "GC:";
    obj->_conn = std::make_shared<object_c::conn_s>();
    obj->_conn->dc = dc;
    *out = std::move(obj);
    return S_OK;
  }
  std::string scheme, server, dn;
  if (!parse_path(path, &scheme, &server, &dn)) return fail_with(E_ADS_BAD_PATHNAME, "Bad path.");
  const bool gc = scheme == "GC://";
  domain_controller_s dc;
  if (!resolve_server(server, gc, &dc))
    return fail_with(HR_DS_SERVER_DOWN, "The server " + (server.empty() ? std::string("of the domain") : server) +
                                            " is not operational.");
  hresult_t hr = connect(dc, gc ? dc.gc_port : dc.ldap_port, user, password, &obj->_conn);
  if (hr < 0) return hr;
  // The prefix keeps the scheme and the server as given, so that paths built later for parents and
  // siblings name the same server.
  obj->_prefix = scheme + (server.empty() ? std::string() : server + "/");
  obj->_path = std::string(path);
  if (iequal(dn, "rootDSE")) {
    obj->_root_dse = true;
    // LDAP keeps the root DSE under the empty DN, so the special name must not be sent as a search
    // base.
    dn.clear();
  }
  obj->_dn = dn;
  // A bind names an existing object: read it now, as the real provider does.
  hr = obj->_load(nullptr);
  if (hr < 0) return hr;
  *out = std::move(obj);
  return S_OK;
}

// Stores the code in full, while fail_with cuts it to 16 bits.
void set_last_error(uint32_t code) {
  t_last.set = true;
  t_last.code = code;
  t_last.text.clear();
}

bool last_error(uint32_t* code, std::string* text, std::string* provider) {
  if (!t_last.set) return false;
  if (code) *code = t_last.code;
  if (text) *text = t_last.text;
  if (provider) *provider = "LDAP Provider";
  return true;
}

// The bind password is sealed with a key derived from the deployment secret:
// "password_sealed=" and the hexadecimal of a 12-byte nonce, the AES-256-GCM
// ciphertext and its 16-byte tag. A file of an older engine holds it in clear
// ("password="); the first read seals it.
namespace {

// Part of the key derivation: passwords sealed under one label cannot be opened under another, so
// changing this text makes existing files unreadable.
constexpr const char* identity_key_label = "haengine directory identity";
constexpr size_t identity_nonce_size = 12, identity_tag_size = 16;
constexpr size_t identity_max_password = 4096;

// Derives the key when constructed and wipes it when destroyed. bytes must stay declared before
// ok, since members are initialised in that order and ok's initialiser fills bytes.
struct identity_key_s {
  unsigned char bytes[32] = {};
  bool ok = plat::derive_deploy_key(identity_key_label, bytes, sizeof bytes);
  ~identity_key_s() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Encrypts or decrypts in one function. The 12-byte nonce is GCM's default length, so no call is
// needed to set it. tag is written when sealing and read when opening.
bool gcm(bool seal, const unsigned char* key, const unsigned char* nonce, const std::string& in, std::string* out,
         unsigned char* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  out->assign(in.size(), '\0');
  int n = 0, last = 0;
  // Empty input skips the update call, so an empty password still gets a valid tag over no data.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce, seal ? 1 : 0) == 1 &&
            (in.empty() || EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out->data()), &n,
                                            reinterpret_cast<const unsigned char*>(in.data()),
                                            static_cast<int>(in.size())) == 1);
  // The expected tag has to be set before the final call, which compares it and fails when key,
  // nonce or ciphertext do not match. When sealing, the tag exists only after the final call.
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, identity_tag_size, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out->data()) + n, &last) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, identity_tag_size, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // On decryption the update has already written plaintext that the tag did not confirm, so it
    // is wiped and not handed out.
    OPENSSL_cleanse(out->data(), out->size());
    out->clear();
  }
  return ok;
}

bool seal_password(std::string_view password, std::string* sealed) {
  identity_key_s key;
  // The nonce is drawn anew each time because the key is the same for each seal. Sealing one
  // password twice therefore gives different texts.
  unsigned char nonce[identity_nonce_size], tag[identity_tag_size];
  if (!key.ok || password.size() > identity_max_password || RAND_bytes(nonce, sizeof nonce) != 1) return false;
  std::string cipher;
  if (!gcm(true, key.bytes, nonce, std::string(password), &cipher, tag)) return false;
  *sealed = plat::hex_of(std::string(reinterpret_cast<char*>(nonce), sizeof nonce) + cipher +
                   std::string(reinterpret_cast<char*>(tag), sizeof tag));
  return true;
}

bool unseal_password(const std::string& sealed, std::string* password) {
  std::string bytes;
  // The length limit is checked before anything is decoded: 2 * (12 + 4096 + 16) = 8248 digits.
  // The lower limit of 28 bytes keeps the subtractions below from wrapping.
  if (sealed.size() > 2 * (identity_nonce_size + identity_max_password + identity_tag_size) ||
      !plat::bytes_of_hex(sealed, &bytes) || bytes.size() < identity_nonce_size + identity_tag_size)
    return false;
  identity_key_s key;
  if (!key.ok) return false;
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes.data());
  unsigned char tag[identity_tag_size];
  memcpy(tag, bytes.data() + bytes.size() - identity_tag_size, identity_tag_size);
  // The ciphertext lies between nonce and tag. A 10-byte password is stored as 12 + 10 + 16 = 38
  // bytes, and substr(12, 10) takes it out.
  const std::string cipher = bytes.substr(identity_nonce_size, bytes.size() - identity_nonce_size - identity_tag_size);
  return gcm(false, key.bytes, nonce, cipher, password, tag);
}

}  // namespace

// A value whose line is absent is not assigned, so callers pass in empty strings, as connect_here
// does.
void host_identity(std::string* dn, std::string* password) {
  bool exists = false;
  std::string text = read_text(host_path("security/directory_identity.conf"), &exists);
  std::istringstream in(text);
  std::string line, clear;
  bool in_clear = false;
  while (std::getline(in, line)) {
    if (line.rfind("bind_dn=", 0) == 0) {
      *dn = line.substr(8);
    } else if (line.rfind("password_sealed=", 0) == 0) {
      // A file another deployment sealed, or one changed by hand, gives no password.
      if (!unseal_password(line.substr(16), password)) password->clear();
    } else if (line.rfind("password=", 0) == 0) {
      // Only remembered here and applied after the loop. A clear password therefore wins over a
      // sealed one wherever the two lines stand, and bind_dn is known before the file is
      // rewritten.
      clear = line.substr(9);
      in_clear = true;
    }
    OPENSSL_cleanse(line.data(), line.size());
  }
  // The buffers that held the file's text are wiped because they may contain the password in
  // clear.
  OPENSSL_cleanse(text.data(), text.size());
  if (!in_clear) return;
  *password = clear;
  // The old clear form is rewritten sealed; it stays as it was if that fails.
  set_host_identity(*dn, clear);
  OPENSSL_cleanse(clear.data(), clear.size());
}

bool set_host_identity(std::string_view bind_dn, std::string_view password) {
  const std::string dir = host_path("security");
  if (!make_dirs(dir)) return false;
  ::chmod(dir.c_str(), 0700);
  std::string sealed;
  // Sealing comes before any write to the file, so without a deployment secret the existing file
  // stays as it was.
  if (!seal_password(password, &sealed)) return false;
  std::string text = "bind_dn=" + std::string(bind_dn) + "\npassword_sealed=" + sealed + "\n";
  const bool ok = plat::write_file_atomic(dir + "/directory_identity.conf", text, 0600);
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

object_c::~object_c() = default;

// Takes the DN up to its first unescaped comma: "CN=Smith\, John,OU=x" gives "CN=Smith\, John".
// The escapes stay in the result.
std::string object_c::name() const {
  if (_root_dse || _dn.empty()) return {};
  size_t i = 0;
  for (; i < _dn.size(); ++i) {
    if (_dn[i] == '\\') ++i;
    else if (_dn[i] == ',') break;
  }
  return _dn.substr(0, i);
}

std::string object_c::parent() const {
  size_t i = 0;
  for (; i < _dn.size(); ++i) {
    if (_dn[i] == '\\') ++i;
    else if (_dn[i] == ',') break;
  }
  // A DN with a single component has no parent, so only the prefix is left.
  return _prefix + (i < _dn.size() ? _dn.substr(i + 1) : std::string());
}

std::string object_c::object_class() {
  // Siblings are made without being read, so this may be the first request for the object. A
  // failed read is not reported here and leaves the result empty.
  if (!_loaded && !_is_new && !_gc_root) _load(nullptr);
  for (const auto& c : _cache)
    if (iequal(c.first, "objectClass") && !c.second.empty()) return c.second.back();
  return _new_class;
}

// Returns a pointer into _cache, which any later insertion can invalidate. Callers look the name
// up again or finish with the pointer before they add entries.
values_t* object_c::_cached(std::string_view name) {
  for (auto& c : _cache)
    if (iequal(c.first, name)) return &c.second;
  return nullptr;
}

// With only null the whole object is read again; otherwise just the named attributes are merged
// into the cache.
hresult_t object_c::_load(const std::vector<std::string>* only) {
  if (_gc_root) return S_OK;
  if (_is_new) return fail_with(from_win32(8240), "The object has not been created yet.");
  std::vector<row_s> rows;
  std::vector<std::string> attrs;
  if (only) attrs = *only;
  else if (_root_dse) attrs = {"*", "+"};
  else attrs = {"*"};
  hresult_t hr = search_raw(*_conn, _dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, &rows);
  if (hr < 0) return hr;
  if (rows.empty()) return fail_with(HR_DS_NO_SUCH_OBJECT, "No such object.");
  // A full read replaces the cache and drops staged changes, so calling get_info between put and
  // set_info discards the put. A partial read keeps both.
  if (!only) {
    _cache.clear();
    _mods.clear();
  }
  for (auto& c : rows[0].columns) {
    if (values_t* v = _cached(c.first)) *v = std::move(c.second);
    else _cache.emplace_back(std::move(c.first), std::move(c.second));
  }
  if (!_root_dse && !_cached("distinguishedName")) _cache.emplace_back("distinguishedName", values_t{_dn});
  // Set after a partial read too. From then on get does not load by itself, and names that were
  // not asked for are reported as not found.
  _loaded = true;
  return S_OK;
}

hresult_t object_c::get_info() { return _load(nullptr); }

hresult_t object_c::get_info_ex(const std::vector<std::string>& names) {
  std::vector<std::string> plain;
  bool token = false;
  for (const auto& n : names) {
    // The token is computed below and so is not requested from the server. objectSid is requested
    // in its place and also ends up in the cache.
    if (iequal(n, "primaryGroupToken")) token = true;
    else plain.push_back(n);
  }
  if (token) plain.push_back("objectSid");
  hresult_t hr = _load(&plain);
  if (hr < 0 || !token) return hr;
  // The token of a group is the relative identifier of its SID.
  const values_t* sid = _cached("objectSid");
  // The shortest SID with a relative identifier is 12 bytes: 8 of header and 4 for a single
  // sub-authority.
  if (!sid || sid->empty() || sid->front().size() < 12) return fail_with(E_ADS_PROPERTY_NOT_FOUND, "No SID.");
  const std::string& s = sid->front();
  const size_t o = s.size() - 4;
  // The identifier is the SID's last four bytes, low byte first: 50 04 00 00 is 0x450, so the
  // token is "1104". It is read before the insertion below, which may move what sid points to.
  const uint32_t rid = le_n::get32(reinterpret_cast<const unsigned char*>(s.data() + o));
  if (values_t* v = _cached("primaryGroupToken")) *v = {std::to_string(rid)};
  else _cache.emplace_back("primaryGroupToken", values_t{std::to_string(rid)});
  return S_OK;
}

hresult_t object_c::get(std::string_view name, values_t* values) {
  // A new object has nothing on the server to load, so its reads see only what create and put
  // placed in the cache.
  if (!_loaded && !_is_new) {
    hresult_t hr = _load(nullptr);
    if (hr < 0) return hr;
  }
  const values_t* v = _cached(name);
  // An attribute emptied by put_ex stays in the cache without values and is reported just like a
  // missing one.
  if (!v || v->empty()) return fail_with(E_ADS_PROPERTY_NOT_FOUND, "The property was not found in the cache.");
  *values = *v;
  return S_OK;
}

namespace {

// "type;Range=first-last": the type and the bounds (last UINT64_MAX for "*").
bool parse_ranged_name(std::string_view name, std::string* type, uint64_t* first, uint64_t* last, bool* ranged) {
  const size_t semi = name.find(';');
  *type = std::string(name.substr(0, semi));
  *ranged = semi != std::string_view::npos;
  // Only the type is checked here. Range is the one option accepted, so "member;binary" is refused
  // below.
  if (!ads_attribute_description(*type)) return false;
  if (!*ranged) return true;
  std::string_view option = name.substr(semi + 1);
  if (!istarts(option, "range=")) return false;
  option.remove_prefix(6);
  const auto number = [](std::string_view text, uint64_t* out) {
    // 18 digits stay below 10^18, which fits in 64 bits, so the sum below cannot overflow.
    if (text.empty() || text.size() > 18) return false;
    uint64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
  };
  const size_t dash = option.find('-');
  if (dash == std::string_view::npos || !number(option.substr(0, dash), first)) return false;
  const std::string_view high = option.substr(dash + 1);
  if (high == "*") *last = UINT64_MAX;
  else if (!number(high, last) || *last < *first) return false;
  return true;
}

}  // namespace

hresult_t object_c::get_object_attributes(const std::vector<std::string>& names,
                                          std::vector<std::pair<std::string, values_t>>* out) {
  out->clear();
  // These kinds have no directory entry of their own to read. The cache plays no part in this
  // method, so staged changes do not show in its result.
  if (_is_new || _gc_root || _root_dse) return fail_with(E_INVALIDARG, "The object cannot be read this way.");
  struct asked_s {
    std::string type;
    uint64_t first = 0, last = 0;
    bool ranged = false;
  };
  std::vector<asked_s> asked;
  std::vector<std::string> types;
  for (const auto& n : names) {
    asked_s a;
    if (!parse_ranged_name(n, &a.type, &a.first, &a.last, &a.ranged))
      return fail_with(E_INVALIDARG, "The attribute name is not valid.");
    // Each type is requested once even when several slices of it are asked for. asked keeps each
    // slice in the caller's order.
    if (std::none_of(types.begin(), types.end(), [&](const std::string& t) { return iequal(t, a.type); }))
      types.push_back(a.type);
    asked.push_back(std::move(a));
  }
  if (asked.empty()) return S_OK;
  std::vector<row_s> rows;
  hresult_t hr = search_raw(*_conn, _dn, LDAP_SCOPE_BASE, "(objectClass=*)", types, &rows);
  if (hr < 0) return hr;
  if (rows.empty()) return fail_with(HR_DS_NO_SUCH_OBJECT, "No such object.");
  for (const asked_s& a : asked) {
    const values_t* v = rows[0].column(a.type);
    if (!v || v->empty()) continue;
    if (!a.ranged) {
      out->emplace_back(a.type, *v);
      continue;
    }
    const uint64_t n = v->size();
    if (a.first >= n) return fail_with(from_win32(0x2020), "The range begins beyond the attribute's values.");
    // Brings the end down to the last value, which also resolves "*". With 5 values,
    // "member;Range=0-2" ends at 2 and answers "member;range=0-2", while "3-9" ends at 4 and
    // answers "member;range=3-*".
    const uint64_t end = std::min(a.last, n - 1);
    std::string answered = a.type + ";range=" + std::to_string(a.first) + "-";
    answered += end == n - 1 ? std::string("*") : std::to_string(end);
    out->emplace_back(std::move(answered), values_t(v->begin() + static_cast<ptrdiff_t>(a.first),
                                                     v->begin() + static_cast<ptrdiff_t>(end + 1)));
  }
  return S_OK;
}

hresult_t object_c::put(std::string_view name, const values_t& values) {
  return put_ex(ADS_PROPERTY_UPDATE, name, values);
}

hresult_t object_c::put_ex(int control, std::string_view name, const values_t& values) {
  // All checks come before the first change, so a refused call leaves both the cache and the
  // staged list as they were.
  if (!ads_attribute_description(name) || control < ADS_PROPERTY_CLEAR || control > ADS_PROPERTY_DELETE)
    return fail_with(E_INVALIDARG, "The attribute name is not valid.");
  // Text attributes hold UTF-16 on the directory's side: bytes that are no
  // text would be changed on the way, so they are refused before staging.
  if (!is_binary(name))
    for (const auto& x : values)
      if (!ads_text_value(x)) return fail_with(E_ADS_CANT_CONVERT_DATATYPE, "The value is not text.");
  values_t* v = _cached(name);
  if (!v) {
    _cache.emplace_back(std::string(name), values_t{});
    // Taken anew from the cache because the insertion may have moved its entries.
    v = &_cache.back().second;
  }
  switch (control) {
    case ADS_PROPERTY_CLEAR: v->clear(); break;
    case ADS_PROPERTY_UPDATE: *v = values; break;
    case ADS_PROPERTY_APPEND:
      for (const auto& x : values) v->push_back(x);
      break;
    case ADS_PROPERTY_DELETE:
      // Each given value removes at most one cached value. Text is matched without regard to case,
      // binary values byte for byte.
      for (const auto& x : values) {
        auto it = std::find_if(v->begin(), v->end(), [&](const std::string& y) {
          return is_binary(name) ? x == y : iequal(x, y);
        });
        if (it != v->end()) v->erase(it);
      }
      break;
  }
  // The cache already shows the change; this entry is what set_info will send. Entries keep their
  // order, so several changes to one attribute are applied in the order they were made.
  _mods.push_back({control, std::string(name), values});
  return S_OK;
}

// Sends the staged changes as one add or modify request. After a failure the staged list is kept,
// so the call can be repeated, for instance after a busy answer.
hresult_t object_c::set_info() {
  ++g_commits;
  // A failed exchange reloads n, so concurrent commits each use up one busy answer and the counter
  // cannot fall below zero.
  for (unsigned n = g_busy_commits.load(); n > 0;)
    if (g_busy_commits.compare_exchange_weak(n, n - 1)) return fail_with(HR_DS_BUSY, "The server is busy.");
  if (_root_dse || _gc_root) return E_INVALIDARG;
  std::vector<std::unique_ptr<LDAPMod>> mods;
  std::vector<std::vector<berval>> vals;
  std::vector<std::vector<berval*>> ptrs;
  // The request points into these until it is sent.
  std::deque<std::string> names;
  // A deque does not move its elements as it grows. In a vector the strings would move, and a
  // short one holds its characters inside itself, so the request's pointers would dangle.
  std::deque<values_t> owned;
  auto add_mod = [&](int op, const std::string& name, const values_t& values) {
    names.push_back(name);
    owned.push_back(values);
    vals.emplace_back();
    for (const auto& x : owned.back())
      vals.back().push_back(berval{static_cast<ber_len_t>(x.size()), const_cast<char*>(x.data())});
    auto m = std::make_unique<LDAPMod>();
    m->mod_op = op | LDAP_MOD_BVALUES;
    m->mod_type = const_cast<char*>(names.back().c_str());
    mods.push_back(std::move(m));
  };
  std::string guid, sid;
  const values_t objclass_new = _is_new ? values_t{"top", _new_class} : values_t{};
  int rc;
  if (_is_new) {
    // The server does not make these; the directory does.
    guid = random_bytes(16);
    add_mod(LDAP_MOD_ADD, "objectClass", objclass_new);
    static const std::string guid_name = "objectGUID", sid_name = "objectSid", cat_name = "objectCategory";
    add_mod(LDAP_MOD_ADD, guid_name, values_t{guid});
    const bool principal = iequal(_new_class, "user") || iequal(_new_class, "computer") || iequal(_new_class, "group");
    std::string dom;
    // Accounts and groups get a SID unless the caller put one. Without a domain SID the object is
    // created without any.
    if (principal && !_cached("objectSid") && get_domain_sid(&dom)) {
      const std::string r = random_bytes(4);
      // Three random bytes are added to 1100, so identifiers run from 1100 to 16778315. The bytes
      // 00 01 02 give 1100 + 258 = 1358.
      const uint32_t rid = 1100 + (static_cast<uint32_t>(static_cast<uint8_t>(r[0])) << 16 |
                                   static_cast<uint8_t>(r[1]) << 8 | static_cast<uint8_t>(r[2]));
      sid = sid_append(dom, rid);
      add_mod(LDAP_MOD_ADD, sid_name, values_t{sid});
    }
    if (!_cached("objectCategory")) add_mod(LDAP_MOD_ADD, cat_name, values_t{_new_class});
    // Sends what create and put left in the cache, the naming attribute included. objectClass was
    // added above, and emptied attributes are left out because an add needs values.
    for (const auto& c : _cache)
      if (!c.second.empty() && !iequal(c.first, "objectClass")) add_mod(LDAP_MOD_ADD, c.first, c.second);
  } else {
    for (const auto& m : _mods) {
      int op = m.op == ADS_PROPERTY_APPEND ? LDAP_MOD_ADD
               : (m.op == ADS_PROPERTY_DELETE || m.op == ADS_PROPERTY_CLEAR) ? LDAP_MOD_DELETE
                                                                              : LDAP_MOD_REPLACE;
      // Skipped because an LDAP delete without values removes the whole attribute. That is what
      // CLEAR asks for, and it is sent that way on purpose below.
      if (m.op == ADS_PROPERTY_DELETE && m.values.empty()) continue;
      if (iequal(m.name, "nTSecurityDescriptor")) g_sd_mask = _security_mask;
      add_mod(op, m.name, m.op == ADS_PROPERTY_CLEAR ? values_t{} : m.values);
    }
    if (mods.empty()) return S_OK;
  }
  // A second pass, run once vals is complete, because pointers to its elements are taken here.
  // Growth of ptrs is harmless: its inner arrays keep their storage when the outer vector moves
  // them.
  for (size_t i = 0; i < mods.size(); ++i) {
    ptrs.emplace_back();
    for (auto& b : vals[i]) ptrs.back().push_back(&b);
    ptrs.back().push_back(nullptr);
    mods[i]->mod_bvalues = ptrs.back().data();
  }
  std::vector<LDAPMod*> list;
  for (auto& m : mods) list.push_back(m.get());
  list.push_back(nullptr);
  ++g_ops;
  if (_is_new) rc = ldap_add_ext_s(_conn->ld, _dn.c_str(), list.data(), nullptr, nullptr);
  else rc = ldap_modify_ext_s(_conn->ld, _dn.c_str(), list.data(), nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return ldap_fail(_conn->ld, rc);
  _mods.clear();
  if (_is_new) {
    _is_new = false;
    // Adds the generated values to the cache. _loaded stays as it was, so the first get after
    // creation reads the object back from the server.
    _cache.emplace_back("objectGUID", values_t{guid});
    if (!sid.empty()) _cache.emplace_back("objectSid", values_t{sid});
  }
  return S_OK;
}

hresult_t object_c::get_option(int option, std::string* value) const {
  if (option == ADS_OPTION_SERVERNAME) {
    if (!_conn) return E_FAIL;
    *value = _conn->dc.name;
    return S_OK;
  }
  if (option == ADS_OPTION_SECURITY_MASK) {
    *value = std::to_string(_security_mask);
    return S_OK;
  }
  return E_INVALIDARG;
}

hresult_t object_c::set_option(int option, uint32_t value) {
  if (option != ADS_OPTION_SECURITY_MASK) return E_INVALIDARG;
  _security_mask = value;
  return S_OK;
}

hresult_t object_c::delete_object() {
  if (_root_dse || _gc_root || _dn.empty()) return E_INVALIDARG;
  std::vector<row_s> rows;
  hresult_t hr = search_raw(*_conn, _dn, LDAP_SCOPE_SUBTREE, "(objectClass=*)", {"distinguishedName"}, &rows);
  if (hr < 0) return hr;
  // Leaves first.
  std::sort(rows.begin(), rows.end(), [](const row_s& a, const row_s& b) { return a.dn.size() > b.dn.size(); });
  for (const auto& r : rows) {
    ++g_ops;
    int rc = ldap_delete_ext_s(_conn->ld, r.dn.c_str(), nullptr, nullptr);
    // The deletes are separate requests. A failure part way through leaves the entries before it
    // deleted and the rest in place.
    if (rc != LDAP_SUCCESS) return ldap_fail(_conn->ld, rc);
  }
  return S_OK;
}

hresult_t object_c::delete_child(std::string_view rdn) {
  if (rdn.empty()) return E_INVALIDARG;
  // rdn goes into the DN as it stands, so special characters in its value have to be escaped
  // already.
  const std::string dn = std::string(rdn) + "," + _dn;
  ++g_ops;
  int rc = ldap_delete_ext_s(_conn->ld, dn.c_str(), nullptr, nullptr);
  return rc == LDAP_SUCCESS ? S_OK : ldap_fail(_conn->ld, rc);
}

hresult_t object_c::move_here(std::string_view dn, std::string_view rdn, object_t* moved) {
  if (dn.empty() || rdn.find('=') == std::string_view::npos || _root_dse || _gc_root || _dn.empty())
    return E_INVALIDARG;
  ++g_ops;
  const std::string from(dn), to(rdn);
  // The 1 makes the server drop the old naming value, so the moved entry is not left with both
  // names.
  int rc = ldap_rename_s(_conn->ld, from.c_str(), to.c_str(), _dn.c_str(), 1, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return ldap_fail(_conn->ld, rc);
  if (moved) *moved = _sibling(to + "," + _dn);
  return S_OK;
}

// Makes an object on the same connection without asking the server; whether the entry exists shows
// at its first read.
object_t object_c::_sibling(const std::string& dn) const {
  object_t o(new object_c());
  o->_conn = _conn;
  o->_prefix = _prefix;
  o->_dn = dn;
  std::string esc;
  for (char ch : dn) {
    // Undone by parse_path: "CN=a/b" is written "CN=a\/b", so the path can be opened again without
    // the slash being taken for the end of a server name.
    if (ch == '/') esc += '\\';
    esc += ch;
  }
  o->_path = _prefix + esc;
  return o;
}

hresult_t object_c::create(std::string_view object_class, std::string_view rdn, object_t* child) {
  if (object_class.empty() || rdn.find('=') == std::string_view::npos || _root_dse || _gc_root) return E_INVALIDARG;
  // The naming attribute holds the RDN's value unescaped ("CN=Smith\, John" is
  // cn "Smith, John"); one attribute of one RDN only.
  const std::string text(rdn);
  LDAPDN parsed = nullptr;
  // ldap_str2dn reads a C string and would stop at a NUL, leaving the rest unchecked, so such
  // names are refused first.
  if (text.find('\0') != std::string::npos || ldap_str2dn(text.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS)
    return E_INVALIDARG;
  // Both levels are null-terminated arrays. "CN=a,OU=b" fails on parsed[1], and "CN=a+SN=b" fails
  // on parsed[0][1].
  const bool single = parsed && parsed[0] && !parsed[1] && parsed[0][0] && !parsed[0][1];
  std::string name, value;
  if (single) {
    name.assign(parsed[0][0]->la_attr.bv_val, parsed[0][0]->la_attr.bv_len);
    value.assign(parsed[0][0]->la_value.bv_val, parsed[0][0]->la_value.bv_len);
  }
  ldap_dnfree(parsed);
  if (!single || name.empty()) return E_INVALIDARG;
  object_t o = _sibling(text + "," + _dn);
  // Nothing is sent yet. The flag makes set_info use an add instead of a modify and keeps _load
  // from asking for an entry that does not exist.
  o->_is_new = true;
  o->_new_class = std::string(object_class);
  o->_cache.emplace_back(std::move(name), values_t{std::move(value)});
  *child = std::move(o);
  return S_OK;
}

hresult_t object_c::children(std::vector<object_t>* out) {
  if (!_gc_root) return E_NOINTERFACE;
  domain_config_s c;
  if (!get_domain_config(&c)) return E_FAIL;
  object_t o;
  // Gives a single object, the forest root's domain on the remembered controller, bound with the
  // host's identity.
  hresult_t hr = open_object("GC://" + _conn->dc.name + "/" + dn_of_dns_domain(c.forest_root), nullptr, nullptr,
                             ADS_SECURE_AUTHENTICATION, &o);
  if (hr < 0) return hr;
  out->push_back(std::move(o));
  return S_OK;
}

hresult_t object_c::members(std::vector<object_t>* out) {
  values_t member;
  hresult_t hr = get("member", &member);
  // A group without members counts as success and adds nothing to out.
  if (hr == E_ADS_PROPERTY_NOT_FOUND) return S_OK;
  if (hr < 0) return hr;
  // Members are not read here, so a DN that no longer exists shows only when that member is used.
  for (const auto& dn : member) out->push_back(_sibling(dn));
  return S_OK;
}

hresult_t object_c::search(std::string_view filter, const std::vector<std::string>& attributes,
                           std::vector<row_s>* rows) {
  if (_root_dse || _gc_root) return E_NOINTERFACE;
  if (g_busy_searches.load() > 0) {
    std::lock_guard<std::mutex> g(g_busy_search_lock);
    // Checked again under the lock, since another search may have used up the last busy answer.
    // With n 1 and skip 1 the first matching search runs, the second is busy and the third runs.
    if (g_busy_searches > 0 && filter.find(g_busy_search_filter) != std::string_view::npos) {
      if (g_busy_search_skip > 0) {
        --g_busy_search_skip;
      } else {
        --g_busy_searches;
        return fail_with(HR_DS_BUSY, "The server is busy.");
      }
    }
  }
  return search_raw(*_conn, _dn, LDAP_SCOPE_SUBTREE, std::string(filter), attributes, rows);
}

hresult_t object_c::search_page(std::string_view filter, const std::vector<std::string>& attributes,
                                uint32_t page_size, std::string* cookie, std::vector<row_s>* rows) {
  if (_root_dse || _gc_root) return E_NOINTERFACE;
  if (!cookie || !rows) return E_INVALIDARG;
  // Passing the cookie is what makes search_raw attach the paging control. A caller starts with an
  // empty cookie and repeats until it comes back empty. The busy switch of search does not apply
  // here.
  return search_raw(*_conn, _dn, LDAP_SCOPE_SUBTREE, std::string(filter), attributes, rows, page_size, cookie);
}

// ---- domain-controller calls -------------------------------------------------------

namespace {
std::mutex g_sync_lock;
std::condition_variable g_sync_cv;
bool g_sync_hold = false;
std::vector<std::string> g_sync_requests;
}  // namespace

uint32_t get_dc_name(const char* domain, uint32_t flags, std::string* name, std::string* address) {
  domain_config_s c;
  if (!get_domain_config(&c)) return 1355;
  std::string dns = domain && *domain ? std::string(domain) : c.dns_domain;
  // A short domain name is replaced by the DNS name, because controllers are matched by DNS
  // domain.
  if (iequal(dns, c.domain)) dns = c.dns_domain;
  for (const auto& dc : c.dcs) {
    if (!iequal(dc.dns_domain, dns)) continue;
    // The one flag that changes the answer. If the domain has no writable controller, the result
    // is the same as for an unknown domain.
    if ((flags & DS_WRITABLE_REQUIRED) && !dc.writable) continue;
    if (name) *name = "\\\\" + dc.name;
    if (address) *address = "\\\\" + dc.address;
    return 0;
  }
  return plat::ERROR_NO_SUCH_DOMAIN;
}

uint32_t get_join_information(std::string* name, uint32_t* status) {
  domain_config_s c;
  if (!get_domain_config(&c)) return 13;
  if (status) *status = c.joined ? 3 : 2;
  if (name) *name = c.joined ? c.domain : "WORKGROUP";
  return 0;
}

uint32_t ds_bind(const char* server) {
  if (!server) return 0;
  std::string s(server);
  while (!s.empty() && s[0] == '\\') s.erase(0, 1);
  domain_controller_s dc;
  const size_t dot = s.find('.');
  // Tries the full name first and then its first label, so "dc1.other" still finds a controller
  // named dc1. Only the configuration is consulted; no connection is made.
  if (resolve_server(s, false, &dc) || (dot != std::string::npos && resolve_server(s.substr(0, dot), false, &dc)))
    return 0;
  return 1722;  // RPC_S_SERVER_UNAVAILABLE
}

uint32_t replica_sync_all(const char* server, const char* context, uint32_t options, sync_update_fn_t callback,
                          void* data) {
  const std::string srv = server ? server : "", ctx = context ? context : "";
  {
    std::unique_lock<std::mutex> g(g_sync_lock);
    // Waits while a test holds replication. The request is recorded only after the release, so
    // sync_requests does not show it before that.
    g_sync_cv.wait(g, [] { return !g_sync_hold; });
    g_sync_requests.push_back(srv + "|" + ctx + "|" + std::to_string(options));
  }
  // The lock is released by now, so a callback may itself use the request list without deadlock.
  if (callback) {
    sync_update_s u;
    u.event = 1;
    callback(data, u);
    u.event = 2;
    u.source = srv;
    u.destination = srv;
    u.context = ctx;
    callback(data, u);
    u.event = 3;
    callback(data, u);
  }
  return 0;
}

// Accepts only DC components: "DC=corp,DC=example" gives "corp.example/", while a DN with a CN or
// OU part is refused. *canonical is set only on success.
bool translate_dn_to_canonical(const std::string& dn, std::string* canonical) {
  std::string out;
  size_t p = 0;
  while (p < dn.size()) {
    size_t e = dn.find(',', p);
    if (e == std::string::npos) e = dn.size();
    std::string part = dn.substr(p, e - p);
    while (!part.empty() && part[0] == ' ') part.erase(0, 1);
    if (!istarts(part, "DC=") || part.size() == 3) return false;
    if (!out.empty()) out += ".";
    out += part.substr(3);
    p = e + 1;
  }
  if (out.empty()) return false;
  *canonical = out + "/";
  return true;
}

bool translate_upn_to_sam(const std::string& upn, std::string* sam) {
  const size_t at = upn.find('@');
  if (at == std::string::npos || at == 0) return false;
  domain_config_s c;
  // Needs a joined host, since the lookup runs against the host's own domain whatever suffix the
  // name carries.
  if (!get_domain_config(&c) || !c.joined) return false;
  object_t nc;
  if (open_object("LDAP://" + dn_of_dns_domain(c.dns_domain), nullptr, nullptr, ADS_SECURE_AUTHENTICATION, &nc) < 0)
    return false;
  std::vector<row_s> rows;
  // Exactly one entry must match; an ambiguous name is not translated.
  if (nc->search("(userPrincipalName=" + escape_filter_value(upn) + ")", {"sAMAccountName"}, &rows) < 0 ||
      rows.size() != 1)
    return false;
  const values_t* v = rows[0].column("sAMAccountName");
  if (!v || v->empty()) return false;
  *sam = c.domain + "\\" + v->front();
  return true;
}

namespace test {
std::vector<std::string> sync_requests() {
  std::lock_guard<std::mutex> g(g_sync_lock);
  return g_sync_requests;
}
void clear_sync_requests() {
  std::lock_guard<std::mutex> g(g_sync_lock);
  g_sync_requests.clear();
}
void hold_replication(bool hold) {
  {
    std::lock_guard<std::mutex> g(g_sync_lock);
    g_sync_hold = hold;
  }
  // Wakes every waiter, each of which checks the flag again. Setting the hold also notifies, which
  // changes nothing because the flag keeps them waiting.
  g_sync_cv.notify_all();
}
void set_busy_commits(unsigned n) { g_busy_commits = n; }
void set_operation_timeout_ms(uint32_t ms) { g_operation_timeout_ms = ms; }
void set_busy_searches(unsigned n, std::string_view filter_part, unsigned skip) {
  std::lock_guard<std::mutex> g(g_busy_search_lock);
  g_busy_search_filter = filter_part;
  g_busy_search_skip = skip;
  // The count is set under the lock together with its filter and skip. A search that sees it
  // non-zero takes the same lock and so reads all three as one set.
  g_busy_searches = n;
}
uint64_t commit_calls() { return g_commits; }
uint64_t operation_count() { return g_ops; }
// Resets only the counts and the recorded mask. Pending busy answers, the timeout and the last
// path stay.
void reset_counters() {
  g_commits = 0;
  g_ops = 0;
  g_sd_mask = 0;
}
std::string last_open_path() {
  std::lock_guard<std::mutex> g(g_path_lock);
  return g_last_path;
}
uint32_t last_descriptor_write_mask() { return g_sd_mask; }
}  // namespace test

}  // namespace plat::ads
