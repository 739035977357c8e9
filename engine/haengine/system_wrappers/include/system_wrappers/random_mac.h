// Pseudo-random numbers and the random MAC addresses of replica machines.
#pragma once
#include <string>

// A number in [0, bound); 0 for a bound of 0.
unsigned random_below(unsigned bound);
// "00:50:56:" and three byte pairs from 00:00:00 to 3f:ff:fe.
std::string make_vmware_mac();
// "00:1D:D8:" and three byte pairs from b7:1c:00 to f4:1f:fe.
std::string make_hyperv_mac();
