// PulseAudio: the default sink's format from the server info (context API on a private
// main loop) and the sink's monitor recorded with the simple API.
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/simple.h>

#include <time.h>

#include <cstring>
#include <memory>
#include <string>

#include <dbgout/dbgout.h>

#include "audio/audio.h"

namespace zelnor::platform::audio {
namespace {

// The server query may not hang the capture thread on a server that accepts and says nothing.
constexpr int64_t kQueryTimeoutUs = 5'000'000;

// The monotonic clock keeps a change of the wall clock from stretching or cutting a deadline. 2 s
// and 500,000,000 ns give 2,500,000.
int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

struct MainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
// Unref only drops a reference; the disconnect before it ends the connection at once.
struct ContextFree {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct OperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
struct SimpleFree {
  void operator()(pa_simple* s) const { pa_simple_free(s); }
};

// Filled by the callbacks while Run waits. Both queries share one object, so `done` has to be
// cleared between them, while defaultSink carries the first answer into the second.
struct SinkAnswer {
  bool done = false;
  bool found = false;
  std::string defaultSink;
  int rate = 0;
  int channels = 0;
  std::string monitor;
};

struct ServerInfo {
  std::string server;  // the address the context reached; reused so the stream meets the same server
  MixFormat format;
};

// One conversation with the server, on a loop that only the calling thread drives. The callbacks
// run inside Iterate, so the answer needs no lock. Call Run once per object: a second call would
// replace the loop while the old context still uses it.
class Query {
 public:
  // One pass of the loop, waiting no later than the deadline. false on a loop failure or
  // time-out.
  bool Iterate(int64_t deadlineUs) {
    int64_t left = deadlineUs - NowUs();
    // This has to come before the prepare call, where a negative timeout means waiting without
    // limit. The remaining time is in microseconds and at most 5,000,000, so it fits an int.
    if (left <= 0) return false;
    if (pa_mainloop_prepare(loop_.get(), static_cast<int>(left)) < 0) return false;
    if (pa_mainloop_poll(loop_.get()) < 0) return false;
    return pa_mainloop_dispatch(loop_.get()) >= 0;
  }

  int Run(ServerInfo* info) {
    loop_.reset(pa_mainloop_new());
    if (!loop_) return kAudioErrNoServer;
    ctx_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), "zelnor"));
    if (!ctx_) return kAudioErrNoServer;
    // Never start a server of our own: without one there is no sound to record.
    if (pa_context_connect(ctx_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      DBGOUT(DBG_SOUND, DBG_ERR, L"pa_context_connect: %S",
             pa_strerror(pa_context_errno(ctx_.get())));
      return kAudioErrNoServer;
    }
    // One deadline covers the connection and both queries. If connecting takes 3 s, the two
    // answers have 2 s left between them.
    const int64_t deadline = NowUs() + kQueryTimeoutUs;
    for (;;) {
      // The state changes only while the loop is dispatched, so it is tested before each pass. A
      // failed or terminated context ends the wait at once instead of using up the deadline.
      pa_context_state_t st = pa_context_get_state(ctx_.get());
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        DBGOUT(DBG_SOUND, DBG_ERR, L"no sound server: %S",
               pa_strerror(pa_context_errno(ctx_.get())));
        return kAudioErrNoServer;
      }
      if (!Iterate(deadline)) {
        DBGOUT(DBG_SOUND, DBG_ERR, L"the sound server did not answer");
        return kAudioErrNoServer;
      }
    }
    // Copied because the string belongs to the context, which is gone by the time the caller opens
    // its stream.
    if (const char* s = pa_context_get_server(ctx_.get())) info->server = s;

