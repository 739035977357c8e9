/*
 * Drives receivers and senders over loopback connections within one process, against a peer
 * program in a second process, and by calling the duplex directly without a connection. The
 * handlers of recording_c note each command and file under a mutex and signal a condition
 * variable, so a test can wait for what arrives on another thread and then compare it with what
 * was sent. Most connected tests go through connect_pair, which plays the accepting engine. Host
 * root and acknowledgement settings belong to the whole process, so each test that needs them sets
 * them up through objects placed before its receivers, and these undo the setting when the test
 * ends.
 */
#include "transport/z_receiver.h"

#include <gtest/gtest.h>
#include "wait_for.h"
#include <filesystem>

#include "engine_process.h"
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <poll.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "platform/host_root.h"
#include "tools/z_peer_protocol.h"
#include "trace_capture.h"
#include "transport/ack.h"
#include "transport/file_transfer.h"
#include "utl/packet_maker.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_file.h"
#include "transport/zknet_server.h"
#include "transport/zknet_status.h"
#include "transport/zlib_zk.h"
#include "utl/config.h"
#include "utl/file.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "remove_tree.h"

// POSIX leaves it to the program to declare this; peer_process_c copies it for its child.
extern char** environ;

namespace {

// The two ids differ, so a sender id seen in a handler tells which side a command or file came
// from.
constexpr uint64_t server_id = 11;
constexpr uint64_t client_id = 7;

// A file that cannot be opened gives an empty string, so a comparison with expected content fails
// without an exception.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is closed on return, so the bytes are in the file before a caller sends it.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The marker keeps a value that was never added apart from one that is there but empty.
std::string text_value(z_data_c* data, const char* name) {
  utl_stream_c s;
  if (!data->get_generic_value(name, s)) return "<absent>";
  return s.c_str();
}

// A scratch host root for the test's process, removed afterwards.
struct z_receiver_root_s {
  std::string dir;
  z_receiver_root_s() {
    char pattern[] = "/tmp/z_receiver_XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    dir = mkdtemp(pattern);
    plat::set_host_root(dir);
  }
  ~z_receiver_root_s() {
    plat::set_host_root("");
    // ASSERT macros cannot be used in a destructor, so a folder that could not be removed is
    // reported as a non-fatal failure.
    if (!ha_test::remove_tree(dir)) ADD_FAILURE() << dir;
  }
};

// Holds copies of what the tests compare, so the command itself is not needed once the handler has
// returned.
struct received_command_s {
  int32_t type;
  uint64_t from;
  bool answer;
  std::string text;
  std::map<std::string, std::string> values;  // of a peer's report
};

struct received_file_s {
  int32_t type;
  int32_t compr;
  uint64_t from;
  std::string name;
  std::string content;
};

// What a receiver of the tests has been given, and how it answers.
struct recorder_s {
  // Guards commands and files. The handlers append on the connection's side while the test thread
  // reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<received_command_s> commands;
  std::vector<received_file_s> files;
  // Atomic because the handler reads it before it takes the mutex, while a test may change it.
  std::atomic<int> delay_ms{0};

  // The predicate runs with the mutex held, so it may read commands and files directly but must
  // not lock the mutex itself. The result is the predicate's last value, false after 60 s without
  // success. The mutex is free again on return, so a test locks it anew before it looks at the
  // entries.
  template <class P>
  bool wait_for(P done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), done);
  }
};

// A template, so that both a receiver and a sender can record; the accepting side sends commands
// to the client too.
template <class Base>
class recording_c : public Base {
 public:
  using Base::Base;
  // Runs before rec is destroyed and while the overrides below are still in force, so the link is
  // down before the recorder goes.
  ~recording_c() override { this->duplex()->disconnect(); }

  // Echoes the command's "Text" back as "Echo" and records the command. The caller sees the answer
  // only after the return, and by then the record is made, so a test that has got its answer finds
  // the entry without waiting.
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    // Sleeps before the lock is taken, so the test thread can use the recorder during the delay.
    if (rec.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(rec.delay_ms));
    // May give null, which is then passed on as no answer.
    z_command_c* a = command.create_answer(command.from_id());
    if (a) a->data()->add_generic_value("Echo", text_value(command.data(), "Text").c_str());
    *answer = a;
    std::lock_guard<std::mutex> lock(rec.mutex);
    received_command_s r{command.get_type(), command.from_id(), command.is_answer(),
                         text_value(command.data(), "Text"), {}};
    // These names occur in the report of the peer process; for other commands they are stored as
    // "<absent>".
    for (const char* name : {"EchoRc", "EchoText", "FileRc", "FileReply"})
      r.values[name] = text_value(command.data(), name);
    rec.commands.push_back(r);
    rec.changed.notify_all();
    return true;
  }

  // Reads the received file at once and keeps its bytes, so later checks do not depend on the file
  // staying in place. The hash goes back in the reply, which lets the sender compare it with a
  // hash of what it sent. Without a reply wanted, the pointer is null and only the record is made.
  bool _on_receive_z_file(z_file_c& file, z_data_c* reply) override {
    std::string content = read_file(file.name().c_str());
    if (reply)
      reply->add_generic_value("Hash", static_cast<unsigned long long>(
                                           z_peer_n::hash_bytes(content.data(), content.size())));
    std::lock_guard<std::mutex> lock(rec.mutex);
    rec.files.push_back({file.type(), file.compr(), file.from_id(), file.name().c_str(), content});
    rec.changed.notify_all();
    return true;
  }

  recorder_s rec;
};

using test_receiver_c = recording_c<z_receiver_c>;
using test_sender_c = recording_c<z_sender_c>;

// Settings of the acknowledgement waits for one test. The waits count whole
// seconds, so a time-out of 2 lasts at least one full second.
struct ack_settings_s {
  // The values are added first and the processor's settings forgotten afterwards, so its next wait
  // works with the new ones. The destructor forgets them again, which keeps a 2 s time-out from
  // reaching the next test.
  cfg_file_c cfg;
  explicit ack_settings_s(int command_timeout_s) {
    cfg.add_value("CommandTimeout", command_timeout_s);
    cfg.add_value("FileAckTimeout", 60);
    zknet_ack_processor_c::forget_settings();
  }
  ~ack_settings_s() { zknet_ack_processor_c::forget_settings(); }
};

// Connects client to a loopback listener whose one connection goes to
// server's duplex, as the accepting engine does it.
void connect_pair(z_receiver_c& server, z_sender_c& client) {
  zknet_server_c listener;
  ASSERT_EQ(listener.init(0), zknet_ok);
  // Accepting needs its own thread, because connect below waits for the acceptance that this
  // thread sends. The greeting is read, parsed and answered on the bare socket before the duplex
  // gets it, since afterwards the duplex does the reading.
  std::thread acceptor([&] {
    std::unique_ptr<zknet_socket_c> conn(listener.zk_accept());
    if (!conn) return;
    int32_t code = 0;
    if (listener._external_connection(conn.get(), &code) || code != zknet_ok) return;
    utl_stream_c greeting;
    if (conn->accept_handshake(greeting) != zknet_ok) return;
    z_connect_data_c cd;
    if (!cd.from_string(greeting.c_str())) return;
    if (conn->send_acception_status(zknet_ok, "Welcome") != zknet_ok) return;
    // conn is destroyed when the lambda ends, yet the server is still connected after the join:
    // the duplex has taken the link over from the socket object.
    server.duplex()->attach_accepted_socket(conn.get(), server.single_thread() != 0, false, 1, true);
  });
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_management;
  // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, and that
  // ends the process.
  EXPECT_EQ(client.connect(loopback_ip, listener.port(), cd, nullptr, nullptr, true, false), zknet_ok);
  // The join comes before the check of the server, because the acceptor may still be attaching the
  // socket when connect returns.
  acceptor.join();
  EXPECT_STREQ(cd.response.c_str(), "Welcome");
  ASSERT_TRUE(server.duplex()->is_connected());
}

