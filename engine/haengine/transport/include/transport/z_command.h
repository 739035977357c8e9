// Command messages and the command table: every command type has a name
// (traces, configuration keys), an answer time-out and the category of the
// executor that runs it. An answer is a command of the same type with the
// answer flag and the request's id.
#pragma once
#include <cstdint>

#include "transport/z_command_types.h"
#include "transport/z_message.h"

class cfg_file_c;

inline constexpr int32_t z_command_count = z_cmd::count;
// The category of "None" and of every type outside the table.
inline constexpr int32_t z_command_no_exec = z_exec::none;

class z_command_c : public z_c {
 public:
  // The time-out is the table's for a type in the table, else 0.
  z_command_c(int32_t type, int32_t route, uint64_t recipient_id);
  // No type (132): for commands that are about to be read.
  z_command_c();
  z_command_c(const z_command_c& other);
  ~z_command_c() override;

  using z_c::copy;
  bool to_xml(xml_item_c* item) override;
  bool from_xml(xml_item_c* item) override;
  virtual int32_t get_type() const { return _type; }
  virtual bool is_answer() const { return _answer; }
  // The whole command: header, values, Id, Type and Ans.
  virtual bool copy(const z_command_c& other);

  // The answer to this command, owned by the caller, or null when it gets
  // none. A recipient of 0 means none given.
  z_command_c* create_answer(uint64_t recipient_id) const;
  // The answer to its sender, or an empty one back to it when the command
  // gets none: what a receiver that always answers sends. Owned by the caller.
  z_command_c* answer_to_sender() const;

  uint64_t id() const { return _id; }
  void set_id(uint64_t id) { _id = id; }
  void set_type(int32_t type) { _type = type; }
  void set_answer(bool answer) { _answer = answer; }

  // Checks the table, then applies the time-outs configured under the
  // commands' names (searched in the file's top level, then in its groups in
  // order; without a file in every registered configuration's top level) and
  // the message store's names of types 1, 2 and 17. Runs once at start.
  static bool init(cfg_file_c* config = nullptr);
  // Null outside the table.
  static const char* name_by_type(int32_t type);
  // 0 outside the table.
  static int32_t timeout_by_type(int32_t type);
  // The executor category; 12 outside the table.
  static int32_t exec_by_type(int32_t type);
  // The category's name ("" for the unnamed ones); null outside the table.
  static const char* exec_name_by_type(int32_t type);
  // The message id of the display name of the operation at position p (the
  // type minus one), or null.
  static const char* cmd_id_name(int32_t position);

 private:
  uint64_t _id;
  int32_t _type;
  bool _answer = false;
};

// The text naming the user who asked for an operation: "cmd_user_name_ex",
// else the message IG06001 with "cmd_user_name", else nothing.
void apply_cmd_user_name(z_data_c& data, utl_stream_c& out);
