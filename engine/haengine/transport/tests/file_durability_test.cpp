// A received file is on disk (its data, then its directory entry) before its
// acknowledgement leaves: the sender drops its copy on that acknowledgement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_transfer_helpers.h"
#include "platform/fault_fs.h"

namespace {

// What the sync seam saw; it may hold the data sync until released, and fail
// either sync.
struct sync_probe_s {
  std::mutex m;
  std::vector<std::string> calls;
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  std::atomic<bool> fail_data{false};
  std::atomic<bool> fail_dir{false};
  std::atomic<bool> fail_first_data{false};  // the next data sync only
  std::atomic<bool> fail_rename{false};

  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(m);
    return calls;
  }
};

// The file-system seam the receiver syncs through, reporting to its probe.
class probe_fs_c : public plat::fault_fs_c {
 public:
  explicit probe_fs_c(sync_probe_s& p) : _p(p) {}
  int sync(int fd, bool data_only) override { return probe(false, [&] { return fault_fs_c::sync(fd, data_only); }); }
  int sync_dir(int fd) override { return probe(true, [&] { return fault_fs_c::sync_dir(fd); }); }
  int rename_durable(int from_dir, const char* from, int to_dir, const char* to) override {
    int rc = -1;
    if (_p.fail_rename)
      errno = EIO;
    else
      rc = fault_fs_c::rename_durable(from_dir, from, to_dir, to);
    std::lock_guard<std::mutex> l(_p.m);
    _p.calls.emplace_back("rename");
    return rc;
  }

 private:
  template <class F>
  int probe(bool directory, F&& sync) {
    if (!directory && _p.hold) {
      _p.held = true;
      ha_test::wait_for([&] { return !_p.hold.load(); });
    }
    const bool fail =
        directory ? _p.fail_dir.load() : _p.fail_data.load() || _p.fail_first_data.exchange(false);
    int rc = -1;
    if (fail)
      errno = EIO;
    else
      rc = sync();
    std::lock_guard<std::mutex> l(_p.m);
    _p.calls.emplace_back(directory ? "dir" : "data");
    return rc;
  }
  sync_probe_s& _p;
};

class durability_test : public xfer_fixture {
 protected:
  enum mode_t { async_ack, sync_ack, sync_reply };
  static const char* name_of(mode_t m) {
    return m == async_ack ? "asynchronous" : m == sync_ack ? "synchronous" : "with a reply";
  }

  // Sends src as `name` from a to b in the given mode on a thread of its own;
  // the result is the sender's view of the acknowledgement.
  struct send_s {
    std::thread t;
    std::atomic<bool> done{false};
    int32_t result = -1;
    ~send_s() {
      if (t.joinable()) t.join();
    }
  };
  void start_send(send_s& s, xfer_pair_s& p, mode_t mode, const std::string& name) {
    s.t = std::thread([&s, &p, mode, name, this] {
      send_file_data_c file;
      describe(file, name);
      regular_packets_maker_creator1_c creator(path("src").c_str(), true, 0, false);
      if (mode == async_ack) {
        s.result = p.a->send_file_asynch(&creator, &file);
        if (s.result == zknet_ok) {
          int32_t r = -1;
          ha_test::wait_for([&] { return p.a->check_file_asynch_ack(file.last_h_id, r) != 1; });
          s.result = r;
        }
      } else {
        base_serial_data_c reply;
        s.result = p.a->send_file_synch(&creator, &file, mode == sync_reply ? &reply : nullptr);
      }
      s.done = true;
    });
  }

  // A pair whose a sends the file "src" (written with bytes) as "j" into b's "in".
  struct one_file_s {
    one_file_s(durability_test& t, const std::string& bytes) : src(t.path("src")) {
      put_file(src, bytes);
      p.b->destination = t.path("in");
      describe(file, "j");
    }
    std::string src;
    xfer_pair_s p{4096};
    send_file_data_c file;
    regular_packets_maker_creator1_c creator{src.c_str(), true, 0, false};
  };