// A receiver connected to a sender.
class ZReceiverPair : public testing::Test {
 protected:
  // Order matters here. Root and settings are in place before the two ends are made, and
  // destruction runs backwards: client, server, settings, then the folder the ends may have
  // written to.
  z_receiver_root_s root;
  // Two seconds for commands keeps the time-out tests short; files keep 60 s.
  ack_settings_s settings{2};
  test_receiver_c server{server_id, z_connect_data_c::prod_management, 0, false};
  test_sender_c client{client_id, z_connect_data_c::prod_management, 0};

  void SetUp() override {
    server.set_logon_gate(false);  // these tests are about carrying commands, not about logons
    connect_pair(server, client);
  }
};

TEST_F(ZReceiverPair, SenderIdZeroBecomesTheOwnIdAndTheAnswerComesBack) {
  struct row_s {
    uint64_t from;
    uint64_t expected;
  } rows[] = {{0, client_id}, {42, 42}};
  // Sender id 0 is replaced by the client's own 7, while 42 is kept. Both must show in the
  // caller's command and in what the server's handler saw.
  for (const row_s& row : rows) {
    z_command_c cmd(z_peer_n::cmd_echo, 'R', server_id);
    cmd.set_from_id(row.from);
    cmd.data()->add_generic_value("Text", "hello");
    z_command_c answer;
    ASSERT_EQ(client.send_command_sync(cmd, &answer), zknet_ok);
    EXPECT_EQ(cmd.from_id(), row.expected);  // the caller's command carries it too
    EXPECT_TRUE(answer.is_answer());
    EXPECT_EQ(answer.get_type(), z_peer_n::cmd_echo);
    EXPECT_EQ(answer.id(), cmd.id());
    EXPECT_EQ(text_value(answer.data(), "Echo"), "hello");
    // No wait is needed, since the handler records a command before its answer can leave.
    std::lock_guard<std::mutex> lock(server.rec.mutex);
    ASSERT_FALSE(server.rec.commands.empty());
    EXPECT_EQ(server.rec.commands.back().from, row.expected);
  }
}

TEST_F(ZReceiverPair, BothSidesSendAndAnAsyncCommandIsWaitedForLater) {
  z_command_c cmd(z_peer_n::cmd_echo, 'R', server_id);
  cmd.data()->add_generic_value("Text", "later");
  uint32_t handle = 0;
  ASSERT_EQ(client.send_command_async(cmd, handle), zknet_ok);
  // The handle names the reply to be claimed later; 0 would name none.
  EXPECT_NE(handle, 0u);
  z_command_c answer;
  // With time-out 0 the call sets no limit of its own and the configured one applies.
  ASSERT_EQ(client.send_command_sync(handle, &answer, 0), zknet_ok);
  EXPECT_EQ(text_value(answer.data(), "Echo"), "later");

  // The accepting side sends on the same connection.
  z_command_c back(z_peer_n::cmd_echo, 'R', client_id);
  back.data()->add_generic_value("Text", "back");
  z_command_c back_answer;
  ASSERT_EQ(server.send_command_sync(back, &back_answer), zknet_ok);
  EXPECT_EQ(back.from_id(), server_id);
  EXPECT_EQ(text_value(back_answer.data(), "Echo"), "back");
  std::lock_guard<std::mutex> lock(client.rec.mutex);
  // Only the server's command is here. The answers to the client's own commands went to the
  // waiting calls and not to its handler.
  ASSERT_EQ(client.rec.commands.size(), 1u);
  EXPECT_EQ(client.rec.commands[0].from, server_id);
}

TEST_F(ZReceiverPair, AnAnswerThatComesTooLateEndsTheWaitWithTimeOut) {
  // Each command handled during this phase sleeps 4 s, so a reply cannot come within 2 s.
  server.rec.delay_ms = 4000;  // longer than the command's and the configured 2 s
  z_command_c cmd(z_peer_n::cmd_echo, 'R', server_id);
  cmd.set_timeout(2);
  z_command_c answer;
  EXPECT_EQ(client.send_command_sync(cmd, &answer), zknet_timeout);
  // The time-out must leave the caller's object as it was and not half filled.
  EXPECT_FALSE(answer.is_answer());

  uint32_t handle = 0;
  z_command_c again(z_peer_n::cmd_echo, 'R', server_id);
  ASSERT_EQ(client.send_command_async(again, handle), zknet_ok);
  EXPECT_EQ(client.send_command_sync(handle, &answer, 2), zknet_timeout);
  // An answer is sent with time-out 0: only the configured 2 s are waited,
  // not its own 60.
  z_command_c late_answer(z_peer_n::cmd_echo, 'R', server_id);
  late_answer.set_answer(true);
  late_answer.set_timeout(60);
  EXPECT_EQ(client.send_command_sync(late_answer, &answer), zknet_timeout);

  // The connection stays usable.
  server.rec.delay_ms = 0;
  // All three commands reach the handler although the client gave up on them. The delay is cleared
  // first, so the ones still queued pass at once and only a sleep already begun has to run out.
  EXPECT_TRUE(server.rec.wait_for([&] { return server.rec.commands.size() == 3; }));
  z_command_c last(z_peer_n::cmd_echo, 'R', server_id);
  last.data()->add_generic_value("Text", "still here");
  ASSERT_EQ(client.send_command_sync(last, &answer), zknet_ok);
  EXPECT_EQ(text_value(answer.data(), "Echo"), "still here");
}

// A client that asks again and again claims each question's reply before the
// next: a look takes an answered one, and one still unanswered past the
// shortest wait is dropped by that wait at once, so nothing stays behind.
TEST_F(ZReceiverPair, AnAsyncCommandIsClaimedByALookOrDroppedByAShortWait) {
  z_command_c cmd(z_peer_n::cmd_echo, 'R', server_id);
  uint32_t handle = 0;
  ASSERT_EQ(client.send_command_async(cmd, handle), zknet_ok);
  int32_t status = 0;
  // 1 is what the look returns while no reply is there; starting with it makes the loop look at
  // least once.
  int32_t rc = 1;
  // 6000 looks with pauses of 10 ms give the reply about 60 s.
  for (int i = 0; i < 6000 && rc == 1; ++i) {
    rc = client.check_file_async_ack(handle, status);
    if (rc == 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rc, zknet_ok);
  EXPECT_EQ(client.check_file_async_ack(handle, status), zknet_lost_ack);  // claimed: gone

  server.rec.delay_ms = 4000;  // well past the look and the short wait, however slow the machine
  z_command_c slow(z_peer_n::cmd_echo, 'R', server_id);
  ASSERT_EQ(client.send_command_async(slow, handle), zknet_ok);
  EXPECT_EQ(client.check_file_async_ack(handle, status), 1);  // not answered yet
  // After 1100 ms the command is older than the 1 s wait below, while its reply is still about 2.9
  // s away, so the wait has nothing left to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(client.send_command_sync(handle, nullptr, 1), zknet_timeout);
  EXPECT_EQ(client.check_file_async_ack(handle, status), zknet_lost_ack);  // dropped

  // The late reply finds no entry; the connection stays usable.
  server.rec.delay_ms = 0;
  // The first command and the slow one. The slow one is recorded only after its sleep, so this
  // also waits for the delay to pass.
  EXPECT_TRUE(server.rec.wait_for([&] { return server.rec.commands.size() == 2; }));
  z_command_c last(z_peer_n::cmd_echo, 'R', server_id);
  last.data()->add_generic_value("Text", "still here");
  z_command_c answer;
  ASSERT_EQ(client.send_command_sync(last, &answer), zknet_ok);
  EXPECT_EQ(text_value(answer.data(), "Echo"), "still here");
}

// Gives the same bytes at each call, so a failure can be repeated and content compared. About one
// byte in eight is taken from the generator, the others follow the position: 'a' for 0 to 63, 'b'
// for 64 to 127, 'c' for 128 to 191, then 'a' again.
std::string pseudo_random_bytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps at 32 bits, which is well defined. The first step gives
    // 3554416254, whose top byte is 211; 211 % 8 is 3, so the first byte is the letter 'a'.
    x = x * 1103515245u + 12345u;
    // Runs of repeated bytes keep the data compressible.
    s[i] = static_cast<char>((x >> 24) % 8 == 0 ? (x >> 16) : 'a' + (i / 64) % 3);
  }
  return s;
}

