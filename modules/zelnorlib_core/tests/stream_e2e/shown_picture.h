// A window over a rectangle of the X root that shows a picture (kept apart from the tests:
// Xlib's macros clash with GoogleTest's names).
#pragma once

#include <cstdint>
#include <vector>

class ShownPicture {
 public:
  ShownPicture(int x, int y, int w, int h);
  ~ShownPicture();
  ShownPicture(const ShownPicture&) = delete;
  ShownPicture& operator=(const ShownPicture&) = delete;
  bool ok() const;
  // Shows w x h pixels, 4 bytes each: blue, green, red, unused.
  void Show(std::vector<uint8_t> bgra);
  // One pixel of another colour: the smallest change of the screen.
  void Poke(int x, int y);

 private:
  struct X;
  X* x_;
};
