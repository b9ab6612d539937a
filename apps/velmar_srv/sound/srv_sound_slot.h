// The one-slot hand-over of PCM blocks from the capture side to the encoding thread, under a
// mutex. The capture side offers a whole block; the encoder takes it and counts as busy until
// it is done with it. While the encoder is busy:
//   XP:    the block is not even copied (it is dropped);
//   Vista: the block is copied, but the encoder is not woken for it.
// A muted PC copies its block and wakes nobody.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

class SrvSoundSlot {
 public:
  enum class Offer {
    kSignalled,  // copied, and the encoder is woken for it
    kCopied,     // copied, nobody woken (encoder busy on Vista, or muted)
    kDropped,    // not copied (encoder busy on XP)
  };

  Offer OfferXp(std::span<const uint8_t> block, bool muted);
  Offer OfferVista(std::span<const uint8_t> block, bool muted);

  // Waits up to `limit` for a signalled block. true: *out holds it and the encoder is busy
  // until Done(). false on the time-out or once Wake() was called.
  bool Take(std::vector<uint8_t>* out, std::chrono::milliseconds limit);
  void Done();
  // Every Take returns false from now on (the encoding thread's stop).
  void Wake();
  bool Encoding() const;

 private:
  Offer Put(std::span<const uint8_t> block, bool muted);  // mu_ held

  mutable std::mutex mu_;  // a leaf lock
  std::condition_variable ready_;
  std::vector<uint8_t> block_;
  bool signalled_ = false;
  bool encoding_ = false;
  bool woken_ = false;
};
