/*
 * Traces from the main thread, from mtk threads and from plain std::thread threads, and checks how
 * banners, selection rules and thread listings tell them apart. load() puts a configuration in
 * force and marks the end of the log, the traced functions add lines, and since_mark() returns the
 * new text. Where a listing must show a live worker, two events hold that worker in place until
 * the checks are done.
 */
#include <gtest/gtest.h>

#include "platform/thread_id.h"

#include <string>
#include <thread>

#include "mtk/sync.h"
#include "mtk/thread.h"
#include "tlog/zktr.h"
#include "tlog/zktr_api.h"
#include "trace_fixture.h"

namespace {

const uint32_t forever = 4294967295u;

class ThreadTrace : public tlog_test::trace_fixture_c {};

void worker_line(void*) {
  ZKTR_ENTRY("worker_line");
  ZKTR_PRINT(TR_ERROR, "from worker\n");
}

void unregistered_line(const char* text) {
  ZKTR_ENTRY("plain");
  ZKTR_PRINT(TR_ERROR, "%s\n", text);
}

std::string text_of(void (*fn)(char*, size_t&)) {
  char buf[8192];
  size_t size = sizeof(buf);
  fn(buf, size);
  return buf;
}

}  // namespace

TEST_F(ThreadTrace, BannerOnEveryThreadSwitch) {
  ASSERT_TRUE(load("PrintTime off\n"));
  ZKTR_ENTRY("banner_main");
  ZKTR_PRINT(TR_ERROR, "main first\n");
  // The first line may bring a banner of its own if another thread wrote last in an earlier test.
  // Marking after it keeps the expected text fixed.
  mark();
  ZKTR_PRINT(TR_ERROR, "main second\n");
  mtk_thread_c worker(worker_line, nullptr, "worker", 5);
  ASSERT_TRUE(worker.wait(forever));
  // Unregistered threads all show id 0: switching between them writes no banner.
  std::thread(unregistered_line, "unregistered").join();
  std::thread(unregistered_line, "unregistered too").join();
  ZKTR_PRINT(TR_ERROR, "main again\n");
  EXPECT_EQ(since_mark(),
            "error->banner_main:main second\r\n"
            "== Thread " + std::to_string(worker.thread_id()) + " (worker; 5) ==\r\n"
            "error->worker_line:from worker\r\n"
            "== Thread 0 (Undefined) ==\r\n"
            "error->plain:unregistered\r\n"
            "error->plain:unregistered too\r\n"
            "== Thread " + std::to_string(mtk_thread_c::curr_thread_id()) + " (MAIN; 1) ==\r\n"
            "error->banner_main:main again\r\n");
}

TEST_F(ThreadTrace, SelectionByNameAndApplicationId) {
  // A True rule leaves on just the threads it matches, while a False rule takes its matches out of
  // the full set: "work* True" silences MAIN and "work* False" silences the worker. A True rule
  // that matches nobody silences both, and with no rule both are on.
  struct {
    const char* rules;
    bool main_on;
    bool worker_on;
  } cases[] = {
      {"ThreadByName work* True\n", false, true},
      {"ThreadByName work* False\n", true, false},
      {"ThreadByApplID 1 True\n", true, false},
      {"ThreadByName MAIN* True\nThreadByApplID 5 True\n", true, true},
      {"ThreadBySysID 4000000000 True\n", false, false},
      {"", true, true},
  };
  for (auto& k : cases) {
    ASSERT_TRUE(load(std::string("PrintTime off\n") + k.rules)) << k.rules;
    {
      ZKTR_ENTRY("selection_main");
      ZKTR_PRINT(TR_ERROR, "main line\n");
    }
    mtk_thread_c worker(worker_line, nullptr, "worker", 5);
    ASSERT_TRUE(worker.wait(forever));
    // load() moved the mark, so each pass reads just the lines written under its own rules.
    std::string text = since_mark();
    EXPECT_EQ(text.find("main line") != std::string::npos, k.main_on) << k.rules << text;
    EXPECT_EQ(text.find("from worker") != std::string::npos, k.worker_on) << k.rules << text;
  }
}

TEST_F(ThreadTrace, ThreadsTextWhileAWorkerRuns) {
  ASSERT_TRUE(load(""));
  struct shared_s {
    // traced tells main that the worker's record exists; done keeps the worker alive until the
    // listings have been checked.
    mtk_event_c traced, done;
  } shared;
  mtk_thread_c worker(
      [](void* p) {
        auto* s = static_cast<shared_s*>(p);
        ZKTR_ENTRY("waiting_worker");
        ZKTR_PRINT(TR_WARNING, "waiting\n");  // a thread's record is made when it first writes
        s->traced.set();
        s->done.wait(forever);
      },
      &shared, "waiter", 9);
  ASSERT_EQ(shared.traced.wait(10000), mtk_event_signaled);
  ZKTR_ENTRY("ThreadsTextWhileAWorkerRuns");
  ZKTR_IS_SET(TR_ERROR);
  std::string text = text_of(zktr_print_threads);
  EXPECT_EQ(text.find("Found 2 threads:\r\n#1 "), 0u) << text;
  EXPECT_NE(text.find(", name=MAIN; 1 : 1, depth=0"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n#2 + ID=" + std::to_string(worker.thread_id()) +
                      ", name=waiter; 9 : 9, depth=0"),
            std::string::npos)
      << text;

  char buf[1024];
  size_t size = sizeof(buf);
  // The worker is inside an open entry, yet its depth is 0 and no frames are shown, because this
  // configuration does not turn KeepStack on.
  zktr_print_stack(buf, size, worker.thread_id());
  EXPECT_EQ(std::string(buf), "+ ID=" + std::to_string(worker.thread_id()) +
                                  ", name=waiter; 9 : 9, depth=0; No Stack Data is found");
  // The record of a running thread is not removed.
  zktr_remove_trace(worker.thread_id());
  EXPECT_NE(text_of(zktr_print_threads).find("Found 2 threads:"), std::string::npos);

  shared.done.set();
  ASSERT_TRUE(worker.wait(forever));
  // An ended thread's record goes with it, once the thread has really exited
  // (its finished event is set just before).
  std::string after;
  // Polls up to 1000 times with 10 ms pauses, about 10 s in all, since wait() can return before
  // the record is gone.
  for (int i = 0; i < 1000; ++i) {
    after = text_of(zktr_print_threads);
    if (after.find("Single thread is found: + ID=") == 0) break;
    plat::sleep_ms(10);
  }
  EXPECT_EQ(after.find("Single thread is found: + ID="), 0u) << after;
}
