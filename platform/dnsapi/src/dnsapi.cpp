/*
 * Sends DNS queries and dynamic updates to an explicit list of servers and turns the replies into
 * record lists and Windows-style error codes. A query runs from DnsQuery_W through the resolver
 * cache to ask, which sends with the libc resolver and parses the answer section. An update runs
 * from DnsModifyRecordsInSet_W to update_one, which first asks the server for the zone, then
 * builds, optionally signs and sends an ldns packet. Both paths try the servers in order and move
 * on only after ERROR_TIMEOUT, so the choice of error code steers the failover. The signing key
 * comes from a context made by DnsAcquireContextHandle_W, and the configuration files are read
 * again at each use.
 */
#include "dnsapi/dnsapi.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ldns/ldns.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <strings.h>

#include "platform/host_netns.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "resolver_cache.h"

namespace plat {

// A refused context is still a valid handle: DnsModifyRecordsInSet_W answers
// DNS_ERROR_RCODE_REFUSED for it without sending anything.
struct dns_context_s {
  bool refused = false;  // a user the credentials table lacks
  std::string key_name;
  std::string secret;  // base64
};

namespace {

// The most a 16-bit message length can express; it sizes the answer buffer and bounds sizes before
// they are cast to int.
constexpr size_t max_message = 65535;

bool parse_address(const std::string& text, uint32_t* out) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

// DNS response codes sit at a fixed offset in the error numbers: 3 (no such name) becomes 9003, 5
// (refused) becomes 9005, and 0 stays success.
uint32_t rcode_error(unsigned rcode) { return rcode == 0 ? 0 : 9000 + rcode; }

// The servers of a call: those named (each on its table port), else the host's.
std::vector<dns_server_s> servers_of(const ip4_array_s* servers) {
  if (!servers || servers->addresses.empty()) return dns_host_servers();
  std::vector<dns_server_s> out;
  // The caller's array holds addresses only, so the port is looked up in the host's table; an
  // address not listed there gets 53.
  for (uint32_t a : servers->addresses) out.push_back({a, dns_server_port(a)});
  return out;
}

// Checks total length and characters only, not the length of single labels. It covers record names
// and also the key name that becomes part of a file path, so a slash must stay excluded.
bool valid_label_text(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// Needs the whole message, not just the record: compression pointers are offsets from the
// message's start. An unreadable name comes back empty.
std::string uncompress(const ns_msg& msg, const unsigned char* p) {
  char buf[NS_MAXDNAME];
  if (::ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), p, buf, sizeof(buf)) < 0) return {};
  return buf;
}

// Fills one record from its wire form. False means the data is too short or malformed for its
// type, and parse_message then stops reading.
bool read_record(const ns_msg& msg, const ns_rr& rr, dns_record_s* out) {
  out->name = ns_rr_name(rr);
  // The ns_rr_name macro shows the root as "."; the record keeps it as an empty name.
  if (out->name == ".") out->name.clear();
  out->type = ns_rr_type(rr);
  out->ttl = ns_rr_ttl(rr);
  const unsigned char* d = ns_rr_rdata(rr);
  const unsigned char* end = d + ns_rr_rdlen(rr);
  const size_t n = ns_rr_rdlen(rr);
  // Reads the name at *p and moves *p past it, so that consecutive names can be read by repeated
  // calls.
  auto name_at = [&](const unsigned char** p, std::string* s) {
    *s = uncompress(msg, *p);
    // The step is the stored size, not the expanded one: a two-byte compression pointer advances
    // by 2 however long its name is. The end of this record's data bounds it.
    const unsigned char* q = *p;
    if (::ns_name_skip(&q, end) < 0) return false;
    *p = q;
    return true;
  };
  switch (out->type) {
    case DNS_TYPE_A:
      if (n != 4) return false;
      out->address = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
      return true;
    // These types are all read as a single name, which goes to target.
    case DNS_TYPE_NS: case 3: case 4: case DNS_TYPE_CNAME: case 7: case 8: case 9: case DNS_TYPE_PTR: {
      const unsigned char* p = d;
      return name_at(&p, &out->target);
    }
    // The second name starts where the first one ended, so the order of the two calls matters. The
    // numbers that follow the names in an SOA are not kept.
    case DNS_TYPE_SOA: case DNS_TYPE_MINFO: {
      const unsigned char* p = d;
      return name_at(&p, &out->target) && name_at(&p, &out->second);
    }
    case DNS_TYPE_MX: {
      // Two bytes of preference and at least one of name, since even the root name takes one byte.
      if (n < 3) return false;
      out->preference = uint16_t(d[0] << 8 | d[1]);
      const unsigned char* p = d + 2;
      return name_at(&p, &out->target);
    }
    case DNS_TYPE_NULL: out->byte_count = uint32_t(n); return true;
    case DNS_TYPE_WKS:
      if (n < 5) return false;
      out->address = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
      out->protocol = d[4];
      return true;
    case DNS_TYPE_HINFO: case DNS_TYPE_TEXT: {
      // Each string follows its own length byte: 03 a b c 02 d e gives "abc" and "de". A length
      // that runs past the data fails the record.
      for (const unsigned char* p = d; p < end;) {
        const size_t len = *p++;
        if (size_t(end - p) < len) return false;
        out->strings.emplace_back(reinterpret_cast<const char*>(p), len);
        p += len;
      }
      return true;
    }
    // Other types are kept with name, type and TTL alone, so an unfamiliar record does not cut off
    // those after it.
    default: return true;
  }
}

// False means the message itself cannot be parsed. A bad single record only ends the loop: those
// read before it stay in out and the result is still true. Records are appended, so out should
// start empty.
bool parse_message(const uint8_t* message, size_t size, unsigned* rcode, std::vector<dns_record_s>* out) {
  ns_msg msg;
  if (size > max_message || ::ns_initparse(message, int(size), &msg) < 0) return false;
  if (rcode) *rcode = ns_msg_getflag(msg, ns_f_rcode);
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (::ns_parserr(&msg, ns_s_an, i, &rr) < 0) break;
    dns_record_s r;
    if (!read_record(msg, rr, &r)) break;
    out->push_back(std::move(r));
  }
  return true;
}

