// What a peer sends cimd: the bytes go down a socket to serve_peer, which must
// refuse or answer them without crashing, reading nothing but a bounded logon
// request before the peer has logged on. The scratch host has the user "fuzz"
// with the password "Fuzz-password-94", so seeds can get past the logon.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "cim/cim.h"
#include "platform/accounts.h"
#include "platform/host_root.h"

namespace {

std::string scratch;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/cimd_request_fuzz_XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  scratch = tmpl;
  ::setenv("HA_PASSWORD_HASH_ITERATIONS", "1000", 0);
  plat::set_host_root(scratch);
  plat::net_user_add(nullptr, u"fuzz", u"Fuzz-password-94", plat::UF_NORMAL_ACCOUNT);
  plat::make_dirs(scratch + "/cim/root/cimv2");
  std::ofstream(scratch + "/cim/root/cimv2/instances.xml")
      << "<CIM><INSTANCE CLASSNAME=\"Win32_Service\"><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>vmms</VALUE>"
         "</PROPERTY></INSTANCE></CIM>";
  plat::set_host_root("");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  if (scratch.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  plat::set_host_root(scratch);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  std::thread peer([&] {
    // Sends the input, then reads every answer until cimd's side closes.
    size_t at = 0;
    while (at < size) {
      const ssize_t w = ::send(sv[0], data + at, size - at, MSG_NOSIGNAL);
      if (w <= 0) break;
      at += size_t(w);
    }
    ::shutdown(sv[0], SHUT_WR);
    char buf[4096];
    while (::read(sv[0], buf, sizeof buf) > 0) {
    }
  });
  cim::serve_peer(sv[1]);
  ::close(sv[1]);
  peer.join();
  ::close(sv[0]);
  plat::set_host_root("");
  return 0;
}