  sync_probe_s sync;
  probe_fs_c fs{sync};
};

// While the data sync runs, the sender has no acknowledgement and the receiver
// has not been handed the file; the directory follows the data, then the
// acknowledgement. The same in every mode of acknowledgement.
TEST_F(durability_test, the_acknowledgement_leaves_only_after_the_file_and_its_directory_are_synced) {
  plat::fs_scope_c scope(fs);
  put_file(path("src"), noise(200000));
  for (mode_t mode : {async_ack, sync_ack, sync_reply}) {
    SCOPED_TRACE(name_of(mode));
    {
      std::lock_guard<std::mutex> l(sync.m);
      sync.calls.clear();
    }
    sync.held = false;
    sync.hold = true;
    xfer_pair_s p(4096);
    p.b->destination = path(std::string("in_") + name_of(mode)[0]);
    send_s s;
    start_send(s, p, mode, "j");
    ASSERT_TRUE(ha_test::wait_for([&] { return sync.held.load(); }));
    EXPECT_FALSE(s.done.load());
    EXPECT_EQ(p.b->files_seen(), 0u);
    sync.hold = false;
    s.t.join();
    EXPECT_EQ(s.result, zknet_ok);
    EXPECT_EQ(sync.seen(), (std::vector<std::string>{"data", "dir"}));
    ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
    EXPECT_EQ(md5_of_file(p.b->destination), md5_of_file(path("src")));
  }
}

// A file its receiver makes durable itself later (synchronisation data, one
// flush per root) is acknowledged and handed on without a sync of its own.
TEST_F(durability_test, a_file_made_durable_later_by_its_receiver_is_acknowledged_without_a_sync) {
  plat::fs_scope_c scope(fs);
  put_file(path("src"), noise(120000, 5));
  for (mode_t mode : {async_ack, sync_ack, sync_reply}) {
    SCOPED_TRACE(name_of(mode));
    xfer_pair_s p(4096);
    p.b->durable_later = true;
    p.b->destination = path(std::string("later_") + name_of(mode)[0]);
    send_s s;
    start_send(s, p, mode, "j");
    s.t.join();
    EXPECT_EQ(s.result, zknet_ok);
    ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
    EXPECT_EQ(md5_of_file(p.b->destination), md5_of_file(path("src")));
  }
  EXPECT_TRUE(sync.seen().empty());
}

// A file whose data or directory cannot be synced is refused: the sender gets
// an error acknowledgement (10) and keeps its copy, the receiver is never
// handed the file; sent again once the sync works, it is taken.
TEST_F(durability_test, a_failed_sync_refuses_the_file_and_a_resend_is_taken_once_the_sync_works) {
  plat::fs_scope_c scope(fs);
  put_file(path("src"), noise(50000, 3));
  struct row_s {
    const char* what;
    bool data;
    bool dir;
  } rows[] = {{"data sync fails", true, false}, {"directory sync fails", false, true}};
  for (const row_s& r : rows) {
    for (mode_t mode : {async_ack, sync_ack, sync_reply}) {
      SCOPED_TRACE(std::string(r.what) + ", " + name_of(mode));
      sync.fail_data = r.data;
      sync.fail_dir = r.dir;
      xfer_pair_s p(4096);
      p.b->destination = path("in");
      {
        send_s s;
        start_send(s, p, mode, "j");
        s.t.join();
        EXPECT_EQ(s.result, zknet_cannot_write_dest_file);
      }
      EXPECT_EQ(p.b->files_seen(), 0u);
      EXPECT_EQ(p.b->errors_seen(), std::vector<int32_t>{zknet_cannot_write_dest_file});
      EXPECT_EQ(p.b->last_system_error(), static_cast<uint32_t>(EIO));

      sync.fail_data = false;
      sync.fail_dir = false;
      {
        send_s s;
        start_send(s, p, mode, "j");
        s.t.join();
        EXPECT_EQ(s.result, zknet_ok);
      }
      ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
      EXPECT_EQ(md5_of_file(path("in")), md5_of_file(path("src")));
    }
  }
}

