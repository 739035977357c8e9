// Files over duplex connections: end to end, resumed, aborted and refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "file_transfer_helpers.h"
#include "platform/fault_fs.h"
#include "trace_capture.h"
#include "transport/zip_packet_maker.h"
#include "utl/config.h"
#include "utl/program_dirs.h"

namespace {

using files_test = xfer_fixture;

// --- end to end ---

TEST_F(files_test, files_of_any_size_cross_compressed_or_not) {
  // The sizes sit around the 1024-byte packet: one byte less, exact and one more, besides empty
  // files and ones with a short last packet. Decompress matters only where compression is set.
  struct case_s {
    size_t size;
    int32_t compression;
    bool decompress;
    bool own_thread;
  } cases[] = {
      {0, 0, false, true},           {1, 0, false, true},         {1023, 0, false, false},
      {1024, 0, false, true},        {1025, 0, false, true},      {20 * 1024 + 7, 0, false, false},
      {3 << 20, 0, false, true},     {0, 1, true, true},          {5000, 1, true, true},
      {300 * 1024 + 3, 1, true, false}, {1 << 20, 1, false, true},
  };
  // Both connections stay open for the whole table, so each case also checks that the file before
  // it left its connection in step.
  xfer_pair_s p(1024);
  xfer_pair_s pooled(1024, false);
  int n = 0;
  for (const auto& c : cases) {
    xfer_pair_s& pair = c.own_thread ? p : pooled;
    SCOPED_TRACE(std::to_string(c.size) + " bytes, compression " + std::to_string(c.compression));
    const std::string source = path("src" + std::to_string(n));
    const std::string dest = path("in/dst" + std::to_string(n));
    // Raised after the paths are built, so the first case reads src0 and writes in/dst0 but is
    // described as f1 and unpacked to unpacked1.
    ++n;
    const std::string bytes = c.compression ? half_text(c.size) : noise(c.size, static_cast<uint32_t>(n));
    put_file(source, bytes);
    pair.b->destination = dest;
    pair.b->decompress = c.decompress;
    // The count belongs to the connection and grows from case to case, so arrival is measured
    // against its value before the send.
    const size_t before = pair.b->files_seen();
    send_file_data_c file;
    describe(file, "f" + std::to_string(n));
    file.compression = c.compression;
    ASSERT_EQ(send_path(*pair.a, file, source), zknet_ok);
    // The receiver notes the file independently of the sender's return, so the test waits for the
    // count before it reads what was seen.
    ASSERT_TRUE(ha_test::wait_for([&] { return pair.b->files_seen() == before + 1; }));
    const auto got = pair.b->last_file();
    EXPECT_EQ(got.name, dest);
    EXPECT_EQ(got.app_id, 26u);
    // Strips the four bytes in front of the text and the one behind it: for "file f1" that is 12
    // bytes, of which 7 remain.
    EXPECT_EQ(got.description.substr(4, got.description.size() - 5), "file f" + std::to_string(n));
    // The receiver is told about the state of the file on its disk, so a file unpacked on arrival
    // counts as not compressed even though it travelled that way.
    EXPECT_EQ(got.compressed, c.compression != 0 && !c.decompress);
    if (got.compressed) {
      // Kept as it came: a package that unpacks to the source.
      const std::string unpacked = path("unpacked" + std::to_string(n));
      zlib_zk_c package(nullptr);
      utl_stream_c target;
      target << unpacked.c_str();
      ASSERT_TRUE(package.uncompress(dest.c_str(), &target));
      EXPECT_EQ(md5_of_file(unpacked), md5_of(bytes));
    } else {
      EXPECT_EQ(md5_of_file(dest), md5_of(bytes));
    }
    EXPECT_TRUE(pair.b->errors_seen().empty());
  }
}

TEST_F(files_test, files_cross_a_connection_of_several_streams) {
  xfer_pair_s p(4096, false, 3);
  // An empty file, one smaller than a packet, and one of 256 full packets of 4096 bytes plus 3
  // bytes, so that both a single packet and a long run meet the three streams.
  for (size_t size : {size_t(0), size_t(100), size_t(1 << 20) + 3}) {
    SCOPED_TRACE(size);
    const std::string bytes = noise(size, static_cast<uint32_t>(size));
    // The source is overwritten in each round, which is fine because the previous file has arrived
    // by then; the destinations differ by size.
    put_file(path("src"), bytes);
    p.b->destination = path("in/dst" + std::to_string(size));
    const size_t before = p.b->files_seen();
    send_file_data_c file;
    describe(file, "s");
    ASSERT_EQ(send_path(*p.a, file, path("src")), zknet_ok);
    ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == before + 1; }));
    EXPECT_EQ(md5_of_file(path("in/dst" + std::to_string(size))), md5_of(bytes));
  }
}

