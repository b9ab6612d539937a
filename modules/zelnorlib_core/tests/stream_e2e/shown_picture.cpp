/*
 * Draws test pictures in a window on the X screen over its own connection, which the constructor
 * opens; Show and Poke use it unchecked, so ok() must be true first.
 */
#include "shown_picture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <utility>

struct ShownPicture::X {
  Display* dpy = nullptr;
  Window win = 0;
  GC gc{};
  int w = 0, h = 0;
  std::vector<uint8_t> pixels;
};

ShownPicture::ShownPicture(int x, int y, int w, int h) : x_(new X) {
  x_->w = w;
  x_->h = h;
  x_->dpy = XOpenDisplay(nullptr);
  if (!x_->dpy) return;
  XSetWindowAttributes attrs{};
  // Keeps a window manager from moving or framing the window.
  attrs.override_redirect = True;
  const int screen = DefaultScreen(x_->dpy);
  x_->win = XCreateWindow(x_->dpy, RootWindow(x_->dpy, screen), x, y, w, h, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect, &attrs);
  XMapRaised(x_->dpy, x_->win);
  x_->gc = XCreateGC(x_->dpy, x_->win, 0, nullptr);
  XSync(x_->dpy, False);
}

ShownPicture::~ShownPicture() {
  if (x_->dpy) {
    XFreeGC(x_->dpy, x_->gc);
    XDestroyWindow(x_->dpy, x_->win);
    XCloseDisplay(x_->dpy);
  }
  delete x_;
}

bool ShownPicture::ok() const { return x_->dpy != nullptr; }

void ShownPicture::Show(std::vector<uint8_t> bgra) {
  x_->pixels = std::move(bgra);
  XImage* image = XCreateImage(x_->dpy, DefaultVisual(x_->dpy, DefaultScreen(x_->dpy)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(x_->pixels.data()), x_->w, x_->h, 32, x_->w * 4);
  XPutImage(x_->dpy, x_->win, x_->gc, image, 0, 0, 0, 0, x_->w, x_->h);
  // XDestroyImage would otherwise free the buffer that the vector owns.
  image->data = nullptr;  // ours
  XDestroyImage(image);
  // Waits until the server has handled the drawing, so a later capture finds it.
  XSync(x_->dpy, False);
}

void ShownPicture::Poke(int x, int y) {
  // The colour depends only on the position: (10, 10) gives 79200, or 0x13560, hence 0xFE359F.
  // Repeating a Poke there changes nothing until Show redraws.
  XSetForeground(x_->dpy, x_->gc, 0x00FF00FFul ^ static_cast<unsigned long>(x * 7919 + y));
  XDrawPoint(x_->dpy, x_->win, x_->gc, x, y);
  XSync(x_->dpy, False);
}
