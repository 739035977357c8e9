/*
 * Builds the TLS contexts that the process shares and prepares single sessions made from them. The
 * four contexts are made when first asked for, under one lock, from the settings in ssl_cert_mng,
 * and stay until uninitialize_ssl. A revocation list is used while a context is being built, so
 * ssl_init_once, which fetches it, has to run before the first get_server_ctx or get_client_ctx
 * for the list to count. Where the store gives no usable certificate, a self-signed default pair
 * kept on the host takes its place. The session helpers narrow ciphers, gather reads and writes,
 * and check outside servers.
 */
#include "transport/ssl_utility.h"

#include <csignal>
#include <mutex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/host_root.h"
#include "tlog/zktr.h"
#include "transport/http_client.h"
#include "transport/ssl_cert_mng.h"
#include "transport/zknet_socket.h"
#include "utl/config.h"

namespace {

// Recursive because get_server_ctx and get_client_ctx hold it while building, and the build calls
// default_pair, which takes it again.
std::recursive_mutex& ctx_lock() {
  static std::recursive_mutex m;
  return m;
}

// Each slot is null until its context is first built. The slot owns the context; callers get the
// bare pointer and must not free it.
SSL_CTX* g_server_plain = nullptr;
SSL_CTX* g_server_verifying = nullptr;
SSL_CTX* g_client_default = nullptr;
SSL_CTX* g_client_store = nullptr;
// Null means that no list is in force. It is read while contexts are built, so replacing it does
// not change the contexts already made.
X509_CRL* g_crl = nullptr;
// Atomic so that ssl_init_once can test it without a lock once the first fetch is over.
std::atomic<bool> g_once_done{false};
// An empty certificate text means that the pair has not been loaded yet; default_pair fills both
// strings together.
std::string g_default_cert;
std::string g_default_key;

// The server's own set: TLS 1.2 or newer, strong ciphers only.
const char* const server_cipher_set = "HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES:!DES:!PSK:!SRP:!IDEA:!SEED";
// The TLS 1.3 suites, in the order of preference.
const char* const tls13_suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// The BIO reads straight from text without copying it, so text must outlive the BIO. The explicit
// length lets binary data with zero bytes through, which the DER form of a revocation list needs.
BIO* pem_to_bio(const std::string& text) {
  return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

// One PEM object of text through its reader; null (the errors traced) when
// the text holds none.
template <class T>
T* read_pem(const std::string& text, T* (*read)(BIO*, T**, pem_password_cb*, void*)) {
  BIO* bio = pem_to_bio(text);
  if (!bio) return nullptr;
  T* x = read(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) ssl_utility_c::print_SSL_last_errors();
  return x;
}

// The caller owns the result and frees it, as with pem_to_private_key.
X509* pem_to_x509(const std::string& text) { return read_pem<X509>(text, PEM_read_bio_X509); }

EVP_PKEY* pem_to_private_key(const std::string& text) { return read_pem<EVP_PKEY>(text, PEM_read_bio_PrivateKey); }

// Revocation is enforced where a CRL exists; a certificate whose issuer has
// none is judged by its chain alone.
int verify_callback(int ok, X509_STORE_CTX* store) {
  if (!ok && X509_STORE_CTX_get_error(store) == X509_V_ERR_UNABLE_TO_GET_CRL) return 1;
  return ok;
}

// TLS writes go through write(2) without MSG_NOSIGNAL: a peer that has gone
// must give an error, not end the process.
void ignore_broken_pipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// "SSLProtocolRange": the TLS versions this engine speaks, "TLSv1.2",
// "TLSv1.3" or "TLSv1.2-TLSv1.3" (the default).
bool protocol_range(int* min, int* max) {
  ZKTR_ENTRY("protocol_range");
  *min = TLS1_2_VERSION;
  *max = TLS1_3_VERSION;
  // A missing or empty setting keeps the full range set above.
  cfg_value_c* v = cfg_find_value("SSLProtocolRange", nullptr);
  const char* text = v ? v->current_string() : nullptr;
  if (!text || !*text) return true;
  auto version = [](std::string t, int* out) {
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (strcasecmp(t.c_str(), "TLSv1.2") == 0) *out = TLS1_2_VERSION;
    else if (strcasecmp(t.c_str(), "TLSv1.3") == 0) *out = TLS1_3_VERSION;
    else return false;
    return true;
  };
  std::string range = text;
  size_t dash = range.find('-');
  // A single version becomes both ends, so "TLSv1.3" allows nothing else. With a dash each side is
  // read by itself, and spaces around it are dropped: "TLSv1.2 - TLSv1.3" is accepted.
  bool ok = dash == std::string::npos
                ? version(range, min) && version(range, max)
                : version(range.substr(0, dash), min) && version(range.substr(dash + 1), max);
  // A reversed range such as "TLSv1.3-TLSv1.2" parses but is refused here.
  if (ok && *min <= *max) return true;
  ZKTR_PRINT(TR_ERROR,
             "SSLProtocolRange \"%s\" is not TLSv1.2, TLSv1.3 or TLSv1.2-TLSv1.3: TLS connections are refused.\n",
             text);
  return false;
}

// Returns a context that the caller owns, or null when the configured version range is invalid. No
// certificate is loaded and no peer check is switched on yet.
SSL_CTX* new_ctx(bool server) {
  ignore_broken_pipe();
  int min = 0, max = 0;
  if (!protocol_range(&min, &max)) return nullptr;
  // The TLS library and its error texts are loaded with the first context, not
  // at the process's start: an engine whose peers speak plain TCP never needs
  // them (repeated calls return at once).
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, min);
  SSL_CTX_set_max_proto_version(ctx, max);
  if (server) SSL_CTX_set_cipher_list(ctx, server_cipher_set);
  // AES-GCM first (AES-NI makes it the fastest here); no compression below the
  // transport's own, no renegotiation, and no session tickets: every
  // connection makes fresh keys, and a ticket no one resumes is wasted work.
  SSL_CTX_set_ciphersuites(ctx, tls13_suites);
  // X25519 first: the cheapest ephemeral key exchange, then the NIST curves.
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_TICKET);
  // SSL_OP_NO_TICKET does not stop a TLS 1.3 server from sending tickets after the handshake; a
  // count of zero does.
  if (server) SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

// The store's record, or false when the store cannot be read: its trust
// settings are unknown then, and guessing "none" would accept everyone.
bool store_record(ssl_cert_info* info) {
  ZKTR_ENTRY("store_record");
  bool readable = true;
  *info = ssl_cert_mng::instance().get_ssl_cert_info(&readable);
  if (!readable)
    ZKTR_PRINT(TR_ERROR, "The certificate store cannot be read: TLS connections are refused until it is repaired.\n");
  return readable;
}

// A cipher list text cut into its TLS 1.2 names and its TLS 1.3 suites
// ("TLS_..."), each joined by ':'.
void split_cipher_text(const std::string& list, std::string* v12, std::string* v13) {
  // With "AES128-SHA256, TLS_AES_128_GCM_SHA256" v12 gets the first name and v13 the second. The
  // comma and the space each end a name, and the empty name between them is skipped.
  v12->clear();
  v13->clear();
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(":, ", start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    if (!name.empty()) {
      std::string* out = name.compare(0, 4, "TLS_") == 0 ? v13 : v12;
      if (!out->empty()) *out += ':';
      *out += name;
    }
    // When the last name ends at the text's end, start becomes size + 1 and the loop stops.
    start = end + 1;
  }
}

// The TLS 1.3 suites of a session, or of a context's new sessions.
int count_tls13(STACK_OF(SSL_CIPHER) * ciphers) {
  int n = 0;
  for (int i = 0; ciphers && i < sk_SSL_CIPHER_num(ciphers); ++i)
    if (strcmp(SSL_CIPHER_get_version(sk_SSL_CIPHER_value(ciphers, i)), "TLSv1.3") == 0) ++n;
  return n;
}

// Only the asked suites that the context also offers.
std::string narrow_suites(SSL_CTX* ctx, const std::string& asked) {
  // The result keeps the order of asked, and names the context does not offer drop out. The probe
  // session is there to read the context's list and is never connected.
  if (asked.empty()) return std::string();
  SSL* probe = SSL_new(ctx);
  if (!probe) return std::string();
  std::string out;
  STACK_OF(SSL_CIPHER)* own = SSL_get_ciphers(probe);
  size_t start = 0;
  while (start <= asked.size()) {
    size_t end = asked.find(':', start);
    if (end == std::string::npos) end = asked.size();
    std::string name = asked.substr(start, end - start);
    for (int i = 0; own && i < sk_SSL_CIPHER_num(own); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(own, i);
      if (strcmp(SSL_CIPHER_get_version(c), "TLSv1.3") == 0 && name == SSL_CIPHER_get_name(c)) {
        if (!out.empty()) out += ':';
        out += name;
        break;
      }
    }
    start = end + 1;
  }
  SSL_free(probe);
  return out;
}

// Tries the store's pair, then the default pair, and at last settles for a context without a
// certificate. Null is left for an unreadable store or a context that cannot be made.
SSL_CTX* build_server(bool verifying) {
  ZKTR_ENTRY("build_server");
  ssl_cert_info info;
  if (!store_record(&info)) return nullptr;
  SSL_CTX* ctx = new_ctx(true);
  if (!ctx) return nullptr;
  std::string cert, key;
  // Fails for a pair that is absent, unreadable, revoked or mismatched. The default pair is then
  // loaded with a null list, so no revocation check applies to it.
  if (!ssl_utility_c::_initialize_ssl_ctx_certificate(g_crl, ctx, info.certificate,
                                                      info.private_key)) {
    bool ok = ssl_utility_c::default_pair(&cert, &key) &&
              ssl_utility_c::_initialize_ssl_ctx_certificate(nullptr, ctx, cert, key);
    if (!ok) {
      // A failed attempt may have left a certificate without its key in the context, so a fresh
      // one replaces it.
      SSL_CTX_free(ctx);
      ctx = new_ctx(true);
      if (!ctx) return nullptr;
    }
  }
  if (verifying) ssl_utility_c::_init_ssl_verify_ctx(ctx, info);
  return ctx;
}

// Without from_store the client offers the default pair and does not check the server by itself.
// With it, certificate, trust and verification come from the store, and an unreadable store gives
// null.
SSL_CTX* build_client(bool from_store) {
  SSL_CTX* ctx = new_ctx(false);
  if (!ctx) return nullptr;
  std::string cert, key;
  if (!from_store) {
    if (ssl_utility_c::default_pair(&cert, &key))
      ssl_utility_c::_initialize_ssl_ctx_certificate(nullptr, ctx, cert, key);
    // Only used when a third-party server is verified (verify_third_party).
    SSL_CTX_set_default_verify_paths(ctx);
    return ctx;
  }
  ssl_cert_info info;
  if (!store_record(&info)) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (!ssl_utility_c::_initialize_ssl_ctx_certificate(g_crl, ctx, info.certificate,
                                                      info.private_key) &&
      ssl_utility_c::default_pair(&cert, &key))
    ssl_utility_c::_initialize_ssl_ctx_certificate(nullptr, ctx, cert, key);
  ssl_utility_c::_init_ssl_verify_ctx(ctx, info);
  return ctx;
}

bool write_private_file(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return false;
  // The mode given to open is reduced by the umask and ignored when the file already exists;
  // fchmod sets it exactly in both cases.
  fchmod(fd, mode);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first so that the descriptor is closed even when the write failed. A short write
  // counts as failure.
  return close(fd) == 0 && ok;
}

// An empty file counts as missing, so default_pair makes a new pair instead of using it.
bool read_text(const std::string& path, std::string& out) {
  return ssl_store_n::read_file(path, out) && !out.empty();
}

std::string bio_text(BIO* bio) {
  char* p = nullptr;
  // The bytes belong to the BIO, so they are copied before the caller frees it.
  long n = BIO_get_mem_data(bio, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Makes a 2048-bit RSA key and a certificate signed with that same key. The output strings are set
// when both PEM texts have been written; on failure they keep their values.
bool make_default_pair(std::string* cert_pem, std::string* key_pem) {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  X509* x = X509_new();
  bool ok = pkey && x;
  if (ok) {
    // The field counts from zero: 2 stands for X.509 version 3.
    X509_set_version(x, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit lets the eight random bytes encode as a positive number without an
    // extra leading zero byte.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    // Starting one day in the past keeps the certificate valid for peers whose clock runs up to a
    // day behind.
    X509_gmtime_adj(X509_getm_notBefore(x), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x), 20L * 365 * 86400);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Keldrane TDX engine"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(x, name);
    ok = X509_sign(x, pkey, EVP_sha256()) > 0;
  }
  if (ok) {
    BIO* b1 = BIO_new(BIO_s_mem());
    BIO* b2 = BIO_new(BIO_s_mem());
    ok = b1 && b2 && PEM_write_bio_X509(b1, x) == 1 &&
         PEM_write_bio_PKCS8PrivateKey(b2, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (ok) {
      *cert_pem = bio_text(b1);
      *key_pem = bio_text(b2);
    }
    BIO_free(b1);
    BIO_free(b2);
  }
  X509_free(x);
  EVP_PKEY_free(pkey);
  return ok;
}

// Finds the first trusted certificate whose subject is the list's issuer; the caller frees it. A
// matching name proves nothing yet, so _get_crl_from_url still checks the signature.
X509* find_issuer(X509_CRL* crl, const ssl_cert_info& info) {
  for (const ssl_store_cert& t : info.trusted) {
    BIO* bio = pem_to_bio(t.certificate);
    X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!x) continue;
    if (X509_NAME_cmp(X509_get_subject_name(x), X509_CRL_get_issuer(crl)) == 0) return x;
    X509_free(x);
  }
  // Trusted texts that did not parse have left errors in the thread's queue, where a later TLS
  // call could be blamed for them.
  ERR_clear_error();
  return nullptr;
}

}  // namespace

int ssl_utility_c::initialize_ssl() {
  ZKTR_ENTRY("ssl_utility_c::initialize_ssl");
  ZKTR_PRINT(TR_DEBUG, "Initialize SSL library.\n");
  // A peer that closes its end must not end the process, with TLS or without;
  // the library itself is loaded when the first context is made.
  ignore_broken_pipe();
  return 0;
}

int ssl_utility_c::uninitialize_ssl() {
  std::lock_guard<std::recursive_mutex> lock(ctx_lock());
  for (SSL_CTX** slot : {&g_server_plain, &g_server_verifying, &g_client_default, &g_client_store}) {
    // This drops the reference held here; a session still running holds its own and keeps its
    // context alive. A bare context pointer kept by a caller is no longer valid after this.
    SSL_CTX_free(*slot);
    *slot = nullptr;
  }
  X509_CRL_free(g_crl);
  g_crl = nullptr;
  // The list went with the contexts: the next TLS initialisation fetches it
  // again, and the default pair is read again from the host's folder.
  g_once_done.store(false);
  g_default_cert.clear();
  g_default_key.clear();
  return 0;
}

// The flag is tested again under the lock, so threads that waited do not fetch a second time. It
// is set after the fetch whatever the outcome: a failed download is not tried again until
// uninitialize_ssl clears the flag.
void ssl_init_once() {
  if (g_once_done.load()) return;
  // Only the first TLS connections wait for the list; the contexts' lock is
  // not held while it is fetched.
  static std::mutex once_lock;
  std::lock_guard<std::mutex> lock(once_lock);
  if (g_once_done.load()) return;
  ssl_utility_c::_init_ssl_ctx();
  g_once_done.store(true);
}

void ssl_utility_c::_init_ssl_ctx() {
  ZKTR_ENTRY("ssl_utility_c::_init_ssl_ctx");
  // An unreadable store gives an empty address here and nothing is fetched; store_record refuses
  // the contexts later.
  ssl_cert_info info = ssl_cert_mng::instance().get_ssl_cert_info();
  if (info.crl_url.empty()) return;
  // Waits for another host: outside the contexts' lock.
  X509_CRL* crl = _get_crl_from_url(info.crl_url, info);
  {
    std::lock_guard<std::recursive_mutex> lock(ctx_lock());
    // Contexts that took the old list hold their own reference, so it can be freed here. After a
    // failed fetch g_crl becomes null.
    X509_CRL_free(g_crl);
    g_crl = crl;
  }
  if (!crl)
    ZKTR_PRINT(TR_ERROR, "Failed to get CRL recovation list from URL %s.\n", info.crl_url.c_str());
}

X509_CRL* ssl_utility_c::crl() { return g_crl; }

// For an address whose part after the scheme is "host:81/list/a.crl", host becomes "host:81" and
// target the whole address. The target starts with the plain scheme in both cases, so secure alone
// tells the two apart.
bool ssl_utility_c::_split_crl_url(const std::string& url, bool* secure, std::string* host,
                                   std::string* target) {
  size_t p = url.find("http://");
  std::string rest;
  if (p != std::string::npos) {
    *secure = false;
    rest = url.substr(p + 7);
  } else if ((p = url.find("https://")) != std::string::npos) {
    *secure = true;
    rest = url.substr(p + 8);
  } else {
    return false;
  }
  host->clear();
  size_t start = 0;
  // Takes the first piece that is not empty, so extra slashes before the host are skipped.
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    std::string piece = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!piece.empty()) {
      *host = piece;
      break;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  *target = "http://" + rest;
  return !host->empty();
}

// Returns a list whose signature has been checked, owned by the caller, or null after any failure.
X509_CRL* ssl_utility_c::_get_crl_from_url(const std::string& url, const ssl_cert_info& info) {
  ZKTR_ENTRY("ssl_utility_c::_get_crl_from_url");
  bool secure = false;
  std::string host, target;
  if (!_split_crl_url(url, &secure, &host, &target)) return nullptr;
  http_client_ex_c client(host, secure);
  client.request.method = http_method_get;
  client.request.path = target;
  client.add_header(http_header_user_agent, "Keldrane TDX");
  client.add_header(http_header_host, host);
  // Asks caches on the way not to hand out a stored list without checking it; the request's
  // version decides which header carries this.
  client.add_header(client.request.version == 1 ? http_header_cache_control : http_header_pragma, "no-cache");
  if (client.write() != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to send http request to %s\n", url.c_str());
    return nullptr;
  }
  const std::string& body = client.response.body;
  if (client.response.status_code != 200) {
    ZKTR_PRINT(TR_ERROR, "Get error response %s\n", http_n::trace_text(body.data(), body.size()).c_str());
    return nullptr;
  }
  // The body may be DER or PEM. DER is tried first; PEM then needs a new BIO because the first
  // attempt has consumed bytes, and the DER errors are cleared so that the trace shows the PEM
  // failure.
  BIO* bio = pem_to_bio(body);
  X509_CRL* crl = bio ? d2i_X509_CRL_bio(bio, nullptr) : nullptr;
  BIO_free(bio);
  if (!crl) {
    ERR_clear_error();
    bio = pem_to_bio(body);
    crl = bio ? PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
  }
  if (!crl) {
    print_SSL_last_errors();
    return nullptr;
  }
  // Only a list signed by a trusted issuer may revoke anything.
  X509* issuer = find_issuer(crl, info);
  // The key inside issuer is borrowed, so issuer must live until the signature has been checked.
  bool ok = issuer && X509_CRL_verify(crl, X509_get0_pubkey(issuer)) == 1;
  X509_free(issuer);
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "CRL from %s is not signed by a trusted certificate.\n", url.c_str());
    ERR_clear_error();
    X509_CRL_free(crl);
    return nullptr;
  }
  return crl;
}

