// The application undo lists: each list's rules over small event sequences.
#include "undo_lists/app_undo_lists.h"

#include "scenario_conf/db_conf.h"
#include "scenario_conf/vkf_item.h"
#include "trace_capture_scope.h"
#include "undo_list_fixture.h"

namespace undo_lists_test {
namespace {

// One event sequence and what a list must make of it. The characters of shown line up with the
// events, so ")__" for open, write, close means that the open carries the marker ')' and the other
// two views are hidden.
struct rule_case_s {
  const char* what;
  std::vector<ev_s> events;
  // Per view, oldest first: its aggregation type when shown ('x' for none), '_' when not.
  const char* shown;
  // Empty when the list should report nothing. A text starting with "Unknown" also means that
  // feeding must fail; any other text is expected as a message next to a successful result.
  const char* error = "";
};

// Adds to the fixture the scenario's database tree, the choice of list class and a table runner.
// The order matters: set_db first, then use, then run or feed_all, so that the list is built over
// a scenario that already holds its databases.
class app_undo_lists_test : public undo_list_fixture_c {
 protected:
  // The scenario's application database tree.
  void set_db(const std::string& body) {
    // The body is parsed into a temporary tree, read into a db_conf_c and then set on the
    // scenario. A failed ASSERT here leaves only this helper, not the calling test, which goes on
    // with whatever the scenario held before.
    xml_tree_ct<xml_item_c> tree;
    ASSERT_TRUE(tree.load_from_str(body.c_str(), false, true)) << body;
    db_conf_c db;
    ASSERT_TRUE(db.load_from_item(tree.root()));
    // Tests call this more than once on the same scenario, so the parent for external objects is
    // added only while no database object is found.
    if (!conf->get_generic_object(db_conf_c::object_id)) {
      // The scenario's place for external objects, as a scenario file has it.
      auto* external = new vkf_item_c("object");
      external->set_attribute("label", "External");
      external->set_attribute("id", "6000");
      external->set_attribute("external", "True");
      ASSERT_TRUE(conf->tree()->add_child(external, conf->tree()->root(), true));
    }
    ASSERT_TRUE(conf->set_generic_object(&db));
  }
  template <class L>
  void use() {
    // Replaces the fixture's plain list, destroying the previous one. Tests needing members of L
    // cast list back to the class they passed here.
    list = std::make_unique<L>(conf.get(), replica);
  }
  std::string shown() {
    std::string out;
    for (int64_t i = 0; i < list->events().count(); ++i) {
      const event_rewind_view_c* v = at(i);
      // A hidden view gives '_' whatever its type is. The type ';' is written as 'x', and other
      // types appear as their own character, so expected strings can be compared directly.
      out += !v->is_shown() ? '_' : v->aggr_type() == ';' ? 'x' : char(v->aggr_type());
    }
    return out;
  }
  void run(const std::vector<rule_case_s>& cases, int view) {
    for (const auto& c : cases) {
      // Each case starts from an empty list and an empty error text, so neither views nor messages
      // of the previous case reach the comparison. The view is set before feeding because feed_all
      // applies the filter as part of adding the events.
      list->clear(true);
      list->filter().view = view;
      error.truncate(0);
      const bool ok = feed_all(c.events);
      // Success is expected when the error is empty or does not begin with "Unknown". For example,
      // "Unexpected second write to file E01.chk (id 3)" comes with a true result, while "Unknown
      // event type 8" comes with false.
      EXPECT_EQ(ok, !*c.error || std::string(c.error).rfind("Unknown", 0) != 0) << c.what << ": " << error.c_str();
      EXPECT_STREQ(error.c_str(), c.error) << c.what;
      // After a failure the marks are not compared, so the empty shown of the "Unknown" cases is
      // just a filler.
      if (ok) {
        EXPECT_EQ(shown(), c.shown) << c.what;
      }
    }
  }
  // The label of the view at index.
  std::string label(int64_t i) { return at(i)->aggr_data() ? at(i)->aggr_data() : "<none>"; }
};

ev_s open_ev(const std::string& n, int root = 1) { return ev_s(1, n, root); }
ev_s close_ev(const std::string& n, int root = 1) { return ev_s(4, n, root); }
// The time is a parameter because it decides whether two attribute events count as the same one:
// in FileView, a repeat at time 100 is hidden, but the same attributes at 101 are shown.
ev_s attr_ev(const std::string& n, uint32_t a, uint32_t t = 100) {
  return ev_s(7, n, 1, false, t, "a=\"" + std::to_string(a) + "\"");
}

TEST_F(app_undo_lists_test, FileView) {
  use<file_undo_list_c>();
  // A group of events is marked on its oldest view. A write outranks an attribute change: open,
  // attributes, close gives "*__", but with a write added it gives ")___". For mail stores the
  // extension matches in either case, and a first write of 479 bytes is shown where one of 480 is
  // not.
  run({
          {"written while open", {open_ev("a.doc"), wr("a.doc", 0, 5), close_ev("a.doc")}, ")__"},
          {"truncated while open", {open_ev("a.doc"), ev_s(3, "a.doc", 1, false, 100, "o=\"0\""), close_ev("a.doc")},
           ")__"},
          {"opened and closed", {open_ev("a.doc"), close_ev("a.doc")}, "__"},
          {"attributes while open", {open_ev("a.doc"), attr_ev("a.doc", 32), close_ev("a.doc")}, "*__"},
          {"attributes and a write while open", {open_ev("a"), attr_ev("a", 32), wr("a", 0, 1), close_ev("a")}, ")___"},
          {"the same attributes again", {attr_ev("a", 32), attr_ev("a", 32), attr_ev("a", 32, 101)}, "x_x"},
          {"create while open", {open_ev("a"), ev_s(0, "a")}, "x_"},
          {"create, remove, rename, points", {ev_s(0, "a"), ev_s(5, "b"), ren("c", "d"), usr(), app()}, "xxxxx"},
          {"a mail store's header", {wr("m.PST", 0, 479), wr("m.pst", 0, 480), wr("d.pst", 0, 479)}, "._."},
          {"a security change", {ev_s(8, "a", 1, false, 100, "f=\"4\"")}, "", "Unknown event type 8"},
          {"zero data", {ev_s(22, "a", 1, false, 100, "o=\"0\" w=\"1\"")}, "", "Unknown event type 22"},
      },
      3);
  // The mail store's header is a point only.
  ASSERT_TRUE(feed_all({wr("m.pst", 0, 479)}));
  // feed_all restarts the sequence, so index 0 is now the mail store write and not an event of the
  // table above.
  list->filter().view = 3;
  ASSERT_TRUE(list->apply_filter(error));
  EXPECT_TRUE(at(0)->is_point_only());
  // The database view is not this list's.
  list->filter().view = 2;
  // The exact comparison below needs an empty text, since earlier calls may have left a message in
  // the shared stream.
  error.truncate(0);
  EXPECT_FALSE(list->apply_filter(error));
  EXPECT_STREQ(error.c_str(), "DB events view unsupported");
  // A failed aggregation leaves no index over the views it unmarked.
  list->filter().view = 1;
  // View 1 accepts the security change that view 3 rejects, so both events are shown first.
  // Switching to view 3 then fails at the second event, and the shown count must drop from 2 to 0
  // with no event left to fetch.
  ASSERT_TRUE(feed_all({wr("a", 0, 1), ev_s(8, "a", 1, false, 100, "f=\"4\"")}));
  ASSERT_EQ(list->shown_count(), 2);
  list->filter().view = 3;
  EXPECT_FALSE(list->apply_filter(error));
  EXPECT_EQ(list->shown_count(), 0);
  EXPECT_EQ(list->get_event(0), nullptr);
}

TEST_F(app_undo_lists_test, IisShowsOnlyClosesInTheTemporaryDirectory) {
  // Root 0 must be the temporary directory before the list is built, so that tmp_root() finds it.
  // In that root only the close is shown, as ':', while the same open, write and close in root 1
  // give the usual ")__".
  ASSERT_TRUE(conf->set_root_dir(0, replica, root_dir_c("[INSTALL_TMP]/iis")));
  use<iis_undo_list_c>();
  EXPECT_EQ(static_cast<iis_undo_list_c*>(list.get())->tmp_root(), 0);
  run({{"temporary directory", {open_ev("t", 0), wr("t", 0, 5, 0), close_ev("t", 0), ev_s(0, "u", 0)}, "__:_"},
       {"elsewhere", {open_ev("t"), wr("t", 0, 5), close_ev("t")}, ")__"}},
      3);
  // Capture starts before the list is constructed, so a message from the constructor is caught
  // too. Without a scenario the list must still be usable and report -1, meaning no temporary
  // root.
  trace_capture_c trace;
  iis_undo_list_c none(nullptr, replica);
  EXPECT_EQ(none.tmp_root(), -1);
  EXPECT_TRUE(trace.holds("VKF tree is missing"));
}

TEST_F(app_undo_lists_test, ControlService) {
  use<cs_undo_list_c>();
  // A remove directly followed by a create of the same path counts as a replacement and is marked
  // on the remove, as in "2_". A create, close and later remove stay two separate steps, "3_4". A
  // groups file changed after a scenario file adds no marker of its own: "3__".
  run({
          {"scenario file replaced", {ev_s(5, "vq_scenarios/s.vkf"), ev_s(0, "vq_scenarios/s.vkf")}, "2_"},
          {"template replaced", {ev_s(5, "vq_templates/t.vkf"), ev_s(0, "vq_templates/t.vkf")}, "6_"},
          {"groups file replaced",
           {ev_s(5, "vq_scenarios/scenario_groups.xml"), ev_s(0, "vq_scenarios/scenario_groups.xml")},
           "5_"},
          {"other file replaced", {ev_s(5, "x.dat"), ev_s(0, "x.dat")}, ")_"},
          {"scenario file created and removed",
           {ev_s(0, "vq_scenarios/s.vkf"), close_ev("vq_scenarios/s.vkf"), ev_s(5, "vq_scenarios/s.vkf")},
           "3_4"},
          {"template created and removed",
           {ev_s(0, "vq_templates/t.vkf"), close_ev("vq_templates/t.vkf"), ev_s(5, "vq_templates/t.vkf")},
           "7_8"},
          {"groups file after a scenario change",
           {ev_s(0, "a.vkf"), ev_s(5, "vq_scenarios/scenario_groups.xml"), ev_s(5, "vq_scenarios/reports_ds.xml")},
           "3__"},
          {"writes pass, create while open", {open_ev("a.vkf"), wr("a.vkf", 0, 1), ev_s(0, "a.vkf")}, "x__"},
          {"configuration files follow the file rules",
           {open_ev("ws.config"), wr("ws.config", 0, 1), close_ev("ws.config"), wr("m.cfg", 0, 479)},
           ")___"},
          {"points", {usr(), app()}, "xx"},
          {"a rename", {ren("a.vkf", "b.vkf")}, "", "Unknown event type 6"},
      },
      2);
  // A shown remove is a step to undo.
  ASSERT_TRUE(feed_all({ev_s(5, "s.vkf")}));
  list->filter().view = 2;
  ASSERT_TRUE(list->apply_filter(error));
  // Of the three masked bits, 0x04 and 0x08 must be set and 0x40 clear; the Exchange, SQL Server
  // and Oracle points checked below have 0x40 set instead.
  EXPECT_EQ(at(0)->flags() & 0x4C, 0x0C);
}

TEST_F(app_undo_lists_test, ExchangeStorageGroups) {
  // The bs values are hexadecimal indexes into the group table. Entries 0 and 2 give a table of
  // three, the gap at 1 gets a generated name, and neither the unchecked 7 nor FFFFFFFF extends
  // it.
  set_db(R"(<data type="db_root"><data type="ex2k_info_store" bs="0" name="First"/>)"
         R"(<data type="ex2k_info_store" bs="2" name="Third"/><data type="ex2k_info_store" bs="7" checked="False"/>)"
         R"(<data type="ex2k_info_store" bs="FFFFFFFF" name="none"/></data>)");
  use<exchange_undo_list_c>();
  EXPECT_EQ(static_cast<exchange_undo_list_c*>(list.get())->groups(),
            (std::vector<std::string>{"First", "Storage Group 01", "Third"}));
  // The complete pattern: open, two adjoining 4096-byte writes at 0 and 4096, close. The point
  // belongs to the close, the fourth view. With the second write at 8192 no point appears and a
  // message is given.
  const std::vector<ev_s> checkpoint = {open_ev("mdb/E01.chk"), wr("mdb/E01.chk", 0, 4096), wr("mdb/E01.chk", 4096, 4096),
                                        close_ev("mdb/E01.chk")};
  // Takes its first sequence by value, so appending leaves checkpoint unchanged for later use.
  auto with = [](std::vector<ev_s> a, const std::vector<ev_s>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A rotation is a pair of renames: E00.log to a numbered log, then E00tmp.log to E00.log, with
  // ',' on the second. Either half out of turn yields a message but no failure. E05 is past the
  // three-entry table and is passed over silently.
  run({
          {"a checkpoint", checkpoint, "___+"},
          {"a second write elsewhere",
           {open_ev("E01.chk"), wr("E01.chk", 0, 4096), wr("E01.chk", 8192, 4096), close_ev("E01.chk")},
           "____",
           "Unexpected second write to file E01.chk (id 3)"},
          {"a close without its open", {close_ev("E00.chk")}, "_", "Unexpected open of file E00.chk (id 1)"},
          {"a group beyond the table", {open_ev("E05.chk"), close_ev("E05.chk")}, "__"},
          {"a log rotated",
           {ren("E00.log", "E000001A.log"), ren("E00tmp.log", "E00.log")},
           "_,"},
          {"a temporary log without a rotation", {ren("E02tmp.log", "E02.log")}, "_",
           "Unexpected rename of file E02tmp.log (id 1)"},
          {"a log renamed elsewhere", {ren("E00.log", "x.log")}, "_", "Log file E00.log renamed to x.log (id 1)"},
          {"a temporary log renamed elsewhere", {ren("E00tmp.log", "x.log")}, "_",
           "Temporary log file E00tmp.log renamed to x.log (id 1)"},
          {"two rotations", {ren("E00.log", "E000001A.log"), ren("E00.log", "E000001B.log")}, "__",
           "Unexpected rename of file E00.log (id 2)"},
          {"two checkpoints", with(checkpoint, checkpoint), "___+___+"},
      },
      2);
  ASSERT_TRUE(feed_all(with(checkpoint, checkpoint)));
  list->filter().view = 2;
  ASSERT_TRUE(list->apply_filter(error));
  // The digits of E01 pick table entry 1, whose name was generated for the gap.
  EXPECT_EQ(label(3), "Storage Group 01 (E01)");
  // Bit 0x20 marks the latest point of a group: the first checkpoint's close lacks it and the
  // second one's, at index 7, has it.
  EXPECT_EQ(at(3)->flags() & 0x64, 0x44);  // the older point is no longer the latest
  EXPECT_EQ(at(7)->flags() & 0x64, 0x64);
  // View 2 is still set, so feeding applies it. E02 picks entry 2, "Third", and the label on the
  // second rename takes its log name from the first.
  ASSERT_TRUE(feed_all({ren("E02.log", "E020001A.log"), ren("E02tmp.log", "E02.log")}));
  EXPECT_EQ(label(1), "Third, log E020001A.log");
}

TEST_F(app_undo_lists_test, ExchangeGroupNumbersBeyondAnyLogNameAreSkipped) {
  // FFFFFFFE is 4294967294. As gaps in the table are filled, honouring that number would mean
  // billions of entries, so the group is skipped with a trace and the table ends at entry 1.
  set_db(R"(<data type="db_root"><data type="ex2k_info_store" bs="FFFFFFFE" name="far"/>)"
         R"(<data type="ex2k_info_store" bs="1" name="Second"/></data>)");
  trace_capture_c trace;
  exchange_undo_list_c l(conf.get(), replica);
  EXPECT_EQ(l.groups(), (std::vector<std::string>{"Storage Group 00", "Second"}));
  EXPECT_TRUE(trace.holds("Storage group number 4294967294 skipped")) << trace.text();
}

TEST_F(app_undo_lists_test, DataFileCheckpoints) {
  // Root 1 of the fixture is "D:/data", so an event named sales.mdf there matches the container
  // D:/data/sales.mdf. The tree covers a chosen database with two files, an unchosen one, and a
  // file outside any database; the root element stays open so that cases can append settings.
  const std::string tree = R"(<data type="db_root"><data type="dbinstance" name="MAIN">)"
                           R"(<data type="database" name="Sales"><data type="container" path="D:/data/sales.mdf"/>)"
                           R"(<data type="container" path="D:/data/sales2.ndf"/></data>)"
                           R"(<data type="database" name="Off"><data type="container" path="D:/data/off.mdf" checked="False"/></data>)"
                           R"(</data><data type="container" path="D:/data/loose.mdf"/>)";
  // Offset 73728 is 9 times 8192, so this is the tenth 8192-byte block. Both numbers count: the
  // same offset with length 4096 is not shown.
  const ev_s checkpoint = wr("sales.mdf", 73728, 8192);
  struct list_case_s {
    const char* what;
    std::string db;  // the tree less its end
    // A function rather than a ready list, because the list has to be built after set_db has
    // installed this case's tree.
    std::function<void()> make;
    std::vector<rule_case_s> cases;
  };
  auto sql = [&] { use<sql_serv_undo_list_c>(); };
  const std::vector<rule_case_s> listed = {
      {"a listed data file", {checkpoint, wr("sales2.ndf", 73728, 8192), wr("sales.mdf", 73728, 4096)}, "--_"},
      {"files of an unchosen database or without one", {wr("off.mdf", 73728, 8192), wr("loose.mdf", 73728, 8192)}, "__"},
      {"an unknown database file", {wr("new.mdf", 73728, 8192)}, "_"},
      {"points", {usr(), app()}, "xx"},
  };
  // The lists differ mostly over a file the tree does not name. SQL Server shows new.mdf unless
  // new databases are switched off, and CRM shows it too, while SharePoint and vCenter hide it.
  // With no files in the tree, SQL Server accepts .MDF in either case but not .ndf.
  const std::vector<list_case_s> lists = {
      {"SQL Server with files, new databases off", tree + R"(<data type="db_include_new_sql_dbs" checked="False"/>)", sql,
       listed},
      {"SQL Server with files, new databases on", tree, sql,
       {{"an unknown database file", {wr("new.mdf", 73728, 8192), wr("new.ldf", 73728, 8192)}, "-_"}}},
      {"CRM with files", tree, [&] { use<crm_serv_undo_list_c>(); },
       {{"an unknown database file", {wr("new.mdf", 73728, 8192)}, "-"}}},
      {"SQL Server without files", R"(<data type="db_root">)", sql,
       {{"any .MDF", {wr("x.MDF", 73728, 8192), wr("y.ndf", 73728, 8192)}, "-_"}}},
      {"SharePoint with files", tree, [&] { use<sharepoint_undo_list_c>(); },
       {{"an unknown database file", {wr("new.mdf", 73728, 8192), checkpoint}, "_-"},
        {"points", {usr(), app()}, "99"}}},
      {"vCenter on SQL", tree + R"(<data type="vc_db_root" is_sql="True"/>)", [&] { use<vc_serv_undo_list_c>(); },
       {{"a listed data file and an unknown one", {checkpoint, wr("new.mdf", 73728, 8192)}, "-_"}}},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.what);
    set_db(l.db + "</data>");
    l.make();
    run(l.cases, 2);
  }
  // Labels and the latest point per database.
  set_db(tree + "</data>");
  use<sql_serv_undo_list_c>();
  list->filter().view = 2;
  // Two checkpoints of Sales and one of an unlisted file. The latest point is kept per database,
  // so the first loses bit 0x20 to the second, while new.mdf, labelled by its file name, keeps its
  // own.
  ASSERT_TRUE(feed_all({checkpoint, checkpoint, wr("new.mdf", 73728, 8192), usr()}));
  EXPECT_EQ(label(0), "Database Sales");
  EXPECT_EQ(label(2), "Database new.mdf");
  EXPECT_EQ(at(0)->flags() & 0x64, 0x44);
  EXPECT_EQ(at(1)->flags() & 0x64, 0x64);
  EXPECT_EQ(at(2)->flags() & 0x64, 0x64);
  set_db(tree + "</data>");
  use<sharepoint_undo_list_c>();
  list->filter().view = 2;
  ASSERT_TRUE(feed_all({usr("bookmark")}));
  // For a SharePoint bookmark the label is the name given to the event.
  EXPECT_EQ(label(0), "bookmark");
}

TEST_F(app_undo_lists_test, OracleControlFileSets) {
  // Only c1.ctl and c2.ctl count as control files: the entry with path TEMP and the unchecked
  // c3.ctl are left out, which gives the 2 expected below.
  const std::string tree = R"(<data type="db_root"><data type="ctrl" path="D:/data/c1.ctl"/>)"
                           R"(<data type="ctrl" path="TEMP"/><data type="ctrl" path="D:/data/c2.ctl"/>)"
                           R"(<data type="ctrl" path="D:/data/c3.ctl" checked="False"/><data type="tbs" path="D:/data/t.dbf"/>)";
  const ev_s c1 = wr("c1.ctl", 4096, 4096), c2 = wr("c2.ctl", 4096, 4096), t = wr("t.dbf", 4096, 4096);
  // A set is complete once both control files are written, and its marker sits on the write that
  // completes it. In c1, c2, c1 that gives "_0_"; a tablespace write before the set gives '/'
  // instead. Writing c1 twice without c2 reports the clash, naming both ids, but feeding still
  // succeeds.
  const std::vector<rule_case_s> cases = {
      {"a further control-file write", {c1, c2, c1}, "_0_"},
      {"a tablespace write", {t, c1, c2}, "__/"},
      {"a tablespace write without a set", {t, c2}, "__"},
      {"two sets", {c1, c2, c1, c2, c1}, "_0_0_"},
      {"an incomplete set", {c1, c1}, "__", "Control file event id 1 while such event exists (id 2)"},
      {"other writes", {wr("c1.ctl", 0, 4096), wr("c2.ctl", 4096, 8192)}, "__"},
      {"points", {usr(), app()}, "xx"},
  };
  set_db(tree + "</data>");
  use<ora_undo_list_c>();
  EXPECT_EQ(static_cast<ora_undo_list_c*>(list.get())->control_files(), 2u);
  run(cases, 2);
  ASSERT_TRUE(feed_all({c1, c2, c1, c2, c1, usr()}));
  list->filter().view = 2;
  ASSERT_TRUE(list->apply_filter(error));
  // The final c1 at index 4 only starts a new set, so the newest point is still the completed set
  // at index 3.
  EXPECT_EQ(at(3)->flags() & 0x64, 0x64);  // the newest point
  EXPECT_EQ(at(1)->flags() & 0x64, 0x44);
  EXPECT_TRUE(at(5)->is_point_only());
  // vCenter on Oracle.
  set_db(tree + R"(<data type="vc_db_root" is_sql="False"/></data>)");
  use<vc_serv_undo_list_c>();
  EXPECT_FALSE(static_cast<vc_serv_undo_list_c*>(list.get())->is_sql());
  // The very same cases as for ora_undo_list_c, so a change to the Oracle rules must hold for both
  // lists.
  run(cases, 2);
}

TEST_F(app_undo_lists_test, HyperVShowsOnlyPoints) {
  use<hyper_v_undo_list_c>();
  // Writes and creates are hidden without any error, and both kinds of point are shown.
  run({{"points only", {wr("vm.vhdx", 0, 1), usr(), ev_s(0, "x"), app()}, "_x_x"}}, 2);
}

TEST_F(app_undo_lists_test, TheFactoryPicksTheListByApplication) {
  struct case_s {
    uint32_t application;
    const char* name;
  };
  // Numbers without a list of their own, including 40, well outside the others, fall back to the
  // file list.
  for (const case_s c : {case_s{0, "file"}, {1, "exchange"}, {2, "ora"}, {3, "file"}, {4, "sql_serv"}, {5, "file"},
                         {6, "cs"}, {7, "hyper_v"}, {8, "sharepoint"}, {9, "file"}, {40, "file"}}) {
    auto l = undo_list_c::new_undo_list(conf.get(), replica, c.application);
    // A dynamic_cast also succeeds for a derived class, so file_undo_list_c is tried last;
    // otherwise a list derived from it would be reported as "file". A null result from the factory
    // ends as "?" and fails the comparison.
    const std::string got = dynamic_cast<exchange_undo_list_c*>(l.get())    ? "exchange"
                            : dynamic_cast<ora_undo_list_c*>(l.get())       ? "ora"
                            : dynamic_cast<sql_serv_undo_list_c*>(l.get())  ? "sql_serv"
                            : dynamic_cast<cs_undo_list_c*>(l.get())        ? "cs"
                            : dynamic_cast<hyper_v_undo_list_c*>(l.get())   ? "hyper_v"
                            : dynamic_cast<sharepoint_undo_list_c*>(l.get()) ? "sharepoint"
                            : dynamic_cast<file_undo_list_c*>(l.get())      ? "file"
                                                                            : "?";
    EXPECT_EQ(got, c.name) << c.application;
  }
}

}  // namespace
}  // namespace undo_lists_test
