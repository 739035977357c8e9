/*
 * Drives the receiving side of a file transfer by direct calls, with no connection, and checks the
 * codes, traces and bytes on disk that result. A header built by the fixture goes into a
 * received-file record, the record gets a destination and settings, and only then is it asked for
 * its maker, which takes the packets. Later tests put such records under a list that finds them by
 * transfer id, shares them by reference count and drops the least recently used. The last ones
 * read the answer to a resume query byte by byte and check how maker errors turn into status
 * codes.
 */
#include "transport/file_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "trace_capture.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "transport/zip_packet_maker.h"
#include "utl/cont_map_packet_maker.h"
#include "utl/content_map.h"
#include "plain_content_map.h"
#include "utl/packet_maker.h"
#include "utl/program_dirs.h"
#include "remove_tree.h"

namespace {

// Each test gets a fresh directory that also serves as the host root, so paths the transport
// derives by itself land inside it and vanish with it.
class records_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/file_xfer_rec_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    plat::set_host_root(root);
  }
  void TearDown() override {
    // The host root is process-wide state: it is put back before the tree goes, so that no later
    // test resolves paths against a deleted directory.
    plat::set_host_root("");
    ASSERT_TRUE(ha_test::remove_tree(root));
  }
  // Builds a new header on each call. The tests tell transfers apart by the h_id each header
  // carries, and a resend is a new header whose resumed_h_id names the earlier one.
  static zknet_header_c file_header(uint32_t app_id, uint32_t resumed = 0) {
    zknet_header_c h(true, app_id, 0, true);
    h.resumed_h_id = resumed;
    return h;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller looks at it.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string root;
};

// --- the file to send ---

TEST_F(records_test, send_file_data_assignment_copies_everything_and_clean_keeps_the_description) {
  send_file_data_c a;
  a.append_string("description");
  a.app_id = 7;
  a.last_h_id = 99;
  a.name << "C:/data/x.db";
  a.compression = send_file_data_c::compr_package;
  a.no_buffering = 1;

  send_file_data_c b;
  // The target starts out longer than the source, so an assignment that only overwrote the front
  // would show up in the size check below.
  b.append_string("old bytes that are longer than the new ones");
  b = a;
  EXPECT_EQ(b.get_size(), a.get_size());
  EXPECT_EQ(0, std::memcmp(b.get_data(), a.get_data(), a.get_size()));
  EXPECT_EQ(b.get_position(), 0u);
  EXPECT_STREQ(b.extract_string(), "description");
  EXPECT_EQ(b.app_id, 7);
  EXPECT_EQ(b.last_h_id, 99u);
  EXPECT_STREQ(b.trace_name(), "C:/data/x.db");
  EXPECT_EQ(b.compression, 2);
  EXPECT_EQ(b.no_buffering, 1);

  b.extract_uint();  // runs past the end: the error flag is set
  EXPECT_TRUE(b.is_bad());
  b.clean();
  // Cleaning resets the read state and the transfer fields but not the content, so the same
  // description can be read again from its start.
  EXPECT_FALSE(b.is_bad());
  EXPECT_EQ(b.get_position(), 0u);
  EXPECT_EQ(b.get_size(), a.get_size());  // the bytes stay
  EXPECT_EQ(b.app_id, 0);
  EXPECT_EQ(b.last_h_id, 0u);
  EXPECT_EQ(b.compression, 0);
  EXPECT_STREQ(b.trace_name(), "UnNamed");
}

// --- destination names ---

TEST_F(records_test, transport_names_the_file_below_its_temporary_directory) {
  zknet_header_c h = file_header(7);
  // A fixed id makes the expected path predictable: 25000 and 17 become directories, and the file
  // is named h_id, dot, app_id, here 4242.7.
  h.h_id = 4242;
  received_file_data_c r(h);
  ASSERT_TRUE(r._set_destination_file_name_by_scenario_id(25000, 17));
  char tmp[4096];
  utl_n::get_tmp_dir(tmp);
  EXPECT_EQ(std::string(r.destination_file_name()), std::string(tmp) + "/recv_25000/17/4242.7");
  r.set_destination_file_name(nullptr);
  // Clearing gives back a null pointer, not an empty string, so users of the name have to test for
  // null.
  EXPECT_EQ(r.destination_file_name(), nullptr);
}