// One query to one server: the raw answer, or an error.
uint32_t send_query(const dns_server_s& server, const std::string& name, uint16_t type, std::string* answer) {
  // The resolver state is local to the call, so concurrent queries share no settings or sockets.
  struct __res_state st;
  std::memset(&st, 0, sizeof(st));
  if (::res_ninit(&st) != 0) return ERROR_OUTOFMEMORY;
  // Declared only after res_ninit has succeeded; from here on every return closes what the state
  // holds open.
  struct closer {
    res_state s;
    ~closer() { ::res_nclose(s); }
  } close_it{&st};
  // Only the named server, a short wait, no search list: the machine's own
  // resolver settings play no part.
  st.nscount = 1;
  st.nsaddr_list[0].sin_family = AF_INET;
  st.nsaddr_list[0].sin_port = htons(server.port);
  st.nsaddr_list[0].sin_addr.s_addr = htonl(server.address);
  // This overwrites all option bits, so RES_INIT has to be set again or the state would count as
  // uninitialised.
  st.options = RES_INIT | RES_RECURSE;
  st.retrans = 2;
  st.retry = 2;
  st.ndots = 1;
  unsigned char query[NS_PACKETSZ];
  const int ql = ::res_nmkquery(&st, QUERY, name.c_str(), C_IN, type, nullptr, 0, nullptr, query, sizeof(query));
  // The name could not be encoded. As this is not ERROR_TIMEOUT, the callers do not repeat it with
  // the next server.
  if (ql < 0) return ERROR_INVALID_PARAMETER;
  answer->resize(max_message);
  // From the host's network (its namespace when the host root names one).
  int al = -1;
  if (!netns::run_in_host_namespace([&] {
        al = ::res_nsend(&st, query, ql, reinterpret_cast<unsigned char*>(answer->data()), int(answer->size()));
      }))
    return ERROR_TIMEOUT;  // the host's network cannot be entered: nothing answers
  // Any failure to get a reply reads as a timeout, which is what makes the callers try the next
  // server.
  if (al < 0) return ERROR_TIMEOUT;
  // The buffer was opened to its full size for receiving; parsers must see only the bytes that
  // arrived.
  answer->resize(size_t(al));
  return 0;
}

