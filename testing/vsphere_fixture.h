// A fake vSphere endpoint for a test: a vsphere_sim process with a host root
// of its own, a test authority and a server certificate made here, the
// inventory the test gives. The engine's host root gets the authority as
// "tls/vsphere_ca.pem" (unless the test wants it untrusted).
//
//   ha_test::vsphere_fixture_c esx({.inventory = ha_test::vsphere_inventory("secret")});
//   vim_c vim(u"localhost", u"root", u"secret", esx.port, true);
//   EXPECT_NE(esx.requests().find("Login "), std::string::npos);
#pragma once
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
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
#include <vector>

#include "platform/host_root.h"

extern char** environ;

namespace ha_test {

namespace vsphere_n {

inline std::string bio_text(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// A key and certificate; an authority when issuer is null.
struct pem_s {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string cert_pem, key_pem;
  pem_s() = default;
  pem_s(const pem_s&) = delete;
  ~pem_s() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  void make(const std::string& cn, const std::string& san, const pem_s* issuer, long serial) {
    key = EVP_RSA_gen(2048);
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer->cert : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      X509_add_ext(cert, e, -1);
      X509_EXTENSION_free(e);
    };
    if (!issuer) add(NID_basic_constraints, "critical,CA:TRUE");
    else add(NID_subject_alt_name, san);
    X509_sign(cert, issuer ? issuer->key : key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    cert_pem = bio_text(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    key_pem = bio_text(b);
  }
};

inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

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
  for (unsigned char c : d) {
    static const char* x = "0123456789abcdef";
    out += x[c >> 4];
    out += x[c & 15];
  }
  return out;
}

}  // namespace vsphere_n

// A small inventory: the root folder, one datacenter with its four folders and
// the VM "web01" (vm-10), the user "root" with password; extra goes inside the
// root folder, about (an <about .../> element) before it.
inline std::string vsphere_inventory(const std::string& password, const std::string& extra = "",
                                     const std::string& about = "") {
  return "<inventory>\n" + about + "\n <user name=\"root\" sha256=\"" + vsphere_n::sha256_hex(password) +
         "\"/>\n"
         " <object type=\"Folder\" id=\"group-d1\" name=\"Datacenters\">\n"
         "  <object type=\"Datacenter\" id=\"datacenter-2\" name=\"DC1\">\n"
         "   <object type=\"Folder\" id=\"group-v3\" name=\"vm\" role=\"vmFolder\">\n"
         "    <object type=\"VirtualMachine\" id=\"vm-10\" name=\"web01\"/>\n"
         "   </object>\n"
         "   <object type=\"Folder\" id=\"group-h4\" name=\"host\" role=\"hostFolder\"/>\n"
         "   <object type=\"Folder\" id=\"group-s5\" name=\"datastore\" role=\"datastoreFolder\"/>\n"
         "   <object type=\"Folder\" id=\"group-n6\" name=\"network\" role=\"networkFolder\"/>\n"
         "  </object>\n" +
         extra + " </object>\n</inventory>\n";
}

class vsphere_fixture_c {
 public:
  struct options_s {
    std::string inventory;
    std::string product = "esxi";
    bool plain = false;           // the fake speaks plain HTTP
    std::string cert_name = "localhost";  // the name the server's certificate is for
    bool trusted = true;          // the engine's host root gets the authority
  };

  explicit vsphere_fixture_c(const options_s& o) {
    char pattern[] = "/tmp/vsphere_sim_XXXXXX";
    root = ::mkdtemp(pattern);
    vsphere_n::write_text(root + "/vsphere/inventory.xml", o.inventory);
    vsphere_n::pem_s ca, other_ca, server;
    // Names of their own: two fixtures' authorities in one file are told apart.
    ca.make("Test vSphere authority " + root, "", nullptr, 1);
    other_ca.make("Another authority " + root, "", nullptr, 2);
    const std::string san = o.cert_name == "localhost" ? "DNS:localhost,IP:127.0.0.1" : "DNS:" + o.cert_name;
    server.make(o.cert_name, san, o.trusted ? &ca : &other_ca, 3);
    vsphere_n::write_text(root + "/vsphere/tls/server.pem", server.key_pem + server.cert_pem);
    vsphere_n::write_text(root + "/vsphere/tls/ca.pem", (o.trusted ? ca : other_ca).cert_pem);
    // Added to the engine's file: a test with two endpoints trusts both.
    const std::string trusted = plat::host_path("tls/vsphere_ca.pem");
    vsphere_n::write_text(trusted, vsphere_n::read_text(trusted) + ca.cert_pem);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{VSPHERE_SIM_PATH, "--root", root, "--listen", "127.0.0.1:0", "--product", o.product};
    if (o.plain) args.push_back("--plain");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (::posix_spawn(&_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // Its line "listening <port>" once the port file is written; a fake that
    // ends first closes the pipe.
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (_pid > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0 && ::read(out[0], &c, 1) == 1)
      line += c;
    ::close(out[0]);
    port = static_cast<uint16_t>(std::atoi(vsphere_n::read_text(root + "/vsphere/port").c_str()));
  }
  ~vsphere_fixture_c() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  vsphere_fixture_c(const vsphere_fixture_c&) = delete;
  vsphere_fixture_c& operator=(const vsphere_fixture_c&) = delete;

  void stop() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    ::waitpid(_pid, nullptr, 0);
    _pid = -1;
  }
  std::string requests() const { return vsphere_n::read_text(root + "/vsphere/requests.log"); }
  std::string inventory() const { return vsphere_n::read_text(root + "/vsphere/inventory.xml"); }
  void faults(const std::string& text) const { vsphere_n::write_text(root + "/vsphere/faults.cfg", text); }
  std::string ca_file() const { return root + "/vsphere/tls/ca.pem"; }

  std::string root;
  uint16_t port = 0;

 private:
  pid_t _pid = -1;
};

}  // namespace ha_test
