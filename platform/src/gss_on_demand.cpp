// The "Negotiate" package reaches MIT Kerberos through these stand-ins, which
// load libgssapi_krb5 (and with it libkrb5) on the first call: a process that
// never authenticates a peer by Kerberos never maps them. The compiler checks
// each stand-in against the headers' declaration of the name.
#include <errno.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include "platform/dynlib.h"

namespace {

plat::library_on_demand_c& gss_library() {
  static plat::library_on_demand_c library(HA_GSSAPI_LIBRARY);
  return library;
}

#define HA_GSS_REAL(name) static auto* const call = gss_library().function<decltype(::name)>(#name)

// What a call answers when the library cannot be loaded.
OM_uint32 gss_unavailable(OM_uint32* minor) {
  if (minor) *minor = 0;
  return GSS_S_UNAVAILABLE;
}

}  // namespace

extern "C" {

krb5_error_code krb5_init_context(krb5_context* context) {
  HA_GSS_REAL(krb5_init_context);
  return call ? call(context) : ENOSYS;
}
void krb5_free_context(krb5_context context) {
  HA_GSS_REAL(krb5_free_context);
  if (call) call(context);
}
krb5_error_code krb5_get_default_realm(krb5_context context, char** lrealm) {
  HA_GSS_REAL(krb5_get_default_realm);
  return call ? call(context, lrealm) : ENOSYS;
}
void krb5_free_default_realm(krb5_context context, char* lrealm) {
  HA_GSS_REAL(krb5_free_default_realm);
  if (call) call(context, lrealm);
}

OM_uint32 gss_acquire_cred(OM_uint32* minor, gss_name_t name, OM_uint32 time, gss_OID_set mechs,
                           gss_cred_usage_t usage, gss_cred_id_t* cred, gss_OID_set* actual, OM_uint32* time_rec) {
  HA_GSS_REAL(gss_acquire_cred);
  return call ? call(minor, name, time, mechs, usage, cred, actual, time_rec) : gss_unavailable(minor);
}
OM_uint32 gss_acquire_cred_from(OM_uint32* minor, gss_name_t name, OM_uint32 time, gss_OID_set mechs,
                                gss_cred_usage_t usage, gss_const_key_value_set_t store, gss_cred_id_t* cred,
                                gss_OID_set* actual, OM_uint32* time_rec) {
  HA_GSS_REAL(gss_acquire_cred_from);
  return call ? call(minor, name, time, mechs, usage, store, cred, actual, time_rec) : gss_unavailable(minor);
}
OM_uint32 gss_acquire_cred_with_password(OM_uint32* minor, const gss_name_t name, const gss_buffer_t password,
                                         OM_uint32 time, const gss_OID_set mechs, gss_cred_usage_t usage,
                                         gss_cred_id_t* cred, gss_OID_set* actual, OM_uint32* time_rec) {
  HA_GSS_REAL(gss_acquire_cred_with_password);
  return call ? call(minor, name, password, time, mechs, usage, cred, actual, time_rec) : gss_unavailable(minor);
}
OM_uint32 gss_release_cred(OM_uint32* minor, gss_cred_id_t* cred) {
  HA_GSS_REAL(gss_release_cred);
  return call ? call(minor, cred) : gss_unavailable(minor);
}
OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t cred, gss_ctx_id_t* ctx, gss_name_t target,
                               gss_OID mech, OM_uint32 flags, OM_uint32 time, gss_channel_bindings_t bindings,
                               gss_buffer_t input, gss_OID* actual_mech, gss_buffer_t output, OM_uint32* ret_flags,
                               OM_uint32* time_rec) {
  HA_GSS_REAL(gss_init_sec_context);
  return call ? call(minor, cred, ctx, target, mech, flags, time, bindings, input, actual_mech, output, ret_flags,
                     time_rec)
              : gss_unavailable(minor);
}
OM_uint32 gss_accept_sec_context(OM_uint32* minor, gss_ctx_id_t* ctx, gss_cred_id_t cred, gss_buffer_t input,
                                 gss_channel_bindings_t bindings, gss_name_t* source, gss_OID* mech,
                                 gss_buffer_t output, OM_uint32* ret_flags, OM_uint32* time_rec,
                                 gss_cred_id_t* delegated) {
  HA_GSS_REAL(gss_accept_sec_context);
  return call ? call(minor, ctx, cred, input, bindings, source, mech, output, ret_flags, time_rec, delegated)
              : gss_unavailable(minor);
}
OM_uint32 gss_delete_sec_context(OM_uint32* minor, gss_ctx_id_t* ctx, gss_buffer_t output) {
  HA_GSS_REAL(gss_delete_sec_context);
  return call ? call(minor, ctx, output) : gss_unavailable(minor);
}
OM_uint32 gss_import_name(OM_uint32* minor, gss_buffer_t text, gss_OID type, gss_name_t* name) {
  HA_GSS_REAL(gss_import_name);
  return call ? call(minor, text, type, name) : gss_unavailable(minor);
}
OM_uint32 gss_display_name(OM_uint32* minor, gss_name_t name, gss_buffer_t text, gss_OID* type) {
  HA_GSS_REAL(gss_display_name);
  return call ? call(minor, name, text, type) : gss_unavailable(minor);
}
OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* name) {
  HA_GSS_REAL(gss_release_name);
  return call ? call(minor, name) : gss_unavailable(minor);
}
OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_t buffer) {
  HA_GSS_REAL(gss_release_buffer);
  return call ? call(minor, buffer) : gss_unavailable(minor);
}

}  // extern "C"

#undef HA_GSS_REAL