TEST_F(ZReceiverPair, FilesArriveWholeAndACompressedOneArrivesAsAPackageWithCompr2) {
  const std::string source = root.dir + "/source.bin";
  const std::string bytes = pseudo_random_bytes(300000);  // several packets
  write_file(source, bytes);

  z_file_c plain(zft_report, source.c_str(), 'R', server_id);
  plain.set_usr_flg(9);
  z_data_c reply;
  ASSERT_EQ(client.send_file_sync(plain, &reply), zknet_ok);
  EXPECT_NE(plain.ack(), 0);
  EXPECT_EQ(plain.from_id(), client_id);
  // The server hashed the file as it lay on its disk, so equal hashes mean that all packets
  // arrived and in order.
  EXPECT_EQ(text_value(&reply, "Hash"), std::to_string(z_peer_n::hash_bytes(bytes.data(), bytes.size())));

  z_file_c packed(zft_sync_file, source.c_str(), 'R', server_id);
  // Asked for as compression during the transfer, the file arrives as compr_package: the receiver
  // is handed the packed bytes and does not unpack them itself.
  packed.set_compr(z_file_c::compr_while_sending);
  ASSERT_EQ(client.send_file_sync(packed, nullptr), zknet_ok);
  // Without a reply the acknowledgement leaves before the handler runs.
  ASSERT_TRUE(server.rec.wait_for([&] { return server.rec.files.size() == 2; }));

  // wait_for has released the mutex, so it is taken again and held while the references into the
  // vector are in use.
  std::lock_guard<std::mutex> lock(server.rec.mutex);
  ASSERT_EQ(server.rec.files.size(), 2u);
  const received_file_s& first = server.rec.files[0];
  EXPECT_EQ(first.type, zft_report);
  EXPECT_EQ(first.compr, z_file_c::compr_none);
  EXPECT_EQ(first.from, client_id);
  EXPECT_EQ(first.content, bytes);
  const received_file_s& second = server.rec.files[1];
  EXPECT_EQ(second.type, zft_sync_file);
  EXPECT_EQ(second.compr, z_file_c::compr_package);
  ASSERT_GE(second.content.size(), 4u);
  EXPECT_EQ(second.content.substr(0, 4), "ZKGZ");
  // Holds only because the data has repeating letters; purely random bytes would not shrink.
  EXPECT_LT(second.content.size(), bytes.size());
  zlib_zk_c zk;
  utl_stream_c unpacked;
  // The stream carries the target path into uncompress and names the file that is read back below.
  unpacked << (root.dir + "/unpacked.bin").c_str();
  ASSERT_TRUE(zk.uncompress(second.name.c_str(), &unpacked));
  EXPECT_EQ(read_file(unpacked.c_str()), bytes);
}

TEST_F(ZReceiverPair, AnAsyncFileFromAFileObjectIsAcknowledgedUnderItsNumber) {
  const std::string source = root.dir + "/small.txt";
  write_file(source, "small file\n");
  FILE_c object;  // named but closed: the send opens it
  // Opening and closing leaves the object with its name but without an open file.
  ASSERT_TRUE(object.open(source.c_str(), "r"));
  object.close();
  z_file_c file(zft_misc, &object, 'R', server_id);
  uint32_t ack = 0;
  ASSERT_EQ(client.send_file_async(file, ack), zknet_ok);
  EXPECT_NE(ack, 0u);
  EXPECT_EQ(static_cast<uint32_t>(file.ack()), ack);
  // Starts at a value that is not zknet_ok, so the check below shows that the wait has written it.
  int32_t status = -1;
  ASSERT_EQ(client.wait_for_file_async_ack(ack, status), zknet_ok);
  EXPECT_EQ(status, zknet_ok);
  EXPECT_EQ(client.check_file_async_ack(ack, status), zknet_lost_ack);  // answered and gone
  // The acknowledgement may leave before the receiver has handed the file on.
  ASSERT_TRUE(server.rec.wait_for([&] { return server.rec.files.size() == 1; }));
  std::lock_guard<std::mutex> lock(server.rec.mutex);
  ASSERT_EQ(server.rec.files.size(), 1u);
  EXPECT_EQ(server.rec.files[0].content, "small file\n");
}

TEST_F(ZReceiverPair, TransfersAreNamedAfterTheKindOrASyncFilesObject) {
  const std::string source = root.dir + "/named.txt";
  write_file(source, "x");
  FILE_c object;
  ASSERT_TRUE(object.open(source.c_str(), "r"));
  object.close();
  // A file given by path is shown under the name of its kind, even a sync file. Only the sync file
  // given as a file object shows its path.
  struct row_s {
    z_file_c file;
    std::string transfer;
  } rows[] = {
      {z_file_c(zft_journal, source.c_str(), 'R', server_id), "Journal"},
      {z_file_c(zft_sync_file, source.c_str(), 'R', server_id), "SyncFile"},
      {z_file_c(zft_sync_file, &object, 'R', server_id), source},
  };
  for (row_s& row : rows) {
    SCOPED_TRACE(row.transfer);
    ASSERT_EQ(client.send_file_sync(row.file, nullptr), zknet_ok);
    // The name is still there after the transfer has ended, so it can be read once the synchronous
    // send returns.
    EXPECT_STREQ(client.duplex()->traffic_data().current_file().c_str(), row.transfer.c_str());
    // The send opened the object; closing brings it back to the named but closed state.
    object.close();
  }
}

// A receiver owned by its duplex that notes its own end.
// A management receiver whose peer has logged on with the level given (0: not).
class management_receiver_c : public test_receiver_c {
 public:
  // Unlike the other receivers here, this one keeps its logon gate on. The level is stored
  // directly, before any connection exists, in place of a real logon.
  explicit management_receiver_c(int32_t level) : test_receiver_c(server_id, z_connect_data_c::prod_management, 0, false) {
    _permission_level.store(level);
  }
  // No handler runs on a receiver half gone.
  ~management_receiver_c() override { duplex()->disconnect(); }
};

