// Leaves one block behind at exit, for the sanitizer options' test:
//   leak_probe own         a block of its own, never freed
//   leak_probe fontconfig  a pattern fontconfig allocated, never destroyed
//   leak_probe none        nothing
// The block is allocated on a thread that has ended by the time the program does: no stack
// or register the leak check scans still holds its address.
#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  const char* kind = argc == 2 ? argv[1] : "";
  void (*lose)() = nullptr;
  if (std::strcmp(kind, "own") == 0) {
    lose = [] {
      void* volatile block = std::malloc(4096);
      std::memset(block, 1, 4096);
    };
  } else if (std::strcmp(kind, "fontconfig") == 0) {
    lose = [] {
      FcPattern* volatile pattern = FcPatternCreate();
      if (pattern == nullptr) std::abort();
    };
  } else if (std::strcmp(kind, "none") != 0) {
    std::fprintf(stderr, "usage: leak_probe own|fontconfig|none\n");
    return 2;
  }
  if (lose) std::thread(lose).join();
  return 0;
}
