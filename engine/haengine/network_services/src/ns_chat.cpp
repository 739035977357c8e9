/*
 * Adds, replaces, deletes and looks up A, PTR and CNAME records on a DNS server. Updates have two
 * ways, the DnsModifyRecordsInSet_W call and _proc_record_use_Bind; the key file and credentials
 * set beforehand decide which goes first, and the other is tried when that one fails. Queries use
 * DnsQuery_W alone. Methods that return an int use 0 for success, negative values for failures of
 * the class itself and positive ones for system or DNS errors, and get_error_text turns such a
 * code into words.
 */
#include "network_services/ns_chat.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/utl_n.h"

namespace {

std::string ip_text(uint32_t address) {
  char buf[utl_n::ip_text_size];
  return utl_n::ip_to_string(address, buf);
}

// Null and "" are treated alike for the text arguments checked through this.
bool empty(const char* s) { return !s || !*s; }

// Frees a record chain built here (not one of DnsQuery_W's).
void free_chain(plat::dns_record_s* r) {
  while (r) {
    plat::dns_record_s* next = r->next;
    delete r;
    r = next;
  }
}

}  // namespace

// A constructor has no result to return, so an invalid address is only traced and _server keeps
// its default. An empty one is accepted silently.
ns_chat_c::ns_chat_c(const char* server) : _program_dir(plat::program_file_dir()) {
  if (empty(server)) return;
  if (!utl_n::is_valid_ip_string(server)) {
    ZKTR_ENTRY("ns_chat_c::ns_chat_c");
    ZKTR_PRINT(TR_ERROR, "Invalid DNS IP string %s \n", server);
    return;
  }
  _server = utl_n::string_to_ip(server);
}

ns_chat_c::ns_chat_c(uint32_t server) : _server(server), _program_dir(plat::program_file_dir()) {}

ns_chat_c::~ns_chat_c() { plat::DnsReleaseContextHandle(_context); }

// Only stores the path. A key file without a credential context makes _proc_record_use_Bind the
// first way for updates; clearing it puts the Windows call first again.
int ns_chat_c::set_UNIX_api(const char* key_file) {
  _key_file = empty(key_file) ? "" : key_file;
  return 0;
}

// Replaces the credentials used for updates. User and password must be given together; leaving out
// both drops the old credentials and returns 0, while giving just one returns invalid_input. The
// old context is released first in each case, so after a failure there is none.
int ns_chat_c::set_WINDOWS_api(const char* user, const char* password) {
  ZKTR_ENTRY("ns_chat_c::set_WINDOWS_api");
  plat::DnsReleaseContextHandle(_context);
  // Cleared at once because the early returns below would otherwise leave a released handle for
  // the destructor to release again.
  _context = nullptr;
  const bool has_user = !empty(user), has_password = !empty(password);
  if (has_user != has_password) {
    ZKTR_PRINT(TR_ERROR, "Invalid Username(%s) or Password data\n", has_user ? user : "Empty");
    return invalid_input;
  }
  if (!has_user) return 0;
  // "domain\user" and "domain/user" name a domain; any other text is the user
  // alone, with no domain (not a made-up one).
  std::string copy = user;
  std::replace(copy.begin(), copy.end(), '\\', '/');
  std::vector<std::string> parts;
  // For "corp/bob" the loop takes "corp" at 0, goes on at 5, takes "bob" and ends at 9. Empty
  // pieces are dropped, so a leading or doubled separator adds no part.
  for (size_t p = 0; p <= copy.size();) {
    const size_t e = std::min(copy.find('/', p), copy.size());
    if (e > p) parts.push_back(copy.substr(p, e - p));
    p = e + 1;
  }
  plat::auth_identity_s id;
  if (parts.size() == 2) {
    id.domain = plat::utf8_to_utf16(parts[0]);
    id.user = plat::utf8_to_utf16(parts[1]);
  } else {
    // The caller's text is used here unchanged, not the copy with its separators replaced. Names
    // with one part or with three and more come this way.
    id.user = plat::utf8_to_utf16(user);
  }
  id.password = plat::utf8_to_utf16(password);
  const uint32_t e = plat::DnsAcquireContextHandle_W(plat::DNS_CONTEXT_UNICODE, &id, &_context);
  // The password is overwritten as soon as the context has been requested, whether that worked or
  // not, so this copy does not linger in freed memory.
  std::fill(id.password.begin(), id.password.end(), u'\0');
  if (e) {
    _context = nullptr;
    ZKTR_PRINT(TR_ERROR, "DnsAcquireContextHandle_W failed for user %s, error %u\n", user, e);
  }
  return int(e);
}

