// What the recovery tools' tests share: the host's drives and registry as
// these tests set them up, and the log files read back as lines.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devinject/dr_log.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volumes.h"

namespace devinject_test {

// A log output that keeps the text of every line (a CDRLog owns and releases it).
class log_lines_s final : public devinject::ILogOutput {
 public:
  explicit log_lines_s(std::vector<std::u16string>* out) : out_(out) {}
  void Release() override { delete this; }
  void OutputA(int, devinject::DWORD, const char* t) override { out_->push_back(plat::utf8_to_utf16(t)); }
  void OutputW(int, devinject::DWORD, const char16_t* t) override { out_->push_back(t); }

 private:
  std::vector<std::u16string>* out_;
};

inline std::string root() { return plat::host_root(); }

// The netsh and ipconfig stand-ins first on PATH: links in <root>/bin to the
// test programs' netsh_tool. *old_path gets PATH as it was, for the tear-down.
inline void netsh_tools_on_path(const std::string& root, std::string* old_path) {
  const std::string bin = root + "/bin";
  plat::make_dirs(bin);
  for (const char* tool : {"netsh", "ipconfig"})
    ASSERT_EQ(::symlink((plat::program_file_dir() + "/netsh_tool").c_str(), (bin + "/" + tool).c_str()), 0);
  const char* path = std::getenv("PATH");
  *old_path = path ? path : "";
  ::setenv("PATH", (bin + ":" + *old_path).c_str(), 1);
}

// The drives C: and X: below the host root.
inline void two_drives() {
  plat::make_dirs(root() + "/drives/C");
  plat::make_dirs(root() + "/drives/X");
  std::ofstream(root() + "/volumes.cfg") << "C: = drives/C\nX: = drives/X\n";
}

inline void set_text(const char16_t* key, const char16_t* name, const std::u16string& text) {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, key, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  ASSERT_EQ(plat::reg_set_value(k, name, plat::REG_SZ, text.c_str(), uint32_t((text.size() + 1) * 2)), 0u);
  plat::reg_close_key(k);
}

inline void set_dword(const char16_t* key, const char16_t* name, uint32_t v) {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, key, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  ASSERT_EQ(plat::reg_set_value(k, name, plat::REG_DWORD, &v, 4), 0u);
  plat::reg_close_key(k);
}

// A normal system whose product is installed at C:\Product (logs in C:\Product\Logs).
inline void normal_host() {
  two_drives();
  set_text(u"SOFTWARE\\QV\\Keldrane TDX\\InstallPath", u"Path", u"C:\\Product");
}

// A Windows PE system: its setup shell and marker key.
inline void winpe_host() {
  two_drives();
  set_text(u"SYSTEM\\Setup", u"CmdLine", u"winpeshl.exe");
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\MiniNT",
                                 plat::KEY_ALL_ACCESS, &k, nullptr),
            0u);
  plat::reg_close_key(k);
}

inline std::string host_c(const std::string& rel) { return root() + "/drives/C/" + rel; }

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A UTF-16 log's lines (after its byte-order mark), or an 8-bit one's.
inline std::vector<std::u16string> log_lines(const std::string& path, bool* unicode = nullptr) {
  const std::string b = file_bytes(path);
  const bool wide = b.size() >= 2 && b[0] == '\xFF' && b[1] == '\xFE';
  if (unicode) *unicode = wide;
  const std::u16string all = wide ? plat::utf16le_units(b.data() + 2, b.size() - 2) : plat::utf8_to_utf16(b);
  std::vector<std::u16string> out;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(u"\r\n", at);
    if (end == std::u16string::npos) end = all.size();
    out.push_back(all.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// The text of a line after its prefix "[...] ".
inline std::u16string text_of(const std::u16string& line) {
  const size_t end = line.find(u"] ");
  return end == std::u16string::npos ? line : line.substr(end + 2);
}

inline std::string u8(const std::u16string& s) { return plat::utf16_to_utf8(s); }

// expand.exe of the running system's System32: the kit tools' stand-in.
inline void expand_tool() {
  std::string expand;
  ASSERT_TRUE(plat::map_engine_path(plat::system_directory() + "\\expand.exe", &expand));
  plat::make_dirs(expand.substr(0, expand.rfind('/')));
  ASSERT_EQ(::symlink((plat::program_file_dir() + "/winpe_tool").c_str(), expand.c_str()), 0);
}

// An ACPI table: the description header with its checksum, and a body.
inline std::string acpi_table(const std::string& sig, const std::string& oem_id, const std::string& table_id) {
  std::string t(44, '\0');
  t.replace(0, 4, sig);
  const uint32_t length = uint32_t(t.size());
  std::memcpy(&t[4], &length, 4);
  t[8] = 1;
  std::memcpy(&t[10], oem_id.data(), std::min<size_t>(oem_id.size(), 6));
  std::memcpy(&t[16], table_id.data(), std::min<size_t>(table_id.size(), 8));
  const uint32_t oem_revision = 7, creator_revision = 9;
  std::memcpy(&t[24], &oem_revision, 4);
  std::memcpy(&t[32], &creator_revision, 4);
  uint8_t sum = 0;
  for (char c : t) sum = uint8_t(sum + uint8_t(c));
  t[9] = char(uint8_t(0x100 - sum));
  return t;
}

// The machine's ACPI tables as the firmware stand-in reads them (signature, bytes).
inline void firmware_tables(const std::vector<std::pair<std::string, std::string>>& tables) {
  plat::make_dirs(root() + "/firmware/acpi");
  for (const auto& [sig, bytes] : tables)
    std::ofstream(root() + "/firmware/acpi/" + sig + ".bin", std::ios::binary) << bytes;
}

}  // namespace devinject_test
