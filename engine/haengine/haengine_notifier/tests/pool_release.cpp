// The transport's pool ends with each test of this program.
#include "transport_pool_release.h"
