// A simulated XenAPI host for a test: an xenapi_sim process with a host root
// of its own, its world, users and (with TLS) a certificate made here with the
// openssl program, from a test authority the engine's host root trusts as
// "tls/xen_ca.pem" (unless the test wants it untrusted). Stopped by its pid.
//
//   ha_test::xenapi_fixture_c xen({.tls = true});
//   xen_session_c s(u"localhost", xen.port, true);
//   EXPECT_TRUE(s.login_with_password("root", ha_test::xenapi_password));
//   EXPECT_NE(xen.requests().find("session.login_with_password root ***"), std::string::npos);
#pragma once
#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_root.h"
#include "run_program.h"
#include "sim_server_process.h"

// Builds the world of objects as XML text, then runs a simulated host over it. The constructor of
// xenapi_fixture_c makes a temporary folder, writes the world, the user list and, with TLS, the
// certificates into it, and only then starts the server, which is told where to look by that
// folder's path. From there on test and server share files under root/xenapi: the port, the
// request log, the world and the faults are read or written there by the small accessors. The
// destructor stops the server before it removes the folder.
extern char** environ;

namespace ha_test {

// The users file gets only the SHA-256 of this, so a test logs in with the constant itself.
inline constexpr const char* xenapi_password = "xen-secret";

namespace xenapi_n {

// The temporary stream is flushed and closed at the end of its statement, so a program started
// next finds the whole text. Earlier content is replaced.
inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that is missing or empty gives an empty string, not an error. The constructor relies on
// this when the trust file does not exist yet.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string sha256_hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  // Each byte gives two lower-case digits, high half first: 0xa7 adds x[10] and x[7], "a7", so the
  // result has 64 characters. The bytes must be unsigned, or the shift could give a negative
  // index.
  for (unsigned char c : d) {
    static const char* x = "0123456789abcdef";
    out += x[c >> 4];
    out += x[c & 15];
  }
  return out;
}

// An authority of its own in dir: dir/<name>.key, dir/<name>.pem.
inline bool make_authority(const std::string& dir, const std::string& name, const std::string& cn) {
  // -nodes leaves the key without a passphrase, so nothing prompts and make_server can sign with
  // it. The two extensions mark the certificate as one that may issue others. dir must exist
  // already, as openssl does not create it.
  return run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "2", "-subj",
                      "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"});
}

// A server key and certificate for san signed by authority: dir/server.pem (both).
inline bool make_server(const std::string& dir, const std::string& authority, const std::string& cn,
                        const std::string& san) {
  // The alternative names go in at signing, from this file: the request below carries just the
  // common name.
  write_text(dir + "/server.ext", "subjectAltName=" + san + "\n");
  if (!run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=" + cn}))
    return false;
  // The fixed serial number saves keeping a serial file. It suits an authority that signs a single
  // certificate, as here, where each fixture makes new ones.
  if (!run_program({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/" + authority + ".pem",
                    "-CAkey", dir + "/" + authority + ".key", "-set_serial", "2", "-days", "2", "-extfile",
                    dir + "/server.ext", "-out", dir + "/server.crt"}))
    return false;
  write_text(dir + "/server.pem", read_text(dir + "/server.key") + read_text(dir + "/server.crt"));
  return true;
}

}  // namespace xenapi_n

// One object of a world: class, reference, uuid, then its <field> elements.
inline std::string xenapi_object(const std::string& cls, const std::string& ref, const std::string& uuid,
                                 const std::string& fields) {
  // Nothing is escaped here or in the two helpers below, so each value must already be valid XML.
  // That is also what lets fields carry nested elements.
  return " <object class=\"" + cls + "\" ref=\"" + ref + "\" uuid=\"" + uuid + "\">" + fields + "</object>\n";
}
inline std::string xenapi_field(const std::string& name, const std::string& value, const std::string& type = "") {
  // The type attribute is left out when type is empty: ("shared", "0", "bool") gives <field
  // name="shared" type="bool">0</field>, while ("number", "0") gives <field
  // name="number">0</field>.
  return "<field name=\"" + name + "\"" + (type.empty() ? "" : " type=\"" + type + "\"") + ">" + value + "</field>";
}
// Makes the value of a "list" field; no items give an empty value.
inline std::string xenapi_items(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += "<item>" + i + "</item>";
  return out;
}