TEST_F(files_test, a_complete_sync_file_takes_the_time_the_receiver_gave_it) {
  xfer_pair_s p(1024);
  put_file(path("src"), noise(3000));
  // A package unpacked on arrival is written up to its close.
  zip_packets_maker_c packer(new regular_packets_maker_c(path("src").c_str(), 1024, true, 0, false), false);
  // The package is written once in advance. It holds the same 3000 bytes as the plain source, so
  // one size check serves every case.
  ASSERT_TRUE(packer.compress_and_save(path("src.zkgz").c_str()));
  p.b->modification_time = 1000000000;
  // App id 7 takes the time in all three ways of writing the file: plain, unpacked, and through a
  // descriptor the receiver opened. App id 26 must not, although the same time is offered to it.
  struct case_s {
    int32_t app_id;
    bool package;
    bool created;  // the receiver's own descriptor of the destination
    bool takes_time;
  } cases[] = {{7, false, false, true}, {7, true, false, true}, {7, false, true, true}, {26, false, false, false}};
  for (const auto& c : cases) {
    const std::string dest =
        path("in/t" + std::to_string(c.app_id) + (c.package ? "p" : "") + (c.created ? "c" : ""));
    p.b->destination = dest;
    p.b->decompress = c.package;
    // The function from the previous round refers to that round's dest, which no longer exists, so
    // it has to be cleared before the next file is sent.
    p.b->open_created = nullptr;
    if (c.created) p.b->open_created = [&] { return ::open(dest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); };
    const size_t before = p.b->files_seen();
    send_file_data_c file;
    describe(file, "t", c.app_id);
    if (c.package) file.compression = send_file_data_c::compr_package;
    ASSERT_EQ(send_path(*p.a, file, path(c.package ? "src.zkgz" : "src")), zknet_ok);
    ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == before + 1; }));
    struct stat st{};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // Compares two booleans, so the case with app id 26 fails if the file does take the given
    // time.
    EXPECT_EQ(st.st_mtime == 1000000000, c.takes_time) << c.app_id;
    EXPECT_EQ(st.st_size, 3000);
  }
}

TEST_F(files_test, a_package_is_sent_as_it_is_and_unpacked_on_arrival) {
  const std::string bytes = half_text(50000);
  put_file(path("plain"), bytes);
  zip_packets_maker_c packer(new regular_packets_maker_c(path("plain").c_str(), 1024, true, 0, false), false);
  ASSERT_TRUE(packer.compress_and_save(path("plain.zkgz").c_str()));

  xfer_pair_s p(4096);
  p.b->destination = path("in/unpacked");
  p.b->decompress = true;
  send_file_data_c file;
  describe(file, "package");
  // Tells the transport that the source is a package already, so it goes out as it is and is not
  // compressed a second time.
  file.compression = send_file_data_c::compr_package;
  ASSERT_EQ(send_path(*p.a, file, path("plain.zkgz")), zknet_ok);
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
  EXPECT_FALSE(p.b->last_file().compressed);
  EXPECT_EQ(md5_of_file(path("in/unpacked")), md5_of(bytes));

  // Kept compressed, the receiver is told so.
  p.b->destination = path("in/kept.zkgz");
  p.b->decompress = false;
  send_file_data_c again;
  describe(again, "package");
  again.compression = send_file_data_c::compr_package;
  ASSERT_EQ(send_path(*p.a, again, path("plain.zkgz")), zknet_ok);
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 2; }));
  EXPECT_TRUE(p.b->last_file().compressed);
  // Comparing with the package itself, not with the plain text, shows that the receiver stored the
  // bytes exactly as they came.
  EXPECT_EQ(md5_of_file(path("in/kept.zkgz")), md5_of_file(path("plain.zkgz")));
}