// One query to one server; the answer's records and its response code.
uint32_t ask(const dns_server_s& server, const std::string& name, uint16_t type, std::vector<dns_record_s>* out) {
  std::string answer;
  if (uint32_t e = send_query(server, name, type, &answer)) return e;
  unsigned rcode = 0;
  if (!parse_message(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), &rcode, out))
    return DNS_ERROR_BAD_PACKET;
  // Checked before the record count: a "no such name" reply usually has no answers either and
  // would otherwise read as DNS_INFO_NO_RECORDS.
  if (rcode) return rcode_error(rcode);
  if (out->empty()) return DNS_INFO_NO_RECORDS;
  return 0;
}

// The zone that holds name, as the server's SOA answer names it (the answer's
// SOA, else the authority section's).
uint32_t zone_of(const dns_server_s& server, const std::string& name, std::string* zone) {
  std::string answer;
  if (uint32_t e = send_query(server, name, DNS_TYPE_SOA, &answer)) return e;
  ns_msg msg;
  if (::ns_initparse(reinterpret_cast<const unsigned char*>(answer.data()), int(answer.size()), &msg) < 0)
    return DNS_ERROR_BAD_PACKET;
  const unsigned rcode = ns_msg_getflag(msg, ns_f_rcode);
  // Code 3 is let through because a name about to be added need not exist yet; the reply then
  // still carries the SOA of the enclosing zone. For a missing node1.ha.test in zone ha.test, the
  // authority section names ha.test.
  if (rcode != 0 && rcode != 3) return rcode_error(rcode);
  for (ns_sect sect : {ns_s_an, ns_s_ns})
    for (int i = 0; i < ns_msg_count(msg, sect); ++i) {
      ns_rr rr;
      if (::ns_parserr(&msg, sect, i, &rr) < 0) break;
      if (ns_rr_type(rr) == ns_t_soa) {
        *zone = ns_rr_name(rr);
        return 0;
      }
    }
  return DNS_ERROR_RCODE_NOTZONE;
}

// Moves the records into single heap nodes that the caller frees with DnsFree. The vector's
// elements are hollow afterwards, so anything else that needs them must come first.
dns_record_s* to_chain(std::vector<dns_record_s>& records) {
  dns_record_s* head = nullptr;
  // Walking backwards while inserting at the head keeps the server's order.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    auto* r = new dns_record_s(std::move(*it));
    r->next = head;
    head = r;
  }
  return head;
}

// Adds the root dot once: "ha.test" and "ha.test." both give "ha.test.", and an empty name gives
// ".".
std::string absolute(const std::string& name) { return name.empty() || name.back() != '.' ? name + "." : name; }

// The RR of a record in ldns form; null for a name or type the update cannot carry.
ldns_rr* update_rr(const dns_record_s& r, bool remove) {
  if (!valid_label_text(r.name)) return nullptr;
  ldns_rr* rr = ldns_rr_new();
  ldns_rdf* owner = ldns_dname_new_frm_str(absolute(r.name).c_str());
  if (!owner) {
    ldns_rr_free(rr);
    return nullptr;
  }
  // From here the record owns the name, so freeing rr on a later failure frees both.
  ldns_rr_set_owner(rr, owner);
  ldns_rr_set_ttl(rr, remove ? 0 : r.ttl);
  // In an update, class NONE with TTL 0 deletes the one record with this type and data, while
  // class IN adds it.
  ldns_rr_set_class(rr, remove ? LDNS_RR_CLASS_NONE : LDNS_RR_CLASS_IN);
  ldns_rdf* data = nullptr;
  switch (r.type) {
    case DNS_TYPE_A: {
      const uint32_t a = htonl(r.address);
      ldns_rr_set_type(rr, LDNS_RR_TYPE_A);
      data = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, &a);
      break;
    }
    case DNS_TYPE_PTR:
    case DNS_TYPE_CNAME:
      // Leaving the switch with data still null leads to the shared cleanup below, as an
      // unsupported type does.
      if (!valid_label_text(r.target)) break;
      ldns_rr_set_type(rr, r.type == DNS_TYPE_PTR ? LDNS_RR_TYPE_PTR : LDNS_RR_TYPE_CNAME);
      data = ldns_dname_new_frm_str(absolute(r.target).c_str());
      break;
    default: break;
  }
  if (!data) {
    ldns_rr_free(rr);
    return nullptr;
  }
  ldns_rr_push_rdf(rr, data);
  return rr;
}

