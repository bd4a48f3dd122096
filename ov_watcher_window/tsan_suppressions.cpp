// Built into ov-watcher-window only under ThreadSanitizer. When the X server goes away, Xlib's
// own I/O-error path unlocks the display lock without having locked it there, and the reading
// under way unlocks it again; the report names only libX11 frames. Our code takes no Xlib lock
// of its own.
extern "C" const char* __tsan_default_suppressions() {
    return "mutex:libX11.so.6\n";
}