TEST_F(files_test, the_transport_names_files_the_receiver_leaves_unnamed) {
  xfer_pair_s p(1024);
  put_file(path("src"), "some bytes");
  send_file_data_c file;
  describe(file, "unnamed", 7);
  ASSERT_EQ(send_path(*p.a, file, path("src")), zknet_ok);
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
  char tmp[4096];
  utl_n::get_tmp_dir(tmp);
  // The id is known only after the send, which stores it in last_h_id, so the expected path cannot
  // be built any earlier. No destination was set on the receiver.
  const std::string expected = std::string(tmp) + "/recv_1/17/" + std::to_string(file.last_h_id) + ".7";
  EXPECT_EQ(p.b->last_file().name, expected);
  EXPECT_EQ(file_text(expected), "some bytes");
}

TEST_F(files_test, replies_travel_back_in_the_acknowledgement) {
  {
    cfg_file_c cfg;
    // Shortens the wait, since the second send below has to run into it. The value must be in
    // place and the remembered settings forgotten before the connection is made.
    cfg.add_value("FileAckTimeout", 2);
    zknet_ack_processor_c::forget_settings();
    xfer_pair_s p(1024);
    put_file(path("src"), noise(3000));
    p.b->destination = path("in/x");
    p.b->fill_reply = [](base_serial_data_c* reply) {
      // These bytes come back to the sender in the acknowledgement, so the synchronous send can
      // return them with no further exchange.
      reply->append("thanks", 6);
      return true;
    };
    send_file_data_c file;
    describe(file, "x");
    base_serial_data_c reply;
    ASSERT_EQ(send_path(*p.a, file, path("src"), &reply), zknet_ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.get_data()), reply.get_size()), "thanks");

    // A receiver that declines to answer leaves the sender to its time-out.
    p.b->fill_reply = [](base_serial_data_c*) { return false; };
    send_file_data_c second;
    describe(second, "y");
    EXPECT_EQ(send_path(*p.a, second, path("src"), &reply), zknet_timeout);
    // The time-out concerns only the answer: the second file did arrive, and it is counted.
    EXPECT_EQ(p.b->files_seen(), 2u);

    // Asynchronously: looked for later.
    send_file_data_c third;
    describe(third, "z");
    regular_packets_maker_creator1_c creator(path("src").c_str(), true, 0, false);
    ASSERT_EQ(p.a->send_file_asynch(&creator, &third), zknet_ok);
    int32_t result = -1;
    // A result of 1 means that the acknowledgement is still outstanding, so the loop runs until
    // anything else comes back. The receiver still declines to fill in replies, and the result is
    // 0 all the same.
    ASSERT_TRUE(ha_test::wait_for([&] { return p.a->check_file_asynch_ack(third.last_h_id, result) != 1; }));
    EXPECT_EQ(result, 0);
    // An outcome is handed out once. The check that delivered it also forgot it, so asking again
    // finds nothing and reports a lost acknowledgement.
    EXPECT_EQ(p.a->check_file_asynch_ack(third.last_h_id, result), zknet_lost_ack);
  }
  // Runs after the configuration object has gone, so the short time-out does not carry over into
  // later tests.
  zknet_ack_processor_c::forget_settings();
}

// --- resume ---

// Sends source through p, breaking the connection after `after` packets;
// returns the h_id of the broken transfer.
uint32_t send_broken(xfer_pair_s& p, send_file_data_c& file, const std::string& source, int after) {
  packet_hook_c hook;
  hook.after = [&](int n) {
    if (n == after) p.break_sending();
  };
  // The connection keeps a bare pointer to this local hook, so it has to be reset before the
  // function returns.
  p.a->traffic_data().progress = &hook;
  regular_packets_maker_creator1_c creator(source.c_str(), true, 0, false);
  const int32_t code = p.a->send_file_synch(&creator, &file, nullptr);
  p.a->traffic_data().progress = nullptr;
  EXPECT_NE(code, zknet_ok);
  // The break happens inside the hook for the last counted packet; an equal count shows that
  // nothing was sent after it.
  EXPECT_EQ(hook.packets.load(), after);
  return file.last_h_id;
}

