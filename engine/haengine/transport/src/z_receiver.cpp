/*
 * Connects the message classes with the network duplex, in both directions. Incoming commands and
 * files reach the duplex wrapper, which unserializes them, checks the connection's permission
 * level and hands them to the receiver's handlers, whose answer goes back through the reply
 * buffer. Outgoing ones are serialized by the receiver and sent through its duplex, waiting for
 * the answer or returning a handle for later. Receiver and wrapper point at each other and either
 * may own the other, so each destructor first cuts the links. z_sender_c is the side that opens
 * the connection itself.
 */
#include "transport/z_receiver.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "authentication/auth_server.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "transport/auth_manager.h"
#include "transport/file_transfer.h"
#include "transport/nat_manager.h"
#include "transport/transport_env.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_file.h"
#include "transport/zknet_status.h"
#include "utl/basic_file.h"
#include "utl/config.h"
#include "utl/cont_map_packet_maker.h"
#include "utl/content_map.h"
#include "utl/file.h"
#include "utl/packet_maker.h"
#include "utl/path.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/sys_info.h"

namespace {

// Bytes of a refused description shown in its trace.
constexpr size_t max_dump_bytes = 65536;
// Characters of a refused command shown in its trace.
constexpr size_t max_shown_text = 65536;

// Gives a printable name for any number, since the traces pass it to %s and a null would not do
// there.
const char* command_name(int32_t type) {
  const char* name = z_command_c::name_by_type(type);
  return name ? name : "Unknown";
}

const char* file_kind_name(int32_t kind) {
  const char* name = z_file_c::name_by_file_type(kind);
  return name ? name : "Unknown";
}

// The text of a received command record for a trace line: the received
// bytes are the peer's, so they are read within their length only.
std::string record_text(const base_serial_data_c& data) {
  const unsigned char* p = data.get_data();
  size_t n = data.get_size();
  if (!p) return std::string();
  if (n >= 4) {
    p += 4;
    n -= 4;
  }
  if (n > max_shown_text) n = max_shown_text;
  std::string out;
  // Stops at the first zero byte or at n, whichever comes first, so text without a terminator is
  // not read past its end.
  for (size_t i = 0; i < n && p[i]; ++i) out.push_back(static_cast<char>(p[i]));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The duplex wrapper

z_receiver_c::z_duplex_wrapper_c::z_duplex_wrapper_c(z_receiver_c* receiver, bool owns_receiver)
    : _receiver(receiver), _owns_receiver(owns_receiver) {}

z_receiver_c::z_duplex_wrapper_c::~z_duplex_wrapper_c() {
  ZKTR_ENTRY("z_receiver_c::z_duplex_wrapper_c::~z_duplex_wrapper_c");
  // Disconnects while the receiver is still set, because the handlers reach it through this
  // object.
  disconnect();
  if (_owns_receiver && _receiver) {
    z_receiver_c* receiver = _receiver;
    // Both links are cut before the delete, so the receiver's destructor finds no duplex and
    // returns early instead of reaching back into this half-destroyed object.
    _receiver = nullptr;
    receiver->_duplex = nullptr;
    delete receiver;
  }
}

void z_receiver_c::z_duplex_wrapper_c::_reserved_hook_0() {
  if (_receiver) _receiver->_reserved_hook_0();
}

void z_receiver_c::z_duplex_wrapper_c::_reserved_hook_1() {
  if (_receiver) _receiver->_reserved_hook_1();
}

void z_receiver_c::z_duplex_wrapper_c::_on_receive_error(int32_t code, const char* file) {
  if (_receiver) _receiver->_on_receive_error(code, file);
}

void z_receiver_c::z_duplex_wrapper_c::_on_reset_connection(bool& delete_this) {
  ZKTR_ENTRY("z_receiver_c::z_duplex_wrapper_c::_on_reset_connection");
  if (!_receiver) return;
  _receiver->_on_reset_connection(delete_this);
  // A receiver that owns its duplex deletes it itself; a self-deleting
  // duplex would leave it pointing at freed memory.
  if (delete_this && !_owns_receiver) {
    ZKTR_PRINT(TR_ERROR, "Connection owned by its receiver is not deleted on reset\n");
    delete_this = false;
  }
}

uint32_t z_receiver_c::z_duplex_wrapper_c::_get_scenario_id() {
  return _receiver ? _receiver->_get_scenario_id() : 0;
}

uint64_t z_receiver_c::z_duplex_wrapper_c::_max_frame_length() {
  const uint64_t configured = zknet_duplex_c::_max_frame_length();
  // The smaller limit applies only to gated kinds that have not reached the super user level; it
  // is worked out anew at each call, so it goes away after a logon.
  if (!_receiver || !_receiver->logon_gate() || !z_receiver_c::is_gated_kind(_receiver->kind()) ||
      _receiver->permission_level() >= perm_super_user)
    return configured;
  // The limit leaves room for one chunk plus 65536 bytes, is raised to pre_logon_frame_limit if
  // that is more, and never exceeds the configured one. A chunk of 1000000 bytes gives 1065536, if
  // that lies between the two.
  uint64_t limit = socket().chunk_length() + 65536;
  if (limit < pre_logon_frame_limit) limit = pre_logon_frame_limit;
  return limit < configured ? limit : configured;
}

void z_receiver_c::z_duplex_wrapper_c::_on_receive_command(uint32_t app_id, buffer_serial_data_c& data,
                                                           base_serial_data_c* reply) {
  _receive_command(app_id, data, reply);
}

bool z_receiver_c::z_duplex_wrapper_c::_receive_command(uint32_t app_id, base_serial_data_c& data,
                                                        base_serial_data_c* reply) {
  ZKTR_ENTRY("z_receiver_c::z_duplex_wrapper_c::_on_receive_command");
  if (!_receiver) return false;
  z_command_c command;
  if (!z_receiver_c::_create_command_instance(app_id, data, command)) {
    ZKTR_PRINT(TR_ERROR,
               "Unable to unserialize command accepted from zknet. Command zknet id %d, z type %s, contents %s.\n",
               static_cast<int>(app_id), command_name(command.get_type()), record_text(data).c_str());
    return false;
  }
  z_command_c* answer = nullptr;
  const int32_t type = command.get_type();
  // Answers are exempt, since the gate is there for requests.
  const bool gated =
      _receiver->logon_gate() && z_receiver_c::is_gated_kind(_receiver->kind()) && !command.is_answer();
  // In Windows PE there are no accounts to log on with: the recovery tools ask the
  // engine they started for its version (GetHostEngineInformation) without one.
  const bool pe_query = type == z_cmd::get_host_engine_information && sys_info_n::is_winpe();
  // A gated command passes on any one of three grounds: its type is let through by passes_gate, it
  // is the Windows PE query, or the connection has the super user level.
  if (gated && !z_receiver_c::passes_gate(type) && !pe_query && _receiver->permission_level() < perm_super_user) {
    ZKTR_PRINT(TR_NOTE, "Command %s refused: the connection's level is %d\n", command_name(type),
               static_cast<int>(_receiver->permission_level()));
    if (reply) {
      std::unique_ptr<z_command_c> refusal(command.create_answer(command.from_id()));
      if (!refusal) {
        // When the command cannot make its own answer, one is built by hand with the same type and
        // id and routed to the sender, so that the asker can match it to its request.
        refusal = std::make_unique<z_command_c>(type, 'R', command.from_id());
        refusal->set_answer(true);
        refusal->set_id(command.id());
      }
      refusal->data()->add_generic_value("ret_code", 5);
      refusal->data()->add_generic_value("permissions", 0);
      refusal->_serialize(*reply);
    }
    return false;
  }
  // Cleared before the handler runs and fetched and cleared after it, so the flag tells about this
  // command alone.
  _receiver->_answer_relayed.store(false);
  bool result = _receiver->_on_receive_z_command(command, &answer);
  const bool relayed = _receiver->_answer_relayed.exchange(false);
  // A relayed answer is left out, so a logon result marked as relayed does not change this
  // connection's level.
  if (gated && type == z_cmd::authentication && answer && !relayed) {
    // The level changes only when an exchange step ends it (not on 234 and
    // not on the target query).
    int auth_type = 0, permissions = 0;
    // A command without "Type" counts as type 0, because auth_type keeps its starting value.
    unsigned int ret_code = 234;
    command.data()->get_generic_value("Type", auth_type);
    if ((auth_type == 0 || auth_type == 1) && answer->data()->get_generic_value("ret_code", ret_code) &&
        ret_code != 234) {
      // With ret_code 0 and permissions 3 the level becomes 3. Any other final ret_code, or an
      // answer without permissions, sets it to 0, so a failed attempt also takes away a level
      // gained earlier.
      if (ret_code != 0 || !answer->data()->get_generic_value("permissions", permissions)) permissions = 0;
      _receiver->_permission_level.store(permissions);
    }
  }
  if (reply) {
    // Without a reply buffer the answer is dropped; only an answer given to an answer is traced.
    if (answer) answer->_serialize(*reply);
  } else if (answer && command.is_answer()) {
    ZKTR_PRINT(TR_ERROR, "Answer will not be sent for command itself being an answer. Type %s, recipient index %d \n",
               command_name(command.get_type()), static_cast<int>(command.recipient_id()));
  }
  // The handler gives the answer away through the pointer, so it must be allocated with new and
  // not kept by the handler.
  delete answer;
  return result;
}

bool z_receiver_c::z_duplex_wrapper_c::_on_receive_file(uint32_t app_id, const char* file_name, bool compressed,
                                                        base_serial_data_c* description, base_serial_data_c* reply) {
  ZKTR_ENTRY("z_receiver_c::z_duplex_wrapper_c::_on_receive_file");
  if (!_receiver) return false;
  z_file_c file;
  // The name comes from the transport, as the description does not carry it.
  file.name().truncate(0);
  if (file_name) file.name() << file_name;
  if (!description || !z_receiver_c::_unserialize_file_instance(app_id, *description, file)) {
    ZKTR_PRINT(TR_ERROR, "Unable to unserialize file info accepted from zknet. File zknet id %d, z type %s\n",
               static_cast<int>(app_id), file_kind_name(static_cast<int32_t>(app_id)));
    return false;
  }
  return _hand_on_file(file, compressed, reply);
}

bool z_receiver_c::z_duplex_wrapper_c::_on_receive_file_of(received_file_data_c& record, uint32_t app_id,
                                                           const char* file_name, bool compressed,
                                                           base_serial_data_c* description,
                                                           base_serial_data_c* reply) {
  // Both are taken out of the record first, so the kept message is used at most once, whatever
  // happens below.
  std::unique_ptr<z_file_c> kept = std::move(record.kept_message);
  std::string bytes;
  bytes.swap(record.kept_description);
  // The message read when the file began serves only for the very bytes it
  // was read from (a resumed transfer brings its description again).
  const bool same = kept && _receiver && description && app_id < static_cast<uint32_t>(zft_count) &&
                    description->get_size() == bytes.size() &&
                    (bytes.empty() || std::memcmp(description->get_data(), bytes.data(), bytes.size()) == 0);
  // Without a match the description is unserialized again, as for a file that has no kept message.
  if (!same) return _on_receive_file(app_id, file_name, compressed, description, reply);
  ZKTR_ENTRY("z_receiver_c::z_duplex_wrapper_c::_on_receive_file_of");
  // The kept message was read from the description, which has no file name, so the name is put in
  // now.
  kept->name().truncate(0);
  if (file_name) kept->name() << file_name;
  return _hand_on_file(*kept, compressed, reply);
}

bool z_receiver_c::z_duplex_wrapper_c::_hand_on_file(z_file_c& file, bool compressed, base_serial_data_c* reply) {
  if (compressed) file.set_compr(z_file_c::compr_package);
  // The tree exists only when the sender waits for a reply, so handlers must expect null.
  z_data_c* tree = reply ? new z_data_c : nullptr;
  bool result = _receiver->_on_receive_z_file(file, tree);
  // After a refused file the reply stays empty, which _send_file takes as no reply. A handler that
  // accepts but adds nothing still sends the text of an empty tree.
  if (result && tree) {
    utl_stream_c text(tree->serialized_size() + 64);
    tree->save_to_stream(text, true);
    reply->append_string(text.c_str());
  }
  delete tree;
  return result;
}

namespace {

uint64_t megabytes_setting(const char* key, uint64_t def) {
  cfg_value_c* v = cfg_find_value(key, nullptr);
  const uint64_t mb = v ? v->as_uint64() : def;
  // The shift turns megabytes into bytes, so 256 becomes 268435456. A missing setting and one of 0
  // both give the default.
  return (mb ? mb : def) << 20;
}

// The files all management connections receive at once share one budget.
receive_budget_c& management_budget() {
  // Leaked: pool threads may still receive while the process exits.
  static auto* budget = new receive_budget_c(megabytes_setting("MaxManagementReceiveMBytes", 1024));
  return *budget;
}

}  // namespace

bool z_receiver_c::z_duplex_wrapper_c::_admit_file(tobe_received_file_data_c& record) {
  ZKTR_ENTRY("z_receiver_c::z_duplex_wrapper_c::_admit_file");
  // Connections without a gate or of an ungated kind get no size limit, count limit or budget from
  // here.
  if (!_receiver || !_receiver->logon_gate() || !z_receiver_c::is_gated_kind(_receiver->kind())) return true;
  const char* kind = file_kind_name(static_cast<int32_t>(record.header.app_id));
  // A peer that has not logged on leaves nothing on this host's disk; a
  // parent engine that proved itself sends its scenario's changed
  // configuration and its product's backup information (the receiver checks
  // that it is the scenario's parent), and nothing else.
  const bool parent_file = socket().proven() && (record.header.app_id == static_cast<uint32_t>(zft_updated_config) ||
                                                 record.header.app_id == static_cast<uint32_t>(zft_misc));
  if (_receiver->permission_level() < perm_super_user && !parent_file) {
    ZKTR_PRINT(TR_WARNING, "File %s from %s refused: the connection has no logon\n", kind, remote_address_text());
    // The reason is left in the record, because the return value only says that the file was
    // refused.
    record.refusal = zknet_permission_denied;
    return false;
  }
  cfg_value_c* v = cfg_find_value("MaxManagementFiles", nullptr);
  // A setting of 0 counts as not set and gives 4.
  const uint64_t most = v && v->as_uint64() ? v->as_uint64() : 4;
  uint64_t held = 0;
  if (rec_files_data_saver_c* saved = saved_files()) {
    // The list is walked under its own lock, because it can change while files are being received.
    mtk_lock_c lock(saved->cs());
    for (received_file_data_c* r = saved->first(); r; r = saved->next(r))
      if (!r->complete && r != &record) ++held;
  }
  // Counts incomplete files only, and not this one. With a limit of 4, a file arriving while four
  // others are unfinished is refused, and finished ones do not matter.
  if (held >= most) {
    ZKTR_PRINT(TR_WARNING, "File %s from %s refused: the connection holds %llu files not yet whole\n", kind,
               remote_address_text(), static_cast<unsigned long long>(held));
    record.refusal = zknet_not_enough_disk_space;
    return false;
  }
  record.size_limit = megabytes_setting("MaxManagementFileMBytes", 256);
  // The limit is set again for each admitted file, since the budget is created once and would
  // otherwise keep its first value.
  management_budget().set_limit(megabytes_setting("MaxManagementReceiveMBytes", 1024));
  record.budget = &management_budget();
  return true;
}

bool z_receiver_c::z_duplex_wrapper_c::_on_to_be_received_file(tobe_received_file_data_c* record,
                                                               base_serial_data_c* description) {
  ZKTR_ENTRY("z_receiver_c::z_duplex_wrapper_c::_on_to_be_received_file");
  if (!record) return false;
  // Admission is checked before the description is parsed, so a refused peer's text is never read.
  if (!_admit_file(*record)) return false;
  auto file = std::make_unique<z_file_c>();
  const uint32_t kind = record->header.app_id;
  if (!description || !z_receiver_c::_unserialize_file_instance(kind, *description, *file)) {
    ZKTR_PRINT(TR_ERROR, "Unable to unserialize to be received file info accepted from zknet. File zknet id %d.\n",
               static_cast<int>(kind));
    return false;
  }
  if (!_receiver) return false;
  // Cleared here so that the handler has to declare that it left the message as it was parsed.
  // Otherwise nothing is kept and the description is read again when the file has arrived.
  record->message_unchanged = false;
  if (!_receiver->_on_to_be_received_file(static_cast<int32_t>(kind), *file, *record)) return false;
  if (record->message_unchanged) {
    // The bytes are kept next to the message, as _on_receive_file_of compares them before it uses
    // the message.
    record->kept_description.assign(reinterpret_cast<const char*>(description->get_data()), description->get_size());
    record->kept_message = std::move(file);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The receiver

z_receiver_c::z_receiver_c(uint64_t own_id, int32_t kind, int32_t single_thread, bool duplex_owns_receiver)
    : _duplex(new z_duplex_wrapper_c(this, duplex_owns_receiver)),
      _duplex_owns_receiver(duplex_owns_receiver),
      _own_id(own_id),
      _kind(kind),
      _single_thread(single_thread) {}

z_receiver_c::~z_receiver_c() {
  ZKTR_ENTRY("z_receiver_c::~z_receiver_c");
  // Logon exchanges are keyed by the receiver's address, which a later
  // connection's receiver may get.
  auth_manager_n::forget_connection(reinterpret_cast<uintptr_t>(this));
  if (!_duplex) return;
  if (_duplex_owns_receiver) {
    // Deleted without its duplex: the duplex forgets it.
    _duplex->_receiver = nullptr;
    // With ownership off, the duplex will not delete this receiver a second time; its methods
    // check _receiver for null and go on working without it.
    _duplex->_owns_receiver = false;
    return;
  }
  // Must run while _duplex is still set, since shutdown works through it.
  shutdown();
  z_duplex_wrapper_c* duplex = _duplex;
  _duplex = nullptr;
  // Any call the duplex still makes while it is being deleted then finds no receiver and does
  // nothing.
  duplex->_receiver = nullptr;
  delete duplex;
}

void z_receiver_c::shutdown() {
  ZKTR_ENTRY("z_receiver_c::shutdown");
  if (_duplex) _duplex->disconnect();
}

uint32_t z_receiver_c::_get_scenario_id() { return 0; }
void z_receiver_c::_reserved_hook_0() {}
void z_receiver_c::_on_reset_connection(bool&) {}
void z_receiver_c::_reserved_hook_1() {}
void z_receiver_c::_on_receive_error(int32_t, const char*) {}

bool z_receiver_c::_on_receive_z_command(z_command_c&, z_command_c** answer) {
  // The default handler accepts a command without an answer, so the waiting side gets an empty
  // reply, which _read_answer takes as success.
  if (answer) *answer = nullptr;
  return true;
}

bool z_receiver_c::_on_receive_z_file(z_file_c&, z_data_c*) { return true; }

bool z_receiver_c::_on_to_be_received_file(int32_t, z_file_c&, tobe_received_file_data_c& record) {
  ZKTR_ENTRY("z_receiver_c::_on_to_be_received_file");
  if (record.maker_kind == tobe_received_file_data_c::maker_whole_file) {
    // The record owns its creator, so the earlier one is freed before it is replaced. Other maker
    // kinds keep the creator they came with.
    delete record.maker_creator;
    record.maker_creator = new regular_packets_maker_creator1_c(record.destination_name, false,
                                                                record.expected_size, record.no_buffering);
  }
  return true;
}

bool z_receiver_c::_create_command_instance(uint32_t app_id, base_serial_data_c& data, z_command_c& command) {
  ZKTR_ENTRY("z_receiver_c::_create_command_instance");
  if (app_id >= static_cast<uint32_t>(z_command_count)) return false;
  // Set before parsing so that the caller's error trace can name the type even when the text
  // cannot be read.
  command.set_type(static_cast<int32_t>(app_id));
  // The data may have been read before, so reading starts over from its beginning.
  data.rewind();
  // The command's text carries its type too and the text's would win: a text
  // naming another command than its frame is refused, so that what the gate
  // and the handlers see is what the frame said.
  return command._unserialize(data) && command.get_type() == static_cast<int32_t>(app_id);
}

bool z_receiver_c::_serialize_command(z_command_c& command, base_serial_data_c& out) {
  ZKTR_ENTRY("z_receiver_c::_serialize_command");
  // Only a missing sender is filled in, so a command passed on for another engine keeps the sender
  // it had. The caller's object is changed by this.
  if (command.from_id() == 0) command.set_from_id(_own_id);
  return command._serialize(out);
}

int32_t z_receiver_c::_send_command(z_command_c& command, z_c* answer, bool wait, uint32_t* handle) {
  ZKTR_ENTRY("z_receiver_c::_send_command");
  const int32_t type = command.get_type();
  // These three types are traced on sending; for the others the pointer stays null and nothing is
  // printed.
  const char* what = type == z_cmd::run           ? "run"
                     : type == z_cmd::synchronize ? "sync"
                     : type == z_cmd::auto_sync   ? "auto resync"
                                                  : nullptr;
  if (what)
    ZKTR_PRINT(TR_DEBUG, "sending cmd %s from %d to %d route type %d\n", what, static_cast<int>(_own_id),
               static_cast<int>(command.recipient_id()), static_cast<int>(command.route()));
  base_serial_data_c data;
  if (!_serialize_command(command, data)) {
    ZKTR_PRINT(TR_ERROR, "Unable to serialize command %s. Command is not sent.\n", command_name(type));
    return zknet_unexpected_engine_error;
  }
  if (!wait) {
    uint32_t h_id = 0;
    int32_t rc = _duplex->send_command_asynch(static_cast<uint32_t>(type), &data, h_id);
    // The handle is given out whatever the return code, so the caller must check the code before
    // waiting on it with the handle version of send_command_sync.
    if (handle) *handle = h_id;
    return rc;
  }
  // An answer's own timeout is ignored and 0 passed in its place.
  const uint32_t timeout = command.is_answer() ? 0 : command.timeout();
  base_serial_data_c reply;
  // The reply buffer is passed only when the caller wants an answer; otherwise the call reports
  // just the status.
  int32_t rc = _duplex->send_command_synch(static_cast<uint32_t>(type), &data, answer ? &reply : nullptr, timeout);
  if (rc == zknet_ok && answer) rc = _read_answer(reply, *answer, type);
  return rc;
}

int32_t z_receiver_c::_read_answer(base_serial_data_c& reply, z_c& answer, int32_t type) {
  ZKTR_ENTRY("z_receiver_c::_read_answer");
  // A handler that gives no answer leaves the reply empty, and the caller's answer as it was.
  if (reply.get_size() == 0) return zknet_ok;
  reply.rewind();
  if (answer._unserialize(reply)) return zknet_ok;
  // The caller would otherwise take a half-read message for the peer's answer.
  ZKTR_PRINT(TR_ERROR, "The answer to command %s is no message.\n", command_name(type));
  return zknet_bad_app_header;
}

int32_t z_receiver_c::send_command_async(z_command_c& command, uint32_t& handle) {
  return _send_command(command, nullptr, false, &handle);
}

int32_t z_receiver_c::send_command_sync(z_command_c& command, z_c* answer) {
  return _send_command(command, answer, true, nullptr);
}

int32_t z_receiver_c::send_command_sync(uint32_t handle, z_c* answer, uint32_t timeout_s) {
  ZKTR_ENTRY("z_receiver_c::send_command_sync");
  base_serial_data_c reply;
  int32_t rc = _duplex->wait_for_async_command(handle, answer ? &reply : nullptr, timeout_s);
  // The command's type is not known from a handle; -1 serves the trace line alone.
  if (rc == zknet_ok && answer) rc = _read_answer(reply, *answer, -1);
  return rc;
}

// Picks the source of the bytes to send: the path first, then the file object, then the content
// map. The caller owns the creator and must delete it; null comes with the reason in status.
packets_maker_creator_c* z_receiver_c::_select_packets_maker_creator_c(z_file_c& file, bool no_buffering,
                                                                       int32_t& status) {
  ZKTR_ENTRY("z_receiver_c::_select_packets_maker_creator_c");
  status = zknet_ok;
  if (file.name().is_not_empty()) {
    const char* name = file.name().c_str();
    // A relative path is refused, as its meaning would depend on the process's current directory.
    if (!path_n::is_full_path_name(name)) {
      ZKTR_PRINT(TR_ERROR, "Unable to send file, bad filename \"%s\"", name);
      status = zknet_bad_app_params;
      return nullptr;
    }
    return new regular_packets_maker_creator1_c(name, true, 0, no_buffering);
  }
  if (basic_file_c* object = file.file()) {
    // A closed object is opened here for reading and is left open for its owner.
    if (!object->is_open()) {
      std::string name = object->name() ? object->name() : "";
      if (name.empty()) {
        ZKTR_PRINT(TR_ERROR, "Unable to open file for sending, filename is undefined\n");
        status = zknet_file_to_send_cannot_open;
        return nullptr;
      }
      if (!object->open(name.c_str(), "r")) {
        ZKTR_PRINT(TR_ERROR, "Unable to open file %s for sending, err=%s\n", name.c_str(),
                   plat::win_error_text(plat::last_error()).c_str());
        status = zknet_file_to_send_cannot_open;
        return nullptr;
      }
    }
    // Whole-file makers read through the file layer's full file object.
    if (FILE_c* source = dynamic_cast<FILE_c*>(object)) return new regular_packets_maker_creator2_c(source, no_buffering);
    ZKTR_PRINT(TR_ERROR, "Unable to open file %s for sending, err=%s\n", object->name(),
               plat::win_error_text(plat::ERROR_INVALID_PARAMETER).c_str());
    status = zknet_file_to_send_cannot_open;
    return nullptr;
  }
  // Reached only when neither a path nor a file object is set, so a map given along with either of
  // them is ignored.
  if (content_map_c* map = file.map()) return new cont_map_packets_maker_creator_c(map, true, false);
  ZKTR_PRINT(TR_ERROR, "File name, or file map or file object is not specified. File (type %d) is not sent.\n",
             file.type());
  status = zknet_unexpected_engine_error;
  return nullptr;
}

int32_t z_receiver_c::_send_file(z_file_c& file, z_data_c* reply, bool wait, uint32_t* ack) {
  ZKTR_ENTRY("z_receiver_c::_send_file");
  if (file.from_id() == 0) file.set_from_id(_own_id);
  send_file_data_c transfer;
  // The transfer record is itself the buffer, so the message becomes the description that the
  // peer's wrapper unserializes.
  if (!file._serialize(transfer)) {
    ZKTR_PRINT(TR_ERROR, "Unable to serialize file info. File (type %s) is not sent.\n", file_kind_name(file.type()));
    return zknet_unexpected_engine_error;
  }
  transfer.app_id = file.type();
  transfer.compression = file.compr();
  // The number from an earlier sending goes in here, and the one the duplex leaves is stored back
  // in the message after the call.
  transfer.last_h_id = static_cast<uint32_t>(file.ack());
  const char* name = file_kind_name(file.type());
  // A file of this kind goes under its own name when the object or map has one; the others go
  // under the name of their kind.
  if (file.type() == zft_sync_file) {
    if (file.file() && file.file()->name() && *file.file()->name())
      name = file.file()->name();
    else if (file.map() && file.map()->source_name().is_not_empty())
      name = file.map()->source_name().c_str();
  }
  transfer.name.truncate(0);
  transfer.name << name;
  bool no_buffering = false;
  // The flag is an optional value in the message's data, and a message without it is sent with
  // buffering.
  if (!file.data()->get_generic_value("FILE_FLAG_NO_BUFFERING", no_buffering)) no_buffering = false;
  transfer.no_buffering = no_buffering ? 1 : 0;

  int32_t status = zknet_ok;
  packets_maker_creator_c* creator = _select_packets_maker_creator_c(file, no_buffering, status);
  if (!creator) return status;
  base_serial_data_c reply_data;
  int32_t rc = wait ? _duplex->send_file_synch(creator, &transfer, reply ? &reply_data : nullptr)
                    : _duplex->send_file_asynch(creator, &transfer);
  // Deleted in both modes, so the duplex must be finished with the creator when its call returns,
  // even for a sending that goes on in the background.
  delete creator;
  file.set_ack(static_cast<int32_t>(transfer.last_h_id));
  if (!wait && ack) *ack = transfer.last_h_id;
  // An empty reply is no error: the caller's tree stays as it was and rc remains zknet_ok.
  if (wait && rc == zknet_ok && reply && reply_data.get_size() != 0) {
    reply_data.rewind();
    const char* text = reply_data.extract_string();
    // An empty tree travels as an empty text.
    if (!text || (*text && !reply->load_from_str(text))) {
      ZKTR_PRINT(TR_ERROR, "The reply to file %s is no message.\n", name);
      rc = zknet_bad_app_header;
    }
  }
  return rc;
}

int32_t z_receiver_c::send_file_async(z_file_c& file, uint32_t& ack) { return _send_file(file, nullptr, false, &ack); }

int32_t z_receiver_c::send_file_sync(z_file_c& file, z_data_c* reply) { return _send_file(file, reply, true, nullptr); }

int32_t z_receiver_c::check_file_async_ack(uint32_t ack, int32_t& status) {
  // The number is the one send_file_async handed out; check_file_async_ack asks for the state and
  // wait_for_file_async_ack waits for it.
  ZKTR_ENTRY("z_receiver_c::check_file_async_ack");
  return _duplex->check_file_asynch_ack(ack, status);
}

int32_t z_receiver_c::wait_for_file_async_ack(uint32_t ack, int32_t& status) {
  ZKTR_ENTRY("z_receiver_c::wait_for_file_async_ack");
  return _duplex->wait_for_file_asynch_ack(ack, status, nullptr);
}

bool z_receiver_c::_unserialize_file_instance(uint32_t kind, base_serial_data_c& data, z_file_c& file) {
  ZKTR_ENTRY("z_receiver_c::_unserialize_file_instance");
  // Checked before anything is read, because the kind comes from the peer and must be one that the
  // tables know.
  if (kind >= static_cast<uint32_t>(zft_count)) return false;
  data.rewind();
  if (file._unserialize(data)) return true;
  const size_t n = data.get_size() < max_dump_bytes ? data.get_size() : max_dump_bytes;
  std::string dump;
  // Each byte takes three characters, two hex digits and a space, so the bytes 10 and 255 show as
  // "0A FF "; the cell has a fourth place for the terminator.
  dump.reserve(n * 3 + 1);
  char cell[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(cell, sizeof cell, "%02X ", data.get_data()[i]);
    dump += cell;
  }
  ZKTR_PRINT(TR_ERROR, "Unable to unserialize file info %s\n", dump.c_str());
  return false;
}

// ---------------------------------------------------------------------------
// The sender

z_sender_c::z_sender_c(uint64_t own_id, int32_t kind, int32_t single_thread)
    : z_receiver_c(own_id, kind, single_thread, false) {
  // With the gate off, the wrapper neither refuses commands for lack of a logon nor limits frames
  // or files on connections opened from this side.
  set_logon_gate(false);
}

// No handler may run while the object is taken down to its receiver part.
z_sender_c::~z_sender_c() { shutdown(); }

int32_t z_sender_c::connect(uint32_t remote_ip, uint16_t port, z_connect_data_c& connect_data,
                            uint64_t* chunk_length, const zknet_proxy_setting_s* proxy, bool start_receiving,
                            bool with_timeout) {
  ZKTR_ENTRY("z_sender_c::connect");
  utl_stream_c greeting;
  // With false, "NumberofStreams" is written only when multi_streams is set.
  if (!connect_data.to_string(greeting, false)) {
    ZKTR_PRINT(TR_ERROR, "Unable to convert connect data into greeting string.\n");
    return zknet_unexpected_engine_error;
  }
  // A peer behind NAT is reached by having it dial back.
  if (nat_manager_c* nat = transport_env().nat_manager.load(); nat && nat->if_use_nat_connection(remote_ip, port))
    return nat->nat_connect(remote_ip, port, greeting.c_str(), this, chunk_length,
                            connect_data.number_of_streams > 1);
  utl_stream_c response;
  // A null chunk_length is passed on as 0. The value goes in by copy, so on this path the caller's
  // variable is not changed.
  int32_t rc = _duplex->_connect(remote_ip, port, _single_thread != 0, greeting.c_str(), &response,
                                 chunk_length ? *chunk_length : 0, proxy, start_receiving, with_timeout);
  // Stored whatever the result, so a caller that was refused can read the peer's text in
  // connect_data. The NAT path above returns without setting it.
  connect_data.response = response;
  return rc;
}

int32_t mng_comm_send_c::connect_to(uint32_t remote_ip, uint16_t port) {
  // The connect data is local, so the peer's response text is gone on return and the caller gets
  // the return code alone. All fields but prod keep their defaults.
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_mng_comm;
  return connect(remote_ip, port, cd, nullptr, nullptr, true, true);
}
