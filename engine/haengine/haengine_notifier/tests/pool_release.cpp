// The transport's pool and the TLS contexts end with each test of this program.
#include "tls_contexts_release.h"
#include "transport_pool_release.h"
