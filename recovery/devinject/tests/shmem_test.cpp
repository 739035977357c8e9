// The driver-injection channel across two processes of one host: the test
// is the client, devinject_shmem_server the server.
#include "devinject/shmem.h"

#include <cstring>

#include "devinject_fixture.h"
#include "host_root_fixture.h"
#include "named_event/named_event.h"
#include "platform/host_facts.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "platform/win_wait.h"
#include "wait_for.h"

namespace shmem_test {

using devinject::DWORD;
using strings = std::vector<std::u16string>;

class lines_s final : public devinject::ILogOutput {
 public:
  explicit lines_s(strings* out) : out_(out) {}
  void Release() override { delete this; }
  void OutputA(int, DWORD, const char* t) override { out_->push_back(plat::utf8_to_utf16(t)); }
  void OutputW(int, DWORD, const char16_t* t) override { out_->push_back(t); }

 private:
  strings* out_;
};

class devinject_shmem : public host_root_fixture {
 protected:
  void TearDown() override {
    // The server ends on its exit command, or is ended here.
    if (server_.started() && !server_.wait(0)) {
      server_.terminate(1);
      server_.wait(plat::process_c::infinite);
    }
    host_root_fixture::TearDown();
  }
  void start_server() {
    ASSERT_TRUE(server_.start({plat::program_file_dir() + "/devinject_shmem_server", _root}, plat::process_options_s{}));
    ASSERT_TRUE(ha_test::wait_for([&] { return exists(_root + "/shmem_server.ready"); }, std::chrono::seconds(30)));
  }
  // One exchange as the client makes it (its wait bounded here, for the test's sake).
  devinject::_SHMEM_MSG exchange(devinject::IShMem& c, const devinject::_SHMEM_MSG& request) {
    EXPECT_EQ(c.WriteShmem(&request), 0u);
    c.SetWriteEvt(1);
    c.WaitReadEvt(30000);
    devinject::_SHMEM_MSG answer;
    EXPECT_EQ(c.ReadShmem(&answer), 0u);
    return answer;
  }
  bool logged(const std::u16string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::u16string::npos) return true;
    return false;
  }
  plat::process_c server_;
  strings lines_;
  devinject::CDRLog log_{new lines_s(&lines_)};
};

TEST_F(devinject_shmem, without_a_server_the_client_fails_at_once) {
  devinject::CShMem fresh(u"Global\\InjectDriverShMem", &log_);
  fresh.CloseShmem();  // nothing to close
  fresh.WaitReadEvt(plat::INFINITE_WAIT);  // no event: returns
  devinject::_SHMEM_MSG m;
  EXPECT_EQ(fresh.ReadShmem(&m), 10u);
  EXPECT_TRUE(logged(u"CShMem::ReadShmem: Cannot get mapped memory"));
  devinject::IShMem* client = nullptr;
  ASSERT_EQ(CreateIShMem(&log_, &client), 0u);
  EXPECT_EQ(client->OpenShmem(), 2u);
  EXPECT_TRUE(logged(u"CShMem::OpenShmem: Cannot open shared mem"));
  EXPECT_EQ(client->WriteShmem(&m), 10u);
  client->Release();
}