    SinkAnswer answer;
    if (!Wait(pa_context_get_server_info(ctx_.get(), &OnServerInfo, &answer), &answer, deadline))
      return kAudioErrNoServer;
    if (answer.defaultSink.empty()) {
      DBGOUT(DBG_SOUND, DBG_ERR, L"the sound server has no default sink");
      return kAudioErrNoSink;
    }
    // Still true from the first query; left so, Wait would return at once and the sink would count
    // as not found.
    answer.done = false;
    if (!Wait(pa_context_get_sink_info_by_name(ctx_.get(), answer.defaultSink.c_str(), &OnSinkInfo,
                                               &answer),
              &answer, deadline))
      return kAudioErrNoServer;
    // The server did answer here, so a missing or unusable sink is kAudioErrNoSink and not
    // kAudioErrNoServer.
    if (!answer.found || answer.rate <= 0 || answer.channels <= 0) {
      DBGOUT(DBG_SOUND, DBG_ERR, L"default sink %S not found", answer.defaultSink.c_str());
      return kAudioErrNoSink;
    }
    MixFormat& f = info->format;
    f.sinkName = answer.defaultSink;
    f.sinkRate = answer.rate;
    f.sinkChannels = answer.channels;
    // For a 96000 Hz sink this is 48000, while sinkRate keeps 96000.
    f.sampleRate = ChooseRecordRate(answer.rate);
    f.channels = kChannels;
    // The server's own name for the monitor wins; the suffix rule only fills in when it gave none.
    f.monitorName = answer.monitor.empty() ? answer.defaultSink + ".monitor" : answer.monitor;
    return 0;
  }

 private:
  // Takes over the operation's reference and runs the loop until a callback sets `done`. A null
  // operation means the request could not be sent. An answer, even an empty one, returns true, so
  // the caller has to check its content.
  bool Wait(pa_operation* raw, SinkAnswer* answer, int64_t deadline) {
    std::unique_ptr<pa_operation, OperationUnref> op(raw);
    if (!op) {
      DBGOUT(DBG_SOUND, DBG_ERR, L"server query: %S", pa_strerror(pa_context_errno(ctx_.get())));
      return false;
    }
    while (!answer->done) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_.get())) || !Iterate(deadline)) {
        DBGOUT(DBG_SOUND, DBG_ERR, L"server query: no answer");
        // The callback holds a pointer to the answer in Run's frame, so it must not fire after
        // this wait has been given up.
        pa_operation_cancel(op.get());
        return false;
      }
    }
    return true;
  }

  // The strings in the info are valid only during the call, hence the copy. `done` is set even
  // without a name, so that Wait ends and Run finds the empty name.
  static void OnServerInfo(pa_context*, const pa_server_info* i, void* data) {
    auto* a = static_cast<SinkAnswer*>(data);
    if (i && i->default_sink_name) a->defaultSink = i->default_sink_name;
    a->done = true;
  }

  // Called once for the sink with eol 0, then once more with eol above 0. `done` waits for that
  // last call. For an unknown name the only call has a negative eol, and `found` stays false.
  static void OnSinkInfo(pa_context*, const pa_sink_info* i, int eol, void* data) {
    auto* a = static_cast<SinkAnswer*>(data);
    if (eol != 0) {  // end of list (> 0) or no such sink (< 0)
      a->done = true;
      return;
    }
    if (!i) return;
    a->found = true;
    a->rate = static_cast<int>(i->sample_spec.rate);
    a->channels = i->sample_spec.channels;
    if (i->monitor_source_name) a->monitor = i->monitor_source_name;
  }

  // The context goes before its loop.
  std::unique_ptr<pa_mainloop, MainloopFree> loop_;
  std::unique_ptr<pa_context, ContextFree> ctx_;
};

// The query's connection closes on return; what the caller needs has been copied into info.
int QueryServer(ServerInfo* info) {
  Query q;
  return q.Run(info);
}

// stream_ is the open flag: null means closed, and the rate counts only while it is set.
class PulseLoopbackSource final : public LoopbackSource {
 public:
  ~PulseLoopbackSource() override { Close(); }

