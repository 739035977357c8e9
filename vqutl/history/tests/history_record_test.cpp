// History records of every type: from a journal event as the journal reader
// gives it, through the history and message files, and back.
#include "journal/history_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "history/history_file.h"
#include "history/journal_mess.h"
#include "history_fixture.h"
#include "journal/journal_event.h"
#include "journal/journal_reader.h"
#include "journal/journal_writer.h"
#include "trace_capture_scope.h"
#include "utl/xml_item.h"

namespace {

class HistoryRecords : public history_fixture {
 protected:
  // The event as the journal reader gives it back after the writer wrote it.
  journal_event_c* through_journal(journal_event_c* e) {
    const std::string path = "C:/j" + std::to_string(++_journals) + ".jnl";
    journal_writer_c w;
    if (!w.open(path.c_str(), 1700000000, 0) || !w.append(e) || !w.close()) return nullptr;
    _reader = std::make_unique<standard_journal_reader_c>(path.c_str());
    return _reader->read_event_header_and_data();
  }
  static std::vector<std::pair<std::string, std::string>> attributes(const journal_history_event_c& r) {
    xml_item_c item("event");
    EXPECT_TRUE(r.to_xml(&item));
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < item.attribute_count(); ++i) {
      labeled_value_c* a = item.attribute_at(i);
      out.emplace_back(a->get_label(), a->as_text());
    }
    return out;
  }

  std::unique_ptr<standard_journal_reader_c> _reader;
  int _journals = 0;
};

using attrs_t = std::vector<std::pair<std::string, std::string>>;

