// Included by one source of a test program whose tests make TLS contexts: the
// contexts, with the trusted CAs, the revocation list and the default pair they
// were made from, end with each test, so the next test's are made from its own
// host root and SSL_CERT_FILE.
#pragma once
#include "test_process.h"
#include "transport/ssl_utility.h"

[[maybe_unused]] static const bool tls_contexts_released = ha_test::release_after_each_test(
    "the TLS contexts", [] {
      ssl_utility_c::uninitialize_ssl();
      return true;
    });
