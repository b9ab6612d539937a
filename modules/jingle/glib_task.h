// Running work on the thread of a GMainContext (the signalling thread).
#pragma once

#include <functional>

typedef struct _GMainContext GMainContext;

namespace zjingle {

// Queues task to run on the thread that runs context: always later, never in place, so that
// nothing re-enters a handler still on the stack. A task that throws is logged. A task never
// run (the context is destroyed first) is freed with it.
void PostTask(GMainContext* context, std::function<void()> task);

// Runs task on the thread that runs context and waits for it; in place when called on that
// thread. The context must be running.
void RunAndWait(GMainContext* context, const std::function<void()>& task);

}  // namespace zjingle
