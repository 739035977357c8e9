/*
 * Tests the deployment secret, a one-line file under the host root from which keys and an IV are
 * derived. The first derivation on a fresh host makes the file, and later ones read it. The tests
 * plant, damage or copy that file with write_file and read_file, then derive through first_key or
 * the plat calls and compare the results as hex. A secret that is malformed or open to others must
 * give an error and stay on disk as it was. The last test lets several processes make the secret
 * at once.
 */
#include "platform/deploy_secret.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace {

using key_t32 = std::array<unsigned char, 32>;

// An empty file and one that can't be opened both give "", so a caller that must tell them apart
// needs another check.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  // The path must hold a '/': without one rfind gives npos, and the whole path would be made a
  // directory.
  plat::make_dirs(path.substr(0, path.rfind('/')));
  // The unnamed stream closes at the end of this statement, so the content is on file before the
  // mode is set.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), 0600);  // as a secret is kept; others may not read it
}

std::string hex(const unsigned char* p, size_t n) {
  std::string s;
  // Two digits and the closing NUL that snprintf writes.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

key_t32 first_key() {
  key_t32 k{};
  // EXPECT and not ASSERT, since ASSERT returns without a value and can't be used in a function
  // that returns one.
  EXPECT_TRUE(plat::protected_value_first_key(k.data())) << plat::last_error();
  return k;
}

// Secret bytes 00 01 .. 1f in the file's form.
const std::string counting_secret =
    "haengine-deployment-secret-1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";

class deploy_secret_test : public host_root_fixture {};

TEST_F(deploy_secret_test, first_use_makes_a_private_secret_that_stays) {
  const std::string path = plat::deploy_secret_path();
  EXPECT_EQ(path, _root + "/secrets/deployment.key");
  EXPECT_FALSE(exists(path));

  key_t32 a = first_key();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((_root + "/secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string made = read_file(path);
  // 29 characters of label and blank, 64 hex digits for 32 bytes and the line end make 94.
  ASSERT_EQ(made.size(), 29u + 64u + 1u);
  EXPECT_EQ(made.substr(0, 29), "haengine-deployment-secret-1 ");
  // The search starts at the first digit, index 29. The first character that is no digit must be
  // the line end at 29 + 64 = 93, which proves all 64 digits lower case.
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef", 29), 93u);
  EXPECT_EQ(made.back(), '\n');

  // Later uses read the same secret and leave the file alone.
  EXPECT_EQ(first_key(), a);
  EXPECT_TRUE(plat::ensure_deploy_secret());
  EXPECT_EQ(read_file(path), made);
}

// Stored values written by one build must stay readable by the next: the
// derivation and its labels are part of the stored format.
TEST_F(deploy_secret_test, derived_keys_are_pinned_for_a_known_secret) {
  write_file(plat::deploy_secret_path(), counting_secret);
  unsigned char k1[32], k2[32], iv[16];
  ASSERT_TRUE(plat::protected_value_first_key(k1));
  ASSERT_TRUE(plat::protected_value_second_key(k2));
  ASSERT_TRUE(plat::protected_value_iv(iv));
  // A change in these three values means that the derivation has changed and that values already
  // stored can't be read any more. Correct the derivation then, not the expected text.
  EXPECT_EQ(hex(k1, 32), "899dd37ebc89fc9b0f90369277e98ea1de045a2f1aa2164463fdac728fd817ec");
  EXPECT_EQ(hex(k2, 32), "2ed07ad33904f404c8c21c90cd0be8e4002c4b1ae9bff77333a1433ab7b8c68c");
  EXPECT_EQ(hex(iv, 16), "955c420869816a2621ec7a1ec22e5d61");

  unsigned char other[32];
  // The same secret under a different label must give a different key.
  ASSERT_TRUE(plat::derive_deploy_key("another label", other, sizeof other));
  EXPECT_NE(hex(other, 32), hex(k1, 32));
}

// The set-up a program runs on a thread of its own beside its start: the
// derivations beside it give the same keys.
TEST_F(deploy_secret_test, the_set_up_beside_derivations_leaves_their_keys_as_they_are) {
  write_file(plat::deploy_secret_path(), counting_secret);
  // Sized before the threads start, as each thread holds a reference to its own element and growth
  // would move them.
  std::vector<std::string> keys(4);
  {
    std::vector<std::thread> threads;
    threads.emplace_back([] { plat::prepare_key_derivation(); });
    for (auto& key : keys)
      threads.emplace_back([&key] {
        plat::prepare_key_derivation();
        unsigned char k[32];
        // A failed derivation leaves the element empty, which the comparison after the joins
        // reports.
        if (plat::protected_value_first_key(k)) key = hex(k, 32);
      });
    for (auto& t : threads) t.join();
  }
  for (const auto& key : keys) EXPECT_EQ(key, "899dd37ebc89fc9b0f90369277e98ea1de045a2f1aa2164463fdac728fd817ec");
}

TEST_F(deploy_secret_test, bad_arguments_fail_with_87_and_clear_the_output) {
  unsigned char out[16];
  struct bad_case {
    const char* name;
    std::string_view label;
    size_t n;
  };
  const bad_case cases[] = {{"empty_label", "", 16}, {"no_bytes", "x", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filling makes it visible that the failing call itself clears the output.
    std::fill(std::begin(out), std::end(out), 0xAA);
    // Reset for each case, so that a code left by the case before can't pass for this one's.
    plat::set_last_error(0);
    EXPECT_FALSE(plat::derive_deploy_key(c.label, out, c.n));
    EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
    if (c.n) {
      EXPECT_EQ(hex(out, c.n), std::string(2 * c.n, '0'));
    }
  }
  EXPECT_FALSE(plat::derive_deploy_key("x", nullptr, 16));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
  // The most that one call derives is 255 blocks of 32 bytes, 8160 in all. 8161 is refused, and
  // after the pop_back the exact limit is accepted.
  std::vector<unsigned char> big(255 * 32 + 1);
  EXPECT_FALSE(plat::derive_deploy_key("x", big.data(), big.size()));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
  big.pop_back();
  EXPECT_TRUE(plat::derive_deploy_key("x", big.data(), big.size()));
}

TEST_F(deploy_secret_test, a_malformed_secret_is_an_error_and_never_replaced) {
  const std::string good = counting_secret;
  // Each text breaks the form in its own way; the last has the right size and still must not pass
  // for a secret.
  const std::string bad[] = {
      "",
      good.substr(0, good.size() - 1),                       // no line end
      good.substr(0, good.size() - 3) + "\n",                // a digit short
      good.substr(0, good.size() - 1) + "0\n",               // a digit long
      good + "\n",                                           // trailing line
      "haengine-deployment-secret-2" + good.substr(28),      // unknown version
      good.substr(0, 29) + "A" + good.substr(30),            // capital hex digit
      good.substr(0, 29 + 63) + "g\n",                       // not a digit
      std::string(good.size(), '\0'),                        // zeros of the right size
  };
  const std::string path = plat::deploy_secret_path();
  for (size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(i);
    write_file(path, bad[i]);
    unsigned char k[32];
    plat::set_last_error(0);
    EXPECT_FALSE(plat::protected_value_first_key(k));
    EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_DATA);
    // The call that makes a missing secret must not take a bad one for missing.
    EXPECT_FALSE(plat::ensure_deploy_secret());
    // Replacing the file would lose the keys of all values stored under the old secret, so even a
    // broken one stays for a person to restore.
    EXPECT_EQ(read_file(path), bad[i]);
  }
}

// As ssh with private keys: a secret group or others may read is refused and
// left exactly as it is, with a text naming the file and the fix.
TEST_F(deploy_secret_test, a_secret_others_may_read_is_refused_and_left_alone) {
  const std::string path = plat::deploy_secret_path();
  struct mode_case {
    mode_t mode;
    bool accepted;
  };
  // What counts is whether group or others have read permission; 0400 shows that the owner needs
  // no write permission.
  const mode_case cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false},
                             {0644, false}, {0660, false}, {0606, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode);
    write_file(path, counting_secret);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // Mode, inode and content are compared afterwards. The inode would show a file that was
    // replaced by an equal one.
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    // Accepted modes must empty this text, so an old message can't be taken for a new one.
    std::string why = "stale";
    plat::set_last_error(0);
    EXPECT_EQ(plat::ensure_deploy_secret(&why), c.accepted);
    unsigned char k[32];
    EXPECT_EQ(plat::protected_value_first_key(k), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_EQ(plat::last_error(), plat::ERROR_ACCESS_DENIED);
      EXPECT_NE(why.find(path), std::string::npos) << why;
      // The message holds the whole command, ready to be run.
      EXPECT_NE(why.find("chmod 600 " + path), std::string::npos) << why;
      EXPECT_EQ(hex(k, 32), std::string(64, '0'));
    }
    struct stat after{};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(path), counting_secret);
    ::chmod(path.c_str(), 0600);
  }
  // A missing file is still made, private.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::string why;
  EXPECT_TRUE(plat::ensure_deploy_secret(&why)) << why;
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(deploy_secret_test, an_unusable_place_is_an_error) {
  // "secrets" is a file, so neither the directory nor the secret can be made.
  write_file(_root + "/secrets", "not a directory");
  // The call must fail without removing the file that is in its way.
  EXPECT_FALSE(plat::ensure_deploy_secret());
  EXPECT_NE(plat::last_error(), 0u);
  EXPECT_EQ(read_file(_root + "/secrets"), "not a directory");
}

TEST_F(deploy_secret_test, hosts_agree_only_with_a_copy_of_the_secret) {
  const std::string host_a = _root + "/a", host_b = _root + "/b", host_c = _root + "/c";
  // Moving the host root lets one process play three hosts in turn. The first derivation under
  // host_a makes its secret.
  plat::set_host_root(host_a);
  key_t32 a = first_key();
  unsigned char a2[32];
  ASSERT_TRUE(plat::protected_value_second_key(a2));

  // The copy is in place before host_b derives anything; otherwise host_b would make a secret of
  // its own, as host_c does below.
  write_file(host_b + "/secrets/deployment.key", read_file(host_a + "/secrets/deployment.key"));
  plat::set_host_root(host_b);
  EXPECT_EQ(first_key(), a);
  unsigned char b2[32];
  ASSERT_TRUE(plat::protected_value_second_key(b2));
  EXPECT_EQ(hex(b2, 32), hex(a2, 32));

  plat::set_host_root(host_c);
  EXPECT_NE(first_key(), a);
}

// Several processes start on a fresh host at once: all end up with one secret.
TEST_F(deploy_secret_test, racing_makers_end_with_one_secret) {
  constexpr int makers = 6;
  std::vector<pid_t> pids;
  std::vector<int> pipes;
  for (int i = 0; i < makers; ++i) {
    // One pipe per child brings its key back to the parent, as a forked child shares no memory
    // with it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      unsigned char k[32];
      bool ok = plat::protected_value_first_key(k);
      // 32 bytes fit into an empty pipe, so the child can write and exit before the parent reads.
      ssize_t w = ok ? ::write(fds[1], k, sizeof k) : 0;
      ::_exit(w == static_cast<ssize_t>(sizeof k) ? 0 : 1);
    }
    ::close(fds[1]);
    // The parent has closed its write end by now, so no later child inherits it and the read below
    // meets the end of file when a child fails without writing.
    pids.push_back(pid);
    pipes.push_back(fds[0]);
  }
  std::vector<std::string> keys;
  for (int i = 0; i < makers; ++i) {
    unsigned char k[32];
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until the key is whole or the
    // pipe ends.
    while (got < sizeof k) {
      ssize_t r = ::read(pipes[i], k + got, sizeof k - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    ::close(pipes[i]);
    int status = 0;
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, sizeof k);
    keys.push_back(hex(k, sizeof k));
  }
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  // The secret left on disk must be the one that the children used, not one that a late maker put
  // over it.
  EXPECT_EQ(hex(first_key().data(), 32), keys[0]);

  // No temporary file stays behind.
  std::vector<std::string> names;
  if (DIR* d = ::opendir((_root + "/secrets").c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
    ::closedir(d);
  }
  EXPECT_EQ(names, std::vector<std::string>{"deployment.key"});
}

}  // namespace
