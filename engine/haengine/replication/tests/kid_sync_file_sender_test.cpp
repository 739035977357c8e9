// The master's synchronisation file sender against a scripted kid link, and
// the kid's side of what arrives: a job's files, its acknowledgements, the
// job itself, aggregated data rebuilt by the kid's job executor, and the
// holders of every spool file.
#include "kid_sync_sender_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kid_link.h"
#include "platform/fault_fs.h"
#include "platform/host_names.h"
#include "platform/host_root.h"
#include "platform/named_streams.h"
#include "replication/kid_sync_file_sender.h"
#include "replication/rep_spool.h"
#include "replication/sync_job_preprocessor.h"
#include "router_fixture.h"
#include "pausing_clock.h"
#include "standing_clock.h"
#include "sync/bd_content_map.h"
#include "sync/sync_job.h"
#include "sync/sync_job_executor.h"
#include "test_process.h"
#include "transport/z_file.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/file.h"
#include "utl/packet_maker.h"
#include "wait_for.h"

using namespace kid_sync_test;

// The packets that make a root directory's synchronised bytes: its files by their full
// path in any form the master names them (a restore's volumes by their GUID paths) and a
// job's aggregated data; the scenario's own files (its configuration, bookmarks) not.
TEST(kid_sync_progress, TheFilesOfEveryPathFormCountAsSynchronisedBytes) {
  const struct {
    const char* name;
    bool counted;
  } cases[] = {
      {"/srv/data/a.txt", true},
      {"C:\\data\\a.txt", true},
      {"\\\\?\\Volume{F3021735-0000-0000-0000-000000100000}\\Boot\\BCD", true},
      {"\\\\server\\share\\a.txt", true},
      {"SyncJobData", true},
      {"SyncJob", false},
      {"Config", false},
      {"jourBookmark", false},
      {"\\a.txt", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kid_sync_file_sender_c::counts_as_synchronised(c.name), c.counted) << (c.name ? c.name : "(null)");
}

TEST_F(kid_sync_sender_fixture, EveryFileLeavesBeforeTheFirstAcknowledgementAndTheJobLast) {
  sender->add_file(job({{"a", "alpha"}, {"b", "bravo!"}, {"c", ""}}, false, true));
  run_until_idle();
  EXPECT_EQ(link->log_copy(), (std::vector<std::string>{"async:a", "async:b", "async:c", "ack", "ack", "ack",
                                                        "async:job_1.xml", "ack"}));
  EXPECT_EQ(link->contents[zft_sync_file], (std::vector<std::string>{"alpha", "bravo!", ""}));
  auto j = received_job();
  EXPECT_EQ(event_summary(*j), (std::vector<std::string>{"0:sub", "4:a", "4:b", "4:c"}));
  EXPECT_EQ(stats.sent, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(stats.last_jobs, (std::vector<uint64_t>{0}));
  EXPECT_EQ(router->spool()->count(), 0u);
  EXPECT_EQ(kid_sync_file_sender_c::send_attempts(), 3u);
}

// An acknowledged job file leaves the spool on the waiter (its removal waits
// on the disk), once, and clearing or forgetting the sender's files releases
// one not yet removed instead of keeping it for another sending.
TEST_F(kid_sync_sender_fixture, AnAcknowledgedJobLeavesTheSpoolOnTheWaiterOnce) {
  for (const char* end : {"waiter", "clear", "forget"}) {
    SCOPED_TRACE(end);
    sender->add_file(job({{"a", "alpha"}}, false, false, 1));
    sender->add_file(job({{"b", "bravo"}}, false, true, 2));
    run_sender_until_idle();
    EXPECT_FALSE(sender->has_job_in_flight());
    EXPECT_EQ(router->spool()->count(), 2u);  // acknowledged, not yet removed
    uint32_t wait = 0;
    EXPECT_TRUE(sender->waiter()->has_waiting_tasks(&wait));
    if (std::string(end) == "waiter")
      while (sender->waiter()->has_waiting_tasks(&wait)) sender->waiter()->execute_task();
    else if (std::string(end) == "clear")
      sender->file_sender_clear();
    else
      sender->forget_files();
    EXPECT_EQ(router->spool()->count(), 0u);
    EXPECT_FALSE(exists(host("spool/job_1.xml")));
    EXPECT_FALSE(exists(host("spool/job_2.xml")));
    EXPECT_FALSE(sender->waiter()->has_waiting_tasks(&wait));
    sender->file_sender_clear();  // nothing is released twice
    EXPECT_EQ(router->spool()->count(), 0u);
  }
}

// The next job's files leave while the current job's acknowledgements are on
// their way; each job file still follows its own files' acknowledgements, in
// queue order.
TEST_F(kid_sync_sender_fixture, TheNextJobsFilesLeaveWhileTheJobBeforeAwaitsItsAcknowledgements) {
  sender->add_file(job({{"a", "alpha"}, {"b", "bravo"}}, false, false, 1));
  sender->add_file(job({{"c", "charlie"}, {"d", "delta"}}, false, false, 2));
  sender->add_file(job({{"e", "echo"}}, true, true, 3));
  run_until_idle();
  ASSERT_EQ(link->names[zft_sync_job_data].size(), 1u);
  EXPECT_EQ(link->log_copy(),
            (std::vector<std::string>{"async:a", "async:b", "async:c", "async:d", "ack", "ack", "async:job_1.xml",
                                      "async:" + link->names[zft_sync_job_data][0],
                                      "ack", "ack",  // c, d
                                      "ack",         // job 1
                                      "async:job_2.xml",
                                      "ack", "ack",  // job 3's data, job 2
                                      "async:job_3.xml", "ack"}));
  EXPECT_EQ(link->contents[zft_sync_file], (std::vector<std::string>{"alpha", "bravo", "charlie", "delta"}));
  EXPECT_EQ(link->names[zft_sync_job], (std::vector<std::string>{"job_1.xml", "job_2.xml", "job_3.xml"}));
  auto j = received_job();
  EXPECT_TRUE(j->last_job);
  EXPECT_EQ(stats.sent, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(sender->has_job_ahead());
  EXPECT_EQ(router->spool()->count(), 0u);
}

// A file sent ahead that is not acknowledged goes again when its job is
// current, and its job waits for it; clearing releases a job taken ahead once.
TEST_F(kid_sync_sender_fixture, AFileSentAheadIsSentAgainWhenNotAcknowledgedAndClearingReleasesTheJobAhead) {
  link->ack_script["c"] = {zknet_connection_broken};
  sender->add_file(job({{"a", "alpha"}}, false, false, 1));
  sender->add_file(job({{"c", "charlie"}}, false, true, 2));
  run_until_idle();
  EXPECT_EQ(link->log_copy(), (std::vector<std::string>{"async:a", "async:c", "ack", "async:job_1.xml", "ack",
                                                        "async:c", "ack", "ack", "async:job_2.xml", "ack"}));
  EXPECT_EQ(event_summary(*received_job()), (std::vector<std::string>{"0:sub", "4:c"}));
  EXPECT_EQ(router->spool()->count(), 0u);

  link->ack_script["x"] = {zknet_connection_broken};
  sender->add_file(job({{"x", "xray"}}, false, false, 3));
  sender->add_file(job({{"y", "yankee"}}, false, false, 4));
  sender->add_file(job({{"z", "zulu"}}, false, false, 5));
  sender->execute_task();  // x unacknowledged: its job stays, y's job is ahead
  EXPECT_TRUE(sender->has_job());
  EXPECT_TRUE(sender->has_job_ahead());
  EXPECT_EQ(router->spool()->count(), 3u);
  sender->file_sender_clear();
  EXPECT_FALSE(sender->has_job_ahead());
  EXPECT_EQ(router->spool()->count(), 0u);
}

// Aggregated jobs in flight like plain ones: the next job's data leaves
// before the current job's data is acknowledged; each job file still follows
// its own data's acknowledgement, in queue order, the last job last. Data not
// acknowledged goes again when its job is current.
TEST_F(kid_sync_sender_fixture, TheNextAggregatedDataLeavesBeforeTheJobBeforeIsAcknowledged) {
  int data_sent = 0;
  link->on_send = [&](z_file_c& f) {
    if (f.type() != zft_sync_job_data || ++data_sent != 2) return;
    const std::string name = f.file()->name();
    link->ack_script[name.substr(name.rfind('/') + 1)] = {zknet_connection_broken};
  };
  sender->add_file(job({{"a", "alpha"}}, true, false, 1));
  sender->add_file(job({{"b", "bravo"}}, true, false, 2));
  sender->add_file(job({{"c", "charlie"}}, false, false, 3));
  sender->add_file(job({{"d", "delta"}}, true, true, 4));
  run_until_idle();
  const auto& data = link->names[zft_sync_job_data];
  ASSERT_EQ(data.size(), 4u);  // the second one twice
  EXPECT_EQ(data[1], data[2]);
  EXPECT_EQ(link->log_copy(),
            (std::vector<std::string>{"async:" + data[0], "async:" + data[1], "ack", "async:job_1.xml", "async:c",
                                      "ack",  // job 2's data: not acknowledged
                                      "async:" + data[2], "ack",
                                      "ack",  // job 1
                                      "async:job_2.xml", "async:" + data[3],
                                      "ack", "ack",  // c, job 2
                                      "async:job_3.xml",
                                      "ack", "ack",  // job 4's data, job 3
                                      "async:job_4.xml", "ack"}));
  EXPECT_EQ(link->contents[zft_sync_job_data][1], link->contents[zft_sync_job_data][2]);
  EXPECT_EQ(link->names[zft_sync_job], (std::vector<std::string>{"job_1.xml", "job_2.xml", "job_3.xml", "job_4.xml"}));
  EXPECT_TRUE(received_job()->last_job);
  EXPECT_EQ(stats.job_sent, 3u);
  EXPECT_FALSE(sender->has_job_ahead());
  EXPECT_EQ(router->spool()->count(), 0u);
}

// The job reader reads the next job (and serialises an aggregated job's
// data) while the sender works on the one before: what leaves, in what order,
// and the jobs the kid gets are the same with it as without it, a file gone
// before it was read still ends as a "Cancel File", data refused once is
// serialised again, and clearing drops what it read without writing back a
// released job.
TEST_F(kid_sync_sender_fixture, JobsReadAheadLeaveAsTheSenderWouldHaveSentThem) {
  struct run_s {
    std::vector<std::string> log;
    std::map<int32_t, std::vector<std::string>> contents;
    std::vector<std::string> last_events;
    std::vector<std::string> second_events;
  };
  auto run = [&](bool reader) {
    sender.reset();
    link = std::make_unique<sync_link_c>(router->papa());
    sender = std::make_unique<kid_sync_file_sender_c>(link.get(), &stats, 2, conf.get(), host("spool"), "h2", 12, 1);
    thread_pool_task_executor_c* r = sender->job_reader();
    int read = 0;
    auto read_ahead = [&] {
      uint32_t wait = 0;
      while (reader && r->has_waiting_tasks(&wait)) {
        r->execute_task();
        ++read;
      }
    };
    int data_sent = 0;
    link->on_send = [&](z_file_c& f) {
      read_ahead();  // the reader works while the sender sends
      if (f.type() != zft_sync_job_data || ++data_sent != 3) return;
      const std::string name = f.file()->name();
      link->ack_script[name.substr(name.rfind('/') + 1)] = {zknet_connection_broken};
    };
    // The first job is current at once; the others are read ahead.
    sender->add_file(job({{"a", "alpha"}}, true, false, 1));
    sender->add_file(job({{"c", "charlie"}, {"gone", "never", false, true}, {"b", std::string(70000, 'b')}}, true,
                         false, 2));
    sender->add_file(job({{"e", "echo"}}, false, false, 3));
    sender->add_file(job({{"f", "foxtrot"}, {"lost", "never", false, false}}, true, true, 4));
    uint32_t wait = 0;
    for (int i = 0; i < 200 && sender->has_waiting_tasks(&wait); ++i) {
      read_ahead();
      sender->execute_task();
    }
    while (sender->waiter()->has_waiting_tasks(&wait)) sender->waiter()->execute_task();
    EXPECT_EQ(read > 0, reader);
    EXPECT_EQ(router->spool()->count(), 0u);
    // Job numbers differ from run to run.
    const std::regex number("[0-9]{6,}");
    run_s out{link->log_copy(), link->contents, event_summary(*received_job()), {}};
    sync_job_c second(uint64_t(-1), false);
    EXPECT_TRUE(second.from_xml_text(link->contents[zft_sync_job].at(1).c_str(), "kid"));
    out.second_events = event_summary(second);
    for (auto& line : out.log) line = std::regex_replace(line, number, "#");
    for (auto& [kind, list] : out.contents)
      for (auto& text : list) text = std::regex_replace(text, number, "#");
    return out;
  };
  const run_s plain = run(false);
  const run_s ahead = run(true);
  EXPECT_EQ(ahead.log, plain.log);
  EXPECT_EQ(ahead.contents, plain.contents);
  EXPECT_EQ(ahead.contents.at(zft_sync_job).size(), 4u);
  EXPECT_EQ(ahead.last_events, (std::vector<std::string>{"4:f"}));
  EXPECT_EQ(ahead.second_events, (std::vector<std::string>{"4:c", "4:b", "6:gone"}));
  EXPECT_EQ(ahead.second_events, plain.second_events);

  // Read ahead, then cleared: the job files go with their holders.
  sender->add_file(job({{"x", "xray"}}, true, false, 5));
  sender->add_file(job({{"y", "yankee"}}, true, false, 6));
  link->connected = false;
  sender->execute_task();
  uint32_t wait = 0;
  while (sender->job_reader()->has_waiting_tasks(&wait)) sender->job_reader()->execute_task();
  sender->file_sender_clear();
  EXPECT_EQ(router->spool()->count(), 0u);
  EXPECT_FALSE(exists(host("spool/job_5.xml")));
  EXPECT_FALSE(exists(host("spool/job_6.xml")));
}

// A job the reader leaves unchanged is sent with the bytes the synchroniser
// wrote, the bytes reading and writing it again would give, odd names too.
TEST_F(kid_sync_sender_fixture, AJobReadAheadUnchangedLeavesAsItsFileHoldsIt) {
  thread_pool_task_executor_c* r = sender->job_reader();
  int read = 0;
  link->on_send = [&](z_file_c&) {
    uint32_t wait = 0;
    while (r->has_waiting_tasks(&wait)) {
      r->execute_task();
      ++read;
    }
  };
  int n = 0;
  for (bool aggregate : {false, true}) {
    SCOPED_TRACE(aggregate);
    link->contents.clear();
    read = 0;
    sender->add_file(job({{"first", "1"}}, aggregate, false, ++n));
    sender->add_file(job({{"caf\xc3\xa9 & <x> \"q\"", "2"}, {"tab\there 'a' &amp;", "33"}}, aggregate, false, ++n));
    const std::string written = content("spool/job_" + std::to_string(n) + ".xml");
    run_until_idle();
    EXPECT_GT(read, 0);
    ASSERT_EQ(link->contents[zft_sync_job].size(), 2u);
    EXPECT_EQ(link->contents[zft_sync_job][1], written);
    sync_job_c again(uint64_t(-1), false);
    ASSERT_TRUE(again.from_xml_text(written.c_str(), "written"));
    ASSERT_TRUE(again.to_xml("C:/spool/again.xml", nullptr));
    EXPECT_EQ(content("spool/again.xml"), written);
    EXPECT_EQ(router->spool()->count(), 0u);
  }
}

// The reader keeps one job ahead of the one being sent, read one at a time
// and each taken by the sender once; the jobs leave in their order.
TEST_F(kid_sync_sender_fixture, TheReaderKeepsOneJobAheadOfTheSender) {
  thread_pool_task_executor_c* r = sender->job_reader();
  std::vector<int> reads_at_data;  // reads done while each job's data leaves
  link->on_send = [&](z_file_c& f) {
    if (f.type() != zft_sync_job_data) return;
    int n = 0;
    uint32_t wait = 0;
    while (r->has_waiting_tasks(&wait)) {
      r->execute_task();
      ++n;
    }
    reads_at_data.push_back(n);
  };
  for (uint32_t i = 1; i <= 5; ++i) sender->add_file(job({{"f" + std::to_string(i), "data"}}, true, i == 5, i));
  run_until_idle();
  // The first job is read by the sender itself; the next is offered at once,
  // then one more each time the sender takes one, until none is left.
  ASSERT_FALSE(reads_at_data.empty());
  EXPECT_EQ(reads_at_data[0], 1);
  for (int n : reads_at_data) EXPECT_LE(n, 1);
  int total = 0;
  for (int n : reads_at_data) total += n;
  EXPECT_EQ(total, 4);
  EXPECT_EQ(link->names[zft_sync_job],
            (std::vector<std::string>{"job_1.xml", "job_2.xml", "job_3.xml", "job_4.xml", "job_5.xml"}));
  EXPECT_EQ(router->spool()->count(), 0u);
}

// Jobs read ahead into the bytes of jobs sent before them, a long one first:
// each stream holds its own files and ends where they end, whatever a longer
// stream left in those bytes. The bytes kept for reuse stay within their
// bound while jobs go, and none is left mapped once the synchronisation's
// last job is delivered.
TEST_F(kid_sync_sender_fixture, StreamsReadIntoTheBytesOfSentJobsHoldOnlyTheirOwnFiles) {
  thread_pool_task_executor_c* r = sender->job_reader();
  size_t most_kept = 0;
  link->on_send = [&](z_file_c&) {
    most_kept = std::max(most_kept, sender->kept_job_bytes());
    uint32_t wait = 0;
    while (r->has_waiting_tasks(&wait)) r->execute_task();
  };
  const std::vector<std::vector<file_s>> jobs = {
      {{"long", std::string(300000, 'L')}, {"l2", std::string(9000, 'M')}},
      {{"short", "s"}},
      {{"mid", std::string(5000, 'm')}, {"empty", ""}},
      {{"tiny", "t"}, {"t2", "uv"}},
      {{"big", std::string(size_t(5) << 20, 'B')}},
      {{"after", "a"}},
  };
  for (size_t i = 0; i < jobs.size(); ++i) sender->add_file(job(jobs[i], true, i + 1 == jobs.size(), int(i + 1)));
  run_until_idle();
  const auto& sent = link->contents[zft_sync_job];
  const auto& data = link->contents[zft_sync_job_data];
  ASSERT_EQ(sent.size(), jobs.size());
  ASSERT_EQ(data.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    sync_job_c j(uint64_t(-1), false);
    ASSERT_TRUE(j.from_xml_text(sent[i].c_str(), "kid"));
    EXPECT_EQ(rebuild(j, data[i]), int64_t(data[i].size()));
    for (const auto& f : jobs[i]) EXPECT_EQ(content("dst/" + f.name), f.content) << f.name;
  }
  EXPECT_GT(most_kept, 0u);
  EXPECT_LE(most_kept, kid_sync_file_sender_c::kept_jobs_max);
  EXPECT_EQ(sender->kept_job_bytes(), 0u);
  EXPECT_EQ(router->spool()->count(), 0u);
}

// Data of a job taken ahead that the kid refuses for good drops that job
// (as when it was current); the jobs around it go on.
TEST_F(kid_sync_sender_fixture, AggregatedDataRefusedForGoodDropsItsJobOnly) {
  int data_sent = 0;
  link->on_send = [&](z_file_c& f) {
    if (f.type() != zft_sync_job_data || ++data_sent != 2) return;
    const std::string name = f.file()->name();
    link->ack_script[name.substr(name.rfind('/') + 1)] = {zknet_not_enough_disk_space};
  };
  sender->add_file(job({{"a", "alpha"}}, true, false, 1));
  sender->add_file(job({{"b", "bravo"}}, true, false, 2));
  sender->add_file(job({{"d", "delta"}}, true, true, 3));
  run_until_idle();
  EXPECT_EQ(link->names[zft_sync_job], (std::vector<std::string>{"job_1.xml", "job_3.xml"}));
  EXPECT_EQ(notes("ER00105"), 1u);
  EXPECT_EQ(stats.job_sent, 2u);
  EXPECT_TRUE(received_job()->last_job);
  EXPECT_EQ(router->spool()->count(), 0u);
}

// A job file leaves without waiting; its acknowledgement comes before the
// next job file and before any other file. One not acknowledged goes again
// (and is awaited) before anything else; the last job counts once delivered.
TEST_F(kid_sync_sender_fixture, AJobFileInFlightIsAcknowledgedBeforeAnyOtherFileAndSentAgainFirst) {
  link->ack_script["job_1.xml"] = {zknet_connection_broken};
  sender->add_file(job({{"a", "alpha"}}, false, false, 1));
  sender->add_file(job({{"b", "bravo"}}, false, true, 2));
  put("spool/snap", "s");
  sender->add_file(router->spool()->add_z_file_to_spool(zft_dir_snapshot, "C:/spool/snap", nullptr, 1, 0, 'R', 2));
  sender->execute_task();  // job 1: a, b ahead, a's acknowledgement, job 1 in flight
  EXPECT_TRUE(sender->has_job_in_flight());
  EXPECT_EQ(router->spool()->count(), 3u);  // job 1 held until acknowledged
  EXPECT_TRUE(stats.last_jobs.empty());
  run_until_idle();
  EXPECT_EQ(link->log_copy(), (std::vector<std::string>{"async:a", "async:b", "ack", "async:job_1.xml",
                                                        "ack",               // b
                                                        "ack",               // job 1: not acknowledged
                                                        "sync:6:job_1.xml",  // again, awaited at once
                                                        "async:job_2.xml",
                                                        "ack",  // job 2, before the snapshot
                                                        "sync:5:snap"}));
  EXPECT_EQ(link->names[zft_sync_job], (std::vector<std::string>{"job_1.xml", "job_1.xml", "job_2.xml"}));
  EXPECT_EQ(stats.last_jobs, (std::vector<uint64_t>{0}));
  EXPECT_FALSE(sender->has_job_in_flight());
  EXPECT_EQ(router->spool()->count(), 0u);

  // Clearing releases a job file in flight once.
  sender->add_file(job({{"c", "charlie"}}, false, false, 3));
  sender->execute_task();
  EXPECT_TRUE(sender->has_job_in_flight());
  sender->file_sender_clear();
  EXPECT_FALSE(sender->has_job_in_flight());
  EXPECT_EQ(router->spool()->count(), 0u);
}

// Job files over kids that refuse some of them: each acknowledgement is
// taken once, for its own job, in sending order; one job file is
// unacknowledged at a time, and no other file leaves while it is; the kid
// gets every job in queue order, or else (a job it got ahead of one sent
// again, a job dropped) it is out of step; the last job counts once and
// every job leaves the spool once.
TEST_F(kid_sync_sender_fixture, JobFilesReachTheKidInOrderOrLeaveItOutOfStep) {
  using results = std::map<std::string, std::vector<int32_t>>;
  const struct {
    const char* what;
    results acks;     // each job file's acknowledgements, in turn
    results resends;  // its sends awaited at once
  } cases[] = {
      {"every job delivered", {}, {}},
      {"a job refused, the ones after it delivered", {{"job_2.xml", {zknet_cannot_write_dest_file}}}, {}},
      {"the link broken after the third job",
       {{"job_4.xml", {zknet_connection_broken}},
        {"job_5.xml", {zknet_connection_broken}},
        {"job_6.xml", {zknet_connection_broken}}},
       {}},
      {"the last job refused once", {{"job_6.xml", {zknet_cannot_write_dest_file}}}, {}},
      {"a job refused, then refused for good",
       {{"job_3.xml", {zknet_cannot_write_dest_file}}},
       {{"job_3.xml", {zknet_not_enough_disk_space}}}},
  };
  constexpr int jobs = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    stats.last_jobs.clear();
    link->ack_script = c.acks;
    link->sync_script = c.resends;
    size_t most = 0;
    bool other_during_jobs = false;
    link->on_send = [&](z_file_c& f) {
      const size_t jobs_out = link->in_flight(zft_sync_job);
      if (f.type() == zft_sync_job) most = std::max(most, jobs_out + 1);
      if (f.type() == zft_dir_snapshot && jobs_out > 0) other_during_jobs = true;
    };
    for (int n = 1; n <= jobs; ++n)
      sender->add_file(job({{"f" + std::to_string(n), "data"}}, n % 2 == 0, n == jobs, n));
    put("spool/snap", "s");
    sender->add_file(router->spool()->add_z_file_to_spool(zft_dir_snapshot, "C:/spool/snap", nullptr, 1, 0, 'R', 2));
    run_until_idle();

    EXPECT_EQ(most, 1u);
    EXPECT_FALSE(other_during_jobs);
    // Every job file's acknowledgement awaited once, in sending order.
    std::vector<uint32_t> sent_jobs, waited_jobs;
    for (const auto& [ack, kind] : link->sent_kinds)
      if (kind == zft_sync_job) sent_jobs.push_back(ack);
    for (uint32_t ack : link->waited)
      if (link->sent_kinds[ack] == zft_sync_job) waited_jobs.push_back(ack);
    EXPECT_EQ(waited_jobs, sent_jobs);
    // The order in which the kid got the jobs, each the first time.
    std::vector<std::string> got;
    for (const auto& a : link->arrivals)
      if (a.kind == zft_sync_job && a.result == 0 && std::find(got.begin(), got.end(), a.name) == got.end())
        got.push_back(a.name);
    std::vector<std::string> in_order = got;
    std::sort(in_order.begin(), in_order.end());
    const bool all = got.size() == size_t(jobs);
    EXPECT_EQ(router->is_out_of_step(2), got != in_order || !all) << testing::PrintToString(got);
    EXPECT_EQ(all, c.resends.empty());
    EXPECT_EQ(link->arrivals.back().name, "snap");
    EXPECT_EQ(stats.last_jobs, (std::vector<uint64_t>{0}));
    EXPECT_FALSE(sender->has_job_in_flight());
    EXPECT_EQ(router->spool()->count(), 0u);
    for (int n = 1; n <= jobs; ++n) EXPECT_FALSE(exists(host("spool/job_" + std::to_string(n) + ".xml"))) << n;
  }
}

TEST_F(kid_sync_sender_fixture, UndeliverableFilesBecomeCancelEventsOrLeaveTheJob) {
  // a: refused for good at once (4), a new file: a "Cancel File" keeps its place.
  // b: a transient error three times: given up after the attempts, removed.
  // c: vanished before the step: never sent, removed, no message.
  // d: delivered.
  link->ack_script["a"] = {zknet_not_enough_disk_space};
  link->ack_script["b"] = {zknet_connection_broken, zknet_connection_broken, zknet_connection_broken};
  sender->add_file(job({{"a", "1", true, true}, {"b", "22"}, {"c", "333", false}, {"d", "4444"}}));
  run_until_idle();
  auto j = received_job();
  EXPECT_EQ(event_summary(*j), (std::vector<std::string>{"0:sub", "6:a", "4:d"}));
  EXPECT_EQ(notes("ER00105"), 2u);
  EXPECT_EQ(notes("ER00157"), 0u);
  std::vector<std::string> async_names;
  for (auto& s : link->log_copy()) {
    if (s.rfind("async:", 0) == 0) async_names.push_back(s.substr(6));
  }
  // b goes again with the next steps, a never again, c never.
  EXPECT_EQ(async_names, (std::vector<std::string>{"a", "b", "d", "b", "b", "job_1.xml"}));
  EXPECT_EQ(stats.failed, (std::vector<std::string>{"b"}));
  EXPECT_EQ(router->spool()->count(), 0u);
}

TEST_F(kid_sync_sender_fixture, AJobLeftWithoutEventsIsNotSentUnlessLast) {
  for (bool last : {false, true}) {
    SCOPED_TRACE(last);
    link->log.clear();
    link->contents.clear();
    stats.last_jobs.clear();
    sync_job_c j(0, false);
    j.last_job = last;
    auto* e = new file_update_sync_event_c("C:/src/gone", 1000, regular_mode, false);
    e->size = 5;
    j.add_event(e);
    ASSERT_TRUE(j.to_xml("C:/spool/only.xml", "C:/src"));
    sender->add_file(router->spool()->add_z_file_to_spool(zft_sync_job, "C:/spool/only.xml", nullptr, 1, 0, 'R', 2));
    run_until_idle();
    EXPECT_EQ(link->contents[zft_sync_job].size(), last ? 1u : 0u);
    EXPECT_EQ(stats.last_jobs.size(), last ? 1u : 0u);
    EXPECT_FALSE(sender->has_job());
    EXPECT_EQ(router->spool()->count(), 0u);
  }
}

TEST_F(kid_sync_sender_fixture, AnAggregatedJobTravelsAsOneDataStreamTheKidRebuilds) {
  const uint64_t chunk = sync_job_max_size_for_aggregation();
  const std::string exact(chunk, 'x');
  std::string longer(2 * chunk + 17, 'y');
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = char('a' + i % 26);
  sender->add_file(job({{"empty", ""},
                        {"small", "tiny"},
                        {"gone", "never", false, true},
                        {"exact", exact},
                        {"lost", "never", false, false},
                        {"longer", longer}},
                       true, true));
  run_until_idle();
  // One data file, its acknowledgement, then the job; no file of its own leaves.
  EXPECT_EQ(link->log_copy(), (std::vector<std::string>{"async:" + link->names[zft_sync_job_data][0], "ack",
                                                        "async:job_1.xml", "ack"}));
  ASSERT_EQ(link->contents[zft_sync_job_data].size(), 1u);
  const std::string data = link->contents[zft_sync_job_data][0];
  // empty: end mark; tiny: chunk + mark; exact: one full chunk + mark;
  // longer: two full chunks, the rest, mark.
  EXPECT_EQ(data.size(), 8 + (8 + 4 + 8) + (8 + chunk + 8) + (2 * (8 + chunk) + 8 + 17 + 8));
  auto j = received_job();
  // The vanished new file keeps its place as a "Cancel File" at the end; the
  // other vanished one leaves the job.
  EXPECT_EQ(event_summary(*j), (std::vector<std::string>{"4:empty", "4:small", "4:exact", "4:longer", "6:gone"}));
  EXPECT_EQ(stats.job_sent, 4u);
  EXPECT_EQ(router->spool()->count(), 0u);

  // The kid: the job's events over the data file, in order.
  EXPECT_EQ(rebuild(*j, data), int64_t(data.size()));
  EXPECT_EQ(content("dst/empty"), "");
  EXPECT_EQ(content("dst/small"), "tiny");
  EXPECT_EQ(content("dst/exact"), exact);
  EXPECT_EQ(content("dst/longer"), longer);
  EXPECT_TRUE(exists(host("dst/gone")));
}

// A read that stops where the walk saw a file end takes that for the end;
// a file that grew or shrank since still travels as it is now, whether the
// reader serialised its job ahead or the transport streams it.
TEST_F(kid_sync_sender_fixture, FilesThatChangedSizeSinceTheWalkTravelAsTheyAreNow) {
  const size_t chunk = size_t(sync_job_max_size_for_aggregation());
  auto text = [](size_t n, char first) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = char(first + i % 23);
    return s;
  };
  struct case_s {
    const char* name;
    std::string walked;  // the size the job records
    std::string now;     // what the file holds when it is read
  };
  const std::vector<case_s> cases = {
      {"same", "four", "four"},
      {"shrunk", text(900, 'a'), text(300, 'b')},
      {"grown", text(300, 'c'), text(900, 'd')},
      {"past_chunk", text(100, 'e'), text(chunk + 100, 'f')},
      {"whole_chunk", text(chunk, 'g'), text(chunk, 'h')},
      {"over_chunk", text(chunk + 1, 'i'), text(chunk + 1, 'j')},
      {"emptied", text(50, 'k'), ""},
      {"filled", "", text(40, 'l')},
  };
  for (bool ahead : {true, false}) {
    SCOPED_TRACE(ahead ? "read ahead" : "streamed");
    std::vector<file_s> files;
    for (const case_s& c : cases) files.push_back({c.name, c.walked});
    thread_pool_task_executor_c* reader = sender->job_reader();
    link->on_send = [&](z_file_c&) {
      uint32_t wait = 0;
      while (ahead && reader->has_waiting_tasks(&wait)) reader->execute_task();
    };
    link->contents.clear();
    std::filesystem::remove_all(host("dst"));
    std::filesystem::create_directories(host("dst"));
    sender->add_file(job({{"first", "1"}}, true, false, 1));
    z_spool_file_c* f = job(files, true, true, 2);
    for (const case_s& c : cases) put(std::string("src/") + c.name, c.now);
    sender->add_file(f);
    run_until_idle();
    ASSERT_EQ(link->contents[zft_sync_job_data].size(), 2u);
    const std::string data = link->contents[zft_sync_job_data][1];
    EXPECT_EQ(rebuild(*received_job(), data), int64_t(data.size()));
    for (const case_s& c : cases) EXPECT_EQ(content(std::string("dst/") + c.name), c.now) << c.name;
  }
}

// The reader asks for the pages of a job's files before it reads them; a
// name that became a fifo since the walk holds neither that nor the read, and
// the job's other files still travel.
TEST_F(kid_sync_sender_fixture, AJobReadAheadWhoseFileBecameAFifoStillLeaves) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead" : "read when current");
    sender.reset();
    link = std::make_unique<sync_link_c>(router->papa());
    sender = std::make_unique<kid_sync_file_sender_c>(link.get(), &stats, 2, conf.get(), host("spool"), "h2", 12, 1);
    sender->add_file(job({{"first", "one"}}, true, false, 1));
    sender->add_file(job({{"a", "alpha"}, {"pipe", "never"}, {"b", "bravo"}}, true, true, 2));
    ::unlink(host("src/pipe").c_str());
    ASSERT_EQ(::mkfifo(host("src/pipe").c_str(), 0644), 0);
    thread_pool_task_executor_c* r = sender->job_reader();
    uint32_t wait = 0;
    link->on_send = [&](z_file_c&) {
      while (ahead && r->has_waiting_tasks(&wait)) r->execute_task();
    };
    run_until_idle();
    ASSERT_EQ(link->contents[zft_sync_job_data].size(), 2u);
    const std::string& data = link->contents[zft_sync_job_data][1];
    EXPECT_NE(data.find("alpha"), std::string::npos);
    EXPECT_NE(data.find("bravo"), std::string::npos);
    EXPECT_EQ(event_summary(*received_job()), (std::vector<std::string>{"4:a", "4:b"}));
    EXPECT_EQ(router->spool()->count(), 0u);
    ::unlink(host("src/pipe").c_str());
  }
}

