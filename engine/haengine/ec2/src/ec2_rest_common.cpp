#include "ec2/ec2_rest_common.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"

namespace {

struct service_row_s {
  const char* prefix;
  const char* version;
};
const service_row_s services[] = {{"ec2", "2016-11-15"}, {"monitoring", "2010-08-01"}};

const service_row_s& service(int kind) { return services[kind == ec2_service_cloudwatch ? 1 : 0]; }

std::string setting_text(const char* name, const char* def) {
  cfg_value_c* v = cfg_find_value(name, nullptr);
  const char* text = v ? v->current_string() : nullptr;
  return text && *text ? text : def;
}

std::string iso8601(int64_t wall_ms) {
  const time_t t = static_cast<time_t>(wall_ms / 1000);
  tm u{};
  gmtime_r(&t, &u);
  char buf[64];
  snprintf(buf, sizeof buf, "%d-%02d-%02dT%02d:%02d:%02d.000Z", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour,
           u.tm_min, u.tm_sec);
  return buf;
}

bool hmac(const std::string& key, const std::string& text, unsigned char out[32]) {
  unsigned int n = 32;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &n) != nullptr &&
         n == 32;
}

constexpr const char* pem_begin = "-----BEGIN RSA PRIVATE KEY-----";
constexpr const char* pem_end = "-----END RSA PRIVATE KEY-----";
constexpr size_t max_key_file = 64 * 1024;

// The key file's text, read beneath the key folder only.
bool read_key_file(const char* path, std::string* text) {
  ZKTR_ENTRY("read_key_file");
  const std::string folder = ec2_key_folder();
  std::string rel = path ? path : "";
  if (!rel.empty() && rel[0] == '/') {
    if (rel.compare(0, folder.size() + 1, folder + "/") != 0) {
      ZKTR_PRINT(TR_ERROR, "The key file %s is not in the key folder %s.\n", path, folder.c_str());
      return false;
    }
    rel.erase(0, folder.size() + 1);
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // No "..", no link, nothing outside the folder.
  const int fd = rel.empty() ? -1 : plat::fs().open_beneath(dir, rel.c_str(), O_RDONLY, 0);
  ::close(dir);
  if (fd < 0) {
    ZKTR_PRINT(TR_ERROR, "The key file %s cannot be read beneath %s.\n", path, folder.c_str());
    return false;
  }
  char buf[4096];
  ssize_t n = 0;
  bool ok = true;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > max_key_file) ok = false;
    if (!ok) break;
  }
  ::close(fd);
  return ok && n >= 0;
}

}  // namespace

std::string ec2_user_agent() {
  return std::string("APN") + "/1.0 " + "Keldrane" + "/1.0 " + "Keldrane TDX" + "/" + "16" + "." + "5" + "." + "7";
}

const char* ec2_default_api_version(int kind) { return service(kind).version; }

ec2_rest_context_s::ec2_rest_context_s(const cloud_account_s& account, int kind, const cloud_account_mng_i* manager)
    : service_kind(kind),
      account_id(account.key.account_id),
      region(account.info.region_name),
      access_key_id(account.info.get_credential("access_key_id")),
      secret_access_key(account.info.get_credential("private_access_key")),
      user_agent(ec2_user_agent()) {
  // The first entry of this kind decides, even when its version is empty.
  api_version = ec2_default_api_version(kind);
  if (manager) {
    for (const api_version_s& v : manager->api_versions()) {
      if (v.kind != kind) continue;
      if (!v.version.empty()) api_version = v.version;
      break;
    }
  }
  endpoint_host = ec2_endpoint_host(kind, region.c_str());
  web_proxy_s p;
  if (account.info.use_web_proxy && manager && manager->web_proxy(&p)) {
    proxy_server = p.server;
    proxy_port = p.port;
    proxy_username = p.username;
    proxy_password = p.password;
  }
}

std::string ec2_endpoint_host(int kind, const char* region) {
  std::string host = std::string(service(kind).prefix) + ".";
  const bool has_region = region && *region;
  if (has_region) host += std::string(region) + ".";
  const bool china = has_region && strncasecmp(region, "cn-", 3) == 0;
  return host + (china ? setting_text("EC2ChinaDomain", "amazonaws.com.cn") : setting_text("EC2Domain", "amazonaws.com"));
}

std::string ec2_error_text(int failure, const ec2_rest_context_s& s) {
  const char* id = nullptr;
  const std::string* parameter = nullptr;
  switch (failure) {
    case 1:
      id = "ER04999";
      parameter = &s.endpoint_host;
      break;
    case 2:
      id = "ER05000";
      parameter = &s.endpoint_host;
      break;
    case 3:
      id = "ER05001";
      parameter = &s.proxy_server;
      break;
    case 4:
      id = "ER05002";
      parameter = &s.proxy_server;
      break;
    default:
      return std::string();
  }
  message_c m(id);
  m << parameter->c_str();
  return m.text();
}