// Only network failures map to ERROR_TIMEOUT and so let the next server be tried; signature errors
// and all the rest end the update.
uint32_t ldns_error(ldns_status s) {
  switch (s) {
    case LDNS_STATUS_OK: return 0;
    case LDNS_STATUS_CRYPTO_TSIG_BOGUS:
    case LDNS_STATUS_CRYPTO_TSIG_ERR: return DNS_ERROR_RCODE_BADSIG;
    case LDNS_STATUS_NETWORK_ERR:
    case LDNS_STATUS_RES_NO_NS: return ERROR_TIMEOUT;
    default: return DNS_ERROR_BAD_PACKET;
  }
}

uint32_t update_one(const dns_server_s& server, const dns_record_s* add, const dns_record_s* remove,
                    const dns_context_s* context) {
  // The zone is found from this one record, yet both lists travel in a single packet, so all their
  // records must belong to the same zone.
  const dns_record_s* first = add ? add : remove;
  std::string zone;
  if (uint32_t e = zone_of(server, first->name, &zone)) return e;
  using pkt_ptr = std::unique_ptr<ldns_pkt, void (*)(ldns_pkt*)>;
  // The packet owns whatever has been pushed into it, so each early return frees it all; what is
  // not yet pushed must be freed by hand, as question is below.
  pkt_ptr pkt(ldns_pkt_new(), ldns_pkt_free);
  if (!pkt) return ERROR_OUTOFMEMORY;
  ldns_pkt_set_opcode(pkt.get(), LDNS_PACKET_UPDATE);
  ldns_pkt_set_random_id(pkt.get());
  ldns_rr* question = ldns_rr_new();
  ldns_rdf* zone_name = ldns_dname_new_frm_str(absolute(zone).c_str());
  if (!zone_name) {
    ldns_rr_free(question);
    return DNS_ERROR_BAD_PACKET;
  }
  // An update's first section names the zone: its name with type SOA and class IN, without TTL or
  // data.
  ldns_rr_set_owner(question, zone_name);
  ldns_rr_set_type(question, LDNS_RR_TYPE_SOA);
  ldns_rr_set_class(question, LDNS_RR_CLASS_IN);
  ldns_rr_set_question(question, true);
  ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, question);
  // The update section is the authority section's place.
  for (int pass = 0; pass < 2; ++pass)
    for (const dns_record_s* r = pass ? remove : add; r; r = r->next) {
      ldns_rr* rr = update_rr(*r, pass == 1);
      // One record that cannot be carried drops the whole update before it is sent; there are no
      // partial updates.
      if (!rr) return ERROR_INVALID_PARAMETER;
      ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_AUTHORITY, rr);
    }
  std::unique_ptr<ldns_resolver, void (*)(ldns_resolver*)> res(ldns_resolver_new(), ldns_resolver_deep_free);
  if (!res) return ERROR_OUTOFMEMORY;
  const uint32_t a = htonl(server.address);
  ldns_rdf* ns = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, &a);
  ldns_resolver_push_nameserver(res.get(), ns);
  // The resolver keeps its own clone of the address, so this one is released here.
  ldns_rdf_deep_free(ns);
  ldns_resolver_set_port(res.get(), server.port);
  ldns_resolver_set_timeout(res.get(), timeval{2, 0});
  ldns_resolver_set_retry(res.get(), 2);
  ldns_resolver_set_recursive(res.get(), false);
  if (context) {
    ldns_resolver_set_tsig_keyname(res.get(), absolute(context->key_name).c_str());
    ldns_resolver_set_tsig_keydata(res.get(), context->secret.c_str());
    ldns_resolver_set_tsig_algorithm(res.get(), "hmac-sha256.");
    // Signing comes after the id and all sections are set: the signature covers the packet as it
    // stands, and a later change would invalidate it.
    if (ldns_status s = ldns_update_pkt_tsig_add(pkt.get(), res.get()); s != LDNS_STATUS_OK) return ldns_error(s);
  }
  ldns_pkt* answer = nullptr;
  // The starting value counts when the host's network cannot be entered and the send never runs:
  // the result is then a timeout.
  ldns_status s = LDNS_STATUS_NETWORK_ERR;
  netns::run_in_host_namespace([&] { s = ldns_resolver_send_pkt(&answer, res.get(), pkt.get()); });
  pkt_ptr owned_answer(answer, ldns_pkt_free);
  if (s != LDNS_STATUS_OK) return ldns_error(s);
  if (!answer) return ERROR_TIMEOUT;
  return rcode_error(ldns_pkt_get_rcode(answer));
}

