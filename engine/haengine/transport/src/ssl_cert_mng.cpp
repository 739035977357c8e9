/*
 * Keeps the TLS certificate settings of a host in one file, with certificates, private key and
 * fingerprints encrypted under a random key held in a second file beside it. init must run first:
 * it sets both paths and loads or makes the key. A setter then reads the whole record, changes one
 * setting and writes the whole record back, so memory holds the key and the paths but no settings.
 * In the file each text has its length in front, and protected texts are AES-256-CBC, then base64.
 * Methods call one another with _cs held, so the lock must let the same thread take it again.
 */
#include "transport/ssl_cert_mng.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/atomic_file.h"
#include "platform/byte_order.h"
#include "platform/host_root.h"
#include "tlog/zktr.h"
#include "utl/digest.h"
#include "utl/stream.h"

namespace {

// The fixed initialisation vector of the store's protected texts; the key
// is per host, so the vector only has to stay the same for the file to be read.
const unsigned char store_iv[16] = {0x5a, 0x4b, 0x2d, 0x63, 0x65, 0x72, 0x74, 0x2d,
                                    0x73, 0x74, 0x6f, 0x72, 0x65, 0x2d, 0x69, 0x76};


void put_string(std::string& out, const std::string& s) {
  le_n::append32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Reads four bytes at pos and moves pos past them; on failure pos stays. Testing pos against the
// size first keeps the unsigned subtraction from wrapping.
bool get_u32(const std::string& in, size_t& pos, uint32_t* v) {
  if (pos > in.size() || in.size() - pos < 4) return false;
  *v = le_n::get32(reinterpret_cast<const unsigned char*>(in.data() + pos));
  pos += 4;
  return true;
}

// A length must fit in what is left of the file.
bool get_string(const std::string& in, size_t& pos, std::string* s) {
  uint32_t n = 0;
  if (!get_u32(in, pos, &n)) return false;
  // get_u32 has left pos at or below the size, so this subtraction cannot wrap.
  if (n > in.size() - pos) return false;
  s->assign(in, pos, n);
  pos += n;
  return true;
}

// False means the record's layout is broken. A text that fits but cannot be decrypted gives an
// empty string and true, so the rest of the record still loads.
bool get_protected(const std::string& in, size_t& pos, const unsigned char* key, std::string* s) {
  std::string stored;
  if (!get_string(in, pos, &stored)) return false;
  // A text that does not decrypt stays unusable; the TLS layer then falls back.
  if (!ssl_store_n::unprotect(stored, key, *s)) s->clear();
  return true;
}

// With padding off, n must be a multiple of 16 or the final step fails; protect pads for this and
// unprotect checks it.
bool aes(bool encrypt, const unsigned char* key, const unsigned char* in, size_t n,
         std::string& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, store_iv, encrypt ? 1 : 0) == 1;
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  // Leaves room beyond n for the cipher's output; the resize below cuts it to the bytes really
  // written.
  out.assign(n + 32, '\0');
  int len1 = 0, len2 = 0;
  ok = ok && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len1, in,
                              static_cast<int>(n)) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + len1, &len2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return false;
  out.resize(static_cast<size_t>(len1 + len2));
  return true;
}

}  // namespace