std::string ns_chat_c::_server_text() const { return ip_text(_server); }

// Gives the server list for the DNS calls, or null when no server is set, which leaves the choice
// to the system's own settings. The list is a member that is refilled by each call, so callers
// must neither free nor keep it.
plat::ip4_array_s* ns_chat_c::_servers() {
  if (!_server) return nullptr;
  _server_array.addresses = {_server};
  return &_server_array;
}

// Checks the input shared by the update methods. With null addresses only the host is checked;
// otherwise the list must not be empty, and repeats are removed in place while the first order is
// kept, so {1,2,1} becomes {1,2}. If text is given, it receives the remaining addresses separated
// by commas for the trace.
bool ns_chat_c::_check_input(const char* host, std::vector<uint32_t>* addresses, utl_stream_c* text) {
  ZKTR_ENTRY("ns_chat_c::_check_input");
  if (empty(host)) {
    ZKTR_PRINT(TR_ERROR, "Empty Host name\n");
    return false;
  }
  if (!addresses) return true;
  if (addresses->empty()) {
    ZKTR_PRINT(TR_ERROR, "Empty list of IP addresses\n");
    return false;
  }
  std::vector<uint32_t> once;
  for (uint32_t a : *addresses) {
    if (std::find(once.begin(), once.end(), a) != once.end()) continue;
    once.push_back(a);
    if (text) {
      if (text->is_not_empty()) *text << ", ";
      *text << ip_text(a).c_str();
    }
  }
  *addresses = std::move(once);
  return true;
}

// Checks and converts a single address, then hands it over as a list of one; naming the vector
// type selects the overload below.
int ns_chat_c::proc_A_rec(const char* host, const char* address, uint32_t ttl) {
  ZKTR_ENTRY("ns_chat_c::proc_A_rec");
  if (!_check_input(host, nullptr, nullptr)) return invalid_input;
  if (empty(address) || !utl_n::is_valid_ip_string(address)) {
    ZKTR_PRINT(TR_ERROR, "Invalid Host IP string %s \n", address ? address : "Empty");
    return invalid_input;
  }
  return proc_A_rec(host, std::vector<uint32_t>{utl_n::string_to_ip(address)}, ttl);
}

// Adds addresses to the host and removes none. The list is taken by value because _check_input
// drops repeats from it.
int ns_chat_c::proc_A_rec(const char* host, std::vector<uint32_t> addresses, uint32_t ttl) {
  ZKTR_ENTRY("ns_chat_c::proc_A_rec");
  utl_stream_c text;
  if (!_check_input(host, &addresses, &text)) return invalid_input;
  ZKTR_PRINT(TR_DEBUG, "DNS server %s: is %s addresses %s for hostname %s\n", _server_text().c_str(), "adding",
             text.c_str(), host);
  return _proc_A_or_PTR_rec(host, addresses, {}, ttl, true);
}

