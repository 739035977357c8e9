/*
 * Holds a value that is a plain text or number, or a list of strings, and converts it to other
 * types with a readable error text on failure. While a list is present it is the value. Reading it
 * as text joins it and replaces it by the result, so conversions can change the object. Assigning
 * a plain value drops the list, which is why a list is set after the base value. Enumerations are
 * converted by name through the tables of vkf_enums, and two helpers read and write address
 * ranges.
 */
#include "scenario_conf/vkf_value.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "scenario_conf/vkf_enums.h"
#include "utl/utl_n.h"

// ------------------------------------------------------ vkf_string_array_c

vkf_string_array_c::vkf_string_array_c(const vkf_string_array_c& other)
    : string_array_c(other), _has_list(other._has_list) {}

// A value without a list is marked by _has_list 0, which differs from a list that exists but has
// no entries.
vkf_string_array_c::vkf_string_array_c(const vkf_value_c& value) {
  if (const vkf_string_array_c* list = value.string_array())
    assign(*list);
  else
    _has_list = 0;
}

vkf_string_array_c& vkf_string_array_c::operator=(const vkf_string_array_c& other) {
  if (this != &other) assign(other);
  return *this;
}

// A cleared array still counts as a list, now with no entries.
void vkf_string_array_c::clear() {
  string_array_c::clear();
  _has_list = 1;
}

// The test for self-assignment comes before the clearing, which would otherwise empty the source
// of the copy loop.
void vkf_string_array_c::assign(const vkf_string_array_c& other) {
  if (this == &other) return;
  string_array_c::clear();
  _has_list = other._has_list;
  for (size_t i = 0; i < other.count(); ++i) add(other.at(i));
}

// ------------------------------------------------------------- vkf_value_c

vkf_value_c::vkf_value_c() = default;

vkf_value_c::vkf_value_c(const char* text) : value_c(text) {}

// The list is copied and not shared, since the destructor of each value deletes its own.
vkf_value_c::vkf_value_c(const vkf_value_c& other) : value_c(other) {
  _type_name = other._type_name;
  if (other._list) _list = new vkf_string_array_c(*other._list);
}

vkf_value_c::vkf_value_c(const vkf_string_array_c& list) {
  // An empty, valid text: the list is the value.
  value_c::operator=(static_cast<const char*>(nullptr));
  _list = new vkf_string_array_c(list);
}

vkf_value_c::vkf_value_c(int v) : value_c(v) {}
vkf_value_c::vkf_value_c(unsigned int v) : value_c(v) {}
vkf_value_c::vkf_value_c(unsigned long long v) : value_c(v) {}

vkf_value_c::~vkf_value_c() { delete _list; }

vkf_value_c& vkf_value_c::operator=(const vkf_value_c& other) {
  if (this == &other) return *this;
  _lookup_failed = 0;
  value_c::operator=(other);  // set_text drops the own list
  _type_name = other._type_name;
  // Has to stay behind the base assignment, which would drop a list set earlier. Without a list in
  // the other value this leaves none here.
  set_string_array(other._list);
  return *this;
}

// Assigning a plain value also ends an earlier failed lookup, so text_or_empty gives the new value
// again.
#define VKF_ASSIGN(T)                          \
  vkf_value_c& vkf_value_c::operator=(T v) {   \
    _lookup_failed = 0;                        \
    value_c::operator=(v);                     \
    return *this;                              \
  }
VKF_ASSIGN(bool)
VKF_ASSIGN(char)
VKF_ASSIGN(short)
VKF_ASSIGN(unsigned short)
VKF_ASSIGN(int)
VKF_ASSIGN(unsigned int)
VKF_ASSIGN(long)
VKF_ASSIGN(unsigned long)
VKF_ASSIGN(long long)
VKF_ASSIGN(unsigned long long)
VKF_ASSIGN(const char*)
#undef VKF_ASSIGN

vkf_value_c& vkf_value_c::operator=(const vkf_string_array_c& list) {
  _lookup_failed = 0;
  value_c::operator=(static_cast<const char*>(nullptr));
  set_string_array(&list);
  return *this;
}

vkf_value_c& vkf_value_c::assign_enum(uint32_t enumeration, uint64_t index) {
  return *this = vkf_enum_value_name(enumeration, index);
}

// The base assignments come through here, which makes this the place where a list gives way to a
// plain value.
void vkf_value_c::set_text(const char* text) {
  delete _list;
  _list = nullptr;
  value_c::set_text(text);
}

void vkf_value_c::clear() {
  value_c::clear();  // set_text drops the list
  _error_text.truncate(0);
  _lookup_failed = 0;
  _type_name = nullptr;
}

