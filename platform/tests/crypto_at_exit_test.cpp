#include "platform/crypto_at_exit.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace {

uint32_t run_peer(const std::string& mode, std::string* err) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  if (!p.start({CRYPTO_EXIT_PEER_PATH, mode}, o) || !p.wait(60000)) return 1000;
  uint32_t code = 1000;
  p.exit_code(&code);
  std::string out;
  p.take_output(&out, err);
  return code;
}

// gcc reads a whole #if line: __has_feature only behind its own test.
#if defined(__SANITIZE_ADDRESS__)
#define HA_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HA_LEAK_CHECKED 1
#endif
#endif
#ifndef HA_LEAK_CHECKED
#define HA_LEAK_CHECKED 0
#endif

// A thread that ends after the process began to exit (a detached connection
// thread) with an OpenSSL error queue: OpenSSL's exit handler has taken the
// key that frees the queue, which a leak check reports and which fails the
// program's exit. Without that handler the queue goes with its thread.
TEST(CryptoAtExit, AThreadEndingAfterTheExitHandlersFreesItsErrorQueue) {
  std::string err;
  EXPECT_EQ(run_peer("keep", &err), 0u) << err;
#if HA_LEAK_CHECKED
  // The fault the call avoids, seen where a leak check runs.
  EXPECT_NE(run_peer("plain", &err), 0u);
  EXPECT_NE(err.find("CRYPTO_zalloc"), std::string::npos) << err;
#endif
}

}  // namespace
