/*
 * Keeps a table of command types with their names, timeouts and executors, and implements the
 * command messages that refer to it by type. init checks the table and adjusts it from the
 * configuration and the message store; it has to run before commands are built if they are to get
 * the configured timeout, which the constructor copies. Lookups use the type as an index after a
 * range check. Commands are written to and read from XML attributes, and an answer repeats its
 * command's type and id.
 */
#include "transport/z_command.h"

#include <cstdio>
#include <cstring>

#include "tlog/zktr.h"
#include "transport_internal.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// The name is an array and not a pointer because init may overwrite it with text from the message
// store.
struct command_info_s {
  int32_t type;
  int32_t timeout;
  char name[64];
  int32_t exec;
};

#define Z_COMMAND_ROW(id, type, name, timeout, exec) {type, timeout, name, z_exec::exec},
// Filled before the listening port opens, read-only afterwards.
command_info_s g_commands[z_command_count] = {Z_COMMAND_TYPES(Z_COMMAND_ROW)};
#undef Z_COMMAND_ROW

#define Z_COMMAND_TYPE(id, type, name, timeout, exec) type,
// A constexpr copy of the type column, since static_assert cannot read the writable g_commands.
constexpr int32_t g_types[] = {Z_COMMAND_TYPES(Z_COMMAND_TYPE)};
#undef Z_COMMAND_TYPE
static_assert(transport_n::numbered_from_zero(g_types), "command types must run from 0 without gaps");

const char* const g_exec_names[z_exec::none] = {"Basic", "Replicator", "HA", "Rewinder", "Manager", "", "",
                                                "", "", "", "", ""};

// z_command_count itself is outside the table; the default constructor uses it as the type of a
// command not yet filled in.
bool in_table(int32_t type) { return type >= 0 && type < z_command_count; }

// The configured value of a key, in whichever group it stands.
cfg_value_c* configured(cfg_file_c* config, const char* name) {
  return config ? config->find_value_in_any_group(name) : cfg_find_value(name, nullptr);
}

}  // namespace

// ---- the table ----

bool z_command_c::init(cfg_file_c* config) {
  ZKTR_ENTRY("z_command_c::init");
  for (int32_t i = 0; i < z_command_count; ++i) {
    command_info_s& c = g_commands[i];
    if (c.type != i) {
      ZKTR_PRINT(TR_ERROR, "Command type %d doesn't match its index in the commands info array %d\n",
                 c.type, i);
      return false;
    }
    if (!c.name[0]) {
      ZKTR_PRINT(TR_ERROR, "Command name isn't specified for command at index %d.\n", i);
      return false;
    }
    if (strchr(c.name, ' ')) {
      ZKTR_PRINT(TR_ERROR, "Invalid command name %s. Command name can't have spaces in it\n",
                 c.name);
      return false;
    }
    // The timeout is looked up under the name as it stands here, before the store's text may
    // replace it below.
    if (cfg_value_c* v = configured(config, c.name))
      c.timeout = static_cast<int32_t>(v->as_uint());
    if (i == z_cmd::run || i == z_cmd::stop || i == z_cmd::synchronize) {
      char id[16];
      snprintf(id, sizeof id, "CMD%04u", static_cast<unsigned>(i));
      utl_stream_c text;
      if (transport_n::store_text(id, text)) {
        // strncpy adds no terminator when the text fills the space: of a 70-character text 63 are
        // kept, and the next line ends them.
        strncpy(c.name, text.c_str(), sizeof c.name - 1);
        c.name[sizeof c.name - 1] = '\0';
      }
    }
  }
  return true;
}

const char* z_command_c::name_by_type(int32_t type) {
  return in_table(type) ? g_commands[type].name : nullptr;
}

int32_t z_command_c::timeout_by_type(int32_t type) {
  return in_table(type) ? g_commands[type].timeout : 0;
}

int32_t z_command_c::exec_by_type(int32_t type) {
  return in_table(type) ? g_commands[type].exec : z_command_no_exec;
}

const char* z_command_c::exec_name_by_type(int32_t type) {
  if (!in_table(type)) return nullptr;
  int32_t exec = g_commands[type].exec;
  // An executor without a name gives an empty string, which a caller can tell from the null of an
  // unknown type.
  return exec >= 0 && exec < z_exec::none ? g_exec_names[exec] : "";
}