// Adds to the error text without emptying it, so earlier messages stay in front.
void vkf_value_c::_append_conversion_error(const char* type_name) {
  const char* text = as_text();
  _error_text << "Unable to convert \"" << text << "\" to " << type_name;
}

// The result is computed before the call, so is_error() tells how that conversion went. A success
// removes an old message. If the base class rejects 70000 for as_short and its kind is KIND_INT,
// the message ends in "to short, input value is too big"; a text that is no number gets no such
// ending.
template <class R>
R vkf_value_c::_strict(R result, const char* type_name, bool too_big_always, bool too_big_when_number) {
  if (!is_error()) {
    _error_text.truncate(0);
    return result;
  }
  // The kind is read before the message is built, because as_text in there can reassign the value.
  bool number = get_kind() == KIND_INT;
  _append_conversion_error(type_name);
  if (too_big_always || (too_big_when_number && number)) _error_text << ", input value is too big";
  return result;
}

bool vkf_value_c::as_bool() {
  bool result = value_c::as_bool();
  if (is_error()) _append_conversion_error("bool");
  return result;
}

char vkf_value_c::as_char() { return _strict(value_c::as_char(), "char", false, true); }
short vkf_value_c::as_short() { return _strict(value_c::as_short(), "short", false, true); }
unsigned short vkf_value_c::as_ushort() {
  return _strict(value_c::as_ushort(), "unsigned short", false, true);
}
int vkf_value_c::as_int() { return _strict(value_c::as_int(), "int", false, true); }
// Any failure is reported as too big here, whatever the kind, while the 64-bit conversions below
// do not add those words.
int32_t vkf_value_c::as_long() { return _strict(value_c::as_long(), "long", true, false); }
int64_t vkf_value_c::as_int64() { return _strict(value_c::as_int64(), "__int64", false, false); }
uint64_t vkf_value_c::as_uint64() { return _strict(value_c::as_uint64(), "__uint64", false, false); }

uint32_t vkf_value_c::_with_address_fallback(uint32_t result, const char* type_name) {
  if (is_error() && std::isdigit(static_cast<unsigned char>(get_text()[0])) && get_kind() == KIND_TEXT) {
    uint32_t address = utl_n::string_to_ip(get_text());
    if (address != 0) {
      // The text stays; only the failed parse is forgotten.
      value_c::operator=(get_text());
      _error_text.truncate(0);
      return address;
    }
  }
  return _strict(result, type_name, false, true);
}

unsigned int vkf_value_c::as_uint() { return _with_address_fallback(value_c::as_uint(), "unsigned int"); }
uint32_t vkf_value_c::as_ulong() { return _with_address_fallback(value_c::as_ulong(), "unsigned long"); }

// A list of "a" and "b" becomes the text "a, b", and the entries cannot be told apart afterwards.
// Code that needs them has to use string_array() first. A list marked as absent is left in place.
const char* vkf_value_c::as_text() {
  if (!_list) return value_c::as_text();
  if (!_list->has_list()) return "";
  utl_stream_c joined;
  for (size_t i = 0; i < _list->count(); ++i) {
    if (i) joined << ", ";
    joined << _list->at(i);
  }
  // From here on the value is the plain joined text (set_text drops the list).
  value_c::operator=(joined.c_str());
  // The text is returned from the value itself, as joined ends with this call.
  return get_text();
}

// Turns a failed lookup and a null text into an empty string, so a caller that must notice the
// failure has to ask lookup_failed().
std::string vkf_value_c::text_or_empty() {
  if (lookup_failed()) return std::string();
  const char* t = as_text();
  return t ? t : "";
}

// The name must match exactly. A failure adds a message to the error text and gives -1, while a
// success empties the error text.
int64_t vkf_value_c::to_enum_index(uint32_t enumeration) {
  const char* text = as_text();
  int64_t index = vkf_enum_index_by_name(enumeration, text);
  if (index >= 0) {
    _error_text.truncate(0);
    return index;
  }
  _error_text << "Unable to convert \"" << text << "\" to " << vkf_enum_name(enumeration);
  return -1;
}

// A failure gives the number of values in the list, one past the last valid index: 4 for Product,
// 48 for CloudInstanceType. Callers have to check for it before using the result as an index.
uint32_t vkf_value_c::_enum_or(uint32_t enumeration) {
  int64_t index = to_enum_index(enumeration);
  return index >= 0 ? static_cast<uint32_t>(index) : static_cast<uint32_t>(vkf_enum_count(enumeration));
}