// Removing \r lets files with Windows line ends parse the same way. The early return for blank
// text keeps npos out of the length arithmetic.
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Sets the last error on each failure, which DnsAcquireContextHandle_W passes on. The key name
// must have gone through valid_label_text first.
bool read_secret(const std::string& key_name, std::string* secret) {
  const std::string path = host_path("dns/keys/" + key_name);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail_with_error(ERROR_FILE_NOT_FOUND);
  // A secret others may read is no secret: such a key is not used.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode))
    return fail_with_error(ERROR_ACCESS_DENIED);
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  *secret = trim(line);
  // An empty file ends here too, since the failed read leaves the line empty.
  if (secret->empty() || secret->size() > 1024) return fail_with_error(ERROR_INVALID_DATA);
  for (unsigned char c : *secret)
    if (!std::isalnum(c) && c != '+' && c != '/' && c != '=') return fail_with_error(ERROR_INVALID_DATA);
  return true;
}

}  // namespace

std::vector<dns_server_s> dns_host_servers() {
  std::vector<dns_server_s> out;
  std::ifstream in(host_path("dns/resolver.cfg"));
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line.substr(0, line.find('#')));
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    dns_server_s s;
    const size_t colon = value.find(':');
    if (colon != std::string::npos) {
      const std::string port = value.substr(colon + 1);
      char* end = nullptr;
      const unsigned long p = std::strtoul(port.c_str(), &end, 10);
      // A bad port drops the whole line rather than falling back to the default port.
      if (port.empty() || *end || p == 0 || p > 65535) continue;
      s.port = uint16_t(p);
      value.resize(colon);
    }
    if (!parse_address(value, &s.address)) continue;
    out.push_back(s);
  }
  return out;
}

// When an address is listed twice, the first entry's port wins.
uint16_t dns_server_port(uint32_t address) {
  for (const auto& s : dns_host_servers())
    if (s.address == address) return s.port;
  return 53;
}

// The response code is dropped, so true with no records does not tell a missing name from a
// missing type.
bool dns_parse_answers(const uint8_t* message, size_t size, std::vector<dns_record_s>* out) {
  return parse_message(message, size, nullptr, out);
}

uint32_t DnsQuery_W(const char16_t* name, uint16_t type, uint32_t options, const ip4_array_s* servers,
                    dns_record_s** results, void*) {
  if (!results || !name) return ERROR_INVALID_PARAMETER;
  *results = nullptr;
  const std::string text = utf16_to_utf8(name);
  if (text.empty() || text.size() > 253) return ERROR_INVALID_PARAMETER;
  const auto list = servers_of(servers);
  if (list.empty()) return DNS_ERROR_NO_DNS_SERVERS;
  // Only the host's own servers' answers are the resolver's to keep.
  const bool host_servers = !servers || servers->addresses.empty();
  // Zero turns the cache off for this call in both directions: the lookup below is skipped and
  // store ignores the answer.
  const uint32_t keep = host_servers && !(options & (DNS_QUERY_BYPASS_CACHE | DNS_QUERY_WIRE_ONLY))
                            ? resolver_cache::keep_seconds()
                            : 0;
  std::vector<dns_record_s> records;
  if (keep && resolver_cache::find(text, type, &records)) {
    *results = to_chain(records);
    return 0;
  }
  uint32_t e = ERROR_TIMEOUT;
  for (const auto& s : list) {
    records.clear();
    e = ask(s, text, type, &records);
    // An answer, even "no such name", ends the search; only silence moves on.
    if (e != ERROR_TIMEOUT) {
      if (e == 0) {
        // Must run before to_chain, which moves the records away. Failures are not stored, so they
        // are asked again each time.
        resolver_cache::store(text, type, records, keep);
        *results = to_chain(records);
      }
      return e;
    }
  }
  return e;
}

