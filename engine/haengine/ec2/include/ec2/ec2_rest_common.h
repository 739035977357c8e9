// What every EC2 and CloudWatch request needs before it is signed and sent:
// the settings built from a cloud account, the endpoint host, the error
// texts, the time stamps, the percent-encoding, the version-4 signature, and
// the decryption of a Windows instance's password data with its key pair.
//
//   ec2_rest_context_s settings(account, ec2_service_ec2, manager);
//   settings.endpoint_host        // "ec2.us-east-1.amazonaws.com"
//   ec2_aws4_signature("20120215", "us-east-1", "ec2", string_to_sign, settings.secret_access_key);
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "ec2/cloud_account_records.h"

struct bio_st;

enum ec2_service_kind_e { ec2_service_ec2 = 0, ec2_service_cloudwatch = 1 };

struct ec2_rest_context_s {
  // manager: the cloud account manager's face, or none (built-in versions, no proxy).
  ec2_rest_context_s(const cloud_account_s& account, int kind, const cloud_account_mng_i* manager);

  int ssl = 1;  // every request over HTTPS
  int service_kind;
  std::string account_id;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::string content_type = "application/x-www-form-urlencoded; charset=utf-8";
  std::string connection = "Keep-Alive";
  std::string user_agent;
  std::string api_version;
  std::string endpoint_host;
  std::string proxy_server;
  uint16_t proxy_port = 0;
  std::string proxy_username;
  std::string proxy_password;
  uint64_t retry_window = 0;  // seconds; 0: no repetition
  bool direct_first = false;
};

// "APN/1.0 Keldrane/1.0 Keldrane TDX/16.5.7".
std::string ec2_user_agent();
// The service's built-in API version.
const char* ec2_default_api_version(int kind);
// prefix "." [region "."] domain: "EC2ChinaDomain" (amazonaws.com.cn) for a
// region beginning with "cn-" in any case, else "EC2Domain" (amazonaws.com).
std::string ec2_endpoint_host(int kind, const char* region);
// The user's message for a failed request (1 to 4), or an empty text.
std::string ec2_error_text(int failure, const ec2_rest_context_s& settings);
// UTC as "2012-02-15T10:20:30.000Z", on the clock.
std::string ec2_iso8601_now();
std::string ec2_iso8601_hours_ago(unsigned hours);
// The same of a wall time in milliseconds since 1970.
std::string ec2_iso8601_at(int64_t wall_ms);
// Every byte but A-Z, a-z, 0-9 and "-_.~" as "%XX".
std::string ec2_url_encode(const std::string& text);
// The same into buffer with its zero; false (buffer empty) when it does not fit.
bool ec2_url_encode_into(const char* text, char* buffer, size_t size);
// The signature version 4 of string_to_sign: 64 lower-case hexadecimal digits.
std::string ec2_aws4_signature(const std::string& date_stamp, const std::string& region, const std::string& service,
                               const std::string& string_to_sign, const std::string& secret_key);
// A memory BIO over a copy of text; none for no text or no memory.
bio_st* ec2_memory_bio_from_text(const char* text);
// text rebuilt as a PEM RSA private-key block of 76-character lines; unchanged
// without both marker lines.
std::string ec2_normalize_pem_rsa_key(const std::string& text);
// "EC2KeyFolder" (<host root>/ec2/keys): the only folder key files are read from.
std::string ec2_key_folder();

namespace EC2 {
// Decrypts count bytes (PKCS #1 v1.5) with the private key of key (a PEM text,
// or with is_file a file beneath the key folder) into out of out_size bytes;
// the number of bytes, or -1.
int ssl_decrypt(const unsigned char* data, size_t count, const char* key, bool is_file, unsigned char* out,
                size_t out_size);
}  // namespace EC2
