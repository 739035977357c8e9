#include "vim25/vim25.h"

// The namespace table of the generated code, once in the process.
#include "VimBinding.nsmap"

namespace vim25 {

void limit_context(struct soap* soap) {
  soap_set_mode(soap, SOAP_C_UTFSTRING | SOAP_IO_KEEPALIVE);
  soap->maxlevel = 64;
  soap->maxlength = 16 * 1024 * 1024;
  soap->maxoccurs = 100000;
}

}  // namespace vim25
