/*
 * Keeps the named value lists of the configuration in one table, translates between names and
 * positions, and checks texts against a type. The position of a name in its list is its numeric
 * value, so reordering a list changes what stored numbers mean. The table is built on first use
 * and then only read. A check starts by turning the type text into a kind and perhaps an
 * enumeration with vkf_type_kind; data_fits_type then hands the value to the checker for that
 * kind.
 */
#include "scenario_conf/vkf_enums.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "mtk/mix.h"
#include "scenario_conf/week_scheduler.h"
#include "tlog/zktr.h"
#include "utl/message_store.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/xml_item.h"

namespace {

struct value_s {
  const char* name;
  const char* message_id;
};

// The initializer_list does not own its values. They live as long as the lists array in the
// constructor, so the rows take over the pointers to the string literals, which stay valid.
struct list_s {
  const char* name;
  std::initializer_list<value_s> values;
};

// Decimal texts of CloudInstanceType positions 14 to 47; they must outlive the table.
const char* const kDecimals[] = {"14", "15", "16", "17", "18", "19", "20", "21", "22", "23", "24", "25",
                                 "26", "27", "28", "29", "30", "31", "32", "33", "34", "35", "36", "37",
                                 "38", "39", "40", "41", "42", "43", "44", "45", "46", "47"};

// Entries are addressed directly by the VKF_ENUM_ constants, so the order of the lists below has
// to match the order of those constants.
struct table_s {
  vkf_enum_entry_s entries[VKF_ENUM_COUNT];

