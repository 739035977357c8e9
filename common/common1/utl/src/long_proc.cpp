/*
 * Reports a stop once the stop object is signaled; without such an object the answer is false.
 */
#include "utl/long_proc.h"

#include "mtk/sync.h"

bool stoppable_long_proc_c::is_stopped() { return _stop && _stop->signaled(); }