TEST_F(files_test, a_broken_transfer_resumes_where_it_stopped) {
  struct case_s {
    int32_t compression;
    std::string bytes;
  } cases[] = {
      {0, noise(20 * 1024 + 100)},
      {1, half_text(40 * 1024 + 100)},  // packets of several chunks each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("compression " + std::to_string(c.compression));
    xfer_pair_s p(1024);
    const std::string source = path("big" + std::to_string(c.compression));
    const std::string dest = path("in/big" + std::to_string(c.compression));
    put_file(source, c.bytes);
    p.b->destination = dest;
    // Harmless for the uncompressed case; for the compressed one it makes the resume go on with
    // unpacking in the middle of the stream.
    p.b->decompress = true;
    send_file_data_c file;
    describe(file, "big");
    file.compression = c.compression;
    const uint32_t broken = send_broken(p, file, source, 7);

    ASSERT_TRUE(p.reconnect());
    bool completed = true;
    // Looks up the receiver's record by the broken id, before the resend gives that record a new
    // one.
    const uint32_t received = p.b->saved_files()->check_saved_fl_data(broken, completed);
    EXPECT_FALSE(completed);
    EXPECT_GE(received, 7u);  // compressed packets stand for several
    if (c.compression == 0) {
      EXPECT_EQ(received, 7u);
    }
    EXPECT_TRUE(p.b->errors_seen().empty());  // a broken connection is no transfer error
    EXPECT_EQ(p.b->files_seen(), 0u);

    packet_hook_c hook;
    p.a->traffic_data().progress = &hook;
    std::string trace;
    // The same description object is used again on purpose: its last_h_id tells the transport
    // which transfer to ask about and resume.
    trace = captured_trace_all_levels([&] { EXPECT_EQ(send_path(*p.a, file, source), zknet_ok); });
    p.a->traffic_data().progress = nullptr;
    ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
    EXPECT_EQ(md5_of_file(dest), md5_of(c.bytes));
    // The number of skipped packets has to equal what the receiver had saved; any other value
    // would leave a gap or repeat data.
    EXPECT_NE(trace.find("is to be resent to rm.IP=127.0.0.1 with " + std::to_string(received) + " skipped packets"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("Received partially resent file " + dest), std::string::npos);
    // After the resume the record is found under the id of the resend, and its packet count covers
    // both transfers.
    received_file_data_c* r = p.b->record_of(file.last_h_id);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->complete);
    if (c.compression == 0) {
      // 20 packets of 1024 bytes and one of 100: 7 skipped, 14 sent.
      EXPECT_EQ(hook.packets.load(), 14);
      EXPECT_EQ(r->packets_received, 21u);
      EXPECT_EQ(r->header.resumed_h_id, broken);
    }
  }
}