// The position is one less than the command type, so the type run is asked for as run - 1.
const char* z_command_c::cmd_id_name(int32_t position) {
  switch (position) {
    case z_cmd::run - 1: return "CMD0001";
    case z_cmd::release_ha_resources - 1: return "CMD0101";
    case z_cmd::add_ha_resources - 1: return "CMD0100";
    case z_cmd::cleanup_cloud_resources - 1: return "CMD0104";
    case z_cmd::assure_vm_bootable_start - 1: return "CMD0102";
    case z_cmd::assure_vm_bootable_stop - 1: return "CMD0103";
    default: return nullptr;
  }
}

// ---- z_command_c ----

z_command_c::z_command_c(int32_t type, int32_t route, uint64_t recipient_id)
    : z_c(route, recipient_id), _id(utl_n::sequential_number()), _type(type) {
  if (in_table(type)) _timeout = static_cast<uint32_t>(g_commands[type].timeout);
}

z_command_c::z_command_c() : z_c(), _id(utl_n::sequential_number()), _type(z_command_count) {}

z_command_c::z_command_c(const z_command_c& other)
    : z_c(other), _id(other._id), _type(other._type), _answer(other._answer) {}

z_command_c::~z_command_c() = default;

bool z_command_c::to_xml(xml_item_c* item) {
  ZKTR_ENTRY("z_command_c::to_xml");
  return z_c::to_xml(item) && item->set_attribute("Id", static_cast<unsigned long long>(_id)) &&
         item->set_attribute("Type", static_cast<int>(_type)) &&
         item->set_attribute("Ans", _answer);
}

bool z_command_c::from_xml(xml_item_c* item) {
  ZKTR_ENTRY("z_command_c::from_xml");
  if (!z_c::from_xml(item)) return false;
  labeled_value_c* v = item->find_attribute("Id");
  if (!v) return false;
  _id = v->as_uint64();
  if (!(v = item->find_attribute("Type"))) return false;
  _type = static_cast<int32_t>(v->as_uint());
  if (!(v = item->find_attribute("Ans"))) return false;
  _answer = v->as_bool();
  return true;
}

bool z_command_c::copy(const z_command_c& other) {
  ZKTR_ENTRY("z_command_c::copy");
  if (!z_c::copy(other)) return false;
  _type = other._type;
  _id = other._id;
  _answer = other._answer;
  return true;
}

// create_answer gives null when this command is itself an answer or has no usable recipient; an
// 'R' answer with the same id is then built here all the same. The result comes from new and is
// not kept here.
z_command_c* z_command_c::answer_to_sender() const {
  z_command_c* a = create_answer(_from_id);
  if (!a) {
    a = new z_command_c(_type, 'R', _from_id);
    a->_answer = true;
    a->_id = _id;
  }
  return a;
}

z_command_c* z_command_c::create_answer(uint64_t recipient_id) const {
  ZKTR_ENTRY("z_command_c::create_answer");
  if (_answer) return nullptr;
  int32_t exec = exec_by_type(_type);
  z_command_c* answer;
  if (exec == z_exec::group) {
    answer = new z_command_c(_type, 'P', 0);
  } else {
    // These commands can be answered without a given recipient, by falling back to the sender's
    // id. With _from_id 7, recipient 0 becomes 7 and recipient 9 stays 9. Any other command
    // reaching this test with _from_id 0 and recipient 0 gets no answer.
    if (_type == z_cmd::get_all_states || (exec == z_exec::ha && _route == 'P') ||
        (exec == z_exec::nat && _route == 'P') ||
        _from_id != 0) {
      if (recipient_id == 0) recipient_id = _from_id;
    } else if (recipient_id == 0) {
      return nullptr;
    }
    answer = new z_command_c(_type, 'R', recipient_id);
  }
  answer->_answer = true;
  // Replaces the fresh sequence number, so that the answer carries the id of its command.
  answer->_id = _id;
  return answer;
}

void apply_cmd_user_name(z_data_c& data, utl_stream_c& out) {
  ZKTR_ENTRY("apply_cmd_user_name");
  out.truncate(0);
  utl_stream_c name;
  // This name wins and is used as it is, while the one below is inserted into message IG06001.
  // With neither, out stays empty.
  if (data.get_generic_value("cmd_user_name_ex", name) && name.is_not_empty()) {
    out << name;
    return;
  }
  if (data.get_generic_value("cmd_user_name", name) && name.is_not_empty()) {
    message_c message("IG06001");
    message << name;
    out << message.text();
  }
}