int ns_chat_c::replace_A_rec(const char* host, std::vector<uint32_t> addresses, uint32_t ttl) {
  ZKTR_ENTRY("ns_chat_c::replace_A_rec");
  utl_stream_c text;
  if (!_check_input(host, &addresses, &text)) return invalid_input;
  address_list_t current;
  const int q = query_A_rec(host, &current);
  if (q || current.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to query host %s for A records\n", host);
    // A query for an unknown name returns 0 with an empty list, so that case is turned into a name
    // error here; otherwise the caller would take it for success.
    return q ? q : int(plat::DNS_ERROR_RCODE_NAME_ERROR);
  }
  // An address both current and new stays: deleting it after adding it again
  // would remove it.
  std::vector<uint32_t> remove;
  for (const auto& c : current)
    if (std::find(addresses.begin(), addresses.end(), c.second) == addresses.end()) remove.push_back(c.second);
  ZKTR_PRINT(TR_DEBUG, "DNS server %s: is replacing %s with %s for hostname %s\n", _server_text().c_str(),
             "all addresses", text.c_str(), host);
  return _proc_A_or_PTR_rec(host, addresses, remove, ttl, true);
}

// Reads the host's current addresses and sends them again as additions with the new ttl. No
// address is removed, and a host without A records gives a name error.
int ns_chat_c::set_ttl_for_A_rec(const char* host, uint32_t ttl) {
  ZKTR_ENTRY("ns_chat_c::set_ttl_for_A_rec");
  if (!_check_input(host, nullptr, nullptr)) return invalid_input;
  std::vector<uint32_t> current;
  const int q = query_A_rec(host, &current);
  if (q || current.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to query host for A records\n");
    return q ? q : int(plat::DNS_ERROR_RCODE_NAME_ERROR);
  }
  return _proc_A_or_PTR_rec(host, current, {}, ttl, true);
}

// The same list goes to the add side or the remove side depending on the flag; the last argument,
// false, asks for PTR instead of A records.
int ns_chat_c::proc_PTR_rec(const char* host, std::vector<uint32_t> addresses, bool add, uint32_t ttl) {
  ZKTR_ENTRY("ns_chat_c::proc_PTR_rec");
  if (!_check_input(host, &addresses, nullptr)) return invalid_input;
  return add ? _proc_A_or_PTR_rec(host, addresses, {}, ttl, false) : _proc_A_or_PTR_rec(host, {}, addresses, ttl, false);
}

// Runs an update by one way and falls back to the other. The Windows call goes first when a
// credential context is set or no key file is given. If both fail, a script_failed or
// script_aborted code wins over the code of the Windows call, since get_error_text can add the
// script's own text for these two.
int ns_chat_c::_proc_A_or_PTR_rec(const char* host, const std::vector<uint32_t>& add,
                                  const std::vector<uint32_t>& remove, uint32_t ttl, bool a_records) {
  const bool api_first = _context || _key_file.empty();
  if (api_first) {
    int r = _proc_A_or_PTR_rec_use_Windows_API(host, add, remove, ttl, a_records);
    if (r != 0) {
      const int n = _proc_record_use_Bind(host, add, remove, nullptr, a_records, ttl);
      // Other failures here, such as nsupdate_not_found, say nothing about the update itself, so
      // the earlier error of the Windows call is kept.
      if (n == 0 || n == script_failed || n == script_aborted) r = n;
    }
    return r;
  }
  int r = _proc_record_use_Bind(host, add, remove, nullptr, a_records, ttl);
  if (r != 0) {
    const int w = _proc_A_or_PTR_rec_use_Windows_API(host, add, remove, ttl, a_records);
    // The mirror case: success always replaces the first error, but a script that ran and failed
    // keeps its code against a failure of the Windows call.
    if (w == 0 || (r != script_failed && r != script_aborted)) r = w;
  }
  return r;
}