TEST_F(records_test, a_temporary_directory_too_long_for_the_name_is_refused_not_cut) {
  // The fixture's root is 25 characters long, so the new host root has 25 + 1 + 4070 = 4096
  // characters before any directory or file name is added.
  plat::set_host_root(root + "/" + std::string(4070, 'd'));
  received_file_data_c r(file_header(7));
  r.set_destination_file_name("/kept");
  EXPECT_FALSE(r._set_destination_file_name_by_scenario_id(25000, 4000000000u));
  // A refusal leaves the earlier name untouched; a half-built path must not replace it.
  EXPECT_STREQ(r.destination_file_name(), "/kept");
}

// --- making the receiving maker ---

TEST_F(records_test, bad_destinations_are_refused_with_five) {
  // The traced text is the part of the message that follows the peer's address. A null name is
  // traced as "Undefined", and the last case mixes slashes to show that parent steps written with
  // backslashes are refused too.
  struct case_s {
    const char* name;
    const char* traced;
  } cases[] = {
      {nullptr, "bad filename \"Undefined\""},
      {"relative/x.bin", "bad filename \"relative/x.bin\""},
      {"/a/../../etc/x.bin", "bad filename \"/a/../../etc/x.bin\""},
      {"C:/in/..\\..\\x.bin", "bad filename"},
  };
  for (const auto& c : cases) {
    received_file_data_c r(file_header(7));
    r.set_destination_file_name(c.name);
    // Starts at a value no case expects, so the check also proves that the call inside the lambda
    // ran and returned its code.
    int32_t code = -1;
    const std::string out = captured_trace([&] { code = r.create_receiver_packet_maker("10.0.0.2", 1024); });
    EXPECT_EQ(code, zknet_bad_app_params) << (c.name ? c.name : "null");
    // The failure is reported twice, as the return value and in the record, and the two have to
    // agree.
    EXPECT_EQ(r.error, zknet_bad_app_params);
    EXPECT_EQ(r.maker, nullptr);
    EXPECT_NE(out.find("Unable to save file received from 10.0.0.2, " + std::string(c.traced)), std::string::npos)
        << out;
  }
}

TEST_F(records_test, failures_before_the_maker_give_their_codes) {
  // A regular file used as a parent directory makes creation fail for any user, which removing
  // permissions would not do when the tests run as root.
  write(root + "/plainfile", "x");
  {  // the directory cannot be made: a file stands where it should be
    received_file_data_c r(file_header(7));
    r.set_destination_file_name((root + "/plainfile/sub/x.bin").c_str());
    const std::string out = captured_trace([&] { EXPECT_EQ(r.create_receiver_packet_maker("peer", 1024), 15); });
    EXPECT_NE(out.find("Unable to create directory for file " + root + "/plainfile/sub/x.bin to save received from peer, err="),
              std::string::npos)
        << out;
  }
  {  // refused by the receiver
    received_file_data_c r(file_header(7));
    r.set_destination_file_name((root + "/in/x.bin").c_str());
    // The name is valid here, so the refusal alone accounts for the 73.
    r.refused = true;
    const std::string out = captured_trace([&] { EXPECT_EQ(r.create_receiver_packet_maker("peer", 1024), 73); });
    EXPECT_NE(out.find("Unable to save application file received from peer"), std::string::npos) << out;
    EXPECT_EQ(r.maker, nullptr);
  }
  {  // a kind that wants no maker
    received_file_data_c r(file_header(7));
    r.set_destination_file_name((root + "/in/y.bin").c_str());
    r.maker_kind = 5;
    // Success with a null maker is a legal outcome, so a caller has to look at the maker as well
    // as at the code.
    EXPECT_EQ(r.create_receiver_packet_maker("peer", 1024), 0);
    EXPECT_EQ(r.maker, nullptr);
  }
  {  // made by a creator that is missing
    received_file_data_c r(file_header(7));
    r.set_destination_file_name((root + "/in/z.bin").c_str());
    // The kind asks for a creator while maker_creator was never set, which ends in the same 15 as
    // a directory that cannot be made.
    r.maker_kind = tobe_received_file_data_c::maker_by_creator;
    EXPECT_EQ(r.create_receiver_packet_maker("peer", 1024), 15);
  }
}