// A small pool of one host: its metrics and two processors, a local SR with
// one disk, the halted VM "web01" with one snapshot, its disk and network
// devices, a network and the guest's metrics; extra objects after them.
inline std::string xenapi_world(const std::string& extra = "") {
  using namespace std::string_literals;
  // The objects name each other by reference, often from both sides (the VM lists its VBD, the VBD
  // names its VM), so a changed reference must be changed at every place that uses it.
  std::string w = "<world>\n";
  w += xenapi_object("pool", "OpaqueRef:pool1", "a0000000-0000-4000-8000-000000000001",
                     xenapi_field("name_label", "pool1") + xenapi_field("master", "OpaqueRef:host1"));
  w += xenapi_object("host", "OpaqueRef:host1", "b0000000-0000-4000-8000-000000000001",
                     xenapi_field("name_label", "xen1") + xenapi_field("metrics", "OpaqueRef:hm1") +
                         xenapi_field("host_CPUs", xenapi_items({"OpaqueRef:cpu1", "OpaqueRef:cpu2"}), "list") +
                         xenapi_field("software_version",
                                      "<entry key=\"product_version\">7.1.0</entry><entry key=\"xapi\">1.9</entry>",
                                      "map"));
  w += xenapi_object("host_metrics", "OpaqueRef:hm1", "b1000000-0000-4000-8000-000000000001",
                     xenapi_field("memory_total", "17179869184") + xenapi_field("memory_free", "8589934592"));
  w += xenapi_object("host_cpu", "OpaqueRef:cpu1", "b2000000-0000-4000-8000-000000000001", xenapi_field("number", "0"));
  w += xenapi_object("host_cpu", "OpaqueRef:cpu2", "b2000000-0000-4000-8000-000000000002", xenapi_field("number", "1"));
  // The figures agree with the disk below: allocation and utilisation both equal the virtual_size
  // of vdi1, 10737418240, a tenth of physical_size.
  w += xenapi_object(
      "SR", "OpaqueRef:sr1", "c0000000-0000-4000-8000-000000000001",
      xenapi_field("name_label", "Local storage") + xenapi_field("name_description", "the host's disk") +
          xenapi_field("type", "lvm") + xenapi_field("content_type", "user") + xenapi_field("shared", "0", "bool") +
          xenapi_field("virtual_allocation", "10737418240") + xenapi_field("physical_utilisation", "10737418240") +
          xenapi_field("physical_size", "107374182400") + xenapi_field("VDIs", xenapi_items({"OpaqueRef:vdi1"}), "list") +
          xenapi_field("allowed_operations", xenapi_items({"scan", "vdi_clone", "plug"}), "list"));
  w += xenapi_object(
      "VDI", "OpaqueRef:vdi1", "d0000000-0000-4000-8000-000000000001",
      xenapi_field("name_label", "web01 disk 0") + xenapi_field("name_description", "system") +
          xenapi_field("type", "system") + xenapi_field("SR", "OpaqueRef:sr1") + xenapi_field("read_only", "0", "bool") +
          xenapi_field("sharable", "0", "bool") + xenapi_field("virtual_size", "10737418240") +
          xenapi_field("VBDs", xenapi_items({"OpaqueRef:vbd1"}), "list") +
          xenapi_field("allowed_operations", xenapi_items({"snapshot", "clone", "copy"}), "list") +
          xenapi_field("other_config", "", "map"));
  w += xenapi_object("VM", "OpaqueRef:vm1", "e0000000-0000-4000-8000-000000000001",
                     xenapi_field("name_label", "web01") + xenapi_field("power_state", "Halted") +
                         xenapi_field("is_a_template", "0", "bool") + xenapi_field("is_a_snapshot", "0", "bool") +
                         xenapi_field("snapshots", xenapi_items({"OpaqueRef:snap1"}), "list") +
                         xenapi_field("VBDs", xenapi_items({"OpaqueRef:vbd1"}), "list") +
                         xenapi_field("VIFs", xenapi_items({"OpaqueRef:vif1"}), "list") +
                         xenapi_field("guest_metrics", "OpaqueRef:gm1") + xenapi_field("VCPUs_max", "2") +
                         xenapi_field("memory_static_max", "2147483648"));
  // A snapshot is a VM object too, flagged as both template and snapshot, so code that lists
  // machines has to look at the flags. It and vm1 point at each other through snapshots and
  // snapshot_of.
  w += xenapi_object("VM", "OpaqueRef:snap1", "e1000000-0000-4000-8000-000000000001",
                     xenapi_field("name_label", "web01 before patch") + xenapi_field("power_state", "Halted") +
                         xenapi_field("is_a_template", "1", "bool") + xenapi_field("is_a_snapshot", "1", "bool") +
                         xenapi_field("snapshot_of", "OpaqueRef:vm1") +
                         xenapi_field("snapshot_time", "20270101T10:00:00Z"));
  // Joins the machine to its disk: vm1 and vdi1 both list this VBD, and neither names the other
  // directly.
  w += xenapi_object("VBD", "OpaqueRef:vbd1", "f0000000-0000-4000-8000-000000000001",
                     xenapi_field("VM", "OpaqueRef:vm1") + xenapi_field("VDI", "OpaqueRef:vdi1") +
                         xenapi_field("userdevice", "0") + xenapi_field("type", "Disk") +
                         xenapi_field("bootable", "1", "bool"));
  w += xenapi_object("VIF", "OpaqueRef:vif1", "f1000000-0000-4000-8000-000000000001",
                     xenapi_field("VM", "OpaqueRef:vm1") + xenapi_field("network", "OpaqueRef:net1") +
                         xenapi_field("device", "0") + xenapi_field("MAC", "ee:ff:00:00:00:01"));
  w += xenapi_object("network", "OpaqueRef:net1", "a1000000-0000-4000-8000-000000000001",
                     xenapi_field("name_label", "Pool-wide network") + xenapi_field("name_description", "") +
                         xenapi_field("bridge", "xenbr0") + xenapi_field("VIFs", xenapi_items({"OpaqueRef:vif1"}), "list") +
                         xenapi_field("other_config", "", "map"));
  w += xenapi_object("VM_guest_metrics", "OpaqueRef:gm1", "a2000000-0000-4000-8000-000000000001",
                     xenapi_field("live", "1", "bool") +
                         xenapi_field("networks", "<entry key=\"0/ip\">10.0.0.5</entry>", "map"));
  // The extra text lands inside the world element, so it should be whole objects as xenapi_object
  // makes them.
  return w + extra + "</world>\n";
}

