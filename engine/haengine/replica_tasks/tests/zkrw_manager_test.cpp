// The rewind filter's control against in-process stand-ins of the filter
// manager and the filter's port: the bytes of each request, the error
// messages the filter hands back, the codes of each failure and when the
// filter is loaded, connected and unloaded.
#include "replica_tasks/zkrw_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "host_root_fixture.h"
#include "named_event/named_event.h"
#include "platform/wintoken.h"
#include "scripted_port.h"
#include "utl/message.h"
#include "wait_for.h"

namespace {

constexpr const char* c_guid = "Volume{11111111-2222-3333-4444-555555555555}";
constexpr const char* d_guid = "Volume{66666666-7777-8888-9999-000000000000}";

std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string item(const std::string& utf8) {
  std::string out;
  const uint16_t n = static_cast<uint16_t>(utf8.size() * 2);
  out.append(reinterpret_cast<const char*>(&n), 2);
  for (char c : utf8) out += std::string{c, '\0'};
  return out;
}
std::string reply(uint32_t kind, uint32_t code, const std::string& data, uint32_t length) {
  return le32(kind) + le32(code) + le32(length) + data;
}
std::string reply(uint32_t kind, uint32_t code, const std::string& data) {
  return reply(kind, code, data, static_cast<uint32_t>(data.size()));
}

struct seen_s {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> messages;  // id, text
  std::vector<uint32_t> codes;
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return messages.size();
  }
};
void record(void* context, const message_c& message, uint32_t code, uint32_t reserved) {
  auto* seen = static_cast<seen_s*>(context);
  std::lock_guard<std::mutex> g(seen->m);
  seen->messages.emplace_back(message.id(), message.text());
  seen->codes.push_back(code + reserved);
}

class zkrw_manager_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n"
                                          << c_guid << " = drives/C\nD: = drives/D\n"
                                          << d_guid << " = drives/D\n";
    plat::make_dirs(_root + "/drives/C/data/sub");
    plat::make_dirs(_root + "/drives/D");
    plat::reset_process_token();
    filters = std::make_unique<scripted_filter_manager_c>(zkrw_wire::filter_name);
    port = std::make_unique<scripted_port_c>(zkrw_wire::port_name);
    z = std::make_unique<zkrw_manager_c>();
    z->set_error_callback(record, &seen);
  }
  void TearDown() override {
    z.reset();
    port.reset();
    filters.reset();
    plat::reset_process_token();
    host_root_fixture::TearDown();
  }
  uint32_t create(const char* source, const char* spool) {
    uint32_t id = 0;
    EXPECT_EQ(z->rw_subject_create(source, spool, &id), 0u) << source;
    return id;
  }
  std::unique_ptr<scripted_filter_manager_c> filters;
  std::unique_ptr<scripted_port_c> port;
  std::unique_ptr<zkrw_manager_c> z;
  seen_s seen;
};

TEST_F(zkrw_manager_test, each_request_goes_out_byte_for_byte) {
  const uint32_t id = create("C:\\data\\sub\\", "D:/spool/ZKRW/1");
  EXPECT_TRUE(exists(_root + "/drives/D/spool/ZKRW/1/data"));
  EXPECT_TRUE(exists(_root + "/drives/D/spool/ZKRW/1/cm"));
  ASSERT_EQ(z->rw_subject_start(id), 0u);
  ASSERT_EQ(z->rw_subject_stop(id), 0u);
  ASSERT_EQ(z->rw_set_cfg_parameter(false), 0u);
  ASSERT_EQ(z->rw_set_cfg_parameter(true), 0u);
  const std::string start = le32(1) + le32(id) + item(std::string("\\??\\") + c_guid + "\\") + item("\\data\\sub") +
                            item(std::string("\\??\\") + d_guid + "\\") + item("\\spool\\ZKRW\\1");
  const std::vector<std::string> want{start, le32(2) + le32(id), le32(5) + le32(0) + le32(0),
                                      le32(5) + le32(0) + le32(1)};
  EXPECT_EQ(port->requests(), want);
  EXPECT_EQ(port->accepted(), 1);
  EXPECT_EQ(filters->ops(), std::vector<std::string>{"load"});
  for (const auto& c : filters->calls()) EXPECT_EQ(c.name, "zkrw");

  // A path that is itself a mount point is "\" below it.
  const uint32_t root = create("D:\\", "C:\\spool2");
  ASSERT_EQ(z->rw_subject_start(root), 0u);
  EXPECT_EQ(port->requests().back().substr(8, 2 + 49 * 2 + 4), item(std::string("\\??\\") + d_guid + "\\") + item("\\"));

  ASSERT_EQ(z->rw_subject_destroy(id), 0u);
  ASSERT_EQ(z->rw_subject_destroy(root), 0u);
  EXPECT_FALSE(exists(_root + "/drives/D/spool/ZKRW/1/data"));
  EXPECT_FALSE(exists(_root + "/drives/D/spool/ZKRW/1/cm"));
  EXPECT_TRUE(exists(_root + "/drives/D/spool/ZKRW/1")) << "the spool itself stays";
}

