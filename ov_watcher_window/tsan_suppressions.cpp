// Built into ov-watcher-window and its tests only under ThreadSanitizer. When the X server goes
// away, Xlib's own I/O-error path unlocks the display lock without having locked it there, and
// the reading under way unlocks it again; the report names only libX11 frames. Our code takes no
// Xlib lock of its own. The tests' recording server is Debian's compiled cpp-httplib, equally
// opaque: calls made from inside it (memcmp/memcpy on its own buffers) are not checked.
extern "C" const char* __tsan_default_suppressions() {
    return "mutex:libX11.so.6\n"
           "called_from_lib:libcpp-httplib.so\n";
}