  table_s() {
    // A list missing at the end would leave a null name here, and the strcmp in vkf_enum_index_of
    // cannot take one.
    const list_s lists[VKF_ENUM_COUNT] = {
        {"Type",
         {{"Enum", ""}, {"Number", ""}, {"Bool", ""}, {"String", ""}, {"Text", ""}, {"FullPath", ""},
          {"DefFullPath", ""}, {"IPAddr", ""}, {"IPAdrMask", ""}, {"Date", ""}, {"MultiEntry", ""},
          {"Any", ""}}},
        {"Product", {{"Dr", ""}, {"Ha", ""}, {"Cd", ""}, {"Rw", ""}}},
        {"Application",
         {{"FileServer", ""}, {"Exchange", ""}, {"Oracle", ""}, {"DB2", ""}, {"SQL", ""}, {"IIS", ""},
          {"ControlService", ""}, {"HyperV", ""}, {"SharePoint", ""}, {"vCenter", ""}, {"CRM", ""},
          {"FullSystem", ""}, {"CustomApp", ""}}},
        {"ConfigMode",
         {{"Template", ""}, {"Regular", ""}, {"Synchron", ""}, {"Verific", ""}, {"Assessment", ""},
          {"Recovery", ""}, {"Backward", ""}, {"Rewind", ""}}},
        {"ReplicationMode", {{"Online", ""}, {"Scheduling", ""}, {"OnFileClose", ""}, {"Scheduled", ""}}},
        {"Bandwidth",
         {{"56.0", ""}, {"64.0", ""}, {"128.0", ""}, {"192.0", ""}, {"256.0", ""}, {"512.0", ""},
          {"1024.0", ""}, {"1544.0", ""}, {"2048.0", ""}, {"4096.0", ""}, {"10240.0", ""},
          {"20480.0", ""}, {"30720.0", ""}, {"40960.0", ""}, {"102400.0", ""}, {"Unlimited", ""}}},
        {"HostTask", {{"None", ""}, {"Manager", ""}, {"Master", ""}, {"Replica", ""}}},
        {"Schedule", {{"ByUserRequest", ""}, {"WeeklyActivity", ""}}},
        {"SynchronizationType",
         {{"FileSynchronization", ""}, {"BlockSynchronization", ""}, {"VolumeSynchronization", ""}}},
        {"GroupType",
         {{"default_scenarios", ""}, {"default_templates", ""}, {"regular", ""}, {"distributed", ""},
          {"customized", ""}}},
        {"VirtualHardDiskType", {{"DynamicallyExpanding", ""}, {"FixSize", ""}}},
        {"VirtualPlatformType",
         {{"HyperV", "IR00584"}, {"Esx", "IR00585"}, {"vSphere", "IR00585"}, {"Xen", "IR00586"},
          {"EC2", "IR00587"}}},
        {"NumberOfSocketsType", {{"Default", ""}, {"1", ""}, {"5", ""}, {"10", ""}}},
        {"CloudProviderType", {{"AmazonEC2", ""}}},
        {"CloudInstanceType",
         {{"ec2_t1_micro", ""}, {"ec2_m1_small", ""}, {"ec2_m1_large", ""}, {"ec2_m1_xlarge", ""},
          {"ec2_m2_xlarge", ""}, {"ec2_m2_2xlarge", ""}, {"ec2_m2_4xlarge", ""}, {"ec2_c1_medium", ""},
          {"ec2_c1_xlarge", ""}, {"ec2_m1_medium", ""}, {"ec2_cc1_4xlarge", ""}, {"ec2_cc2_8xlarge", ""},
          {"ec2_cg1_4xlarge", ""}, {"ec2_hi1_4xlarge", ""}}},
        {"SecureCommunicationLevel", {{"0", ""}, {"1", ""}, {"2", ""}, {"3", ""}}},
        {"EC2EBSVolumeType", {{"gp2", ""}, {"io1", ""}, {"standard", ""}}},
        {"VirtualMachineNICType",
         {{"E1000", ""}, {"E1000E", ""}, {"VMXNET2", ""}, {"VMXNET3", ""}, {"SRIOV", ""},
          {"PCNet32", ""}}},
    };
    for (uint32_t e = 0; e < VKF_ENUM_COUNT; ++e) {
      vkf_enum_entry_s& entry = entries[e];
      entry.index = e;
      entry.name = lists[e].name;
      int64_t n = 0;
      // The right side is evaluated before the left one in C++17, so a row stores n as it was
      // before the increment: the first row gets 0.
      for (const value_s& v : lists[e].values) entry.rows[n++] = {n, v.name, v.message_id};
      // The fourteen names above take positions 0 to 13, and the 34 decimals continue at 14, which
      // makes 48 rows. The text "20" is thus found at position 20. A name inserted above would
      // shift the decimals away from their own numbers.
      if (e == VKF_ENUM_CLOUD_INSTANCE_TYPE)
        for (const char* d : kDecimals) entry.rows[n++] = {n, d, ""};
      entry.count = n;
      // Rows past the count are filled too, so a lookup by value below vkf_enum_rows reads a set
      // row. No list may have more than vkf_enum_rows values, or the writes would leave the array.
      for (int64_t r = n; r < vkf_enum_rows; ++r) entry.rows[r] = {r, "", ""};
    }
  }
};

// The local static is built once, even when several threads come first together, and pointers into
// it stay valid until the program ends.
const table_s& table() {
  static const table_s t;
  return t;
}

// The cast matters for bytes above 127: as a negative char they would be outside what isspace
// accepts.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Up to want dotted decimal numbers from s; stops at the first character that
// does not continue the form. *end gets where reading stopped.
int read_dotted(const char* s, uint64_t* out, int want, const char** end) {
  // No point is read after the last wanted number, so "1.2.3.4.5" with want 4 gives 4 and leaves
  // *end at ".5". "10.0.0." gives 3. Callers have to check both the count and *end.
  int n = 0;
  while (n < want) {
    if (!std::isdigit(static_cast<unsigned char>(*s))) break;
    uint64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*s))) {
      // Further digits are skipped once v has reached 100000, so v stays at or below 999999. A
      // very long number cannot wrap round into 0 to 255 and pass as an address part.
      if (v < 100000) v = v * 10 + static_cast<uint64_t>(*s - '0');
      ++s;
    }
    out[n++] = v;
    if (n < want) {
      if (*s != '.') break;
      ++s;
    }
  }
  *end = s;
  return n;
}

bool ip_fits(const char* text, bool data_ip) {
  if (!*text) return true;
  uint64_t b[4] = {0, 0, 0, 0};
  const char* end = nullptr;
  if (read_dotted(text, b, 4, &end) != 4 || *end) return false;
  for (uint64_t v : b)
    if (v > 255) return false;
  // The data address may stay unset.
  if ((b[0] | b[1] | b[2] | b[3]) == 0) return data_ip;
  return true;
}

