// The autorun services of an application's database instances: the
// application-service manager gathers them instance by instance for the
// instances the user selected in the application's database tree. Its two
// steps (fill the list for one instance, check it against the host's
// services) belong to the application-service layer above this one
// (application_services' db_service_mng_c implements them).
//
//   db_service_mng_c m;                       // fills and checks
//   ptr_string_list_c services;
//   m.get_autorun_service_list(4, &tree, services);
#pragma once
#include <cstdint>

#include "utl/stream.h"

class db_conf_c;
class ptr_string_list_c;

class db_service_steps_i {
 public:
  virtual ~db_service_steps_i() = default;

  // instance: none when the tree selects no instance.
  virtual bool _fill_autorun_service_list(const char* instance, int32_t application, db_conf_c* tree,
                                          ptr_string_list_c& services, utl_stream_c& scratch) = 0;
  virtual void verify_service_list(const char* instance, int32_t application, db_conf_c* tree,
                                   ptr_string_list_c& services) = 0;

  // For applications 1 to 10: a fill and a check per selected "dbinstance"
  // node of the tree in depth-first order, or one of each without an
  // instance when the tree (or its absence) selects none.
  void get_autorun_service_list(int32_t application, db_conf_c* tree, ptr_string_list_c& services);
};