uint32_t vkf_value_c::as_product() { return _enum_or(VKF_ENUM_PRODUCT); }
uint32_t vkf_value_c::as_application() { return _enum_or(VKF_ENUM_APPLICATION); }
uint32_t vkf_value_c::as_config_mode() { return _enum_or(VKF_ENUM_CONFIG_MODE); }
uint32_t vkf_value_c::as_replication_mode() { return _enum_or(VKF_ENUM_REPLICATION_MODE); }
uint32_t vkf_value_c::as_bandwidth() { return _enum_or(VKF_ENUM_BANDWIDTH); }
uint32_t vkf_value_c::as_host_task() { return _enum_or(VKF_ENUM_HOST_TASK); }
uint32_t vkf_value_c::as_schedule() { return _enum_or(VKF_ENUM_SCHEDULE); }
uint32_t vkf_value_c::as_synchronization_type() { return _enum_or(VKF_ENUM_SYNCHRONIZATION_TYPE); }
uint32_t vkf_value_c::as_virtual_hard_disk_type() { return _enum_or(VKF_ENUM_VIRTUAL_HARD_DISK_TYPE); }
uint32_t vkf_value_c::as_virtual_platform_type() { return _enum_or(VKF_ENUM_VIRTUAL_PLATFORM_TYPE); }
uint32_t vkf_value_c::as_cloud_instance_type() { return _enum_or(VKF_ENUM_CLOUD_INSTANCE_TYPE); }
uint32_t vkf_value_c::as_ec2_ebs_volume_type() { return _enum_or(VKF_ENUM_EC2_EBS_VOLUME_TYPE); }
uint32_t vkf_value_c::as_virtual_machine_nic_type() { return _enum_or(VKF_ENUM_VIRTUAL_MACHINE_NIC_TYPE); }
uint32_t vkf_value_c::as_secure_communication_level() {
  return _enum_or(VKF_ENUM_SECURE_COMMUNICATION_LEVEL);
}

// Compares the texts, so a list of "a" and "b" equals the text "a, b". Both sides may lose their
// list by this, which is why neither is const.
bool vkf_value_c::equals(vkf_value_c& other) {
  return std::strcmp(as_text(), other.as_text()) == 0;
}

// Takes a copy, so the caller keeps its own list. Null removes the list, and passing the list
// already held changes nothing.
void vkf_value_c::set_string_array(const vkf_string_array_c* list) {
  if (!list) {
    delete _list;
    _list = nullptr;
    return;
  }
  if (list == _list) return;
  if (_list)
    _list->assign(*list);
  else
    _list = new vkf_string_array_c(*list);
}

// Replaces earlier messages. The mark makes text_or_empty return an empty string until a new value
// is assigned or the value is cleared.
void vkf_value_c::set_lookup_error(const char* text) {
  _lookup_failed = 1;
  _error_text.truncate(0);
  _error_text << (text && *text ? text : "Lookup Error");
}

namespace {

// Four dotted numbers, each at most 255; *end gets what follows.
bool read_address(const char* s, uint32_t* out, const char** end) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    uint32_t n = 0;
    while (std::isdigit(static_cast<unsigned char>(*s))) {
      n = n * 10 + static_cast<uint32_t>(*s - '0');
      // Testing after each digit keeps n below 2560, so a long run of digits cannot overflow it.
      if (n > 255) return false;
      ++s;
    }
    v = (v << 8) | n;
    if (i < 3) {
      if (*s != '.') return false;
      ++s;
    }
  }
  *out = v;
  *end = s;
  return true;
}

bool blank_end(const char* s) { return !*s || std::isspace(static_cast<unsigned char>(*s)); }

}  // namespace

bool vkf_value_c::parse_ip_range_entry(const vkf_string_array_c& list, uint64_t index, uint32_t* first,
                                       uint32_t* mask) {
  if (index >= list.count()) return false;
  const char* entry = list.at(index);
  if (!entry || !*entry) return false;
  uint32_t a = 0;
  uint32_t m = 0;
  const char* end = nullptr;
  if (!read_address(entry, &a, &end)) return false;
  if (*end == '/') {
    if (!read_address(end + 1, &m, &end) || !blank_end(end)) return false;
  } else if (!blank_end(end)) {
    return false;
  }
  if (first) *first = a;
  if (mask) *mask = m;
  return true;
}

// The counterpart of parse_ip_range_entry: a mask of 0 is left out, and reading the entry back
// gives 0 for it again.
void vkf_value_c::append_ip_range_entry(string_array_c& list, uint32_t address, uint32_t mask) {
  // Room for two addresses with the slash between them.
  char text[2 * utl_n::ip_text_size + 2];
  utl_n::ip_to_string(address, text);
  if (mask != 0) {
    size_t n = std::strlen(text);
    text[n] = '/';
    utl_n::ip_to_string(mask, text + n + 1);
  }
  list.add(text);
}
