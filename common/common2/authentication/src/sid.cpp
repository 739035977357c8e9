#include "authentication/sid.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/last_error.h"
#include "platform/win_error.h"
#include "sec_report.h"
#include "tlog/zktr.h"

using namespace sec_sys_n;

// ---------------------------------------------------------------- authority

sid_identifier_authority_c::sid_identifier_authority_c() { clear(); }

sid_identifier_authority_c::sid_identifier_authority_c(uint8_t b0, uint8_t b1, uint8_t b2,
                                                       uint8_t b3, uint8_t b4, uint8_t b5)
    : value{b0, b1, b2, b3, b4, b5} {}

sid_identifier_authority_c::~sid_identifier_authority_c() = default;

bool sid_identifier_authority_c::operator==(const sid_identifier_authority_c& other) const {
  return std::memcmp(value, other.value, sizeof value) == 0;
}

void sid_identifier_authority_c::clear() { std::memset(value, 0, sizeof value); }

bool sid_identifier_authority_c::set_values(const SID_IDENTIFIER_AUTHORITY* authority) {
  clear();
  if (!authority) return false;
  std::memcpy(value, authority->Value, sizeof value);
  return true;
}

bool sid_identifier_authority_c::get_values(SID_IDENTIFIER_AUTHORITY* authority) const {
  if (!authority) return false;
  std::memcpy(authority->Value, value, sizeof value);
  return true;
}

// ---------------------------------------------------------------- sid_c

sid_c::sid_c() = default;

sid_c::sid_c(const sid_c& other) { *this = other; }

sid_c& sid_c::operator=(const sid_c& other) {
  if (this == &other) return *this;
  clear();
  _authority = other._authority;
  set_subauthorities(other._count, other._subauthorities);
  _account_name = other._account_name;
  return *this;
}

sid_c::~sid_c() { delete[] _subauthorities; }

bool sid_c::operator==(const sid_c& other) const {
  if (_count != other._count || !(_authority == other._authority)) return false;
  return _count == 0 ||
         std::memcmp(_subauthorities, other._subauthorities, _count * sizeof(uint32_t)) == 0;
}

void sid_c::clear() {
  delete[] _subauthorities;
  _subauthorities = nullptr;
  _count = 0;
  _authority.clear();
  _account_name.truncate(0);
}

bool sid_c::get_account_name(utl_stream_c& out) const {
  out.truncate(0);
  out << _account_name;
  return _account_name.is_not_empty();
}

void sid_c::set_account_name(const char* name) {
  _account_name.truncate(0);
  _account_name << name;
}

uint32_t sid_c::subauthority(size_t index) const {
  return index < _count ? _subauthorities[index] : 0;
}

void sid_c::set_parts(const sid_identifier_authority_c& authority, uint8_t count,
                      const uint32_t* subauthorities) {
  _authority = authority;
  set_subauthorities(count, subauthorities);
}

void sid_c::set_subauthorities(uint8_t count, const uint32_t* subauthorities) {
  uint32_t* values = count ? new uint32_t[count]() : nullptr;
  if (count && subauthorities) std::memcpy(values, subauthorities, count * sizeof(uint32_t));
  delete[] _subauthorities;
  _subauthorities = values;
  _count = count;
}

// ---------------------------------------------------------------- system form

bool sid_c::set_values(const void* system_sid) {
  ZKTR_ENTRY("sid_c::set_values");
  clear();
  if (!system_sid) return false;
  if (!IsValidSid(system_sid)) {
    sec_report_call("IsValidSid");
    return false;
  }
  _authority.set_values(GetSidIdentifierAuthority(system_sid));
  const uint8_t count = GetSidSubAuthorityCount(system_sid);
  uint32_t values[SID_MAX_SUB_AUTHORITIES];
  for (uint8_t i = 0; i < count; ++i) values[i] = get_sid_subauthority(system_sid, i);
  set_subauthorities(count, values);
  return true;
}

bool sid_c::set_values(const void* system_sid, size_t length) {
  ZKTR_ENTRY("sid_c::set_values");
  clear();
  if (!system_sid) return false;
  if (!is_valid_sid_within(system_sid, length)) {
    sec_report_call("IsValidSid");
    return false;
  }
  return set_values(system_sid);
}