bool ip_mask_fits(const char* text) {
  if (!*text) return true;
  uint64_t a[4] = {0, 0, 0, 0};
  uint64_t m[4] = {0, 0, 0, 0};
  const char* end = nullptr;
  if (read_dotted(text, a, 4, &end) != 4 || *end != '/') return false;
  if (read_dotted(end + 1, m, 4, &end) != 4 || *end) return false;
  for (int i = 0; i < 4; ++i)
    if (a[i] > 255 || m[i] > 255) return false;
  if ((a[0] | a[1] | a[2] | a[3]) == 0) return false;
  uint32_t mask = static_cast<uint32_t>((m[0] << 24) | (m[1] << 16) | (m[2] << 8) | m[3]);
  for (int shift = 0; shift < 32; ++shift)
    if (mask == static_cast<uint32_t>(0xFFFFFFFFu << shift)) return true;
  return false;
}

bool is_integer(const char* text) {
  int64_t v = 0;
  return mix_n::parse_formatted_integer_string(text, v);
}

}  // namespace

// VKF_ENUM_COUNT serves as "no enumeration" throughout and gives nullptr here, so the result of
// vkf_enum_index_of can be passed on unchecked.
const vkf_enum_entry_s* vkf_enum_entry(uint32_t enumeration) {
  return enumeration < VKF_ENUM_COUNT ? &table().entries[enumeration] : nullptr;
}

uint32_t vkf_enum_index_of(const char* name) {
  if (!name) return VKF_ENUM_COUNT;
  for (uint32_t e = 0; e < VKF_ENUM_COUNT; ++e)
    if (std::strcmp(table().entries[e].name, name) == 0) return e;
  return VKF_ENUM_COUNT;
}

const char* vkf_enum_name(uint32_t enumeration) {
  const vkf_enum_entry_s* entry = vkf_enum_entry(enumeration);
  return entry ? entry->name : "";
}

int64_t vkf_enum_count(uint32_t enumeration) {
  const vkf_enum_entry_s* entry = vkf_enum_entry(enumeration);
  return entry ? entry->count : -1;
}

// The limit is vkf_enum_rows and not the count of the list, so a value between the two reads a
// filler row. A caller that must tell a real value from a filler has to compare with
// vkf_enum_count.
const char* vkf_enum_value_name(uint32_t enumeration, uint64_t value) {
  const vkf_enum_entry_s* entry = vkf_enum_entry(enumeration);
  if (!entry || value >= vkf_enum_rows) return "";
  return entry->rows[value].name;
}

// The comparison is exact in case and stops at the count, so filler rows are not found. For
// VirtualPlatformType, "vSphere" gives 2 and "vsphere" gives -1.
int64_t vkf_enum_index_by_name(uint32_t enumeration, const char* name) {
  const vkf_enum_entry_s* entry = vkf_enum_entry(enumeration);
  if (!entry || entry->count < 0 || !name) return -1;
  for (int64_t r = 0; r < entry->count; ++r)
    if (std::strcmp(entry->rows[r].name, name) == 0) return r;
  return -1;
}

// The name of an enumeration is tried before the rows of the Type list. "Bandwidth" gives
// VKF_TYPE_ENUM with enumeration 5, while "Number" is row 1 of Type and that position is the kind.
// The VKF_TYPE_ constants therefore have to follow the order of the Type list. A null or unknown
// text gives VKF_TYPE_NONE.
uint32_t vkf_type_kind(const char* type_text, uint32_t* enumeration) {
  uint32_t e = vkf_enum_index_of(type_text);
  if (e < VKF_ENUM_COUNT) {
    if (enumeration) *enumeration = e;
    return VKF_TYPE_ENUM;
  }
  if (enumeration) *enumeration = VKF_ENUM_COUNT;
  int64_t kind = vkf_enum_index_by_name(VKF_ENUM_TYPE, type_text);
  return kind < 0 ? VKF_TYPE_NONE : static_cast<uint32_t>(kind);
}

