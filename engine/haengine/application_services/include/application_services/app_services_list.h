// The Windows services of an application record: a name and one state word,
// the running flag (start pending or running when gathered) shifted left by
// 16, or-ed with the low 16 bits of the start type (2 automatic, 3 manual,
// 4 disabled). As XML a "services_list" of "service" elements with "name",
// "service_int" (the word), "status" and "startup_type"; readers take only
// the name and the word.
//
//   service_mng_c scm;
//   std::vector<app_service_s> services{{"MSSQLServer", app_service_list_n::gather_word(scm, "MSSQLServer")}};
//   app_service_list_n::write(list_item, services);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class service_mng_c;
class xml_item_c;

struct app_service_s {
  std::string name;
  uint32_t word = 0;

  bool running() const { return (word >> 16) != 0; }
  uint32_t start_type() const { return word & 0xFFFFu; }
};

namespace app_service_list_n {

uint32_t make_word(bool running, uint32_t start_type);
// "Running" or "Stopped".
const char* status_text(bool running);
// "Automatic", "Manual", "Disabled" for 2, 3, 4; "Unknown" otherwise.
const char* startup_type_text(uint32_t start_type);
// The service's word on this host: its start type (4 when the configuration
// cannot be read), running when its state is start pending or running.
uint32_t gather_word(service_mng_c& scm, const char* name);
// One "service" element per entry under list, in order.
void write(xml_item_c* list, const std::vector<app_service_s>& services);
// Every child of list, whatever its tag: its "name" and "service_int".
void read(const xml_item_c* list, std::vector<app_service_s>& services);
// One line per service: prefix, name, its status and start type.
void print(std::string& out, const std::vector<app_service_s>& services, const char* prefix);

}  // namespace app_service_list_n