TEST_F(zkrw_manager_test, an_error_message_of_the_filter_reaches_the_callback) {
  plat::named_event_c event;
  ASSERT_TRUE(event.open(zkrw_wire::message_event));
  // The filter lowers its event once its queue is fetched empty.
  port->on_request([&](const std::string& r) {
    if (r.size() >= 4 && r[0] == 3) event.reset();
  });
  const uint32_t id = create("C:\\data", "D:\\spool");
  ASSERT_EQ(z->rw_subject_start(id), 0u);
  port->script(0, reply(4, 7, std::string("ER00135\0D:\\x\0second\0", 20)));
  port->script(0, reply(4, 9, ""));
  port->script(0, reply(1, 3, std::string("IR00001\0", 8)));
  port->script(0, reply(4, 11, std::string("WR00002\0p\0", 10)));
  for (int i = 0; i < 4; ++i) {
    const size_t before = port->requests().size();
    event.set();
    ASSERT_TRUE(ha_test::wait_for([&] { return port->requests().size() > before && !event.is_set(); }));
  }
  ASSERT_TRUE(ha_test::wait_for([&] { return seen.count() == 2; }));
  EXPECT_EQ(port->requests()[1], le32(3) + le32(0));
  std::lock_guard<std::mutex> g(seen.m);
  EXPECT_EQ(seen.messages[0].first, "ER00135");
  EXPECT_EQ(seen.messages[0].second, (message_c("ER00135") << "D:\\x" << "second").text()) << "two parameters";
  EXPECT_EQ(seen.messages[1].first, "WR00002");
  EXPECT_EQ(seen.codes, (std::vector<uint32_t>{7, 11}));
  EXPECT_EQ(z->rw_subject_destroy(id), 0u);
}

TEST_F(zkrw_manager_test, each_refusal_gives_its_code) {
  ASSERT_NE(create("D:\\data\\sub", "C:\\sp\\1"), 0u);
  struct case_s {
    const char* source;
    const char* spool;
    uint32_t code;
  } cases[] = {
      {"D:\\data", "C:\\sp\\2", zkrw_source_overlaps},
      {"D:/data/sub/deeper", "C:\\sp\\3", zkrw_source_overlaps},
      {"D:\\", "C:\\sp\\3", zkrw_source_overlaps},
      {"D:\\data\\sub", "C:\\sp\\3", zkrw_source_overlaps},
      {"D:\\data\\other", "C:\\sp", zkrw_spool_overlaps},
      {"D:\\data\\other", "C:/sp/1/inner", zkrw_spool_overlaps},
      {"\\\\server\\share\\data", "C:\\sp\\4", zkrw_not_drive_path},
      {"data", "C:\\sp\\4", zkrw_not_drive_path},
      {"D:\\data\\other", "sp\\4", zkrw_not_drive_path},
      {"D:", "C:\\sp\\4", zkrw_not_drive_path},
      {nullptr, "C:\\sp\\4", zkrw_null_argument},
  };
  for (const auto& c : cases) {
    uint32_t id = 0;
    EXPECT_EQ(z->rw_subject_create(c.source, c.spool, &id), c.code) << (c.source ? c.source : "null");
    EXPECT_EQ(id, 0u);
  }
  EXPECT_EQ(z->rw_subject_create("D:\\data\\x", "C:\\sp\\5", nullptr), uint32_t(zkrw_null_argument));
  EXPECT_EQ(z->subject_ids().size(), 1u) << "no refused subject is listed";
  EXPECT_FALSE(exists(_root + "/drives/C/sp/2")) << "a refused subject prepares no spool";

  // A sibling whose name merely begins like a subject's passes.
  const uint32_t sibling = create("D:\\database", "C:\\sp10");
  EXPECT_NE(sibling, 0u);
  for (uint32_t (zkrw_manager_c::*op)(uint32_t) :
       {&zkrw_manager_c::rw_subject_start, &zkrw_manager_c::rw_subject_stop, &zkrw_manager_c::rw_subject_destroy})
    EXPECT_EQ((z.get()->*op)(9999), uint32_t(zkrw_no_subject));

  zkrw_manager_c bare;
  uint32_t id = 0;
  EXPECT_EQ(bare.rw_subject_create("D:\\other", "C:\\sp\\6", &id), uint32_t(zkrw_no_callback));
  for (uint32_t i : z->subject_ids()) EXPECT_EQ(z->rw_subject_destroy(i), 0u);
}