// A job's files open beneath their directory: a name that is no longer the
// file the walk saw by the time its job is read is neither followed nor waited
// on, nothing is reported for it, and the job's other files still travel.
TEST_F(kid_sync_sender_fixture, ANameChangedSinceTheWalkIsNeverFollowedAndLeavesItsJob) {
  namespace fs = std::filesystem;
  fs::create_directories(host("elsewhere"));
  put("elsewhere/x", "secret");
  struct case_s {
    const char* what;
    std::function<void()> change;  // of src/sub/x, after the job was written
  };
  const std::vector<case_s> cases = {
      {"a link at the name",
       [&] {
         fs::remove(host("src/sub/x"));
         ASSERT_EQ(::symlink(host("elsewhere/x").c_str(), host("src/sub/x").c_str()), 0);
       }},
      {"a link on the way",
       [&] {
         fs::remove_all(host("src/sub"));
         ASSERT_EQ(::symlink(host("elsewhere").c_str(), host("src/sub").c_str()), 0);
       }},
      {"a fifo",
       [&] {
         fs::remove(host("src/sub/x"));
         ASSERT_EQ(::mkfifo(host("src/sub/x").c_str(), 0644), 0);
       }},
      {"a directory",
       [&] {
         fs::remove(host("src/sub/x"));
         fs::create_directories(host("src/sub/x/inner"));
       }},
      {"removed", [&] { fs::remove(host("src/sub/x")); }},
  };
  int n = 0;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    sender.reset();
    link = std::make_unique<sync_link_c>(router->papa());
    sender = std::make_unique<kid_sync_file_sender_c>(link.get(), &stats, 2, conf.get(), host("spool"), "h2", 12, 1);
    fs::remove_all(host("src/sub"));
    fs::create_directories(host("src/sub"));
    const size_t reported = notes("ER00157");
    sender->add_file(job({{"a", "alpha"}, {"sub/x", "never"}, {"b", "bravo"}}, true, true, ++n));
    c.change();
    run_until_idle();
    ASSERT_EQ(link->contents[zft_sync_job_data].size(), 1u);
    const std::string& data = link->contents[zft_sync_job_data][0];
    EXPECT_NE(data.find("alpha"), std::string::npos);
    EXPECT_NE(data.find("bravo"), std::string::npos);
    EXPECT_EQ(data.find("secret"), std::string::npos);
    EXPECT_EQ(event_summary(*received_job()), (std::vector<std::string>{"4:a", "4:b"}));
    EXPECT_EQ(notes("ER00157"), reported);
    EXPECT_EQ(router->spool()->count(), 0u);
    fs::remove_all(host("src/sub"));
  }
}

