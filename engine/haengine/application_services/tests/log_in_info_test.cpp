// The stored log-ins of virtualisation servers.
#include "application_services/log_in_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "host_root_fixture.h"
#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/stream.h"

namespace {

// An absent or unreadable store yields an empty string rather than a failure.
std::string log_in_file_text() {
  std::ifstream in(log_in_info_c::file_path(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts text on disk without going through the store's own writer, so a test can plant an older,
// foreign or broken form. The folder is made first because ofstream creates no directories.
void write_log_in_file(const std::string& text) {
  plat::make_dirs(plat::host_path("vm"));
  std::ofstream(log_in_info_c::file_path(), std::ios::binary | std::ios::trunc) << text;
}

// The older form of a password: RC4 under the 16 key bytes, in Base64.
std::string legacy_protect(const std::string& password, const std::string& key) {
  // Zero-filled, so a key shorter than 16 bytes is padded with zeros; a longer one is cut at 16.
  unsigned char k[16] = {};
  std::memcpy(k, key.data(), std::min<size_t>(key.size(), 16));
  std::string bytes = password;
  // The cipher state is set up afresh on each call, so one password under one key always gives the
  // same text. RC4 keeps the length, which lets the bytes be encrypted in place.
  rc4_state_s state;
  RC4_set_key(&state, k);
  RC4(&state, bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
      reinterpret_cast<unsigned char*>(bytes.data()));
  utl_stream_c out;
  base64_encode_block(bytes.data(), bytes.size(), out);
  return out.c_str();
}

// The result is compared as text with what the store wrote, so this relies on equal passwords
// encrypting to equal text under the first key.
std::string current_protect(const std::string& password) {
  unsigned char key[plat::protected_value_key_size];
  EXPECT_TRUE(plat::protected_value_first_key(key));
  utl_stream_c out;
  EXPECT_TRUE(aes_encrypt_to_base64(password.size(), password.data(), out, key));
  return out.c_str();
}

struct found_s {
  bool found;
  std::string user, password;
};

// Opens a new store for each question, so the answer reflects what earlier calls left on disk. The
// entry pointer is only tested for null, since the store it came from ends with this function.
found_s find(const char* host, const char* port) {
  log_in_info_c store;
  found_s f;
  f.found = store.find_entry_by_host(host, port, f.user, f.password) != nullptr;
  return f;
}

class log_in_store : public host_root_fixture {
 protected:
  // The configuration was read from a path under the host root, so it is let go before the base
  // fixture tears that root down.
  void TearDown() override {
    cfg.reset();
    host_root_fixture::TearDown();
  }
  // The object stays in the fixture, so the settings outlive this call and last until TearDown. A
  // failed ASSERT here leaves only this helper, not the calling test.
  void configure(const std::string& text) {
    const std::string path = _root + "/haengine.cfg";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    cfg = std::make_unique<cfg_file_c>();
    ASSERT_TRUE(cfg->read_this(path.c_str(), nullptr, true));
  }
  std::unique_ptr<cfg_file_c> cfg;
};

}  // namespace

TEST_F(log_in_store, EntriesAreFoundByHostInAnyCaseAndByPortAsText) {
  ASSERT_TRUE(log_in_info_c::save_password("ESX1", "443", "root", "pw-Secret-1"));
  // Same host in another case but with another port: a second entry, not a replacement of the
  // first.
  ASSERT_TRUE(log_in_info_c::save_password("esx1", "902", "admin", ""));
  struct row_s {
    const char* host;
    const char* port;
    bool found;
    const char* user;
    const char* password;
  } rows[] = {
      {"esx1", "443", true, "root", "pw-Secret-1"},
      {"Esx1", "443", true, "root", "pw-Secret-1"},
      {"esx1", "0443", false, "", ""},
      {"esx1", "902", true, "admin", ""},
      {"esx2", "443", false, "", ""},
  };
  // The row with port "0443" shows that ports are compared as text: as a number it would equal 443
  // and be found.
  for (const row_s& r : rows) {
    SCOPED_TRACE(std::string(r.host) + ":" + r.port);
    const found_s f = find(r.host, r.port);
    EXPECT_EQ(f.found, r.found);
    if (!r.found) continue;
    EXPECT_EQ(f.user, r.user);
    EXPECT_EQ(f.password, r.password);
  }
  // Saved again: the entry is replaced, not added.
  ASSERT_TRUE(log_in_info_c::save_password("esx1", "443", "root", "pw-Secret-2"));
  log_in_info_c store;
  // Three saves, two entries: ESX1:443, replaced by the save for esx1:443, and esx1:902.
  EXPECT_EQ(store.get_entry_count(), 2u);
  EXPECT_EQ(store.loaded_version(), "1.1");
  std::string host, port, user, stored;
  // Indexes start at 0, so 1 is the last entry and 2 is refused. The password comes back in its
  // stored form; an empty one is stored as empty text, hence the trailing colon below.
  ASSERT_TRUE(store.get_entry(1, host, port, user, stored));
  EXPECT_EQ(host + ":" + port + ":" + user + ":" + stored, "esx1:902:admin:");
  EXPECT_FALSE(store.get_entry(2, host, port, user, stored));
  EXPECT_EQ(find("ESX1", "443").password, "pw-Secret-2");

  // No password in the clear; the folder and the file are the engine's alone.
  const std::string text = log_in_file_text();
  // The common beginning of both passwords is searched for, so neither the replaced nor the
  // current one may appear.
  EXPECT_EQ(text.find("pw-Secret"), std::string::npos) << text;
  EXPECT_NE(text.find("LOG_IN_ENTRIES version=\"1.1\""), std::string::npos) << text;
  struct stat st = {};
  ASSERT_EQ(::stat(log_in_info_c::file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(plat::host_path("vm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(log_in_store, AnEntryWithoutPortMatchesAnyPortAndGainsTheOneItWasFoundWith) {
  write_log_in_file("<LOG_IN_ENTRIES version=\"1.1\"><LOG_IN_ENTRY HOST=\"xen7\" USER_NAME=\"root\" PASSWORD=\"" +
                    current_protect("xen-pw") + "\"/></LOG_IN_ENTRIES>");
  // A plain lookup with 443 matches but does not tie the entry to that port; otherwise the lookup
  // with 902 below would fail.
  EXPECT_EQ(find("XEN7", "443").password, "xen-pw");
  {
    log_in_info_c store;
    std::string user, password;
    // This call, unlike find_entry_by_host, writes the port into the entry it matched. The next
    // lookups use new stores, so they also prove that the port reached the disk.
    ASSERT_NE(store.find_entry_with_port("xen7", "902", user, password), nullptr);
    EXPECT_EQ(user + "/" + password, "root/xen-pw");
  }
  EXPECT_FALSE(find("xen7", "443").found);
  const found_s f = find("xen7", "902");
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.password, "xen-pw");
}

TEST_F(log_in_store, AnOlderFileReadsAndIsWrittenInTheCurrentFormWhenSaved) {
  // Exactly 16 characters, so legacy_protect neither pads nor cuts it.
  const std::string key = "older-store-key!";
  configure(std::string(log_in_info_c::log_in_key_setting) + " = " + key + "\n");
  write_log_in_file("<LOG_IN_ENTRIES><LOG_IN_ENTRY HOST=\"vc1\" PORT=\"443\" USER_NAME=\"admin\" PASSWORD=\"" +
                    legacy_protect("old-pw", key) + "\"/></LOG_IN_ENTRIES>");
  {
    log_in_info_c store;
    // The planted root element has no version attribute, which reads as an empty version and goes
    // with the older password form.
    EXPECT_EQ(store.loaded_version(), "");
  }
  EXPECT_EQ(find("vc1", "443").password, "old-pw");
  // Saving vc2 rewrites the whole store, so the untouched vc1 entry is converted as well, as its
  // stored text below shows.
  ASSERT_TRUE(log_in_info_c::save_password("vc2", "443", "other", "new-pw"));
  log_in_info_c store;
  EXPECT_EQ(store.loaded_version(), "1.1");
  std::string host, port, user, stored;
  ASSERT_TRUE(store.get_entry(0, host, port, user, stored));
  EXPECT_EQ(stored, current_protect("old-pw"));
  EXPECT_EQ(find("vc1", "443").password, "old-pw");
  EXPECT_EQ(find("vc2", "443").password, "new-pw");
}

TEST_F(log_in_store, APasswordThatCannotBeProtectedIsNotStored) {
  // A malformed deployment secret: no key for the password.
  plat::make_dirs(plat::host_path("secrets"));
  std::ofstream(plat::host_path("secrets/deployment.key")) << "not a secret\n";
  ::chmod(plat::host_path("secrets/deployment.key").c_str(), 0600);
  EXPECT_FALSE(log_in_info_c::save_password("esx1", "443", "root", "pw"));
  // The refused save must not leave even an empty store behind.
  EXPECT_EQ(::access(log_in_info_c::file_path().c_str(), F_OK), -1);
  // An empty password needs no key.
  EXPECT_TRUE(log_in_info_c::save_password("esx1", "443", "root", ""));
}

TEST_F(log_in_store, AMissingOrForeignFileReadsAsAnEmptyStore) {
  // An empty file, text that is not XML, and well-formed XML with another root element.
  for (const char* text : {"", "not xml", "<OTHER/>"}) {
    SCOPED_TRACE(text);
    write_log_in_file(text);
    log_in_info_c store;
    EXPECT_EQ(store.get_entry_count(), 0u);
    std::string user, password;
    EXPECT_EQ(store.find_entry_by_host("esx1", "443", user, password), nullptr);
  }
}

// Two processes of one host root save at once: neither loses the other's entries.
TEST_F(log_in_store, ConcurrentWritersKeepEveryEntry) {
  // Made before the fork, so both children start with the same secret and neither has to create
  // one while they race.
  ASSERT_TRUE(plat::ensure_deploy_secret());
  constexpr int per_writer = 15;
  pid_t children[2];
  for (int w = 0; w < 2; ++w) {
    children[w] = ::fork();
    ASSERT_GE(children[w], 0);
    if (children[w] == 0) {
      bool ok = true;
      // The save stands to the left of the &&, so it still runs after an earlier one has failed.
      for (int i = 0; i < per_writer; ++i)
        ok = log_in_info_c::save_password(("w" + std::to_string(w) + "-" + std::to_string(i)).c_str(), "443",
                                          "user", "pw") && ok;
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    // WIFEXITED comes first because the exit status means something only if the child was not
    // ended by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  log_in_info_c store;
  // All 30 host names differ, so a lower count means one process wrote back a list that lacked the
  // other's additions.
  EXPECT_EQ(store.get_entry_count(), 2u * per_writer);
  EXPECT_EQ(find("w1-14", "443").password, "pw");
}
