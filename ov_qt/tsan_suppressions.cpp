// Built into ov-qt and its tests only under ThreadSanitizer. ov-qt runs on one thread, but Qt
// starts threads of its own (the D-Bus connection thread, with GLib's event loop and libdbus
// beneath it, and the X11 event reader of its xcb platform plugin) and hands them work through
// atomics and locks that sit in uninstrumented libraries ThreadSanitizer cannot see; the
// reports name only Qt, GLib and libdbus internals. Races with a frame in one of these
// libraries are not reported, nor libdbus's own lock order (it takes its connection locks in
// both orders, guarded by its own rules); our own code shares no memory with those threads. The
// tests decide which bus ov-qt sees (none, or a private one), so the result does not depend on
// whether the machine would start a session bus.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so.6\n"
           "race:libQt6XcbQpa.so.6\n"
           "race:libglib-2.0.so.0\n"
           "race:libdbus-1.so.3\n"
           "deadlock:libdbus-1.so.3\n";
}