TEST_F(HistoryRecords, EveryTypeThroughItsFilesAndBack) {
  struct case_s {
    int type;
    std::function<void(journal_event_c*)> fill;
    const std::type_info& cls;
    std::string body;  // from offset 29, zero-padded to 45 bytes
    std::string name;
    std::string second;
    const char* flags;
    attrs_t own;  // the class's XML attributes
  };
  const std::string long_name = "d/" + std::string(300, 'n');
  const std::vector<case_s> cases = {
      {0, [](journal_event_c* e) { static_cast<create_event_c*>(e)->mode = 1; }, typeid(create_history_event_c),
       std::string(1, '\1'), "dir/new", "", "True", {}},
      {1, nullptr, typeid(open_history_event_c), "", "dir/f", "", "False", {}},
      {2,
       [](journal_event_c* e) {
         auto* w = static_cast<write_event_c*>(e);
         static const unsigned char data[5] = {1, 2, 3, 4, 5};
         w->write_offset = 4096;
         w->written_size = 5;
         w->data = data;
         w->data_length = 5;
       },
       typeid(write_history_event_c), be64(4096) + be32(5), "dir/f", "", "False", {{"o", "4096"}, {"w", "5"}}},
      {3, [](journal_event_c* e) { static_cast<truncate_event_c*>(e)->new_length = 777; },
       typeid(truncate_history_event_c), be64(777), "dir/f", "", "False", {{"o", "777"}}},
      {4, nullptr, typeid(close_history_event_c), "", long_name, "", "False", {}},
      {5, [](journal_event_c* e) { static_cast<remove_event_c*>(e)->directory = 1; }, typeid(remove_history_event_c),
       std::string(1, '\1'), "dir/gone", "", "True", {}},
      {6, [](journal_event_c* e) { static_cast<rename_event_c*>(e)->set_second_name("dir/to.txt", 3); },
       typeid(rename_history_event_c), be16(3) + be32(0) + be32(4 + 12 + 1) + std::string(1, '\0'), "dir/from.txt",
       "dir/to.txt", "False", {{"sr", "3"}, {"s", "dir/to.txt"}}},
      {7, [](journal_event_c* e) { static_cast<change_attributes_event_c*>(e)->mode = 0x20; },
       typeid(change_attr_history_event_c), be32(0x20), "dir/f", "", "False", {{"a", "32"}}},
      {8, nullptr, typeid(change_security_history_event_c), "", "dir/f", "", "False", {}},
      {9,
       [](journal_event_c* e) {
         auto* u = static_cast<usr_event_c*>(e);
         u->set_name("<a><b name=\"nightly\"/></a>");
         u->user_id = 12;
         u->user_type = 4;
       },
       typeid(usr_history_event_c), be32(12) + be32(4), "nightly", "", "True", {{"j", "12"}, {"y", "4"}}},
      {10,
       [](journal_event_c* e) {
         auto* a = static_cast<app_event_c*>(e);
         a->set_name("app name");
         std::strcpy(a->category, "the application's text");
         a->category_length = static_cast<uint16_t>(std::strlen(a->category));
         a->app_id = 5;
         a->app_event_type = 6;
       },
       typeid(app_history_event_c), be32(0) + be32(4 + 8 + 1) + be32(5) + be32(6), "app name",
       "the application's text", "True", {{"j", "5"}, {"y", "6"}, {"s", "the application's text"}}},
      {22,
       [](journal_event_c* e) {
         auto* z = static_cast<set_zero_data_event_c*>(e);
         z->zero_offset = 100;
         z->zero_end = 300;
       },
       typeid(set_zero_data_history_event_c), be64(100) + be64(200), "dir/sparse", "", "False",
       {{"o", "100"}, {"w", "200"}}},
      {26, [](journal_event_c* e) { static_cast<hardlink_event_c*>(e)->set_second_name("dir/target", 1); },
       typeid(hardlink_history_event_c), be16(1) + be32(0) + be32(4 + 8 + 1) + std::string(1, '\0'), "dir/link",
       "dir/target", "False", {{"sr", "1"}, {"s", "dir/target"}}},
  };
  uint64_t id = 100;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<journal_event_c> e(new_journal_event(static_cast<unsigned>(c.type)));
    ASSERT_NE(e, nullptr);
    e->type = static_cast<uint8_t>(c.type);
    e->event_id = ++id;
    e->root_index = 2;
    e->time = 1700000100 + c.type;
    e->set_name(c.name.c_str());
    if (c.fill) c.fill(e.get());
    journal_event_c* read = through_journal(e.get());
    ASSERT_NE(read, nullptr);
    journal_history_event_c* made = nullptr;
    ASSERT_TRUE(read->create_history_event(&made));
    ASSERT_NE(made, nullptr);
    std::unique_ptr<journal_history_event_c> record(made);
    const journal_history_event_c& made_ref = *record;
    EXPECT_EQ(typeid(made_ref), c.cls);

    const std::string sub = std::to_string(c.type);
    const std::string d = std::string(dir) + "/" + sub;
    message_manager_c names(d.c_str());
    ASSERT_TRUE(names.create(0));
    journal_history_file_c file(0, d.c_str(), &names);
    ASSERT_TRUE(file._open(false));
    ASSERT_TRUE(file.append(record.get()));
    file._close();
    names.suspend_appending();

    const bool pathless = c.type == 9 || c.type == 10;
    const std::string common = std::string(1, char(c.type)) + be16(read->header_size) + be64(id) +
                               be64(read->time) + be16(pathless ? 0xFFFF : 2) + be32(0) + be32(0);
    std::string body = c.body;
    body.resize(16, '\0');
    EXPECT_EQ(file_content(sub + "/0.his"), common + body);
    EXPECT_EQ(file_content(sub + "/0.pn"), entry(c.name) + (c.second.empty() ? "" : entry(c.second)));

    ASSERT_TRUE(file._open(true));
    ASSERT_TRUE(names.open(0));
    std::unique_ptr<journal_history_event_c> back(file._get_history_event(0));
    ASSERT_NE(back, nullptr);
    const journal_history_event_c& back_ref = *back;
    EXPECT_EQ(typeid(back_ref), c.cls);
    EXPECT_EQ(std::string(back->name.c_str()), c.name);
    EXPECT_EQ(std::string(back->second_name() ? back->second_name() : ""), c.second);
    history_serial_c a, b;
    record->serialize(a);
    back->serialize(b);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data()), 45),
              std::string(reinterpret_cast<const char*>(b.data()), 45));
    const attrs_t xml = attributes(*back);
    EXPECT_EQ(xml, attributes(*record));
    attrs_t want = {{"ID", std::to_string(id)},
                    {"Name", c.name},
                    {"Type", std::to_string(c.type)},
                    {"RDirID", pathless ? "255" : "2"},
                    {"AggrType", "59"},
                    {"Flags", c.flags},
                    {"Time", std::to_string(read->time)}};
    want.insert(want.end(), c.own.begin(), c.own.end());
    EXPECT_EQ(xml, want);
  }
}

