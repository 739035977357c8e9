// Any bytes as the engine's requests, 528 bytes each, through the restore
// page's handler with doubles behind it: commands 1 to 7 are answered once
// each with a reply (a string answer within the data area), others never;
// the strings handed on stay within the 520 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "devinject/dev_xml.h"
#include "devinject/inject_driver.h"
#include "devinject/shmem.h"
#include "recoverywizard/context.h"
#include "recoverywizard/page_tdx_rest.h"

namespace {

using devinject::DWORD;

// The page is handed these doubles as raw pointers and ends them through Release, so each must
// come from new.
struct inject_c final : devinject::IDRInjectDriver {
  void Release() override { delete this; }
  // A string longer than the message's data area can hold is answered with 87, any other with 0.
  DWORD Init(const std::u16string& s) override { return s.size() <= devinject::shmem_max_chars ? 0 : 87; }
  void UninitInjectDriver() override {}
  DWORD AddDriverDir(const std::u16string& s) override { return s.size() <= devinject::shmem_max_chars ? 0 : 87; }
  // Each call adds one zeroed record made with new, and the receiver of the list has to free it.
  DWORD GetDevices(std::vector<devinject::_DR_DEVICE_INFO*>& d) override {
    d.push_back(new devinject::_DR_DEVICE_INFO());
    return 0;
  }
  DWORD SearchDriverDir(const std::u16string&, std::vector<devinject::_DR_DEVICE_INFO*>&) override { return 0; }
  // The records are freed here and the list is emptied, so the caller is left with no dangling
  // pointers to delete again.
  DWORD InjectDriver(std::vector<devinject::_DR_DEVICE_INFO*>& d) override {
    for (auto* p : d) delete p;
    d.clear();
    return 0;
  }
  DWORD PreparePostInstallDriver(const std::u16string&, std::vector<devinject::_DR_DEVICE_INFO*>&) override { return 0; }
};

struct xml_c final : devinject::IDevXml {
  void Release() override { delete this; }
  DWORD ReadXml(const std::u16string&, std::vector<devinject::_DEVXML_DEVICE>&) override { return 0; }
  DWORD WriteXml(const std::u16string&, const std::vector<devinject::_DEVXML_DEVICE>&) override { return 0; }
  DWORD WriteDeviceInfoXml(const std::u16string&, const std::vector<devinject::_DR_DEVICE_INFO*>&) override { return 0; }
};

struct drop_c final : devinject::ILogOutput {
  void Release() override { delete this; }
  void OutputA(int, DWORD, const char*) override {}
  void OutputW(int, DWORD, const char16_t*) override {}
};

// This double records what the handler sends back. Both pointers lead to locals of the entry point
// and must be set before the first message is handled.
struct channel_c final : devinject::IShMem {
  std::vector<devinject::_SHMEM_MSG>* written;
  int* events;
  void Release() override { delete this; }
  DWORD CreateShmem() override { return 0; }
  DWORD OpenShmem() override { return 0; }
  void CloseShmem() override {}
  void WaitWriteEvt(DWORD) override {}
  // Adding the argument means that setting the event counts one and clearing it with 0 counts
  // nothing.
  void SetReadEvt(int set) override { *events += set; }
  void WaitReadEvt(DWORD) override {}
  void SetWriteEvt(int) override {}
  DWORD WriteShmem(const devinject::_SHMEM_MSG* m) override {
    // The message is kept by value, so it can be examined after the handler has finished with its
    // own.
    written->push_back(*m);
    return 0;
  }
  DWORD ReadShmem(devinject::_SHMEM_MSG*) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One context is made on the first call and kept for the whole process; only the scope is
  // renewed for each input.
  static wizard::CDRContextImp* context = new wizard::CDRContextImp(nullptr, nullptr);
  wizard::context_scope_c scope(*context);
  std::vector<devinject::_SHMEM_MSG> written;
  int events = 0;
  {
    // The page is declared after written and events, so it is destroyed before the two objects its
    // channel points into.
    wizard::CPageTDXRest page(nullptr, new drop_c());
    auto* channel = new channel_c();
    channel->written = &written;
    channel->events = &events;
    page.AttachInjection(new inject_c(), new xml_c(), channel);
    size_t answered = 0;
    // Only whole messages are used: 1100 bytes give two, at 0 and 528, and the last 44 bytes are
    // dropped.
    for (size_t at = 0; at + devinject::shmem_msg_size <= size; at += devinject::shmem_msg_size) {
      auto* m = new devinject::_SHMEM_MSG();
      // Copying gives the handler an aligned message of its own; its text may fill the data area
      // without a terminator.
      std::memcpy(m, data + at, devinject::shmem_msg_size);
      // The command is read before the call because m is handed over and not touched afterwards.
      const bool answers = m->Cmd >= 1 && m->Cmd <= 7;
      page.OnThreadInjectDriver(m);
      answered += answers;
      // Checking after each message pins a missing or doubled answer to its request: commands 3,
      // 9, 7 must give totals of 1, 1, 2.
      if (written.size() != answered || events != static_cast<int>(answered)) std::abort();
      if (answers) {
        const devinject::_SHMEM_MSG& a = written.back();
        if (a.Cmd != devinject::SHMEM_CMD_REPLY) std::abort();
        if (devinject::shmem_msg_string(a).size() > devinject::shmem_max_chars) std::abort();
      }
    }
  }
  return 0;
}
