#include "vazed/request.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win_error.h"

namespace {

std::string u8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string u16(uint16_t v) { return std::string(reinterpret_cast<char*>(&v), 2); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); }
std::string u64(uint64_t v) { return std::string(reinterpret_cast<char*>(&v), 8); }
std::string sized(const std::string& s) { return u16(static_cast<uint16_t>(s.size())) + s; }
std::string op(uint32_t code) { return u32(3) + u32(code); }

const std::string root = u16(10) + u32(9) + sized("/data") + u32(0x8) + u32(4) + u32(2) + u16(0) + u8(1) +
                         sized("*.tmp") + sized("*.bak") + u32(0) + u32(0) + u32(0);
const std::string add_dirs = op(4) + u16(4) + u32(1) + u16(1) + sized("\\??\\Volume{g}\\") + u32(1) + root;

}  // namespace

TEST(vazed_request_test, messages_are_read_field_by_field) {
  vazed::request_s q;
  ASSERT_EQ(vazed::read_request(add_dirs.data(), add_dirs.size(), &q), 0u);
  EXPECT_EQ(q.group_id, 4);
  ASSERT_EQ(q.volumes.size(), 1u);
  EXPECT_EQ(q.volumes[0].guid_path, "\\??\\Volume{g}\\");
  ASSERT_EQ(q.volumes[0].roots.size(), 1u);
  const auto& r = q.volumes[0].roots[0];
  EXPECT_EQ(r.id, 10);
  EXPECT_EQ(r.scenario_id, 9u);
  EXPECT_EQ(r.pattern, "/data");
  EXPECT_EQ(r.filters.at(0).strings, (std::vector<std::string>{"*.tmp", "*.bak"}));
  EXPECT_TRUE(r.filters.at(0).exclude);

  const std::string state = op(1) + u32(4) + u16(2) + u16(0) + u32(77) + u8(1);
  ASSERT_EQ(vazed::read_request(state.data(), state.size(), &q), 0u);
  EXPECT_EQ(q.kind, 4u);
  EXPECT_EQ(q.group_id, 2);
  EXPECT_EQ(q.scenario_id, 77u);
  EXPECT_EQ(q.flag, 1);
  EXPECT_STREQ(vazed::request_name(q.cls, q.code), "VAZE_CHG_ST_OP_T");
}

TEST(vazed_request_test, every_cut_and_every_extra_byte_is_refused) {
  const std::vector<std::string> messages = {
      add_dirs,
      op(2) + u16(5) + sized("\\??\\Volume{g}\\spool/") + u64(0) + u32(0x81),
      op(11) + u16(4) + u32(10) + sized("a") + sized("b") + u32(9) + u32(3) + u64(5),
      op(12) + u16(4) + u16(1) + u16(10) + u32(2) + sized("/a") + sized("/b"),
      u32(1) + u32(3) + u64(1),
      op(16) + u8(1) + sized("\\??\\C:\\") + u32(10000),
  };
  for (const auto& m : messages) {
    vazed::request_s q;
    ASSERT_EQ(vazed::read_request(m.data(), m.size(), &q), 0u);
    for (size_t n = 0; n < m.size(); ++n)
      EXPECT_EQ(vazed::read_request(m.data(), n, &q), plat::ERROR_INVALID_PARAMETER) << n << " of " << m.size();
    const std::string longer = m + "x";
    EXPECT_EQ(vazed::read_request(longer.data(), longer.size(), &q), plat::ERROR_INVALID_PARAMETER);
  }
}

TEST(vazed_request_test, unknown_and_out_of_range_requests) {
  struct case_s {
    const char* what;
    std::string bytes;
    uint32_t error;
  };
  const std::vector<case_s> cases = {
      {"class", u32(2), plat::ERROR_INVALID_FUNCTION},
      {"operation", op(17), plat::ERROR_INVALID_FUNCTION},
      {"hold without a limit", op(16) + u8(1) + sized("\\??\\C:\\") + u32(0), plat::ERROR_INVALID_PARAMETER},
      {"hold over the longest limit", op(16) + u8(1) + sized("\\??\\C:\\") + u32(600001),
       plat::ERROR_INVALID_PARAMETER},
      {"hold neither on nor off", op(16) + u8(2) + sized("\\??\\C:\\") + u32(10), plat::ERROR_INVALID_PARAMETER},
      {"hold of no volume", op(16) + u8(1) + u16(0) + u32(10), plat::ERROR_INVALID_PARAMETER},
      {"event form", op(11) + u16(4) + u32(8), plat::ERROR_INVALID_PARAMETER},
      {"state kind", op(1) + u32(6) + u16(2) + u16(0) + u32(7) + u8(1), plat::ERROR_INVALID_PARAMETER},
      {"filter lists", op(4) + u16(4) + u32(1) + u16(1) + sized("v") + u32(1) + u16(1) + u32(1) + sized("/d") +
                           u32(0) + u32(3),
       plat::ERROR_INVALID_PARAMETER},
      {"pattern without slash", op(4) + u16(4) + u32(1) + u16(1) + sized("v") + u32(1) + u16(1) + u32(1) +
                                    sized("d") + u32(0) + u32(4) + u32(0) + u32(0) + u32(0) + u32(0),
       plat::ERROR_INVALID_PARAMETER},
      {"empty file path", op(9) + u16(4) + u16(1) + u16(0), plat::ERROR_INVALID_PARAMETER},
      {"huge count", op(12) + u16(4) + u16(1) + u16(1) + u32(0xFFFFFFFF), plat::ERROR_INVALID_PARAMETER},
      {"version of another code", u32(4) + u32(1) + sized("16.5.7.4795"), plat::ERROR_INVALID_FUNCTION},
      {"version text over its bound", u32(4) + u32(0) + sized(std::string(65, '9')), plat::ERROR_INVALID_PARAMETER},
      {"version without its text", u32(4) + u32(0), plat::ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    vazed::request_s q;
    EXPECT_EQ(vazed::read_request(c.bytes.data(), c.bytes.size(), &q), c.error) << c.what;
  }
}