// A host name holding '\\' or ':' (in the file's name or its directory's) is
// carried in the engine's spelling; the open beneath the directory finds the
// host's file by its own.
TEST_F(kid_sync_sender_fixture, NamesTheHostSpellsOtherwiseAreReadBeneathTheirDirectory) {
  std::filesystem::create_directories(host("src/a\\b"));
  put("src/a\\b/12:30.log", "clock");
  put("src/x:y", "colon");
  const std::string in_dir = plat::engine_name("a\\b") + "/" + plat::engine_name("12:30.log");
  const std::string at_root = plat::engine_name("x:y");
  // Written above by their host names only.
  sender->add_file(job({{in_dir, "clock", false}, {at_root, "colon", false}}, true, true));
  run_until_idle();
  ASSERT_EQ(link->contents[zft_sync_job_data].size(), 1u);
  const std::string& data = link->contents[zft_sync_job_data][0];
  EXPECT_NE(data.find("clock"), std::string::npos);
  EXPECT_NE(data.find("colon"), std::string::npos);
  EXPECT_EQ(event_summary(*received_job()), (std::vector<std::string>{"4:" + in_dir, "4:" + at_root}));
}

// A file that grew since the comparison makes the stream of a job read ahead
// longer than the sizes in the job promise: it still travels whole and in step.
TEST_F(kid_sync_sender_fixture, AnAggregatedStreamLongerThanItsJobPromisesTravelsWhole) {
  const uint64_t chunk = sync_job_max_size_for_aggregation();
  thread_pool_task_executor_c* reader = sender->job_reader();
  link->on_send = [&](z_file_c&) {
    uint32_t wait = 0;
    while (reader->has_waiting_tasks(&wait)) reader->execute_task();
  };
  sender->add_file(job({{"first", "1"}}, true, false, 1));
  z_spool_file_c* f = job({{"before", "b"}, {"grown", "g"}, {"after", "a"}}, true, true, 2);
  std::string grown(3 * chunk + 5, 'g');
  for (size_t i = 0; i < grown.size(); ++i) grown[i] = char('a' + i % 23);
  put("src/grown", grown);
  sender->add_file(f);
  run_until_idle();
  ASSERT_EQ(link->contents[zft_sync_job_data].size(), 2u);
  const std::string data = link->contents[zft_sync_job_data][1];
  EXPECT_EQ(data.size(), (8 + 1 + 8) + (3 * (8 + chunk) + 8 + 5 + 8) + (8 + 1 + 8));
  EXPECT_EQ(rebuild(*received_job(), data), int64_t(data.size()));
  EXPECT_EQ(content("dst/before"), "b");
  EXPECT_EQ(content("dst/grown"), grown);
  EXPECT_EQ(content("dst/after"), "a");
}

