// The simulated host checked by a client we did not write: python3's
// xmlrpc.client logs in, reads every VM's record and gets an error answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "xenapi_fixture.h"

namespace {

const char* const client_script = R"(import sys, xmlrpc.client
host = xmlrpc.client.ServerProxy(sys.argv[1])
login = host.session.login_with_password('root', sys.argv[2])
print('LOGIN', login['Status'])
ref = login['Value']
vms = host.VM.get_all_records(ref)
print('VMS', vms['Status'], ','.join(sorted(r['name_label'] for r in vms['Value'].values())))
web = [r for r in vms['Value'].values() if r['name_label'] == 'web01'][0]
print('WEB', web['power_state'], web['is_a_snapshot'], ','.join(web['allowed_operations']), web['snapshots'][0])
bad = host.VM.get_record(ref, 'OpaqueRef:none')
print('ERROR', bad['Status'], ' '.join(bad['ErrorDescription']))
refused = host.session.login_with_password('root', 'wrong')
print('REFUSED', ' '.join(refused['ErrorDescription']))
)";

// python3's standard output, the script run by argv.
std::string run_python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all{"python3", script};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return text;
}

}  // namespace

TEST(xenapi_sim, answers_a_standard_xmlrpc_client) {
  ha_test::xenapi_fixture_c xen({});
  ASSERT_NE(xen.port, 0);
  const std::string script = plat::host_path("client.py");
  ha_test::xenapi_n::write_text(script, client_script);
  const std::string out =
      run_python(script, {"http://127.0.0.1:" + std::to_string(xen.port) + "/", ha_test::xenapi_password});
  EXPECT_EQ(out,
            "LOGIN Success\n"
            "VMS Success web01,web01 before patch\n"
            "WEB Halted False start,clone,copy,export,destroy,snapshot OpaqueRef:snap1\n"
            "ERROR Failure HANDLE_INVALID VM OpaqueRef:none\n"
            "REFUSED SESSION_AUTHENTICATION_FAILED root Authentication failure\n");
  // The log names each call; the password never.
  const std::string log = xen.requests();
  EXPECT_EQ(log.find(ha_test::xenapi_password), std::string::npos);
  EXPECT_NE(log.find("session.login_with_password root ***\nVM.get_all_records OpaqueRef:"), std::string::npos);
  EXPECT_NE(log.find("session.login_with_password root ***\n", log.find("VM.get_record")), std::string::npos);
}