TEST_F(devinject_shmem, each_command_travels_to_the_server_and_back) {
  start_server();
  devinject::IShMem* client = nullptr;
  ASSERT_EQ(CreateIShMem(&log_, &client), 0u);
  std::unique_ptr<devinject::IShMem, void (*)(devinject::IShMem*)> held(client, [](devinject::IShMem* c) { c->Release(); });
  ASSERT_EQ(client->OpenShmem(), 0u);
  const std::u16string longest(259, u'p'), too_long(300, u'q');
  struct row {
    const char* what;
    uint32_t cmd;
    std::u16string text;  // the request's string
    uint32_t value;       // a request without a string: its Value
    uint32_t answer_value;
    std::u16string answer_text;
  };
  const row rows[] = {
      {"init with the target's system folder", 1, u"C:\\Windows\\System32", 0, 2 * 19 + 1, u"C:\\Windows\\System32"},
      {"a driver folder of 259 characters travels whole", 2, longest, 0, 519, longest},
      {"an empty folder has Value 1", 2, u"", 0, 1, u""},
      {"a longer string is cut to 259 characters", 2, too_long, 0, 519, std::u16string(259, u'q')},
      {"the devices' file", 3, u"", 0, 2 * 18 + 1, u"X:\\Temp\\Device.xml"},
      {"input driver", 4, u"", 0, 0, u""},
      {"inject", 5, u"", 0, 0, u""},
      {"the system disk", 6, u"", 3, 3, u""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    devinject::_SHMEM_MSG request;
    if (!r.text.empty() || r.cmd == 1 || r.cmd == 2) {
      request = devinject::shmem_string_msg(r.cmd, r.text);
    } else {
      request.Cmd = r.cmd;
      request.Value = r.value;
    }
    if (r.text.size() == 259) EXPECT_EQ(request.Value, 519u);
    const devinject::_SHMEM_MSG answer = exchange(*client, request);
    EXPECT_EQ(answer.Cmd, devinject::SHMEM_CMD_REPLY);
    EXPECT_EQ(answer.Value, r.answer_value);
    EXPECT_EQ(devinject::shmem_msg_string(answer), r.answer_text);
  }

  // An answer whose Value passes the data area: 520 bytes are copied, no more.
  struct guarded_s {
    devinject::_SHMEM_MSG msg;
    uint8_t after[128];
  } guarded;
  std::memset(guarded.after, 0x5C, sizeof guarded.after);
  devinject::_SHMEM_MSG big;
  big.Cmd = 100;
  ASSERT_EQ(client->WriteShmem(&big), 0u);
  client->SetWriteEvt(1);
  client->WaitReadEvt(30000);
  ASSERT_EQ(client->ReadShmem(&guarded.msg), 0u);
  EXPECT_EQ(guarded.msg.Value, 600u);
  EXPECT_EQ(guarded.msg.Data[519], 'A');
  EXPECT_EQ(std::count(guarded.after, guarded.after + sizeof guarded.after, 0x5C), 128);
  EXPECT_EQ(devinject::shmem_msg_string(guarded.msg).size(), 260u);

  // Uninit: the client does not wait; the answer stays in the block and the
  // read event stays set until the server's next wake-up.
  devinject::_SHMEM_MSG uninit;
  uninit.Cmd = devinject::SHMEM_CMD_UNINIT;
  ASSERT_EQ(client->WriteShmem(&uninit), 0u);
  client->SetWriteEvt(1);
  plat::named_event_c read_event;
  ASSERT_TRUE(read_event.open_existing("Global\\OpReadEvt"));
  ASSERT_TRUE(ha_test::wait_for([&] { return read_event.is_set(); }, std::chrono::seconds(30)));
  devinject::_SHMEM_MSG left;
  ASSERT_EQ(client->ReadShmem(&left), 0u);
  EXPECT_EQ(left.Cmd, devinject::SHMEM_CMD_REPLY);
  EXPECT_EQ(left.Value, 10u);
  EXPECT_TRUE(read_event.is_set());
  // The exit command ends the server without an answer; its release sets the
  // read event, which wakes a client still waiting.
  devinject::_SHMEM_MSG stop;
  stop.Cmd = devinject::SHMEM_CMD_EXIT;
  ASSERT_EQ(client->WriteShmem(&stop), 0u);
  client->SetWriteEvt(1);
  ASSERT_TRUE(server_.wait(30000));
  ASSERT_EQ(client->ReadShmem(&left), 0u);
  EXPECT_EQ(left.Cmd, devinject::SHMEM_CMD_EXIT);
  EXPECT_TRUE(read_event.is_set());
}

}  // namespace shmem_test