TEST_F(kid_sync_sender_fixture, BadJobsAreReportedAndReleased) {
  // Unreadable: ER00117.
  put("spool/bad.xml", "<SyncJob");
  sender->add_file(router->spool()->add_z_file_to_spool(zft_sync_job, "C:/spool/bad.xml", nullptr, 1, 0, 'R', 2));
  run_until_idle();
  EXPECT_EQ(notes("ER00117"), 1u);
  EXPECT_EQ(router->spool()->count(), 0u);
  EXPECT_FALSE(exists(host("spool/bad.xml")));
  // Unwritable at the rewrite: ER00116, nothing sent.
  link->on_send = [this](z_file_c& f) {
    if (f.type() != zft_sync_file) return;
    ::unlink(host("spool/job_1.xml").c_str());
    ::mkdir(host("spool/job_1.xml").c_str(), 0755);
  };
  sender->add_file(job({{"a", "alpha"}}));
  run_until_idle();
  EXPECT_EQ(notes("ER00116"), 1u);
  EXPECT_TRUE(link->contents[zft_sync_job].empty());
  EXPECT_FALSE(sender->has_job());
  EXPECT_EQ(router->spool()->count(), 0u);
}

TEST_F(kid_sync_sender_fixture, OtherSynchronisationFilesAreSentOnceAndReleased) {
  const struct {
    int32_t kind;
    bool stays_on_disk;
  } cases[] = {{zft_dir_snapshot, true},  {zft_share_snapshot, true}, {zft_hardlink_info, true},
               {zft_sync_file, false},    {zft_p2v_metadata, false},  {zft_sync_bin_diff, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string name = "spool/f" + std::to_string(n++);
    put(name, "x");
    sender->add_file(router->spool()->add_z_file_to_spool(c.kind, ("C:/" + name).c_str(), nullptr, 1, 0, 'R', 2));
    run_until_idle();
    EXPECT_EQ(router->spool()->count(), 0u);
    EXPECT_EQ(exists(host(name)), c.stays_on_disk);
  }
  EXPECT_EQ(link->sent.size(), 6u);
}

TEST_F(kid_sync_sender_fixture, ClearingReleasesEveryFileOnce) {
  link->connected = false;
  sender->add_file(job({{"a", "alpha"}}, false, false, 1));
  sender->add_file(job({{"b", "bravo"}}, false, false, 2));
  run_until_idle();
  EXPECT_EQ(router->spool()->count(), 2u);
  sender->file_sender_clear();
  EXPECT_EQ(router->spool()->count(), 0u);
  EXPECT_TRUE(link->sent.empty());
}

TEST_F(kid_sync_sender_fixture, AMapWithoutFileOrContentIsReported) {
  sync_job_c j(0, false);
  auto* map = new bd_content_map_c(12, 1, "", false, true);
  auto* b = new bin_diff_sync_event_c("C:/src/m", 1000, regular_mode, map);
  b->size = 3;
  j.add_event(b);
  ASSERT_TRUE(j.to_xml("C:/spool/map.xml", "C:/src"));
  sender->add_file(router->spool()->add_z_file_to_spool(zft_sync_job, "C:/spool/map.xml", nullptr, 1, 0, 'R', 2));
  run_until_idle();
  EXPECT_EQ(notes("ER00157"), 1u);
  EXPECT_EQ(router->spool()->count(), 0u);
}

TEST_F(kid_sync_sender_fixture, FailedMapsWaitAndAcknowledgedMapsCount) {
  put("src/big", std::string(100, 'z'));
  auto* m1 = new bd_content_map_c(12, 1, "C:/src/big", false, true);
  m1->add_entry(0, 10);
  m1->new_length = 100;
  link->ack_script["big"] = {zknet_connection_broken};
  sender->add_sync_map(m1, 0, 2, zft_sync_file);
  EXPECT_EQ(sender->map_queue_size(), 1u);
  run_sender_until_idle();
  EXPECT_EQ(sender->map_queue_size(), 0u);
  EXPECT_EQ(sender->awaited_maps(), 1u);
  // The waiter hears the error: the map waits to be merged into the next one.
  auto* waiter = sender->waiter();
  uint32_t wait = 0;
  while (waiter->has_waiting_tasks(&wait)) waiter->execute_task();
  EXPECT_EQ(sender->failed_maps(), 1u);
  EXPECT_TRUE(stats.sent.empty());
  sender->file_sender_clear();
  EXPECT_EQ(sender->failed_maps(), 0u);
}

TEST_F(kid_sync_sender_fixture, PermanentAcknowledgementErrorsEndATransferAtOnce) {
  const struct {
    int32_t code;
    size_t sends;
  } cases[] = {{zknet_not_enough_disk_space, 1}, {zknet_bad_app_params, 1},       {zknet_bad_file_format, 1},
               {zknet_file_to_send_missing, 1},  {zknet_file_to_send_cannot_open, 1}, {zknet_connection_broken, 3},
               {zknet_unexpected_error, 3}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    link->log.clear();
    const std::string name = "f" + std::to_string(n);
    link->ack_script[name] = {c.code, c.code, c.code};
    const size_t before = notes("ER00105");
    sender->add_file(job({{name, "data"}}, false, false, ++n));
    run_until_idle();
    size_t sends = 0;
    for (auto& s : link->log_copy()) sends += s == "async:" + name;
    EXPECT_EQ(sends, c.sends);
    EXPECT_EQ(notes("ER00105"), before + 1);
    EXPECT_EQ(router->spool()->count(), 0u);
  }
}

TEST_F(kid_sync_sender_fixture, AVolumeThatKeepsFailingStopsTheScenarioAfterThirtyTries) {
  ha_test::standing_clock_ct<pausing_clock_c> standing;  // the waits between tries pass at once
  sender->add_file(job({{"vol$$zk-volume", "", false}}));
  run_until_idle();
  EXPECT_EQ(standing.clock.pauses, std::vector<uint32_t>(29, 1000));
  drain();
  ASSERT_EQ(router->executed.size(), 1u);
  EXPECT_EQ(router->executed[0], int32_t(z_cmd::stop));
  EXPECT_EQ(router->spool()->count(), 0u);
}

TEST_F(kid_sync_sender_fixture, AFailedMapIsMergedIntoTheNextMapOfItsFile) {
  put("src/big", std::string(100, 'z'));
  auto* failed = new bd_content_map_c(12, 1, "C:/src/big", false, true);
  failed->add_entry(0, 10);
  failed->new_length = 100;
  link->ack_script["big"] = {zknet_connection_broken};
  sender->add_sync_map(failed, 0, 2, zft_sync_file);
  run_until_idle();
  uint32_t wait = 0;
  while (sender->waiter()->has_waiting_tasks(&wait)) sender->waiter()->execute_task();
  ASSERT_EQ(sender->failed_maps(), 1u);
  // The next job carries a map of the same file, saved in the spool.
  bd_content_map_c next(12, 1, "C:/src/big", false, true);
  next.add_entry(50, 10);
  next.new_length = 100;
  ASSERT_TRUE(next.save_on_disk(host("spool/m_sync_7.dummy").c_str()));
  sync_job_c j(0, false);
  auto* map = new bd_content_map_c(0, 0, "", false, true);
  map->map_file_name() << host("spool/m_sync_7.dummy").c_str();
  auto* b = new bin_diff_sync_event_c("C:/src/big", 1000, regular_mode, map);
  b->size = 100;
  j.add_event(b);
  ASSERT_TRUE(j.to_xml("C:/spool/bd.xml", "C:/src"));
  std::vector<std::pair<int64_t, uint64_t>> ranges;
  link->on_send = [&](z_file_c& f) {
    if (!f.map()) return;
    for (auto* e = f.map()->get_first_entry(); e; e = f.map()->get_next_entry()) ranges.push_back({e->offset, e->length});
  };
  sender->add_file(router->spool()->add_z_file_to_spool(zft_sync_job, "C:/spool/bd.xml", nullptr, 1, 0, 'R', 2));
  run_until_idle();
  EXPECT_EQ(sender->failed_maps(), 0u);
  EXPECT_EQ(ranges, (std::vector<std::pair<int64_t, uint64_t>>{{0, 10}, {50, 10}}));
  // The job's temporary map went with it.
  EXPECT_FALSE(exists(host("spool/m_sync_7.dummy")));
  EXPECT_EQ(router->spool()->count(), 0u);
}

// Blocks the master read once are queued while a job is on its way; the
// next job's map of the same file must not overtake them, or the replica
// would end the file before its blocks arrive.
TEST_F(kid_sync_sender_fixture, AFilesQueuedMemoryMapsLeaveBeforeItsOwnMap) {
  put("src/big", std::string(100, 'z'));
  bd_content_map_c next(12, 1, "C:/src/big", false, true);
  next.add_entry(50, 10);
  next.new_length = 100;
  ASSERT_TRUE(next.save_on_disk(host("spool/m_sync_8.dummy").c_str()));
  sync_job_c j(0, false);
  auto* map = new bd_content_map_c(0, 0, "", false, true);
  map->map_file_name() << host("spool/m_sync_8.dummy").c_str();
  auto* b = new bin_diff_sync_event_c("C:/src/big", 1000, regular_mode, map);
  b->size = 10;
  j.add_event(b);
  ASSERT_TRUE(j.to_xml("C:/spool/bd.xml", "C:/src"));

  std::vector<std::string> order;
  link->on_send = [&](z_file_c& f) {
    if (!f.map()) {
      const std::string name = f.file() ? f.file()->name() : "";
      if (name.size() > 2 && name.compare(name.size() - 2, 2, "/a") == 0) {
        // The master's comparison hands out a memory map meanwhile.
        auto* memory = new bd_memory_cmap_c(12, 1, "C:/src/big", 16, false, true);
        std::memset(memory->next_slot(), 'm', 10);
        memory->push2(0, 10);
        memory->new_length = 100;
        sender->add_sync_map(memory, 0, 2, zft_sync_file);
      }
      return;
    }
    order.push_back(dynamic_cast<bd_memory_cmap_c*>(f.map()) ? "memory" : "file map");
  };
  // The clock stands still: the memory map's acknowledgement, awaited on the
  // pool, wakes the sender.
  ha_test::standing_clock_c standing;
  const int64_t start = standing.clock.mono_ms();
  rep_router_c::add_executor(rep_router_c::send_file_pool, sender->waiter());
  sender->add_file(job({{"a", "alpha"}}, false, false, 1));
  sender->add_file(router->spool()->add_z_file_to_spool(zft_sync_job, "C:/spool/bd.xml", nullptr, 1, 0, 'R', 2));
  std::atomic<bool> idle{false};
  std::thread steps([&] {
    run_sender_until_idle();
    idle = true;
  });
  const bool woken = ha_test::wait_for([&] { return idle.load(); }, std::chrono::seconds(20));
  // Else the sender still waits on the clock: a long move lets it go.
  while (!idle.load()) standing.clock.advance(60'000);
  steps.join();
  ASSERT_TRUE(ha_test::wait_for([&] { return sender->awaited_maps() == 0u; }));
  rep_router_c::remove_executor(rep_router_c::send_file_pool, sender->waiter());
  EXPECT_TRUE(woken);
  EXPECT_EQ(standing.clock.mono_ms(), start);
  run_until_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"memory", "file map"}));
  EXPECT_EQ(sender->map_queue_size(), 0u);
  EXPECT_EQ(router->spool()->count(), 0u);
}