namespace ssl_store_n {

// On failure errno holds the reason, which callers use to tell a missing file (ENOENT) from an
// unreadable one.
bool read_file(const std::string& path, std::string& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  // Set after fclose, which may itself change errno.
  if (!ok) errno = EIO;
  return ok;
}

// Fills the text with zero bytes up to whole 16-byte blocks: 17 characters become 32, 16 stay 16.
// An empty text is not encrypted and stays empty.
std::string protect(const std::string& text, const unsigned char* key) {
  if (text.empty()) return std::string();
  std::string padded = text;
  padded.resize((text.size() + 15) / 16 * 16, '\0');
  std::string cipher;
  if (!aes(true, key, reinterpret_cast<const unsigned char*>(padded.data()), padded.size(), cipher))
    return std::string();
  utl_stream_c b64;
  base64_encode_block(cipher.data(), cipher.size(), b64);
  return std::string(b64.c_str(), b64.length());
}

// Undoes protect. An empty stored text is a valid empty value, not an error.
bool unprotect(const std::string& stored, const unsigned char* key, std::string& text) {
  text.clear();
  if (stored.empty()) return true;
  utl_stream_c in(stored.data(), stored.size());
  std::string raw(base64_c::decoded_size_max(stored.size()) + 1, '\0');
  size_t len = raw.size();
  if (!base64_c::decode(in, &raw[0], &len)) return false;
  raw.resize(len);
  if (raw.size() % 16 != 0) return false;
  std::string plain;
  if (!aes(false, key, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), plain))
    return false;
  // Stopping at the first zero byte drops the padding that protect added, so a protected text
  // cannot itself contain zero bytes.
  text.assign(plain.c_str());
  return true;
}

}  // namespace ssl_store_n

// The version and two length words make 12 bytes even when both texts are empty, the minimum that
// ssl_cert_info::deserialize relies on when it checks the count.
bool ssl_store_cert::serialize(std::string& out, const unsigned char* key) const {
  le_n::append32(out, static_cast<uint32_t>(serial_version));
  put_string(out, ssl_store_n::protect(certificate, key));
  put_string(out, ssl_store_n::protect(fingerprint, key));
  return true;
}

bool ssl_store_cert::deserialize(const std::string& in, size_t& pos, const unsigned char* key) {
  uint32_t v = 0;
  if (!get_u32(in, pos, &v)) return false;
  serial_version = static_cast<int32_t>(v);
  return get_protected(in, pos, key, &certificate) && get_protected(in, pos, key, &fingerprint);
}

// The order of these fields is the file format, and deserialize reads them back in step. The list
// address goes last, in plain text.
bool ssl_cert_info::serialize(std::string& out, const unsigned char* key) const {
  le_n::append32(out, static_cast<uint32_t>(serial_version));
  put_string(out, ssl_store_n::protect(certificate, key));
  put_string(out, ssl_store_n::protect(private_key, key));
  le_n::append32(out, verify_peer ? verify_set : verify_clear);
  le_n::append32(out, static_cast<uint32_t>(trusted.size()));
  for (const ssl_store_cert& c : trusted) c.serialize(out, key);
  put_string(out, crl_url);
  return true;
}

// A false return can leave the object half filled, so get_ssl_cert_info reads into a local record
// and hands back a default one instead.
bool ssl_cert_info::deserialize(const std::string& in, size_t& pos, const unsigned char* key) {
  uint32_t v = 0;
  if (!get_u32(in, pos, &v)) return false;
  serial_version = static_cast<int32_t>(v);
  if (!get_protected(in, pos, key, &certificate) || !get_protected(in, pos, key, &private_key))
    return false;
  uint32_t flag = 0, count = 0;
  if (!get_u32(in, pos, &flag) || !get_u32(in, pos, &count)) return false;
  // Any word other than verify_set reads as off.
  verify_peer = flag == verify_set;
  trusted.clear();
  int32_t n = static_cast<int32_t>(count);
  // Each entry takes at least 12 bytes: a count beyond the file is corrupt.
  if (n > 0 && static_cast<uint64_t>(n) > (in.size() - pos) / 12) return false;
  for (int32_t i = 0; i < n; ++i) {
    ssl_store_cert c;
    if (!c.deserialize(in, pos, key)) return false;
    trusted.push_back(std::move(c));
  }
  crl_url.clear();
  // Records up to ssl_store_cert::current_version are taken to end before the list address, so
  // nothing more is read for them.
  if (serial_version > ssl_store_cert::current_version && !get_string(in, pos, &crl_url))
    return false;
  // serialize writes the address whatever the version is, so an old record takes the current
  // version here, before it can be written again.
  if (serial_version < current_version) serial_version = current_version;
  return true;
}