TEST_F(HistoryRecords, SymbolicLinkKeepsItsTarget) {
  // No journal class carries type 27 yet: a link event of that type stands in.
  hardlink_event_c e;
  e.clear();
  e.type = 27;
  e.event_id = 5;
  e.root_index = 1;
  e.set_name("dir/link");
  e.set_second_name("../target", 1);
  journal_history_event_c* made = nullptr;
  ASSERT_TRUE(e.create_history_event(&made));
  std::unique_ptr<journal_history_event_c> record(made);
  ASSERT_NE(dynamic_cast<softlink_history_event_c*>(record.get()), nullptr);
  EXPECT_EQ(dynamic_cast<rename_history_event_c*>(record.get()), nullptr);  // never taken for a rename
  message_manager_c names(dir);
  ASSERT_TRUE(names.create(0));
  journal_history_file_c file(0, dir, &names);
  ASSERT_TRUE(file._open(false));
  ASSERT_TRUE(file.append(record.get()));
  file._close();
  names.suspend_appending();
  EXPECT_EQ(file_content("0.pn"), entry("dir/link") + entry("../target"));
  ASSERT_TRUE(file._open(true));
  ASSERT_TRUE(names.open(0));
  std::unique_ptr<journal_history_event_c> back(file._get_history_event(0));
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->second_name(), "../target");
  EXPECT_EQ(back->second_root_dir(), 1);
}

TEST_F(HistoryRecords, ARenameWithoutItsNewNameIsNotWritten) {
  rename_event_c e;
  e.clear();
  e.type = 6;
  e.set_name("dir/a");
  journal_history_event_c* made = nullptr;
  ASSERT_TRUE(e.create_history_event(&made));
  std::unique_ptr<journal_history_event_c> record(made);
  message_manager_c names(dir);
  ASSERT_TRUE(names.create(0));
  journal_history_file_c file(0, dir, &names);
  ASSERT_TRUE(file._open(false));
  trace_capture_c trace;
  EXPECT_FALSE(file.append(record.get()));
  EXPECT_TRUE(trace.holds("Fail to create message for ."));
  EXPECT_TRUE(trace.holds("Failed to write event."));
  EXPECT_EQ(file.count(), 0u);
  EXPECT_EQ(file_content("0.his"), "");
}

TEST_F(HistoryRecords, TimesThatGoBackAreRaisedPerHistory) {
  struct event_s {
    uint64_t time;
    uint64_t want;
  };
  history_time_clamp_c one, other;
  for (const event_s& e : std::vector<event_s>{{200, 200}, {100, 200}, {300, 300}, {250, 300}}) {
    close_history_event_c r;
    r.time = e.time;
    one.raise(&r);
    EXPECT_EQ(r.time, e.want);
  }
  // Another history is not raised by this one's times.
  close_history_event_c r;
  r.time = 50;
  other.raise(&r);
  EXPECT_EQ(r.time, 50u);
  other.seed(400);
  other.raise(&r);
  EXPECT_EQ(r.time, 400u);
}

TEST_F(HistoryRecords, TheXmlTimeIsCutTheStoredOneIsNot) {
  close_history_event_c r;
  r.type = 4;
  r.time = 0x100000005ull;
  xml_item_c item("event");
  ASSERT_TRUE(r.to_xml(&item));
  EXPECT_STREQ(item.attribute_text("Time"), "5");
  history_serial_c bytes;
  r.serialize(bytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 11, 8), be64(0x100000005ull));
}

TEST_F(HistoryRecords, ReadFailsWithoutItsNames) {
  open_history_event_c r;
  r.type = 1;
  r.name << "dir/x";
  message_manager_c names(dir);
  ASSERT_TRUE(names.create(0));
  journal_history_file_c file(0, dir, &names);
  ASSERT_TRUE(file._open(false));
  ASSERT_TRUE(file.append(&r));
  history_serial_c bytes;
  r.name_location.offset = 1000;  // past the message file's end
  r.serialize(bytes);
  names.suspend_appending();
  ASSERT_TRUE(names.open(0));
  journal_history_event_c plain;
  trace_capture_c trace;
  EXPECT_FALSE(plain.read(bytes.data(), &names));
  EXPECT_FALSE(plain.read(bytes.data(), nullptr));
  journal_history_event_c none;
  EXPECT_FALSE(none.write(nullptr, nullptr));
  EXPECT_TRUE(trace.holds("Failed to transfer nameoffset to message in read()."));
  EXPECT_TRUE(trace.holds("Invalidate message_manager"));
}

}  // namespace
