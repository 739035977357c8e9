// The libldns calls of the dynamic updates reach the library through these
// stand-ins, which load it on the first call: a process that sends no update
// never maps libldns nor the shared OpenSSL it pulls in (about 2 MiB of
// resident pages of every engine). A library that cannot be loaded reads as
// an update that cannot be built or sent.
// The C++ library first: after libldns's headers, clang 14 reads the name
// `__is_signed` in libstdc++ 12's <string> as its type-trait keyword.
#include <string>

#include <ldns/ldns.h>

#include "platform/dynlib.h"

namespace {

plat::library_on_demand_c& ldns_library() {
  static plat::library_on_demand_c library(HA_LIBLDNS_LIBRARY);
  return library;
}

#define HA_LDNS(name) static auto* const call = ldns_library().function<decltype(::name)>(#name)

}  // namespace

extern "C" {

ldns_rdf* ldns_dname_new_frm_str(const char* str) {
  HA_LDNS(ldns_dname_new_frm_str);
  return call ? call(str) : nullptr;
}
ldns_rdf* ldns_rdf_new_frm_data(ldns_rdf_type type, size_t size, const void* data) {
  HA_LDNS(ldns_rdf_new_frm_data);
  return call ? call(type, size, data) : nullptr;
}
void ldns_rdf_deep_free(ldns_rdf* rd) {
  HA_LDNS(ldns_rdf_deep_free);
  if (call) call(rd);
}
ldns_pkt* ldns_pkt_new(void) {
  HA_LDNS(ldns_pkt_new);
  return call ? call() : nullptr;
}
void ldns_pkt_free(ldns_pkt* packet) {
  HA_LDNS(ldns_pkt_free);
  if (call) call(packet);
}
ldns_pkt_rcode ldns_pkt_get_rcode(const ldns_pkt* p) {
  HA_LDNS(ldns_pkt_get_rcode);
  return call ? call(p) : LDNS_RCODE_SERVFAIL;
}
bool ldns_pkt_push_rr(ldns_pkt* packet, ldns_pkt_section section, ldns_rr* rr) {
  HA_LDNS(ldns_pkt_push_rr);
  return call && call(packet, section, rr);
}
void ldns_pkt_set_opcode(ldns_pkt* p, ldns_pkt_opcode c) {
  HA_LDNS(ldns_pkt_set_opcode);
  if (call) call(p, c);
}
void ldns_pkt_set_random_id(ldns_pkt* p) {
  HA_LDNS(ldns_pkt_set_random_id);
  if (call) call(p);
}
ldns_resolver* ldns_resolver_new(void) {
  HA_LDNS(ldns_resolver_new);
  return call ? call() : nullptr;
}
void ldns_resolver_deep_free(ldns_resolver* res) {
  HA_LDNS(ldns_resolver_deep_free);
  if (call) call(res);
}
ldns_status ldns_resolver_push_nameserver(ldns_resolver* r, const ldns_rdf* n) {
  HA_LDNS(ldns_resolver_push_nameserver);
  return call ? call(r, n) : LDNS_STATUS_ERR;
}
ldns_status ldns_resolver_send_pkt(ldns_pkt** answer, ldns_resolver* r, ldns_pkt* query_pkt) {
  HA_LDNS(ldns_resolver_send_pkt);
  return call ? call(answer, r, query_pkt) : LDNS_STATUS_ERR;
}
void ldns_resolver_set_port(ldns_resolver* r, uint16_t p) {
  HA_LDNS(ldns_resolver_set_port);
  if (call) call(r, p);
}
void ldns_resolver_set_recursive(ldns_resolver* r, bool b) {
  HA_LDNS(ldns_resolver_set_recursive);
  if (call) call(r, b);
}
void ldns_resolver_set_retry(ldns_resolver* r, uint8_t re) {
  HA_LDNS(ldns_resolver_set_retry);
  if (call) call(r, re);
}
void ldns_resolver_set_timeout(ldns_resolver* r, struct timeval timeout) {
  HA_LDNS(ldns_resolver_set_timeout);
  if (call) call(r, timeout);
}
void ldns_resolver_set_tsig_keyname(ldns_resolver* r, const char* tsig_keyname) {
  HA_LDNS(ldns_resolver_set_tsig_keyname);
  if (call) call(r, tsig_keyname);
}
void ldns_resolver_set_tsig_algorithm(ldns_resolver* r, const char* tsig_algorithm) {
  HA_LDNS(ldns_resolver_set_tsig_algorithm);
  if (call) call(r, tsig_algorithm);
}
void ldns_resolver_set_tsig_keydata(ldns_resolver* r, const char* tsig_keydata) {
  HA_LDNS(ldns_resolver_set_tsig_keydata);
  if (call) call(r, tsig_keydata);
}
ldns_rr* ldns_rr_new(void) {
  HA_LDNS(ldns_rr_new);
  return call ? call() : nullptr;
}
void ldns_rr_free(ldns_rr* rr) {
  HA_LDNS(ldns_rr_free);
  if (call) call(rr);
}
bool ldns_rr_push_rdf(ldns_rr* rr, const ldns_rdf* f) {
  HA_LDNS(ldns_rr_push_rdf);
  return call && call(rr, f);
}
void ldns_rr_set_class(ldns_rr* rr, ldns_rr_class rr_class) {
  HA_LDNS(ldns_rr_set_class);
  if (call) call(rr, rr_class);
}
void ldns_rr_set_owner(ldns_rr* rr, ldns_rdf* owner) {
  HA_LDNS(ldns_rr_set_owner);
  if (call) call(rr, owner);
}
void ldns_rr_set_question(ldns_rr* rr, bool question) {
  HA_LDNS(ldns_rr_set_question);
  if (call) call(rr, question);
}
void ldns_rr_set_ttl(ldns_rr* rr, uint32_t ttl) {
  HA_LDNS(ldns_rr_set_ttl);
  if (call) call(rr, ttl);
}
void ldns_rr_set_type(ldns_rr* rr, ldns_rr_type rr_type) {
  HA_LDNS(ldns_rr_set_type);
  if (call) call(rr, rr_type);
}
ldns_status ldns_update_pkt_tsig_add(ldns_pkt* p, const ldns_resolver* r) {
  HA_LDNS(ldns_update_pkt_tsig_add);
  return call ? call(p, r) : LDNS_STATUS_ERR;
}

}  // extern "C"
