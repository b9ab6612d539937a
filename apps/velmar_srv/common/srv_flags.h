// m_SrvFlags, the server's flags byte (kSrvFlag*).
//
// The window thread changes it (the driver check, a display change, the server information);
// the discovery thread puts it into every reply. The byte lives in a cell that the discovery
// info shares, so a reply carries the byte as it is at that moment, whoever changed it, and a
// discovery thread that was let go never reads a dialog that is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class SrvFlagsByte {
 public:
  using Cell = std::atomic<uint8_t>;

  SrvFlagsByte() = default;
  SrvFlagsByte(const SrvFlagsByte&) = delete;
  SrvFlagsByte& operator=(const SrvFlagsByte&) = delete;

  operator uint8_t() const { return cell_->load(); }
  SrvFlagsByte& operator=(uint8_t flags) {
    cell_->store(flags);
    return *this;
  }
  SrvFlagsByte& operator|=(uint8_t flags) {
    cell_->fetch_or(flags);
    return *this;
  }
  SrvFlagsByte& operator&=(uint8_t flags) {
    cell_->fetch_and(flags);
    return *this;
  }

  // For a reader on another thread.
  std::shared_ptr<const Cell> Shared() const { return cell_; }

 private:
  const std::shared_ptr<Cell> cell_ = std::make_shared<Cell>(0);
};