// A copy on the replica longer than the master's file gets a map without
// ranges: it still travels, carrying the length the replica cuts to.
TEST_F(kid_sync_sender_fixture, AMapWithoutRangesStillTravelsWithTheFileLength) {
  put("src/cut", std::string(100, 'c'));
  sync_job_c j(0, false);
  bd_content_map_c saved(12, 1, "C:/src/cut", false, true);
  saved.new_length = 100;
  ASSERT_TRUE(saved.save_on_disk(host("spool/bl_sync_3.map").c_str()));
  auto* map = new bd_content_map_c(0, 0, "", false, true);
  map->map_file_name() << host("spool/bl_sync_3.map").c_str();
  auto* b = new bin_diff_sync_event_c("C:/src/cut", 1000, regular_mode, map);
  b->size = 0;
  j.add_event(b);
  ASSERT_TRUE(j.to_xml("C:/spool/cut.xml", "C:/src"));
  long long announced = -1;
  link->on_send = [&](z_file_c& f) {
    if (f.type() == zft_sync_file && f.data()) f.data()->get_generic_value("FileSize", announced);
  };
  sender->add_file(router->spool()->add_z_file_to_spool(zft_sync_job, "C:/spool/cut.xml", nullptr, 1, 0, 'R', 2));
  run_until_idle();
  EXPECT_EQ(announced, 100);
  EXPECT_EQ(stats.sent, (std::vector<std::string>{"cut"}));
  EXPECT_EQ(notes("ER00105"), 0u);
  EXPECT_EQ(event_summary(*received_job()), (std::vector<std::string>{"5:cut"}));
  EXPECT_EQ(router->spool()->count(), 0u);
}

