// Built into the client's tests only under ThreadSanitizer. Their recording server is Debian's
// compiled cpp-httplib, which ThreadSanitizer cannot see into: the guard of a function-local
// static it fills on one server's worker thread is read on another's without a visible lock, so
// its memcmp/memcpy calls raise reports that name only that library. Only calls made from inside
// it are ignored; our own code is checked as before.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