// The frame's command number and the type the command's text names must agree:
// the text's type would otherwise replace the frame's.
TEST(ZReceiverCommands, ATextNamingAnotherTypeThanItsFrameIsRefused) {
  // The frame number and the type must agree, and each must also be in range: in the last row both
  // say 100000 and the command is still refused. 4294967295 does not fit a signed 32-bit type. The
  // literal "\xb2" "7" is split because a hex escape takes in all hex digits that follow it.
  const struct {
    const char* what;
    uint32_t frame;
    const char* type;
    bool accepted;
  } cases[] = {
      {"the same type", 17, "17", true},
      {"another type", 17, "1", false},
      {"a type that is no number", 3, "\xb2" "7", false},
      {"a type out of range", 17, "4294967295", false},
      {"a frame out of range", 100000, "100000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the type varies between the rows; the rest of the header stays valid, so a refusal can
    // come from nothing else.
    const std::string text = std::string("<?xml version=\"1.0\"?>\n<Gen>\n\t<Inf Route=\"82\" RecipId=\"2\" FromId=\"1\" "
                                         "Timeout=\"120\" Id=\"5\" Type=\"") +
                             c.type + "\" Ans=\"False\"/>\n</Gen>\n";
    base_serial_data_c in;
    in.append_string(text.c_str());
    // Appending leaves the position at the end; parsing has to start at the front.
    in.rewind();
    z_command_c command;
    EXPECT_EQ(z_receiver_c::_create_command_instance(c.frame, in, command), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(command.get_type(), static_cast<int32_t>(c.frame));
    }
  }
}

// What the peer replies to a synchronous command or file: nothing keeps the
// caller's answer, a message fills it, anything else fails the call instead of
// leaving a half-read message for the peer's answer.
TEST(ZReceiverCommands, AReplyThatIsNoMessageFailsTheCall) {
  // A reply is described by its text and by how it is written into the buffer, which lets a case
  // send well-formed items as well as bare or broken bytes.
  struct reply_s {
    std::string text;
    bool as_item;  // a length-prefixed string, as messages travel; raw bytes otherwise
  };
  // Works on the bare duplex, below commands and files, so it can put any bytes into a reply,
  // which a real receiver would not do.
  class replier_c : public zknet_duplex_c {
   public:
    reply_s reply_with;
    ~replier_c() override { disconnect(); }

   protected:
    void _on_receive_command(uint32_t, buffer_serial_data_c&, base_serial_data_c* reply) override { _reply(reply); }
    bool _on_to_be_received_file(tobe_received_file_data_c*, base_serial_data_c*) override { return false; }
    bool _on_receive_file(uint32_t, const char* name, bool, base_serial_data_c*, base_serial_data_c* reply) override {
      // Nothing looks at the received file, so it is removed here.
      if (name) std::remove(name);
      _reply(reply);
      return true;
    }

   private:
    void _reply(base_serial_data_c* reply) {
      // A null buffer means that the sender wants no reply.
      if (!reply) return;
      // An empty text shows the difference: as an item it still writes a length of zero, as raw
      // bytes it writes nothing and the reply stays empty.
      if (reply_with.as_item)
        reply->append_string(reply_with.text.c_str());
      else
        reply->append(reply_with.text.data(), reply_with.text.size());
    }
  };
  // An answer as a peer makes it, serialised as it travels.
  z_command_c made(z_peer_n::cmd_echo, 'R', client_id);
  made.data()->add_generic_value("Echo", "back");
  base_serial_data_c item;
  ASSERT_TRUE(made._serialize(item));
  // The serialised form already has its length in front, so the cases send it as raw bytes.
  const std::string message(reinterpret_cast<const char*>(item.get_data()), item.get_size());
  // Commands and files differ in two rows. An empty item and XML without a command's header fail a
  // command, which needs that header, but are fine for a file, whose reply is only a tree of
  // values. The shortened message keeps its full length in front while half of the bytes follow. A
  // null echo means that the values are not checked.
  const struct {
    const char* what;
    reply_s reply;
    int32_t rc;
    int32_t file_rc;  // a file's reply is a tree of values, without a command's header
    const char* echo;
  } cases[] = {
      {"no reply", {"", false}, zknet_ok, zknet_ok, "<absent>"},
      {"an empty text", {"", true}, zknet_bad_app_header, zknet_ok, "<absent>"},
      {"a message", {message, false}, zknet_ok, zknet_ok, "back"},
      {"a message cut short", {message.substr(0, message.size() / 2), false}, zknet_bad_app_header,
       zknet_bad_app_header, nullptr},
      {"no XML", {"<Gen><Inf", true}, zknet_bad_app_header, zknet_bad_app_header, nullptr},
      {"XML without a command's header", {"<?xml version=\"1.0\"?>\n<Gen/>\n", true}, zknet_bad_app_header, zknet_ok,
       nullptr},
  };
  z_receiver_root_s root;
  ack_settings_s settings{2};
  const std::string source = root.dir + "/source.bin";
  write_file(source, "bytes of a report");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new link and new ends, so a reply that broke one connection cannot disturb
    // the next case.
    loopback_pair_s link;
    replier_c peer;
    peer.reply_with = c.reply;
    test_receiver_c client{client_id, z_connect_data_c::prod_management, 0, false};
    std::unique_ptr<zknet_socket_c> a(make_connection(link.take_a()));
    std::unique_ptr<zknet_socket_c> b(make_connection(link.take_b()));
    client.duplex()->attach_connected_socket(a.get(), true, true);
    peer.attach_accepted_socket(b.get(), true, false, 1, true);
    z_command_c cmd(z_peer_n::cmd_echo, 'R', server_id);
    z_command_c answer;
    EXPECT_EQ(client.send_command_sync(cmd, &answer), c.rc);
    if (c.echo) {
      EXPECT_EQ(text_value(answer.data(), "Echo"), c.echo);
    }
    z_file_c file(zft_report, source.c_str(), 'R', server_id);
    z_data_c file_reply;
    EXPECT_EQ(client.send_file_sync(file, &file_reply), c.file_rc);
    if (c.echo) {
      EXPECT_EQ(text_value(&file_reply, "Echo"), c.echo);
    }
  }
}

// Files on a management connection: nothing of them is written before a
// logon; afterwards one that is too large, or larger than the room all such
// connections share, is refused and what arrived of it is removed.
TEST(ZReceiverManagementFiles, AreRefusedBeforeALogonAndBoundedAfterIt) {
  // The two large files have 3 MiB. One exceeds the limit of 2 MiB for a single file, the other
  // the 1 MiB that all management connections share. Both end with the same status, so the row's
  // text tells them apart.
  struct row_s {
    const char* what;
    int32_t level;
    size_t size;
    const char* settings;  // "key=value" lines, MiB
    int32_t status;
  } rows[] = {
      {"no logon", 0, 200000, "", zknet_permission_denied},
      {"a logon with full rights", 3, 200000, "", zknet_ok},
      {"larger than a file may be", 3, 3 << 20, "MaxManagementFileMBytes=2", zknet_not_enough_disk_space},
      {"larger than the room of all", 3, 3 << 20, "MaxManagementReceiveMBytes=1", zknet_not_enough_disk_space},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.what);
    z_receiver_root_s root;
    ack_settings_s settings{30};
    const std::string text = r.settings;
    // A row without '=' changes no setting. Otherwise the line is split, for example into
    // "MaxManagementFileMBytes" and 2. This happens before the server is made.
    if (const size_t eq = text.find('='); eq != std::string::npos)
      settings.cfg.add_value(text.substr(0, eq).c_str(), std::stoll(text.substr(eq + 1)));
    management_receiver_c server(r.level);
    test_sender_c client(client_id, z_connect_data_c::prod_management, 0);
    connect_pair(server, client);
    const std::string source = root.dir + "/source.bin";
    write_file(source, pseudo_random_bytes(r.size));
    z_file_c file(zft_report, source.c_str(), 'R', server_id);
    z_data_c reply;
    EXPECT_EQ(client.send_file_sync(file, &reply), r.status);
    client.duplex()->disconnect();
    // The server notices the end of the connection on its own thread. Counting files before that
    // could catch one that is about to be removed.
    EXPECT_TRUE(ha_test::wait_for([&] { return !server.duplex()->is_connected(); }));
    // Taken whole, or nothing left of it in the transport's folder.
    size_t left = 0;
    // If the folder was never made, the error code is set, the iterator is at its end and the
    // count stays 0. Taking the error code in increment too avoids exceptions.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root.dir + "/tmp", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      left += it->is_regular_file() ? 1 : 0;
    EXPECT_EQ(left, r.status == zknet_ok ? 1u : 0u);
  }
}

