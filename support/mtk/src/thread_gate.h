// Hand-over of an event whose waiter destroys it as soon as the wait returns.
// An event's set() still touches the event after the waiter can see it set,
// so setter and waiter meet at a gate: the waiter passes the gate only once
// set() has returned.
#pragma once
#include "mtk/sync.h"

namespace mtk_detail {

void set_gated(mtk_event_c& e);
// Called after the wait on such an event has returned, before the event may go.
void pass_gate();

}  // namespace mtk_detail