// The sender keeps a file's transfer id and asks about it when it sends the
// file again (as a kid's sender does after an error acknowledgement or a lost
// one). A refused file is not "here already": it comes whole again and is
// taken. A file that was taken is not sent again, and the asynchronous
// sender finds its acknowledgement answered instead of lost (23).
TEST_F(durability_test, a_resend_under_the_same_transfer_id_brings_a_refused_file_and_skips_a_taken_one) {
  plat::fs_scope_c scope(fs);
  one_file_s one(*this, noise(50000, 5));
  xfer_pair_s& p = one.p;
  send_file_data_c& file = one.file;
  auto send_and_wait = [&] {
    int32_t rc = p.a->send_file_asynch(&one.creator, &file);
    if (rc != zknet_ok) return rc;
    int32_t result = -1;
    rc = p.a->wait_for_file_asynch_ack(file.last_h_id, result, nullptr);
    return rc != zknet_ok ? rc : result;
  };
  sync.fail_data = true;
  EXPECT_EQ(send_and_wait(), zknet_cannot_write_dest_file);
  EXPECT_EQ(p.b->files_seen(), 0u);
  const uint32_t first = file.last_h_id;
  ASSERT_NE(first, 0u);

  sync.fail_data = false;
  EXPECT_EQ(send_and_wait(), zknet_ok);
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
  EXPECT_EQ(md5_of_file(path("in")), md5_of_file(path("src")));
  EXPECT_NE(file.last_h_id, first);

  // Its acknowledgement taken (or lost on the way): sent again, it is found whole.
  const uint32_t taken = file.last_h_id;
  EXPECT_EQ(send_and_wait(), zknet_ok);
  EXPECT_EQ(file.last_h_id, taken);
  int32_t result = -1;
  EXPECT_EQ(p.a->check_file_asynch_ack(taken, result), 23);  // answered once, then gone
  EXPECT_EQ(p.b->files_seen(), 1u);
}

// A receiver reads the next file while the last one syncs: the second file
// is written whole while the first's sync is held, yet neither is
// acknowledged or handed on before it is durable; then both are, in order.
// A first file whose sync fails is refused while the second is taken. The
// same over TLS, whose reads look without waiting too.
TEST_F(durability_test, the_next_file_is_received_while_the_last_syncs_and_each_is_answered_once_durable) {
  plat::fs_scope_c scope(fs);
  const std::string one = noise(150000, 11), two = noise(90000, 12);
  put_file(path("src1"), one);
  put_file(path("src2"), two);
  const struct {
    bool tls, first_fails;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    const bool tls = c.tls, first_fails = c.first_fails;
    SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + (first_fails ? "the first sync fails" : "both syncs work"));
    // The host's TLS keys, made with the first pair, are synced before the count starts.
    xfer_pair_s p(4096, true, 1, tls);
    {
      std::lock_guard<std::mutex> l(sync.m);
      sync.calls.clear();
    }
    const std::string run = std::string(tls ? "t" : "p") + (first_fails ? "f_" : "_");
    const std::string in1 = path(run + "in1"), in2 = path(run + "in2");
    p.b->destination_of = [&](const std::string& d) { return d.find("j2") != std::string::npos ? in2 : in1; };
    send_file_data_c f1, f2;
    describe(f1, "j1");
    describe(f2, "j2");
    regular_packets_maker_creator1_c c1(path("src1").c_str(), true, 0, false);
    regular_packets_maker_creator1_c c2(path("src2").c_str(), true, 0, false);
    sync.held = false;
    sync.hold = true;
    sync.fail_first_data = first_fails;
    ASSERT_EQ(p.a->send_file_asynch(&c1, &f1), zknet_ok);
    ASSERT_TRUE(ha_test::wait_for([&] { return sync.held.load(); }));
    ASSERT_EQ(p.a->send_file_asynch(&c2, &f2), zknet_ok);
    EXPECT_TRUE(ha_test::wait_for([&] { return file_text(in2) == two; }));
    int32_t r1 = -1, r2 = -1;
    EXPECT_EQ(p.a->check_file_asynch_ack(f1.last_h_id, r1), 1);
    EXPECT_EQ(p.a->check_file_asynch_ack(f2.last_h_id, r2), 1);
    EXPECT_EQ(p.b->files_seen(), 0u);
    sync.hold = false;
    ASSERT_TRUE(ha_test::wait_for([&] { return p.a->check_file_asynch_ack(f2.last_h_id, r2) != 1; }));
    ASSERT_TRUE(ha_test::wait_for([&] { return p.a->check_file_asynch_ack(f1.last_h_id, r1) != 1; }));
    EXPECT_EQ(r1, first_fails ? zknet_cannot_write_dest_file : zknet_ok);
    EXPECT_EQ(r2, zknet_ok);
    ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == (first_fails ? 1u : 2u); }));
    std::lock_guard<std::mutex> l(p.b->m);
    EXPECT_EQ(p.b->files.back().name, in2);
    if (!first_fails) {
      EXPECT_EQ(p.b->files.front().name, in1);
    }
    const std::vector<int32_t> errors =
        first_fails ? std::vector<int32_t>{zknet_cannot_write_dest_file} : std::vector<int32_t>{};
    EXPECT_EQ(p.b->errors, errors);
    // A failed data sync has no directory sync after it.
    const std::vector<std::string> steps = first_fails ? std::vector<std::string>{"data", "data", "dir"}
                                                       : std::vector<std::string>{"data", "dir", "data", "dir"};
    EXPECT_EQ(sync.seen(), steps);
  }
}