// A file the transport named in its own folder that never arrived whole goes
// with its record: nothing can resume it once the connection is gone.
TEST(ZReceiverManagementFiles, APartlyReceivedFileGoesWithItsRecord) {
  z_receiver_root_s root;
  zknet_header_c header(false, 7, 0, true);
  header.app_id = zft_misc;
  // Made with new because the record is given up through release() below and not by a delete.
  auto* record = new received_file_data_c(header);
  ASSERT_TRUE(record->_set_destination_file_name_by_scenario_id(4242, 0));
  ASSERT_EQ(record->create_receiver_packet_maker("peer", 65536), zknet_ok);
  const std::string part(1000, 'x');
  // 1000 bytes arrive and the transfer is never completed, so the file exists but is not whole.
  ASSERT_TRUE(record->maker->process_received_packet(part.data(), part.size()));
  // Copied, since the record must not be touched after release().
  const std::string name = record->destination_name;
  // Closing leaves the partial file in place, as the check that follows shows; it is the release
  // that removes it.
  record->close_file(false);
  ASSERT_TRUE(std::filesystem::exists(name));
  record->release();
  EXPECT_FALSE(std::filesystem::exists(name));
}

class owned_receiver_c : public z_receiver_c {
 public:
  // The flag belongs to the test and outlives the receiver, so it can be read after the receiver
  // is gone.
  owned_receiver_c(bool duplex_owns, std::atomic<bool>* gone) : z_receiver_c(8, 0, 0, duplex_owns), _gone(gone) {}
  ~owned_receiver_c() override { *_gone = true; }
  // Asks for deletion whoever owns whom. Only a duplex that owns its receiver acts on it, which
  // the last part of the test below relies on.
  void _on_reset_connection(bool& delete_this) override {
    resets++;
    delete_this = true;
  }
  // Atomic because the reset comes from the connection's side while the test polls it.
  std::atomic<int> resets{0};

 private:
  std::atomic<bool>* _gone;
};

TEST(ZReceiverLife, ADuplexThatOwnsItsReceiverTakesItAlongAndOnlySuchADuplexDeletesItselfOnReset) {
  z_receiver_root_s root;
  ack_settings_s settings(2);
  {
    std::atomic<bool> gone{false};
    auto* receiver = new owned_receiver_c(true, &gone);
    // Deletes the receiver too, so a further delete of it would free it twice.
    delete receiver->duplex();
    EXPECT_TRUE(gone);
  }
  {
    // The connection breaks: the duplex deletes itself and the receiver.
    std::atomic<bool> gone{false};
    auto* receiver = new owned_receiver_c(true, &gone);
    auto* client = new z_sender_c(9, 0, 0);
    connect_pair(*receiver, *client);
    // Breaks the connection. From here on the receiver may vanish at any moment, so only the flag
    // is read and not the receiver.
    delete client;
    // At most 600 pauses of 100 ms, about 60 s.
    for (int i = 0; i < 600 && !gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(gone);
  }
  {
    // A receiver that owns its duplex keeps it over a reset and deletes it.
    std::atomic<bool> gone{false};
    owned_receiver_c* receiver = new owned_receiver_c(false, &gone);
    auto* client = new z_sender_c(9, 0, 0);
    connect_pair(*receiver, *client);
    delete client;
    // Polling the receiver itself is allowed here: its duplex does not own it, so the reset leaves
    // it alive until the delete below.
    for (int i = 0; i < 600 && receiver->resets == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(receiver->resets, 1);
    EXPECT_FALSE(gone);
    EXPECT_FALSE(receiver->duplex()->is_connected());
    delete receiver;
    EXPECT_TRUE(gone);
  }
}

// A derived receiver whose handler is still running when it is deleted: its
// destructor shuts the link first, so the handler ends on a whole object.
class dying_receiver_c : public z_receiver_c {
 public:
  // The link is kept as a plain pointer, so the handler can ask for its state while the destructor
  // is under way.
  dying_receiver_c(std::atomic<bool>* entered, std::atomic<bool>* part_gone, std::atomic<int>* read)
      : z_receiver_c(server_id, z_connect_data_c::prod_management, 0, false), _link(duplex()), _entered(entered),
        _read(read), _marker{part_gone} {
    set_logon_gate(false);
  }
  // Called here and not left to the base class: by the time a base destructor runs, _values and
  // _marker are already destroyed, and a handler still running would read them.
  ~dying_receiver_c() override { shutdown(); }
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    // The handler stays inside until the link is down, then reads _values. With the shutdown in
    // the destructor the vector is still whole and 42 is stored.
    if (answer) *answer = nullptr;
    if (command.is_answer()) return true;
    *_entered = true;
    // On once the link is closed or the derived part is gone, whichever comes first.
    EXPECT_TRUE(ha_test::wait_for([&] { return !_link->is_connected() || *_marker.gone; }));
    *_read = _values.at(0);
    return true;
  }

 private:
  // Destroyed after _values: its destructor tells that the derived part is gone.
  struct marker_s {
    std::atomic<bool>* gone;
    ~marker_s() { *gone = true; }
  };
  zknet_duplex_c* _link;
  std::atomic<bool>* _entered;
  std::atomic<int>* _read;
  marker_s _marker;
  std::vector<int> _values = std::vector<int>(8, 42);
};

TEST(ZReceiverLife, AReceiverDeletedWhileItsHandlerRunsLetsTheHandlerEndBeforeItsPartGoes) {
  z_receiver_root_s root;
  ack_settings_s settings(2);
  // Declared before the receiver is made, since its handler and its destructor write to them.
  std::atomic<bool> entered{false}, part_gone{false};
  std::atomic<int> read{0};
  auto* receiver = new dying_receiver_c(&entered, &part_gone, &read);
  z_sender_c client(client_id, z_connect_data_c::prod_management, 0);
  connect_pair(*receiver, client);
  z_command_c cmd(z_peer_n::cmd_echo, 'R', server_id);
  uint32_t handle = 0;
  // Sent without waiting, which leaves this thread free to delete the receiver while the handler
  // runs.
  ASSERT_EQ(client.send_command_async(cmd, handle), zknet_ok);
  // Without this wait the delete could come before the command and the handler might never run.
  ASSERT_TRUE(ha_test::wait_for([&] { return entered.load(); }));
  // Returns after the handler has ended, so read can be checked at once.
  delete receiver;
  EXPECT_TRUE(part_gone);
  EXPECT_EQ(read, 42);
}

TEST(ZReceiverLocal, RunSyncAndAutoResyncCommandsAreTracedWhenSent) {
  // The route 'R' appears as its character code 82. The traced sender 3 is the receiver's own id,
  // filled in although the command never had one set.
  struct row_s {
    int32_t type;
    const char* line;  // null: none of the three lines
  } rows[] = {{1, "sending cmd run from 3 to 4 route type 82"},
              {17, "sending cmd sync from 3 to 4 route type 82"},
              {25, "sending cmd auto resync from 3 to 4 route type 82"},
              {2, nullptr}};
  z_receiver_c receiver(3, 0, 0, false);  // never connected
  for (const row_s& row : rows) {
    SCOPED_TRACE(row.type);
    z_command_c cmd(row.type, 'R', 4);
    int32_t rc = zknet_ok;
    // The line is traced before the connection is tried, so it appears even though the send then
    // fails.
    std::string trace = captured_trace_all_levels([&] { rc = receiver.send_command_sync(cmd, nullptr); });
    EXPECT_EQ(rc, zknet_bad_socket);  // the never-attached connection's error
    EXPECT_EQ(cmd.from_id(), 3u);
    if (row.line) {
      EXPECT_NE(trace.find(row.line), std::string::npos) << trace;
    } else {
      EXPECT_EQ(trace.find("sending cmd"), std::string::npos) << trace;
    }
  }
}

// Sends refused before anything reaches the connection.
TEST(ZReceiverLocal, FileSourcesThatCannotBeSentFailBeforeSending) {
  z_receiver_root_s root;
  FILE_c unnamed;
  FILE_c missing;
  EXPECT_FALSE(missing.open((root.dir + "/missing.bin").c_str(), "r"));  // keeps the name, stays closed
  // The expected traces are looked for as parts of the output; the one for the file that does not
  // exist stops at "err=", because the error text that follows depends on the system. The
  // default-made file has no source at all and reports type 28.
  struct row_s {
    const char* what;
    z_file_c file;
    int32_t status;
    std::string trace;
  } rows[] = {
      {"bare file name", z_file_c(zft_report, "data.bin", 'R', 1), zknet_bad_app_params,
       "Unable to send file, bad filename \"data.bin\""},
      {"relative path", z_file_c(zft_report, "dir/data.bin", 'R', 1), zknet_bad_app_params,
       "Unable to send file, bad filename \"dir/data.bin\""},
      {"unnamed closed file object", z_file_c(zft_report, &unnamed, 'R', 1), zknet_file_to_send_cannot_open,
       "Unable to open file for sending, filename is undefined"},
      {"file object of a missing file", z_file_c(zft_report, &missing, 'R', 1), zknet_file_to_send_cannot_open,
       "Unable to open file " + root.dir + "/missing.bin for sending, err="},
      {"no source", z_file_c(), zknet_unexpected_engine_error,
       "File name, or file map or file object is not specified. File (type 28) is not sent."},
  };
  z_receiver_c receiver(3, 0, 0, false);
  for (row_s& row : rows) {
    SCOPED_TRACE(row.what);
    // None of the rows expects -1, so a status left unset would be noticed.
    int32_t rc = -1;
    std::string trace = captured_trace_all_levels([&] { rc = receiver.send_file_sync(row.file, nullptr); });
    EXPECT_EQ(rc, row.status);
    EXPECT_NE(trace.find(row.trace), std::string::npos) << trace;
    // No acknowledgement number was given out, so nothing is left waiting for one.
    EXPECT_EQ(row.file.ack(), 0);
  }
}

// A receiver whose handler always leaves an answer, even to an answer.
class always_answering_c : public z_receiver_c {
 public:
  // Never connected; the test hands it data through its duplex on its own thread, so the counter
  // need not be atomic.
  always_answering_c() : z_receiver_c(4, 0, 0, false) {}
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    ++calls;
    // Allocated here and handed over through *answer.
    auto* a = new z_command_c(command.get_type(), 'R', 1);
    a->set_answer(true);
    a->data()->add_generic_value("Reply", "yes");
    *answer = a;
    return true;
  }
  int calls = 0;
};

