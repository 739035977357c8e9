// The engine's target system folder is taken only beneath a restored volume:
// the injection object never sees one that climbs out, names the running
// system's drive or a drive the machine lacks.
#include "recoverywizard/restored_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devinject/dev_xml.h"
#include "devinject/inject_driver.h"
#include "devinject/shmem.h"
#include "platform/utf.h"
#include "recoverywizard/context.h"
#include "recoverywizard/page_tdx_rest.h"
#include "wizard_fixture.h"

namespace {

using devinject::DWORD;

struct inject_c final : devinject::IDRInjectDriver {
  std::vector<std::u16string>* inits;
  void Release() override { delete this; }
  DWORD Init(const std::u16string& s) override {
    inits->push_back(s);
    return 0;
  }
  void UninitInjectDriver() override {}
  DWORD AddDriverDir(const std::u16string&) override { return 0; }
  DWORD GetDevices(std::vector<devinject::_DR_DEVICE_INFO*>&) override { return 0; }
  DWORD SearchDriverDir(const std::u16string&, std::vector<devinject::_DR_DEVICE_INFO*>&) override { return 0; }
  DWORD InjectDriver(std::vector<devinject::_DR_DEVICE_INFO*>&) override { return 0; }
  DWORD PreparePostInstallDriver(const std::u16string&, std::vector<devinject::_DR_DEVICE_INFO*>&) override { return 0; }
};

struct channel_c final : devinject::IShMem {
  std::vector<devinject::_SHMEM_MSG>* written;
  void Release() override { delete this; }
  DWORD CreateShmem() override { return 0; }
  DWORD OpenShmem() override { return 0; }
  void CloseShmem() override {}
  void WaitWriteEvt(DWORD) override {}
  void SetReadEvt(int) override {}
  void WaitReadEvt(DWORD) override {}
  void SetWriteEvt(int) override {}
  DWORD WriteShmem(const devinject::_SHMEM_MSG* m) override {
    written->push_back(*m);
    return 0;
  }
  DWORD ReadShmem(devinject::_SHMEM_MSG*) override { return 0; }
};

struct drop_c final : devinject::ILogOutput {
  void Release() override { delete this; }
  void OutputA(int, DWORD, const char*) override {}
  void OutputW(int, DWORD, const char16_t*) override {}
};

TEST(RestoredFolder, OnlyBeneathARestoredVolumeReachesTheInjection) {
  wizard_test::drives({{"C", "fixed"}, {"X", "fixed"}});
  std::ofstream(wizard_test::root() + "/host_facts.cfg") << "system_root = X:\\windows\n";
  struct row_s {
    const char16_t* folder;
    bool taken;
  } rows[] = {
      {u"C:\\Windows\\System32", true},
      {u"c:\\Windows\\System32\\", true},
      {u"\\\\?\\Volume{5a5a5a5a-0000-4000-8000-000000000001}\\Windows\\System32", true},
      {u"C:\\Windows\\..\\..\\X\\System32", false},
      {u"C:\\Windows\\\\System32", false},
      {u"C:\\", false},
      {u"X:\\windows\\system32", false},
      {u"Q:\\Windows\\System32", false},
      {u"C:Windows", false},
      {u"\\\\srv\\share\\Windows", false},
      {u"\\\\?\\Volume{5a5a5a5a-0000-4000-8000-00000000\\..}\\Windows", false},
      {u"\\\\?\\Volume{5a5a5a5a-0000-4000-8000-000000000001}\\", false},
      {u"", false},
  };
  wizard::CDRContextImp ctx(nullptr, nullptr);
  wizard::context_scope_c scope(ctx);
  std::vector<std::u16string> inits;
  std::vector<devinject::_SHMEM_MSG> written;
  wizard::CPageTDXRest page(nullptr, new drop_c());
  auto* inject = new inject_c();
  inject->inits = &inits;
  auto* channel = new channel_c();
  channel->written = &written;
  page.AttachInjection(inject, nullptr, channel);
  for (const auto& r : rows) {
    SCOPED_TRACE(plat::utf16_to_utf8(r.folder));
    EXPECT_EQ(wizard::IsRestoredSystemFolder(r.folder), r.taken);
    const size_t before = inits.size();
    page.OnThreadInjectDriver(
        new devinject::_SHMEM_MSG(devinject::shmem_string_msg(devinject::SHMEM_CMD_INIT, r.folder)));
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back().Value == 0, r.taken);
    EXPECT_EQ(inits.size() - before, r.taken ? 1u : 0u);
  }
}

}  // namespace