bool sid_c::get_values(void* buffer, size_t length, bool meaningful_only) const {
  ZKTR_ENTRY("sid_c::get_values");
  const uint32_t required = GetSidLengthRequired(_count);
  if (!buffer || length < required) {
    ZKTR_PRINT(TR_ERROR, "SID buffer size incorrect, Required (%u) bytes, Given (%u) bytes\n",
               required, static_cast<unsigned>(length));
    return false;
  }
  SID_IDENTIFIER_AUTHORITY authority;
  _authority.get_values(&authority);
  if (!InitializeSid(buffer, &authority, _count)) {
    sec_report_call("InitializeSid");
    return false;
  }
  for (uint8_t i = 0; i < _count; ++i) set_sid_subauthority(buffer, i, _subauthorities[i]);
  if (!IsValidSid(buffer)) {
    sec_report_call("IsValidSid");
    return false;
  }
  return !meaningful_only || check_if_meaningful_sid(buffer);
}

void* sid_c::create_SID(bool meaningful_only, const bool* status) const {
  ZKTR_ENTRY("sid_c::create_SID");
  SID_IDENTIFIER_AUTHORITY authority;
  _authority.get_values(&authority);
  PSID sid = nullptr;
  if (!AllocateAndInitializeSid(&authority, _count, 0, 0, 0, 0, 0, 0, 0, 0, &sid)) {
    ZKTR_PRINT(TR_ERROR, "AllocateAndInitializeSid Error %u\n", plat::last_error());
    return nullptr;
  }
  for (uint8_t i = 0; i < _count; ++i) set_sid_subauthority(sid, i, _subauthorities[i]);
  if (!IsValidSid(sid)) {
    sec_report_call("IsValidSid");
    return FreeSid(sid);
  }
  if (meaningful_only && !(status && check_if_meaningful_sid(sid))) return FreeSid(sid);
  return sid;
}

// ---------------------------------------------------------------- text

size_t sid_c::get_textual_sid_length() const { return 56 + 24 * static_cast<size_t>(_count); }

bool sid_c::get_textual_sid(char* buffer, size_t* length) const {
  if (!length) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return false;
  }
  const size_t required = get_textual_sid_length();
  if (!buffer || *length < required) {
    *length = required;
    plat::set_last_error(plat::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  int n;
  const uint8_t* v = _authority.value;
  if (v[0] || v[1]) {
    n = std::snprintf(buffer, *length, "S-1-0x%02x%02x%02x%02x%02x%02x", v[0], v[1], v[2], v[3],
                      v[4], v[5]);
  } else {
    const uint32_t authority = (static_cast<uint32_t>(v[2]) << 24) |
                               (static_cast<uint32_t>(v[3]) << 16) |
                               (static_cast<uint32_t>(v[4]) << 8) | v[5];
    n = std::snprintf(buffer, *length, "S-1-%" PRIu32, authority);
  }
  for (uint8_t i = 0; i < _count; ++i)
    n += std::snprintf(buffer + n, *length - n, "-%" PRIu32, _subauthorities[i]);
  return true;
}

const char* sid_c::append_text(utl_stream_c& out) const {
  size_t length = get_textual_sid_length();
  char* text = new char[length];
  if (get_textual_sid(text, &length)) out << text;
  delete[] text;
  return out.c_str();
}

void sid_c::print_sid(unsigned level) const {
  ZKTR_ENTRY("sid_c::print_sid");
  size_t length = get_textual_sid_length() + 1;
  char* text = static_cast<char*>(std::malloc(length));
  if (!text) {
    ZKTR_PRINT(TR_ERROR, "Allocate SidStr buffer Error %u\n", plat::last_error());
    return;
  }
  if (get_textual_sid(text, &length)) {
    if (level == TR_LOG)
      ZKTR_PRINT(TR_LOG, "\tSID:: %s\n", text);
    else if (level == TR_NOTE)
      ZKTR_PRINT(TR_NOTE, "\tSID: %s\n", text);
    else
      ZKTR_PRINT(TR_DEBUG, "\tSID: %s\n", text);
  }
  std::free(text);
}

// ---------------------------------------------------------------- well-known SIDs

void sid_c::set_values_by_Everyone() {
  clear();
  const uint32_t world = 0;
  set_parts(sid_identifier_authority_c(0, 0, 0, 0, 0, 1), 1, &world);
}

void sid_c::set_values_by_LocalSystem() {
  clear();
  const uint32_t local_system = 18;
  set_parts(sid_identifier_authority_c(0, 0, 0, 0, 0, 5), 1, &local_system);
}