// Gives a command from 9 to 4 in the form in which it travels, as a buffer the test can pass to
// the duplex.
base_serial_data_c command_record(int32_t type, bool answer) {
  z_command_c cmd(type, 'R', 4);
  cmd.set_from_id(9);
  cmd.set_answer(answer);
  base_serial_data_c out;
  cmd._serialize(out);
  return out;
}

TEST(ZReceiverLocal, ReceivedCommandsAreRefusedOrAnsweredAsTheyDeserve) {
  always_answering_c receiver;
  z_receiver_c::z_duplex_wrapper_c* duplex = receiver.duplex();

  // Application ids past the table are not commands, whatever the data.
  base_serial_data_c good = command_record(2, false);
  // Preset to the opposite of what is expected, so a result that was never assigned fails the
  // check.
  bool result = true;
  // The data is a valid command; only the id, one past the last, is at fault.
  std::string trace = captured_trace_all_levels([&] { result = duplex->_receive_command(z_cmd::count, good, nullptr); });
  EXPECT_FALSE(result);
  EXPECT_NE(trace.find("Unable to unserialize command accepted from zknet. Command zknet id " +
                       std::to_string(z_cmd::count) + ", z type "),
            std::string::npos)
      << trace;

  // Data that is not a message: refused, its text traced within its length.
  const char junk[] = "\0\0\0\x05<abc";
  // The minus one drops the literal's closing zero byte. The length in front says 5, but only the
  // four bytes "<abc" follow, so a trace that trusted the length would read past the end. The full
  // stop expected right after them shows that it does not.
  base_serial_data_c bad(junk, sizeof junk - 1);
  trace = captured_trace_all_levels([&] { result = duplex->_receive_command(2, bad, nullptr); });
  EXPECT_FALSE(result);
  EXPECT_NE(trace.find("Command zknet id 2, z type "), std::string::npos) << trace;
  EXPECT_NE(trace.find("contents <abc."), std::string::npos) << trace;
  // Neither refused command got as far as the handler.
  EXPECT_EQ(receiver.calls, 0);

  // A received answer whose handler answers again: dropped without a reply
  // buffer, sent with one.
  base_serial_data_c answer = command_record(2, true);
  trace = captured_trace_all_levels([&] { result = duplex->_receive_command(2, answer, nullptr); });
  EXPECT_TRUE(result);
  EXPECT_NE(trace.find("Answer will not be sent for command itself being an answer. Type "), std::string::npos)
      << trace;
  base_serial_data_c reply;
  // The first pass has read the buffer to its end.
  answer.rewind();
  trace = captured_trace_all_levels([&] { result = duplex->_receive_command(2, answer, &reply); });
  EXPECT_TRUE(result);
  EXPECT_EQ(trace.find("Answer will not be sent"), std::string::npos) << trace;
  z_command_c parsed;
  reply.rewind();
  ASSERT_TRUE(parsed._unserialize(reply));
  EXPECT_TRUE(parsed.is_answer());
  EXPECT_EQ(text_value(parsed.data(), "Reply"), "yes");
  // One call for each of the two passes of the answer; both reached the handler, with and without
  // a reply buffer.
  EXPECT_EQ(receiver.calls, 2);
}

