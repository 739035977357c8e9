// The secrets inside a scenario (credentials, mail-server settings, domain
// and appliance passwords) and their conversion between the protection
// forms of engine versions, and the "[zk-internal]" form of raw bytes.
//
// Forms: S under the scenario's own key (current), F under the first key of
// protected stored values (versions 167 and 168), R the installation's RC4
// in Base64 (earlier versions).
//
//   convert_protected_values(PROTECT_S_TO_R, &copy);  // for an older child
#pragma once
#include <cstddef>
#include <cstdint>

class scenario_conf_c;
class utl_stream_c;
class vkf_item_c;

enum protected_conversion_e : int32_t {
  PROTECT_R_TO_S = 0,
  PROTECT_F_TO_S = 1,
  PROTECT_S_TO_R = 2,
  PROTECT_S_TO_F = 3,
  PROTECT_S_TO_EMPTY = 4,
};

// Converts every secret of the scenario's tree in place and brings
// "VKF_VersionNumber" to the version of the target form. Takes no lock: the
// caller owns the scenario or holds its writer lock.
void convert_protected_values(int32_t kind, scenario_conf_c* scenario);
// key: the scenario's key (32 bytes). Nothing changes for a null item.
void convert_credential_value(int32_t kind, vkf_item_c* item, const unsigned char* key);
void convert_mail_settings_value(int32_t kind, vkf_item_c* item, const unsigned char* key);
void convert_secret_value(int32_t kind, vkf_item_c* item, const unsigned char* key);

inline constexpr const char* internal_value_marker = "[zk-internal]";
inline constexpr size_t internal_value_marker_length = 13;
// Empties out and writes the marker and the Base64 of the bytes; out's text.
const char* make_internal_value(const void* bytes, size_t length, utl_stream_c& out);
// Decodes what follows the marker into buffer (capacity bytes). False for a
// null or shorter text, or when the bytes would not fit (nothing written).
bool read_internal_value(const char* text, void* buffer, size_t capacity, size_t* length);
