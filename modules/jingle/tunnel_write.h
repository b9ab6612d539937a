// Writing a whole packet into a tunnel stream, whose Write is non-blocking and may take part
// of it: pieces of 1024 bytes, a 1 ms pause after each, and while pseudo-TCP's window is full
// a 10 ms wait, up to 500 times (about 5 s). The caller holds its stream's writer lock for the
// whole call, so that packets never mix; fewer bytes than asked means the stream is broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tunnel_session.h"

namespace zjingle {

inline constexpr size_t kWholeWritePiece = 1024;
inline constexpr int kWholeWriteBlockLogAfter = 300;
inline constexpr int kWholeWriteBlockGiveUp = 500;

struct WholeWrite {
  // The stream to write to now, asked before every piece; null once it is gone or closed.
  std::function<std::shared_ptr<TunnelStream>()> current;
  std::function<void(size_t written)> onPiece;       // after every piece that got through
  std::function<void(const std::string& line)> log;  // what went wrong, one line each
  int index = 0;                                     // the stream's index, for the log
};

// The number of bytes written: length when all of it went, fewer when the stream went away,
// failed, or stayed full too long.
size_t WriteWhole(const WholeWrite& how, const uint8_t* data, size_t length);

}  // namespace zjingle