// A command that follows a file still syncing reaches its receiver after the
// file was handed on: commands may speak of the files before them.
TEST_F(durability_test, a_command_after_a_file_still_syncing_arrives_after_the_file) {
  plat::fs_scope_c scope(fs);
  one_file_s one(*this, noise(60000, 13));
  xfer_pair_s& p = one.p;
  sync.held = false;
  sync.hold = true;
  ASSERT_EQ(p.a->send_file_asynch(&one.creator, &one.file), zknet_ok);
  ASSERT_TRUE(ha_test::wait_for([&] { return sync.held.load(); }));
  base_serial_data_c data(reinterpret_cast<const unsigned char*>("x"), 1);
  uint32_t h_id = 0;
  ASSERT_EQ(p.a->send_command_asynch(7, &data, h_id), zknet_ok);
  sync.hold = false;
  ASSERT_TRUE(ha_test::wait_for([&] {
    std::lock_guard<std::mutex> l(p.b->m);
    return !p.b->commands.empty();
  }));
  std::lock_guard<std::mutex> l(p.b->m);
  EXPECT_EQ(p.b->commands, std::vector<size_t>{1});
}

// A file with a final name is written under its own name beside it and takes
// the final name only whole and with its data synced (the rename syncs the
// directory), before its acknowledgement; the receiver is handed the final
// name. The same for a receiver that syncs in line and one that reads on
// while a file syncs.
TEST_F(durability_test, a_file_takes_its_final_name_only_whole_and_synced) {
  plat::fs_scope_c scope(fs);
  const std::string bytes = noise(120000, 21);
  put_file(path("src"), bytes);
  for (bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread ? "receiving on its own thread" : "pooled receiving");
    {
      std::lock_guard<std::mutex> l(sync.m);
      sync.calls.clear();
    }
    const std::string final_name = path(own_thread ? "in/own" : "in/pooled");
    xfer_pair_s p(4096, own_thread);
    p.b->destination = final_name + ".1234.part";
    p.b->final_name = final_name;
    sync.held = false;
    sync.hold = true;
    send_s s;
    start_send(s, p, async_ack, "j");
    ASSERT_TRUE(ha_test::wait_for([&] { return sync.held.load(); }));
    EXPECT_EQ(file_text(p.b->destination), bytes);
    EXPECT_FALSE(std::filesystem::exists(final_name));
    EXPECT_FALSE(s.done.load());
    EXPECT_EQ(p.b->files_seen(), 0u);
    sync.hold = false;
    s.t.join();
    EXPECT_EQ(s.result, zknet_ok);
    ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
    EXPECT_EQ(p.b->last_file().name, final_name);
    EXPECT_EQ(file_text(final_name), bytes);
    EXPECT_FALSE(std::filesystem::exists(p.b->destination));
    EXPECT_EQ(sync.seen(), (std::vector<std::string>{"data", "rename"}));
  }
}

