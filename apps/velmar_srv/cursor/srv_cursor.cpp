/*
 * Samples the cursor at a fixed pace and sends its position and shape relative to the shown area.
 * CursorThread takes the socket out of the thread record, lets CursorRun loop, and puts the socket
 * back; with a tunnel stream it leaves the socket alone. Each round passes the pause gate, sleeps,
 * checks the frame gate, reads the cursor, builds a packet and sends it. A read tries the local
 * source first and then, where allowed, the service. A failed send posts a message to the window
 * thread and ends the loop.
 */
#include "srv_cursor.h"

#include "srv_log.h"
#include "svc_cursor.h"
#include "velmar/velmar_srv_records.h"

namespace cur = zelnor::platform::cursor;
namespace plat = zelnor::platform;

uint32_t SrvGetCursorIndex(cur::CursorHandle handle) {
  const int index = cur::StandardCursorIndex(handle);
  return index >= 0 ? static_cast<uint32_t>(index) : kSrvCursorKindOther;
}

// For an area at (100, 50) of 800 by 600, a cursor at (899, 649) gives inside 1, x 799, y 599; one
// at x 900 is outside, since the right and bottom edges are excluded.
VelmarCursorPosition SrvCursorPayload(const SrvCursorInfo* info, const SrvCursorArea& area) {
  VelmarCursorPosition p{0, 0, 0, kSrvCursorKindOther};
  if (!info) return p;
  // 64-bit: an area at the edge of the 32-bit range must not wrap.
  const int64_t left = area.x, top = area.y;
  const int64_t right = left + area.width, bottom = top + area.height;
  if (info->x >= left && info->x < right && info->y >= top && info->y < bottom) {
    p.inside = 1;
    p.x = static_cast<int32_t>(info->x - left);
    p.y = static_cast<int32_t>(info->y - top);
    p.kind = SrvGetCursorIndex(info->hCursor);
  }
  return p;
}

// The header is given the payload's size alone, not the full 23 bytes.
void SrvWriteCursorPacket(std::span<uint8_t, kSrvCursorPacketBytes> out, const VelmarCursorPosition& payload) {
  VelmarWriteHeader(out.data(), VELMAR_MAJOR_DATA, VELMAR_DATA_CUR_POSITION, sizeof payload);
  VelmarStore(out.data() + VELMAR_HEADER_SIZE, payload);
}

BOOL QVGetCursorInfo(plat::SharedObjects& objects, SrvCursorInfo* info, uint32_t waitMs) {
  if (!info) return FALSE;
  NXVDRSVC_CURSOR_ANSWER answer;
  const SvcCursorResult r = RequestSvcCursor(objects, waitMs, &answer);
  if (r.step == SvcCursorStep::kWait) {
    // The mapping still holds an old answer, or none: no cursor this time.
    WriteLog(L"[QVGetCursorInfo] error: wfso, ret: %d, lastError: %d(0x%08x\n", static_cast<uint32_t>(r.wait),
             r.lastError, r.lastError);
    return FALSE;
  }
  // The other failed steps return without a log line here; the cursor loop logs that it got no
  // cursor.
  if (!r.ok()) return FALSE;
  info->x = answer.x;
  info->y = answer.y;
  info->flags = answer.flags;
  info->hCursor = answer.cursor;
  return TRUE;
}

// The packet is a bare header with payload length 0. A failure changes only which log line is
// written; the caller gets the writer's result either way.
SrvConnectionWriter::Result SendCursorEntered(SrvConnectionWriter& writer) {
  uint8_t packet[VELMAR_HEADER_SIZE];
  VelmarWriteHeader(packet, VELMAR_MAJOR_NOTIFICATION, VELMAR_NOTIFICATION_CURSOR_ENTERED, 0);
  int error = 0;
  const SrvConnectionWriter::Result result = writer.Send(packet, &error);
  if (result == SrvConnectionWriter::Result::kSent) return result;
  if (writer.Streaming()) {
    WriteLog(L"[CVelmar_SrvDlg::ProcessCursorStateChanged] error in StreamWrite, result: %d\n", error);
    return result;
  }
  WriteLog(L"[CVelmar_SrvDlg::ProcessCursorStateChanged] error: failed to send notification, ret: %d, lastError: "
           L"0x%08x\n",
           -1, error);
  return result;
}

namespace {

// One thread run's state.
class CursorRun {
 public:
  CursorRun(SrvThreadRun& run, const SrvCursorLinks& links)
      : run_(run), links_(links), sender_(run, writer_, links.send) {}

  void Loop() {
    uint8_t packet[kSrvCursorPacketBytes] = {};
    while (run_.KeepRunning()) {
      run_.PassGate();
      // Sleep returns KeepRunning, so a stop that arrived during PassGate or during the sleep ends
      // the loop here. The rate is read again each round, so a new value applies from the next
      // one.
      if (!run_.Sleep(std::chrono::milliseconds(links_.repeatRateMs()))) break;
      // While the gate is closed nothing is sent and the in-area flag keeps its value.
      if (!links_.gate->IsSet()) continue;
      const SrvCursorArea area = links_.area();
      SrvCursorInfo info;
      const bool have = Read(&info);
      if (!have) {
        WriteLog(L"[CursorThread] error: failed to get cursor info, posx: %d, posy: %d, w: %d, h: %d\n", area.x,
                 area.y, area.width, area.height);
      }
      // A failed read still sends a packet: the null pointer makes it "outside".
      const VelmarCursorPosition payload = SrvCursorPayload(have ? &info : nullptr, area);
      // Only the step from outside to inside is posted; leaving the area is just remembered. A
      // failed read counts as leaving, so the next good read inside posts again.
      if (!inRect_ && payload.inside) {
        WriteLog(L"[CursorThread] %d => %d, inrect changed\n", 0, 1);
        links_.poster->PostMessage(UM_SRV_CURSOR_STATE_CHANGED, 0, 0);
      }
      inRect_ = payload.inside != 0;
      SrvWriteCursorPacket(packet, payload);
      if (!Send(packet)) break;
    }
  }