// Adds or removes one alias, with the same choice of ways and of error codes as
// _proc_A_or_PTR_rec. The ttl is fixed at 30 by both ways.
int ns_chat_c::proc_CNAME_rec(const char* target, const char* alias, bool add) {
  ZKTR_ENTRY("ns_chat_c::proc_CNAME_rec");
  if (!_check_input(target, nullptr, nullptr)) return invalid_input;
  if (empty(alias)) {
    ZKTR_PRINT(TR_ERROR, "Empty CNAME string\n");
    return invalid_input;
  }
  const bool api_first = _context || _key_file.empty();
  if (api_first) {
    int r = _proc_CNAME_rec_use_Windows_API(target, alias, add);
    if (r != 0) {
      // The fifth argument carries add here, whereas _proc_A_or_PTR_rec passes a_records in that
      // place with a null alias. Keep the two uses apart when changing this call.
      const int n = _proc_record_use_Bind(target, {}, {}, alias, add, 30);
      if (n == 0 || n == script_failed || n == script_aborted) r = n;
    }
    return r;
  }
  int r = _proc_record_use_Bind(target, {}, {}, alias, add, 30);
  if (r != 0) {
    const int w = _proc_CNAME_rec_use_Windows_API(target, alias, add);
    if (w == 0 || (r != script_failed && r != script_aborted)) r = w;
  }
  return r;
}

// Sends the additions and removals in a single call, so replacing addresses needs no separate
// delete step. An error is traced and returned as it came.
int ns_chat_c::_proc_A_or_PTR_rec_use_Windows_API(const char* host, const std::vector<uint32_t>& add,
                                                  const std::vector<uint32_t>& remove, uint32_t ttl,
                                                  bool a_records) {
  ZKTR_ENTRY("ns_chat_c::_proc_A_or_PTR_rec_use_Windows_API");
  auto build = [&](const std::vector<uint32_t>& list) {
    plat::dns_record_s* head = nullptr;
    // Walking backwards and putting each record in front keeps the order of the list: 3, then
    // 2->3, then 1->2->3. An empty list gives a null chain.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      auto* r = new plat::dns_record_s();
      r->ttl = ttl;
      if (a_records) {
        r->name = host;
        r->type = plat::DNS_TYPE_A;
        r->address = *it;
      } else {
        // For a PTR record the roles are swapped: the reversed address is the record's name and
        // the host is what it points to.
        r->name = _create_reverse_IP_string(*it);
        r->type = plat::DNS_TYPE_PTR;
        r->target = host;
      }
      r->next = head;
      head = r;
    }
    return head;
  };
  plat::dns_record_s* adds = build(add);
  plat::dns_record_s* removes = build(remove);
  const uint32_t e = plat::DnsModifyRecordsInSet_W(adds, removes, plat::DNS_UPDATE_SECURITY_USE_DEFAULT, _context,
                                                   _servers());
  ZKTR_PRINT(TR_DEBUG, "DnsModifyRecordsInSet_W for host name=%s", host);
  for (uint32_t a : add) ZKTR_PRINT(TR_DEBUG, "add record,ip=%s", ip_text(a).c_str());
  for (uint32_t a : remove) ZKTR_PRINT(TR_DEBUG, "remove record,ip=%s", ip_text(a).c_str());
  // Both chains were made with new by build, so they are freed here whether or not the call
  // succeeded.
  free_chain(adds);
  free_chain(removes);
  if (e) _log_error(int(e), nullptr);
  return int(e);
}

int ns_chat_c::_proc_CNAME_rec_use_Windows_API(const char* target, const char* alias, bool add) {
  ZKTR_ENTRY("ns_chat_c::_proc_CNAME_rec_use_Windows_API");
  // One record on the stack serves as the whole chain, on the add or the remove side, so there is
  // nothing to free afterwards.
  plat::dns_record_s r;
  r.name = alias;
  r.type = plat::DNS_TYPE_CNAME;
  r.target = target;
  r.ttl = 30;
  const uint32_t e = plat::DnsModifyRecordsInSet_W(add ? &r : nullptr, add ? nullptr : &r,
                                                   plat::DNS_UPDATE_SECURITY_USE_DEFAULT, _context, _servers());
  ZKTR_PRINT(TR_DEBUG, "DnsModifyRecordsInSet_W for cnname hostname=%s,cnname=%s", target, alias);
  if (e) _log_error(int(e), nullptr);
  return int(e);
}

