/*
 * Checks the process-wide command table that z_command_c looks names, time-outs and categories up
 * in, and then single commands: their wire form, copies, answers and the user name they carry. The
 * table tests feed z_command_c::init from a configuration object or the message store and read the
 * result back through the static lookups. What init changes outlasts the test that called it, so a
 * test that changes a row sets it back before it ends. Configuration and message files are written
 * to scratch directories and removed once loaded.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

namespace {

// One row of the table as the tests expect it. The timeout is the unconfigured one, and exec is
// the category number that exec_by_type returns.
struct expected_s {
  int32_t type;
  int32_t timeout;
  const char* name;
  int32_t exec;
};

// The rows that other behaviour leans on: configuration keys and message ids
// by name, answer routing by category, the "Run" pair.
const expected_s expected[] = {
    {0, 0, "None", 12},
    {1, 1800, "Run", 1},
    {2, 360, "Stop", 1},
    {6, 120, "Run", 0},
    {9, 60, "NoConnectionToKid", 4},
    {10, 60, "ConnectionToKidRestored", 4},
    {11, 120, "Notification", 4},
    {17, 10, "Synchronize", 1},
    {54, 30, "GetHostData", 0},
    {64, 120, "GetAllStates", 0},
    {82, 900, "GroupStartSwitchover", 6},
    {83, 900, "GroupStartFailover", 6},
    {84, 60, "GroupIfFailoverReady", 6},
    {114, 60, "NATCreateNewConnection", 9},
};

// Writes content to a file of the given name in a new directory of its own, so two calls with the
// same name never collide. If the file can't be opened the path is still returned, and the
// caller's load then reports the failure. Hand the path to remove_temp afterwards.
std::string temp_file(const char* name, const std::string& content) {
  char pattern[] = "/tmp/zcmd_test_XXXXXX";
  std::string path = std::string(mkdtemp(pattern)) + "/" + name;
  FILE* f = fopen(path.c_str(), "w");
  if (f) {
    fputs(content.c_str(), f);
    fclose(f);
  }
  return path;
}

// The file goes first because rmdir removes only an empty directory. That directory is the path up
// to its last slash.
void remove_temp(const std::string& path) {
  remove(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

// Puts the configured time-out of type 54 back after a test that changed it.
void restore_get_host_data() {
  // 30 repeats the time-out that the expected row for type 54 holds; the two must change together.
  cfg_file_c cfg;
  cfg.add_value("GetHostData", 30);
  z_command_c::init(&cfg);
}

}  // namespace

TEST(ZCommandTable, NamesTimeoutsAndCategories) {
  for (const expected_s& e : expected) {
    ASSERT_NE(z_command_c::name_by_type(e.type), nullptr) << e.type;
    EXPECT_STREQ(z_command_c::name_by_type(e.type), e.name) << e.type;
    EXPECT_EQ(z_command_c::timeout_by_type(e.type), e.timeout) << e.type;
    EXPECT_EQ(z_command_c::exec_by_type(e.type), e.exec) << e.type;
  }
  struct {
    int32_t type;
    const char* exec_name;
  } names[] = {{3, "Basic"}, {1, "Replicator"}, {29, "HA"}, {9, "Manager"},
               {82, ""},     {114, ""},         {123, ""},  {0, ""}};
  // An empty name is not the same as none: types 82, 114, 123 and 0 are in categories 6, 9, 11 and
  // 12, which give an empty string, while a type outside the table gives a null pointer.
  for (auto& n : names) EXPECT_STREQ(z_command_c::exec_name_by_type(n.type), n.exec_name) << n.type;
  // Both edges of the valid range, -1 and the first index past the end, plus a value far out. The
  // category 12 returned here is also that of type 0, so 12 alone doesn't prove that a type is
  // outside.
  for (int32_t outside : {-1, z_cmd::count, 1000}) {
    EXPECT_EQ(z_command_c::name_by_type(outside), nullptr) << outside;
    EXPECT_EQ(z_command_c::exec_by_type(outside), 12) << outside;
    EXPECT_EQ(z_command_c::exec_name_by_type(outside), nullptr) << outside;
    EXPECT_EQ(z_command_c::timeout_by_type(outside), 0) << outside;
  }
  EXPECT_TRUE(z_command_c::init(nullptr));
  EXPECT_STREQ(z_command_c::name_by_type(6), "Run");
}

// What holds for every row: the table checks itself (type equals index, a
// name without blanks), names are unique but for the two "Run" types,
// time-outs and categories are in range and the categories hold as many
// types as the engine's executors expect.
TEST(ZCommandTable, EveryRowIsWellFormed) {
  EXPECT_TRUE(z_command_c::init(nullptr));
  std::map<std::string, std::vector<int32_t>> by_name;
  std::map<int32_t, std::vector<int32_t>> by_exec;
  for (int32_t type = 0; type < z_command_count; ++type) {
    const char* name = z_command_c::name_by_type(type);
    ASSERT_NE(name, nullptr) << type;
    EXPECT_TRUE(*name && strlen(name) < 64 && !strchr(name, ' ')) << type << " " << name;
    by_name[name].push_back(type);
    int32_t timeout = z_command_c::timeout_by_type(type);
    int32_t exec = z_command_c::exec_by_type(type);
    by_exec[exec].push_back(type);
    // Type 0 has time-out 0 and category 12, both outside the ranges checked below.
    if (type == 0) continue;
    EXPECT_TRUE(timeout >= 10 && timeout <= 7200) << type << " " << timeout;
    EXPECT_TRUE(exec >= 0 && exec <= 11) << type << " " << exec;
    z_command_c cmd(type, 'P', 0);
    EXPECT_EQ(cmd.get_type(), type);
    EXPECT_EQ(cmd.timeout(), static_cast<uint32_t>(timeout)) << type;
  }
  for (const auto& [name, types] : by_name) {
    // The types were collected in ascending order, so the comparison can name them as 1 and then
    // 6.
    if (name == "Run") {
      EXPECT_EQ(types, (std::vector<int32_t>{1, 6}));
    } else {
      EXPECT_EQ(types.size(), 1u) << name;
    }
  }
  std::vector<int32_t> cbt;
  for (int32_t t = 123; t <= 131; ++t) cbt.push_back(t);
  EXPECT_EQ(by_exec[12], std::vector<int32_t>{0});
  // A category without types would get an empty list from the index operator and fail on its size.
  // The sizes expected here and below, with the one type of category 12, add up to 133, so a type
  // added to the table has to be counted in one of them.
  EXPECT_EQ(by_exec[0].size(), 57u);
  EXPECT_EQ(by_exec[1].size(), 47u);
  EXPECT_EQ(by_exec[2].size(), 12u);
  EXPECT_EQ(by_exec[4], (std::vector<int32_t>{9, 10, 11}));
  EXPECT_EQ(by_exec[6], (std::vector<int32_t>{82, 83, 84}));
  EXPECT_EQ(by_exec[9], std::vector<int32_t>{114});
  EXPECT_EQ(by_exec[11], cbt);
  // Uses count because the index operator would insert the very category that must be absent.
  for (int32_t none : {3, 5, 7, 8, 10}) EXPECT_EQ(by_exec.count(none), 0u) << none;
}

// Positions start at 0, and position 0 gives CMD0001, the id whose store text renames type 1 in
// StoreNamesComeAfterTheConfiguration. The ids don't rise with the position: 60 gives CMD0101 and
// 61 gives CMD0100. A position without an id gives null.
TEST(ZCommandTable, OperationMessageIds) {
  struct {
    int32_t position;
    const char* id;
  } cases[] = {{0, "CMD0001"},   {60, "CMD0101"},  {61, "CMD0100"}, {101, "CMD0104"},
               {116, "CMD0102"}, {117, "CMD0103"}, {1, nullptr},    {59, nullptr}};
  for (auto& c : cases) {
    if (c.id) {
      EXPECT_STREQ(z_command_c::cmd_id_name(c.position), c.id) << c.position;
    } else {
      EXPECT_EQ(z_command_c::cmd_id_name(c.position), nullptr) << c.position;
    }
  }
}

// The key is the command's name in any letter case, and it is found inside a group as well. A
// value that is no number gives time-out 0 instead of keeping the 30 from before.
TEST(ZCommandTable, ConfiguredTimeoutsFollowCommandNames) {
  struct {
    const char* text;
    int32_t timeout;
  } cases[] = {
      {"GetHostData = 120\n", 120},
      {"gethostdata = 120\n", 120},
      {"group Other\nGETHOSTDATA = 45\n", 45},
      {"gethostdata = abc\n", 0},
  };
  for (auto& c : cases) {
    std::string path = temp_file("haengine.cfg", c.text);
    {
      cfg_file_c cfg;
      ASSERT_TRUE(cfg.read_this(path.c_str(), nullptr, true)) << c.text;
      EXPECT_TRUE(z_command_c::init(&cfg));
      EXPECT_EQ(z_command_c::timeout_by_type(54), c.timeout) << c.text;
      z_command_c cmd(54, 'P', 0);
      EXPECT_EQ(cmd.timeout(), static_cast<uint32_t>(c.timeout)) << c.text;
      // Type 3 has no key in the file and must keep its own time-out.
      EXPECT_EQ(z_command_c::timeout_by_type(3), 120) << c.text;
    }
    remove_temp(path);
    // Each case has to start from 30 again; the last one would otherwise leave 0 behind.
    restore_get_host_data();
  }
  EXPECT_EQ(z_command_c::timeout_by_type(54), 30);

  // Without a file given, the process's configuration is searched.
  {
    cfg_file_c process_cfg;
    process_cfg.add_value("GetHostData", 77);
    // process_cfg is not passed in, yet its 77 must arrive: init finds the live configuration
    // object by itself.
    EXPECT_TRUE(z_command_c::init(nullptr));
    EXPECT_EQ(z_command_c::timeout_by_type(54), 77);
  }
  restore_get_host_data();
  // process_cfg is gone by now, so this init must leave the restored value alone.
  EXPECT_TRUE(z_command_c::init(nullptr));
  EXPECT_EQ(z_command_c::timeout_by_type(54), 30);
}

// The order inside init shows in the result: the key "Run" still reaches type 1 and sets 99, and
// only then does the store's text for CMD0001 rename the type. With the names applied first, "Run"
// would no longer match type 1.
TEST(ZCommandTable, StoreNamesComeAfterTheConfiguration) {
  std::string mess = temp_file("mess.txt",
                               "$set 1\n$ Manager:Info:start\n\"CMD0001\" \"StartScenario\"\n"
                               "$ Manager:Info:end\n");
  message_store_edit_c().clear();
  ASSERT_TRUE(message_store_c::load(mess.c_str()));
  cfg_file_c cfg;
  cfg.add_value("Run", 99);
  EXPECT_TRUE(z_command_c::init(&cfg));
  EXPECT_STREQ(z_command_c::name_by_type(1), "StartScenario");
  EXPECT_EQ(z_command_c::timeout_by_type(1), 99);
  EXPECT_STREQ(z_command_c::name_by_type(2), "Stop");
  message_store_edit_c().clear();
  remove_temp(mess);

  // Back to the table's own name and time-out.
  std::string back = temp_file("mess.txt",
                               "$set 1\n$ Manager:Info:start\n\"CMD0001\" \"Run\"\n$ Manager:Info:end\n");
  ASSERT_TRUE(message_store_c::load(back.c_str()));
  cfg_file_c restore;
  // Type 1 is still called StartScenario when this init reads the configuration, so its time-out
  // must be given under that name. The store then turns the name back into Run.
  restore.add_value("StartScenario", 1800);
  restore.add_value("Run", 1800);
  EXPECT_TRUE(z_command_c::init(&restore));
  EXPECT_STREQ(z_command_c::name_by_type(1), "Run");
  EXPECT_EQ(z_command_c::timeout_by_type(1), 1800);
  message_store_edit_c().clear();
  remove_temp(back);
}

TEST(ZCommand, ConstructionAndWireForm) {
  z_command_c cmd(1, 'R', 2);
  EXPECT_EQ(cmd.get_type(), 1);
  EXPECT_FALSE(cmd.is_answer());
  EXPECT_EQ(cmd.timeout(), 1800u);
  z_command_c next(1, 'R', 2);
  // Equal arguments still give different ids, which is what ties an answer to its own request.
  EXPECT_NE(next.id(), cmd.id());
  cmd.data()->add_generic_value("Scenario", 5u);

  base_serial_data_c out;
  ASSERT_TRUE(cmd._serialize(out));
  // Cuts the XML out of the buffer by dropping 4 bytes before it and one after it: of 100 bytes,
  // the 95 at offsets 4 to 98 remain.
  std::string text(reinterpret_cast<const char*>(out.get_data()) + 4, out.get_size() - 5);
  // The route travels as the number of its character, so 'R' is written as 82. The value added to
  // data() becomes an attribute of the outer element.
  EXPECT_EQ(text, "<?xml version=\"1.0\"?>\n<Gen Scenario=\"5\">\n\t<Inf Route=\"82\" RecipId=\"2\" "
                  "FromId=\"0\" Timeout=\"1800\" Id=\"" + std::to_string(cmd.id()) +
                  "\" Type=\"1\" Ans=\"False\"/>\n</Gen>\n");

  out.rewind();
  z_command_c back;
  EXPECT_EQ(back.get_type(), z_cmd::count);
  ASSERT_TRUE(back._unserialize(out));
  EXPECT_EQ(back.get_type(), 1);
  EXPECT_EQ(back.id(), cmd.id());
  EXPECT_FALSE(back.is_answer());
  EXPECT_EQ(back.route(), 'R');
  EXPECT_EQ(back.timeout(), 1800u);

  // No type: one past the table (z_cmd::count) with time-out 0, and so on the wire.
  z_command_c none;
  base_serial_data_c none_out;
  ASSERT_TRUE(none._serialize(none_out));
  std::string none_text(reinterpret_cast<const char*>(none_out.get_data()) + 4, none_out.get_size() - 5);
  // 63 is the character code of '?', the route of a command built without arguments.
  EXPECT_NE(none_text.find("Route=\"63\" RecipId=\"0\" FromId=\"0\" Timeout=\"0\""), std::string::npos);
  EXPECT_NE(none_text.find("Type=\"" + std::to_string(z_cmd::count) + "\" Ans=\"False\""), std::string::npos)
      << none_text;
  z_command_c outside(500, 'P', 0);
  EXPECT_EQ(outside.timeout(), 0u);
}

// Each text lacks exactly one attribute, in turn Id, Type, Ans and Timeout, so a failure to read
// can be laid to that one.
TEST(ZCommand, MissingCommandAttributesFail) {
  const char* texts[] = {
      "<Inf Route=\"80\" RecipId=\"0\" FromId=\"0\" Timeout=\"1\" Type=\"3\" Ans=\"True\"/>",
      "<Inf Route=\"80\" RecipId=\"0\" FromId=\"0\" Timeout=\"1\" Id=\"4\" Ans=\"True\"/>",
      "<Inf Route=\"80\" RecipId=\"0\" FromId=\"0\" Timeout=\"1\" Id=\"4\" Type=\"3\"/>",
      "<Inf Route=\"80\" RecipId=\"0\" FromId=\"0\" Id=\"4\" Type=\"3\" Ans=\"True\"/>",
  };
  for (const char* inf : texts) {
    std::string text = std::string("<?xml version=\"1.0\"?>\n<Gen>\n\t") + inf + "\n</Gen>\n";
    base_serial_data_c in;
    in.append_string(text.c_str());
    in.rewind();
    z_command_c cmd;
    EXPECT_FALSE(cmd._unserialize(in)) << inf;
  }
}

TEST(ZCommand, CopyTakesTheCommandFields) {
  z_command_c cmd(54, 'P', 0);
  cmd.set_answer(true);
  cmd.data()->add_generic_value("V", 1);
  z_command_c other;
  EXPECT_TRUE(other.copy(cmd));
  EXPECT_EQ(other.get_type(), 54);
  // A copy keeps the id of its source, unlike a newly built command, which gets its own.
  EXPECT_EQ(other.id(), cmd.id());
  EXPECT_TRUE(other.is_answer());
  EXPECT_TRUE(other.data()->get_generic_value("V"));
  z_command_c constructed(cmd);
  EXPECT_EQ(constructed.id(), cmd.id());
  EXPECT_TRUE(constructed.is_answer());
  // Through the message base only header and values move.
  z_command_c base_only;
  EXPECT_TRUE(base_only.z_c::copy(static_cast<const z_c&>(cmd)));
  EXPECT_EQ(base_only.get_type(), z_cmd::count);
}

// A group command is answered by route 'P' to recipient 0, even when a recipient is given.
// Otherwise the answer takes route 'R' and goes to the given recipient, or to the sender if 0 is
// given. With neither known, category and route decide: type 29 is answered when it came by 'P',
// but gets null when it came by 'R'.
TEST(ZCommand, CreateAnswer) {
  struct {
    const char* what;
    int32_t type;
    int32_t route;
    uint64_t from;
    uint64_t given;
    bool answered;
    int32_t answer_route;
    uint64_t answer_recipient;
  } cases[] = {
      {"group command", 82, 'R', 5, 0, true, 'P', 0},
      {"group command, recipient given", 83, 'R', 5, 9, true, 'P', 0},
      {"known sender", 3, 'R', 7, 0, true, 'R', 7},
      {"given recipient wins", 3, 'R', 7, 4, true, 'R', 4},
      {"GetAllStates without sender", 64, 'R', 0, 0, true, 'R', 0},
      {"HA point to point", 29, 'P', 0, 0, true, 'R', 0},
      {"HA routed without sender", 29, 'R', 0, 0, false, 0, 0},
      {"NAT point to point", 114, 'P', 0, 0, true, 'R', 0},
      {"replicator without sender", 1, 'R', 0, 0, false, 0, 0},
      {"replicator, recipient given", 1, 'R', 0, 6, true, 'R', 6},
  };
  for (auto& c : cases) {
    // The request's own recipient, 1, appears in no expected answer, so an answer that merely
    // copied it would be noticed.
    z_command_c cmd(c.type, c.route, 1);
    cmd.set_from_id(c.from);
    cmd.data()->add_generic_value("Request", 1);
    // The caller owns the answer, and null means that the command gets none.
    std::unique_ptr<z_command_c> answer(cmd.create_answer(c.given));
    ASSERT_EQ(answer != nullptr, c.answered) << c.what;
    if (!answer) continue;
    EXPECT_TRUE(answer->is_answer()) << c.what;
    EXPECT_EQ(answer->get_type(), c.type) << c.what;
    EXPECT_EQ(answer->id(), cmd.id()) << c.what;
    EXPECT_EQ(answer->route(), c.answer_route) << c.what;
    EXPECT_EQ(answer->recipient_id(), c.answer_recipient) << c.what;
    EXPECT_EQ(answer->timeout(), static_cast<uint32_t>(z_command_c::timeout_by_type(c.type))) << c.what;
    // The answer takes over the type and id of the request but starts without its values.
    EXPECT_FALSE(answer->data()->get_generic_value("Request")) << c.what;
    // Answers are never answered.
    EXPECT_EQ(answer->create_answer(3), nullptr) << c.what;
  }
}

// A receiver that always answers: the command's own answer to its sender, or
// an empty answer back to the sender (with the command's id) when the command
// gets none, an answer among them.
TEST(ZCommand, AnswerToSenderIsTheOwnAnswerOrAnEmptyOne) {
  const struct {
    const char* what;
    int32_t type;
    int32_t route;
    uint64_t from;
    bool answer;  // the command is itself an answer
    int32_t answer_route;
  } cases[] = {
      {"group command", 82, 'R', 5, false, 'P'},
      {"known sender", 3, 'R', 7, false, 'R'},
      {"replicator without sender", 1, 'R', 0, false, 'R'},
      {"an answer", 3, 'R', 7, true, 'R'},
  };
  for (const auto& c : cases) {
    z_command_c cmd(c.type, c.route, 1);
    cmd.set_from_id(c.from);
    // A fixed id shows that the empty answers carry the command's id too, not a fresh one.
    cmd.set_id(41);
    cmd.set_answer(c.answer);
    std::unique_ptr<z_command_c> answer(cmd.answer_to_sender());
    ASSERT_NE(answer, nullptr) << c.what;
    EXPECT_TRUE(answer->is_answer()) << c.what;
    EXPECT_EQ(answer->get_type(), c.type) << c.what;
    EXPECT_EQ(answer->id(), 41u) << c.what;
    EXPECT_EQ(answer->route(), c.answer_route) << c.what;
    // The group command has sender 5, but its answer goes to recipient 0; the others go back to
    // the sender, which may itself be 0.
    EXPECT_EQ(answer->recipient_id(), c.answer_route == 'P' ? 0u : c.from) << c.what;
  }
}

TEST(ZCommand, UserNameOfTheCommand) {
  z_data_c d;
  // Starts with old text to show that the output is replaced, not appended to, even when there is
  // no user name.
  utl_stream_c out("stale", 5);
  apply_cmd_user_name(d, out);
  EXPECT_STREQ(out.c_str(), "");
  // Empty values count as missing ones.
  d.add_generic_value("cmd_user_name_ex", "");
  d.add_generic_value("cmd_user_name", "");
  apply_cmd_user_name(d, out);
  EXPECT_STREQ(out.c_str(), "");

  std::string mess = temp_file("mess.txt",
                               "$set 1\n$ General:Info:start\n\"IG06001\" \"Requested by %1\"\n"
                               "$ General:Info:end\n");
  message_store_edit_c().clear();
  ASSERT_TRUE(message_store_c::load(mess.c_str()));
  d.add_generic_value("cmd_user_name", "alice");
  // The plain name is put into the store's text IG06001 in place of %1.
  apply_cmd_user_name(d, out);
  EXPECT_STREQ(out.c_str(), "Requested by alice");
  // The extended name wins while "alice" is still set, and it is used as it stands, without the
  // store's text.
  d.add_generic_value("cmd_user_name_ex", "Bob from the console");
  apply_cmd_user_name(d, out);
  EXPECT_STREQ(out.c_str(), "Bob from the console");
  message_store_edit_c().clear();
  remove_temp(mess);
}
