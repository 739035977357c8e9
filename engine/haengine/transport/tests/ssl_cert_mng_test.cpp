#include "transport/ssl_cert_mng.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tls_helpers.h"
#include "trace_capture.h"

namespace {

std::string file_bytes(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

void put_pem_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

std::string le(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

}  // namespace

TEST(CertStore, NewRecordIsThe24ByteLayout) {
  scratch_root_s root;
  ssl_cert_mng& store = ssl_cert_mng::instance();
  bool made = false;
  // A first start makes its key without an error.
  const std::string errors = captured_trace([&] { made = store.init(); });
  ASSERT_TRUE(made);
  EXPECT_EQ(errors.find("Fail to open reg"), std::string::npos) << errors;
  EXPECT_EQ(store.store_path(), root.dir + "/vq_cert/cert_store.dat");
  std::string bytes = file_bytes(store.store_path());
  const unsigned char expected[24] = {0x3D, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0xD0, 0xBA, 0xD0, 0xBA, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(expected), 24));
  // The store key is for the engine's eyes only.
  struct stat st{};
  ASSERT_EQ(stat(store.key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CertStore, SettingsRoundTripAndSecretsAreNotInClear) {
  scratch_root_s root;
  ssl_cert_mng& store = ssl_cert_mng::instance();
  ASSERT_TRUE(store.init());
  ASSERT_TRUE(store.set_certificate("-----BEGIN CERTIFICATE-----\nabc\n", "-----BEGIN PRIVATE KEY-----\nkey\n"));
  ASSERT_TRUE(store.set_verify_peer(true));
  ASSERT_TRUE(store.set_crl_url("http://127.0.0.1/x.crl"));
  ASSERT_TRUE(store.add_trusted_cert(ssl_store_cert("certA", "AA:BB")));
  ASSERT_TRUE(store.add_trusted_cert(ssl_store_cert("certB", "CC:DD")));
  std::string before = file_bytes(store.store_path());
  // Already present: the file is not touched.
  ASSERT_TRUE(store.add_trusted_cert(ssl_store_cert("certA", "AA:BB")));
  bool found = true;
  ASSERT_TRUE(store.remove_trusted_cert("EE:FF", &found));
  EXPECT_FALSE(found);
  EXPECT_EQ(file_bytes(store.store_path()), before);
  EXPECT_EQ(before.find("key\n"), std::string::npos);
  EXPECT_EQ(before.find("AA:BB"), std::string::npos);

  ssl_cert_info info = store.get_ssl_cert_info();
  EXPECT_EQ(info.certificate, "-----BEGIN CERTIFICATE-----\nabc\n");
  EXPECT_EQ(info.private_key, "-----BEGIN PRIVATE KEY-----\nkey\n");
  EXPECT_TRUE(info.verify_peer);
  EXPECT_EQ(info.crl_url, "http://127.0.0.1/x.crl");
  ASSERT_EQ(info.trusted.size(), 2u);
  EXPECT_EQ(info.trusted[1].fingerprint, "CC:DD");

  ASSERT_TRUE(store.remove_trusted_cert("AA:BB", &found));
  EXPECT_TRUE(found);
  info = store.get_ssl_cert_info();
  ASSERT_EQ(info.trusted.size(), 1u);
  EXPECT_EQ(info.trusted[0].certificate, "certB");
}

TEST(CertStore, Version16700FileIsReadAndRewrittenAs16701) {
  scratch_root_s root;
  ssl_cert_mng& store = ssl_cert_mng::instance();
  ASSERT_TRUE(store.init());
  put_pem_file(store.store_path(), le(16700) + le(0) + le(0) + le(0xF00DF00D) + le(0));
  ssl_cert_info info = store.get_ssl_cert_info();
  EXPECT_EQ(info.serial_version, 16701);
  EXPECT_TRUE(info.verify_peer);
  EXPECT_EQ(info.crl_url, "");
  ASSERT_TRUE(store.set_crl_url(""));
  EXPECT_EQ(file_bytes(store.store_path()), le(16701) + le(0) + le(0) + le(0xF00DF00D) + le(0) + le(0));
}

TEST(CertStore, DamagedFilesGiveAnEmptyRecord) {
  scratch_root_s root;
  ssl_cert_mng& store = ssl_cert_mng::instance();
  ASSERT_TRUE(store.init());
  ASSERT_TRUE(store.set_crl_url("keep"));
  struct row_s {
    const char* name;
    std::string bytes;
    bool verify;
    const char* url;
  } rows[] = {
      {"other verify value", le(16701) + le(0) + le(0) + le(0x12345678) + le(0) + le(4) + "abcd", false, "abcd"},
      {"count beyond the file", le(16701) + le(0) + le(0) + le(0xF00DF00D) + le(1000) + le(0), false, ""},
      {"length beyond the file", le(16701) + le(0xFFFFFF00) + "x", false, ""},
      {"url beyond the file", le(16701) + le(0) + le(0) + le(0xF00DF00D) + le(0) + le(50) + "short", false, ""},
      {"truncated", le(16701) + le(0), false, ""},
  };
  for (const row_s& r : rows) {
    put_pem_file(store.store_path(), r.bytes);
    bool readable = false;
    ssl_cert_info info = store.get_ssl_cert_info(&readable);
    EXPECT_EQ(info.verify_peer, r.verify) << r.name;
    EXPECT_EQ(info.crl_url, r.url) << r.name;
    EXPECT_TRUE(info.trusted.empty()) << r.name;
    // Only a whole record is readable; a damaged one is not changed piecemeal.
    bool whole = r.url[0] != '\0';
    EXPECT_EQ(readable, whole) << r.name;
    if (!whole) {
      EXPECT_FALSE(store.set_crl_url("x")) << r.name;
      EXPECT_EQ(file_bytes(store.store_path()), r.bytes) << r.name;
    }
  }
}

// The store holds secrets: written to a private temporary and renamed over
// the old file, never rewritten in place.
TEST(CertStore, WritesArePrivateAndReplaceTheFile) {
  scratch_root_s root;
  ssl_cert_mng& store = ssl_cert_mng::instance();
  ASSERT_TRUE(store.init());
  struct stat dir{};
  ASSERT_EQ(stat((root.dir + "/vq_cert").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  struct stat before{};
  ASSERT_EQ(stat(store.store_path().c_str(), &before), 0);
  // A second name on the old file keeps the old bytes: it is replaced, not rewritten.
  std::string old_name = store.store_path() + ".old";
  ASSERT_EQ(link(store.store_path().c_str(), old_name.c_str()), 0);
  std::string old_bytes = file_bytes(old_name);
  ASSERT_TRUE(store.set_certificate("cert", "secret key"));
  struct stat after{};
  ASSERT_EQ(stat(store.store_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(file_bytes(old_name), old_bytes);
  EXPECT_EQ(store.get_ssl_cert_info().private_key, "secret key");
  // No temporary is left behind.
  unlink(old_name.c_str());
  std::string ls = root.dir + "/vq_cert";
  int entries = 0;
  if (DIR* d = opendir(ls.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
        ++entries;
        EXPECT_TRUE(n == "cert_store.dat" || n == "cert_store.key") << n;
      }
    }
    closedir(d);
  }
  EXPECT_EQ(entries, 2);
}

TEST(CertStore, UnreadableStoreIsReportedNotTakenAsEmpty) {
  scratch_root_s root;
  ssl_cert_mng& store = ssl_cert_mng::instance();
  ASSERT_TRUE(store.init());
  ASSERT_TRUE(store.set_verify_peer(true));
  // Something that opens but does not read (even for root).
  ASSERT_EQ(unlink(store.store_path().c_str()), 0);
  ASSERT_EQ(mkdir(store.store_path().c_str(), 0700), 0);
  bool readable = true;
  store.get_ssl_cert_info(&readable);
  EXPECT_FALSE(readable);
  EXPECT_FALSE(store.set_crl_url("x"));
  ASSERT_EQ(rmdir(store.store_path().c_str()), 0);
  // No file at all is a fresh store.
  EXPECT_FALSE(store.get_ssl_cert_info(&readable).verify_peer);
  EXPECT_TRUE(readable);
}

TEST(CertStore, LostKeyGivesNewKeyAndEmptyStore) {
  scratch_root_s root;
  ssl_cert_mng& store = ssl_cert_mng::instance();
  ASSERT_TRUE(store.init());
  ASSERT_TRUE(store.set_certificate("cert", "key"));
  std::string key_before = file_bytes(store.key_path());
  ASSERT_EQ(unlink(store.key_path().c_str()), 0);
  ASSERT_TRUE(store.init());
  EXPECT_NE(file_bytes(store.key_path()), key_before);
  EXPECT_EQ(file_bytes(store.store_path()).size(), 24u);
  // Texts protected with another key do not come back.
  EXPECT_EQ(store.get_ssl_cert_info().certificate, "");
}

TEST(CertStore, ProtectedTextsNeedTheirKey) {
  unsigned char k1[32] = {1}, k2[32] = {2};
  std::string text(40, 'z');
  std::string stored = ssl_store_n::protect(text, k1);
  EXPECT_FALSE(stored.empty());
  std::string back;
  ASSERT_TRUE(ssl_store_n::unprotect(stored, k1, back));
  EXPECT_EQ(back, text);
  ssl_store_n::unprotect(stored, k2, back);
  EXPECT_NE(back, text);
  EXPECT_EQ(ssl_store_n::protect("", k1), "");
}
