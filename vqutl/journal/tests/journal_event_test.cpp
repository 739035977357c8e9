// What events do with their neighbours: the executor, observers, history
// records, the rewind view and the trace line.
#include "journal/journal_event.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "journal/history_record.h"
#include "journal/journal_content_map.h"
#include "journal/journal_neighbours.h"
#include "journal_fixture.h"
#include "utl/xml_item.h"

namespace {

// Runs events against test doubles and checks what reaches them. The executor notes the name of
// the operation called, the observer notes event names, and the remaining tests look at what an
// event hands back: history records, rewind attributes, map entries and the printed line. Events
// are filled by hand, so a test calls clear first and then sets the type and the fields it needs.
// An event finds its observers through the executor, or is given the subject directly.
class executor_double_c : public base_event_executor_c {
 public:
  bool create(create_event_c*) override { return note("create"); }
  bool open(open_event_c*) override { return note("open"); }
  bool write(write_event_c*) override { return note("write"); }
  bool truncate(truncate_event_c*) override { return note("truncate"); }
  bool close(close_event_c*) override { return note("close"); }
  bool remove(remove_event_c*) override { return note("remove"); }
  bool rename(rename_event_c*) override { return note("rename"); }
  bool change_attributes(change_attributes_event_c*) override { return note("change_attributes"); }
  bool set_security(change_security_event_c*) override { return note("set_security"); }
  bool undo_truncate(undo_truncate_event_c*) override { return note("undo_truncate"); }
  bool commit() override { return note("commit"); }
  bool rollback() override { return note("rollback"); }
  bool set_zero_data(set_zero_data_event_c*) override { return note("set_zero_data"); }
  bool set_reparse_point(set_reparse_point_c*) override { return note("set_reparse_point"); }
  bool del_reparse_point(del_reparse_point_c*) override { return note("del_reparse_point"); }
  bool create_hard_link(hardlink_event_c*) override { return note("create_hard_link"); }
  // Reports the mode through the pointer and, as its result, whether that mode is known. By
  // default it is not, so writes go ahead. The query is not noted in calls, so a test can still
  // require calls to be empty.
  bool cached_mode(journal_event_c*, uint32_t* mode) override {
    *mode = cached;
    return known;
  }
  journal_observer_subject_c* observers() override { return &subject; }
  bool note(const char* what) {
    calls.push_back(what);
    return true;
  }
  std::vector<std::string> calls;
  uint32_t cached = 0;
  bool known = false;
  journal_observer_subject_c subject;
};

class counter_c : public journal_observer_c {
 public:
  // Copies the name during the call. An event may carry another name only while observers are
  // being told, so a kept pointer would show the wrong one later.
  void update_on_success(journal_event_c* e, uint64_t) override { names.push_back(e->get_name()); }
  std::vector<std::string> names;
};

class JournalEvent : public journal_fixture {};

TEST_F(JournalEvent, ExecuteCallsTheMatchingOperation) {
  struct case_s {
    unsigned type;
    const char* call;  // null: nothing called
  };
  // Types 10, 11 and 21 succeed without touching the executor. Type 17 ends in truncate just like
  // 3. Type 9 is left to its own test because it goes to the observers instead.
  const case_s cases[] = {{0, "create"},
                          {1, "open"},
                          {2, "write"},
                          {3, "truncate"},
                          {4, "close"},
                          {5, "remove"},
                          {6, "rename"},
                          {7, "change_attributes"},
                          {8, "set_security"},
                          {10, nullptr},
                          {11, nullptr},
                          {16, "undo_truncate"},
                          {17, "truncate"},
                          {19, "commit"},
                          {20, "rollback"},
                          {21, nullptr},
                          {22, "set_zero_data"},
                          {24, "set_reparse_point"},
                          {25, "del_reparse_point"},
                          {26, "create_hard_link"}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<journal_event_c> e(new_journal_event(c.type));
    ASSERT_NE(e, nullptr);
    e->type = static_cast<uint8_t>(c.type);
    // A new executor for each case, so calls holds this event's operation alone.
    executor_double_c ex;
    EXPECT_TRUE(e->execute(&ex));
    EXPECT_EQ(ex.calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
    if (c.call) {
      // An event that needs the executor fails without one. The types that call nothing are not
      // held to this.
      EXPECT_FALSE(e->execute(nullptr));
    }
  }
  EXPECT_EQ(new_journal_event(12), nullptr);
  EXPECT_EQ(new_journal_event(23), nullptr);
}

TEST_F(JournalEvent, WriteOnADirectoryOrDeviceSucceedsWithoutWriting) {
  // Either bit alone is enough. With the mode known, the event skips the executor's write and
  // still reports success, so a replay can go on.
  for (uint32_t mode : {0x1u, 0x4000000u}) {
    write_event_c e;
    e.clear();
    e.type = 2;
    executor_double_c ex;
    ex.known = true;
    ex.cached = mode;
    EXPECT_TRUE(e.execute(&ex));
    EXPECT_TRUE(ex.calls.empty());
  }
}

TEST_F(JournalEvent, UserEventNotifiesObservers) {
  usr_event_c u;
  u.clear();
  u.type = 9;
  u.set_name("checkpoint");
  executor_double_c ex;
  counter_c obs;
  ex.subject.add_observer(&obs);
  EXPECT_TRUE(u.execute(&ex));
  EXPECT_EQ(obs.names, std::vector<std::string>{"checkpoint"});
  EXPECT_FALSE(u.execute(nullptr));
  // The test sets no time, so a value this large shows that the event got the current time by
  // itself.
  EXPECT_GT(u.time, 1700000000u);
}

// The result and the record are separate answers: true with a null record means the event
// succeeded but leaves no history, while a transaction commit returns false. A caller has to check
// both before using the record.
TEST_F(JournalEvent, HistoryRecords) {
  struct case_s {
    const char* what;
    unsigned type;
    uint32_t user_type;
    const char* text;
    bool ok;
    bool record;
  };
  // For user events both the type and the text count. Type 4 is recorded and type 2 is not. A text
  // marked [zk-internal] is left out, whether the mark opens the plain text or the name attribute
  // inside XML.
  const case_s cases[] = {
      {"write", 2, 0, "f", true, true},
      {"plain user text", 9, 4, "my point", true, true},
      {"internal user text", 9, 0, "[zk-internal] x", true, false},
      {"internal name inside XML", 9, 4, "<a><b name=\"[zk-internal]snap\"/></a>", true, false},
      {"XML with an outside name", 9, 4, "<a><b name=\"nightly\"/></a>", true, true},
      {"user of another type", 9, 2, "x", true, false},
      {"change state", 11, 0, "", true, false},
      {"transaction commit", 19, 0, "", false, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<journal_event_c> e(new_journal_event(c.type));
    e->type = static_cast<uint8_t>(c.type);
    e->set_name(c.text);
    // Only user events have a user type; for the other classes the cast gives null and the column
    // is ignored.
    if (auto* u = dynamic_cast<usr_event_c*>(e.get())) u->user_type = c.user_type;
    journal_history_event_c* rec = nullptr;
    EXPECT_EQ(e->create_history_event(&rec), c.ok);
    EXPECT_EQ(rec != nullptr, c.record);
    if (c.type == 9 && rec) {
      EXPECT_NE(dynamic_cast<usr_history_event_c*>(rec), nullptr);
    }
    // The record belongs to the caller. Deleting null is harmless, so cases without a record need
    // no branch.
    delete rec;
  }
}

TEST_F(JournalEvent, RewindViewOfARenameBackFromASavedCopy) {
  rename_event_c r;
  r.clear();
  r.type = 6;
  r.event_id = 8;
  r.time = 1700000000;
  r.root_index = 0xFFFF;
  // The source lies under the undo directory passed below, so the view shows no rename: it becomes
  // type 5 on the second name, "a/b.txt", and the saved copy's path is left out.
  r.set_name("C:/undo/dir/saved1");
  r.set_second_name("a/b.txt", 2);
  xml_item_c inside("e");
  ASSERT_TRUE(r._to_xml_undo_event_in_rewind_view_format(&inside, "C:/undo/dir/"));
  EXPECT_EQ(inside.attribute_count(), 5u);
  EXPECT_STREQ(inside.attribute_text("e"), "5");
  EXPECT_STREQ(inside.attribute_text("n"), "a/b.txt");

  // Outside the undo directory the event stays a rename, type 6, and the source is shown as "s".
  // That view has 8 attributes instead of 5. The directory is given once with and once without its
  // final slash.
  r.set_name("other/place");
  xml_item_c outside("e");
  ASSERT_TRUE(r._to_xml_undo_event_in_rewind_view_format(&outside, "C:/undo/dir"));
  EXPECT_STREQ(outside.attribute_text("e"), "6");
  EXPECT_STREQ(outside.attribute_text("s"), "other/place");
  EXPECT_EQ(outside.attribute_count(), 8u);

  change_state_event_c cs;
  xml_item_c none("e");
  EXPECT_FALSE(cs._to_xml_undo_event_in_rewind_view_format(&none, "C:/undo"));
}

TEST_F(JournalEvent, PathlessEventsEnterMapsAndObserversUnchanged) {
  usr_event_c u;
  u.clear();
  u.type = 9;
  u.set_name("note");
  // The parts add up to 37 bytes. Together with the offset of 500 this fixes the map entry checked
  // below: one byte of prefix, then 36 bytes copied from 501.
  u.header_size = 15 + 2 + 4 + 4 + 4 + 8;
  u.offset = 500;
  journal_content_map_c map;
  journal_observer_subject_c subject;
  counter_c obs;
  subject.add_observer(&obs);
  // Root 3 and "renamed" are offered but not used, since the text of a user event is no path.
  // Observers get "note" as well.
  ASSERT_TRUE(u.add_to_map(&map, 3, "renamed", &subject, 0, nullptr));
  content_map_entry_c* e = map.get_first_entry();
  ASSERT_NE(e, nullptr);
  // The rest of the record as it is; its type comes from the map, since the
  // raw journal's type byte is marked processed once the event was read.
  ASSERT_EQ(e->get_prefix_size(), 1u);
  char type = 0;
  // On the way in this is the room in the buffer, on the way out the number of bytes written.
  uint64_t n = 1;
  ASSERT_TRUE(e->write_prefix(&type, &n));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(type, 9);
  EXPECT_EQ(e->offset, 501);
  EXPECT_EQ(e->length, u.header_size - 1u);
  EXPECT_EQ(obs.names, std::vector<std::string>{"note"});

  // Observers told under other names see them only during the call.
  write_event_c w;
  w.clear();
  w.type = 2;
  w.set_name("raw/name");
  w.written_size = 10;
  w.data_length = 0;
  // The other name is put in place for the length of the call and then taken back. The name and
  // data_length must both be as before, since the caller goes on using the same event.
  w.update_observers_as(&subject, 4, "scenario/name", 0, nullptr);
  EXPECT_EQ(obs.names.back(), "scenario/name");
  EXPECT_STREQ(w.get_name(), "raw/name");
  EXPECT_EQ(w.data_length, 0u);
}

TEST_F(JournalEvent, FactoryReusesOneClearedObjectPerType) {
  journal_event_factory_c f;
  // The factory keeps ownership. A second request for the same type returns the same object,
  // cleared, so whatever the caller needs from the first event must be used or copied before
  // asking again.
  journal_event_c* w = f._map_event_instance_by_type(2);
  ASSERT_NE(w, nullptr);
  EXPECT_NE(dynamic_cast<write_event_c*>(w), nullptr);
  w->set_name("x");
  EXPECT_EQ(f._map_event_instance_by_type(2), w);
  EXPECT_EQ(w->name_length, 0);
  // Type 40 has a name for printing, as the test below shows, but no event class, so callers must
  // expect null for it.
  for (unsigned t : {12u, 23u, 27u, 39u, 40u, 41u}) EXPECT_EQ(f._map_event_instance_by_type(t), nullptr) << t;
  EXPECT_NE(dynamic_cast<undo_truncate_write_event_c*>(f._map_event_instance_by_type(17)), nullptr);
}

TEST_F(JournalEvent, PrintLine) {
  write_event_c w;
  w.clear();
  w.type = 2;
  w.header_size = 50;
  w.data_length = 5;
  w.event_id = 3;
  w.set_name("f");
  w.write_offset = 7;
  w.time = 9;
  utl_stream_c out;
  w.print(out);
  // written_size was left cleared, so "size 5" comes from data_length.
  EXPECT_STREQ(out.c_str(), "\r\nEvent Write, header 50, data 5, id 3, txf id 0, name f, offs 7, size 5, tm 9\n");
  EXPECT_STREQ(journal_event_type_name(21), "Undefined");
  EXPECT_STREQ(journal_event_type_name(40), "Cancelled Write");
  EXPECT_STREQ(journal_event_type_name(41), "Undefined");
}

}  // namespace