// Moves an alias by deleting it from the old target and then adding it to the new one. If the
// delete fails, no add is tried, but the query at the end can still give true when the server
// already holds the wanted target. The errors stream may therefore contain a code even though the
// result is true.
bool ns_chat_c::update_alias(const char* alias, const char* old_target, const char* new_target,
                             utl_stream_c& errors) {
  ZKTR_ENTRY("ns_chat_c::update_alias");
  if (empty(alias) || empty(new_target)) return false;
  std::string full = alias;
  // The alias takes the domain of the new target: "web" with "n2.corp.example" becomes
  // "web.corp.example". A target without a dot leaves the alias as given.
  const char* dot = std::strchr(new_target, '.');
  if (dot) full += dot;
  const std::string server = _server_text();
  int e = empty(old_target) ? invalid_input : proc_CNAME_rec(old_target, full.c_str(), false);
  if (e) {
    errors << e;
    ZKTR_PRINT(TR_DEBUG, "Unable remove cname %s(%s) in dns %s, error:%d\n", alias, old_target ? old_target : "",
               server.c_str(), e);
  } else {
    e = proc_CNAME_rec(new_target, full.c_str(), true);
    if (!e) return true;
    errors << e;
    ZKTR_PRINT(TR_DEBUG, "Unable add cname %s(%s) in dns %s, error:%d\n", alias, new_target, server.c_str(), e);
  }
  // The zone utilities' way (WMI) is not built here; what the server now
  // holds decides.
  std::vector<std::string> targets;
  if (query_CNAME_rec(full.c_str(), &targets) == 0)
    for (const auto& t : targets)
      if (strcasecmp(t.c_str(), new_target) == 0) return true;
  ZKTR_PRINT(TR_DEBUG, "Unable redirect cname %s(%s) in dns %s\n", alias, new_target, server.c_str());
  return false;
}

// Runs one query and leaves a record chain in *answers, which the caller has to release with
// DnsFree after a 0 result. An unknown name and a name without such records also return 0, so
// callers tell "nothing found" by an empty list, not by the code.
int ns_chat_c::_query_use_Windows_API(const char* name, uint16_t type, plat::dns_record_s** answers) {
  ZKTR_ENTRY("ns_chat_c::_query_use_Windows_API");
  *answers = nullptr;
  // With a given server the local cache is bypassed, so that the answer reflects what that server
  // holds now, for example right after an update.
  const uint32_t options = _server ? plat::DNS_QUERY_BYPASS_CACHE : plat::DNS_QUERY_STANDARD;
  const uint32_t e =
      plat::DnsQuery_W(plat::utf8_to_utf16(name).c_str(), type, options, _servers(), answers, nullptr);
  if (e == plat::DNS_ERROR_RCODE_NAME_ERROR || e == plat::DNS_INFO_NO_RECORDS) return 0;
  if (e) _log_error(int(e), nullptr);
  return int(e);
}

namespace {

// The A answers that belong to the name asked (an alias yields none).
template <class F>
int each_a_answer(const char* host, plat::dns_record_s* r, F&& f) {
  ZKTR_ENTRY("ns_chat_c::query_A_rec");
  for (; r; r = r->next) {
    if (r->type != plat::DNS_TYPE_A) {
      ZKTR_PRINT(TR_ERROR, "type A query returned unexpected DNS Record \"%s\" of type %s\n",
                 r->name.empty() ? "undefined" : r->name.c_str(), ns_chat_c::_record_type_name(r->type).c_str());
      continue;
    }
    // Names are compared regardless of case, and a record without a name is accepted as an answer
    // for the host.
    if (!r->name.empty() && strcasecmp(r->name.c_str(), host) != 0) {
      ZKTR_PRINT(TR_DEBUG, "DNS: for request %s received reply %s for %s\n", host, ip_text(r->address).c_str(),
                 r->name.c_str());
      continue;
    }
    f(*r);
  }
  return 0;
}

}  // namespace

