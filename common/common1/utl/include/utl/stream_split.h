// Cutting a stream's text into pieces at separator bytes. Every non-empty
// piece is appended, in order; empty pieces (consecutive separators,
// separators at the ends) are dropped. Null or empty separators add nothing.
// The stream is not changed.
#pragma once

class utl_stream_c;
class string_list_c;
class string_array_c;

void split_to_list(const utl_stream_c& stream, string_list_c& list, const char* separators);
void split_to_array(const utl_stream_c& stream, string_array_c& array, const char* separators);