TEST_F(files_test, a_complete_file_is_not_sent_again_and_a_blind_resend_is_answered_with_six) {
  xfer_pair_s p(1024);
  put_file(path("src"), noise(5000));
  p.b->destination = path("in/x");
  send_file_data_c file;
  describe(file, "x");
  ASSERT_EQ(send_path(*p.a, file, path("src")), zknet_ok);
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
  const uint32_t first = file.last_h_id;

  // The query says complete: nothing travels, 0, and the last h_id stays.
  const uint64_t file_bytes = p.a->traffic_data().statistics()->sent_file_bytes;
  regular_packets_maker_creator1_c creator(path("src").c_str(), true, 0, false);
  EXPECT_EQ(p.a->send_file_asynch(&creator, &file), zknet_ok);
  EXPECT_EQ(file.last_h_id, first);
  EXPECT_EQ(p.a->send_file_synch(&creator, &file, nullptr), zknet_ok);
  EXPECT_EQ(p.a->traffic_data().statistics()->sent_file_bytes, file_bytes);

  // Sent without asking: the receiver reads it to its end, writes nothing and
  // answers with an error acknowledgement carrying 6, every time.
  put_file(path("in/x"), "changed on the receiver");
  for (int round = 0; round < 2; ++round) {
    // Calling the inner send with a maker of its own skips the question to the receiver, which is
    // how a complete file gets sent blindly.
    std::unique_ptr<base_packets_maker_c> maker(creator.create_packets_maker(1024));
    // The answer may stop the sender before its last packet; the second
    // round makes sure it does.
    packet_hook_c hook;
    // In the second round the sender is held after its first packet until the error has arrived,
    // so it stops there instead of sending all five packets of the 5000 bytes.
    hook.after = [&](int n) {
      if (round == 1 && n == 1)
        ha_test::wait_for([&] { return p.a->traffic_data().is_file_sending_aborted(static_cast<int32_t>(file.last_h_id)); });
    };
    p.a->traffic_data().progress = &hook;
    int32_t code = p.a->_send_file(maker.get(), &file, true);
    p.a->traffic_data().progress = nullptr;
    if (round == 1) {
      EXPECT_EQ(hook.packets.load(), 1);
    }
    // The error can come too late to stop the send. The code is then 0, and the 6 has to be
    // fetched from the acknowledgement; both ways must end with the same code.
    if (code == zknet_ok) {
      int32_t result = 0;
      EXPECT_EQ(p.a->wait_for_file_asynch_ack(file.last_h_id, result, nullptr), zknet_ok);
      code = result;
    }
    EXPECT_EQ(code, zknet_resent);
  }
  EXPECT_EQ(p.b->errors_seen(), (std::vector<int32_t>{6, 6}));
  EXPECT_EQ(file_text(path("in/x")), "changed on the receiver");
  EXPECT_EQ(p.b->files_seen(), 1u);
  // The receiver has to consume the packets of a file it rejects. Left unread, they would be taken
  // for the start of the next message.
  EXPECT_TRUE(p.b->is_connected());  // the connection stayed in step

  // Without the last h_id the file travels again as a new file.
  send_file_data_c fresh;
  describe(fresh, "x");
  EXPECT_EQ(send_path(*p.a, fresh, path("src")), zknet_ok);
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 2; }));
  EXPECT_EQ(md5_of_file(path("in/x")), md5_of_file(path("src")));
}

// --- aborts and errors ---

TEST_F(files_test, an_abort_stops_the_send_with_21_and_the_record_waits_for_the_resume) {
  xfer_pair_s p(1024);
  const std::string bytes = noise(30 * 1024);
  put_file(path("src"), bytes);
  p.b->destination = path("in/x");
  send_file_data_c file;
  describe(file, "x");

  int packets = 0;
  // The abort comes after the fourth packet, and the receiver's record below holds the same 4, so
  // no packet that was sent is lost to the resume.
  EXPECT_EQ(send_aborted_after(p, file, path("src"), 4, &packets), zknet_file_sending_aborted);
  EXPECT_EQ(packets, 4);

  // The receiver saw the abort frame: 21 reported, no error acknowledgement.
  ASSERT_TRUE(ha_test::wait_for([&] { return !p.b->errors_seen().empty(); }));
  EXPECT_EQ(p.b->errors_seen(), (std::vector<int32_t>{21}));
  bool completed = true;
  EXPECT_EQ(p.b->saved_files()->check_saved_fl_data(file.last_h_id, completed), 4u);
  received_file_data_c* r = p.b->record_of(file.last_h_id);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->header.test_flag(zknet_flag_aborted | zknet_flag_last));

  // Every file send is refused until the abort is withdrawn; commands pass.
  EXPECT_EQ(send_path(*p.a, file, path("src")), zknet_file_sending_aborted);
  base_serial_data_c data("ping", 4);
  EXPECT_EQ(p.a->send_command_synch(5, &data, nullptr, 0), zknet_ok);
  // The abort requested on the connection lasts until it is withdrawn here; one raised for a
  // single file by an error acknowledgement ends with that file.
  p.a->cancel_abort();
  EXPECT_FALSE(p.a->is_file_sending_abort());

  ASSERT_EQ(send_path(*p.a, file, path("src")), zknet_ok);
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
  EXPECT_EQ(md5_of_file(path("in/x")), md5_of(bytes));
  EXPECT_EQ(p.b->errors_seen().size(), 1u);
}

