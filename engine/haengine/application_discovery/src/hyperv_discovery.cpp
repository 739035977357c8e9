#include "application_discovery/hyperv_discovery.h"

#include "hyperv_mng/hyperv_mng.h"
#include "tlog/zktr.h"

bool hyperv_discovery_c::fetch_db_info(const char*, const char*, const char*, const char*, int32_t product,
                                       bool it_is_ar, bool, utl_stream_c& out_text) {
  ZKTR_ENTRY("hyperv_discovery_c::fetch_db_info");
  ZKTR_PRINT(TR_LOG, "Hyper-V discovery starts {it_is_ar[%s]}\n", it_is_ar ? "True" : "False");
  const bool listed = hyperv_mng_n::listvm(out_text, product == 1);
  ZKTR_PRINT(TR_LOG, "Hyper-V discovery ends\n");
  return listed;
}
