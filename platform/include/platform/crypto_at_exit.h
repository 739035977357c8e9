// How an engine program leaves OpenSSL at its exit.
#pragma once

namespace plat {

// OpenSSL's own exit handler frees its state while detached threads may still
// be ending; a thread that ends after it can no longer free its error queue.
// Without the handler each thread's queue goes as the thread ends and the
// library's state stays reachable until the process is gone. Called first
// thing in main, before any other use of OpenSSL.
void keep_crypto_until_exit();

}  // namespace plat