TEST_F(zkrw_manager_test, a_path_on_no_volume_cannot_be_started) {
  const uint32_t id = create("E:\\data", "C:\\spool");
  EXPECT_EQ(z->rw_subject_start(id), uint32_t(zkrw_no_volume));
  EXPECT_EQ(z->rw_subject_destroy(id), 0u);
}

TEST_F(zkrw_manager_test, a_request_that_does_not_go_out_fails_and_keeps_the_subject) {
  const uint32_t id = create("C:\\data", "D:\\spool");
  ASSERT_EQ(z->rw_subject_start(id), 0u);
  port->script(static_cast<int32_t>(0x80070005));
  EXPECT_EQ(z->rw_subject_stop(id), uint32_t(zkrw_send_failed));
  port->script(static_cast<int32_t>(0x80070005));
  EXPECT_EQ(z->rw_set_cfg_parameter(true), uint32_t(zkrw_send_failed));
  port->script(static_cast<int32_t>(0x80070005));
  EXPECT_EQ(z->rw_subject_start(id), uint32_t(zkrw_send_failed));
  EXPECT_EQ(z->subject_ids(), std::vector<uint32_t>{id});
  EXPECT_EQ(z->rw_subject_destroy(id), 0u);
}

TEST_F(zkrw_manager_test, the_filter_is_loaded_and_unloaded_with_the_subjects) {
  // Loaded already: one unload and one more load.
  filters->script(static_cast<int32_t>(0x80070420));
  const uint32_t a = create("C:\\data", "D:\\spool\\1");
  ASSERT_EQ(z->rw_subject_start(a), 0u);
  EXPECT_EQ(filters->ops(), (std::vector<std::string>{"load", "unload", "load"}));
  EXPECT_TRUE(z->message_thread_running());
  // Destroying the last subject unloads; the next start loads, runs the
  // thread and connects again.
  ASSERT_EQ(z->rw_subject_destroy(a), 0u);
  EXPECT_FALSE(z->message_thread_running());
  EXPECT_EQ(filters->ops().back(), "unload");
  const uint32_t b = create("C:\\data", "D:\\spool\\2");
  EXPECT_GT(b, a) << "ids are never reused";
  ASSERT_EQ(z->rw_subject_start(b), 0u);
  EXPECT_EQ(filters->ops(), (std::vector<std::string>{"load", "unload", "load", "unload", "load"}));
  EXPECT_TRUE(z->message_thread_running());
  ASSERT_TRUE(ha_test::wait_for([&] { return port->accepted() == 2; }));
  ASSERT_EQ(z->rw_subject_destroy(b), 0u);

  // A load refused for good: code 5, nothing connected.
  filters->script(static_cast<int32_t>(0x80070005));
  const uint32_t c = create("C:\\data", "D:\\spool\\3");
  EXPECT_EQ(z->rw_subject_start(c), uint32_t(zkrw_load_failed));
  EXPECT_FALSE(z->message_thread_running());
  EXPECT_EQ(port->accepted(), 2);
  ASSERT_EQ(z->rw_subject_destroy(c), 0u);
}

