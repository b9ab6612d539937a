// screen_painter: something moving on an X display, for demos and benchmarks.
//   screen_painter [--mode full|small|typing|static] [--fps N] [--for SECONDS]
//                  [--x X --y Y --width W --height H]
// Paints into an override-redirect window over the given root area (default: the whole
// root). full: the whole picture scrolls every frame; small: a still desktop-like picture
// where only a 160x120 box changes; typing: the still picture with a 400x60 text line where
// one glyph-like block is added 6 times a second (--fps does not apply), left to right, the
// line cleared once full, and only that line is put to the window each time; static: paints
// once and keeps it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stop = 0;

uint32_t Pixel(int r, int g, int b) { return (uint32_t(r & 255) << 16) | (uint32_t(g & 255) << 8) | uint32_t(b & 255); }

// A desktop-like picture: colour blocks, a gradient band and fine lines.
void PaintBase(uint32_t* px, int w, int h, int shift) {
  for (int y = 0; y < h; ++y) {
    uint32_t* row = px + size_t(y) * w;
    for (int x = 0; x < w; ++x) {
      const int sx = x + shift;
      int r, g, b;
      if (y < h / 3) {
        r = (sx * 255 / std::max(1, w)) & 255;
        g = (y * 255 / std::max(1, h / 3)) & 255;
        b = 128;
      } else if (y < 2 * h / 3) {
        const int block = ((sx / 64) + (y / 64)) % 6;
        static const int colours[6][3] = {{220, 40, 40}, {40, 200, 60}, {40, 80, 220}, {230, 220, 60}, {240, 240, 240}, {30, 30, 30}};
        r = colours[block][0];
        g = colours[block][1];
        b = colours[block][2];
      } else {
        const bool line = (sx % 16) < 2 || (y % 16) < 2;
        r = line ? 20 : 200;
        g = line ? 20 : 210;
        b = line ? 20 : 230;
      }
      row[x] = Pixel(r, g, b);
    }
  }
}

void PaintBox(uint32_t* px, int w, int h, int frame) {
  const int bw = std::min(160, w), bh = std::min(120, h);
  const int x0 = w - bw - 16 > 0 ? w - bw - 16 : 0, y0 = 16 < h - bh ? 16 : 0;
  for (int y = 0; y < bh; ++y)
    for (int x = 0; x < bw; ++x)
      px[size_t(y0 + y) * w + x0 + x] = Pixel((x + frame * 3) * 2, (y + frame * 5) * 2, frame * 7);
}

// The typing line: a light field of kLineW x kLineH where glyphs of kCellW x kGlyphH go left
// to right; glyph n is a 5x8 pattern of its own, drawn at 2x.
constexpr int kLineW = 400, kLineH = 60, kCellW = 12, kGlyphH = 16;
constexpr int kGlyphsPerLine = (kLineW - 8) / kCellW;

void PaintLine(uint32_t* px, int w, int h, int lineX, int lineY, int glyphs) {
  for (int y = 0; y < kLineH && lineY + y < h; ++y)
    for (int x = 0; x < kLineW && lineX + x < w; ++x) px[size_t(lineY + y) * w + lineX + x] = Pixel(250, 250, 246);
  const int top = lineY + (kLineH - kGlyphH) / 2;
  for (int n = 0; n < glyphs; ++n) {
    uint32_t bits = uint32_t(n + 1) * 2654435761u;  // a pattern of its own for each glyph
    bits ^= bits >> 13;
    const int left = lineX + 4 + n * kCellW;
    for (int gy = 0; gy < 8; ++gy)
      for (int gx = 0; gx < 5; ++gx) {
        // Glyph-like: a stem on the left every other glyph, the rest from the pattern.
        const bool on = (gx == 0 && (n & 1)) || ((bits >> ((gy * 5 + gx) % 32)) & 1);
        if (!on) continue;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) {
            const int px_ = left + gx * 2 + dx, py = top + gy * 2 + dy;
            if (px_ < w && py < h) px[size_t(py) * w + px_] = Pixel(24, 24, 32);
          }
      }
  }
}

int Arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

std::string ArgS(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::signal(SIGINT, [](int) { stop = 1; });
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "screen_painter: cannot open display %s\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const std::string mode = ArgS(argc, argv, "--mode", "small");
  if (mode != "full" && mode != "small" && mode != "typing" && mode != "static") {
    std::fprintf(stderr, "screen_painter: unknown mode %s (full, small, typing, static)\n", mode.c_str());
    return 2;
  }
  const int fps = mode == "typing" ? 6 : std::max(1, Arg(argc, argv, "--fps", 30));
  const int seconds = Arg(argc, argv, "--for", 0);
  const int x = Arg(argc, argv, "--x", 0), y = Arg(argc, argv, "--y", 0);
  const int w = Arg(argc, argv, "--width", DisplayWidth(dpy, screen));
  const int h = Arg(argc, argv, "--height", DisplayHeight(dpy, screen));
  if (w <= 0 || h <= 0) return 2;

  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(dpy, screen);
  const Window win = XCreateWindow(dpy, RootWindow(dpy, screen), x, y, w, h, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, win);
  const GC gc = XCreateGC(dpy, win, 0, nullptr);

  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  const bool useShm = XShmQueryExtension(dpy);
  if (useShm) {
    image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, nullptr, &shm, w, h);
    shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * h, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(dpy, &shm);
    shmctl(shm.shmid, IPC_RMID, nullptr);
  } else {
    char* data = static_cast<char*>(std::malloc(size_t(w) * h * 4));
    image = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, data, w, h, 32, 0);
  }
  uint32_t* px = reinterpret_cast<uint32_t*>(image->data);
  PaintBase(px, w, h, 0);
  // The typing line sits in the picture's upper left quarter, inside the window.
  const int lineX = std::max(0, std::min(w / 8, w - kLineW)), lineY = std::max(0, std::min(h / 6, h - kLineH));
  const int lineW = std::min(kLineW, w - lineX), lineH = std::min(kLineH, h - lineY);
  std::printf("screen_painter: %s, %dx%d at %d,%d, %d fps\n", mode.c_str(), w, h, x, y, fps);
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  const auto period = std::chrono::microseconds(1000000 / fps);
  auto next = start;
  for (int frame = 0; !stop; ++frame) {
    if (mode == "full")
      PaintBase(px, w, h, frame * 8);
    else if (mode == "small")
      PaintBox(px, w, h, frame);
    else if (mode == "typing")
      PaintLine(px, w, h, lineX, lineY, frame % (kGlyphsPerLine + 1));
    if (mode == "typing" && frame > 0) {
      if (useShm)
        XShmPutImage(dpy, win, gc, image, lineX, lineY, lineX, lineY, lineW, lineH, False);
      else
        XPutImage(dpy, win, gc, image, lineX, lineY, lineX, lineY, lineW, lineH);
      XSync(dpy, False);
    } else if (mode != "static" || frame == 0) {
      if (useShm)
        XShmPutImage(dpy, win, gc, image, 0, 0, 0, 0, w, h, False);
      else
        XPutImage(dpy, win, gc, image, 0, 0, 0, 0, w, h);
      XSync(dpy, False);
    }
    if (seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) break;
    next += period;
    std::this_thread::sleep_until(next);
  }
  if (useShm) {
    XShmDetach(dpy, &shm);
    shmdt(shm.shmaddr);
    image->data = nullptr;
  }
  XDestroyImage(image);
  XFreeGC(dpy, gc);
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  return 0;
}
