// The out-of-step table as its router drives it: drops, the synchronisations
// that mend them, the requests it makes and when. Each case is a script of
// steps on host 2 (this host) with kids 4 and 5; the table runs by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "replication/out_of_step.h"

// Named: the steps' short names must not meet other sources of a unity batch.
namespace out_of_step_test {

// Plays the router for the table. It records requests as text: "2 C:/copy/a (full)" when the
// request names a dropped file, plain "2" when it does not.
class owner_d : public out_of_step_c::owner_i {
 public:
  bool sync_active() override { return active; }
  bool request_resync(const out_of_step_c::request_s& r) override {
    // A refused request leaves no record, and the false tells the table that what was dropped is
    // still to be told.
    if (!linked) return false;
    requests.push_back(std::to_string(r.host) + (r.file.empty() ? "" : " " + r.file + " (" + r.reason + ")"));
    return true;
  }
  // Only counted. Nothing runs by itself here, the run step calls the table.
  void wake(out_of_step_c&) override { ++wakes; }

  bool active = false;
  bool linked = true;
  int wakes = 0;
  std::vector<std::string> requests;
};

constexpr uint64_t own = 2;

// One value for each thing a script can do to the table or its owner. The switch in the first test
// gives them their meaning.
enum op_e { mark, mark_asked, run, later, started, started_all_kids, finished, stopped, replicated, in_step, connected, active, reachable };

// A step with no host given acts on this host. What expect holds depends on the op, and steps that
// check nothing leave it empty.
struct step_s {
  op_e op;
  uint64_t host = own;
  // run: the requests the table makes now; replicated: "in step" or "out of step";
  // in_step: "yes" or "no"; active, reachable: "on" or "off".
  std::vector<std::string> expect = {};
};

struct case_s {
  const char* name;
  std::vector<step_s> steps;
};

}  // namespace out_of_step_test

