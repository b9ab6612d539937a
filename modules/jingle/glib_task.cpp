#include "glib_task.h"

#include <glib.h>

#include <exception>
#include <future>
#include <memory>
#include <mutex>

#include "dbgout/dbgout.h"

namespace zjingle {
namespace {

using Task = std::function<void()>;

// GLib hands the task and its source over under its own locks, which the thread sanitizer
// does not see. Posting under this mutex, and taking it before a task runs or is freed,
// shows it that everything the poster did (to the task and to GLib's source lists) comes
// before.
std::mutex& Handoff() {
  static std::mutex mutex;
  return mutex;
}

void Received() { std::lock_guard<std::mutex> lock(Handoff()); }

gboolean RunTask(gpointer data) {
  Received();
  try {
    (*static_cast<Task*>(data))();
  } catch (const std::exception& e) {
    DBGOUT(DBG_GOOGLE, DBG_ERR, L"signalling task failed: %S", e.what());
  } catch (...) {
    DBGOUT(DBG_GOOGLE, DBG_ERR, L"signalling task failed");
  }
  return G_SOURCE_REMOVE;
}

void DeleteTask(gpointer data) {
  Received();
  delete static_cast<Task*>(data);
}

}  // namespace

void PostTask(GMainContext* context, std::function<void()> task) {
  auto owned = std::make_unique<Task>(std::move(task));
  std::lock_guard<std::mutex> lock(Handoff());
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, RunTask, owned.release(), DeleteTask);
  g_source_attach(source, context);
  g_source_unref(source);
}

void RunAndWait(GMainContext* context, const std::function<void()>& task) {
  if (g_main_context_is_owner(context)) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  PostTask(context, [&] {
    try {
      task();
    } catch (...) {
      done.set_value();
      throw;
    }
    done.set_value();
  });
  finished.wait();
}

}  // namespace zjingle