// The stream is emptied first and gets the plain value name, so the early returns below leave that
// name as the answer. It is replaced only when the message store has a text of its own for the
// platform.
const char* format_virtual_platform_type(uint64_t value, utl_stream_c& stream) {
  stream.truncate(0);
  stream << vkf_enum_value_name(VKF_ENUM_VIRTUAL_PLATFORM_TYPE, value);
  const vkf_enum_entry_s* entry = vkf_enum_entry(VKF_ENUM_VIRTUAL_PLATFORM_TYPE);
  // The range test has to come first, as it keeps a large value from indexing the rows.
  if (value >= static_cast<uint64_t>(entry->count) || !*entry->rows[value].message_id) return stream.c_str();
  // The store answers an unknown identifier with its general text; that is
  // no name for a platform.
  static const char* const fallback_id = "EG00347";
  utl_stream_c text;
  utl_stream_c fallback;
  if (!message_store_c::is_loaded() || !message_store_c::_find_message(entry->rows[value].message_id, text))
    return stream.c_str();
  if (message_store_c::_find_message(fallback_id, fallback) && text == fallback) return stream.c_str();
  stream.truncate(0);
  stream << text;
  return stream.c_str();
}

// Wider than the Bandwidth list: a number that is not in the list fits too. The part before the
// first point is what gets checked, so "1544.0" is tested as "1544". Texts longer than 31
// characters are refused.
bool vkf_bandwidth_fits(const char* text) {
  if (!text) return false;
  if (std::strcmp(text, "Unlimited") == 0) return true;
  if (std::strlen(text) > 31) return false;
  std::string whole(text);
  size_t point = whole.find('.');
  if (point != std::string::npos) whole.resize(point);
  return is_integer(whole.c_str());
}

bool vkf_enum_c::data_fits_type(const char* value, const char* type_text) {
  ZKTR_ENTRY("vkf_enum_c::data_fits_type");
  if (!value || !type_text) return false;
  uint32_t enumeration = VKF_ENUM_COUNT;
  uint32_t kind = vkf_type_kind(type_text, &enumeration);
  if (kind == VKF_TYPE_NONE) {
    ZKTR_PRINT(TR_ERROR, "Unable to find valid type \"%s\"\n", type_text);
    return false;
  }
  return data_fits_type(value, kind, enumeration, nullptr);
}

// The kind and enumeration are expected as vkf_type_kind gives them. The item may be null and is
// used for addresses alone.
bool vkf_enum_c::data_fits_type(const char* value, uint32_t kind, uint32_t enumeration,
                                const xml_item_c* item) {
  ZKTR_ENTRY("vkf_enum_c::data_fits_type");
  if (!value) return false;
  switch (kind) {
    case VKF_TYPE_ENUM:
      if (enumeration == VKF_ENUM_BANDWIDTH) return vkf_bandwidth_fits(value);
      return vkf_enum_index_by_name(enumeration, value) >= 0;
    case VKF_TYPE_NUMBER:
      return is_integer(value);
    case VKF_TYPE_BOOL:
      return std::strcmp(value, mix_n::True) == 0 || std::strcmp(value, mix_n::False) == 0;
    case VKF_TYPE_STRING:
      // One character that is not blank is enough. An empty or blank text fails here but fits
      // VKF_TYPE_TEXT.
      for (const char* p = value; *p; ++p)
        if (!is_blank(*p)) return true;
      return false;
    case VKF_TYPE_TEXT:
      return true;
    case VKF_TYPE_FULL_PATH:
      // A leading bracket decides the matter: the value must then start with the 14 characters of
      // the install placeholder and is not tried as an ordinary path.
      if (value[0] == '[') return std::strncmp(value, "[INSTALL_TMP]/", 14) == 0;
      return path_n::is_full_path_name(value);
    case VKF_TYPE_DEF_FULL_PATH:
      return !*value || path_n::is_full_path_name(value);
    case VKF_TYPE_IP_ADDR: {
      const char* label = item ? item->attribute_text("label") : nullptr;
      return ip_fits(value, label && std::strcmp(label, "Data_IP") == 0);
    }
    case VKF_TYPE_IP_ADR_MASK:
      return ip_mask_fits(value);
    case VKF_TYPE_DATE: {
      week_scheduler_c::date_c date;
      return date.parse(value);
    }
    case VKF_TYPE_MULTI_ENTRY:
      // The value may itself name a type or an enumeration, as "Product" does, or be an integer.
      if (vkf_type_kind(value, nullptr) != VKF_TYPE_NONE) return true;
      return is_integer(value);
    // Kinds without a case of their own end here, VKF_TYPE_NONE among them.
    default:
      ZKTR_PRINT(TR_ERROR, "Invalid type value \"%u\"\n", kind);
      return false;
  }
}
