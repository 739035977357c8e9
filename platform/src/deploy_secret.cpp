#include "platform/deploy_secret.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace plat {
namespace {

constexpr const char* secret_dir = "secrets";
constexpr const char* secret_file = "deployment.key";
constexpr char header[] = "haengine-deployment-secret-1 ";
constexpr size_t header_len = sizeof(header) - 1;
constexpr size_t file_len = header_len + 2 * deploy_secret_size + 1;

constexpr const char* first_key_label = "haengine protected value key 1";
constexpr const char* second_key_label = "haengine protected value key 2";
constexpr const char* iv_label = "haengine protected value iv";

// Clears key bytes however the scope is left.
struct wipe_on_exit {
  void* p;
  size_t n;
  ~wipe_on_exit() { OPENSSL_cleanse(p, n); }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool fail_errno() {
  if (errno == 0) errno = EIO;  // never report a failure as success
  set_last_error_from_errno();
  return false;
}

// Reads the secret file. ENOENT leaves the last error at 2 so the caller can
// tell "absent" from "unreadable", "readable by others" (5) and "malformed" (13).
bool read_secret(const std::string& path, unsigned char secret[deploy_secret_size], std::string* why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail_errno();
  // A secret others could read may already be known to them: refused, and
  // left for the administrator to mend, as ssh does with private keys.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return fail_errno();
  }
  if (st.st_mode & 077) {
    ::close(fd);
    if (why) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      *why = "The deployment secret " + path + " has mode " + mode +
             ", which lets group or others read it; it is refused. Run \"chmod 600 " + path +
             "\" (and check who read it).";
    }
    return fail_with_error(ERROR_ACCESS_DENIED);
  }
  // One byte more than a well-formed file holds shows a longer one.
  char text[file_len + 1];
  wipe_on_exit wipe{text, sizeof text};
  size_t got = 0;
  while (got < sizeof text) {
    ssize_t r = ::read(fd, text + got, sizeof text - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(fd);
      errno = err;
      return fail_errno();
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got != file_len || std::memcmp(text, header, header_len) != 0 || text[file_len - 1] != '\n')
    return fail_with_error(ERROR_INVALID_DATA);
  for (size_t i = 0; i < deploy_secret_size; ++i) {
    int hi = hex_value(text[header_len + 2 * i]);
    int lo = hex_value(text[header_len + 2 * i + 1]);
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(secret, deploy_secret_size);
      return fail_with_error(ERROR_INVALID_DATA);
    }
    secret[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// Makes a fresh secret unless another maker got there first; either way a
// file is in place afterwards unless an error is returned.
bool make_secret(const std::string& dir, const std::string& path) {
  if (!make_dirs(host_root())) return fail_errno();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno();
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail_errno();
  if (!S_ISDIR(st.st_mode)) return fail_with_error(ERROR_DIRECTORY);

  unsigned char secret[deploy_secret_size];
  wipe_on_exit wipe_secret{secret, sizeof secret};
  if (RAND_bytes(secret, sizeof secret) != 1) return fail_with_error(ERROR_NOT_READY);
  char text[file_len];
  wipe_on_exit wipe_text{text, sizeof text};
  std::memcpy(text, header, header_len);
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < deploy_secret_size; ++i) {
    text[header_len + 2 * i] = digits[secret[i] >> 4];
    text[header_len + 2 * i + 1] = digits[secret[i] & 15];
  }
  text[file_len - 1] = '\n';

  std::string tmp = dir + "/." + secret_file + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return fail_errno();
  bool written = ::fchmod(fd, 0600) == 0 && write_all(real_fs(), fd, text, sizeof text) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  // link, not rename: a secret already in place (another maker's) must win.
  if (written && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    written = false;
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (!written) {
    errno = err;
    return fail_errno();
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// The secret of the current host root, made when absent. why, when given,
// gets a text for the administrator on failure.
bool load_secret(unsigned char secret[deploy_secret_size], std::string* why = nullptr) {
  const std::string dir = host_path(secret_dir);
  const std::string path = dir + "/" + secret_file;
  bool ok = read_secret(path, secret, why);
  if (!ok && last_error() == ERROR_FILE_NOT_FOUND) ok = make_secret(dir, path) && read_secret(path, secret, why);
  if (!ok && why && why->empty()) {
    const uint32_t code = last_error();
    *why = "The deployment secret " + path + " cannot be used (error " + std::to_string(code) + ").";
    set_last_error(code);
  }
  return ok;
}

}  // namespace

std::string deploy_secret_path() { return host_path(secret_dir) + "/" + secret_file; }

bool ensure_deploy_secret(std::string* why) {
  if (why) why->clear();
  unsigned char secret[deploy_secret_size];
  wipe_on_exit wipe{secret, sizeof secret};
  return load_secret(secret, why);
}

bool derive_deploy_key(std::string_view label, unsigned char* out, size_t n) {
  if (!out) return fail_with_error(ERROR_INVALID_PARAMETER);
  // HKDF-SHA256 gives at most 255 blocks of 32 bytes.
  if (label.empty() || n == 0 || n > 255 * 32) {
    if (n > 0) OPENSSL_cleanse(out, n);
    return fail_with_error(ERROR_INVALID_PARAMETER);
  }
  unsigned char secret[deploy_secret_size];
  wipe_on_exit wipe{secret, sizeof secret};
  bool ok = load_secret(secret);
  if (ok) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret, sizeof secret),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()),
                                          label.size()),
        OSSL_PARAM_construct_end()};
    ok = ctx && EVP_KDF_derive(ctx, out, n, params) == 1;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (!ok) set_last_error(ERROR_INVALID_FUNCTION);
  }
  if (!ok) OPENSSL_cleanse(out, n);
  return ok;
}

void prepare_key_derivation() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  EVP_KDF_free(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  // What the derivation fetches in turn, its digest and its MAC: the first fetch
  // of either kind builds the store of them all, which the scenario's signature
  // and the peers' proofs then find.
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
}

bool protected_value_first_key(unsigned char key[protected_value_key_size]) {
  return derive_deploy_key(first_key_label, key, protected_value_key_size);
}

bool protected_value_second_key(unsigned char key[protected_value_key_size]) {
  return derive_deploy_key(second_key_label, key, protected_value_key_size);
}

bool protected_value_iv(unsigned char iv[protected_value_iv_size]) {
  return derive_deploy_key(iv_label, iv, protected_value_iv_size);
}

}  // namespace plat