// For lists built by to_chain, whose nodes are allocated one by one; null is fine.
void DnsFree(dns_record_s* records) {
  while (records) {
    dns_record_s* next = records->next;
    delete records;
    records = next;
  }
}

uint32_t DnsModifyRecordsInSet_W(const dns_record_s* add, const dns_record_s* remove, uint32_t, dns_context_t context,
                                 const ip4_array_s* servers, void*) {
  if (!add && !remove) return ERROR_INVALID_PARAMETER;
  if (context && context->refused) return DNS_ERROR_RCODE_REFUSED;
  const auto list = servers_of(servers);
  if (list.empty()) return DNS_ERROR_NO_DNS_SERVERS;
  uint32_t e = ERROR_TIMEOUT;
  for (const auto& s : list)
    if ((e = update_one(s, add, remove, context)) != ERROR_TIMEOUT) return e;
  return e;
}

// An unknown user still yields success and a handle; the refusal shows only when an update is
// tried. Without credentials the context is not refused and names no key.
uint32_t DnsAcquireContextHandle_W(uint32_t, const auth_identity_s* credentials, dns_context_t* context) {
  if (!context) return ERROR_INVALID_PARAMETER;
  *context = nullptr;
  auto c = std::make_unique<dns_context_s>();
  if (!credentials) {
    *context = c.release();
    return 0;
  }
  const std::string user = utf16_to_utf8(credentials->user), domain = utf16_to_utf8(credentials->domain);
  if (user.empty()) return ERROR_INVALID_PARAMETER;
  c->refused = true;
  std::ifstream in(host_path("dns/credentials"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(trim(line.substr(0, line.find('#'))));
    std::string d, u, k;
    if (!(words >> d >> u >> k)) continue;
    // Columns are split at whitespace, so an empty domain is written as "-": "- svc key1" matches
    // user svc with no domain.
    if (d == "-") d.clear();
    if (strcasecmp(d.c_str(), domain.c_str()) != 0 || strcasecmp(u.c_str(), user.c_str()) != 0) continue;
    // Once a row matches, a bad key name or secret ends the call; later rows are not consulted.
    if (!valid_label_text(k)) return ERROR_INVALID_DATA;
    std::string secret;
    if (!read_secret(k, &secret)) return last_error();
    c->refused = false;
    c->key_name = k;
    c->secret = secret;
    break;
  }
  *context = c.release();
  return 0;
}

// Null is accepted, so a caller may release the handle even after a failed acquire.
void DnsReleaseContextHandle(dns_context_t context) {
  if (!context) return;
  std::fill(context->secret.begin(), context->secret.end(), '\0');
  delete context;
}

// Takes the first label, cut to 15 characters and upper-cased: "node1.ha.test" gives "NODE1". On
// success *size is 5, without the terminator; when the buffer is null or too small it is 6, with
// it.
bool DnsHostnameToComputerNameW(const char16_t* hostname, char16_t* computer_name, size_t* size) {
  if (!hostname || !*hostname || !size) return false;
  std::u16string n(hostname);
  n = n.substr(0, n.find(u'.'));
  if (n.size() > 15) n.resize(15);
  // Only ASCII letters change; other characters stay as they are.
  for (auto& c : n)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  if (!computer_name || *size < n.size() + 1) {
    *size = n.size() + 1;
    return false;
  }
  std::copy(n.begin(), n.end(), computer_name);
  computer_name[n.size()] = 0;
  *size = n.size();
  return true;
}

}  // namespace plat