TEST(ZReceiverLocal, FileDescriptionsOfUnknownKindsOrNotMessagesAreRefused) {
  z_file_c good_file(zft_journal, "/data/j", 'R', 1);
  base_serial_data_c good;
  ASSERT_TRUE(good_file._serialize(good));
  const char junk[] = "\0\0\0\x03" "ABC";
  // Each row has its own copy of the data, because parsing moves the read position. Kind 28 is
  // refused without any error trace, while data that is no message is traced byte by byte in hex.
  struct row_s {
    const char* what;
    uint32_t kind;
    base_serial_data_c data;
    bool result;
    const char* trace;  // null: no error trace at all
  } rows[] = {
      {"known kind", zft_journal, base_serial_data_c(good), true, nullptr},
      {"kind 28", 28, base_serial_data_c(good), false, nullptr},
      {"not a message", zft_journal, base_serial_data_c(junk, sizeof junk - 1), false,
       "Unable to unserialize file info 00 00 00 03 41 42 43 "},
  };
  for (row_s& row : rows) {
    SCOPED_TRACE(row.what);
    z_file_c file;
    // Starts as the opposite of the expected result, so only the call itself can make the check
    // pass.
    bool result = !row.result;
    std::string trace =
        captured_trace_all_levels([&] { result = z_receiver_c::_unserialize_file_instance(row.kind, row.data, file); });
    EXPECT_EQ(result, row.result);
    if (row.trace) {
      EXPECT_NE(trace.find(row.trace), std::string::npos) << trace;
    } else {
      EXPECT_EQ(trace.find("Unable to unserialize"), std::string::npos) << trace;
    }
    if (row.result) {
      EXPECT_EQ(file.type(), zft_journal);
    }
  }
}

// What a receiver is handed at a file's end: the message its arrival read when
// the arrival's handler left it unchanged and the end brings the same bytes,
// else the end's description read again, never a message a handler changed.
TEST(ZReceiverLocal, AFileEndTakesTheMessageItsArrivalReadOnlyWhenUnchangedAndFromTheSameBytes) {
  class receiver_c : public z_receiver_c {
   public:
    receiver_c() : z_receiver_c(server_id, z_connect_data_c::prod_replication, 1, false) { set_logon_gate(false); }
    // Say what the arrival handler does: declare the message unchanged, or alter it without
    // declaring so.
    bool keeps = false, changes = false;
    std::vector<std::string> seen;  // each handed-on message serialised, with its name and compression
    bool _on_to_be_received_file(int32_t, z_file_c& file, tobe_received_file_data_c& record) override {
      // Puts a word into the message that neither description contains, so it can be found if the
      // altered message is handed on.
      if (changes) file.data()->add_generic_value("Label", "changed");
      record.message_unchanged = keeps;
      return true;
    }
    bool _on_receive_z_file(z_file_c& file, z_data_c* reply) override {
      base_serial_data_c out;
      if (!file._serialize(out)) return false;
      // Joining name, compression and bytes into one string lets two deliveries be compared in a
      // single step.
      seen.push_back(std::string(file.name().c_str()) + "|" + std::to_string(file.compr()) + "|" +
                     std::string(reinterpret_cast<const char*>(out.get_data()), out.get_size()));
      if (reply) reply->add_generic_value("Seen", static_cast<unsigned long long>(seen.size()));
      return true;
    }
  };
  // Makes the protected entry points public, so arrival and end can be played without a
  // connection.
  class wrapper_c : public z_receiver_c::z_duplex_wrapper_c {
   public:
    using z_duplex_wrapper_c::z_duplex_wrapper_c;
    using z_duplex_wrapper_c::_on_receive_file;
    using z_duplex_wrapper_c::_on_receive_file_of;
    using z_duplex_wrapper_c::_on_to_be_received_file;
  };
  // Two calls with the same label give the same bytes in separate buffers, so a match has to be
  // found by content and not by address.
  auto description = [](const char* label, int32_t compr) {
    z_file_c f(zft_sync_job, "/spool/j", 'R', server_id);
    f.set_from_id(client_id);
    f.set_compr(compr);
    f.set_usr_flg(5);
    f.data()->add_generic_value("ID", 41u);
    f.data()->add_generic_value("Label", label);
    auto d = std::make_unique<base_serial_data_c>();
    f._serialize(*d);
    return d;
  };
  // The second label "second" makes the end's bytes differ from those of the arrival, so the kept
  // message must be passed over. A kind of 28 at the end is refused even though a message was
  // kept.
  struct row_s {
    const char* what;
    bool keeps, changes;
    const char* end_label;  // the description the end brings
    bool compressed;
    uint32_t end_kind;
    bool handed_on;
  } rows[] = {
      {"unchanged, the same bytes", true, false, "first", false, zft_sync_job, true},
      {"unchanged, the same bytes, compressed", true, false, "first", true, zft_sync_job, true},
      {"unchanged, a resumed transfer's other bytes", true, false, "second", false, zft_sync_job, true},
      {"changed by the handler", false, true, "first", false, zft_sync_job, true},
      {"unchanged, a kind beyond the table at the end", true, false, "first", false, 28, false},
  };
  for (const row_s& row : rows) {
    SCOPED_TRACE(row.what);
    receiver_c receiver;
    receiver.keeps = row.keeps;
    receiver.changes = row.changes;
    wrapper_c wrapper(&receiver, false);
    zknet_header_c header;
    header.app_id = zft_sync_job;
    received_file_data_c record(header);
    std::unique_ptr<base_serial_data_c> first = description("first", z_file_c::compr_while_sending);
    ASSERT_TRUE(wrapper._on_to_be_received_file(&record, first.get()));
    // The message is kept only if the handler declared it unchanged.
    EXPECT_EQ(record.kept_message != nullptr, row.keeps);
    std::unique_ptr<base_serial_data_c> end = description(row.end_label, z_file_c::compr_while_sending);
    // What a fresh read of the end's bytes hands on: the reference.
    const bool expected = wrapper._on_receive_file(row.end_kind, "/spool/j.1", row.compressed, end.get(), nullptr);
    base_serial_data_c reply;
    // The same end again, this time with the record, so the kept message may be used. Both ways
    // must give the same outcome.
    const bool taken = wrapper._on_receive_file_of(record, row.end_kind, "/spool/j.1", row.compressed, end.get(), &reply);
    EXPECT_EQ(expected, row.handed_on);
    EXPECT_EQ(taken, row.handed_on);
    // One entry from the fresh read and one from the record, or none at all when the kind is
    // refused.
    ASSERT_EQ(receiver.seen.size(), row.handed_on ? 2u : 0u);
    if (row.handed_on) {
      EXPECT_EQ(receiver.seen[1], receiver.seen[0]);
      EXPECT_NE(receiver.seen[1].find(row.end_label), std::string::npos);
      EXPECT_EQ(receiver.seen[1].find("changed"), std::string::npos);
      // rfind with position 0 asks whether the string starts so. The name is the one given at the
      // end, "/spool/j.1", and not the "/spool/j" of the description.
      EXPECT_EQ(receiver.seen[1].rfind("/spool/j.1|", 0), 0u) << receiver.seen[1].substr(0, 40);
      EXPECT_GT(reply.get_size(), 0u);
    }
    // Taken once: the record keeps nothing for a second end.
    EXPECT_EQ(record.kept_message, nullptr);
    EXPECT_TRUE(record.kept_description.empty());
  }
}

