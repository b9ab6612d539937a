/*
 * Passes one PCM block at a time from a capture thread to an encoding thread, with all state under
 * mu_. Put overwrites block_ and raises signalled_; Take clears it, copies the block out and sets
 * encoding_. Done must follow each successful Take, or no later block is signalled.
 */
#include "srv_sound_slot.h"

SrvSoundSlot::Offer SrvSoundSlot::Put(std::span<const uint8_t> block, bool muted) {
  block_.assign(block.begin(), block.end());
  if (muted || encoding_) return Offer::kCopied;
  signalled_ = true;
  ready_.notify_all();
  return Offer::kSignalled;
}

SrvSoundSlot::Offer SrvSoundSlot::OfferXp(std::span<const uint8_t> block, bool muted) {
  std::lock_guard<std::mutex> lock(mu_);
  if (encoding_) return Offer::kDropped;
  return Put(block, muted);
}

SrvSoundSlot::Offer SrvSoundSlot::OfferVista(std::span<const uint8_t> block, bool muted) {
  std::lock_guard<std::mutex> lock(mu_);
  return Put(block, muted);
}

bool SrvSoundSlot::Take(std::vector<uint8_t>* out, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  ready_.wait_for(lock, limit, [this] { return signalled_ || woken_; });
  // A stop wins over a block that is still waiting.
  if (woken_ || !signalled_) return false;
  signalled_ = false;
  encoding_ = true;
  out->assign(block_.begin(), block_.end());
  return true;
}

void SrvSoundSlot::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  encoding_ = false;
}

void SrvSoundSlot::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = true;
  ready_.notify_all();
}

bool SrvSoundSlot::Encoding() const {
  std::lock_guard<std::mutex> lock(mu_);
  return encoding_;
}
