// The byte-order helpers live with the platform, the lowest library that
// needs them; this name stays for the code that includes it.
#pragma once
#include "platform/byte_order.h"
