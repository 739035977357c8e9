// A program whose thread ends after the process has started to exit, as a
// detached connection thread may: `crypto_exit_peer keep` leaves OpenSSL without
// its exit handler first (plat::keep_crypto_until_exit), `crypto_exit_peer plain`
// does not. The thread holds an OpenSSL error queue when it ends.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/crypto_at_exit.h"

namespace {

std::thread* g_late = nullptr;
std::atomic<bool> g_go{false};

// Registered before OpenSSL's handler, so it runs after it: the thread ends
// once OpenSSL's own exit handler (when there is one) has run.
void end_thread_last() {
  g_go = true;
  g_late->join();
  delete g_late;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::atexit(end_thread_last);
  if (std::strcmp(argv[1], "keep") == 0) plat::keep_crypto_until_exit();
  std::atomic<int> queued{-1};
  g_late = new std::thread([&queued] {
    // A digest fetch that fails leaves an error on this thread's queue.
    EVP_MD* md = EVP_MD_fetch(nullptr, "no-such-digest", nullptr);
    EVP_MD_free(md);
    queued = ERR_peek_error() != 0 ? 1 : 0;
    while (!g_go) std::this_thread::yield();
  });
  while (queued < 0) std::this_thread::yield();
  return queued == 1 ? 0 : 3;
}