// Defines one query_A_rec overload per output type; they differ only in what they append. The
// append expression can use the names out and a, which the macro body supplies. Results are added
// to whatever out already holds. A type with a comma of its own has to be passed through an alias,
// because the comma would split the macro's arguments.
#define NS_CHAT_QUERY_A(out_type, append)                                 \
  int ns_chat_c::query_A_rec(const char* host, out_type* out) {          \
    ZKTR_ENTRY("ns_chat_c::query_A_rec");                                \
    if (empty(host)) {                                                   \
      ZKTR_PRINT(TR_ERROR, "Empty Host name\n");                         \
      return invalid_input;                                              \
    }                                                                    \
    plat::dns_record_s* r = nullptr;                                     \
    if (int e = _query_use_Windows_API(host, plat::DNS_TYPE_A, &r)) return e; \
    each_a_answer(host, r, [&](const plat::dns_record_s& a) { append; }); \
    plat::DnsFree(r);                                                    \
    return 0;                                                            \
  }
// A ttl of 0 is reported as -1.
NS_CHAT_QUERY_A(ttl_list_t, out->emplace_back(ip_text(a.address), a.ttl ? int64_t(a.ttl) : -1))
NS_CHAT_QUERY_A(address_list_t, out->emplace_back(ip_text(a.address), a.address))
NS_CHAT_QUERY_A(std::vector<uint32_t>, out->push_back(a.address))
#undef NS_CHAT_QUERY_A

int ns_chat_c::query_CNAME_rec(const char* alias, std::vector<std::string>* out) {
  ZKTR_ENTRY("ns_chat_c::query_CNAME_rec");
  if (empty(alias)) return invalid_input;
  plat::dns_record_s* r = nullptr;
  // Early return on error comes before any use of r; on success the found targets are appended to
  // out, and none at all still returns 0.
  if (int e = _query_use_Windows_API(alias, plat::DNS_TYPE_CNAME, &r)) return e;
  for (auto* i = r; i; i = i->next)
    if (i->type == plat::DNS_TYPE_CNAME)
      out->push_back(i->target);
    else
      ZKTR_PRINT(TR_ERROR, "Invalid DNS Record\n");
  plat::DnsFree(r);
  return 0;
}

int ns_chat_c::query_PTR_rec(uint32_t address, std::vector<std::string>* out) {
  ZKTR_ENTRY("ns_chat_c::query_PTR_rec");
  plat::dns_record_s* r = nullptr;
  // PTR records are stored under the reversed address, so the number is turned into that name
  // before asking.
  if (int e = _query_use_Windows_API(_create_reverse_IP_string(address).c_str(), plat::DNS_TYPE_PTR, &r)) return e;
  for (auto* i = r; i; i = i->next)
    if (i->type == plat::DNS_TYPE_PTR)
      out->push_back(i->target);
    else
      ZKTR_PRINT(TR_ERROR, "type PTR query returned unexpected DNS Record \"%s\" of type %s\n",
                 i->name.empty() ? "undefined" : i->name.c_str(), _record_type_name(i->type).c_str());
  plat::DnsFree(r);
  return 0;
}