// The object is never destroyed, so code that runs during program exit can still reach it.
ssl_cert_mng& ssl_cert_mng::instance() {
  static std::once_flag once;
  static ssl_cert_mng* store = nullptr;
  std::call_once(once, [] { store = new ssl_cert_mng(); });
  return *store;
}

bool ssl_cert_mng::init() {
  ZKTR_ENTRY("ssl_cert_mng::init");
  mtk_lock_c lock(&_cs);
  std::string dir = plat::host_path("vq_cert");
  plat::make_dirs(dir);
  // The store key and the store's secrets live here: the engine's eyes only.
  chmod(dir.c_str(), 0700);
  _store_path = dir + "/cert_store.dat";
  _key_path = dir + "/cert_store.key";
  if (!_get_encrypt_key_from_file()) {
    // Texts protected with a lost key cannot be read again.
    save_empty_cert_info();
    // The key comes after the emptied store. An empty record holds no encrypted text and needs no
    // key, and a stop between the two steps cannot leave old texts beside a new key.
    if (!_set_encrypt_key_to_file()) return false;
  }
  _loaded = true;
  // An existing store is not parsed here; damage shows at the first get_ssl_cert_info.
  if (access(_store_path.c_str(), F_OK) == 0) return true;
  return save_empty_cert_info();
}

// readable tells an empty record from a failed read: it is true before init and when no file
// exists, and false when the file is there but cannot be read or parsed.
ssl_cert_info ssl_cert_mng::get_ssl_cert_info(bool* readable) {
  ZKTR_ENTRY("ssl_cert_mng::get_ssl_cert_info");
  mtk_lock_c lock(&_cs);
  ssl_cert_info info;
  if (readable) *readable = true;
  if (!_loaded) return info;
  std::string data;
  if (!ssl_store_n::read_file(_store_path, data)) {
    // No file is a fresh store; one that is there but cannot be read is not.
    if (errno == ENOENT) return info;
    ZKTR_PRINT(TR_ERROR, "Certificate store %s cannot be read: %s.\n", _store_path.c_str(), strerror(errno));
    if (readable) *readable = false;
    return info;
  }
  size_t pos = 0;
  ssl_cert_info read;
  if (!read.deserialize(data, pos, _key)) {
    ZKTR_PRINT(TR_ERROR, "Certificate store %s is damaged: a count or length exceeds the file.\n",
               _store_path.c_str());
    if (readable) *readable = false;
    return info;
  }
  return read;
}

bool ssl_cert_mng::_read_for_change(ssl_cert_info* info) {
  ZKTR_ENTRY("ssl_cert_mng::_read_for_change");
  bool readable = true;
  *info = get_ssl_cert_info(&readable);
  // Changing one setting of a damaged store would silently drop the others.
  if (!readable)
    ZKTR_PRINT(TR_ERROR, "Certificate store %s is not changed: it cannot be read; reset it first.\n",
               _store_path.c_str());
  return readable;
}

// The lock spans read, change and write, here and in the other setters. Otherwise two callers
// could both start from the old record and one change would be lost.
bool ssl_cert_mng::set_certificate(const std::string& certificate, const std::string& key) {
  mtk_lock_c lock(&_cs);
  ssl_cert_info info;
  if (!_read_for_change(&info)) return false;
  info.certificate = certificate;
  info.private_key = key;
  return _set_ssl_cert_info(info);
}

bool ssl_cert_mng::set_verify_peer(bool on) {
  mtk_lock_c lock(&_cs);
  ssl_cert_info info;
  if (!_read_for_change(&info)) return false;
  info.verify_peer = on;
  return _set_ssl_cert_info(info);
}

bool ssl_cert_mng::set_crl_url(const std::string& url) {
  mtk_lock_c lock(&_cs);
  ssl_cert_info info;
  if (!_read_for_change(&info)) return false;
  info.crl_url = url;
  return _set_ssl_cert_info(info);
}