TEST_F(zkrw_manager_test, a_process_without_the_driver_privilege_loads_nothing) {
  plat::make_dirs(_root + "/security");
  std::ofstream(_root + "/security/process_token.conf") << "user S-1-5-18\nprivilege SeBackupPrivilege 0\n";
  plat::reset_process_token();
  const uint32_t id = create("C:\\data", "D:\\spool");
  EXPECT_EQ(z->rw_subject_start(id), uint32_t(zkrw_load_failed));
  EXPECT_EQ(z->rw_set_cfg_parameter(true), uint32_t(zkrw_load_failed));
  ASSERT_EQ(z->rw_subject_destroy(id), 0u);
  for (const auto& op : filters->ops()) EXPECT_NE(op, "load");
}

TEST(zkrw_manager, one_instance_for_racing_first_calls) {
  zkrw_manager_c* seen_by[4] = {};
  std::vector<std::thread> threads;
  for (auto& s : seen_by) threads.emplace_back([&s] { s = &zkrw_manager_c::instance(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen_by) EXPECT_EQ(s, seen_by[0]);
}

TEST(zkrw_reply, is_read_only_inside_the_bytes_received) {
  struct case_s {
    const char* name;
    std::string bytes;
    bool ok;
    std::vector<std::string> strings;
    bool cut;
  } cases[] = {
      {"header only", reply(4, 1, ""), true, {}, false},
      {"short", std::string(11, '\0'), false, {}, false},
      {"id and two parameters", reply(4, 1, std::string("ER00001\0a\0b\0", 12)), true, {"ER00001", "a", "b"}, false},
      {"length past the bytes", reply(4, 1, std::string("ER00001\0a\0", 10), 1012), true, {"ER00001", "a"}, true},
      {"last string unterminated", reply(4, 1, std::string("ER00001\0abc", 11)), true, {"ER00001"}, true},
      {"length within, more bytes after", reply(4, 1, std::string("ER00001\0tail\0", 13), 8), true, {"ER00001"},
       false},
      {"other kind", reply(2, 1, std::string("ER00001\0", 8)), true, {}, false},
  };
  for (const auto& c : cases) {
    zkrw_reply_s r;
    EXPECT_EQ(read_zkrw_reply(c.bytes.data(), c.bytes.size(), &r), c.ok) << c.name;
    EXPECT_EQ(r.strings, c.strings) << c.name;
    EXPECT_EQ(r.cut, c.cut) << c.name;
  }
}

TEST(wide_to_multibyte_cp, converts_with_the_code_page_into_the_callers_buffer) {
  struct case_s {
    const char16_t* text;
    size_t size;
    uint32_t code_page;
    const char* want;  // null: fails
  } cases[] = {
      {u"caf\u00e9", 16, 65001, "caf\xc3\xa9"}, {u"caf\u00e9", 16, 0, "caf\xc3\xa9"}, {u"caf\u00e9", 16, 20127, "caf?"},
      {u"caf\u00e9", 5, 65001, nullptr},       {u"abc", 16, 1234, nullptr},
  };
  for (const auto& c : cases) {
    char out[16] = "old";
    const char* got = wide_to_multibyte_cp(out, c.text, c.size, c.code_page);
    if (c.want) {
      ASSERT_EQ(got, out);
      EXPECT_STREQ(out, c.want);
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_STREQ(out, "") << "the buffer starts as the empty text";
    }
  }
  char out[4];
  EXPECT_EQ(wide_to_multibyte_cp(nullptr, u"a", 4, 0), nullptr);
  EXPECT_EQ(wide_to_multibyte_cp(out, nullptr, 4, 0), nullptr);
}

}  // namespace

namespace {

// One daemon serves one filter: the capture daemon's control socket does not
// load the rewind filter.
TEST_F(zkrw_manager_test, a_filter_no_daemon_serves_does_not_load) {
  filters = std::make_unique<scripted_filter_manager_c>("vaze");
  EXPECT_LT(plat::FilterLoad(zkrw_wire::filter_name16), 0);
  EXPECT_NE(plat::filter_failure_text().find("FilterManager.zkrw"), std::string::npos) << plat::filter_failure_text();
  EXPECT_TRUE(filters->calls().empty());
  EXPECT_EQ(plat::FilterLoad(u"vaze"), 0);
  EXPECT_EQ(plat::filter_manager_socket("a/b"), "");
}

}  // namespace