// Looks up the host's addresses and then the reverse record of each. An address whose single
// reverse record equals the host gives that name with 1; a different single name is given with -3.
// Addresses with no reverse record, several of them or a failed look-up add nothing to out, and
// the result is still 0.
int ns_chat_c::query_A_and_PTR_rec(const char* host, name_value_list_t* out) {
  ZKTR_ENTRY("ns_chat_c::query_A_and_PTR_rec");
  address_list_t addresses;
  const int q = query_A_rec(host, &addresses);
  if (q || addresses.empty()) return q;
  for (const auto& a : addresses) {
    std::vector<std::string> names;
    if (query_PTR_rec(a.second, &names) != 0) continue;
    if (names.size() == 1) {
      if (names[0] == host) {
        out->emplace_back(names[0], 1);
      } else {
        ZKTR_PRINT(TR_ERROR, "Found inconsitent reverse record (%s) for host %s\n", names[0].c_str(), host);
        out->emplace_back(names[0], -3);
      }
    } else if (names.size() > 1) {
      // Several reverse records are put into one trace message, with a tab before each name, and
      // are not reported to the caller.
      std::string line = "Found " + std::to_string(names.size()) + " reverse records for host " + host + "\n";
      for (const auto& n : names) line += "\t" + n + "\n";
      ZKTR_PRINT(TR_ERROR, "%s", line.c_str());
    }
  }
  return 0;
}

namespace {

std::string record_data_text(const plat::dns_record_s& r) {
  switch (r.type) {
    case plat::DNS_TYPE_A: return ip_text(r.address);
    // By the table in _record_type_name these are NS, MD, MF, CNAME, MB, MG, MR and PTR, whose
    // data is a single name kept in target.
    case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 12: return r.target;
    case plat::DNS_TYPE_SOA: return " NamePrimaryServer " + r.target + " NameAdministrator " + r.second + " and More";
    case plat::DNS_TYPE_NULL: return "dwByteCount " + std::to_string(r.byte_count);
    case plat::DNS_TYPE_WKS: return ip_text(r.address) + " Protocol " + std::to_string(r.protocol);
    case plat::DNS_TYPE_HINFO:
    case plat::DNS_TYPE_TEXT: {
      // The pieces of text are joined without a separator, so "ab" and "cd" read as "abcd".
      std::string s;
      for (const auto& x : r.strings) s += x;
      return s;
    }
    case plat::DNS_TYPE_MINFO: return " NameMailbox " + r.target + " NameErrorsMailbox " + r.second;
    case plat::DNS_TYPE_MX:
      return " NameExchange " + r.target + " Preference " + std::to_string(r.preference) + " Pad " +
             std::to_string(r.pad);
    default: return " TBD ";
  }
}

}  // namespace

int ns_chat_c::query_ALL_rec(const char* name, name_value_list_t* out) {
  ZKTR_ENTRY("ns_chat_c::query_ALL_rec");
  if (empty(name)) {
    ZKTR_PRINT(TR_ERROR, "Empty Name\n");
    return invalid_input;
  }
  plat::dns_record_s* r = nullptr;
  if (int e = _query_use_Windows_API(name, plat::DNS_TYPE_ALL, &r)) return e;
  for (auto* i = r; i; i = i->next) {
    const std::string data = record_data_text(*i);
    if (i->name.empty())
      ZKTR_PRINT(TR_ERROR, "DNS: for request \"%s\" received empty named reply %s\n", name, data.c_str());
    else if (i->name == name)
      out->emplace_back(data, i->type);
    else
      out->emplace_back("{ " + i->name + "->" + data + " }", i->type);
  }
  plat::DnsFree(r);
  return 0;
}

std::string ns_chat_c::_create_reverse_IP_string(uint32_t address) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u.%s.", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
                address >> 24, "in-addr.arpa");
  return buf;
}

bool ns_chat_c::_create_reverse_IP_string(const char* address, std::string* out) {
  ZKTR_ENTRY("ns_chat_c::_create_reverse_IP_string");
  unsigned short n[4];
  char extra;
  if (!address || std::sscanf(address, "%hu.%hu.%hu.%hu%c", &n[0], &n[1], &n[2], &n[3], &extra) != 4 ||
      n[0] > 255 || n[1] > 255 || n[2] > 255 || n[3] > 255) {
    ZKTR_PRINT(TR_ERROR, "Invalid IP string %s\n", address ? address : "");
    return false;
  }
  *out = _create_reverse_IP_string(uint32_t(n[0]) << 24 | uint32_t(n[1]) << 16 | uint32_t(n[2]) << 8 | n[3]);
  return true;
}

