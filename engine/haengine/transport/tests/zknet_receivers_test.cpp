#include "transport/runtime_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "loopback.h"
#include "trace_capture.h"
#include "wait_for.h"
#include "transport/zknet_receivers.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

namespace {

// Takes every registered item out of the registry for the test and puts
// them back afterwards, so the registry can be seen empty.
class RuntimeInfoRegistry : public testing::Test {
 protected:
  void SetUp() override {
    auto& r = runtime_info_item_c::registry();
    r.lock();
    for (runtime_info_item_c* item = r.first(); item; item = r.next()) kept.push_back(item);
    r.clear();
    r.unlock();
  }
  void TearDown() override {
    auto& r = runtime_info_item_c::registry();
    r.lock();
    for (runtime_info_item_c* item : kept) r.append(item);
    r.unlock();
  }
  std::vector<runtime_info_item_c*> kept;
};

class named_item_c : public runtime_info_item_c {
 public:
  explicit named_item_c(const char* name) : _name(name) {}
  void print(zk_stream_c& out, bool short_format) override {
    out << _name << (short_format ? " short" : " long");
  }

 private:
  const char* _name;
};

std::string dump(uint64_t number, uint64_t* written = nullptr) {
  utl_stream_c out;
  uint64_t n = dump_runtime_info(out, number);
  if (written) *written = n;
  return out.c_str();
}

std::string line_of(runtime_info_item_c& item, const char* text) {
  return std::to_string(item.item_number()) + " " + text + "\n";
}

}  // namespace

TEST(RuntimeInfo, TheTwoDebugItemsAreRegisteredBeforeMain) {
  uint64_t written = 0;
  std::string text = dump(0, &written);
  EXPECT_EQ(written, 2u);
  ASSERT_EQ(text.rfind("Runtime info: found 2 items\n", 0), 0u) << text;
  auto& r = runtime_info_item_c::registry();
  r.lock();
  auto* first = static_cast<dbg_runtime_info_item_c*>(r.first());
  auto* second = static_cast<dbg_runtime_info_item_c*>(r.next());
  r.unlock();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->id(), 1234);
  EXPECT_EQ(second->id(), -777);
  EXPECT_EQ(text, "Runtime info: found 2 items\n" +
                      line_of(*first, "dbg_runtime_info_item_c ID=1234, format is Short") +
                      line_of(*second, "dbg_runtime_info_item_c ID=-777, format is Short"));
  utl_stream_c long_form;
  second->print(long_form, false);
  EXPECT_STREQ(long_form.c_str(), "dbg_runtime_info_item_c ID=-777, format is Long");
}

TEST_F(RuntimeInfoRegistry, CountsItemsInRegistrationOrderAndForgetsDestroyedOnes) {
  uint64_t written = 7;
  EXPECT_EQ(dump(0, &written), "Runtime info: found 0 items\n");
  EXPECT_EQ(written, 0u);
  {
    named_item_c a("a");
    EXPECT_EQ(dump(0, &written), "Runtime info: found 1 item\n" + line_of(a, "a short"));
    EXPECT_EQ(written, 1u);
    auto* b = new named_item_c("b");
    EXPECT_EQ(dump(0), "Runtime info: found 2 items\n" + line_of(a, "a short") + line_of(*b, "b short"));
    delete b;
    EXPECT_EQ(dump(0), "Runtime info: found 1 item\n" + line_of(a, "a short"));
  }
  EXPECT_EQ(dump(0), "Runtime info: found 0 items\n");
}

TEST_F(RuntimeInfoRegistry, OneItemByItsNumber) {
  named_item_c a("a"), b("b");
  uint64_t written = 0;
  EXPECT_EQ(dump(b.item_number(), &written), line_of(b, "b short"));
  EXPECT_EQ(written, 1u);
  uint64_t gone = 0;
  {
    named_item_c c("c");
    gone = c.item_number();
  }
  EXPECT_EQ(dump(gone, &written), "Unable to find Runtime info item " + std::to_string(gone) + " \n");
  EXPECT_EQ(written, 0u);
}