// A stream's differing ranges are read from the stream's data file in its
// owner's store, found from the event's name beneath the root, whatever
// read path the saved map names; the transfer says what owns the stream.
TEST_F(kid_sync_sender_fixture, AStreamsMapReadsTheStreamsDataFileBeneathTheRoot) {
  put("src/f.txt", "owner");
  put("secret.txt", "not the sender's to read");
  std::string data;
  ASSERT_TRUE(plat::named_stream_path(host("src/f.txt"), "s1", true, &data));
  std::ofstream(data, std::ios::binary) << std::string(100, 's');
  sync_job_c j(0, false);
  bd_content_map_c saved(12, 1, "C:/src/f.txt:s1:$DATA", false, true);
  saved.add_entry(20, 10);
  saved.new_length = 100;
  saved.read_path = host("secret.txt");
  ASSERT_TRUE(saved.save_on_disk(host("spool/bl_sync_4.map").c_str()));
  auto* map = new bd_content_map_c(0, 0, "", false, true);
  map->map_file_name() << host("spool/bl_sync_4.map").c_str();
  auto* b = new bin_diff_sync_event_c("f.txt:s1:$DATA", 1000, regular_mode, map);
  b->size = 10;
  j.add_event(b);
  ASSERT_TRUE(j.to_xml("C:/spool/stream.xml", "C:/src"));
  bool stream = false, dir = true;
  std::string read;
  link->on_send = [&](z_file_c& f) {
    if (f.type() != zft_sync_file || !f.data()) return;
    f.data()->get_generic_value("stream_file", stream);
    f.data()->get_generic_value("stream_dir_vs_file", dir);
    if (auto* m = dynamic_cast<bd_content_map_c*>(f.map())) read = m->read_path;
  };
  sender->add_file(router->spool()->add_z_file_to_spool(zft_sync_job, "C:/spool/stream.xml", nullptr, 1, 0, 'R', 2));
  run_until_idle();
  EXPECT_TRUE(stream);
  EXPECT_FALSE(dir);
  EXPECT_EQ(read, data);
  EXPECT_EQ(event_summary(*received_job()), (std::vector<std::string>{"5:f.txt:s1:$DATA"}));
}

