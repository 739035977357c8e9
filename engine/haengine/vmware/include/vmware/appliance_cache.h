// The appliance searches' answers, one per endpoint, address and kind of
// answer (configuration path or id), so another endpoint or address is never
// given the first one's machine. A found answer is kept for the process; an
// empty one is asked for again next time.
//
//   std::u16string path = esx_n::cached_appliance(vim->url(), ip, true, [&] { return search(ip); });
#pragma once
#include <functional>
#include <string>

namespace esx_n {

std::u16string cached_appliance(const std::string& endpoint, const std::u16string& ip, bool want_path,
                                const std::function<std::u16string()>& search);
// Forgets every answer (tests).
void reset_appliance_cache();

}  // namespace esx_n