// A receiver that keeps no failed file, or no aborted one (a journal its
// sender drops once aborted), removes the part it holds.
TEST_F(files_test, an_aborted_file_the_receiver_does_not_keep_is_removed) {
  // Exactly one of the two settings is on in each round, so each has to be enough by itself to
  // remove the partial file.
  for (const bool on_failure : {true, false}) {
    SCOPED_TRACE(on_failure ? "remove on failure" : "remove on abort");
    xfer_pair_s p(1024);
    put_file(path("src"), noise(30 * 1024));
    p.b->destination = path("in/x");
    p.b->remove_on_failure = on_failure;
    p.b->remove_on_abort = !on_failure;
    send_file_data_c file;
    describe(file, "x");
    EXPECT_EQ(send_aborted_after(p, file, path("src"), 2), zknet_file_sending_aborted);
    ASSERT_TRUE(ha_test::wait_for([&] { return !p.b->errors_seen().empty(); }));
    // Removal may finish after the error is reported, so the test waits for the record to go
    // before it checks that the file is gone.
    ASSERT_TRUE(ha_test::wait_for([&] { return saved_count(*p.b) == 0; }));
    EXPECT_FALSE(std::ifstream(path("in/x")).good());
  }
}

// A maker whose writes fail from its third packet on.
class failing_maker_c : public regular_packets_maker_c {
 public:
  using regular_packets_maker_c::regular_packets_maker_c;
  bool process_received_packet(const char* buffer, uint64_t length) override {
    // The count lasts as long as the maker, so packets one and two are written normally and every
    // later one fails.
    if (++_n >= 3) {
      // The error has to be set before false is returned, since it decides the status the sender
      // hears. With code 0 the kind alone counts, which gives 10.
      set_error(err_write, 0);
      return false;
    }
    return regular_packets_maker_c::process_received_packet(buffer, length);
  }

 private:
  int _n = 0;
};

// Makes whole-file receiving makers of one test's own kind.
template <class Maker>
class creator_of_ct : public packets_maker_creator_c {
 public:
  // Hands out a new maker that the caller owns. The name has to be set first, because the maker
  // receives it in its constructor.
  base_packets_maker_c* create_packets_maker(uint64_t packet_size) override {
    return new Maker(_name.c_str(), packet_size, false, 0, false);
  }
  // Keeps its own copy, so the caller's buffer may go afterwards; a null path is not allowed, as a
  // string cannot be assigned from it.
  void set_file_name(const char* path) override { _name = path; }

 private:
  std::string _name;
};

TEST_F(files_test, an_error_acknowledgement_stops_the_sender_at_its_next_packet) {
  xfer_pair_s p(1024);
  put_file(path("src"), noise(30 * 1024));
  p.b->destination = path("in/x");
  p.b->make_creator = [] { return new creator_of_ct<failing_maker_c>; };
  send_file_data_c file;
  describe(file, "x");
  packet_hook_c hook;
  hook.after = [&](int n) {
    // Hold the sender until the receiver's error has come back.
    if (n == 3)
      ha_test::wait_for([&] { return p.a->traffic_data().is_file_sending_aborted(static_cast<int32_t>(file.last_h_id)); });
  };
  p.a->traffic_data().progress = &hook;
  EXPECT_EQ(send_path(*p.a, file, path("src")), zknet_cannot_write_dest_file);
  p.a->traffic_data().progress = nullptr;
  // Without the hold in the hook, the sender could get several packets ahead before the error
  // reached it, and this count would vary.
  EXPECT_EQ(hook.packets.load(), 3);
  // The abort frame that followed is reported as 21, without an answer.
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->errors_seen().size() == 1; }));
  EXPECT_EQ(p.b->errors_seen(), (std::vector<int32_t>{10}));
  EXPECT_EQ(p.b->files_seen(), 0u);
  // The abort of one file ends with it: the next file travels.
  p.b->make_creator = nullptr;
  // The creator is reset and the destination changed, so the next file is written by the normal
  // maker and shares nothing with the failed one.
  p.b->destination = path("in/y");
  send_file_data_c next;
  describe(next, "y");
  EXPECT_EQ(send_path(*p.a, next, path("src")), zknet_ok);
}