// The peer program in a process of its own, with its own host root.
class peer_process_c {
 public:
  // Starts the peer with its standard output on a pipe. If the pipe or the start fails, _pid stays
  // or becomes -1 and started() says false.
  explicit peer_process_c(const std::string& root) {
    program = Z_PEER_PATH;
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "HA_HOST_ROOT=", 13) != 0) env_text.push_back(*e);
    // The peer belongs to the test's deployment.
    ha_test::share_deployment_secret(root);
    ha_test::share_default_cert(root);
    // The inherited entry was left out above, 13 being the length of "HA_HOST_ROOT="; with two
    // entries of one name it would be open which one the peer finds.
    env_text.push_back("HA_HOST_ROOT=" + root);
    // The pointers are taken only after the last string is in env_text, since a growing vector may
    // move its strings. The list ends with a null pointer, as posix_spawn requires.
    std::vector<char*> env;
    for (std::string& t : env_text) env.push_back(t.data());
    env.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the write end closed here, a read reports the end of the pipe once the peer is gone;
    // otherwise a peer that dies early would cost the full wait in read_port.
    close(out[1]);
    _out = out[0];
  }
  ~peer_process_c() {
    // A peer not yet collected is killed and waited for, so neither a process nor a zombie stays
    // behind.
    if (_pid > 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
    if (_out >= 0) close(_out);
  }

  // The port the peer listens on, 0 when it wrote none in time.
  uint16_t read_port() {
    std::string line;
    // A pipe may deliver the line in pieces, so they are joined until the newline is there. The 60
    // s apply to each piece and not to the whole. A line "PORT 40123" gives 40123.
    while (line.find('\n') == std::string::npos) {
      pollfd pf{_out, POLLIN, 0};
      if (poll(&pf, 1, 60000) <= 0) return 0;
      char buf[64];
      ssize_t n = read(_out, buf, sizeof buf);
      if (n <= 0) return 0;
      line.append(buf, static_cast<size_t>(n));
    }
    unsigned port = 0;
    return sscanf(line.c_str(), "PORT %u", &port) == 1 ? static_cast<uint16_t>(port) : 0;
  }

  // The exit code, or -1 when the peer did not end within the limit.
  int wait_exit(int seconds) {
    // Looks every 100 ms, so a limit of 60 s means 600 looks.
    for (int i = 0; i < seconds * 10 && _pid > 0; ++i) {
      int status = 0;
      if (waitpid(_pid, &status, WNOHANG) == _pid) {
        // The process has been collected and its number may be used again, so the destructor must
        // not signal it.
        _pid = -1;
        // An end by signal is reported as 128 plus its number, 137 for signal 9, and so cannot be
        // taken for a clean exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

  bool started() const { return _pid > 0; }

 private:
  std::string program;
  // Greater than 0 only while there is a child that has not been collected.
  pid_t _pid = -1;
  int _out = -1;
};

TEST(ZReceiverTwoProcesses, CommandsAnswersAndFilesTravelBothWaysWithTimeOutsHonoured) {
  using namespace z_peer_n;
  z_receiver_root_s root;
  ack_settings_s settings(2);
  const std::string peer_root = root.dir + "/peer";
  ASSERT_TRUE(plat::make_dirs(peer_root));
  // The peer does not share this process's settings, so the same time-outs are written to its own
  // root before it starts.
  write_file(peer_root + "/haengine.cfg", "CommandTimeout = 2\nFileAckTimeout = 60\n");

  peer_process_c peer(peer_root);
  ASSERT_TRUE(peer.started());
  const uint16_t port = peer.read_port();
  // 0 stands for a peer that ended, stayed silent or wrote something else.
  ASSERT_NE(port, 0);

  test_sender_c sender(test_id, z_connect_data_c::prod_management, 0);
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_management;
  ASSERT_EQ(sender.connect(loopback_ip, port, cd, nullptr, nullptr, true, false), zknet_ok);
  EXPECT_STREQ(cd.response.c_str(), "PeerHello");

  // A command and its answer; the sender id 0 became ours on the way.
  z_command_c echo(cmd_echo, 'R', peer_id);
  echo.data()->add_generic_value("Text", "across");
  z_command_c answer;
  ASSERT_EQ(sender.send_command_sync(echo, &answer), zknet_ok);
  EXPECT_EQ(text_value(answer.data(), "Echo"), "across");
  // The peer reports the sender id it saw, which shows that it was filled in before the command
  // left.
  EXPECT_EQ(text_value(answer.data(), "From"), std::to_string(test_id));

  // An answer later than the time-out is not waited for.
  z_command_c slow(cmd_slow, 'R', peer_id);
  slow.set_timeout(2);
  // The answer would take 4 s, twice the time-out.
  slow.data()->add_generic_value("DelayMs", 4000);
  EXPECT_EQ(sender.send_command_sync(slow, &answer), zknet_timeout);

  // Files, plain and compressed on the way.
  const std::string source = root.dir + "/to_peer.bin";
  const std::string bytes = pseudo_random_bytes(200000);
  write_file(source, bytes);
  struct row_s {
    int32_t compr;
    int32_t arrives_as;
  } rows[] = {{z_file_c::compr_none, z_file_c::compr_none}, {z_file_c::compr_while_sending, z_file_c::compr_package}};
  for (const row_s& row : rows) {
    z_file_c file(zft_sync_file, source.c_str(), 'R', peer_id);
    file.set_compr(row.compr);
    z_data_c reply;
    ASSERT_EQ(sender.send_file_sync(file, &reply), zknet_ok);
    EXPECT_EQ(text_value(&reply, "Compr"), std::to_string(row.arrives_as));
    EXPECT_EQ(text_value(&reply, "From"), std::to_string(test_id));
    // Only the plain file can be compared by hash; the other one lies packed at the peer, so its
    // bytes differ from the source.
    if (row.compr == z_file_c::compr_none) {
      EXPECT_EQ(text_value(&reply, "Hash"), std::to_string(hash_bytes(bytes.data(), bytes.size())));
    }
  }

  // The peer sends a command and a file back on the same connection.
  z_command_c reverse(cmd_reverse, 'R', peer_id);
  ASSERT_EQ(sender.send_command_sync(reverse, &answer), zknet_ok);
  // The peer's report carries the results of its own command and file, so once it is here both
  // have been handled. The predicate runs under the recorder's mutex and therefore does not lock.
  ASSERT_TRUE(sender.rec.wait_for([&] {
    for (const received_command_s& c : sender.rec.commands)
      if (c.type == cmd_report) return true;
    return false;
  }));
  {
    std::lock_guard<std::mutex> lock(sender.rec.mutex);
    // Exactly the echo command and then the report; the answers to our own commands do not reach
    // the handler.
    ASSERT_EQ(sender.rec.commands.size(), 2u);
    EXPECT_EQ(sender.rec.commands[0].type, cmd_echo);
    EXPECT_EQ(sender.rec.commands[0].from, peer_id);
    EXPECT_EQ(sender.rec.commands[0].text, "from peer");
    const received_command_s& report = sender.rec.commands[1];
    EXPECT_EQ(report.values.at("EchoRc"), "0");
    EXPECT_EQ(report.values.at("EchoText"), "from peer");
    EXPECT_EQ(report.values.at("FileRc"), "0");
    const std::string peer_text = peer_file_text;
    // This side computed the hash when the file came in and sent it in the reply; the peer passes
    // it back in its report, so it has made the trip both ways.
    EXPECT_EQ(report.values.at("FileReply"), std::to_string(hash_bytes(peer_text.data(), peer_text.size())));
    ASSERT_EQ(sender.rec.files.size(), 1u);
    EXPECT_EQ(sender.rec.files[0].content, peer_text);
    EXPECT_EQ(sender.rec.files[0].from, peer_id);
    EXPECT_EQ(sender.rec.files[0].type, zft_report);
  }

  z_command_c quit(cmd_quit, 'R', peer_id);
  uint32_t handle = 0;
  // No answer is awaited: the exit code below shows that the peer took the command.
  EXPECT_EQ(sender.send_command_async(quit, handle), zknet_ok);
  EXPECT_EQ(peer.wait_exit(60), 0);
}

}  // namespace
