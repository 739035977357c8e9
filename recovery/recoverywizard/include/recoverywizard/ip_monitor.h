// The network of the wizard's run: the static address the unattended
// settings ask for, and the watch on the host's addresses that posts the
// context's event 4 once per change the kernel reports (an rtnetlink address
// socket in the host's namespace). Stop wakes the watching thread through an
// eventfd beside that socket and joins it; no thread is ever ended by force.
#pragma once
#include <mutex>
#include <thread>

#include "devinject/dr_log.h"

namespace wizard {

// The static address and DNS servers of the unattended settings (DHCP 0);
// nothing without them.
void ConfigureStaticIp();

class CIPMonitor {
 public:
  CIPMonitor();
  ~CIPMonitor() { Stop(); }
  CIPMonitor(const CIPMonitor&) = delete;
  CIPMonitor& operator=(const CIPMonitor&) = delete;

  // At most once; a thread that cannot start is logged and nothing is watched.
  void Start();
  // Wakes and joins the thread; nothing to do when Start never ran.
  void Stop();
  bool running() const { return _thread.joinable(); }

 private:
  void _run();
  void _close();
  devinject::CDRLog _log;
  std::mutex _lock;  // the stop request against the thread's start
  int _wake = -1;    // eventfd
  int _socket = -1;  // rtnetlink, bound to the address groups
  bool _stop = false, _started = false;
  std::thread _thread;
};

}  // namespace wizard
