// The required services a list lacks, the scenario's monitored services
// switched, started and stopped on the service manager's stand-in with what
// the notifier is told, the start-type lock between managers, and the
// "Services" element.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application_services/exchange_support.h"
#include "db_service_world.h"
#include "gate.h"
#include "pausing_clock.h"
#include "platform/clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/service_entry.h"
#include "scenario_conf/vkf_enums.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/notify_sink.h"
#include "utl/typed_list.h"
#include "utl/xml_item.h"

namespace {

using svm = db_service_mng_c;

// Keeps each notification posted by id in the order it arrived, so a test can compare the whole
// sequence. The mutex is needed because managers on different threads may post to the same
// notifier.
class recorded_notifier_c : public notifier_i {
 public:
  struct filed_s {
    int64_t scenario;
    uint64_t host;
    std::string id;
    std::vector<std::string> params;
  };
  // The id arrives as a bare pointer and is copied into a string, so a record stays readable after
  // the caller's text is gone.
  void post(int64_t scenario, uint64_t host, const char* id, const std::vector<std::string>& params) override {
    std::lock_guard<std::mutex> l(_m);
    _filed.push_back({scenario, host, id, params});
  }
  // Notifications given as a message object are dropped, so ids() and filed() tell of those posted
  // by id and of no others.
  void post(int64_t, uint64_t, const message_c&) override {}
  // Joins the id and the first parameter with a blank: "WR02200" with "Alpha" first becomes
  // "WR02200 Alpha", and an id without parameters stands alone. Further parameters have to be read
  // through filed().
  std::vector<std::string> ids() {
    std::lock_guard<std::mutex> l(_m);
    std::vector<std::string> out;
    for (const filed_s& f : _filed) out.push_back(f.id + (f.params.empty() ? "" : " " + f.params.front()));
    return out;
  }
  // Returns a copy taken under the lock, so the caller can look through it while another thread
  // posts.
  std::vector<filed_s> filed() {
    std::lock_guard<std::mutex> l(_m);
    return _filed;
  }

 private:
  std::mutex _m;
  std::vector<filed_s> _filed;
};

// Answers with a fixed version class and refuses everything else, so what the verification adds
// for Exchange follows from the number given here.
class exchange_version_c : public exchange_support_i {
 public:
  explicit exchange_version_c(uint32_t v) : _v(v) {}
  uint32_t version_class() override { return _v; }
  bool read_directory(ex2k_ha_migration_c&, const std::string&, bool, std::string*) override { return false; }
  bool init_info(const std::string&, const std::string&, bool, std::string*, std::string*) override { return false; }
  void restart_helper_service() override {}

 private:
  uint32_t _v;
};

// The entries are kept beside the list: emptying the list leaves them to their owner.
class monitored_c : public ptr_list_ct<service_entry_s> {
 public:
  struct row_s {
    const char* name;
    bool critical;
    // The group of the entry. The flag passed to start, stop or switch picks the entries whose
    // value equals it and leaves the others untouched.
    bool before_built_in;
    // The start type recorded for the entry, not the one the host has now: 2 automatic, 3 demand,
    // 4 disabled. The verification test shows 5 given to a required service that is not installed.
    uint32_t state;
  };
  monitored_c(std::initializer_list<row_s> rows) {
    for (const row_s& r : rows) {
      // The list gets the bare pointer and _owned keeps the entry. Each entry has its own
      // allocation, so the pointers in the list stay valid when the vector grows.
      _owned.push_back(std::make_unique<service_entry_s>(r.name, r.critical, 0, r.before_built_in, r.name, r.state));
      append(_owned.back().get());
    }
  }
  // The members go before the base class does, so without this the base list would still hold
  // pointers to entries already freed when its own destructor runs.
  ~monitored_c() override { clear(); }
  size_t owned() const { return _owned.size(); }

 private:
  std::vector<std::unique_ptr<service_entry_s>> _owned;
};

class db_service_monitored : public db_service_world {
 protected:
  // The clock goes in after the base world is set up and comes out before that world is torn down,
  // so the two are undone in reverse order.
  void SetUp() override {
    db_service_world::SetUp();
    _clock_installed = std::make_unique<plat::clock_scope_c>(_clock);
  }
  void TearDown() override {
    _clock_installed.reset();
    db_service_world::TearDown();
  }
  pausing_clock_c _clock;
  std::unique_ptr<plat::clock_scope_c> _clock_installed;
  // Shared by the managers of a test and not emptied between steps, so a later expectation on
  // ids() also lists what the earlier steps were told.
  recorded_notifier_c _notes;
};

}  // namespace