TEST_F(records_test, a_compressed_content_map_must_be_decompressed) {
  const std::string dest = root + "/map.bin";
  write(dest, "----");
  for (bool decompress : {false, true}) {
    zknet_header_c h = file_header(2);
    // Both flags are needed for this case: the record takes its compressed state from the header,
    // and the content map flag makes leaving it compressed an error.
    h.flags |= zknet_flag_compressed | zknet_flag_cont_map;
    received_file_data_c r(h);
    EXPECT_TRUE(r.compressed);
    r.set_destination_file_name(dest.c_str());
    r.maker_kind = tobe_received_file_data_c::maker_by_creator;
    r.maker_creator = new cont_map_packets_maker_creator_c(new plain_map_c, false, true);
    r.decompress = decompress;
    std::string out = captured_trace([&] { r.create_receiver_packet_maker("10.0.0.3", 1024); });
    // Without decompression the error is set although a maker still exists, so a maker that is not
    // null does not mean that the call succeeded.
    EXPECT_EQ(r.error, decompress ? 0 : zknet_bad_app_params);
    ASSERT_NE(r.maker, nullptr);
    EXPECT_NE(dynamic_cast<zip_packets_maker_c*>(r.maker), nullptr);  // wrapped either way
    // Both sides are booleans: the message has to be present when decompress is false and absent
    // when it is true.
    EXPECT_EQ(out.find("Unable to save \"compressed\" content map received from pear 10.0.0.3") != std::string::npos,
              !decompress)
        << out;
  }
}

TEST_F(records_test, whole_file_maker_writes_closes_and_reopens_where_it_stopped) {
  const std::string dest = root + "/in/deep/x.bin";
  received_file_data_c r(file_header(7));
  r.set_destination_file_name(dest.c_str());
  // The expected size exceeds what arrives, so the close has to trim the file: 4 + 2 bytes are
  // written, and 6 remain of the 10.
  r.expected_size = 10;
  ASSERT_EQ(r.create_receiver_packet_maker("peer", 4), 0);
  ASSERT_NE(r.maker, nullptr);
  EXPECT_EQ(r.good_position, 0);
  EXPECT_TRUE(r.maker->process_received_packet("abcd", 4));
  // Position 4 is recorded after the whole packet and deliberately not moved after the torn one,
  // so the two stray bytes lie beyond the good position.
  r.good_position = static_cast<int64_t>(r.maker->get_source_position());  // as the receiver keeps it
  EXPECT_TRUE(r.maker->process_received_packet("XY", 2));                  // a packet torn half-way
  r.close_file(false);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(read(dest), "abcdXY");  // cut back from the expected 10 bytes

  // The resume goes on after the last whole packet.
  r.reopen_file();
  EXPECT_EQ(r.error, 0);
  // Writing restarts at offset 4, so "efgh" replaces "XY". Going on from the end of the file would
  // give "abcdXYefgh".
  EXPECT_TRUE(r.maker->process_received_packet("efgh", 4));
  r.close_file(false);
  EXPECT_EQ(read(dest), "abcdefgh");

  // Once the file is gone and its directory cannot hold it, the reopen fails with 15.
  ASSERT_TRUE(ha_test::remove_tree(root + "/in"));
  r.reopen_file();
  EXPECT_EQ(r.error, zknet_file_to_receive_cannot_open);
}

TEST_F(records_test, a_complete_sync_file_takes_its_time_unless_the_setting_says_false) {
  const std::string dest = root + "/in/sync.bin";
  const int64_t when = 1000000000;  // 2001
  for (bool setting : {true, false}) {
    // The setting is remembered after its first use, so it has to be forgotten in each round or
    // the second would still see the first one's value.
    zknet_n::forget_timestamp_realtime_sync();
    cfg_file_c cfg;
    cfg.add_value("TimestampRealtimeSync", setting ? "True" : "False");
    received_file_data_c r(file_header(7));
    r.set_destination_file_name(dest.c_str());
    r.modification_time = when;
    ASSERT_EQ(r.create_receiver_packet_maker("peer", 1024), 0);
    EXPECT_TRUE(r.maker->process_received_packet("data", 4));
    // Passing true marks the file as complete, and the time is applied on this path; the data has
    // to be written first, since a later write would change the time again.
    r.close_file(true);
    struct stat st{};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    if (setting) {
      EXPECT_EQ(st.st_mtime, when);
    } else {
      EXPECT_NE(st.st_mtime, when);
    }
  }
  // Drops the remembered "False" so that tests running later in this process read their own
  // configuration.
  zknet_n::forget_timestamp_realtime_sync();
}

