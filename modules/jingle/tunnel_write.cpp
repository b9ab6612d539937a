/*
 * Sends one packet through a stream that may take only part of it or refuse for a while.
 * WriteWhole asks for the stream anew at each turn, offers it the next piece, and moves its offset
 * on by what was taken. Its only state lives in the call, so packets stay apart only while the
 * caller keeps other writers out.
 */
#include "tunnel_write.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

namespace zjingle {

namespace {

void Log(const WholeWrite& how, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(const WholeWrite& how, const char* format, ...) {
  if (!how.log) return;
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  how.log(line);
}

}  // namespace

size_t WriteWhole(const WholeWrite& how, const uint8_t* data, size_t length) {
  size_t offset = 0;
  int blocked = 0;
  while (offset < length) {
    const std::shared_ptr<TunnelStream> stream = how.current ? how.current() : nullptr;
    if (!stream) {
      Log(how, "stream invalid");
      break;
    }
    // A length of 2500 goes as 1024, 1024 and 452; if a piece is only partly taken, the next one
    // starts at the first byte left over.
    const size_t piece = std::min(kWholeWritePiece, length - offset);
    size_t written = 0;
    int error = 0;
    const StreamResult result = stream->Write(data + offset, piece, &written, &error);
    if (result == SR_SUCCESS) {
      offset += written;
      if (how.onPiece && written > 0) how.onPiece(written);
      if (offset >= length) break;
    } else if (result == SR_BLOCK) {
      // Blocks are counted over the whole call, and a piece that gets through does not reset the
      // count. The 500th ends the call without another wait.
      const bool giveUp = blocked + 1 >= kWholeWriteBlockGiveUp;
      if ((blocked >= kWholeWriteBlockLogAfter && offset > 0) || giveUp)
        Log(how, "result: %d, index: %d, block_cnt: %d, fetch_size: %d, length: %6d, offset: %6d, written: %6d",
            static_cast<int>(result), how.index, blocked + 1, static_cast<int>(kWholeWritePiece),
            static_cast<int>(length), static_cast<int>(offset), static_cast<int>(written));
      ++blocked;
      if (giveUp) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      Log(how, "write error: %d, index: %d", error, how.index);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return offset;
}

}  // namespace zjingle