// Only what the application cannot run without and the list lacks (names
// compared without case), each with the host's or the configured start type.
TEST_F(db_service_monitored, verification_adds_the_missing_required_services) {
  // What is installed here decides the start type an added entry gets: MSSQLServer comes in as 2
  // and SQLServerAgent as 3. The search services and analysis services are installed as well, to
  // show that an optional service is not added just because the host has it.
  install({{"MSSQLServer", auto_start}, {"SQLServerAgent", demand}, {"MSSQLServerOLAPService", auto_start},
           {"msftesql$SALES", auto_start}, {"MSSQL$SALES", auto_start}, {"SQLAgent$SALES", demand},
           {"MSOLAP$SALES", auto_start}, {"OracleServiceORCL", auto_start}, {"OracleDBConsoleORCL", demand},
           {"MSExchangeSearch", demand}, {"vmms", auto_start}});
  const struct {
    const char* label;
    uint32_t exchange;
    int32_t type;
    const char* name;
    // A configured start type goes before the host's: MSExchangeSearch is installed as demand, 3,
    // but is added as 4 when it is configured so.
    std::vector<rep_db_mng_n::custom_service_s> custom;
    // The list before the call and the whole list after it. Given entries keep their place,
    // spelling and start type, and added ones follow them: "mssql$sales" with 3 stays as it is
    // although the host has MSSQL$SALES as automatic.
    std::vector<entry_t> given, expected;
    int32_t os_ver = sys_info_c::os_2012;
  } cases[] = {
      {"Exchange 2007, the store named in lower case", 2, svm::app_exchange, "", {}, {{"msexchangeis", 2}},
       {{"msexchangeis", 2}, {"MSExchangeSearch", 3}}},
      {"Exchange 2007, the configured start type wins", 2, svm::app_exchange, "", {{"MSExchangeSearch", 4}},
       {{"msexchangeis", 2}}, {{"msexchangeis", 2}, {"MSExchangeSearch", 4}}},
      {"Exchange 2003: a missing one as 5", 1, svm::app_exchange, "", {}, {{"MSExchangeSA", 2}},
       {{"MSExchangeSA", 2}, {"MSExchangeIS", 5}, {"MSExchangeMTA", 5}, {"RESvc", 5}}},
      {"Exchange 2013", 4, svm::app_exchange, "", {}, {},
       {{"MSExchangeIS", 5}, {"MSExchangeMailboxAssistants", 5}, {"MSExchangeRepl", 5}, {"MSExchangeSubmission", 5},
        {"MSExchangeDelivery", 5}, {"MSExchangeTransport", 5}, {"MSExchangeRPC", 5}}},
      {"Exchange 2000", 0, svm::app_exchange, "", {}, {}, {}},
      {"SQL default instance: optional services left to the list", 5, svm::app_sql, "H1", {}, {},
       {{"MSSQLServer", 2}, {"SQLServerAgent", 3}}},
      {"SQL named instance", 5, svm::app_sql, "H1\\SALES", {}, {{"mssql$sales", 3}}, {{"mssql$sales", 3}}},
      {"Oracle without its console", 5, svm::app_oracle, "ORCL", {}, {}, {{"OracleServiceORCL", 2}}},
      {"management service", 5, svm::app_control_service, "", {}, {}, {{"QVKeldraneTDXManager", 5}}},
      {"Hyper-V on 2012", 5, svm::app_hyperv, "", {}, {}, {{"vmms", 2}}},
      {"Hyper-V on 2008 R2", 5, svm::app_hyperv, "", {}, {},
       {{"nvspwmi", 5}, {"vhdsvc", 5}, {"vmms", 2}}, sys_info_c::os_2008_x64_r2},
      {"IIS named without a tree", 5, svm::app_iis, "site", {}, {}, {}},
      {"CustomApp", 5, svm::app_custom, "", {}, {{"x", 2}}, {{"x", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The system version and the custom services are not part of the manager, so both are set anew
    // for each row and no row inherits them from the one before.
    sys_info_n::set_os_ver(c.os_ver);
    rep_db_mng_n::set_custom_service_list(c.custom);
    exchange_version_c exchange(c.exchange);
    svm m(&exchange, &_notes);
    ptr_string_list_c list;
    list_of(list, c.given);
    m.verify_service_list(c.name, c.type, nullptr, list);
    EXPECT_EQ(entries(list), c.expected);
  }
  // These two types have no required services to look up: the call leaves the list empty and
  // writes a trace line instead.
  for (int32_t type : {int32_t(svm::app_db2), int32_t(svm::app_full_system)}) {
    svm m(nullptr, &_notes);
    ptr_string_list_c list;
    trace_capture_c trace;
    m.verify_service_list("", type, nullptr, list);
    EXPECT_TRUE(trace.holds(text_of("SF00125"))) << type;
    EXPECT_EQ(list.num(), 0u);
  }
  EXPECT_TRUE(_notes.ids().empty());
}

// Starts in list order within the group, disabled entries left alone; a
// non-critical failure is told and the next started, a critical one ends it.
TEST_F(db_service_monitored, start_stop_and_what_the_notifier_is_told) {
  install({{"Alpha", demand}, {"Beta", demand}, {"Gamma", demand}, {"Delta", demand}, {"Omega", demand}});
  // The first number is how long the service stays in its starting state, the second the error its
  // start ends with. {0, 1053} fails at once and {0, 0} succeeds.
  ASSERT_TRUE(plat::scm::set_start_script("Alpha", {0, 1053}));
  svm m(nullptr, &_notes);
  // Alpha fails without being critical, Beta starts, Gamma is critical but disabled, Delta belongs
  // to the other group and Omega shows that the run goes on to the end.
  monitored_c list{{"Alpha", false, true, 5}, {"Beta", true, true, 5}, {"Gamma", true, true, 4},
                   {"Delta", true, false, 5}, {"Omega", false, true, 3}};
  EXPECT_TRUE(m.start_services(list, true, svm::app_sql, 7, 2));
  // A failed start leaves no line, so Alpha is missing. Reading the journal also empties it, so
  // each later check sees just what happened since the last one.
  EXPECT_EQ(journal(), (std::vector<std::string>{"start Beta", "start Omega"}));
  EXPECT_EQ(_notes.ids(), std::vector<std::string>{"WR02200 Alpha"});
  EXPECT_EQ(_notes.filed().front().scenario, 7);
  EXPECT_EQ(_notes.filed().front().host, 2u);
  EXPECT_EQ(state_of("Beta"), plat::scm::SERVICE_RUNNING);
  EXPECT_EQ(state_of("Gamma"), plat::scm::SERVICE_STOPPED);

  // Stops the group from its last entry to its first, each failure told.
  ASSERT_TRUE(plat::scm::start_service("Gamma", {}));
  // Alpha is given a working start for a moment so that there is something to stop, then the
  // failing one again for the critical list further down.
  ASSERT_TRUE(plat::scm::set_start_script("Alpha", {0, 0}));
  ASSERT_TRUE(plat::scm::start_service("Alpha", {}));
  ASSERT_TRUE(plat::scm::set_start_script("Alpha", {0, 1053}));
  // Throws away the lines of the two starts made by hand, which would otherwise precede the stops.
  journal();
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the stop reads it.
  std::ofstream(_root + "/services/script") << "stop:Gamma 5 1\n";
  EXPECT_TRUE(m.stop_services(list, true, svm::app_sql, 7, 2));
  // Gamma's turn comes between Omega and Beta. Its failed stop leaves no line, does not keep Beta
  // and Alpha running, and does not make the call return false.
  EXPECT_EQ(journal(), (std::vector<std::string>{"stop Omega", "stop Beta", "stop Alpha"}));
  // The stop failure names the application in its first parameter, where the non-critical start
  // failure names the service.
  EXPECT_EQ(_notes.ids(), (std::vector<std::string>{"WR02200 Alpha", "ER00358 SQL"}));
  EXPECT_EQ(state_of("Gamma"), plat::scm::SERVICE_RUNNING);

  // A critical entry that fails: one notification, false, the rest not started.
  monitored_c critical{{"Alpha", true, false, 5}, {"Delta", true, false, 5}};
  ASSERT_EQ(state_of("Alpha"), plat::scm::SERVICE_STOPPED);
  EXPECT_FALSE(m.start_services(critical, false, svm::app_oracle, 7, 2));
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(state_of("Delta"), plat::scm::SERVICE_STOPPED);
  EXPECT_EQ(_notes.ids().back(), "ER00359 Oracle");
  EXPECT_NE(_notes.filed().back().params.at(1), "");

  // A critical entry still starting at the deadline: the time-out is told.
  cfg_file_c cfg;
  cfg.add_value("StartDBTimeout", "1");
  // Delta stays in its starting state far longer than the time-out of 1 allows, so the wait ends
  // at the deadline and not with an error of the service.
  ASSERT_TRUE(plat::scm::set_start_script("Delta", {1000, 0}));
  monitored_c slow{{"Delta", true, false, 5}};
  EXPECT_FALSE(m.start_services(slow, false, svm::app_sql, 7, 2));
  EXPECT_EQ(_notes.filed().back().id, "SF00148");
  EXPECT_EQ(_notes.filed().back().params, std::vector<std::string>{"1"});
}

// Automatic again only what was automatic; the last group empties the list.
TEST_F(db_service_monitored, start_type_switches_of_the_monitored_services) {
  install({{"Alpha", auto_start}, {"Beta", auto_start}, {"Gamma", auto_start}, {"Delta", auto_start}});
  svm m(nullptr, &_notes);
  // All four are automatic on the host, so the recorded types 2, 3 and 5 alone decide which of
  // them return to automatic later.
  monitored_c list{{"Alpha", false, false, 2}, {"Beta", false, false, 3}, {"Gamma", false, false, 5},
                   {"Delta", false, true, 2}};
  EXPECT_TRUE(m.switch_to_manual(list, false, svm::app_sql, 3, 1));
  for (const char* n : {"Alpha", "Beta", "Gamma"}) EXPECT_EQ(start_type_of(n), demand) << n;
  EXPECT_EQ(start_type_of("Delta"), auto_start);
  ASSERT_TRUE(m.switch_to_manual(list, true, svm::app_sql, 3, 1));

  // This group has to come first: switching the other one back empties the whole list, Delta
  // included, and nothing would be left to switch.
  EXPECT_TRUE(m.switch_to_auto(list, true, svm::app_sql, 3, 1));
  EXPECT_EQ(start_type_of("Delta"), auto_start);
  EXPECT_EQ(list.num(), 4u);
  EXPECT_TRUE(m.switch_to_auto(list, false, svm::app_sql, 3, 1));
  EXPECT_EQ(start_type_of("Alpha"), auto_start);
  EXPECT_EQ(start_type_of("Beta"), demand);
  EXPECT_EQ(start_type_of("Gamma"), demand);
  EXPECT_EQ(list.num(), 0u);
  EXPECT_EQ(list.owned(), 4u);
  EXPECT_TRUE(_notes.ids().empty());

  // A service that is gone, or a name that could not be one: told, false.
  monitored_c bad{{"Gone", false, false, 2}};
  EXPECT_FALSE(m.switch_to_manual(bad, false, svm::app_iis, 3, 1));
  EXPECT_FALSE(m.switch_to_auto(bad, false, svm::app_iis, 3, 1));
  // A failed switch back keeps the entry in the list, unlike the successful one above.
  EXPECT_EQ(bad.num(), 1u);
  // The name carries a path in front of an installed service. It fails like the missing service
  // and is not taken for Alpha.
  monitored_c hostile{{"..\\Alpha", false, false, 2}};
  EXPECT_FALSE(m.switch_to_manual(hostile, false, svm::app_iis, 3, 1));
  EXPECT_EQ(_notes.ids(), (std::vector<std::string>{"ER00356 IIS", "ER00355 IIS", "ER00356 IIS"}));
  EXPECT_TRUE(journal().empty());
}

// Two managers switching at once: the second waits for the first; a start
// that hangs holds no lock and keeps no switch waiting.
TEST_F(db_service_monitored, start_type_lock_between_managers) {
  install({{"Alpha", auto_start}, {"Hang", demand}});
  monitored_c alpha{{"Alpha", false, false, 2}};
  {
    // The lock is reached through the class and so is shared by its managers. Held here, it stops
    // a manager made on another thread.
    std::unique_lock<svm::start_type_lock_c> held(svm::start_type_lock());
    std::atomic<bool> done{false}, switched{false};
    std::thread other([&] {
      svm m(nullptr, &_notes);
      switched = m.switch_to_manual(alpha, false, svm::app_sql, 1, 1);
      done = true;
    });
    while (svm::start_type_lock().waiting() == 0 && !done) std::this_thread::yield();
    // The loop above ends when the other thread queues at the lock, or when it finishes without
    // having waited. The second condition turns a missing lock into a failed check here instead of
    // an endless loop.
    EXPECT_FALSE(done);
    EXPECT_EQ(start_type_of("Alpha"), auto_start);
    // Released before the join, since the other thread cannot finish while this one holds the
    // lock.
    held.unlock();
    other.join();
    EXPECT_TRUE(switched);
    EXPECT_EQ(start_type_of("Alpha"), demand);
  }
  ha_test::gate_c in_start;
  // Runs on the starting thread whenever it pauses, and keeps it there until the gate is opened.
  _clock.on_pause = [&] { in_start.wait(); };
  ASSERT_TRUE(plat::scm::set_start_script("Hang", {3, 0}));
  monitored_c hang{{"Hang", true, false, 5}};
  bool started = false;
  std::thread starter([&] {
    svm m(nullptr, &_notes);
    started = m.start_services(hang, false, svm::app_sql, 1, 1);
  });
  // From here on the start is known to be inside its pause, so the switch below really runs
  // alongside it.
  ASSERT_TRUE(in_start.wait_held());
  svm m(nullptr, &_notes);
  // If the start held the lock, this call would not return, because the gate is opened only after
  // it.
  EXPECT_TRUE(m.switch_to_auto(alpha, false, svm::app_sql, 1, 1));
  EXPECT_EQ(start_type_of("Alpha"), auto_start);
  in_start.open();
  starter.join();
  // A plain bool is enough: it is read after the join, when its thread has ended.
  EXPECT_TRUE(started);
}

// Writes the list as XML and reads it back through the reader of the configured services, so
// writer and reader are held to the same form.
TEST_F(db_service_monitored, services_element_of_the_monitored_list) {
  svm m(nullptr, &_notes);
  xml_item_c parent("List");
  // The class has no default constructor, so the empty braces call the one taking rows, with none.
  monitored_c none{};
  // An empty list still gets its element, with nothing inside.
  EXPECT_TRUE(m.to_xml(&parent, none));
  const xml_item_c* empty = parent.first_child_item();
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty->name(), "Services");
  EXPECT_EQ(empty->first_child_item(), nullptr);

  monitored_c list{{"MSSQL$SALES", true, false, 2}, {"W3SVC", false, true, 3}, {"Spooler", false, false, 5}};
  xml_item_c other("List");
  EXPECT_TRUE(m.to_xml(&other, list));
  std::vector<rep_db_mng_n::custom_service_s> read;
  ASSERT_TRUE(rep_db_mng_n::custom_services_from_xml(other.first_child_item(), read));
  // Names and start types come back in list order. The critical flag and the group are not part of
  // what is read.
  EXPECT_EQ(read, (std::vector<rep_db_mng_n::custom_service_s>{{"MSSQL$SALES", 2}, {"W3SVC", 3}, {"Spooler", 5}}));
}

// Only in a high-availability scenario; otherwise told, nothing started.
TEST_F(db_service_monitored, start_after_failover_needs_a_high_availability_scenario) {
  install({{"Alpha", demand}});
  svm m(nullptr, &_notes);
  monitored_c list{{"Alpha", true, false, 5}};
  scenario_conf_c replication;
  // The two confs differ in the product alone, so the product decides whether the start goes
  // ahead.
  replication.set_header(0, VKF_PRODUCT_DR, VKF_APP_SQL, false);
  EXPECT_FALSE(m.start_db_after_failover(list, false, replication));
  EXPECT_TRUE(journal().empty());
  scenario_conf_c ha;
  ha.set_header(0, VKF_PRODUCT_HA, VKF_APP_SQL, false);
  EXPECT_TRUE(m.start_db_after_failover(list, false, ha));
  EXPECT_EQ(journal(), std::vector<std::string>{"start Alpha"});
  // The one notification comes from the refused call; the successful start adds none.
  EXPECT_EQ(_notes.ids(), std::vector<std::string>{"SF00149"});
  EXPECT_EQ(_notes.filed().front().host, 1u);
}
