// A snapshot builder's file in the scenario's spool.
#pragma once
#include "replication/rep_spool.h"

// The router's entry goes with the last holder of this one: the file is
// deleted unless that last release kept it (a synchroniser that handed the
// same path on to the router for sending keeps it).
class builder_spool_file_c : public z_spool_file_c {
 public:
  builder_spool_file_c(const z_file_c& message, spool_file_c* entry)
      : z_spool_file_c(nullptr, message, 1), _entry(entry) {}
  ~builder_spool_file_c() override {
    if (_file_kept())
      _entry->release_do_not_delete_file();
    else
      _entry->release();
  }

 private:
  spool_file_c* _entry;
};