  int Open(int sampleRate) override {
    if (stream_) {
      DBGOUT(DBG_SOUND, DBG_ERR, L"already open");
      return kAudioErrBusy;
    }
    // Accepts 100 to 384000 Hz. The rate need not be an MP3 rate, as the server resamples to
    // whatever is asked.
    if (ReadBytesForRate(sampleRate) == 0 || sampleRate > 384000) {
      DBGOUT(DBG_SOUND, DBG_ERR, L"bad sample rate %d", sampleRate);
      return kAudioErrArg;
    }
    ServerInfo info;
    // Asked afresh at each Open, so reopening follows a default sink that has changed since.
    int rc = QueryServer(&info);
    if (rc < 0) return rc;

    pa_sample_spec ss{};
    ss.format = PA_SAMPLE_FLOAT32LE;
    ss.rate = static_cast<uint32_t>(sampleRate);
    ss.channels = kChannels;
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    // Small fragments: a read returns as soon as 10 ms have been recorded.
    pa_buffer_attr attr{};
    // The largest value leaves a field to the server's default. Only maxlength and fragsize matter
    // to a recording stream.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    // At 48000 Hz this is 480 frames of 8 bytes, 3840 bytes.
    attr.fragsize = static_cast<uint32_t>(ReadBytesForRate(sampleRate));
    int err = 0;
    pa_simple* s = pa_simple_new(info.server.empty() ? nullptr : info.server.c_str(), "zelnor",
                                 PA_STREAM_RECORD, info.format.monitorName.c_str(), "loopback",
                                 &ss, &map, &attr, &err);
    if (!s) {
      DBGOUT(DBG_SOUND, DBG_ERR, L"cannot record %S at %d Hz: %S", info.format.monitorName.c_str(),
             sampleRate, pa_strerror(err));
      return kAudioErrOpen;
    }
    // Set only after success, so each failure above leaves the source closed and ready for another
    // Open.
    stream_.reset(s);
    rate_ = sampleRate;
    DBGOUT(DBG_SOUND, DBG_INFO, L"recording %S at %d Hz (sink %d Hz, %d channels)",
           info.format.monitorName.c_str(), sampleRate, info.format.sinkRate,
           info.format.sinkChannels);
    return 0;
  }

  int Read(void* buffer, size_t bytes) override {
    if (!stream_) return kAudioErrNotOpen;
    // A frame is 8 bytes, so 12 is refused and 16 accepted. The upper limit keeps the count within
    // the int that is returned.
    if (!buffer || bytes == 0 || bytes % kBlockAlign != 0 || bytes > (1u << 30))
      return kAudioErrArg;
    int err = 0;
    if (pa_simple_read(stream_.get(), buffer, bytes, &err) < 0) {
      DBGOUT(DBG_SOUND, DBG_ERR, L"pa_simple_read: %S", pa_strerror(err));
      // Closed before returning, so the next Read gives kAudioErrNotOpen and the caller can Open
      // again without a Close.
      Close();
      return kAudioErrRead;
    }
    return static_cast<int>(bytes);
  }

  size_t ReadBytes() const override { return stream_ ? ReadBytesForRate(rate_) : 0; }
  int SampleRate() const override { return stream_ ? rate_ : 0; }

  void Close() override {
    stream_.reset();
    rate_ = 0;
  }

 private:
  std::unique_ptr<pa_simple, SimpleFree> stream_;
  int rate_ = 0;
};

}  // namespace

// Writes to out only on success; after an error the caller's struct is unchanged.
int QueryMixFormatPulse(MixFormat* out) {
  if (!out) return kAudioErrArg;
  ServerInfo info;
  int rc = QueryServer(&info);
  if (rc < 0) return rc;
  *out = info.format;
  DBGOUT(DBG_SOUND, DBG_INFO, L"default sink %S: %d Hz, %d channels; recording at %d Hz, %d channels",
         out->sinkName.c_str(), out->sinkRate, out->sinkChannels, out->sampleRate, out->channels);
  return 0;
}

std::unique_ptr<LoopbackSource> CreatePulseLoopbackSource() {
  return std::make_unique<PulseLoopbackSource>();
}

}  // namespace zelnor::platform::audio