SSL_CTX* ssl_utility_c::get_server_ctx(bool verifying) {
  std::lock_guard<std::recursive_mutex> lock(ctx_lock());
  SSL_CTX*& slot = verifying ? g_server_verifying : g_server_plain;
  // A failed build leaves the slot null, so the next call tries again. Once built, the context
  // does not follow later changes in the store until uninitialize_ssl empties the slot.
  if (!slot) slot = build_server(verifying);
  return slot;
}

SSL_CTX* ssl_utility_c::get_client_ctx(bool from_store) {
  std::lock_guard<std::recursive_mutex> lock(ctx_lock());
  SSL_CTX*& slot = from_store ? g_client_store : g_client_default;
  if (!slot) slot = build_client(from_store);
  return slot;
}

// True when the context does not exist yet and building it now would not miss a revocation list:
// either the fetch is over or no list address is set.
bool ssl_utility_c::client_ctx_wanted_early(bool from_store) {
  {
    std::lock_guard<std::recursive_mutex> lock(ctx_lock());
    if (from_store ? g_client_store : g_client_default) return false;
  }
  // Outside the lock, because this may read the store's file.
  return g_once_done.load() || ssl_cert_mng::instance().get_ssl_cert_info().crl_url.empty();
}

// False tells the caller to try another pair. An empty certificate text is the normal case of
// nothing configured and is not traced; the other failures are.
bool ssl_utility_c::_initialize_ssl_ctx_certificate(X509_CRL* crl, SSL_CTX* ctx,
                                                    const std::string& cert_pem,
                                                    const std::string& key_pem) {
  ZKTR_ENTRY("ssl_utility_c::_initialize_ssl_ctx_certificate");
  if (cert_pem.empty()) return false;
  X509* x = pem_to_x509(cert_pem);
  if (!x) {
    ZKTR_PRINT(TR_ERROR, "Failed to extract certificate.\n");
    return false;
  }
  if (ssl_util_x509_is_revoked(crl, x)) {
    X509_free(x);
    return false;
  }
  // The context takes its own reference to the certificate, and below to the key, so both are
  // freed here at once.
  SSL_CTX_use_certificate(ctx, x);
  X509_free(x);
  EVP_PKEY* k = pem_to_private_key(key_pem);
  if (!k) {
    ZKTR_PRINT(TR_ERROR, "Failed to extract key.\n");
    return false;
  }
  SSL_CTX_use_PrivateKey(ctx, k);
  EVP_PKEY_free(k);
  // Catches a certificate and key that each parse but do not belong together; without it the
  // mismatch would surface during a handshake.
  if (SSL_CTX_check_private_key(ctx) == 1) return true;
  ZKTR_PRINT(TR_ERROR, "Private key does not match the certificate public key\n");
  print_SSL_last_errors();
  ERR_clear_error();
  return false;
}

