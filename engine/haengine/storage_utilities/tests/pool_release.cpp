// The TLS contexts end with each test of this program.
#include "tls_contexts_release.h"