// --- the saved records ---

TEST_F(records_test, saved_records_are_found_by_the_resumed_id_and_brought_up_to_date) {
  rec_files_data_saver_c saved;
  zknet_header_c first = file_header(7);
  received_file_data_c* r = saved.get_saved_fl_data_or_add_new_item(first);
  // One reference belongs to the list and one to the caller. Each record obtained this way has to
  // be released once, or it is never freed.
  EXPECT_EQ(r->references.get_counter(), 2);
  r->packets_received = 7;
  r->release();

  // Starts as true so that the false below proves the call wrote it. An unknown id also writes
  // false and returns 0.
  bool completed = true;
  EXPECT_EQ(saved.check_saved_fl_data(first.h_id, completed), 7u);
  EXPECT_FALSE(completed);
  EXPECT_EQ(saved.check_saved_fl_data(first.h_id + 1, completed), 0u);
  EXPECT_FALSE(completed);

  // Another file in between, then the resend of the first one.
  received_file_data_c* other = saved.get_saved_fl_data_or_add_new_item(file_header(3));
  other->release();
  zknet_header_c again = file_header(7, first.h_id);
  again.flags |= zknet_flag_last;
  again.packet_desc = zknet_header_c::make_packet_desc(1, 12);
  received_file_data_c* r2 = saved.get_saved_fl_data_or_add_new_item(again);
  EXPECT_EQ(r2, r);
  // The record is moved to the new id while the old one stays in resumed_h_id, so from here on it
  // is looked up by the id of the resend.
  EXPECT_EQ(r2->header.h_id, again.h_id);
  EXPECT_EQ(r2->header.resumed_h_id, first.h_id);
  EXPECT_EQ(r2->header.flags, again.flags);
  EXPECT_EQ(r2->header.packet_desc, again.packet_desc);
  EXPECT_EQ(saved.first(), r2);  // most recently used first
  EXPECT_EQ(saved.num(), 2u);
  r2->release();

  // An unknown resumed id makes a new record.
  received_file_data_c* r3 = saved.get_saved_fl_data_or_add_new_item(file_header(7, 12345));
  EXPECT_NE(r3, r);
  EXPECT_EQ(r3->packets_received, 0u);
  EXPECT_EQ(saved.num(), 3u);
  r3->release();

  // Removal goes by the current id, the one from the resend; an id that is not in the list is
  // ignored.
  saved.remove_saved_data_holder(again.h_id);
  EXPECT_EQ(saved.num(), 2u);
  saved.remove_saved_data_holder(again.h_id);  // nothing there any more
  EXPECT_EQ(saved.num(), 2u);
}

TEST_F(records_test, the_twenty_first_transfer_drops_the_least_recently_used_record) {
  rec_files_data_saver_c saved;
  EXPECT_EQ(saved.max_items(), 20u);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 20; ++i) {
    zknet_header_c h = file_header(7);
    received_file_data_c* r = saved.get_saved_fl_data_or_add_new_item(h);
    r->packets_received = 5;
    r->release();
    ids.push_back(h.h_id);
  }
  // Using the oldest again saves it from being dropped; the second oldest goes.
  zknet_header_c resend = file_header(7, ids[0]);
  saved.get_saved_fl_data_or_add_new_item(resend)->release();
  saved.get_saved_fl_data_or_add_new_item(file_header(8))->release();
  EXPECT_EQ(saved.num(), 20u);
  bool completed = false;
  EXPECT_EQ(saved.check_saved_fl_data(resend.h_id, completed), 5u);
  EXPECT_EQ(saved.check_saved_fl_data(ids[1], completed), 0u);
  // A resend of the dropped file starts from the beginning.
  received_file_data_c* r = saved.get_saved_fl_data_or_add_new_item(file_header(7, ids[1]));
  EXPECT_EQ(r->packets_received, 0u);
  r->release();

  // Lowering the limit trims the list at once, from 20 to 3, and does not wait for the next
  // insertion.
  saved.set_max_num_saved_items(3);
  EXPECT_EQ(saved.num(), 3u);
}

