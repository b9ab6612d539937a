// How a worker thread reports to the main window: it posts a message, as the window thread's
// own code does. A record handed over with a message (a received packet, a connected socket)
// is owned by the message: the receiver takes it, and a message dropped unhandled (the window
// gone, the program ending) frees it.
#pragma once

#include <memory>

#include "srv_messages.h"

struct SrvPosted {
  virtual ~SrvPosted() = default;
};

class SrvWindowPoster {
 public:
  virtual ~SrvWindowPoster() = default;
  // Callable from any thread. false when there is no window to receive it; the record is
  // freed then.
  virtual bool PostMessage(UINT message, WPARAM wParam, LPARAM lParam,
                           std::unique_ptr<SrvPosted> record = nullptr) = 0;
};
