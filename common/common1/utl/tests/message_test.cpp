/*
 * Checks a message table loaded from a text file, the edits that rewrite this file, and message_c,
 * which puts streamed arguments into a message text. The table is shared by the whole process, so
 * most cases hold a store_dir_c, which empties it at both ends and supplies a scratch directory.
 * The usual path is to write a file, load it, look up or edit identifiers, and compare the texts
 * or the file's bytes. A load reads a file only while the table is empty, so cases clear it before
 * loading again. EG00347 holds the text given for identifiers that a loaded table lacks.
 */
#include "utl/message.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/last_error.h"
#include "tlog/zktr_api.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "trace_capture_scope.h"
#include "remove_tree.h"

namespace {
// The oddities here are checked in LoadAndLookUp: a repeated identifier, one without quotes, one
// without a text, single backslashes, the &quot; escape, and a text containing ":end". That last
// text ends its section early, so neither it nor the message after it is loaded.
const char* const sample =
    "$set 1\n"
    "\"ER00001\" \"outside any section\"\n"
    "$ Replicator:Error:start\n"
    "# a comment\n"
    "\"ER00002\" \"Replica %1 on %2\"\n"
    "ER00003 \"path c:\\dir says &quot;hi&quot;\"\n"
    "\"ER00004\" \"keeps c:\\dir\"\n"
    "\"ER00002\" \"second text\"\n"
    "\"ER00005\"\n"
    "$ Replicator:Error:end\n"
    "$ Unknown:Error:start\n"
    "\"EX00001\" \"in an unknown section\"\n"
    "$ Unknown:Error:end\n"
    "$ General:Error:start\n"
    "\"EG00347\" \"No text for this message\"\n"
    "\"EG00001\" \"Mentions :end here\"\n"
    "\"EG00002\" \"after the end\"\n"
    "$ General:Error:end\n";

// A scratch directory with the process-wide store emptied before and after.
class store_dir_c {
 public:
  store_dir_c() {
    // mkdtemp() writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/mess_test_XXXXXX";
    dir = mkdtemp(pattern);
    // A temporary editor is enough, since the table does not belong to the object that clears it.
    message_store_edit_c().clear();
  }
  ~store_dir_c() {
    message_store_edit_c().clear();
    // The ASSERT macros cannot be used in a destructor; ADD_FAILURE marks the test as failed and
    // lets the destructor finish.
    if (!ha_test::remove_tree(dir)) ADD_FAILURE() << dir;
  }
  std::string write(const std::string& name, const std::string& content) const {
    std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Returns the bytes unchanged, "\r\n" included. A file that cannot be opened reads as empty.
  std::string read(const std::string& name) const {
    std::ifstream f(dir + "/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir;
};

// The stream starts with "stale" so that a result shows message() replacing the old content and
// not adding to it.
std::string lookup(const char* id, bool* found = nullptr) {
  utl_stream_c text;
  text << "stale";
  bool ok = message_store_c::message(id, text);
  if (found) *found = ok;
  return text.c_str();
}
}  // namespace

TEST(MessageStore, LoadAndLookUp) {
  store_dir_c d;
  bool found = true;
  {
    trace_capture_c trace;
    // With an empty table there is no EG00347 to fall back on, so a fixed text comes back together
    // with false.
    EXPECT_EQ(lookup("ER00002", &found), "Message not found");
    EXPECT_FALSE(found);
    EXPECT_TRUE(trace.holds("Message hash count is zero, message file is not loaded"));
    EXPECT_TRUE(trace.holds("Message not found for id ER00002"));
    EXPECT_TRUE(trace.holds("Not found message with id ER00002"));
  }

  std::string path = d.write("mess.txt", sample);
  ASSERT_TRUE(message_store_c::load(path.c_str()));
  EXPECT_TRUE(message_store_c::is_loaded());
  struct case_s {
    const char* id;
    const char* text;
  } cases[] = {
      {"ER00002", "Replica %1 on %2"},  // the first of two
      {"ER00003", "path c:\\dir says \"hi\""},
      {"ER00004", "keeps c:\\dir"},
      {"ER00005", ""},
      {"EG00347", "No text for this message"},
      // Not loaded: outside a section, unknown section, after a text with ":end".
      {"ER00001", "No text for this message"},
      {"EX00001", "No text for this message"},
      {"EG00001", "No text for this message"},
      {"EG00002", "No text for this message"},
      {"er00002", "No text for this message"},  // identifiers compare exactly
  };
  for (const case_s& c : cases) {
    EXPECT_EQ(lookup(c.id, &found), c.text) << c.id;
    // This holds for the fallback rows too: message() reports true when it delivers the EG00347
    // text in place of the one asked for.
    EXPECT_TRUE(found) << c.id;
  }
  // A second load only changes the path.
  std::string other = d.write("other.txt", "$ General:Error:start\n\"EG00347\" \"other\"\n");
  EXPECT_TRUE(message_store_c::load(other.c_str()));
  EXPECT_EQ(message_store_c::file_path(), other);
  // The text still comes from the first file, although the path now names the second.
  EXPECT_EQ(lookup("EG00347"), "No text for this message");

  message_store_edit_c().clear();
  // A table without EG00347, to show that a loaded table can also answer "Message not found" and
  // false.
  std::string no_fallback = d.write("nofb.txt", "$ General:Info:start\n\"IG00001\" \"x\"\n");
  ASSERT_TRUE(message_store_c::load(no_fallback.c_str()));
  EXPECT_EQ(lookup("IG00002", &found), "Message not found");
  EXPECT_FALSE(found);
  message_store_edit_c().clear();
  trace_capture_c trace;
  EXPECT_FALSE(message_store_c::load((d.dir + "/missing.txt").c_str()));
  EXPECT_TRUE(trace.holds("Failed to open file " + d.dir + "/missing.txt"));
  EXPECT_FALSE(message_store_c::is_loaded());
}

TEST(MessageStore, NamesAndLanguageFiles) {
  EXPECT_STREQ(message_severity_name('S'), "SignificantInfo");
  EXPECT_STREQ(message_severity_name('X'), "type not found");
  EXPECT_TRUE(is_message_section("ZkNet"));
  // Section names compare with case.
  EXPECT_FALSE(is_message_section("zknet"));
  EXPECT_EQ(message_defs_c::section_count(), 12u);
  // Index 11 is the last of the 12 sections.
  EXPECT_STREQ(message_defs_c::section_name(11), "NATUtilityUI");
  EXPECT_EQ(message_defs_c::section_letter(7), 'F');
  EXPECT_EQ(message_defs_c::type_count(), 5u);
  EXPECT_STREQ(message_defs_c::scenario_mode_name(5), "Assured Recovery");
  // A mode number without a name gives null, whereas an unknown severity letter above gives a
  // text.
  EXPECT_EQ(message_defs_c::scenario_mode_name(7), nullptr);
  // Two language numbers share one file here, and 1033 below has a file name of a different form.
  EXPECT_STREQ(message_store_c::message_file_name(2070), "/messages/messages.pt-BR.txt");
  EXPECT_STREQ(message_store_c::message_file_name(1046), "/messages/messages.pt-BR.txt");
  EXPECT_STREQ(message_store_c::message_file_name(1041), "/messages/messages.ja.txt");
  EXPECT_STREQ(message_store_c::message_file_name(1033), "/messages/messages_eng.txt");
}

TEST(MessageStore, EditingRewritesTheFile) {
  store_dir_c d;
  std::string path = d.write("mess.txt",
                             "$set 1\n$ Replicator:Error:start\n\"ER00002\" \"two\"\n"
                             "$ Replicator:Error:end\n$ General:Info:start\n\"IG00001\" \"i\"\n"
                             "$ General:Info:end\n");
  message_store_c::load(path.c_str());
  message_store_edit_c edit;
  std::string before = d.read("mess.txt");
  {
    trace_capture_c trace;
    // A repeated identifier is refused before anything is written, so the file keeps its exact
    // bytes.
    EXPECT_FALSE(edit.add_message("ER00002", "again"));
    EXPECT_TRUE(trace.holds("Message with id ER00002 already exists"));
  }
  EXPECT_EQ(d.read("mess.txt"), before);

  // The new message is written in identifier order, before ER00002 although it was added later,
  // and its quotes are stored as &quot;.
  ASSERT_TRUE(edit.add_message("ER00001", "one \"q\""));
  // A rewrite normalises the layout: "$set 1", an empty line, then the sections, each followed by
  // "\r\n" while the other lines end in "\n". The loaded file had none of these separators.
  const char* expected =
      "$set 1\n"
      "\n"
      "$ Replicator:Error:start\n"
      "\"ER00001\" \"one &quot;q&quot;\"\n"
      "\"ER00002\" \"two\"\n"
      "$ Replicator:Error:end\n"
      "\r\n"
      "$ General:Info:start\n"
      "\"IG00001\" \"i\"\n"
      "$ General:Info:end\n"
      "\r\n";
  EXPECT_EQ(d.read("mess.txt"), expected);
  // The new content goes to a file with "_saved" added to the name, and a successful save leaves
  // none behind.
  EXPECT_EQ(access((path + "_saved").c_str(), F_OK), -1);

  // Altering needs an existing identifier; it does not add one.
  EXPECT_FALSE(edit.alter_message("ER00009", "x"));
  ASSERT_TRUE(edit.alter_message("IG00001", "changed"));
  EXPECT_EQ(lookup("IG00001"), "changed");
  ASSERT_TRUE(edit.remove_message("ER00001"));
  // This file has no EG00347, so a removed message gives the fixed text.
  EXPECT_EQ(lookup("ER00001"), "Message not found");
  // Two loaded plus one added minus one removed leaves ER00002 and IG00001.
  EXPECT_EQ(edit.count(), 2u);
  EXPECT_EQ(d.read("mess.txt"),
            "$set 1\n\n$ Replicator:Error:start\n\"ER00002\" \"two\"\n$ Replicator:Error:end\n\r\n"
            "$ General:Info:start\n\"IG00001\" \"changed\"\n$ General:Info:end\n\r\n");

  // Reloading the written file gives the same messages.
  edit.clear();
  ASSERT_TRUE(message_store_c::load(path.c_str()));
  EXPECT_EQ(lookup("ER00002"), "two");
  EXPECT_EQ(lookup("IG00001"), "changed");
  // Quotes and a backslash must survive the trip through the file: the quotes are escaped on
  // saving and restored on loading.
  ASSERT_TRUE(edit.add_message("IG00003", "say \"hi\" to c:\\dir"));
  // Without this the load would keep the table in memory, and the lookup would prove nothing about
  // the file.
  edit.clear();
  ASSERT_TRUE(message_store_c::load(path.c_str()));
  EXPECT_EQ(lookup("IG00003"), "say \"hi\" to c:\\dir");
  utl_stream_c line;
  // No section or type matches "ZZ", so both names stay empty between the colons; false asks for
  // the closing line.
  message_store_edit_c::_create_section_paragraph("ZZ00001", false, line);
  EXPECT_STREQ(line.c_str(), "$ ::end");
}

TEST(MessageStore, FailedSaveKeepsFileAndTable) {
  store_dir_c d;
  std::string path = d.write("mess.txt", "$ General:Error:start\n\"EG00347\" \"fb\"\n");
  ASSERT_TRUE(message_store_c::load(path.c_str()));
  message_store_edit_c edit;
  std::string before = d.read("mess.txt");
  // The temporary file cannot be made: nothing changes.
  ASSERT_EQ(mkdir((path + "_saved").c_str(), 0755), 0);
  {
    trace_capture_c trace;
    EXPECT_FALSE(edit.add_message("EG00001", "new"));
    EXPECT_TRUE(trace.holds("Failed to open temp file " + path + "_saved for write"));
    EXPECT_TRUE(trace.holds("Failed to save new message"));
  }
  // Changing and removing save the file as well, so they fail in the same way and must leave the
  // old text in the table.
  EXPECT_FALSE(edit.alter_message("EG00347", "changed"));
  EXPECT_FALSE(edit.remove_message("EG00347"));
  EXPECT_EQ(d.read("mess.txt"), before);
  EXPECT_EQ(lookup("EG00347"), "fb");
  // "fb" here is the fallback, as EG00001 was not kept. The count of 1 below confirms that no
  // entry stayed behind.
  EXPECT_EQ(lookup("EG00001"), "fb");
  EXPECT_EQ(edit.count(), 1u);
}

TEST(MessageStore, NameListsAndMessageList) {
  ASSERT_EQ(message_section_names.num(), 12u);
  EXPECT_EQ(message_section_names.get_index("VssRequestor"), 8u);
  // In these lists the data pointer carries a letter or a small number, not an address, so it is
  // cast back and must not be followed.
  EXPECT_EQ(reinterpret_cast<intptr_t>(message_section_names.find("ZkNet", true)), 'X');
  EXPECT_EQ(reinterpret_cast<intptr_t>(message_type_names.find("Warning", true)), 'W');
  EXPECT_EQ(reinterpret_cast<intptr_t>(scenario_mode_names.find("CDP", true)), 6);

  store_dir_c d;
  message_store_edit_c edit;
  ptr_string_list_c list;
  edit.get_messages(list);
  EXPECT_EQ(list.num(), 0u);
  edit.get_types(list);
  EXPECT_STREQ(list.get_current_name(list.first()), "Critical");
  EXPECT_EQ(list.num(), 5u);
  list.clear();
  edit.get_sections(list);
  EXPECT_EQ(list.num(), 12u);
  list.clear();

  // The second section has no end line, yet its message is loaded.
  std::string path = d.write("mess.txt",
                             "$ General:Info:start\n\"IG00002\" \"b\"\n$ General:Info:end\n"
                             "$ Cdp:Error:start\n\"EC00001\" \"a\"\n");
  ASSERT_TRUE(message_store_c::load(path.c_str()));
  edit.get_messages(list);
  std::string all;
  for (const void* p = list.first(); p; p = list.next()) {
    all += std::string(list.get_current_name()) + "=" + static_cast<const char*>(p) + ";";
    // get_messages() supplies the texts as char arrays that the caller must release with delete[].
    delete[] static_cast<const char*>(p);
  }
  // The list is in identifier order, with EC00001 first although the file has it last.
  EXPECT_EQ(all, "EC00001=a;IG00002=b;");
}

TEST(MessageStore, EditingLoadsFirst) {
  store_dir_c d;
  message_store_edit_c edit;
  // The load fails but the path is remembered; the edits below load from it.
  message_store_c::load((d.dir + "/absent.txt").c_str());
  // With no file to load the edit is refused, so it does not create a file holding only the new
  // message.
  EXPECT_FALSE(edit.add_message("EG00001", "x"));
  std::string path = d.write("absent.txt", "$ General:Error:start\n\"EG00347\" \"fb\"\n");
  // The file exists now, so the edit first loads it and then adds. That keeps EG00347 in the
  // table, as the next line checks.
  EXPECT_TRUE(edit.add_message("EG00001", "x"));
  EXPECT_EQ(lookup("EG00347"), "fb");
}

TEST(MessageStore, ShippedFileHasTheFallback) {
  store_dir_c d;
  const std::string shipped = std::string(UTL_DATA_DIR) + "/mess.txt";
  // Loads the data file itself, so this case fails if its EG00347 entry is lost or emptied.
  ASSERT_TRUE(message_store_c::load(shipped.c_str()));
  bool found = false;
  EXPECT_NE(lookup("EG00347", &found), "");
  EXPECT_TRUE(found);
}

TEST(Message, Arguments) {
  store_dir_c d;
  std::string path = d.write("mess.txt",
                             "$ General:Info:start\n"
                             "\"IG00001\" \"%1 and %2\"\n"
                             "\"IG00002\" \"plain\"\n"
                             "\"IG00003\" \"only %2\"\n"
                             "\"IG00004\" \"%1 %1\"\n"
                             "\"IG00005\" \"%1 %2 %3 %4 %5 %6 %7 %8 %9 %10\"\n"
                             "\"EG00347\" \"fallback %1\"\n");
  ASSERT_TRUE(message_store_c::load(path.c_str()));
  // "S1" and "host" are added to each text. An argument replaces one placeholder or is put in
  // brackets at the end: "%1 %1" gives "S1 %1[host]", as only the first "%1" is filled and there
  // is no "%2". In "only %2" S1 finds no "%1", and then host is not put at "%2" either. The
  // "ig00001" row shows that message_c accepts lower case, although a direct store lookup compares
  // exactly.
  struct case_s {
    const char* id;
    const char* expected;
  } cases[] = {
      {"IG00001", "S1 and host"}, {"IG00002", "plain[S1][host]"}, {"IG00003", "only %2[S1][host]"},
      {"IG00004", "S1 %1[host]"}, {"ig00001", "S1 and host"},     {"IG09999", "fallback S1[host]"},
  };
  for (const case_s& c : cases) {
    message_c m(c.id);
    m << "S1"
      << "host";
    EXPECT_STREQ(m.text(), c.expected) << c.id;
    // True for IG09999 as well, which gets the fallback text.
    EXPECT_TRUE(m.is_found()) << c.id;
  }
  message_c ten("IG00005");
  for (int i = 1; i <= 10; ++i) ten << i * 10;
  // "%1" matches the start of "%10" after the first is gone.
  EXPECT_STREQ(ten.text(), "10 20 30 40 50 60 70 80 90 100");
  message_c first("IG00005");
  // One argument fills one place, so "%10" stays whole and is not turned into "A0".
  first << "A";
  EXPECT_STREQ(first.text(), "A %2 %3 %4 %5 %6 %7 %8 %9 %10");

  message_c numbers("IG00002");
  utl_stream_c s;
  s << "st";
  // With no placeholder in the text, each type's conversion shows up separately in brackets.
  numbers << 5 << -6L << 7u << 8UL << static_cast<unsigned short>(9) << -10LL << s;
  EXPECT_STREQ(numbers.text(), "plain[5][-6][7][8][9][-10][st]");
  EXPECT_STREQ(numbers.id(), "IG00002");

  message_c copy("IG00001");
  copy << "x";
  message_c target("IG00004");
  target << "a";
  // The text copied is "x and %2", so the next argument, "y", fills the "%2".
  target = copy;
  target << "y";  // the target's own argument number (2) is kept
  EXPECT_STREQ(target.text(), "x and y");
  EXPECT_STREQ(target.id(), "IG00001");
}

TEST(Message, SystemErrorPlaceholder) {
  store_dir_c d;
  std::string path = d.write("mess.txt",
                             "$ General:Error:start\n\"EG00001\" \"Failed%%% to open %1\"\n"
                             "\"EG00347\" \"fb\"\n");
  ASSERT_TRUE(message_store_c::load(path.c_str()));
  // The last system error decides what "%%%" becomes. With 5 it turns into ": " and the system's
  // text; with 0, further down, it vanishes and "Failed%%% to open" reads "Failed to open".
  plat::set_last_error(5);
  message_c with_error("EG00001");
  utl_stream_c system_text;
  // The expected text comes from the same formatter, so the test does not depend on the system's
  // wording.
  system_text.add_system_error_text(true, 5);
  EXPECT_EQ(std::string(with_error.text()),
            std::string("Failed: ") + system_text.c_str() + " to open %1");
  EXPECT_NE(std::string(with_error.text()).find("(5) to open"), std::string::npos);
  plat::set_last_error(0);
  message_c without("EG00001");
  without << "f";
  EXPECT_STREQ(without.text(), "Failed to open f");
}

TEST(Message, WithoutAStore) {
  message_store_edit_c().clear();
  message_c m("EG00001");
  // Arguments are added in brackets even to the "Message not found" text.
  m << 1;
  EXPECT_STREQ(m.text(), "Message not found[1]");
  EXPECT_FALSE(m.is_found());
}

TEST(Message, U64Parameters) {
  store_dir_c d;
  std::string path = d.write("mess.txt",
                             "$ General:Info:start\n"
                             "\"IG00001\" \"%1 and %2 then %3\"\n"
                             "\"IG00002\" \"plain\"\n"
                             "\"EG00347\" \"fallback\"\n");
  ASSERT_TRUE(message_store_c::load(path.c_str()));
  message_c m("IG00001");
  // The values test the width: 4294967296 is 2^32 and would become 0 if cut to 32 bits, and
  // 18446744073709551615 is 2^64 - 1 and would print as -1 if taken as signed.
  message_c& chained = m.add_u64_param(0).add_u64_param(4294967296ULL).add_u64_param(18446744073709551615ULL);
  EXPECT_EQ(&chained, &m);
  EXPECT_STREQ(m.text(), "0 and 4294967296 then 18446744073709551615");
  message_c plain("IG00002");
  // add_u64_param() returns the message itself, so it can be mixed with << in one chain.
  plain.add_u64_param(4294967296ULL) << "x";
  EXPECT_STREQ(plain.text(), "plain[4294967296][x]");
}