  SrvConnectionWriter& Writer() { return writer_; }

 private:
  // The source is made on first use. A failed Read keeps the object, and the next round reads from
  // it again; the one-second spacing applies only to making a source.
  bool ReadSource(SrvCursorInfo* info) {
    if (!source_) {
      const auto now = std::chrono::steady_clock::now();
      if (now < nextSourceTry_) return false;
      nextSourceTry_ = now + std::chrono::seconds(1);
      source_ = links_.makeSource();
      if (!source_) return false;
    }
    cur::CursorState state;
    if (source_->Read(&state) != 0) return false;
    info->flags = state.flags;
    info->hCursor = state.handle;
    info->x = state.x;
    info->y = state.y;
    return true;
  }

  bool Read(SrvCursorInfo* info) {
    // Without the service there is no secure desktop to detect, so secureDesktop is left
    // untouched.
    if (!links_.win7OrLater()) return ReadSource(info);
    if (ReadSource(info)) {
      // secure_ limits the log to one line per change, while the shared flag is stored on every
      // successful read.
      if (secure_) WriteLog(L"[CursorThread] leave secure desktop\n");
      secure_ = false;
      links_.secureDesktop->store(0);
      return true;
    }
    // This call can block the loop for up to svcWaitMs, and no packet goes out meanwhile. If it
    // fails too, secure_ and the shared flag keep their last values.
    if (links_.objects && QVGetCursorInfo(*links_.objects, info, links_.svcWaitMs)) {
      if (!secure_) WriteLog(L"[CursorThread] enter secure desktop\n");
      secure_ = true;
      links_.secureDesktop->store(1);
      return true;
    }
    WriteLog(L"[CursorThread] ERROR: QVGetCursorInfo, fRet: %d, lastError: 0x%08x\n", 0, 0);
    return false;
  }

  bool Send(std::span<const uint8_t> packet) {
    // On the tunnel any result but 1 ends the thread at once; the retries belong to sender_ alone.
    if (links_.streamWrite) {
      const int ret = links_.streamWrite(packet);
      if (ret == 1) return true;
      WriteLog(L"[CursorThread] error in StreamWrite, result: %d\n", ret);
      return Fail();
    }
    if (sender_.Send(packet)) return true;
    // A stop during a retry's wait is no failure of the connection.
    return run_.KeepRunning() ? Fail() : false;
  }

  // Returns false so that Send can pass it straight on and Loop stops; the message asks the window
  // thread to deal with the socket.
  bool Fail() {
    links_.poster->PostMessage(UM_SRV_CLOSESOCKET_FROM_WT, 0, 0);
    return false;
  }

  SrvThreadRun& run_;
  // Held by reference: the links must outlive the run.
  const SrvCursorLinks& links_;
  // Must stay declared before sender_, whose construction uses it.
  SrvConnectionWriter writer_;
  SrvRetryingSender sender_;
  std::unique_ptr<cur::CursorSource> source_;
  std::chrono::steady_clock::time_point nextSourceTry_{};
  bool inRect_ = false;
  bool secure_ = false;
};

}  // namespace

void CursorThread(SrvThreadRun& run, const SrvCursorLinks& links) {
  WriteLog(L"[CursorThread] ==>\n");
  WriteLog(L"[CursorThread] fUseCursorInputEx: %d\n", 0);
  CursorRun cursor(run, links);
  // A tunnel client's packets go to the tunnel: the handed-over socket stays in the record.
  if (links.streamWrite) {
    WriteLog(L"[CursorThread] google stream does not uses thread socket\n");
  } else {
    // The exchange leaves -1 in the record, so the descriptor has one holder while the thread
    // runs. If none was handed over, fd is -1 and the log shows fRet 0.
    const int fd = run.Param().hSocket.exchange(-1);
    cursor.Writer().Attach(fd);
    WriteLog(L"[CursorThread] ThreadSocket.Attach, fRet: %d, socket: %d\n", fd >= 0 ? 1 : 0, fd);
  }
  // Caught here so that the socket is still handed back below.
  try {
    cursor.Loop();
  } catch (const std::exception& e) {
    WriteLog(L"[CursorThread] exception: %S\n", e.what());
  }
  // This happens before the body returns, so a stopper that has joined the thread finds the
  // descriptor in hSocket.
  if (!links.streamWrite) {
    // Back into the record for the main dialog to attach again.
    run.Param().hSocket.store(cursor.Writer().Detach());
    WriteLog(L"[CursorThread] Thread Socket is Detached.\n\n");
  }
  WriteLog(L"[CursorThread] <==\n");
}