// The maps a synchroniser or the preparation saved for a job's binary-difference
// events leave the spool with their job; a map named outside the spool stays.
TEST_F(kid_sync_sender_fixture, TheSavedMapsOfADeliveredJobLeaveTheSpool) {
  put("src/big", std::string(100, 'z'));
  struct case_s {
    std::string map;
    bool removed;
  };
  const std::vector<case_s> cases = {{host("spool/bl_sync_5.map"), true},
                                     {host("spool/bl_sync_6.volume_map"), true},
                                     {host("spool/file_sync_7.sparse_map"), true},
                                     {host("spool/m_sync_7654321.dummy"), true},
                                     {host("src/bl_sync_9.map"), false},
                                     {host("src/m_sync_1234567.dummy"), false},
                                     {host("spool/../src/m_sync_1234567.dummy"), false},
                                     {host("spool/other_8.map"), false}};
  sync_job_c j(0, false);
  for (const case_s& c : cases) {
    bd_content_map_c saved(12, 1, "C:/src/big", false, true);
    saved.add_entry(0, 10);
    saved.new_length = 100;
    if (!exists(c.map)) {
      ASSERT_TRUE(saved.save_on_disk(c.map.c_str()));
    }
    auto* map = new bd_content_map_c(0, 0, "", false, true);
    map->map_file_name() << c.map.c_str();
    auto* b = new bin_diff_sync_event_c("C:/src/big", 1000, regular_mode, map);
    b->size = 10;
    j.add_event(b);
  }
  ASSERT_TRUE(j.to_xml("C:/spool/maps.xml", "C:/src"));
  sender->add_file(router->spool()->add_z_file_to_spool(zft_sync_job, "C:/spool/maps.xml", nullptr, 1, 0, 'R', 2));
  run_until_idle();
  EXPECT_EQ(link->contents[zft_sync_job].size(), 1u);
  for (const case_s& c : cases) EXPECT_EQ(exists(c.map), !c.removed) << c.map;
  EXPECT_EQ(router->spool()->count(), 0u);
}

namespace {

// A host whose opens beneath a directory fail for one name (ENOSYS: a kernel
// without the call, as under valgrind).
class one_name_unopenable_fs_c : public plat::fault_fs_c {
 public:
  int open_beneath(int dirfd, const char* rel, int flags, unsigned mode) override {
    if (std::string(rel) == "b") {
      errno = ENOSYS;
      return -1;
    }
    return plat::fault_fs_c::open_beneath(dirfd, rel, flags, mode);
  }
};

}  // namespace

// A file the sender cannot read leaves the kid without it: the user is told,
// and the kid is out of step, or the synchronisation would end as if whole.
TEST_F(kid_sync_sender_fixture, AFileThatCannotBeReadLeavesTheKidOutOfStep) {
  one_name_unopenable_fs_c fs;
  plat::fs_scope_c installed(fs);
  sender->add_file(job({{"a", "alpha"}, {"b", "bravo"}}, true, true, 1));
  run_until_idle();
  ASSERT_EQ(link->contents[zft_sync_job_data].size(), 1u);
  EXPECT_EQ(link->contents[zft_sync_job_data][0].find("bravo"), std::string::npos);
  EXPECT_EQ(notes("ER00157"), 1u);
  EXPECT_EQ(notes("WR00404"), 1u);
  EXPECT_TRUE(router->is_out_of_step(2));
}

TEST_F(kid_sync_sender_fixture, NamesOutsideTheRootAreNeverRead) {
  put("secret", "never");
  sync_job_c j(0, false);
  for (const char* name : {"../secret", "sub/../../secret"}) {
    auto* e = new file_update_sync_event_c(name, 1000, regular_mode, false);
    e->size = 5;
    j.add_event(e);
  }
  ASSERT_TRUE(j.to_xml("C:/spool/bad_names.xml", nullptr));
  sender->add_file(router->spool()->add_z_file_to_spool(zft_sync_job, "C:/spool/bad_names.xml", nullptr, 1, 0, 'R', 2));
  run_until_idle();
  EXPECT_TRUE(link->contents[zft_sync_file].empty());
  EXPECT_EQ(notes("ER00157"), 2u);
  EXPECT_TRUE(router->is_out_of_step(2));
  EXPECT_EQ(router->spool()->count(), 0u);
}

TEST_F(kid_sync_sender_fixture, TheTransportStreamsAnAggregatedFileToItsEnd) {
  // Two files, the second over three reads of the transport, and a vanished
  // one: the stream is produced while read, with no size known and no seek.
  const uint64_t chunk = sync_job_max_size_for_aggregation();
  put("src/one", "first");
  put("src/two", std::string(3 * chunk + 5, 't'));
  sync_job_c j(0, true);
  for (const char* name : {"one", "gone", "two"}) {
    auto* e = new file_update_sync_event_c(name, 1000, regular_mode, false);
    e->size = 1;
    j.add_event(e);
  }
  std::vector<std::unique_ptr<sync_file_send_info_s>> failed;
  aggregated_sync_file_c data(sender.get(), &j, &failed);
  ASSERT_TRUE(data.open("SyncJobData", "r"));
  regular_packets_maker_creator2_c creator(&data, false);
  const uint64_t packet = 40000;
  std::unique_ptr<base_packets_maker_c> maker(creator.create_packets_maker(packet));
  ASSERT_TRUE(maker);
  std::string stream;
  std::vector<char> buffer(packet);
  for (bool last = false; !last;) {
    uint64_t length = packet, consumed = 0;
    uint32_t count = 0;
    ASSERT_TRUE(maker->get_next_packet(buffer.data(), &length, &last, &count, &consumed));
    stream.append(buffer.data(), length);
  }
  EXPECT_EQ(stream.size(), (8 + 5 + 8) + (3 * (8 + chunk) + 8 + 5 + 8));
  EXPECT_EQ(data.files_serialised(), 2u);
  EXPECT_EQ(event_summary(j), (std::vector<std::string>{"4:one", "4:two"}));
  EXPECT_TRUE(failed.empty());  // "gone" was not a new file: it only leaves the job
  EXPECT_FALSE(data.seek(0));
}

// Files the page cache no longer holds are asked of the disk at once, and each
// is then read through the descriptor that asked: every file gets its own
// bytes (one the walk found empty too), a vanished one still ends as a
// "Cancel File", and no descriptor is left open.
TEST_F(kid_sync_sender_fixture, FilesReadFromTheDiskKeepTheirBytesAndLeaveNoDescriptorOpen) {
  auto open_descriptors = [] {
    return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
  };
  std::vector<file_s> files;
  for (int i = 0; i < 24; ++i)
    files.push_back({"d" + std::to_string(i % 3) + "/f" + std::to_string(i), std::string(100 + i, char('a' + i))});
  files.insert(files.begin() + 5, {"gone", "never", false, true});
  files.insert(files.begin() + 9, {"empty", ""});
  for (int i = 0; i < 3; ++i) plat::make_dirs(host("src/d" + std::to_string(i)));
  z_spool_file_c* first = job({{"warm", "w"}}, true, false, 1);
  z_spool_file_c* cold = job(files, true, true, 2);
  // Empty at the walk, written since: its read opens it by name.
  files[9].content = "written since";
  put("src/empty", files[9].content);
  for (const file_s& f : files) {
    if (!f.exists) continue;
    const int fd = ::open(host("src/" + f.name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << f.name;
    ::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // Asked without a read, which would bring the page back.
    bool cached = false;
    if (void* map = ::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0); map != MAP_FAILED) {
      unsigned char resident = 0;
      cached = ::mincore(map, 1, &resident) != 0 || (resident & 1);
      ::munmap(map, 1);
    }
    ::close(fd);
    if (cached && f.name == files.front().name) GTEST_SKIP() << "the page cache keeps what it is told to drop";
  }
  const size_t before = open_descriptors();
  thread_pool_task_executor_c* r = sender->job_reader();
  int read = 0;
  link->on_send = [&](z_file_c&) {
    uint32_t wait = 0;
    for (; r->has_waiting_tasks(&wait); ++read) r->execute_task();
  };
  sender->add_file(first);
  sender->add_file(cold);
  run_until_idle();
  EXPECT_GT(read, 0);
  EXPECT_EQ(open_descriptors(), before);
  ASSERT_EQ(link->contents[zft_sync_job_data].size(), 2u);
  const std::string data = link->contents[zft_sync_job_data][1];
  auto j = received_job();
  EXPECT_EQ(j->events().size(), files.size());
  EXPECT_EQ(event_summary(*j).back(), "6:gone");
  for (int i = 0; i < 3; ++i) plat::make_dirs(host("dst/d" + std::to_string(i)));
  EXPECT_EQ(rebuild(*j, data), int64_t(data.size()));
  for (const file_s& f : files)
    if (f.exists) EXPECT_EQ(content("dst/" + f.name), f.content) << f.name;
  EXPECT_EQ(router->spool()->count(), 0u);
}

namespace {

class parallel_sync_fixture : public kid_sync_sender_fixture {
 protected:
  std::string master_dirs() override { return root_dir("C:/src") + root_dir("C:/src2"); }
  void configure(cfg_file_c& c) override {
    c.add_value("UseParallelSync", "True");
    c.add_value("ParallelSyncAllRootDirs", "True");
    c.add_value("MaxParallelSyncSendingTask", "1");
    c.add_value("MemManBufferLength", "4096");
    c.add_value("MemManNumberOfBuffers", "8");
  }
  std::vector<std::string> temporary_maps() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(host("spool"))) {
      const std::string n = e.path().filename().string();
      if (n.rfind("m_sync_", 0) == 0) out.push_back(n);
    }
    return out;
  }
};

