// The engine's certificate store "cert_store.dat": its own certificate and
// key, whether peers must present a verifiable certificate, the trusted
// certificates and the URL of a revocation list. The secret texts are kept
// encrypted under a per-host store key.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mtk/sync.h"

namespace util::persistent {
class serializable {
 public:
  explicit serializable(int32_t version) : serial_version(version) {}
  virtual ~serializable() = default;
  // Appends the record to out (little-endian, protected texts under key).
  virtual bool serialize(std::string& out, const unsigned char* key) const = 0;
  // Reads the record at pos; false when the data is shorter than it says.
  virtual bool deserialize(const std::string& in, size_t& pos, const unsigned char* key) = 0;
  int32_t serial_version;
};
}  // namespace util::persistent

class ssl_store_cert : public util::persistent::serializable {
 public:
  static constexpr int32_t current_version = 16700;
  ssl_store_cert() : serializable(current_version) {}
  ssl_store_cert(std::string cert, std::string print)
      : serializable(current_version), certificate(std::move(cert)), fingerprint(std::move(print)) {}
  bool serialize(std::string& out, const unsigned char* key) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key) override;

  std::string certificate;
  std::string fingerprint;
};

class ssl_cert_info : public util::persistent::serializable {
 public:
  static constexpr int32_t current_version = 16701;
  static constexpr uint32_t verify_set = 0xF00DF00D;
  static constexpr uint32_t verify_clear = 0xBAD0BAD0;
  ssl_cert_info() : serializable(current_version) {}
  bool serialize(std::string& out, const unsigned char* key) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key) override;

  std::string certificate;
  std::string private_key;
  bool verify_peer = false;
  std::vector<ssl_store_cert> trusted;
  std::string crl_url;
};

namespace ssl_store_n {
// Zero-padded AES-256-CBC under the store key, Base64; "" stays "".
std::string protect(const std::string& text, const unsigned char* key);
// The reverse, up to the first zero byte; false when it cannot be decoded.
bool unprotect(const std::string& stored, const unsigned char* key, std::string& text);
// The whole file; errno tells why not (ENOENT: there is none).
bool read_file(const std::string& path, std::string& out);
}  // namespace ssl_store_n

class ssl_cert_mng {
 public:
  static constexpr size_t key_size = 32;

  static ssl_cert_mng& instance();

  bool init();
  // readable, when given, is false when the store file is there but cannot be
  // read or is damaged (an empty record is returned then, and traced).
  ssl_cert_info get_ssl_cert_info(bool* readable = nullptr);
  bool set_certificate(const std::string& certificate, const std::string& private_key);
  bool set_verify_peer(bool on);
  bool set_crl_url(const std::string& url);
  bool add_trusted_cert(const ssl_store_cert& cert);
  bool remove_trusted_cert(const std::string& fingerprint, bool* found);
  bool save_empty_cert_info();
  bool _set_ssl_cert_info(const ssl_cert_info& info);
  bool _get_encrypt_key_from_file();
  bool _set_encrypt_key_to_file();

  const std::string& store_path() const { return _store_path; }
  // Where the store key is kept (file mode 0600, readable by the engine only).
  const std::string& key_path() const { return _key_path; }
  bool loaded() const { return _loaded; }

 private:
  ssl_cert_mng() = default;
  bool _read_for_change(ssl_cert_info* info);
  mtk_crit_section_c _cs{true};
  bool _loaded = false;
  std::string _store_path;
  std::string _key_path;
  unsigned char _key[key_size] = {};
};