void ssl_utility_c::_init_ssl_verify_ctx(SSL_CTX* ctx, const ssl_cert_info& info) {
  ZKTR_ENTRY("ssl_utility_c::_init_ssl_verify_ctx");
  // With verify_peer off the mode stays at OpenSSL's default, no verification, although the
  // trusted certificates are still added below.
  if (info.verify_peer)
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!store) {
    store = X509_STORE_new();
    SSL_CTX_set_cert_store(ctx, store);
  }
  for (const ssl_store_cert& t : info.trusted) {
    BIO* bio = pem_to_bio(t.certificate);
    X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!x) {
      print_SSL_last_errors();
      ZKTR_PRINT(TR_ERROR, "Failed to extract certificate, fingerprintf: %s.\n", t.fingerprint.c_str());
      // Each call takes one error from the queue, so this second call traces the next one, if
      // there is one.
      print_SSL_last_errors();
      ERR_clear_error();
      continue;
    }
    // A revoked certificate is left out and gives no trust. The store takes its own reference to
    // an added one, so x is freed in both cases.
    if (!ssl_util_x509_is_revoked(g_crl, x) && X509_STORE_add_cert(store, x) != 1) {
      ZKTR_PRINT(TR_ERROR, "Failed to add certificate to store, fingerprintf: %s.\n", t.fingerprint.c_str());
      print_SSL_last_errors();
      ERR_clear_error();
    }
    X509_free(x);
  }
  // The list has no effect without this flag. The flag in turn makes a certificate whose issuer
  // has no list fail, which verify_callback forgives.
  if (g_crl && X509_STORE_add_crl(store, g_crl) == 1)
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
}

