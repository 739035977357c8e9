// Driver binaries and INFs against target platforms: PE images made here
// (a DOS header, its NT-header offset, the NT headers' machine and subsystem
// version), files that are not images, and INFs in C:\drv.
#include "devinject/compcheck.h"

#include <memory>

#include "host_root_fixture.h"
#include "platform/utf.h"

namespace {

using devinject::BOOL;
using devinject::DWORD;
using lines = std::vector<std::pair<DWORD, std::u16string>>;

// Keeps every line with its code.
class capture_s final : public devinject::ILogOutput {
 public:
  explicit capture_s(lines* out) : out_(out) {}
  void Release() override { delete this; }
  void OutputA(int, DWORD code, const char* text) override { out_->emplace_back(code, plat::utf8_to_utf16(text)); }
  void OutputW(int, DWORD code, const char16_t* text) override { out_->emplace_back(code, text); }

 private:
  lines* out_;
};

// A PE32 (plus: PE32+) image with its NT headers at offset.
std::string pe_image(uint16_t machine, uint16_t major, uint16_t minor, bool plus = false, uint32_t offset = 0x80) {
  std::string b(offset + 264, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  auto put16 = [&](size_t at, uint16_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
  };
  put16(60, uint16_t(offset & 0xFFFF));
  put16(62, uint16_t(offset >> 16));
  b.replace(offset, 4, std::string("PE\0\0", 4));
  put16(offset + 4, machine);
  put16(offset + 20, plus ? 240 : 224);       // optional header size
  put16(offset + 24, plus ? 0x20B : 0x10B);   // optional header magic
  put16(offset + 72, major);
  put16(offset + 74, minor);
  return b;
}

class devinject_compcheck : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(host("drv"));
  }
  std::u16string file(const std::string& name, const std::string& bytes) {
    put("drv/" + name, bytes);
    return u"C:\\drv\\" + plat::utf8_to_utf16(name);
  }
  bool logged(const std::u16string& text, DWORD code) const {
    for (const auto& [c, t] : log_)
      if (t.find(text) != std::u16string::npos && c == code) return true;
    return false;
  }
  lines log_;
  std::unique_ptr<devinject::CDRLog> dr_ = std::make_unique<devinject::CDRLog>(new capture_s(&log_));
  devinject::CCompCheck c_{dr_.get()};
};

