// PulseAudio: the default sink's mute and volume, watched through a subscription to sink and
// server changes on a threaded main loop of the watch's own.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/volume.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <dbgout/dbgout.h>

#include "audio/audio.h"
#include "audio/volume.h"

namespace zelnor::platform::audio {
namespace {

// Reports the default sink's mute and volume by keeping a PulseAudio context on a threaded main
// loop. Each sink or server event starts the same chain: ask for the server info, look up the
// default sink by name, compute the state and call the callback if it changed. Start and Stop run
// on the caller's thread and the chain on the loop's thread, with the loop's lock between them. A
// one-time query is a short-lived watch whose first report is awaited.
constexpr auto kFirstStateTimeout = std::chrono::seconds(5);

class PulseVolumeWatch final : public VolumeWatch {
 public:
  ~PulseVolumeWatch() override { Stop(); }

  int Start(Callback onChange) override {
    if (loop_ != nullptr) return kAudioErrBusy;
    callback_ = std::move(onChange);
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return kAudioErrNoServer;
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "zelnor-volume");
    if (ctx_ == nullptr) {
      Stop();
      return kAudioErrNoServer;
    }
    pa_context_set_state_callback(ctx_, &OnState, this);
    pa_context_set_subscribe_callback(ctx_, &OnEvent, this);
    // Never start a server of our own.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_) < 0) {
      // Logged before Stop, which releases the context the error is read from.
      DBGOUT(DBG_SOUND, DBG_ERR, L"volume watch: %S", pa_strerror(pa_context_errno(ctx_)));
      Stop();
      return kAudioErrNoServer;
    }
    pa_threaded_mainloop_lock(loop_);
    pa_context_state_t st;
    // The lock is held from the check to the wait, which releases it while sleeping, so OnState's
    // signal cannot slip in between. A failed or terminated context also ends the loop.
    while ((st = pa_context_get_state(ctx_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(st))
      pa_threaded_mainloop_wait(loop_);
    if (st == PA_CONTEXT_READY) {
      // Sink events cover mute and volume changes; server events cover a switch to another default
      // sink.
      const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
      if (pa_operation* op = pa_context_subscribe(ctx_, mask, nullptr, nullptr)) pa_operation_unref(op);
      // Asked for after subscribing, so a change made after this first answer still brings an
      // event.
      Refresh();
    }
    // Released before Stop can run: Stop joins the loop's thread, which needs this lock to finish.
    pa_threaded_mainloop_unlock(loop_);
    if (st != PA_CONTEXT_READY) {
      DBGOUT(DBG_SOUND, DBG_ERR, L"volume watch: no sound server");
      Stop();
      return kAudioErrNoServer;
    }
    return 0;
  }

  void Stop() override {
    if (loop_ == nullptr) return;
    // Joins the loop's thread: no callback runs after this.
    pa_threaded_mainloop_stop(loop_);
    if (ctx_ != nullptr) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    // Freed after the context, whose disconnect can still call OnState, which uses loop_.
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

 private:
  // On the loop's thread (or with its lock held).
  void Refresh() {
    if (pa_operation* op = pa_context_get_server_info(ctx_, &OnServerInfo, this)) pa_operation_unref(op);
  }

  static void OnState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseVolumeWatch*>(self)->loop_, 0);
  }

  static void OnEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
    static_cast<PulseVolumeWatch*>(self)->Refresh();
  }

  static void OnServerInfo(pa_context* c, const pa_server_info* info, void* self) {
    // Without a default sink nothing is reported, and a waiting query runs into its timeout.
    if (info == nullptr || info->default_sink_name == nullptr) return;
    if (pa_operation* op = pa_context_get_sink_info_by_name(c, info->default_sink_name, &OnSinkInfo, self))
      pa_operation_unref(op);
  }

  static void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* raw) {
    // The answer arrives as one call with the sink and a closing call with eol set; an error sets
    // eol as well.
    if (eol != 0 || info == nullptr) return;
    auto* self = static_cast<PulseVolumeWatch*>(raw);
    VolumeState state;
    state.muted = info->mute != 0;
    const uint64_t top = pa_cvolume_max(&info->volume);
    // Adds half a unit to round to nearest: 43691 of 65536 is 66.67% and gives 67, where plain
    // division would give 66.
    state.percent = static_cast<int>((top * 100 + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM);
    // reported_ lets the first state through even if it equals last_'s initial value, unmuted at
    // 0%.
    if (self->reported_ && state.muted == self->last_.muted && state.percent == self->last_.percent) return;
    self->reported_ = true;
    self->last_ = state;
    self->callback_(state);
  }

  Callback callback_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool reported_ = false;  // on the loop's thread
  VolumeState last_;
};

}  // namespace

std::unique_ptr<VolumeWatch> CreatePulseVolumeWatch() { return std::make_unique<PulseVolumeWatch>(); }

int QueryVolumePulse(VolumeState* out) {
  std::mutex mu;
  std::condition_variable got;
  bool have = false;
  VolumeState first;
  // Declared after the variables its callback uses, so it is destroyed, and its thread joined,
  // before they go.
  PulseVolumeWatch watch;
  const int err = watch.Start([&](const VolumeState& state) {
    std::lock_guard<std::mutex> lock(mu);
    if (!have) first = state;
    have = true;
    got.notify_all();
  });
  if (err < 0) return err;
  std::unique_lock<std::mutex> lock(mu);
  // The predicate covers a report that came before the wait began. On return the lock goes before
  // the watch does, so a callback waiting for mu can finish and be joined.
  if (!got.wait_for(lock, kFirstStateTimeout, [&] { return have; })) {
    DBGOUT(DBG_SOUND, DBG_ERR, L"volume: the default sink did not answer");
    return kAudioErrNoSink;
  }
  *out = first;
  return 0;
}

}  // namespace zelnor::platform::audio