// Takes the oldest error off the thread's queue and traces it. Others stay queued, so callers that
// go on clear the rest themselves.
void ssl_utility_c::print_SSL_last_errors() {
  ZKTR_ENTRY("ssl_utility_c::print_SSL_last_errors");
  unsigned long e = ERR_get_error();
  if (e == 0) return;
  char buf[1024];
  ERR_error_string_n(e, buf, sizeof buf);
  ZKTR_PRINT(TR_ERROR, "SSL error: %s\n", buf);
}

bool ssl_utility_c::default_pair(std::string* cert_pem, std::string* key_pem) {
  ZKTR_ENTRY("ssl_utility_c::default_pair");
  // Held from the test to the assignment, so two threads cannot make two different pairs.
  std::lock_guard<std::recursive_mutex> lock(ctx_lock());
  if (g_default_cert.empty()) {
    std::string dir = plat::host_path("vq_cert");
    plat::make_dirs(dir);
    std::string cpath = dir + "/default_cert.pem", kpath = dir + "/default_key.pem";
    std::string c, k;
    // Certificate and key must match, so if either file is missing or empty both are made anew.
    if (!read_text(cpath, c) || !read_text(kpath, k)) {
      if (!make_default_pair(&c, &k)) {
        ZKTR_PRINT(TR_ERROR, "Failed to make the default certificate pair.\n");
        return false;
      }
      // Failing to keep the files is traced but not fatal: this process uses the pair from memory,
      // and the next one makes its own.
      if (!write_private_file(kpath, k, 0600) || !write_private_file(cpath, c, 0644))
        ZKTR_PRINT(TR_ERROR, "Failed to keep the default certificate pair in %s.\n", dir.c_str());
    }
    g_default_cert = c;
    g_default_key = k;
  }
  *cert_pem = g_default_cert;
  *key_pem = g_default_key;
  return true;
}