TEST(out_of_step, DropsAreMendedOnlyByASynchronisationThatBeganAfterThem) {
  using namespace out_of_step_test;
  // The doubling case shows the waits in full: requests come at 0, 1, 3 and 7 intervals after the
  // drop, so the gaps are 1, 2 and 4. A synchronisation that starts, meets a new drop and finishes
  // in between does not shorten the wait.
  const std::vector<case_s> cases = {
      {"a drop asks at once with what was dropped, then every interval without it",
       {{mark}, {run, own, {"2 C:/copy/a (full)"}}, {run, own, {}}, {later}, {run, own, {"2"}}}},
      {"a synchronisation begun after the drop and replicated ends it",
       {{mark}, {run, own, {"2 C:/copy/a (full)"}}, {started}, {replicated, own, {"in step"}}, {in_step, own, {"yes"}}, {later}, {run, own, {}}}},
      {"a drop while that synchronisation ran keeps it and asks again after the interval",
       {{mark}, {run, own, {"2 C:/copy/a (full)"}}, {started}, {mark}, {replicated, own, {"out of step"}},
        {run, own, {}}, {later}, {run, own, {"2"}}}},
      {"each request waits twice as long as the one before",
       {{mark}, {run, own, {"2 C:/copy/a (full)"}}, {later}, {run, own, {"2"}}, {later}, {run, own, {}}, {later},
        {run, own, {"2"}}, {started}, {mark}, {finished}, {later}, {later}, {later}, {run, own, {}}, {later},
        {run, own, {"2"}}}},
      {"a finished synchronisation waits for its closing bookmark, however long",
       {{mark}, {run, own, {"2 C:/copy/a (full)"}}, {started}, {finished}, {later}, {later}, {run, own, {}}, {replicated, own, {"in step"}}}},
      {"a run that finishes passes through stopped and still waits for its bookmark",
       {{mark}, {run, own, {"2 C:/copy/a (full)"}}, {started}, {stopped}, {finished}, {later}, {run, own, {}},
        {replicated, own, {"in step"}}}},
      {"a stopped synchronisation asks again only after the interval",
       {{mark}, {run, own, {"2 C:/copy/a (full)"}}, {started}, {stopped}, {run, own, {}}, {later}, {run, own, {"2"}}}},
      {"nothing is asked while a synchronisation runs here",
       {{active, own, {"on"}}, {mark}, {run, own, {}}, {active, own, {"off"}}, {run, own, {"2 C:/copy/a (full)"}}}},
      {"the synchronisation of every kid covers the kids, not this host",
       {{mark, 4}, {mark, own}, {run, own, {"4 C:/copy/a (full)", "2 C:/copy/a (full)"}}, {started_all_kids},
        {replicated, 4, {"in step"}}, {replicated, own, {"out of step"}}, {later}, {run, own, {"2"}}}},
      {"a kid connected again asks at once",
       {{mark, 5}, {run, own, {"5 C:/copy/a (full)"}}, {connected, 5}, {run, own, {"5"}}}},
      {"without a link nothing is asked until the interval has passed, and what was dropped is told then",
       {{reachable, own, {"off"}}, {mark}, {run, own, {}}, {later}, {run, own, {}}, {reachable, own, {"on"}},
        {run, own, {}}, {later}, {run, own, {"2 C:/copy/a (full)"}}, {later}, {run, own, {"2"}}}},
      {"a drop the caller asked for itself is asked again only after the interval, without what was dropped",
       {{mark_asked}, {run, own, {}}, {later}, {run, own, {"2"}}, {started}, {replicated, own, {"in step"}}}},
      {"a host never marked is in step",
       {{replicated, 4, {"in step"}}, {in_step, 4, {"yes"}}, {run, own, {}}}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each case, installed before the table is made, so waits start from a known
    // time and pass only through the later steps.
    plat::test_clock_c clock;  // the table's back-off and interval
    plat::clock_scope_c installed(clock);
    owner_d owner;
    out_of_step_c table(owner);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step_s& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.op) {
        case mark: table.mark(s.host, "C:/copy/a", "full"); break;
        case mark_asked: table.mark(s.host, "C:/copy/a", "full", true); break;
        case run: {
          // Cleared so that expect lists the requests of this run alone.
          owner.requests.clear();
          uint32_t wait = 0;
          // Runs the table only when it has a task that is due now. Otherwise the list stays
          // empty, which is what a step expecting {} checks.
          if (table.has_waiting_tasks(&wait) && wait == 0) table.execute_task();
          EXPECT_EQ(owner.requests, s.expect);
          break;
        }
        // Moves on by one base interval, turned from seconds into milliseconds. The cast comes
        // first so that the product is computed in 64 bits.
        case later: clock.advance(int64_t(table.interval_s()) * 1000); break;
        case started: table.sync_started(s.host, own); break;
        // Host 0 means the kids together. This host is not among them, so its own drop stays open.
        case started_all_kids: table.sync_started(0, own); break;
        // True for a run that finished, which then waits for its bookmark. The stopped step passes
        // false, and the table may ask again after the interval.
        case finished: table.sync_ended(true); break;
        case stopped: table.sync_ended(false); break;
        case replicated:
          // Changes the table as well as answering: a synchronisation begun after the last drop
          // ends the spell here. at(0) throws if a script forgot its expectation.
          EXPECT_EQ(table.sync_replicated(s.host) ? "in step" : "out of step", s.expect.at(0));
          break;
        case in_step: EXPECT_EQ(table.is_out_of_step(s.host) ? "no" : "yes", s.expect.at(0)); break;
        case connected: table.connected(s.host); break;
        // This and reachable change what the owner answers, not the table, which notices at its
        // next run.
        case active: owner.active = s.expect.at(0) == "on"; break;
        case reachable: owner.linked = s.expect.at(0) == "on"; break;
      }
    }
  }
}

// The first drop of a spell is the one the caller notifies; the table is put
// on its pool for each drop.
TEST(out_of_step, OnlyTheFirstDropOfASpellIsNew) {
  using namespace out_of_step_test;
  owner_d owner;
  out_of_step_c table(owner);
  EXPECT_TRUE(table.mark(own, "a", "x"));
  // The spell of this host is already open, so the drop is not new. Spells are kept per host,
  // which is why the first drop of host 4 is new again.
  EXPECT_FALSE(table.mark(own, "b", "y"));
  EXPECT_TRUE(table.mark(4, "c", "z"));
  // Three drops, three wakes: the second one counts although it was not new.
  EXPECT_EQ(owner.wakes, 3);
  table.sync_started(own, own);
  EXPECT_TRUE(table.sync_replicated(own));
  // The replicated synchronisation closed the spell, so the next drop opens another and is new.
  EXPECT_TRUE(table.mark(own, "d", "w"));
}
