// Helpers shared by the sources of the transport unit.
#pragma once

class utl_stream_c;

namespace transport_n {

// The message store's own text for an id; false (and out empty) when the
// store has none, also when it would answer with its fallback text.
bool store_text(const char* id, utl_stream_c& out);

}  // namespace transport_n
