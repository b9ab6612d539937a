// The real nxvdrsvc for the secure desktop's screen tests: its screen exchange's counters, and
// a picture of the test's own put on its secure desktop.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "service_peer.h"

namespace nxvdrsvc_peer {

class SecureScreenPeer : public ServiceProcess {
 public:
  Counts Status() { return StatusOf("SECURE-STATUS"); }

  // The secure desktop shows width x height pixels whose top-left lies at (x, y) of the virtual
  // desktop; pixel(vx, vy) gives each one's B, G, R (low byte first) by its desktop position.
  // name: the picture file's name in the test's sandbox.
  ::testing::AssertionResult ShowPicture(int32_t x, int32_t y, int32_t width, int32_t height,
                                         const std::function<uint32_t(int32_t, int32_t)>& pixel,
                                         const std::string& name = "secure.ppm") {
    const char* sandbox = std::getenv("ZELNOR_TEST_SANDBOX");
    const std::string path = std::string(sandbox ? sandbox : "/tmp") + "/" + name;
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << "P6\n# secure desktop\n" << width << " " << height << "\n255\n";
      for (int32_t r = 0; r < height; ++r) {
        for (int32_t c = 0; c < width; ++c) {
          const uint32_t p = pixel(x + c, y + r);
          const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
          out.write(rgb, 3);
        }
      }
      if (!out) return ::testing::AssertionFailure() << "cannot write " << path;
    }
    const std::string reply = Ask("SECURE-PICTURE " + std::to_string(x) + " " + std::to_string(y) + " " + path);
    if (reply != "OK 0\n") return ::testing::AssertionFailure() << "SECURE-PICTURE answered " << reply;
    return ::testing::AssertionSuccess();
  }
};

}  // namespace nxvdrsvc_peer