namespace {

std::vector<unsigned char> sized(const std::string& bytes) {
  std::vector<unsigned char> out;
  uint32_t n = static_cast<uint32_t>(bytes.size());
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// Runs one command through a receiver and reads the sized text it answered.
std::string serve(zknet_duplex_c& receiver, std::vector<unsigned char> request) {
  buffer_serial_data_c data(request.data(), request.size());
  base_serial_data_c reply;
  if (auto* t = dynamic_cast<trace_proc_receiver_c*>(&receiver))
    t->_on_receive_command(7, data, &reply);
  else
    dynamic_cast<runtime_info_receiver_c&>(receiver)._on_receive_command(7, data, &reply);
  reply.rewind();
  size_t n = 0;
  const char* text = static_cast<const char*>(reply.extract_sized(&n));
  EXPECT_EQ(reply.get_position(), reply.get_size()) << "one sized text only";
  if (!text || n == 0 || text[n - 1] != '\0') {
    ADD_FAILURE() << "the answer is not a terminated sized text";
    return "";
  }
  EXPECT_EQ(strlen(text) + 1, n);
  return text;
}

}  // namespace

TEST(TraceProcReceiver, RequestsWithoutUsableTextAreAnsweredWithTheMissingDataText) {
  struct {
    const char* what;
    std::vector<unsigned char> request;
  } cases[] = {
      {"no data", {}},
      {"a short length", {0, 0, 0}},
      {"length 0", sized("")},
      {"empty text", sized(std::string("\0", 1))},
      {"one character", sized(std::string("!\0", 2))},
      {"no terminating zero", sized("!$6")},
      {"a zero inside", sized(std::string("!$\0" "6\0", 5))},
      {"length beyond the data", {0, 0, 0, 9, '!', '$', 0}},
  };
  trace_proc_receiver_c receiver;
  for (auto& c : cases) {
    std::string trace;
    std::string answer;
    trace = captured_trace([&] { answer = serve(receiver, c.request); });
    EXPECT_EQ(answer, "Internal Error, No data is provided") << c.what;
    EXPECT_NE(trace.find("Internal Error, No data is provided"), std::string::npos) << c.what;
  }
}

TEST(TraceProcReceiver, OnlyAConnectionFromTheLocalHostIsServed) {
  // An unattached receiver has no local peer: the processor refuses it.
  trace_proc_receiver_c receiver;
  std::string refused = serve(receiver, sized(std::string("!$\0", 3)));
  EXPECT_EQ(refused.find("Version"), std::string::npos) << refused;
  EXPECT_FALSE(refused.empty());
}

TEST(DiagnosticReceivers, AnswersWithoutAReplyChannelAreTracedFilesRefusedAndOnlyConnectionOwnedOnesDeleteThemselves) {
  trace_proc_receiver_c trace_receiver;
  runtime_info_receiver_c info_receiver;
  EXPECT_EQ(zknet_diagnostic_receivers(), 2u);
  std::vector<unsigned char> one = sized(std::string("x\0", 2));
  buffer_serial_data_c data(one.data(), one.size());
  std::string trace = captured_trace([&] { trace_receiver._on_receive_command(1, data, nullptr); });
  EXPECT_NE(trace.find("Unable to return Internal Error, No data is provided"), std::string::npos) << trace;

  unsigned char number[4] = {0, 0, 0, 5};
  buffer_serial_data_c asked(number, sizeof number);
  trace = captured_trace([&] { info_receiver._on_receive_command(1, asked, nullptr); });
  EXPECT_NE(trace.find("Unable to return Unable to find Runtime info item 5 \n"), std::string::npos) << trace;

  for (zknet_duplex_c* r : std::initializer_list<zknet_duplex_c*>{&trace_receiver, &info_receiver}) {
    base_serial_data_c reply;
    bool accepted = true;
    trace = captured_trace([&] {
      if (auto* t = dynamic_cast<trace_proc_receiver_c*>(r))
        accepted = t->_on_receive_file(3, "/tmp/f", false, nullptr, &reply);
      else
        accepted = dynamic_cast<runtime_info_receiver_c*>(r)->_on_receive_file(3, "/tmp/f", false, nullptr, &reply);
    });
    EXPECT_FALSE(accepted);
    EXPECT_NE(trace.find(":Not Yet Implemented"), std::string::npos) << trace;
    EXPECT_EQ(reply.get_size(), 0u);
  }

  // Owned by this test: a reset leaves them to it.
  bool delete_trace = true, delete_info = true;
  trace_receiver._on_reset_connection(delete_trace);
  info_receiver._on_reset_connection(delete_info);
  EXPECT_FALSE(delete_trace);
  EXPECT_FALSE(delete_info);
  // Given to their connection, as the accept side does.
  trace_receiver.set_owned_by_connection();
  info_receiver.set_owned_by_connection();
  trace_receiver._on_reset_connection(delete_trace);
  info_receiver._on_reset_connection(delete_info);
  EXPECT_TRUE(delete_trace);
  EXPECT_TRUE(delete_info);
}

// A receiver with an owner of its own outlives a connection that breaks: it
// used to delete itself there, and its owner deleted it a second time.
TEST(DiagnosticReceivers, AReceiverWithAnOwnerIsNotDeletedByItsBrokenConnection) {
  for (bool trace : {true, false}) {
    SCOPED_TRACE(trace ? "trace control" : "runtime information");
    std::unique_ptr<diagnostic_receiver_c> receiver;
    if (trace) receiver = std::make_unique<trace_proc_receiver_c>();
    else receiver = std::make_unique<runtime_info_receiver_c>();
    loopback_pair_s pair;
    std::unique_ptr<zknet_socket_c> accepted(make_connection(pair.take_b()));
    receiver->attach_accepted_socket(accepted.get(), true, false, 1, true);
    ASSERT_TRUE(receiver->is_connected());
    ::close(pair.take_a());
    EXPECT_TRUE(ha_test::wait_for([&] { return !receiver->is_connected(); }));
    EXPECT_EQ(zknet_diagnostic_receivers(), 1u);
    receiver.reset();
    EXPECT_EQ(zknet_diagnostic_receivers(), 0u);
  }
}

TEST_F(RuntimeInfoRegistry, TheRuntimeInfoReceiverAnswersByItemNumber) {
  runtime_info_receiver_c receiver;
  named_item_c a("a");
  std::string all = "Runtime info: found 1 item\n" + line_of(a, "a short");
  struct {
    const char* what;
    std::vector<unsigned char> request;
    std::string answer;
  } cases[] = {
      {"number 0", {0, 0, 0, 0}, all},
      {"only two bytes", {0, 1}, all},
      {"no data", {}, all},
      {"an unknown number", {0x12, 0x34, 0x56, 0x78}, "Unable to find Runtime info item 305419896 \n"},
  };
  for (auto& c : cases) EXPECT_EQ(serve(receiver, c.request), c.answer) << c.what;
}

TEST_F(RuntimeInfoRegistry, AnEmptyRegistryIsAnsweredWithTheZeroHeader) {
  runtime_info_receiver_c receiver;
  EXPECT_EQ(serve(receiver, {0, 0, 0, 0}), "Runtime info: found 0 items\n");
}
