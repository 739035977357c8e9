/*
 * Checks how ZkNet status codes get their texts and message ids, and how system error numbers
 * become such codes. An error passes from errno to a stored Winsock number and from there to a
 * status code, with a trace line for numbers that have no code. For a failed transfer the built-in
 * text is returned, while the text from the message store is added to the caller's stream. The
 * store is shared by the whole process, so the tests that use it clear it first.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/socket_error.h"
#include "platform/win_error.h"
#include "trace_capture.h"
#include "transport/zknet_status.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {
// The start of the trace line for a number without a code; the number itself follows directly.
const char* const attention = "Attention. ZkNet has received unexpected system message number ";
}

// The id's number is 600 plus ten times the code, written with five digits: 44 gives 600 + 440, so
// EX01040. Codes 76 and 77 share one text but keep separate ids.
TEST(ZknetStatus, TextsAndMessageIds) {
  struct {
    int32_t code;
    const char* text;
    const char* id;
  } cases[] = {
      {0, "zknet ok", "EX00600"},
      {28, "zknet error, connection to remote engine closed", "EX00880"},
      {39, "zknet error, server not initialized", "EX00990"},
      {40, "zknet error, listen was not called", "EX01000"},
      {44, "Attempt to connect timed out without establishing a connection", "EX01040"},
      {76, "zknet ok, and accept ssl", "EX01360"},
      {77, "zknet ok, and accept ssl", "EX01370"},
      {78, "zknet ok, and accept multi sockets and ssl", "EX01380"},
      {79, "zknet ok, and accept multi sockets, and ssl", "EX01390"},
      {82, "zknet error, cannot pass SSL handshake", "EX01420"},
  };
  char id[16];
  for (auto& c : cases) {
    EXPECT_STREQ(zknet_n::status_text(c.code), c.text) << c.code;
    EXPECT_STREQ(zknet_n::status_message_id(c.code, id, sizeof id), c.id) << c.code;
  }
  // Outside the table: no id, and a text that is safe to print.
  for (int32_t bad : {-1, 83, 1000}) {
    // The result is null here, not the buffer, so a caller must test it before printing. Code 83
    // is the first one past the table's end.
    EXPECT_EQ(zknet_n::status_message_id(bad, id, sizeof id), nullptr) << bad;
    EXPECT_STREQ(zknet_n::status_text(bad), "unexpected zknet error") << bad;
  }
}

TEST(ZknetStatus, SocketErrorsMapToCodes) {
  struct {
    uint32_t error;
    int32_t code;
  } cases[] = {
      {0, 0},         {21, 74},       {112, 4},       {10014, 45},    {10022, 40},
      {10024, 32},    {10035, 31},    {10048, 47},    {10049, 49},    {10050, 34},
      {10053, 28},    {10054, 43},    {10055, 35},    {10058, 46},    {10060, 44},
      {10061, 42},    {10092, 38},    {10093, 37},
  };
  for (auto& c : cases) {
    std::string trace = captured_trace([&] {
      // Set inside the capture, right before the call that reads it, so nothing in between can
      // replace the stored number.
      plat::wsa_set_last_error(c.error);
      EXPECT_EQ(zknet_n::get_last_error(), c.code) << c.error;
    });
    // A number with a code of its own must not leave the line meant for unexpected ones.
    EXPECT_EQ(trace.find(attention), std::string::npos) << c.error;
  }
}

// Such a number survives only in the trace, because the returned code is the same for each. The
// line end is part of the searched text, so 5 is not mistaken for the start of a longer number.
TEST(ZknetStatus, UnexpectedNumbersTraceAndGiveOne) {
  for (uint32_t error : {plat::WSAEINTR, plat::WSAENOTSOCK, 5u}) {
    std::string trace = captured_trace([&] {
      plat::wsa_set_last_error(error);
      EXPECT_EQ(zknet_n::get_last_error(), zknet_unexpected_error) << error;
    });
    // The trace writes its line end as CR LF.
    EXPECT_NE(trace.find(attention + std::to_string(error) + "\r\n"), std::string::npos) << trace;
  }
}

TEST(ZknetStatus, ErrnoReachesTheCodes) {
  // Each errno value goes through the stored Winsock number, so both conversions are checked
  // together.
  errno = ECONNRESET;
  plat::wsa_set_last_error_from_errno();
  EXPECT_EQ(zknet_n::get_last_error(), zknet_connection_reset);
  errno = ETIMEDOUT;
  plat::wsa_set_last_error_from_errno();
  EXPECT_EQ(zknet_n::get_last_error(), zknet_connect_timed_out);
  errno = ENOSPC;
  plat::wsa_set_last_error_from_errno();
  EXPECT_EQ(zknet_n::get_last_error(), zknet_not_enough_disk_space);
  // Leaves no error behind for whatever reads the stored number next.
  plat::wsa_set_last_error(0);
}

TEST(ZknetStatus, TransferErrorTextWithoutStoreText) {
  // With an empty store there is no text to add, so only the built-in text can come back.
  message_store_edit_c store;
  store.clear();
  utl_stream_c text;
  EXPECT_STREQ(get_transfer_error_text(40, text), "zknet error, listen was not called");
  EXPECT_STREQ(text.c_str(), "");
  text << "Sending failed";
  EXPECT_STREQ(get_transfer_error_text(29, text), "zknet error, timeout");
  // A stream that already holds text gets the separator even though no store text follows it.
  EXPECT_STREQ(text.c_str(), "Sending failed; ");
}

TEST(ZknetStatus, TransferErrorTextFromTheStore) {
  // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
  char dir_pattern[] = "/tmp/zknet_status_XXXXXX";
  std::string dir = mkdtemp(dir_pattern);
  std::string path = dir + "/mess.txt";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // EX01000 is the id of code 40, and EG00347 is the general entry that serves as the store's
  // fallback.
  fputs("$set 1\n$ ZkNet:Error:start\n\"EX01000\" \"Listening has not started\"\n"
        "$ ZkNet:Error:end\n$ General:Error:start\n\"EG00347\" \"No text\"\n$ General:Error:end\n",
        f);
  // Closing flushes the text to disk, so it has to happen before the load.
  fclose(f);
  message_store_edit_c().clear();
  ASSERT_TRUE(message_store_c::load(path.c_str()));

  utl_stream_c text;
  EXPECT_STREQ(get_transfer_error_text(40, text), "zknet error, listen was not called");
  EXPECT_STREQ(text.c_str(), "Listening has not started");
  EXPECT_STREQ(get_transfer_error_text(40, text), "zknet error, listen was not called");
  EXPECT_STREQ(text.c_str(), "Listening has not started; Listening has not started");
  // No text of its own: the store's fallback text is not taken.
  utl_stream_c other;
  // Code 39 has the id EX00990, which the file does not contain.
  get_transfer_error_text(39, other);
  EXPECT_STREQ(other.c_str(), "");

  // Empties the shared store again, so the test texts do not reach later tests.
  message_store_edit_c().clear();
  // The file goes first, since rmdir removes only an empty directory.
  remove(path.c_str());
  rmdir(dir.c_str());
}
