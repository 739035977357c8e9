// A simulated EC2 and CloudWatch endpoint for a test: an ec2_sim process with
// a host root of its own, its credentials, model and a TLS certificate for
// 127.0.0.1 and "localhost" from a test authority that the engine's host root
// trusts as "tls/ec2_ca.pem". Stopped by its pid. (The test program names
// ec2_sim_program in ha_test_programs and links ha_engine_process.) The test's
// host root gets the build's default TLS pair (share_default_cert): the test's
// first connection would make an RSA key for it otherwise.
//
//   ha_test::ec2_fixture_c ec2({});
//   settings.endpoint_host = "127.0.0.1:" + std::to_string(ec2.port);
//   ... invoke ...
//   EXPECT_NE(ec2.requests().find("DescribeVolumes VolumeId.1=vol-1 Version=2016-11-15 signature held"), npos);
#pragma once
#include <fcntl.h>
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

#include "engine_process.h"
#include "http_peer.h"
#include "platform/host_root.h"
#include "sim_server_process.h"

extern char** environ;

namespace ha_test {

inline constexpr const char* ec2_access_key = "AKIDEXAMPLE";
inline constexpr const char* ec2_secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

inline std::string ec2_default_model() {
  return "<model>\n"
         " <volume id=\"vol-1\" size=\"8\" zone=\"us-east-1a\" state=\"available\"/>\n"
         " <volume id=\"vol-2\" size=\"20\" zone=\"us-east-1a\" state=\"in-use\"/>\n"
         " <instance id=\"i-1\" type=\"t2.micro\" zone=\"us-east-1a\" state=\"running\"/>\n"
         " <metric name=\"CPUUtilization\" instance=\"i-1\" time=\"2027-01-01T10:00:00Z\" average=\"12.5\"/>\n"
         "</model>\n";
}

class ec2_fixture_c {
 public:
  struct options_s {
    std::string model = ec2_default_model();
    std::string region = "us-east-1";
    bool trusted = true;  // the engine's host root gets the authority
  };

  explicit ec2_fixture_c(const options_s& o) {
    char pattern[] = "/tmp/ec2_sim_XXXXXX";
    root = ::mkdtemp(pattern);
    const std::string dir = root + "/ec2";
    write(dir + "/credentials.cfg", std::string(ec2_access_key) + " " + ec2_secret_key + "\n");
    write(dir + "/region", o.region + "\n");
    write(dir + "/model.xml", o.model);
    // A name of its own: two fixtures' authorities in one file are told apart.
    test_ca_c ca(dir + "/tls", "Test EC2 authority " + std::filesystem::path(root).filename().string());
    const test_ca_c::files_s files = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    if (!ca.ok) return;
    write(dir + "/tls/server.pem", read(files.key) + read(files.cert));
    if (o.trusted) {
      const std::string trusted = plat::host_path("tls/ec2_ca.pem");
      write(trusted, read(trusted) + read(ca.cert_file()));
    }
    ca_file = ca.cert_file();
    share_default_cert(plat::host_root());
    std::vector<std::string> args{EC2_SIM_PROGRAM_PATH, "--root", root, "--listen", "127.0.0.1:0"};
    _process.start(std::move(args));
    port = static_cast<uint16_t>(std::atoi(read(dir + "/port").c_str()));
  }
  ~ec2_fixture_c() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  ec2_fixture_c(const ec2_fixture_c&) = delete;
  ec2_fixture_c& operator=(const ec2_fixture_c&) = delete;

  void stop() { _process.stop(); }
  std::string requests() const { return read(root + "/ec2/requests.log"); }
  std::string model() const { return read(root + "/ec2/model.xml"); }
  void script(const std::string& text) const { write(root + "/ec2/script.cfg", text); }
  // A file the script's "answer" rules serve.
  void answer(const std::string& name, const std::string& text) const { write(root + "/ec2/answers/" + name, text); }
  // The endpoint's clock: seconds since 1970, or "+N" / "-N" from the system's.
  void clock(const std::string& text) const { write(root + "/ec2/clock.cfg", text + "\n"); }
  // An engine's cloud file that names this endpoint and no account.
  std::string cloud_config() const {
    return "<?xml version=\"1.0\"?>\n<zk_cloud><AmazonEC2><ec2_api url=\"127.0.0.1:" + std::to_string(port) +
           "\"/></AmazonEC2></zk_cloud>\n";
  }

  std::string root;
  std::string ca_file;
  uint16_t port = 0;

 private:
  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  sim_server_process_c _process;
};

}  // namespace ha_test