bool ssl_cert_mng::add_trusted_cert(const ssl_store_cert& cert) {
  mtk_lock_c lock(&_cs);
  ssl_cert_info info;
  if (!_read_for_change(&info)) return false;
  // A certificate counts as present when both its texts match; that is a success without a write.
  for (const ssl_store_cert& c : info.trusted)
    if (c.certificate == cert.certificate && c.fingerprint == cert.fingerprint) return true;
  info.trusted.push_back(cert);
  return _set_ssl_cert_info(info);
}

// Takes out the first entry with this fingerprint. If found is true and the result false, the
// entry existed but the write failed; if found is false and the result true, there was nothing to
// remove. An unreadable store leaves found untouched.
bool ssl_cert_mng::remove_trusted_cert(const std::string& fingerprint, bool* found) {
  mtk_lock_c lock(&_cs);
  ssl_cert_info info;
  if (!_read_for_change(&info)) return false;
  for (auto it = info.trusted.begin(); it != info.trusted.end(); ++it) {
    if (it->fingerprint == fingerprint) {
      info.trusted.erase(it);
      if (found) *found = true;
      return _set_ssl_cert_info(info);
    }
  }
  if (found) *found = false;
  return true;
}

bool ssl_cert_mng::save_empty_cert_info() {
  mtk_lock_c lock(&_cs);
  return _set_ssl_cert_info(ssl_cert_info());
}

// Before init the path is empty, so a save fails instead of writing somewhere unexpected.
bool ssl_cert_mng::_set_ssl_cert_info(const ssl_cert_info& info) {
  ZKTR_ENTRY("ssl_cert_mng::_set_ssl_cert_info");
  mtk_lock_c lock(&_cs);
  std::string data;
  info.serialize(data, _key);
  if (_store_path.empty() || !plat::write_file_atomic(_store_path, data, 0600)) {
    ZKTR_PRINT(TR_ERROR, "Fail to open %s to serialize.", _store_path.c_str());
    return false;
  }
  return true;
}

bool ssl_cert_mng::_get_encrypt_key_from_file() {
  ZKTR_ENTRY("ssl_cert_mng::_get_encrypt_key_from_file");
  mtk_lock_c lock(&_cs);
  std::string text;
  if (!ssl_store_n::read_file(_key_path, text)) {
    // A first start has no key yet and makes one; only a key that is there
    // and cannot be read is an error.
    if (errno == ENOENT)
      ZKTR_PRINT(TR_DEBUG, "No certificate store key yet at %s\n", _key_path.c_str());
    else
      ZKTR_PRINT(TR_ERROR, "Fail to open reg to get uuid.");
    return false;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return false;
  utl_stream_c in(text.data(), text.size());
  unsigned char area[64] = {};
  // len goes in as the room in area and comes back as the decoded size, so a key of any other
  // length is refused before _key is touched.
  size_t len = sizeof area;
  if (!base64_c::decode(in, reinterpret_cast<char*>(area), &len) || len != key_size) {
    ZKTR_PRINT(TR_ERROR, "Fail to decrypt uuid.");
    return false;
  }
  memcpy(_key, area, key_size);
  return true;
}

bool ssl_cert_mng::_set_encrypt_key_to_file() {
  ZKTR_ENTRY("ssl_cert_mng::_set_encrypt_key_to_file");
  mtk_lock_c lock(&_cs);
  if (RAND_bytes(_key, key_size) != 1) {
    ZKTR_PRINT(TR_ERROR, "Fail to encrypt uuid.");
    return false;
  }
  utl_stream_c b64;
  base64_encode_block(_key, key_size, b64);
  if (_key_path.empty() || !plat::write_file_atomic(_key_path, std::string(b64.c_str(), b64.length()), 0600)) {
    ZKTR_PRINT(TR_ERROR, "Fail to open reg to get uuid.");
    return false;
  }
  return true;
}