// A file cut off in the middle never appears under its final name: its part
// waits under its own name for the resume, which completes it there and then
// renames it; a part whose record is dropped goes with it; a file whose
// rename fails is refused (10) and leaves neither name behind.
TEST_F(durability_test, a_half_received_file_never_appears_under_its_final_name) {
  plat::fs_scope_c scope(fs);
  const std::string bytes = noise(40 * 1024 + 100, 22);
  put_file(path("src"), bytes);
  const std::string final_name = path("in/snapshot"), partial = final_name + ".77.part";
  // A pair whose receiver takes the file under partial, then final_name.
  struct transfer_s {
    transfer_s(const std::string& partial, const std::string& final_name) {
      p.b->destination = partial;
      p.b->final_name = final_name;
      describe(file, "s");
    }
    xfer_pair_s p{1024};
    send_file_data_c file;
  };
  auto send_cut_off = [&](transfer_s& t) {
    packet_hook_c hook;
    hook.after = [&](int n) {
      if (n == 7) t.p.break_sending();
    };
    t.p.a->traffic_data().progress = &hook;
    regular_packets_maker_creator1_c creator(path("src").c_str(), true, 0, false);
    EXPECT_NE(t.p.a->send_file_synch(&creator, &t.file, nullptr), zknet_ok);
    t.p.a->traffic_data().progress = nullptr;
    ASSERT_TRUE(t.p.reconnect());
    EXPECT_TRUE(std::filesystem::exists(partial));
    EXPECT_LT(std::filesystem::file_size(partial), bytes.size());
    EXPECT_FALSE(std::filesystem::exists(final_name));
    EXPECT_EQ(t.p.b->files_seen(), 0u);
  };
  {
    SCOPED_TRACE("cut off, then resumed");
    transfer_s t(partial, final_name);
    ASSERT_NO_FATAL_FAILURE(send_cut_off(t));
    EXPECT_EQ(send_path(*t.p.a, t.file, path("src")), zknet_ok);
    ASSERT_TRUE(ha_test::wait_for([&] { return t.p.b->files_seen() == 1; }));
    EXPECT_EQ(file_text(final_name), bytes);
    EXPECT_FALSE(std::filesystem::exists(partial));
    std::filesystem::remove(final_name);
  }
  {
    SCOPED_TRACE("cut off, its record dropped");
    transfer_s t(partial, final_name);
    ASSERT_NO_FATAL_FAILURE(send_cut_off(t));
    t.p.b->saved_files()->remove_and_release_all();
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_FALSE(std::filesystem::exists(final_name));
  }
  {
    SCOPED_TRACE("the rename fails");
    transfer_s t(partial, final_name);
    sync.fail_rename = true;
    EXPECT_EQ(send_path(*t.p.a, t.file, path("src")), zknet_cannot_write_dest_file);
    sync.fail_rename = false;
    EXPECT_EQ(t.p.b->files_seen(), 0u);
    // Removed right after the error acknowledgement left.
    EXPECT_TRUE(ha_test::wait_for([&] { return !std::filesystem::exists(partial); }));
    EXPECT_FALSE(std::filesystem::exists(final_name));
    EXPECT_EQ(send_path(*t.p.a, t.file, path("src")), zknet_ok);
    ASSERT_TRUE(ha_test::wait_for([&] { return t.p.b->files_seen() == 1; }));
    EXPECT_EQ(file_text(final_name), bytes);
  }
}

}  // namespace