TEST_F(records_test, a_record_outlives_the_list_while_a_caller_holds_it) {
  auto* saved = new rec_files_data_saver_c;
  // With a limit of 0 the list keeps nothing, yet the caller still gets a usable record, with a
  // count of 1 that is the caller's own.
  saved->set_max_num_saved_items(0);
  received_file_data_c* r = saved->get_saved_fl_data_or_add_new_item(file_header(7));
  EXPECT_EQ(saved->num(), 0u);
  EXPECT_EQ(r->references.get_counter(), 1);
  saved->set_max_num_saved_items(20);
  received_file_data_c* kept = saved->get_saved_fl_data_or_add_new_item(file_header(7));
  // The kept record goes from two references to one here and stays valid until its release below.
  delete saved;  // releases the list's references
  EXPECT_EQ(kept->references.get_counter(), 1);
  kept->release();
  r->release();
}

// --- the query of a partly received file ---

TEST_F(records_test, the_query_is_answered_with_count_and_flag_or_not_at_all) {
  rec_files_data_saver_c saved;
  zknet_header_c partial = file_header(7), whole = file_header(7);
  received_file_data_c* p = saved.get_saved_fl_data_or_add_new_item(partial);
  p->packets_received = 7;
  p->release();
  received_file_data_c* w = saved.get_saved_fl_data_or_add_new_item(whole);
  w->complete = true;
  w->release();

  // Returns the reply bytes together with the trace. An empty vector stands for no answer, which
  // differs from an answer with a count of zero.
  auto ask = [&](std::vector<unsigned char> data) {
    base_serial_data_c reply;
    std::string out = captured_trace_all_levels(
        [&] { zknet_n::answer_resume_query(saved, data.data(), data.size(), "10.1.1.1", reply); });
    return std::make_pair(std::vector<unsigned char>(reply.get_data(), reply.get_data() + reply.get_size()), out);
  };
  auto id_bytes = [](uint32_t id) {
    // The id travels with its most significant byte first, whatever the byte order of the host.
    return std::vector<unsigned char>{static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
                                      static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
  };
  auto [r1, t1] = ask(id_bytes(partial.h_id));
  // Four bytes of packet count, high byte first, then one byte for completeness: 7 packets and not
  // complete give 0, 0, 0, 7, 0.
  EXPECT_EQ(r1, (std::vector<unsigned char>{0, 0, 0, 7, 0}));
  EXPECT_NE(t1.find("Received request for resent file data, Not completed, #packs=7; rm.IP=10.1.1.1"), std::string::npos)
      << t1;
  auto [r2, t2] = ask(id_bytes(whole.h_id));
  EXPECT_EQ(r2, (std::vector<unsigned char>{0, 0, 0, 0, 1}));
  EXPECT_NE(t2.find("Completed, #packs=0"), std::string::npos) << t2;
  auto [r3, t3] = ask(id_bytes(0xABCDEF));
  EXPECT_TRUE(r3.empty());
  auto [r4, t4] = ask({1, 2});  // too short: id 0
  EXPECT_TRUE(r4.empty());
  std::vector<unsigned char> longer = id_bytes(partial.h_id);
  longer.push_back(9);
  auto [r5, t5] = ask(longer);  // bytes after the id are ignored
  EXPECT_EQ(r5.size(), 5u);
}

// --- maker errors ---

TEST(maker_error_to_err, kinds_and_system_errors_become_status_codes) {
  // Kind 0 wins over everything, then a system code with a mapping of its own, then the kind. So
  // code 112 gives 0 with kind 0 but 4 with kind 5, where an unmapped code gives 10.
  struct case_s {
    uint32_t kind, code;
    int32_t want;
  } cases[] = {
      {0, 112, 0},                            // no error, whatever the code
      {1, base_packets_maker_c::no_code, 5},  // internal
      {2, 2, 14},                             // open; "file not found" has no code of its own
      {3, 0, 11},                             // read
      {4, 0, 12},                             // not a package
      {5, 0, 10},                             // write
      {6, 0, 10},                             // seek
      {7, 0, 80},                             // the stop command
      {9, 0, 0},                              // unknown kind, nothing mapped
      {5, 112, 4},                            // ERROR_DISK_FULL wins over the kind
      {2, 21, 74},                            // ERROR_NOT_READY
      {9, 10054, 43},                         // unknown kind with a mapped socket error
  };
  for (const auto& c : cases)
    EXPECT_EQ(zknet_n::maker_error_to_err(c.kind, c.code), c.want) << c.kind << "/" << c.code;
}

}  // namespace