class same_volume_fixture : public kid_sync_sender_fixture {
 protected:
  std::string master_dirs() override { return root_dir("C:/src") + root_dir("c:/src2"); }
  void configure(cfg_file_c& c) override { c.add_value("UseParallelSync", "True"); }
};

class other_volume_fixture : public same_volume_fixture {
 protected:
  std::string master_dirs() override { return root_dir("C:/src") + root_dir("D:/src2"); }
};

class five_attempts_fixture : public kid_sync_sender_fixture {
 protected:
  void configure(cfg_file_c& c) override { c.add_value("NumberSyncFileSendAttemp", "5"); }
};

}  // namespace

TEST_F(five_attempts_fixture, TheAttemptsAreReadOnceAndSharedByEverySender) {
  kid_sync_file_sender_c second(link.get(), &stats, 3, conf.get(), host("spool"), "h3", 12, 1);
  cfg->add_value("NumberSyncFileSendAttemp", "9");  // read already: no effect
  EXPECT_EQ(kid_sync_file_sender_c::send_attempts(), 5u);
  link->ack_script["a"] = std::vector<int32_t>(9, zknet_connection_broken);
  sender->add_file(job({{"a", "alpha"}}));
  run_until_idle();
  size_t sends = 0;
  for (auto& s : link->log_copy()) sends += s == "async:a";
  EXPECT_EQ(sends, 5u);
  EXPECT_EQ(router->spool()->count(), 0u);
}

TEST_F(same_volume_fixture, RootsOnOneVolumeAreNotPreparedInParallel) {
  EXPECT_FALSE(sender->parallel());
  sender->add_file(job({{"a", "alpha"}}));
  EXPECT_EQ(sender->queued(), 1u);
  sender->file_sender_clear();
  EXPECT_EQ(router->spool()->count(), 0u);
}

TEST_F(other_volume_fixture, RootsOnTwoVolumesArePreparedInParallel) { EXPECT_TRUE(sender->parallel()); }

TEST_F(parallel_sync_fixture, OneTaskPerVolumeMarkTheRestWaitingAndEveryJobPreparedOnce) {
  ASSERT_TRUE(sender->parallel());
  std::string big(10000, 'q');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('A' + i % 23);
  // Unreachable kid: the tasks hold their jobs, so their places can be seen.
  link->connected = false;
  sender->add_file(job({{"a", big}, {"b", "bee"}}, false, false, 1, "V1"));
  sender->add_file(job({{"c", "sea"}}, false, false, 2, "V1"));
  sender->add_file(job({{"d", "dee"}}, false, true, 3, "V2"));
  sender->add_file(job({{"e", "eee"}}, true, true, 4));
  EXPECT_EQ(sender->preprocessor()->running(), 1u);
  EXPECT_EQ(sender->preprocessor()->waiting(), 2u);
  EXPECT_EQ(sender->queued(), 0u);
  link->connected = true;
  ASSERT_TRUE(ha_test::wait_for([&] { return sender->queued() == 4u; }));
  ASSERT_TRUE(ha_test::wait_for([&] { return sender->preprocessor()->running() == 0u; }));
  EXPECT_EQ(sender->preprocessor()->waiting(), 0u);
  // The maps of a file wait as one entry; a, b, c and d.
  EXPECT_EQ(sender->map_queue_size(), 4u);
  EXPECT_EQ(temporary_maps().size(), 4u);

  rep_router_c::add_executor(rep_router_c::send_file_pool, sender->waiter());
  run_until_idle();
  ASSERT_TRUE(ha_test::wait_for([&] { return sender->awaited_maps() == 0u; }));
  rep_router_c::remove_executor(rep_router_c::send_file_pool, sender->waiter());

  EXPECT_EQ(link->names[zft_sync_job],
            (std::vector<std::string>{"job_1.xml", "job_2.xml", "job_3.xml", "job_4.xml"}));
  auto first = std::make_unique<sync_job_c>(uint64_t(-1), false);
  ASSERT_TRUE(first->from_xml_text(link->contents[zft_sync_job][0].c_str(), "kid"));
  EXPECT_EQ(event_summary(*first), (std::vector<std::string>{"0:sub", "5:a", "5:b"}));
  // A file's update became its block difference with the same time.
  for (auto* e : first->events())
    if (auto* b = dynamic_cast<bin_diff_sync_event_c*>(e)) EXPECT_EQ(b->mtime_ns, 4242u) << b->file_name;

  // The aggregated job came back unchanged and went as data.
  auto last = received_job();
  EXPECT_TRUE(last->aggregate);
  EXPECT_EQ(event_summary(*last), (std::vector<std::string>{"4:e"}));
  EXPECT_EQ(link->contents[zft_sync_job_data].size(), 1u);
  EXPECT_EQ(stats.last_jobs.size(), 2u);
  EXPECT_TRUE(temporary_maps().empty());
  EXPECT_EQ(router->spool()->count(), 0u);
}

TEST_F(parallel_sync_fixture, ClearingAbortsThePreparationAndReleasesItsJobs) {
  link->connected = false;
  sender->add_file(job({{"a", "alpha"}}, false, false, 1, "V1"));
  sender->add_file(job({{"b", "bravo"}}, false, false, 2, "V2"));
  EXPECT_EQ(router->spool()->count(), 2u);
  sender->file_sender_clear();
  EXPECT_EQ(sender->preprocessor()->running(), 0u);
  EXPECT_EQ(sender->preprocessor()->waiting(), 0u);
  EXPECT_EQ(router->spool()->count(), 0u);
  EXPECT_TRUE(temporary_maps().empty());
}

TEST_F(parallel_sync_fixture, ClearingAPreparedJobRemovesItsTemporaryMaps) {
  sender->add_file(job({{"a", "alpha"}, {"b", "bravo"}}, false, false, 1, "V1"));
  ASSERT_TRUE(ha_test::wait_for([&] { return sender->queued() == 1u && sender->preprocessor()->running() == 0u; }));
  EXPECT_EQ(temporary_maps().size(), 2u);
  sender->file_sender_clear();
  EXPECT_TRUE(temporary_maps().empty());
  EXPECT_EQ(router->spool()->count(), 0u);
}

// A stream's data is read from the stream store of its owner (a file, a
// directory or the root itself), never from a file beside the owner.
class kid_sync_stream_source : public host_root_fixture {};

TEST_F(kid_sync_stream_source, AStreamIsReadFromTheStoreOfItsOwner) {
  std::filesystem::create_directories(host("data/dir"));
  put("data/f.txt", "main");
  struct case_s {
    const char* path;
    std::string owner;
    bool is_dir;
  };
  const std::vector<case_s> cases = {
      {"f.txt:s1:$DATA", host("data/f.txt"), false},
      {"dir:s2:$DATA", host("data/dir"), true},
      {":s3:$DATA", host("data"), true},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.path);
    std::string want;
    const std::string stream = std::string(c.path).substr(std::string(c.path).find(':') + 1, 2);
    ASSERT_TRUE(plat::named_stream_path(c.owner, stream, true, &want));
    std::string got;
    bool is_dir = !c.is_dir;
    EXPECT_TRUE(kid_sync_file_sender_c::stream_data_path("C:/data", c.path, &got, &is_dir));
    EXPECT_EQ(got, want);
    EXPECT_EQ(is_dir, c.is_dir);
  }
  // No such stream, no such owner, no stream at all.
  std::string got;
  bool is_dir = false;
  EXPECT_FALSE(kid_sync_file_sender_c::stream_data_path("C:/data", "f.txt:none:$DATA", &got, &is_dir));
  EXPECT_FALSE(kid_sync_file_sender_c::stream_data_path("C:/data", "gone.txt:s1:$DATA", &got, &is_dir));
  EXPECT_FALSE(kid_sync_file_sender_c::stream_data_path("C:/data", "f.txt", &got, &is_dir));
  // An owner reached through a link placed in the root is not taken.
  std::filesystem::create_directories(host("elsewhere"));
  put("elsewhere/f.txt", "not the root's");
  ASSERT_TRUE(plat::named_stream_path(host("elsewhere/f.txt"), "s1", true, &got));
  ASSERT_EQ(::symlink(host("elsewhere").c_str(), host("data/lnk").c_str()), 0);
  EXPECT_FALSE(kid_sync_file_sender_c::stream_data_path("C:/data", "lnk/f.txt:s1:$DATA", &got, &is_dir));
}