// A maker whose third packet is written only half, once: a full disk for a moment.
class torn_maker_c : public regular_packets_maker_c {
 public:
  using regular_packets_maker_c::regular_packets_maker_c;
  bool process_received_packet(const char* buffer, uint64_t length) override {
    // Packets one and two go through whole. The flag stops a second tear when a maker starts
    // counting from zero again.
    if (++_n == 3 && !torn_once) {
      torn_once = true;
      // Half of the packet really reaches the file, 512 of 1024 bytes, so the file ends beyond the
      // last whole packet and a resume has to step back.
      regular_packets_maker_c::process_received_packet(buffer, length / 2);
      set_error(err_write, 112);  // ERROR_DISK_FULL
      return false;
    }
    return regular_packets_maker_c::process_received_packet(buffer, length);
  }
  // Static, so it outlasts any single maker: the resend gets through even if it is written by a
  // new one.
  static inline bool torn_once = false;

 private:
  int _n = 0;
};

TEST_F(files_test, a_resume_after_a_torn_packet_rewrites_it_whole) {
  xfer_pair_s p(1024);
  const std::string bytes = noise(10 * 1024 + 5);
  put_file(path("src"), bytes);
  p.b->destination = path("in/x");
  p.b->make_creator = [] { return new creator_of_ct<torn_maker_c>; };
  send_file_data_c file;
  describe(file, "x");
  packet_hook_c hook;
  hook.after = [&](int n) {
    if (n == 3)
      ha_test::wait_for([&] { return p.a->traffic_data().is_file_sending_aborted(static_cast<int32_t>(file.last_h_id)); });
  };
  p.a->traffic_data().progress = &hook;
  // System code 112 has a status of its own, so the sender hears about the full disk and not a
  // general write error.
  EXPECT_EQ(send_path(*p.a, file, path("src")), zknet_not_enough_disk_space);
  p.a->traffic_data().progress = nullptr;
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->errors_seen().size() == 1; }));
  EXPECT_EQ(p.b->errors_seen()[0], zknet_not_enough_disk_space);

  // The space is back: the resend skips the two whole packets and rewrites the torn one.
  ASSERT_EQ(send_path(*p.a, file, path("src")), zknet_ok);
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
  // Only the checksum shows a wrong restart: going on behind the half packet would leave 512 extra
  // bytes in the middle of the file.
  EXPECT_EQ(md5_of_file(path("in/x")), md5_of(bytes));
}

// The receiver's disk refuses the received file's data (through the file
// seam, beneath the file layer's buffer): the sender hears the full disk, and
// once there is room again a resend brings the file whole.
TEST_F(files_test, a_received_file_the_disk_refuses_is_answered_with_a_full_disk_and_sent_again_whole) {
  struct case_s {
    const char* name;
    std::vector<plat::fs_fault_s> faults;  // their pattern: the received file
  } cases[] = {
      {"the disk full", {{plat::fs_step_e::write, "", ENOSPC, 1, 0}}},
      {"a short write, then the disk full",
       {{plat::fs_step_e::write, "", plat::fs_short_write, 1, 1}, {plat::fs_step_e::write, "", ENOSPC, 2, 0}}},
  };
  int n = 0;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    xfer_pair_s p(1024);
    const std::string bytes = noise(40 * 1024 + 5);
    put_file(path("src"), bytes);
    // Each round has its own file name, so the fault pattern of one round cannot match a file of
    // the other.
    const std::string name = "refused" + std::to_string(++n);
    p.b->destination = path("in/" + name);
    send_file_data_c file;
    describe(file, name);
    {
      plat::fault_fs_c faults;
      // Taken by value because the pattern is filled in here, once the name of the round is known;
      // the table itself stays as it was.
      for (plat::fs_fault_s f : c.faults) {
        f.pattern = "*/in/" + name;
        faults.add(f);
      }
      // The faults apply only while this object lives. It is declared after the fault list and so
      // goes first, and the resend below the block finds a normal disk.
      plat::fs_scope_c installed(faults);
      EXPECT_EQ(send_path(*p.a, file, path("src")), zknet_not_enough_disk_space);
      // Proves that a fault was really hit, so the status above cannot come from some other cause.
      EXPECT_GE(faults.failures(), 1u);
    }
    EXPECT_EQ(p.b->files_seen(), 0u);
    ASSERT_EQ(send_path(*p.a, file, path("src")), zknet_ok);
    ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
    EXPECT_EQ(md5_of_file(path("in/" + name)), md5_of(bytes));
  }
}