std::string ec2_iso8601_at(int64_t wall_ms) { return iso8601(wall_ms); }

std::string ec2_iso8601_now() { return iso8601(plat::clock().wall_ms()); }

std::string ec2_iso8601_hours_ago(unsigned hours) {
  return iso8601(plat::clock().wall_ms() - int64_t(hours) * 3'600'000);
}

bool ec2_url_encode_into(const char* text, char* buffer, size_t size) {
  static const char* hex = "0123456789ABCDEF";
  if (!buffer || size == 0) return false;
  size_t o = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
    const bool plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
                       strchr("-_.~", *p) != nullptr;
    if (o + (plain ? 1 : 3) >= size) {
      buffer[0] = 0;
      return false;
    }
    if (plain) {
      buffer[o++] = static_cast<char>(*p);
    } else {
      buffer[o++] = '%';
      buffer[o++] = hex[*p >> 4];
      buffer[o++] = hex[*p & 15];
    }
  }
  buffer[o] = 0;
  return true;
}

std::string ec2_url_encode(const std::string& text) {
  const size_t size = strlen(text.c_str()) * 3 + 3;
  char small[64];
  std::unique_ptr<char[]> big;
  char* buffer = small;
  if (size > sizeof small) {
    big.reset(new char[size]);
    buffer = big.get();
  }
  ec2_url_encode_into(text.c_str(), buffer, size);
  return buffer;
}

std::string ec2_aws4_signature(const std::string& date_stamp, const std::string& region, const std::string& service_name,
                               const std::string& string_to_sign, const std::string& secret_key) {
  unsigned char k[32];
  std::string key = "AWS4" + secret_key;
  for (const std::string* text : {&date_stamp, &region, &service_name}) {
    if (!hmac(key, *text, k)) return std::string();
    key.assign(reinterpret_cast<const char*>(k), sizeof k);
  }
  if (!hmac(key, "aws4_request", k)) return std::string();
  key.assign(reinterpret_cast<const char*>(k), sizeof k);
  if (!hmac(key, string_to_sign, k)) return std::string();
  std::string out;
  char two[3];
  for (unsigned char c : k) {
    snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

bio_st* ec2_memory_bio_from_text(const char* text) {
  if (!text) return nullptr;
  BIO* b = BIO_new(BIO_s_mem());
  if (!b) return nullptr;
  const size_t n = strlen(text);
  if (n > 0 && BIO_write(b, text, static_cast<int>(n)) != static_cast<int>(n)) {
    BIO_free(b);
    return nullptr;
  }
  return b;
}

std::string ec2_normalize_pem_rsa_key(const std::string& text) {
  const size_t begin = text.find(pem_begin);
  if (begin == std::string::npos) return text;
  std::string rest = text.substr(begin + strlen(pem_begin));
  const size_t end = rest.find(pem_end);
  if (end == std::string::npos) return text;
  rest.resize(end);
  std::string out = std::string(pem_begin) + "\n";
  for (size_t i = 0; i < rest.size(); ++i) {
    out += rest[i];
    if ((i + 1) % 76 == 0) out += '\n';
  }
  if (out.back() != '\n') out += '\n';
  return out + pem_end;
}

std::string ec2_key_folder() {
  static cfg_setting_ct<std::string> folder([] { return setting_text("EC2KeyFolder", plat::host_path("ec2/keys").c_str()); });
  std::string f = folder.get();
  std::string host;
  if (plat::map_engine_path(f, &host, false)) f = host;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return f;
}

int EC2::ssl_decrypt(const unsigned char* data, size_t count, const char* key, bool is_file, unsigned char* out,
                     size_t out_size) {
  ZKTR_ENTRY("EC2::ssl_decrypt");
  std::string file_text;
  if (is_file && !read_key_file(key, &file_text)) return -1;
  BIO* bio = ec2_memory_bio_from_text(is_file ? file_text.c_str() : key);
  if (!bio) {
    if (!is_file) ZKTR_PRINT(TR_ERROR, "Fail to read BIO from private key string\n");
    return -1;
  }
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!pkey) {
    ZKTR_PRINT(TR_ERROR, "Fail to read private key\n");
    ERR_clear_error();
    return -1;
  }
  // Both buffers are the key's size: a longer key's data never overruns them.
  const int size = EVP_PKEY_get_size(pkey);
  if (size <= 0 || count != static_cast<size_t>(size) || !data || !out || out_size < static_cast<size_t>(size)) {
    ZKTR_PRINT(TR_ERROR, "keylength mismatc\n");
    EVP_PKEY_free(pkey);
    return -1;
  }
  int result = -1;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  size_t n = out_size;
  if (ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_decrypt(ctx, out, &n, data, count) == 1)
    result = static_cast<int>(n);
  if (result < 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to decrypt password!\n");
    ERR_clear_error();
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return result;
}