TEST_F(devinject_compcheck, BinaryAgainstTargets) {
  const std::u16string x64 = file("x64.sys", pe_image(0x8664, 6, 1, true));
  const std::u16string x64_63 = file("x64_63.sys", pe_image(0x8664, 6, 3, true));
  const std::u16string x86 = file("x86.sys", pe_image(0x14C, 5, 1));
  const std::u16string ia64 = file("ia64.sys", pe_image(0x200, 5, 2, true));
  const std::u16string arm = file("arm.sys", pe_image(0x1C4, 6, 2));
  struct row {
    const std::u16string* file;
    DWORD platform, major, minor;
    BOOL compatible;
  } rows[] = {
      {&x64, 9, 6, 0, 1},    {&x64, 9, 6, 1, 1},  {&x64, 9, 10, 0, 1}, {&x64, 9, 5, 2, 0}, {&x64, 0, 6, 1, 0},
      {&x64_63, 9, 6, 0, 1},  // minors are not compared
      {&x86, 0, 5, 1, 1},    {&x86, 9, 6, 1, 0},  {&ia64, 6, 5, 2, 1}, {&arm, 0xFFFF, 6, 2, 0},
      {&arm, 0, 6, 2, 0},    {&arm, 9, 6, 2, 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(c_.IsBinaryCompatible(r.file->c_str(), r.platform, r.major, r.minor), r.compatible)
        << plat::utf16_to_utf8(*r.file) << " " << r.platform << " " << r.major;
  EXPECT_TRUE(logged(u"The binary file supports platform is different, Current:9, Require:0", 0));
  EXPECT_TRUE(logged(u"The Machine Type:65535, Major Version:6, Minor Version:2", 0));

  struct info {
    const std::u16string* file;
    DWORD platform, major, minor;
  } infos[] = {{&x64, 9, 6, 1}, {&x86, 0, 5, 1}, {&ia64, 6, 5, 2}, {&arm, 0xFFFF, 6, 2}};
  for (const info& i : infos) {
    DWORD p = 1, ma = 1, mi = 1;
    ASSERT_TRUE(c_.GetBinaryFileInfo(i.file->c_str(), p, ma, mi));
    EXPECT_EQ(std::vector<DWORD>({p, ma, mi}), std::vector<DWORD>({i.platform, i.major, i.minor}));
  }
}

TEST_F(devinject_compcheck, FilesThatAreNotImagesGiveFalse) {
  std::string no_sig = pe_image(0x8664, 6, 1, true);
  no_sig[0x80] = 'X';
  std::string far_offset = pe_image(0x8664, 6, 1, true);
  far_offset[62] = '\x10';  // NT headers at 16 MiB in a file of 400 bytes
  // The subsystem version would lie past the end.
  const std::string cut = pe_image(0x8664, 6, 1, true).substr(0, 0x80 + 40);
  std::string text(200, 'a');
  text.replace(0, 30, "[Version]\nSignature=\"$Win\"\n");
  struct row {
    const char* name;
    std::string bytes;
    const char16_t* text;
  } rows[] = {
      {"empty.sys", "", u"Read dos header failed."},
      {"short.sys", "MZ", u"Read dos header failed."},
      {"cut.sys", cut, u"Read Nt header failed."},
      {"shorter_than_offset.sys", pe_image(0x8664, 6, 1).substr(0, 100), u"Read Nt header failed."},
      {"far.sys", far_offset, u"Read Nt header failed."},
      {"text.inf", text, u"Read Nt header failed."},
      {"no_signature.sys", no_sig, u"The file is not normal binary file, file name:C:\\drv\\no_signature.sys"},
  };
  for (const row& r : rows) {
    log_.clear();
    const std::u16string f = file(r.name, r.bytes);
    DWORD p = 7, ma = 7, mi = 7;
    EXPECT_FALSE(c_.GetBinaryFileInfo(f.c_str(), p, ma, mi)) << r.name;
    EXPECT_EQ(std::vector<DWORD>({p, ma, mi}), std::vector<DWORD>({7, 7, 7})) << r.name;
    EXPECT_FALSE(c_.IsBinaryCompatible(f.c_str(), 9, 10, 0)) << r.name;
    EXPECT_TRUE(logged(r.text, r.text[0] == u'T' ? 193 : 38)) << r.name;
    EXPECT_TRUE(logged(u"BinaryFileInfo failed, file name:" + f, r.text[0] == u'T' ? 193 : 38)) << r.name;
  }
  log_.clear();
  EXPECT_FALSE(c_.IsBinaryCompatible(u"C:\\drv\\absent.sys", 9, 6, 1));
  EXPECT_TRUE(logged(u"Open binary file failed, file name:C:\\drv\\absent.sys", 2));
  EXPECT_FALSE(c_.IsBinaryCompatible(u"C:\\drv", 9, 6, 1));
  log_.clear();
  EXPECT_FALSE(c_.IsBinaryCompatible(nullptr, 9, 6, 1));
  EXPECT_TRUE(logged(u"The sys file name is NULL", 87));
}

TEST_F(devinject_compcheck, InfAgainstTargets) {
  const std::u16string inf = file("x64.inf",
                                  "[Version]\nSignature=\"$Windows NT$\"\n[Manufacturer]\nV = Mfg, NTamd64.6.1\n"
                                  "[Mfg.NTamd64.6.1]\nd = i, PCI\\VEN_1\n");
  struct row {
    DWORD major, minor, platform;
    BOOL compatible;
  } rows[] = {{6, 1, 9, 1}, {6, 0, 9, 1}, {7, 0, 9, 0}, {6, 2, 9, 0}};
  for (const row& r : rows)
    EXPECT_EQ(c_.IsInfCompatible(inf.c_str(), r.major, r.minor, r.platform), r.compatible)
        << r.major << "." << r.minor << " " << r.platform;
  EXPECT_TRUE(logged(u"Entry CCompCheck::IsInfCompatible[C:\\drv\\x64.inf, 6, 1, 9].", 0));
  // Without a platform, this x64 machine's own.
  EXPECT_EQ(c_.IsInfCompatible(inf.c_str(), 6, 1), c_.IsInfCompatible(inf.c_str(), 6, 1, 9));
  EXPECT_EQ(c_.IsInfCompatible(inf.c_str(), 7, 0), c_.IsInfCompatible(inf.c_str(), 7, 0, 9));

  log_.clear();
  EXPECT_FALSE(c_.IsInfCompatible(u"C:\\drv\\absent.inf", 6, 1, 9));
  EXPECT_TRUE(logged(u"OpenInfFile failed, file name:C:\\drv\\absent.inf", 2));
  log_.clear();
  EXPECT_FALSE(c_.IsInfCompatible(nullptr, 6, 1, 9));
  EXPECT_FALSE(c_.IsInfCompatible(nullptr, 6, 1));
  EXPECT_TRUE(logged(u"Inf file name is NULL", 87));
  EXPECT_TRUE(logged(u"Exit CCompCheck::IsInfCompatible.", 0));
  // Without a log the answers are the same.
  devinject::CCompCheck quiet;
  EXPECT_TRUE(quiet.IsInfCompatible(inf.c_str(), 6, 1, 9));
  EXPECT_FALSE(quiet.IsBinaryCompatible(nullptr, 9, 6, 1));
}

TEST(devinject_compcheck_bytes, FieldsOnlyInsideTheImage) {
  devinject::pe_fields_s f;
  EXPECT_EQ(devinject::read_pe_fields(pe_image(0x8664, 6, 1, true), &f), devinject::pe_read_e::ok);
  EXPECT_EQ(std::vector<int>({f.machine, f.subsystem_major, f.subsystem_minor}), std::vector<int>({0x8664, 6, 1}));
  // The NT headers end just past the minor subsystem version.
  EXPECT_EQ(devinject::read_pe_fields(pe_image(0x14C, 5, 0).substr(0, 0x80 + 76), &f), devinject::pe_read_e::ok);
  EXPECT_EQ(devinject::read_pe_fields(pe_image(0x14C, 5, 0).substr(0, 0x80 + 75), &f),
            devinject::pe_read_e::no_nt_headers);
  std::string far = pe_image(0x14C, 5, 0).substr(0, 64);
  far.replace(60, 4, "\xF0\xFF\xFF\xFF");
  EXPECT_EQ(devinject::read_pe_fields(far, &f), devinject::pe_read_e::no_nt_headers);
  EXPECT_EQ(devinject::read_pe_fields(std::string(63, 'M'), &f), devinject::pe_read_e::no_dos_header);
}

}  // namespace
