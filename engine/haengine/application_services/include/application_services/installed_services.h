// Completes a monitored-service list from the services installed on this
// host. The program has none yet (service/engine_env.h): the list is then
// taken as it is.
#pragma once
struct service_entry_s;
template <class T>
class ptr_list_ct;

class installed_services_c {
 public:
  virtual ~installed_services_c() = default;
  virtual void complete(ptr_list_ct<service_entry_s>& services) = 0;
};
