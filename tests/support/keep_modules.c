/* Preloaded into every test process of the ASan tree: libraries stay loaded until the process
 * ends. The GL driver that Qt's X11 integration loads (Mesa's swrast_dri.so) and some Qt
 * plugins are unloaded at exit while their own globals still hold the only pointers to blocks
 * they allocated; LeakSanitizer then reports those blocks as leaks of an unknown module, which
 * no suppression can name. Built without sanitizers: it is preloaded into the peers too. */
int dlclose(void* handle) {
  (void)handle;
  return 0;
}
