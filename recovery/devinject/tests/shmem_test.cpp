// The driver-injection channel across two processes of one host: the test
// is the client, devinject_shmem_server the server.
#include "devinject/shmem.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <cstring>

#include "devinject/inject_rpc.h"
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

using lines_s = devinject_test::log_lines_s;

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
  std::ofstream(_root + "/shmem_server.devices") << "X:\\Temp\\Device.xml\n";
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


// The engine's client against the server program.
class devinject_inject_rpc : public devinject_shmem {
 protected:
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(devinject_test::file_bytes(_root + "/shmem_server.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // A Device.xml at C:\dev of these devices, which the server names.
  void device_file(const std::vector<devinject::_DEVXML_DEVICE>& devices) {
    plat::make_dirs(host("dev"));
    devinject::DevXml writer(&log_);
    ASSERT_EQ(writer.WriteXml(u"C:\\dev\\Device.xml", devices), 0u);
    std::ofstream(_root + "/shmem_server.devices") << "C:\\dev\\Device.xml\n";
  }
  static devinject::_DEVXML_DEVICE device(const char* id, uint32_t flag, size_t drivers, size_t files = 1) {
    devinject::_DEVXML_DEVICE d;
    d.Flag = flag;
    d.InstanceId = plat::utf8_to_utf16(id);
    d.Desc = u"A device";
    d.Manufacture = u"Maker";
    d.HardwareIds = {u"PCI\\VEN_8086&DEV_0001", u"PCI\\VEN_8086"};
    for (size_t i = 0; i < drivers; ++i) {
      devinject::_DEVXML_DRIVER drv;
      drv.Flag = i == 0;
      drv.Sys = u"d.sys";
      drv.InfOri = u"C:\\drv\\d.inf";
      drv.SupportOs = {u"6-1-1"};
      for (size_t f = 0; f < files; ++f) drv.Files.emplace_back(u"d.sys", u"d.sys");
      d.Drivers.push_back(drv);
    }
    return d;
  }
};

TEST_F(devinject_inject_rpc, without_a_server_init_and_the_disk_fail_at_once) {
  devinject::DRInjectDriverRpc client(&log_);
  EXPECT_EQ(client.Init(u"C:\\Windows\\System32"), 2u);
  EXPECT_TRUE(logged(u"DRInjectDriverRpc::Init: Fail to open shared memory"));
  int disk = 0;
  EXPECT_EQ(SetSystemDiskInfo(&disk), 2u);
}

TEST_F(devinject_inject_rpc, requests_and_the_flat_device_list) {
  device_file({device("PCI\\A", 2, 1, 0), device("PCI\\B", 1, 2), device("PCI\\C", 0, 0)});
  start_server();
  int disk = 0;
  ASSERT_EQ(SetSystemDiskInfo(&disk), 0u);
  // Its channel's close sets both events: the server wakes once more and
  // finds its own answer in the block, which it does not answer.
  ASSERT_TRUE(ha_test::wait_for([&] { return requests().size() == 2; }, std::chrono::seconds(30)));
  devinject::IDRInjectDriverRpc* raw = nullptr;
  ASSERT_EQ(CreateIDRInjectDriverRpc(&raw), 0u);
  raw->Release();
  devinject::DRInjectDriverRpc client(&log_);
  ASSERT_EQ(client.Init(u"C:\\Windows\\System32"), 0u);
  ASSERT_EQ(client.AddDriverDir(u"D:\\drivers"), 0u);
  devinject::_RPC_DEVICE_NODE* list = nullptr;
  ASSERT_EQ(client.GetDevices(&list), 0u);
  ASSERT_NE(list, nullptr);
  const auto& a = list->Device;
  EXPECT_EQ(std::u16string(a.InstanceId), u"PCI\\A");
  EXPECT_EQ(a.Flag, 2u);
  EXPECT_EQ(std::u16string(a.HardwareIds.Id), u"PCI\\VEN_8086");  // ascending
  ASSERT_NE(a.HardwareIds.Next, nullptr);
  EXPECT_EQ(a.HardwareIds.Next->Prev, &a.HardwareIds);
  EXPECT_EQ(std::u16string(a.CompatibleIds.Id), u"");
  EXPECT_EQ(a.Drivers.Driver.Flag, 1u);
  EXPECT_EQ(a.Drivers.Driver.SupportOs.Major, 6u);
  // A driver without files: an all-zero head.
  EXPECT_EQ(a.Drivers.Driver.Files.Next, nullptr);
  EXPECT_EQ(a.Drivers.Driver.Files.Ori[0], 0);
  const auto* b = list->Next;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Prev, list);
  ASSERT_NE(b->Device.Drivers.Next, nullptr);
  const auto* c = b->Next;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Next, nullptr);
  EXPECT_EQ(c->Device.Drivers.Driver.Sys[0], 0);  // no drivers: a zero head