class xenapi_fixture_c {
 public:
  struct options_s {
    std::string world = xenapi_world();
    bool tls = false;
    std::string cert_name = "localhost";  // the name the server's certificate is for
    bool trusted = true;                  // the engine's host root gets the authority
    // The machine whose plugged disks become disks of guest_root (an absolute folder).
    std::string guest, guest_root;
    bool guests_answer = false;  // started machines report live guest metrics
  };

  explicit xenapi_fixture_c(const options_s& o) {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/xenapi_sim_XXXXXX";
    root = ::mkdtemp(pattern);
    const std::string dir = root + "/xenapi";
    xenapi_n::write_text(dir + "/world.xml", o.world);
    xenapi_n::write_text(dir + "/users.cfg", "root " + xenapi_n::sha256_hex(xenapi_password) + "\n");
    if (o.tls) {
      const std::string tls = dir + "/tls";
      // openssl writes its files here before any write_text call could have made the folder.
      std::filesystem::create_directories(tls);
      // Names of their own: two fixtures' authorities in one file are told apart.
      const std::string tag = std::filesystem::path(root).filename().string();
      // Both authorities are made whatever trusted says. If an openssl step fails, the constructor
      // returns before the server starts and port stays 0.
      if (!xenapi_n::make_authority(tls, "ca", "Test Xen authority " + tag) ||
          !xenapi_n::make_authority(tls, "other_ca", "Another authority " + tag))
        return;
      // The default covers the name and the loopback address the server listens on. Another
      // cert_name, say "other", gives "DNS:other" alone, so a client checking for localhost finds
      // no match.
      const std::string san = o.cert_name == "localhost" ? "DNS:localhost,IP:127.0.0.1" : "DNS:" + o.cert_name;
      // For the untrusted case other_ca signs, while the engine's file still receives ca.pem: the
      // engine has an authority, just not the one behind this server.
      if (!xenapi_n::make_server(tls, o.trusted ? "ca" : "other_ca", o.cert_name, san)) return;
      // Added to the engine's file: a test with two hosts trusts both.
      const std::string trusted = plat::host_path("tls/xen_ca.pem");
      // The destructor removes only root, so the added authority remains in the engine's file
      // afterwards.
      xenapi_n::write_text(trusted, xenapi_n::read_text(trusted) + xenapi_n::read_text(tls + "/ca.pem"));
    }
    // Port 0 lets the system pick a free port, so several fixtures can run side by side.
    std::vector<std::string> args{XENAPI_SIM_PATH, "--root", root, "--listen", "127.0.0.1:0"};
    if (o.tls) args.push_back("--tls");
    // guest_root has an effect only together with a guest.
    if (!o.guest.empty()) args.insert(args.end(), {"--guest", o.guest, o.guest_root});
    if (o.guests_answer) args.push_back("--guests-answer");
    _process.start(std::move(args));
    // The real port comes from a file, which has to be written by the time start returns; a
    // missing or empty one gives 0.
    port = static_cast<uint16_t>(std::atoi(xenapi_n::read_text(dir + "/port").c_str()));
  }
  ~xenapi_fixture_c() {
    stop();
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which would end the program if it
    // left a destructor.
    std::filesystem::remove_all(root, ec);
  }
  // A copy would share the folder, and the first of the two destroyed would delete it under the
  // other.
  xenapi_fixture_c(const xenapi_fixture_c&) = delete;
  xenapi_fixture_c& operator=(const xenapi_fixture_c&) = delete;

  // Lets a test take the host away midway. The files stay until the destructor, so requests() and
  // world() can still be read.
  void stop() { _process.stop(); }
  // Read anew at each call; empty while there is no log.
  std::string requests() const { return xenapi_n::read_text(root + "/xenapi/requests.log"); }
  std::string world() const { return xenapi_n::read_text(root + "/xenapi/world.xml"); }
  // Replaces the whole file, so pass every fault wanted at once, not just a new one.
  void faults(const std::string& text) const { xenapi_n::write_text(root + "/xenapi/faults.cfg", text); }
  // Exists only with tls, and is the authority given to the engine even when the server's
  // certificate comes from the other one.
  std::string ca_file() const { return root + "/xenapi/tls/ca.pem"; }

  std::string root;
  uint16_t port = 0;

 private:
  sim_server_process_c _process;
};

}  // namespace ha_test