// Prepares a session for checking an outside server; call it before the handshake. It sets that
// the chain must verify and that the certificate must name host. A false result means the checks
// are not fully in place, so the session must not be used.
bool ssl_utility_c::verify_third_party(SSL* ssl, const std::string& host, const char* extra_trust) {
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // Without a readable extra_trust file, the context's own authorities decide.
  if (extra_trust && access(extra_trust, R_OK) == 0) {
    // This session's own store: the context's stays the system's alone.
    X509_STORE* store = X509_STORE_new();
    // The session's store holds the system's authorities as well as the extra ones. The session
    // takes its own reference, so the free below drops just the local one.
    bool ok = store && X509_STORE_set_default_paths(store) == 1 && X509_STORE_load_file(store, extra_trust) == 1 &&
              SSL_set1_verify_cert_store(ssl, store) == 1;
    X509_STORE_free(store);
    if (!ok) {
      ZKTR_ENTRY("ssl_utility_c::verify_third_party");
      ZKTR_PRINT(TR_ERROR, "The authorities of %s cannot be read.\n", extra_trust);
      print_SSL_last_errors();
      ERR_clear_error();
      return false;
    }
  }
  // An address is matched against the certificate's addresses, and is no server name.
  in6_addr any{};
  if (inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1)
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  // This name is compared with the certificate, while the next call sends it to the server so that
  // it can choose the right certificate.
  if (SSL_set1_host(ssl, host.c_str()) != 1) return false;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

// Keeps the ciphers of client_list that the context also offers, in the client's order: a context
// with A, B and C and a list D:C:A give "C:A". TLS 1.3 suites are left to narrow_suites.
std::string ssl_utility_c::narrow_ciphers(SSL_CTX* ctx, const std::string& client_list) {
  if (client_list.empty() || !ctx) return std::string();
  SSL* probe = SSL_new(ctx);
  if (!probe) return std::string();
  std::string out;
  STACK_OF(SSL_CIPHER)* own = SSL_get_ciphers(probe);
  // Copied because SSL_set_cipher_list below replaces the probe's list, and own would no longer
  // show what the context offers.
  STACK_OF(SSL_CIPHER)* own_copy = own ? sk_SSL_CIPHER_dup(own) : nullptr;
  if (own_copy && SSL_set_cipher_list(probe, client_list.c_str()) == 1) {
    STACK_OF(SSL_CIPHER)* asked = SSL_get_ciphers(probe);
    for (int i = 0; asked && i < sk_SSL_CIPHER_num(asked); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(asked, i);
      // OpenSSL lists the TLS 1.3 suites whatever cipher list was set, so their presence says
      // nothing about client_list.
      if (strcmp(SSL_CIPHER_get_version(c), "TLSv1.3") == 0) continue;
      for (int j = 0; j < sk_SSL_CIPHER_num(own_copy); ++j) {
        // Comparing pointers is enough: OpenSSL hands out the same constant object for the same
        // cipher.
        if (sk_SSL_CIPHER_value(own_copy, j) == c) {
          if (!out.empty()) out += ':';
          out += SSL_CIPHER_get_name(c);
          break;
        }
      }
    }
  }
  sk_SSL_CIPHER_free(own_copy);
  SSL_free(probe);
  // A list with no known cipher leaves an error behind, which is an ordinary outcome here.
  ERR_clear_error();
  return out;
}

// Without read-ahead OpenSSL fetches each record's header and body with separate reads. With it,
// whole records may already wait inside the session while the socket looks empty, so polling the
// socket alone can miss data. The buffer comes to 4 * (5 + 16384 + 320) = 66836 bytes.
void ssl_utility_c::read_records_ahead(SSL* ssl) {
  // Four whole records: a 64 KiB packet in one read.
  constexpr int records = 4;
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(
      ssl, records * (SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD));
}

// Puts a buffer in front of the socket so that several records leave in one write. Records stay in
// it until it fills or is flushed, so a sender must flush the write BIO after its last one. The
// session must already have its socket. If the buffer cannot be made, the session goes on writing
// directly.
void ssl_utility_c::gather_records(SSL* ssl) {
  // A frame's five records (64 KiB and its header) and one more.
  constexpr int records = 6;
  BIO* sock = SSL_get_wbio(ssl);
  BIO* gather = sock ? BIO_new(BIO_f_buffer()) : nullptr;
  if (!gather) return;
  if (BIO_set_write_buffer_size(gather, records * (SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_PLAIN_LENGTH +
                                                   SSL3_RT_MAX_ENCRYPTED_OVERHEAD)) != 1) {
    BIO_free(gather);
    ERR_clear_error();
    return;
  }
  // The socket's BIO now sits under the buffer as well as reading: one more
  // reference, which the buffer's chain gives up when the session frees it.
  BIO_up_ref(sock);
  SSL_set0_wbio(ssl, BIO_push(gather, sock));
}

// Applies a cipher text to one session before its handshake and narrows the protocol range to the
// versions that still have a cipher. A server's list is first cut to what its context offers; a
// client's is used as it stands.
bool ssl_utility_c::set_session_ciphers(SSL* ssl, const std::string& list, bool server) {
  ZKTR_ENTRY("ssl_utility_c::set_session_ciphers");
  std::string v12, v13;
  split_cipher_text(list, &v12, &v13);
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  // The built-in list speaks for TLS 1.2 only; TLS 1.3 keeps its own suites.
  const bool builtin = server && list == builtin_server_ciphers;
  if (server) {
    v12 = narrow_ciphers(ctx, v12);
    v13 = narrow_suites(ctx, v13);
  }
  bool has12 = !v12.empty() && SSL_set_cipher_list(ssl, v12.c_str()) == 1;
  bool has13 = false;
  if (builtin) {
    // The session has inherited its suites from the context, so it is enough to see that there are
    // some.
    has13 = count_tls13(SSL_get_ciphers(ssl)) > 0;
  } else if (SSL_set_ciphersuites(ssl, v13.c_str()) == 1) {
    // An empty v13 is set as well, which takes the inherited TLS 1.3 suites away.
    has13 = !v13.empty() && count_tls13(SSL_get_ciphers(ssl)) > 0;
  }
  ERR_clear_error();
  // A list that names no cipher of a version leaves that version out.
  if (!has12) SSL_set_min_proto_version(ssl, TLS1_3_VERSION);
  if (!has13) SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
  int min = SSL_get_min_proto_version(ssl), max = SSL_get_max_proto_version(ssl);
  // Zero means no bound on that side. If the engine is limited to TLSv1.2 and the list names just
  // TLS 1.3 suites, min rises to 1.3 above max 1.2 and the list is refused.
  if ((has12 || has13) && (min == 0 || max == 0 || min <= max)) return true;
  ZKTR_PRINT(TR_ERROR, "Cipher list \"%s\" leaves no cipher for the allowed TLS versions.\n", list.c_str());
  return false;
}

// Gives the SHA-1 digest as upper-case hex pairs joined by colons: 20 bytes make 59 characters,
// and a byte 0x3F reads "3F". A null certificate or a failed digest gives an empty string.
std::string ssl_util_x509_fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cert || X509_digest(cert, EVP_get_digestbyname("sha1"), md, &n) != 1) return std::string();
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Compares the certificate's serial number with each entry of the list. Without a list or a
// certificate the answer is false, which is how callers with a null list skip the check.
bool ssl_util_x509_is_revoked(X509_CRL* crl, X509* cert) {
  if (!crl || !cert) return false;
  // A list speaks only for certificates of its own issuer.
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_issuer_name(cert)) != 0) return false;
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  for (int i = 0; revoked && i < sk_X509_REVOKED_num(revoked); ++i) {
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)), serial) == 0) {
      ssl_util_x509_print_revoked_cert(cert);
      return true;
    }
  }
  return false;
}

void ssl_util_x509_print_revoked_cert(X509* cert) {
  ZKTR_ENTRY("ssl_util_x509_print_revoked_cert");
  if (!cert) return;
  // Names longer than a buffer are cut to fit, which affects the trace alone.
  char issuer[512] = "", subject[512] = "";
  X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  ZKTR_PRINT(TR_DEBUG, "SSL certificate (Issuer: %s, Subject: %s, Fingerprint: %s) is revoked.\n", issuer,
             subject, ssl_util_x509_fingerprint(cert).c_str());
}

int compare_packed_version(const uint32_t& a, uint32_t b) {
  static const int shifts[] = {26, 20, 14, 0};
  static const uint32_t masks[] = {0x3F, 0x3F, 0x3F, 0x3FFF};
  for (int i = 0; i < 4; ++i) {
    int fa = static_cast<int>((a >> shifts[i]) & masks[i]);
    int fb = static_cast<int>((b >> shifts[i]) & masks[i]);
    if (fa != fb) return fa - fb;
  }
  return 0;
}
