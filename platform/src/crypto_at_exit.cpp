/*
 * Starts OpenSSL without its exit handler, leaving its state usable during exit.
 */
#include "platform/crypto_at_exit.h"

#include <openssl/crypto.h>

namespace plat {

void keep_crypto_until_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace plat
