#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "tlog/zktr_api.h"
#include "txnshim/txnshim.h"

namespace {

class Txnshim : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/txnshim_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    plat::set_host_root(root);
    std::ofstream(root + "/t.tlog") << "LogDirectoryName " << root << "/log\nPrintTime off\n"
                                    << "Function txnshim_c::_get_proc_address +trace\n";
    char buf[4096];
    size_t size = sizeof(buf);
    ASSERT_TRUE(zktr_reparse_file(buf, size, (root + "/t.tlog").c_str())) << buf;
    size = sizeof(buf);
    zktr_get_log_filename(buf, size);
    log_name = buf;
    log_start = log().size();
  }
  void TearDown() override {
    zktr_reset();
    plat::set_host_root("");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string log() {
    std::ifstream in(log_name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string new_lines() { return log().substr(log_start); }

  std::string root, log_name;
  size_t log_start = 0;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(Txnshim, CreateTransactionWithoutProviderFailsEveryTime) {
  for (int call = 1; call <= 2; ++call) {
    plat::set_last_error(0);
    EXPECT_EQ(txnshim_c::CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr), nullptr);
    EXPECT_EQ(plat::last_error(), 120u);
    EXPECT_EQ(count(new_lines(), "error->   Unable to load KtmW32.dll.\r\n"), static_cast<size_t>(call));
  }
  std::string lines = new_lines();
  EXPECT_EQ(count(lines, "txnshim_c::_get_proc_address:enter->\r\n"), 2u);
  EXPECT_EQ(count(lines, "txnshim_c::_get_proc_address:<-leave\r\n"), 2u);
}

TEST_F(Txnshim, EveryForwarderFailsWithTheLastError) {
  struct {
    const char* what;
    bool (*call)();
  } cases[] = {
      {"OpenTransaction", [] { return txnshim_c::OpenTransaction(0, nullptr) == nullptr; }},
      {"CommitTransaction", [] { return txnshim_c::CommitTransaction(nullptr) == 0; }},
      {"RollbackTransaction", [] { return txnshim_c::RollbackTransaction(nullptr) == 0; }},
      {"CreateFileTransacted",
       [] {
         return txnshim_c::CreateFileTransacted(u"f", 0, 0, nullptr, 0, 0, nullptr, nullptr,
                                                nullptr, nullptr) == nullptr;
       }},
      {"CopyFileTransacted",
       [] { return txnshim_c::CopyFileTransacted(u"a", u"b", nullptr, nullptr, nullptr, 0, nullptr) == 0; }},
      {"MoveFileTransacted",
       [] { return txnshim_c::MoveFileTransacted(u"a", u"b", nullptr, nullptr, 0, nullptr) == 0; }},
      {"DeleteFileTransacted", [] { return txnshim_c::DeleteFileTransacted(u"a", nullptr) == 0; }},
      {"CreateDirectoryTransacted",
       [] { return txnshim_c::CreateDirectoryTransacted(nullptr, u"d", nullptr, nullptr) == 0; }},
      {"RemoveDirectoryTransacted",
       [] { return txnshim_c::RemoveDirectoryTransacted(u"d", nullptr) == 0; }},
      {"CreateHardLinkTransacted",
       [] { return txnshim_c::CreateHardLinkTransacted(u"l", u"f", nullptr, nullptr) == 0; }},
      {"FindFirstFileTransacted",
       [] {
         return txnshim_c::FindFirstFileTransacted(u"*", 0, nullptr, 0, nullptr, 0, nullptr) ==
                nullptr;
       }},
      {"FindFirstFileNameTransacted",
       [] {
         return txnshim_c::FindFirstFileNameTransacted(u"f", 0, nullptr, nullptr, nullptr) ==
                nullptr;
       }},
      {"GetFileAttributesTransacted",
       [] { return txnshim_c::GetFileAttributesTransacted(u"f", 0, nullptr, nullptr) == 0; }},
      {"SetFileAttributesTransacted",
       [] { return txnshim_c::SetFileAttributesTransacted(u"f", 0, nullptr) == 0; }},
      {"GetLongPathNameTransacted",
       [] { return txnshim_c::GetLongPathNameTransacted(u"f", nullptr, 0, nullptr) == 0; }},
  };
  for (auto& k : cases) {
    plat::set_last_error(5);
    EXPECT_TRUE(k.call()) << k.what;
    EXPECT_EQ(plat::last_error(), 120u) << k.what;
  }
  std::string lines = new_lines();
  EXPECT_EQ(count(lines, "Unable to load KtmW32.dll.\r\n"), 3u);
  EXPECT_EQ(count(lines, "Unable to load Kernel32.dll.\r\n"), 12u);
}
