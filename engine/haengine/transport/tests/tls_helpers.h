// Keys, certificates and revocation lists made on the fly for the TLS tests,
// a scratch host root, and a one-answer HTTP server on the loopback address.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "loopback.h"
#include "platform/host_root.h"
#include "remove_tree.h"

struct pem_pair_s {
  std::string cert;
  std::string key;
  X509* x = nullptr;
  EVP_PKEY* k = nullptr;
  pem_pair_s() = default;
  pem_pair_s(const pem_pair_s&) = delete;
  ~pem_pair_s() {
    X509_free(x);
    EVP_PKEY_free(k);
  }
};

inline std::string bio_string(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// A certificate for cn with the serial, signed by issuer (self-signed when null).
// A P-256 key: an RSA one takes a quarter of a CPU second to make, and what the
// tests check of a pair (trust, revocation, a key that does not match) is the
// same for either kind. The engine's own pair stays RSA.
inline void make_pair(pem_pair_s& out, const char* cn, long serial, const pem_pair_s* issuer) {
  out.k = EVP_EC_gen("P-256");
  out.x = X509_new();
  X509_set_version(out.x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.x), serial);
  X509_gmtime_adj(X509_getm_notBefore(out.x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.x), 86400);
  X509_set_pubkey(out.x, out.k);
  X509_NAME* name = X509_get_subject_name(out.x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(out.x, issuer ? X509_get_subject_name(issuer->x) : name);
  if (!issuer) {
    // Self-signed ones may issue others.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(out.x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(out.x, issuer ? issuer->k : out.k, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, out.x);
  out.cert = bio_string(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, out.k, nullptr, nullptr, 0, nullptr, nullptr);
  out.key = bio_string(b);
}

// A CRL of the issuer revoking one serial, in DER or PEM form.
inline std::string make_crl(const pem_pair_s& issuer, long serial, bool pem) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.x));
  ASN1_TIME* t = ASN1_TIME_adj(nullptr, time(nullptr), -1, 0);
  X509_CRL_set1_lastUpdate(crl, t);
  ASN1_TIME_adj(t, time(nullptr), 1, 0);
  X509_CRL_set1_nextUpdate(crl, t);
  ASN1_TIME_free(t);
  X509_REVOKED* r = X509_REVOKED_new();
  ASN1_INTEGER* s = ASN1_INTEGER_new();
  ASN1_INTEGER_set(s, serial);
  X509_REVOKED_set_serialNumber(r, s);
  ASN1_INTEGER_free(s);
  ASN1_TIME* rt = ASN1_TIME_adj(nullptr, time(nullptr), 0, -60);
  X509_REVOKED_set_revocationDate(r, rt);
  ASN1_TIME_free(rt);
  X509_CRL_add0_revoked(crl, r);
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, issuer.k, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  if (pem) PEM_write_bio_X509_CRL(b, crl);
  else i2d_X509_CRL_bio(b, crl);
  X509_CRL_free(crl);
  return bio_string(b);
}

// A scratch host root, removed afterwards.
struct scratch_root_s {
  std::string dir;
  scratch_root_s() {
    char pattern[] = "/tmp/transport_root_XXXXXX";
    dir = mkdtemp(pattern);
    plat::set_host_root(dir);
  }
  ~scratch_root_s() {
    plat::set_host_root("");
    ha_test::remove_tree(dir);
  }
};

// Serves one HTTP answer to one request on 127.0.0.1.
struct one_shot_http_s {
  int listener = -1;
  uint16_t port = 0;
  std::thread t;
  std::string request;
  explicit one_shot_http_s(std::string answer) {
    listener = loopback_listener(&port, 2);
    t = std::thread([this, answer] {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return;
      int c = accept(listener, nullptr, nullptr);
      char buf[4096];
      for (int i = 0; i < 100 && request.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 10000) <= 0) break;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~one_shot_http_s() {
    if (t.joinable()) t.join();
    ::close(listener);
  }
};

inline std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}
