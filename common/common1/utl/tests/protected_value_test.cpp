/*
 * Checks how text is encrypted with AES-256-CBC, stored as Base64 and read back. The keys come
 * from the deployment secret below the current host root, so a test that switches the root or the
 * secret calls load_keys again before it expects the new keys. Values are filled with zero bytes
 * to whole 16-byte blocks, which fixes the stored lengths and shows up when raw bytes are read.
 * Failing calls are checked for what they leave untouched as well as for their result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include "host_root_fixture.h"
#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "utl/ascii_write.h"
#include "utl/stream.h"

namespace {

using key_t32 = std::array<unsigned char, 32>;

std::string text_of(const utl_stream_c& s) { return std::string(s.c_str(), s.length()); }

// Secret bytes 00 01 .. 1f in the file's form.
const std::string counting_secret =
    "haengine-deployment-secret-1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";

class protected_value_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    load_keys();
  }
  // Reads both keys for the host root in force now. The fixture keeps these copies until the next
  // call, so a later change of root alone does not alter them.
  void load_keys() {
    ASSERT_TRUE(plat::protected_value_first_key(_first.data())) << plat::last_error();
    ASSERT_TRUE(plat::protected_value_second_key(_second.data())) << plat::last_error();
  }
  // Makes root the current host root and puts file_text there as its secret. The keys in the
  // fixture stay those of the previous root until load_keys runs.
  void use_secret(const std::string& root, const std::string& file_text) {
    plat::set_host_root(root);
    plat::make_dirs(root + "/secrets");
    std::ofstream(root + "/secrets/deployment.key", std::ios::binary) << file_text;
    ::chmod((root + "/secrets/deployment.key").c_str(), 0600);  // others may not read a secret
  }
  std::string stored(const std::string& plain, const key_t32& key) {
    utl_stream_c in(plain.c_str(), plain.size()), out;
    EXPECT_TRUE(in.encrypt_to_base64(out, key.data()));
    return text_of(out);
  }
  key_t32 _first{}, _second{};
};

TEST_F(protected_value_test, empty_stays_empty) {
  // Nothing to encrypt or decrypt is a success that leaves the target stream alone, so "kept"
  // survives. The raw form reports the empty value by setting the length to 0 instead.
  utl_stream_c empty, out("kept", 4);
  EXPECT_TRUE(empty.encrypt_to_base64(out, _first.data()));
  EXPECT_EQ(text_of(out), "kept");

  utl_stream_c target("kept", 4);
  EXPECT_TRUE(empty.decrypt_from_base64(target, _first.data()));
  EXPECT_EQ(text_of(target), "kept");

  char buffer[4] = {'x', 'x', 'x', 'x'};
  size_t length = sizeof buffer;
  EXPECT_TRUE(empty.decrypt_from_base64_into(buffer, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
}

TEST_F(protected_value_test, stored_length_follows_whole_blocks_and_reads_back) {
  struct length_case {
    size_t plain;
    size_t stored;
  };
  // The stored size is the padded size in Base64, four characters for every three bytes begun. For
  // 17 bytes the padded size is 32, which makes 11 groups and 44 characters; for 100 it is 112, 38
  // groups and 152 characters.
  const length_case cases[] = {{1, 24}, {15, 24}, {16, 24}, {17, 44}, {32, 44}, {33, 64}, {100, 152}};
  for (const auto* key : {&_first, &_second}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.plain);
      std::string plain;
      // The characters run from '!' to 'z', so the text holds no zero byte that could be mistaken
      // for fill.
      for (size_t i = 0; i < c.plain; ++i) plain += char('!' + i % 90);
      const std::string s = stored(plain, *key);
      EXPECT_EQ(s.size(), c.stored);
      // Plain Base64: no line breaks, no marker.
      EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                std::string::npos);

      // The old text in the target must be replaced, not added to.
      utl_stream_c in(s.c_str(), s.size()), back("old", 3);
      EXPECT_TRUE(in.decrypt_from_base64(back, key->data()));
      EXPECT_EQ(text_of(back), plain);
    }
  }
}

TEST_F(protected_value_test, equal_text_gives_equal_stored_text_per_key) {
  // There is no random part in the stored form, so equal text under one key can be compared as
  // stored.
  EXPECT_EQ(stored("secret", _first), stored("secret", _first));
  EXPECT_NE(stored("secret", _first), stored("secret", _second));
  EXPECT_NE(stored("secret", _first), stored("secreT", _first));
}

// The form peers and files rely on, computed apart from this code for a known
// deployment secret: AES-256-CBC of the zero-filled text, in Base64.
TEST_F(protected_value_test, stored_text_matches_an_independent_encryption) {
  use_secret(_root + "/known", counting_secret);
  load_keys();
  EXPECT_EQ(stored("Pa55 w0rd!", _first), "A/D26cMhE9ESog0JAJtulg==");
  EXPECT_EQ(stored("Pa55 w0rd!", _second), "kyuC4sy8u8u2wOTSWdvKEg==");
  EXPECT_EQ(stored("0123456789abcdefX", _first), "hfbtTHwrhUUFLS1D/ToOyL01354cz2cYB4jdqDswaUw=");
}

TEST_F(protected_value_test, a_copy_of_the_secret_reads_another_hosts_values) {
  const std::string host_a = _root + "/a", host_b = _root + "/b", host_c = _root + "/c";
  plat::set_host_root(host_a);
  load_keys();
  const std::string written = stored("service password", _first);

  // The test writes no secret for the first host itself, so the file is read only after the keys
  // were loaded and used there.
  std::ifstream in(plat::deploy_secret_path(), std::ios::binary);
  const std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  use_secret(host_b, secret);
  load_keys();
  utl_stream_c s(written.c_str(), written.size()), back;
  EXPECT_TRUE(s.decrypt_from_base64(back, _first.data()));
  EXPECT_EQ(text_of(back), "service password");
  // The plain text is exactly 16 characters long, one whole block, so no fill is added and a
  // 16-byte buffer is enough.
  char raw[16];
  size_t length = sizeof raw;
  // This form takes no key argument. It reads back a value that was written with the first key.
  ASSERT_TRUE(s.decrypt_from_base64_into(raw, &length));
  EXPECT_EQ(std::string(raw, length), std::string("service password", 16));

  // A host with a secret of its own decrypts to something else.
  plat::set_host_root(host_c);
  load_keys();
  utl_stream_c other;
  // The result is not checked, only the text: the length is a whole block, so a different key
  // shows in the decrypted bytes.
  s.decrypt_from_base64(other, _first.data());
  EXPECT_NE(text_of(other), "service password");
}

TEST_F(protected_value_test, stored_text_no_writer_makes_is_refused) {
  // Seven characters fill one block, which is 24 Base64 characters ending in "==". The cases below
  // cut or extend that to byte counts that are not a multiple of 16.
  const std::string good = stored("a value", _first);
  const std::string refused[] = {
      "QUJD",                          // 3 bytes
      good.substr(0, 20),              // 15 bytes
      good + "QQ==",                   // 17 bytes
      "@@@@",                          // not Base64 at all: 3 bytes
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    utl_stream_c s(text.c_str(), text.size()), target("kept", 4);
    // The error is cleared first, so the code checked below must come from this call.
    plat::set_last_error(0);
    EXPECT_FALSE(s.decrypt_from_base64(target, _first.data()));
    EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_DATA);
    EXPECT_EQ(text_of(target), "kept");

    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    size_t length = sizeof buffer;
    EXPECT_FALSE(s.decrypt_from_base64_into(buffer, &length));
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'x'));
  }

  unsigned char block[16] = {}, out[16] = {7};
  // A length of zero is refused here, although the stream functions accept an empty value.
  EXPECT_FALSE(aes_cbc_decrypt(0, block, out, _first.data()));
  EXPECT_FALSE(aes_cbc_decrypt(15, block, out, _first.data()));
  EXPECT_EQ(out[0], 7);
  EXPECT_TRUE(aes_cbc_decrypt(16, block, out, _first.data()));
}

TEST_F(protected_value_test, raw_reading_needs_room_for_the_whole_value) {
  const std::string s17 = stored("0123456789abcdefX", _first);
  utl_stream_c s(s17.c_str(), s17.size());
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  // The 17 characters take two blocks, so 31 is one byte short. The call fails without touching
  // the buffer and returns the needed 32 in length.
  size_t length = 31;
  EXPECT_FALSE(s.decrypt_from_base64_into(buffer, &length));
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(buffer[0], 'x');
  length = 0;
  // A null buffer with length 0 serves to ask for the size: the result is still false, but length
  // is set.
  EXPECT_FALSE(s.decrypt_from_base64_into(nullptr, &length));
  EXPECT_EQ(length, 32u);

  length = sizeof buffer;
  ASSERT_TRUE(s.decrypt_from_base64_into(buffer, &length));
  ASSERT_EQ(length, 32u);
  // The zero fill comes along; no NUL is added beyond it.
  EXPECT_EQ(std::string(buffer, 32), std::string("0123456789abcdefX") + std::string(15, '\0'));
}

TEST_F(protected_value_test, block_operations_check_their_lengths) {
  struct pad_case {
    size_t n, padded;
  };
  for (const pad_case c : {pad_case{0, 0}, {1, 16}, {16, 16}, {17, 32}, {31, 32}, {32, 32}})
    EXPECT_EQ(aes_padded_size(c.n), c.padded) << c.n;

  const char plain[17] = "0123456789abcdef";
  unsigned char out[32];
  std::memset(out, 0xEE, sizeof out);
  // The output size must equal the padded input size exactly. 17 bytes need 32, so 16 is too
  // small, and 16 bytes need 16, so 32 is refused as well.
  EXPECT_FALSE(aes_cbc_encrypt(17, plain, 16, out, _first.data()));
  EXPECT_FALSE(aes_cbc_encrypt(16, plain, 32, out, _first.data()));
  EXPECT_FALSE(aes_cbc_encrypt(16, plain, 16, out, nullptr));
  for (unsigned char b : out) ASSERT_EQ(b, 0xEE);

  // Only the n bytes are read: a short value is zero-filled, whatever follows it.
  unsigned char a[16], b[16];
  ASSERT_TRUE(aes_cbc_encrypt(3, "abcXXXXXXXXXXXXX", 16, a, _first.data()));
  ASSERT_TRUE(aes_cbc_encrypt(3, "abc\0\0\0\0\0\0\0\0\0\0\0\0", 16, b, _first.data()));
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
  unsigned char back[16];
  ASSERT_TRUE(aes_cbc_decrypt(16, a, back, _first.data()));
  EXPECT_EQ(std::memcmp(back, "abc\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
}

TEST_F(protected_value_test, without_usable_key_material_nothing_is_written) {
  const std::string good = stored("a value", _first);
  // The first key loaded in SetUp is still in the fixture and is passed below, yet both directions
  // fail. A key in hand is thus not enough, the secret of the current root must be readable too.
  use_secret(_root + "/broken", "not a secret\n");

  utl_stream_c plain("a value", 7), out("kept", 4);
  EXPECT_FALSE(plain.encrypt_to_base64(out, _first.data()));
  EXPECT_EQ(text_of(out), "kept");

  utl_stream_c s(good.c_str(), good.size()), target("kept", 4);
  EXPECT_FALSE(s.decrypt_from_base64(target, _first.data()));
  EXPECT_EQ(text_of(target), "kept");
  char buffer[16];
  size_t length = sizeof buffer;
  EXPECT_FALSE(s.decrypt_from_base64_into(buffer, &length));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_DATA);

  // A stream that keeps no text has nothing to protect.
  ascii_write_c writer;
  EXPECT_FALSE(writer.encrypt_to_base64(out, _first.data()));
}

}  // namespace
