// Built into ov-qt and its tests only under AddressSanitizer. libdbus keeps a buffer that it
// allocates when Qt looks for a session bus (there is none under Xvfb) and never frees it; it
// is not ours to free, so LeakSanitizer is told to ignore exactly that library's leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
