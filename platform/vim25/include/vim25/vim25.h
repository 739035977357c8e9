// The generated vSphere client (VimBindingProxy) and service skeleton
// (VimBindingService) with their data objects, prefix ns1, and the session
// limits every context of either side takes before it reads a peer.
#pragma once
#include "soapH.h"
#include "soapVimBindingProxy.h"
#include "soapVimBindingService.h"

namespace vim25 {

// Strings as UTF-8, keep-alive, and the bounds on what a peer may make the
// context allocate: nesting depth, one element's length, repeated elements.
void limit_context(struct soap* soap);

}  // namespace vim25
