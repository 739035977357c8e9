// The simulated host checked by a client we did not write: python3's
// xmlrpc.client logs in, reads every VM's record and gets an error answer;
// it plugs a disk into the guest whose engine runs here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

namespace {

// Logs in, then one call: "create" (of the appliance's disk device on vdi1,
// its reference printed) or <class>.<method> of the reference given.
const char* const device_script = R"(import sys, xmlrpc.client
host = xmlrpc.client.ServerProxy(sys.argv[1])
s = host.session.login_with_password('root', sys.argv[2])['Value']
if sys.argv[3] == 'create':
    r = host.VBD.create(s, {'VM': 'OpaqueRef:app1', 'VDI': 'OpaqueRef:vdi1', 'userdevice': '1', 'mode': 'RW',
                            'type': 'Disk', 'bootable': False, 'empty': False, 'unpluggable': True,
                            'other_config': {}, 'qos_algorithm_type': '', 'qos_algorithm_params': {}})
else:
    cls, op = sys.argv[3].split('.')
    r = getattr(getattr(host, cls), op)(s, sys.argv[4])
print(r['Status'], r.get('Value', ' '.join(r.get('ErrorDescription', []))))
)";

}  // namespace

// The guest whose engine runs here: a disk device plugged into it makes the
// VDI's file a disk of the guest's host root (the same file: the guest's
// writes are the VDI's), as a Xen host hot-plugs a disk; unplugged, it goes.
// With answering guests a started machine has live guest metrics.
TEST(xenapi_sim, a_disk_plugged_into_the_guest_is_a_disk_of_its_host_root_until_unplugged) {
  const std::string guest_root = plat::host_path("guest");
  std::filesystem::create_directories(guest_root);
  const std::string appliance = ha_test::xenapi_object(
      "VM", "OpaqueRef:app1", "e2000000-0000-4000-8000-000000000001",
      ha_test::xenapi_field("name_label", "appliance") + ha_test::xenapi_field("power_state", "Running") +
          ha_test::xenapi_field("is_a_template", "0", "bool") + ha_test::xenapi_field("is_a_snapshot", "0", "bool"));
  const std::string box = ha_test::xenapi_object(
      "VM", "OpaqueRef:box1", "e2000000-0000-4000-8000-000000000002",
      ha_test::xenapi_field("name_label", "box") + ha_test::xenapi_field("power_state", "Halted") +
          ha_test::xenapi_field("is_a_template", "0", "bool") + ha_test::xenapi_field("is_a_snapshot", "0", "bool") +
          ha_test::xenapi_field("guest_metrics", "OpaqueRef:NULL"));
  ha_test::xenapi_fixture_c xen({.world = ha_test::xenapi_world(appliance + box),
                                 .guest = "e2000000-0000-4000-8000-000000000001",
                                 .guest_root = guest_root,
                                 .guests_answer = true});
  ASSERT_NE(xen.port, 0);
  const std::string vdi = xen.root + "/xenapi/sr/c0000000-0000-4000-8000-000000000001/d0000000-0000-4000-8000-000000000001";
  ha_test::xenapi_n::write_text(vdi, "the VDI's bytes");
  const std::string script = plat::host_path("device.py");
  ha_test::xenapi_n::write_text(script, device_script);
  const std::string url = "http://127.0.0.1:" + std::to_string(xen.port) + "/";
  auto call = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {url, ha_test::xenapi_password});
    return run_python(script, args);
  };
  const std::string made = call({"create"});
  ASSERT_EQ(made.rfind("Success OpaqueRef:", 0), 0u) << made;
  const std::string vbd = made.substr(8, made.size() - 9);
  const std::string disk = guest_root + "/storage/disk0.img";
  EXPECT_FALSE(std::filesystem::exists(disk));  // made, not plugged
  EXPECT_EQ(call({"VBD.plug", vbd}), "Success \n");
  struct stat a {}, b {};
  ASSERT_EQ(::stat(disk.c_str(), &a), 0);
  ASSERT_EQ(::stat(vdi.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_NE(ha_test::xenapi_n::read_text(guest_root + "/storage/attached/disk0.cfg").find("image = " + vdi),
            std::string::npos);
  EXPECT_EQ(call({"VBD.unplug", vbd}), "Success \n");
  EXPECT_FALSE(std::filesystem::exists(disk));
  EXPECT_TRUE(std::filesystem::exists(vdi));
  // Plugged again and destroyed while plugged: the disk goes with the device.
  EXPECT_EQ(call({"VBD.plug", vbd}), "Success \n");
  EXPECT_TRUE(std::filesystem::exists(disk));
  EXPECT_EQ(call({"VBD.destroy", vbd}), "Success \n");
  EXPECT_FALSE(std::filesystem::exists(disk));
  // A machine started reports its guest tools; halted, no more.
  EXPECT_EQ(call({"VM.get_guest_metrics", "OpaqueRef:box1"}), "Success OpaqueRef:NULL\n");
  EXPECT_EQ(call({"VM.start", "OpaqueRef:box1"}).rfind("Success", 0), 0u);
  const std::string metrics = call({"VM.get_guest_metrics", "OpaqueRef:box1"});
  ASSERT_EQ(metrics.rfind("Success OpaqueRef:gm-", 0), 0u) << metrics;
  EXPECT_EQ(call({"VM_guest_metrics.get_live", metrics.substr(8, metrics.size() - 9)}), "Success True\n");
  EXPECT_EQ(call({"VM.hard_shutdown", "OpaqueRef:box1"}), "Success \n");
  EXPECT_EQ(call({"VM.get_guest_metrics", "OpaqueRef:box1"}), "Success OpaqueRef:NULL\n");
  // The guest halted and started again takes its disk device with it; one whose disk
  // cannot be attached does not start.
  const std::string again = call({"create"});
  ASSERT_EQ(again.rfind("Success OpaqueRef:", 0), 0u) << again;
  EXPECT_EQ(call({"VBD.plug", again.substr(8, again.size() - 9)}), "Success \n");
  EXPECT_EQ(call({"VM.hard_shutdown", "OpaqueRef:app1"}), "Success \n");
  EXPECT_FALSE(std::filesystem::exists(disk));
  ASSERT_TRUE(std::filesystem::remove(vdi));
  EXPECT_EQ(call({"VM.start", "OpaqueRef:app1"}).rfind("Failure", 0), 0u);
  EXPECT_EQ(call({"VM.get_power_state", "OpaqueRef:app1"}), "Success Halted\n");
  EXPECT_FALSE(std::filesystem::exists(disk));
  ha_test::xenapi_n::write_text(vdi, "the VDI's bytes");
  EXPECT_EQ(call({"VM.start", "OpaqueRef:app1"}).rfind("Success", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(disk));
}
