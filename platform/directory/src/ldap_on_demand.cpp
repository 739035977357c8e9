// The directory calls reach libldap through these stand-ins, which load it on
// the first call: a process that never talks to a directory never maps it nor
// what it pulls in (its TLS library's start-up loads PKCS#11 modules). The
// compiler checks each stand-in against ldap.h's declaration of the name.
#include <ldap.h>

#include "platform/dynlib.h"

namespace {

plat::library_on_demand_c& ldap_library() {
  static plat::library_on_demand_c library(HA_LDAP_LIBRARY);
  return library;
}

#define HA_REAL(name) static auto* const call = ldap_library().function<decltype(::name)>(#name)

}  // namespace

extern "C" {

// Without the library *ldp is left as it was, so the handle may be used only after the result has
// been checked.
int ldap_initialize(LDAP** ldp, const char* url) {
  HA_REAL(ldap_initialize);
  return call ? call(ldp, url) : LDAP_NOT_SUPPORTED;
}
// The option calls have their own pair of results, LDAP_OPT_SUCCESS and LDAP_OPT_ERROR, so the
// fallback is one a caller already tests for. outvalue is not written then.
int ldap_get_option(LDAP* ld, int option, void* outvalue) {
  HA_REAL(ldap_get_option);
  return call ? call(ld, option, outvalue) : LDAP_OPT_ERROR;
}
int ldap_set_option(LDAP* ld, int option, const void* invalue) {
  HA_REAL(ldap_set_option);
  return call ? call(ld, option, invalue) : LDAP_OPT_ERROR;
}
int ldap_start_tls_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  HA_REAL(ldap_start_tls_s);
  return call ? call(ld, serverctrls, clientctrls) : LDAP_NOT_SUPPORTED;
}
int ldap_sasl_bind_s(LDAP* ld, const char* dn, const char* mechanism, struct berval* cred, LDAPControl** serverctrls,
                     LDAPControl** clientctrls, struct berval** servercredp) {
  HA_REAL(ldap_sasl_bind_s);
  return call ? call(ld, dn, mechanism, cred, serverctrls, clientctrls, servercredp) : LDAP_NOT_SUPPORTED;
}
int ldap_unbind_ext_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  HA_REAL(ldap_unbind_ext_s);
  return call ? call(ld, serverctrls, clientctrls) : LDAP_NOT_SUPPORTED;
}
// The fallback does not touch *res; a caller that frees the result on every path has to start it
// at null.
int ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                      LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout, int sizelimit,
                      LDAPMessage** res) {
  HA_REAL(ldap_search_ext_s);
  return call ? call(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout, sizelimit, res)
              : LDAP_NOT_SUPPORTED;
}
int ldap_add_ext_s(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  HA_REAL(ldap_add_ext_s);
  return call ? call(ld, dn, attrs, serverctrls, clientctrls) : LDAP_NOT_SUPPORTED;
}
int ldap_modify_ext_s(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  HA_REAL(ldap_modify_ext_s);
  return call ? call(ld, dn, mods, serverctrls, clientctrls) : LDAP_NOT_SUPPORTED;
}
int ldap_delete_ext_s(LDAP* ld, const char* dn, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  HA_REAL(ldap_delete_ext_s);
  return call ? call(ld, dn, serverctrls, clientctrls) : LDAP_NOT_SUPPORTED;
}
int ldap_rename_s(LDAP* ld, const char* dn, const char* newrdn, const char* newSuperior, int deleteoldrdn,
                  LDAPControl** sctrls, LDAPControl** cctrls) {
  HA_REAL(ldap_rename_s);
  return call ? call(ld, dn, newrdn, newSuperior, deleteoldrdn, sctrls, cctrls) : LDAP_NOT_SUPPORTED;
}
int ldap_parse_result(LDAP* ld, LDAPMessage* res, int* errcodep, char** matcheddnp, char** diagmsgp, char*** referralsp,
                      LDAPControl*** serverctrls, int freeit) {
  HA_REAL(ldap_parse_result);
  return call ? call(ld, res, errcodep, matcheddnp, diagmsgp, referralsp, serverctrls, freeit) : LDAP_NOT_SUPPORTED;
}
// On the fallback count and cookie keep their old contents, so a paging loop must test the result
// before it trusts the cookie, or it could ask for the same page again.
int ldap_parse_pageresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* count, struct berval* cookie) {
  HA_REAL(ldap_parse_pageresponse_control);
  return call ? call(ld, ctrl, count, cookie) : LDAP_NOT_SUPPORTED;
}
void ldap_controls_free(LDAPControl** ctrls) {
  HA_REAL(ldap_controls_free);
  if (call) call(ctrls);
}
char* ldap_err2string(int err) {
  HA_REAL(ldap_err2string);
  // The function returns char*, which a string literal does not convert to, hence a writable
  // array; being static, it outlives the call. Callers get this one text for whatever code they
  // pass and need no null check for a missing library.
  static char missing[] = "The directory library cannot be loaded";
  return call ? call(err) : missing;
}
// The fallback is -1, the call's error value, because 0 would read as a search that matched
// nothing.
int ldap_count_entries(LDAP* ld, LDAPMessage* chain) {
  HA_REAL(ldap_count_entries);
  return call ? call(ld, chain) : -1;
}
// Null is also how the real call reports the end of the chain, so a loop over entries simply does
// not run.
LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* chain) {
  HA_REAL(ldap_first_entry);
  return call ? call(ld, chain) : nullptr;
}
LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry) {
  HA_REAL(ldap_next_entry);
  return call ? call(ld, entry) : nullptr;
}
char* ldap_get_dn(LDAP* ld, LDAPMessage* entry) {
  HA_REAL(ldap_get_dn);
  return call ? call(ld, entry) : nullptr;
}
// *ber is not set on the fallback, so it should start at null if the caller hands it to ber_free
// afterwards.
char* ldap_first_attribute(LDAP* ld, LDAPMessage* entry, BerElement** ber) {
  HA_REAL(ldap_first_attribute);
  return call ? call(ld, entry, ber) : nullptr;
}
char* ldap_next_attribute(LDAP* ld, LDAPMessage* entry, BerElement* ber) {
  HA_REAL(ldap_next_attribute);
  return call ? call(ld, entry, ber) : nullptr;
}
struct berval** ldap_get_values_len(LDAP* ld, LDAPMessage* entry, const char* target) {
  HA_REAL(ldap_get_values_len);
  return call ? call(ld, entry, target) : nullptr;
}
// What the library handed out is freed by it; with no library nothing was handed out.
void ldap_value_free_len(struct berval** vals) {
  HA_REAL(ldap_value_free_len);
  if (call) call(vals);
}
int ldap_msgfree(LDAPMessage* lm) {
  HA_REAL(ldap_msgfree);
  return call ? call(lm) : -1;
}
void ldap_memfree(void* p) {
  HA_REAL(ldap_memfree);
  if (call) call(p);
}
int ldap_str2dn(const char* str, LDAPDN* dn, unsigned flags) {
  HA_REAL(ldap_str2dn);
  return call ? call(str, dn, flags) : LDAP_NOT_SUPPORTED;
}
void ldap_dnfree(LDAPDN dn) {
  HA_REAL(ldap_dnfree);
  if (call) call(dn);
}
// In OpenLDAP the ber_ functions belong to liblber, yet they are looked up through the same
// library object as the ldap_ ones, so that lookup has to reach them as well.
void ber_free(BerElement* ber, int freebuf) {
  HA_REAL(ber_free);
  if (call) call(ber, freebuf);
}
void ber_memfree(void* p) {
  HA_REAL(ber_memfree);
  if (call) call(p);
}

}  // extern "C"

#undef HA_REAL
