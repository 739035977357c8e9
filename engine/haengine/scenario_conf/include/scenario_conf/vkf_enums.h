// The built-in table of the scenario configuration's enumerations, the
// look-ups between value names and positions, and the rule that decides
// whether a text is an acceptable value of a property type.
#pragma once
#include <cstdint>

class utl_stream_c;
class xml_item_c;

// Enumeration numbers: positions in the table.
enum vkf_enum_e : uint32_t {
  VKF_ENUM_TYPE = 0,
  VKF_ENUM_PRODUCT = 1,
  VKF_ENUM_APPLICATION = 2,
  VKF_ENUM_CONFIG_MODE = 3,
  VKF_ENUM_REPLICATION_MODE = 4,
  VKF_ENUM_BANDWIDTH = 5,
  VKF_ENUM_HOST_TASK = 6,
  VKF_ENUM_SCHEDULE = 7,
  VKF_ENUM_SYNCHRONIZATION_TYPE = 8,
  VKF_ENUM_GROUP_TYPE = 9,
  VKF_ENUM_VIRTUAL_HARD_DISK_TYPE = 10,
  VKF_ENUM_VIRTUAL_PLATFORM_TYPE = 11,
  VKF_ENUM_NUMBER_OF_SOCKETS_TYPE = 12,
  VKF_ENUM_CLOUD_PROVIDER_TYPE = 13,
  VKF_ENUM_CLOUD_INSTANCE_TYPE = 14,
  VKF_ENUM_SECURE_COMMUNICATION_LEVEL = 15,
  VKF_ENUM_EC2_EBS_VOLUME_TYPE = 16,
  VKF_ENUM_VIRTUAL_MACHINE_NIC_TYPE = 17,
  VKF_ENUM_COUNT = 18,  // also "no enumeration"
};

// Value kinds: the positions of the "Type" enumeration; 12 is no valid type.
enum vkf_type_e : uint32_t {
  VKF_TYPE_ENUM = 0,
  VKF_TYPE_NUMBER = 1,
  VKF_TYPE_BOOL = 2,
  VKF_TYPE_STRING = 3,
  VKF_TYPE_TEXT = 4,
  VKF_TYPE_FULL_PATH = 5,
  VKF_TYPE_DEF_FULL_PATH = 6,
  VKF_TYPE_IP_ADDR = 7,
  VKF_TYPE_IP_ADR_MASK = 8,
  VKF_TYPE_DATE = 9,
  VKF_TYPE_MULTI_ENTRY = 10,
  VKF_TYPE_ANY = 11,
  VKF_TYPE_NONE = 12,
};

// Value positions of the enumerations the engine decides on, in the table's
// order; the last of each but the replication mode is "none".
enum vkf_product_e : uint32_t { VKF_PRODUCT_DR, VKF_PRODUCT_HA, VKF_PRODUCT_CD, VKF_PRODUCT_RW, VKF_PRODUCT_NONE };
enum vkf_application_e : uint32_t {
  VKF_APP_FILE_SERVER, VKF_APP_EXCHANGE, VKF_APP_ORACLE, VKF_APP_DB2, VKF_APP_SQL, VKF_APP_IIS,
  VKF_APP_CONTROL_SERVICE, VKF_APP_HYPER_V, VKF_APP_SHAREPOINT, VKF_APP_VCENTER, VKF_APP_CRM,
  VKF_APP_FULL_SYSTEM, VKF_APP_CUSTOM, VKF_APP_NONE
};
enum vkf_config_mode_e : uint32_t {
  VKF_MODE_TEMPLATE, VKF_MODE_REGULAR, VKF_MODE_SYNCHRON, VKF_MODE_VERIFIC, VKF_MODE_ASSESSMENT,
  VKF_MODE_RECOVERY, VKF_MODE_BACKWARD, VKF_MODE_REWIND, VKF_MODE_NONE
};
enum vkf_replication_mode_e : uint32_t {
  VKF_REPL_ONLINE, VKF_REPL_SCHEDULING, VKF_REPL_ON_FILE_CLOSE, VKF_REPL_SCHEDULED
};

// Room for values of one enumeration; the row at the count closes the list.
constexpr uint32_t vkf_enum_rows = 49;

struct vkf_enum_row_s {
  int64_t index;
  const char* name;        // "" on the closing row and beyond
  const char* message_id;  // "" when the value has no message
};

struct vkf_enum_entry_s {
  int64_t index;
  const char* name;
  int64_t count;
  vkf_enum_row_s rows[vkf_enum_rows];
};

// The entry of an enumeration number below 18, else null.
const vkf_enum_entry_s* vkf_enum_entry(uint32_t enumeration);

// The enumeration whose name equals the text exactly; 18 for none or null.
uint32_t vkf_enum_index_of(const char* name);
inline uint32_t vkf_enumeration_index(const char* name) { return vkf_enum_index_of(name); }
// "" above 17.
const char* vkf_enum_name(uint32_t enumeration);
// -1 above 17.
int64_t vkf_enum_count(uint32_t enumeration);
// "" beyond the rows, on the closing row, or for an unknown enumeration.
const char* vkf_enum_value_name(uint32_t enumeration, uint64_t value);
// Position of the first of the first count rows named exactly so; -1 otherwise.
int64_t vkf_enum_index_by_name(uint32_t enumeration, const char* name);
// Kind of a type text: 0 with the enumeration's number when it names an
// enumeration; otherwise its position in "Type" (enumeration 18), 12 when none.
uint32_t vkf_type_kind(const char* type_text, uint32_t* enumeration);
inline uint32_t vkf_type_from_text(const char* type_text, uint32_t* enumeration) {
  return vkf_type_kind(type_text, enumeration);
}
// Clears the stream and writes the platform's name, or its message text
// when the message store holds one. Returns the stream's text.
const char* format_virtual_platform_type(uint64_t value, utl_stream_c& stream);
// Bandwidth values: "Unlimited" or a whole number of kilobits, a decimal part
// after a point ignored.
bool vkf_bandwidth_fits(const char* text);

class vkf_enum_c {
 public:
  // False for null texts and for a type text that is no type.
  static bool data_fits_type(const char* value, const char* type_text);
  // item, when given, is the data item holding the value (its "label" is read).
  static bool data_fits_type(const char* value, uint32_t kind, uint32_t enumeration,
                             const xml_item_c* item);
  static bool check_tables() { return true; }
};
