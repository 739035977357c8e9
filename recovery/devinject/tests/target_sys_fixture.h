// The restored system of the injection tests: C:\Windows\System32\config\system
// and software made by hivexregedit from .reg texts, loaded by the class under
// test, read back by hivexget after it unloads them.
#pragma once
#include "devinject/target_sys.h"

#include <ctime>
#include <filesystem>
#include <fstream>

#include "devinject/dev_enum.h"
#include "devinject/sys_utils.h"
#include "devinject_fixture.h"
#include "platform/utf.h"
#include "regf_fixture.h"

namespace target_sys_test {

using devinject::DWORD;
using strings = std::vector<std::u16string>;

using lines_s = devinject_test::log_lines_s;

// A .reg multi-string: UTF-16LE strings, each ended, then an empty one.
inline std::string multi(const std::vector<std::string>& items) {
  std::vector<uint8_t> b;
  for (const auto& s : items) {
    for (char c : s) b.insert(b.end(), {static_cast<uint8_t>(c), 0});
    b.insert(b.end(), {0, 0});
  }
  b.insert(b.end(), {0, 0});
  return "hex(7):" + ha_test::reg_hex(b);
}

class monitor_s final : public devinject::IMonitor {
 public:
  void Release() override {}
  int GetId() override { return 7; }
  void OnStage(int stage) override { seen.push_back(u"stage " + std::u16string(1, char16_t(u'0' + stage))); }
  void OnProgress(const std::u16string& text) override { seen.push_back(text); }
  strings seen;
};

constexpr const char* enum_key = "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Enum\\";

class devinject_target_sys : public ::testing::Test {
 protected:
  void SetUp() override {
    devinject_test::two_drives();
    plat::make_dirs(devinject_test::host_c("Windows/System32/config"));
    system_ = devinject_test::host_c("Windows/System32/config/system");
    software_ = devinject_test::host_c("Windows/System32/config/software");
  }
  void TearDown() override {
    if (sys_) sys_->Release();
  }
  // Both hives: SYSTEM's current control set 2 with `system_reg` added, SOFTWARE with `software_reg`.
  void restored(const std::string& system_reg, const std::string& software_reg) {
    ASSERT_TRUE(ha_test::write_empty_regf(system_));
    ASSERT_TRUE(ha_test::hivex_merge(system_, "HKEY_LOCAL_MACHINE\\SYSTEM",
                                     ha_test::reg_with_parents(
                                         "HKEY_LOCAL_MACHINE\\SYSTEM",
                                         "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000002\n\n" + system_reg)));
    ASSERT_TRUE(ha_test::write_empty_regf(software_));
    ASSERT_TRUE(ha_test::hivex_merge(software_, "HKEY_LOCAL_MACHINE\\SOFTWARE",
                                     ha_test::reg_with_parents("HKEY_LOCAL_MACHINE\\SOFTWARE",
                                                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft]\n\n" + software_reg)));
  }
  DWORD init() {
    sys_ = new devinject::CTargetSysCtrl(&log_);
    return sys_->Init(u"C:\\Windows\\System32\\");
  }
  void release() {
    sys_->Release();
    sys_ = nullptr;
  }
  std::string after(const std::string& key, const std::string& value) {
    if (sys_) release();
    std::string out;
    return ha_test::hivexget(system_, key, value, &out) ? out : std::string("<missing>");
  }
  size_t logged(const std::u16string& text) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::u16string::npos;
    return n;
  }

  strings lines_;
  devinject::CDRLog log_{new lines_s(&lines_)};
  devinject::CTargetSysCtrl* sys_ = nullptr;
  std::string system_, software_;
};

}  // namespace target_sys_test