// Type numbers start at 1 and the table at 0, hence the shift: 12 gives "PTR". Numbers outside the
// table come back as text, for example "Type 17, TBD".
std::string ns_chat_c::_record_type_name(uint16_t type) {
  static const char* const names[] = {"A",   "NS",   "MD",  "MF",    "CNAME", "SOA", "MB",   "MG",
                                      "MR",  "NULL", "WKS", "PTR",   "HINFO", "MINFO", "MX", "TEXT"};
  if (type >= 1 && type <= 16) return names[type - 1];
  return "Type " + std::to_string(type) + ", TBD";
}

// Puts an error code into words, appended to out if given and traced otherwise. A code of 0 or
// below holds no system meaning here and is replaced by the last system error.
void ns_chat_c::_log_error(int code, utl_stream_c* out) {
  ZKTR_ENTRY("ns_chat_c::_log_error");
  if (code <= 0) code = int(plat::last_error());
  static const char* const rcodes[] = {"All O.K.",
                                       "Format error(",
                                       "Server failure(",
                                       "Name error(",
                                       "Not implemented(",
                                       "Refused(",
                                       "Domain name should not exist(",
                                       "RR set should not exist(",
                                       "RR set does not exist(",
                                       "Not authoritative for zone(",
                                       "Name is not zone("};
  static const char* const high[] = {"DNS_RCODE_MAX(", "Bad Bad version or Bad signature(", "Bad key(",
                                     "Bad timestamp("};
  utl_stream_c text;
  // Codes 0 to 10 and 15 to 18 have their own wording, where the text ends in an open bracket that
  // is closed behind the number: 5 gives "Refused(5)" and 17 uses entry 2 for "Bad key(17)". All
  // others, including 11 to 14, get the system's text.
  if (code >= 0 && code <= 10) {
    text << rcodes[code];
    if (code) text << code << ")";
  } else if (code >= 15 && code <= 18) {
    text << high[code - 15] << code << ")";
  } else {
    text.add_system_error_text(false, code);
  }
  if (out)
    *out << text;
  else
    ZKTR_PRINT(TR_ERROR, "%s\n", text.c_str());
}

// Builds the message for a code returned by this class. Text kept in _stream takes precedence for
// the two script codes; other negative codes get a fixed sentence, followed by the last system
// error if there is one. The returned pointer belongs to out, so it is usable only while out lives
// and stays unchanged.
const char* ns_chat_c::get_error_text(utl_stream_c& out, int code) {
  if ((code == script_failed || code == script_aborted) && _stream.is_not_empty()) {
    out << _stream;
    return out.c_str();
  }
  if (code < 0) {
    switch (code) {
      case invalid_input: out << "DNS lib error: Invalid input"; break;
      case file_creation_failed: out << "DNS lib error: File creation failed"; break;
      case nsupdate_not_found: out << "DNS lib error: File nsupdate is not found"; break;
      case script_failed: out << "DNS lib error: Script execution failed"; break;
      case api_unavailable: out << "DNS lib error: Unable to acquire DNS api"; break;
      case not_implemented: out << "DNS lib error: Not yet implemented"; break;
      case script_aborted: out << "DNS lib error: Script execution aborted"; break;
      default: out << "DNS lib error: Unknown errnumber"; break;
    }
    // This reads the system's error at the time of the call, so ask for the text straight after
    // the failure, before another call changes it.
    const uint32_t system = plat::last_error();
    if (system == 0) return out.c_str();
    out << "; ";
    code = int(system);
  }
  _log_error(code, &out);
  return out.c_str();
}
