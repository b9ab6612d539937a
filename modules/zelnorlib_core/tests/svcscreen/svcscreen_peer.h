// The real nxvdrsvc ($ZELNOR_BIN_DIR/nxvdrsvc) for the secure desktop's tests: started,
// asked over its socket, stopped.
#pragma once

#include "service_peer.h"

namespace svcscreen_test {

// The daemon with its screen exchange's counters.
class ServicePeer : public nxvdrsvc_peer::ServiceProcess {
 public:
  Counts Status() { return StatusOf("SECURE-STATUS"); }
};

}  // namespace svcscreen_test