  // Flag 1 or 2 with one driver needs no input; two drivers or none do. With
  // notify 0 the channel is not touched.
  const size_t sent = requests().size();
  EXPECT_EQ(client.CheckNeedInputDriver(list, 0), 1);
  EXPECT_EQ(client.CheckNeedInputDriver(nullptr, 1), 0);
  devinject::_RPC_DEVICE_NODE* second = list->Next;
  list->Next = nullptr;
  EXPECT_EQ(client.CheckNeedInputDriver(list, 1), 0);
  list->Next = second;
  EXPECT_EQ(requests().size(), sent);
  EXPECT_EQ(client.CheckNeedInputDriver(list, 1), 1);
  EXPECT_TRUE(logged(u"DRInjectDriverRpc::CheckNeedInputDriver: The device[PCI\\B] has more than one drivers"));
  EXPECT_EQ(client.InjectDriver(list), 0u);
  client.FreeDevices(list);
  EXPECT_EQ(client.UninitInjectDriver(), 0u);
  plat::named_event_c read_event;
  ASSERT_TRUE(read_event.open_existing("Global\\OpReadEvt"));
  ASSERT_TRUE(ha_test::wait_for([&] { return requests().size() == sent + 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(requests(), (std::vector<std::string>{"6 0 ", "8 0 ", "1 39 C:\\Windows\\System32", "2 21 D:\\drivers", "3 0 ",
                                                  "4 0 ", "5 0 ", "7 0 "}));
}

TEST_F(devinject_inject_rpc, a_devices_answer_without_a_file_and_an_empty_file) {
  start_server();
  devinject::DRInjectDriverRpc client(&log_);
  ASSERT_EQ(client.Init(u"C:\\Windows\\System32"), 0u);
  devinject::_RPC_DEVICE_NODE* list = reinterpret_cast<devinject::_RPC_DEVICE_NODE*>(1);
  EXPECT_NE(client.GetDevices(&list), 0u);
  EXPECT_EQ(list, reinterpret_cast<devinject::_RPC_DEVICE_NODE*>(1));  // written only on success
  EXPECT_TRUE(logged(u"DRInjectDriverRpc::GetDevices: Fail to read[]"));
  device_file({});
  ASSERT_EQ(client.GetDevices(&list), 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(client.CheckNeedInputDriver(list, 1), 0);
}

// A server that does not answer ends the wait at the library's bound; one
// that ends while a request waits ends it at once.
TEST_F(devinject_inject_rpc, the_wait_for_an_answer_is_bounded) {
  std::ofstream(_root + "/shmem_server.silent") << "5\n";
  start_server();
  devinject_test::set_dword(u"SOFTWARE\\QV\\Keldrane TDX", u"InjectChannelTimeout", 1);
  devinject::DRInjectDriverRpc client(&log_);
  ASSERT_EQ(client.Init(u"C:\\Windows\\System32"), 0u);
  EXPECT_EQ(client.InjectDriver(nullptr), 1460u);
  EXPECT_TRUE(logged(u"DRInjectDriverRpc::InjectDriver: Fail to get inject driver result"));
  devinject_test::set_dword(u"SOFTWARE\\QV\\Keldrane TDX", u"InjectChannelTimeout", 600);
  std::thread killer([&] {
    ha_test::wait_for([&] { return requests().size() >= 3; }, std::chrono::seconds(30));
    server_.terminate(9);
  });
  EXPECT_EQ(client.InjectDriver(nullptr), 1460u);
  killer.join();
}

// A string longer than its flat array is cut to it, with a line naming the field.
TEST_F(devinject_inject_rpc, long_strings_are_cut_with_a_line) {
  devinject::_DR_DEVICE_INFO d;
  d.Desc = std::u16string(3000, u'd');
  d.HardwareIds = {std::u16string(250, u'h')};
  d.Drivers.emplace_back();
  d.Drivers.back().Files.emplace_back(std::u16string(300, u'f'), u"t");
  devinject::DWORD error = 1;
  devinject::_RPC_DEVICE_NODE* list = devinject::flatten_devices({d}, &log_, &error);
  ASSERT_EQ(error, 0u);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::u16string(list->Device.Desc).size(), 2047u);
  EXPECT_EQ(std::u16string(list->Device.HardwareIds.Id).size(), 199u);
  EXPECT_EQ(std::u16string(list->Device.Drivers.Driver.Files.Ori).size(), 259u);
  EXPECT_TRUE(logged(u"DRInjectDriverRpc::GetDevices: Desc of 3000 characters cut to 2047"));
  EXPECT_TRUE(logged(u"DRInjectDriverRpc::GetDevices: HardwareId of 250 characters cut to 199"));
  devinject::free_flat_devices(list);
  // Counts past the bounds give no list.
  std::vector<devinject::_DR_DEVICE_INFO> many(4097);
  EXPECT_EQ(devinject::flatten_devices(many, &log_, &error), nullptr);
  EXPECT_EQ(error, 13u);
}

}  // namespace shmem_test