// A maker whose close fails, as the flush of its last bytes would.
class unclosable_maker_c : public regular_packets_maker_c {
 public:
  using regular_packets_maker_c::regular_packets_maker_c;
  bool close_source() override {
    // The real close still runs, so the descriptor is given back and the bytes are written; only
    // its result is replaced by a failure.
    regular_packets_maker_c::close_source();
    return false;
  }
};

TEST_F(files_test, a_file_whose_close_fails_is_refused_and_a_resend_brings_it_whole) {
  xfer_pair_s p(1024);
  const std::string bytes = noise(5000);
  put_file(path("src"), bytes);
  p.b->destination = path("in/x");
  p.b->make_creator = [] { return new creator_of_ct<unclosable_maker_c>; };
  send_file_data_c file;
  describe(file, "x");
  // All packets were accepted, so the failure shows only at the end. The file must not be reported
  // as received, and its record must not count as complete.
  EXPECT_EQ(send_path(*p.a, file, path("src")), zknet_cannot_write_dest_file);
  EXPECT_EQ(p.b->files_seen(), 0u);
  // The resend is not told the file is there already: it travels whole.
  p.b->make_creator = nullptr;
  EXPECT_EQ(send_path(*p.a, file, path("src")), zknet_ok);
  ASSERT_TRUE(ha_test::wait_for([&] { return p.b->files_seen() == 1; }));
  EXPECT_EQ(md5_of_file(path("in/x")), md5_of(bytes));
}

TEST_F(files_test, a_file_that_cannot_be_opened_is_not_sent) {
  xfer_pair_s p(1024);
  send_file_data_c file;
  describe(file, "missing");
  EXPECT_EQ(send_path(*p.a, file, path("no/such/file")), zknet_file_to_send_cannot_open);
  // No id was assigned, since the source failed to open before anything was sent; a later attempt
  // therefore has nothing to resume.
  EXPECT_EQ(file.last_h_id, 0u);
  p.a->disconnect();
  // The same missing path now gives a connection error, so the state of the connection is checked
  // before the file is opened. A connection that was closed and one that never existed have
  // different codes.
  EXPECT_EQ(send_path(*p.a, file, path("no/such/file")), zknet_closed_by_application);
  xfer_duplex_c never;
  EXPECT_EQ(send_path(never, file, path("no/such/file")), zknet_bad_socket);
}

TEST_F(files_test, a_refused_file_is_answered_with_73) {
  xfer_pair_s p(1024);
  put_file(path("src"), noise(3000));
  p.b->destination = path("in/x");
  p.b->refused = true;
  send_file_data_c file;
  describe(file, "x");
  EXPECT_EQ(send_path(*p.a, file, path("src")), zknet_prepare_receive_failed);
  ASSERT_TRUE(ha_test::wait_for([&] { return !p.b->errors_seen().empty(); }));
  EXPECT_EQ(p.b->errors_seen()[0], zknet_prepare_receive_failed);
  // A refusal concerns the one file only; the connection stays usable for whatever comes next.
  EXPECT_TRUE(p.a->is_connected());
}

}  // namespace
