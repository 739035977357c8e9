#include "transport/runtime_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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
