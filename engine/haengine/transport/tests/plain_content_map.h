// A content map whose entries are the plain base entries, for the packet makers' tests.
#pragma once
#include "utl/content_map.h"

class plain_map_c : public content_map_c {
 public:
  content_map_entry_c* get_empty_entry(bool) override { return new content_map_entry_c; }
};
