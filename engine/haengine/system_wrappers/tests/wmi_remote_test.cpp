/*
 * Runs queries from one host root against a repository that a forked cimd serves over a second
 * root, and feeds raw frames to the peer handler inside the test process. The fixture fills the
 * second root, names its socket in the first root's hosts.cfg and waits for the server before a
 * test starts. The host root is one setting for the whole process, so code that switches it to the
 * second root must switch it back before anything of the first is used.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cim/cim.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/wmi.h"
#include "wait_for.h"

namespace {

using namespace win32::wmi;

class remote_query : public server_proxy {
 public:
  using server_proxy::server_proxy;
  _bstr_t class_name() const override { return _bstr_t(u"Test_Remote"); }
};

// Host A is the fixture's root; host B has a root of its own, served by cimd.
class wmi_across_hosts : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    char tmpl[] = "/tmp/cim_host_b_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _b = tmpl;
    // While this root is set, the account is created on host B; host A never gets an alice.
    plat::set_host_root(_b);
    ASSERT_EQ(plat::net_user_add(nullptr, u"alice", password, plat::UF_NORMAL_ACCOUNT), 0u);
    plat::make_dirs(_b + "/cim/root/cimv2");
    std::ofstream(_b + "/cim/root/cimv2/classes.xml")
        << "<CIM><CLASS NAME=\"Test_Remote\"><PROPERTY NAME=\"Name\" TYPE=\"string\"><QUALIFIER NAME=\"key\" "
           "TYPE=\"boolean\"><VALUE>TRUE</VALUE></QUALIFIER></PROPERTY></CLASS></CIM>";
    std::ofstream(_b + "/cim/root/cimv2/instances.xml")
        << "<CIM><INSTANCE CLASSNAME=\"Test_Remote\"><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>on b</VALUE>"
           "</PROPERTY></INSTANCE></CIM>";
    plat::set_host_root(_root);
    plat::make_dirs(_root + "/cim");
    // Maps the name HOSTB to the server's socket. HOSTC gets no line, which is why connecting to
    // it reports an unavailable server.
    std::ofstream(_root + "/cim/hosts.cfg") << "HOSTB " << _b << "/platform/cim.sock\n";
    _cimd = ::fork();
    ASSERT_GE(_cimd, 0);
    // If exec fails, the child leaves through _exit, so it never runs the remaining tests as a
    // second copy of the process.
    if (_cimd == 0) {
      ::execl(CIMD_PATH, CIMD_PATH, "--root", _b.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    struct stat st{};
    // The socket file's appearance is the sign that the server is up. The last stat call also
    // leaves its mode in st for the next check.
    ASSERT_TRUE(ha_test::wait_for([&] { return ::stat((_b + "/platform/cim.sock").c_str(), &st) == 0; }));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  void TearDown() override {
    // The pid is still -1 when SetUp stopped before the fork, and kill(-1) would signal every
    // process the user may signal. Waiting for the child ensures it has ended before its root is
    // deleted.
    if (_cimd > 0) {
      ::kill(_cimd, SIGTERM);
      ::waitpid(_cimd, nullptr, 0);
    }
    std::filesystem::remove_all(_b);
    host_root_fixture::TearDown();
  }
  // Every file below a root whose bytes hold the text.
  static std::vector<std::string> files_holding(const std::string& root, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      if (s.str().find(text) != std::string::npos) out.push_back(e.path());
    }
    return out;
  }
  static constexpr const char16_t* password = u"Long-enough-secret-94";
  std::string _b;
  pid_t _cimd = -1;
};

TEST_F(wmi_across_hosts, AnotherHostsInstancesWithItsCredentials) {
  const server_connection b = connect(u"HOSTB", u"alice", password, u"\\root\\cimv2");
  ASSERT_EQ(b.status, 0);
  remote_query q(b);
  q.execute();
  ASSERT_EQ(q.cursor()->status, 0);
  std::vector<std::string> names;
  for (obj_handle h = q.next(); !h.empty(); h = q.next()) {
    VARIANT v;
    ASSERT_TRUE(h.get(u"Name", v));
    names.push_back(wstring_to_utf8(v.bstrVal));
    EXPECT_FALSE(h.path().empty());
    EXPECT_FALSE(q.get_object(h.path().str()).empty());  // its path leads back to it across the link
  }
  EXPECT_EQ(names, std::vector<std::string>{"on b"});

  // The same query on host A fails, so the row above can only have come from B.
  remote_query local(connect_local(u"\\root\\cimv2"));  // host A has no such class
  local.execute();
  EXPECT_EQ(local.cursor()->status, cim::WBEM_E_INVALID_CLASS);

  // A wrong password and an unknown user give the same status.
  EXPECT_EQ(connect(u"HOSTB", u"alice", u"wrong-password-94", u"\\root\\cimv2").status, cim::WBEM_E_ACCESS_DENIED);
  EXPECT_EQ(connect(u"HOSTB", u"nobody", password, u"\\root\\cimv2").status, cim::WBEM_E_ACCESS_DENIED);
  EXPECT_EQ(connect(u"HOSTB", u"alice", password, u"\\root\\missing").status, cim::WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(connect(u"HOSTC", u"alice", password, u"\\root\\cimv2").status, cim::RPC_S_SERVER_UNAVAILABLE);

  for (const std::string& root : {_root, _b})
    EXPECT_EQ(files_holding(root, wstring_to_utf8(password)), std::vector<std::string>{}) << root;
}

// cimd bounds what an unauthenticated peer may send and reads nothing else from it.
TEST_F(wmi_across_hosts, APeerThatHasNotLoggedOnIsRefused) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The length is passed because the text contains NUL bytes; without it the string would end at
  // the first one and be empty.
  const std::string big("\x00\x01\x00\x00", 4);  // a 64 KiB logon frame announced
  ASSERT_EQ(::write(sv[0], big.data(), 4), 4);
  plat::set_host_root(_b);
  EXPECT_EQ(cim::serve_peer(sv[1]), -1);
  // 31 bytes: "query", a NUL and 25 characters of query text. The frame's four length bytes are
  // therefore 0, 0, 0, 31.
  const std::string body("query\0select * from Test_Remote", 31);
  const std::string query = std::string("\x00\x00\x00", 3) + char(body.size()) + body;
  ::close(sv[0]);
  ::close(sv[1]);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(::write(sv[0], query.data(), query.size()), ssize_t(query.size()));
  EXPECT_EQ(cim::serve_peer(sv[1]), -1);  // a request before the logon
  ::close(sv[1]);
  char c;
  // The other end is already closed, so the read cannot block: it returns 0 at the end of the
  // stream, and an answer would have been read first.
  EXPECT_EQ(::read(sv[0], &c, 1), 0);  // nothing answered
  ::close(sv[0]);
  plat::set_host_root(_root);
}

}  // namespace
