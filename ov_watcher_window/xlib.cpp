#include "ov_watcher_window/xlib.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "ov_core/log.hpp"
#include "ov_watcher_window/lib.hpp"

namespace ov_watcher_window::xlib {

namespace {

ov_core::log::Logger& xlib_log() {
    static auto& l = ov_core::log::get_logger("ov_watcher_window.xlib");
    return l;
}

// Whole property values: the server sends no more than the property holds.
constexpr long kWholeProperty = 0x1fffffff;

std::string error_name(int code) {
    static constexpr std::array<const char*, 18> kNames = {
        "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
        "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
        "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
    if (code >= 0 && code < static_cast<int>(kNames.size())) return kNames[code];
    return "XError";
}

// Errors of our connections, by display, taken by the code that made the request. Xlib's
// default handler would end the process; errors of other connections in the process go to
// whatever handler was there before.
struct ErrorRegistry {
    std::mutex mutex;
    std::map<Display*, std::optional<int>> errors;
    XErrorHandler previous = nullptr;
    XIOErrorHandler previous_io = nullptr;
    bool installed = false;
};

ErrorRegistry& registry() {
    static auto* r = new ErrorRegistry;
    return *r;
}

int on_x_error(Display* display, XErrorEvent* event) {
    XErrorHandler previous = nullptr;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.errors.find(display);
        if (it != r.errors.end()) {
            // The first error of a request is the one that explains it.
            if (!it->second) it->second = event->error_code;
            return 0;
        }
        previous = r.previous;
    }
    return previous ? previous(display, event) : 0;
}

// Xlib's default reaction to a lost connection is to print a line and exit; for our
// connections the handler returns instead, and the exit handler marks the connection broken.
int on_io_error(Display* display) {
    XIOErrorHandler previous = nullptr;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (r.errors.contains(display)) return 0;
        previous = r.previous_io;
    }
    return previous ? previous(display) : 0;
}

void register_display(Display* display) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.installed) {
        r.previous = XSetErrorHandler(on_x_error);
        r.previous_io = XSetIOErrorHandler(on_io_error);
        r.installed = true;
    }
    r.errors[display] = std::nullopt;
}

void unregister_display(Display* display) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.errors.erase(display);
}

std::optional<int> take_error(Display* display) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return std::exchange(r.errors[display], std::nullopt);
}

struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    std::vector<unsigned char> bytes;  // for format 8
    std::vector<long> values;          // for formats 16 and 32
};

struct XFreeDeleter {
    void operator()(void* p) const {
        if (p) XFree(p);
    }
};

}  // namespace

struct Connection::State {
    Display* display = nullptr;
    int screen = 0;
    Window root = None;
    Atom net_wm_name = None;
    Atom utf8_string = None;
    bool broken = false;
    std::set<Window> warned_titles;  // windows whose title could not be converted

    // A lost display does not come back (the server that held our windows is gone), so the
    // watcher ends instead of polling it again.
    void check_open() const {
        if (broken) throw lib::SourceLost("The X display connection is broken");
    }

    // Throws XError when the request just made failed; BadWindow and the like.
    void check_error() {
        check_open();
        if (const auto code = take_error(display)) throw XError(*code, error_name(*code));
    }

    // The whole property; none when the window does not have it.
    std::optional<Property> read_property(Window window, Atom property, Atom type) {
        check_open();
        take_error(display);
        Atom actual_type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* raw = nullptr;
        const int status = XGetWindowProperty(display, window, property, 0, kWholeProperty, False,
                                              type, &actual_type, &format, &count, &after, &raw);
        std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
        check_error();
        if (status != Success) throw XError(status, error_name(status));
        if (actual_type == None) return std::nullopt;
        Property p{actual_type, format, count, {}, {}};
        if (!data) return p;
        if (format == 8) {
            p.bytes.assign(data.get(), data.get() + count);
        } else if (format == 16) {
            const auto* v = reinterpret_cast<const short*>(data.get());
            p.values.assign(v, v + count);
        } else if (format == 32) {
            // Xlib hands 32-bit items over as longs.
            const auto* v = reinterpret_cast<const long*>(data.get());
            p.values.assign(v, v + count);
        }
        return p;
    }

    // A title in any encoding Xlib converts, as UTF-8; Latin-1 as a last resort. What cannot
    // be converted is reported once per window, not at every poll.
    std::string converted_title(Window window, XTextProperty& text) {
        char** list = nullptr;
        int count = 0;
        const int unconverted = Xutf8TextPropertyToTextList(display, &text, &list, &count);
        std::string title;
        if (unconverted >= 0 && list) {
            for (int i = 0; i < count; ++i) title += list[i];
        }
        if (list) XFreeStringList(list);
        if (unconverted == Success) return title;
        if (warned_titles.size() > 4096) warned_titles.clear();  // a bound for very long runs
        if (warned_titles.insert(window).second) {
            std::unique_ptr<char, XFreeDeleter> encoding(XGetAtomName(display, text.encoding));
            xlib_log().warning(
                "Cannot convert the title of window " + std::to_string(window) + " from " +
                (encoding ? encoding.get() : "an unnamed encoding") + " to UTF-8 (" +
                (unconverted > 0 ? std::to_string(unconverted) + " characters replaced"
                                 : "no converter") +
                ")");
        }
        if (unconverted > 0) return title;
        return latin1_to_utf8({reinterpret_cast<const char*>(text.value), text.nitems});
    }

    long first_or_last(const Property& p, bool last) const {
        if (p.count == 0) throw LookupError("property without a value");
        if (p.format == 8) return last ? p.bytes.back() : p.bytes.front();
        return last ? p.values.back() : p.values.front();
    }
};

namespace {

void on_io_error_exit(Display*, void* user_data) {
    // Xlib would exit the process here; mark the connection broken instead.
    static_cast<Connection::State*>(user_data)->broken = true;
}

}  // namespace

Connection::Connection(const std::string& display_name) : state_(std::make_unique<State>()) {
    Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (display == nullptr) {
        const char* env = std::getenv("DISPLAY");
        const std::string name = !display_name.empty() ? display_name : env ? env : "";
        throw std::runtime_error("Can't connect to display \"" + name + "\"");
    }
    state_->display = display;
    register_display(display);
    XSetIOErrorExitHandler(display, on_io_error_exit, state_.get());
    state_->screen = DefaultScreen(display);
    state_->root = RootWindow(display, state_->screen);
    state_->net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    state_->utf8_string = XInternAtom(display, "UTF8_STRING", False);
}

Connection::~Connection() {
    // Also after a lost connection: with the exit handler in place Xlib only frees it then.
    XCloseDisplay(state_->display);
    unregister_display(state_->display);
}

std::optional<WindowId> Connection::get_current_window() {
    auto& s = *state_;
    s.check_open();
    // Looked up at every reading: cheap, and right even if the atom was created late.
    const Atom active = XInternAtom(s.display, "_NET_ACTIVE_WINDOW", False);
    s.check_error();
    const auto prop = s.read_property(s.root, active, AnyPropertyType);
    if (!prop) {
        xlib_log().warning("window_prop was None");
        return std::nullopt;
    }
    if (prop->count == 0) throw LookupError("_NET_ACTIVE_WINDOW holds no value");
    const auto id = static_cast<WindowId>(s.first_or_last(*prop, false));
    if (id == 0) return std::nullopt;
    return id;
}

std::string Connection::get_window_name(WindowId window) {
    auto& s = *state_;
    std::optional<Property> prop;
    try {
        prop = s.read_property(window, s.net_wm_name, s.utf8_string);
    } catch (const XError& e) {
        xlib_log().warning("Unable to get window property NET_WM_NAME, got a " + e.name() +
                           " exception from Xlib");
    }
    if (!prop || prop->format != 8) {
        XTextProperty text{};
        s.check_open();
        take_error(s.display);
        const Status found = XGetWMName(s.display, window, &text);
        std::unique_ptr<unsigned char, XFreeDeleter> value(text.value);
        s.check_error();
        if (!found || text.format != 8) {
            throw LookupError("Window " + std::to_string(window) + " has no title");
        }
        const std::string_view bytes(reinterpret_cast<const char*>(text.value), text.nitems);
        // ICCCM STRING is Latin-1 text; UTF8_STRING is text when it decodes. Anything else
        // (COMPOUND_TEXT, as xterm sets a title that is not Latin-1) goes through Xlib's
        // converters.
        if (text.encoding == XA_STRING) return latin1_to_utf8(bytes);
        if (text.encoding == s.utf8_string) {
            bool valid = false;
            std::string decoded = decode_utf8_dropping_invalid(bytes, &valid);
            if (valid) return decoded;
        }
        return s.converted_title(window, text);
    }
    const std::string_view bytes(reinterpret_cast<const char*>(prop->bytes.data()),
                                 prop->bytes.size());
    bool valid = false;
    std::string title = decode_utf8_dropping_invalid(bytes, &valid);
    if (!valid) {
        xlib_log().warning(
            "Failed to decode one or more characters which will be skipped, bytes are: " +
            escaped_bytes(bytes));
    }
    return title;
}

std::string Connection::get_window_class(WindowId window) {
    auto& s = *state_;
    s.check_open();
    take_error(s.display);
    XClassHint hint{};
    Status found = XGetClassHint(s.display, window, &hint);
    std::unique_ptr<char, XFreeDeleter> name(hint.res_name), cls(hint.res_class);
    try {
        s.check_error();
    } catch (const XError& e) {
        if (e.code() != BadWindow) throw;
        xlib_log().warning("Unable to get window class, got a BadWindow exception.");
        found = 0;
    }
    if (found) return latin1_to_utf8(cls ? cls.get() : "");

    // Some clients leave WM_CLASS to a parent window: walk up until one has it.
    std::cout << std::endl;
    xlib_log().warning("Code made an unclear branch");
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    take_error(s.display);
    XQueryTree(s.display, window, &root, &parent, &children, &count);
    std::unique_ptr<Window, XFreeDeleter> owned_children(children);
    try {
        s.check_error();
    } catch (const XError& e) {
        xlib_log().warning("Unable to get window query_tree().parent, got a " + e.name() +
                           " exception from Xlib");
        return "unknown";
    }
    if (parent == None) return "unknown";
    return get_window_class(parent);
}

std::int64_t Connection::get_window_pid(WindowId window) {
    auto& s = *state_;
    const Atom pid_atom = XInternAtom(s.display, "_NET_WM_PID", False);
    s.check_error();
    const auto prop = s.read_property(window, pid_atom, AnyPropertyType);
    if (!prop) throw LookupError("pid_property was None");
    return s.first_or_last(*prop, true);
}

Connection& connection() {
    // Kept for the whole run and never closed: a connection that breaks later stays broken.
    static Connection* instance = nullptr;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (instance == nullptr) instance = new Connection();
    return *instance;
}

std::optional<WindowId> get_current_window() {
    return connection().get_current_window();
}
std::string get_window_name(WindowId window) {
    return connection().get_window_name(window);
}
std::string get_window_class(WindowId window) {
    return connection().get_window_class(window);
}
std::int64_t get_window_pid(WindowId window) {
    return connection().get_window_pid(window);
}

void run_diagnostic(Connection& connection, std::ostream& out, const std::function<void()>& sleep,
                    std::optional<int> rounds) {
    for (int round = 0; !rounds || round < *rounds; ++round) {
        out << std::string(20, '-') << '\n';
        std::string name = "unknown", cls = "unknown";
        if (const auto window = connection.get_current_window()) {
            cls = connection.get_window_class(*window);
            name = connection.get_window_name(*window);
        } else {
            out << "unable to get active window\n";
        }
        out << "name: " << name << '\n' << "class: " << cls << std::endl;
        sleep();
    }
}

std::string decode_utf8_dropping_invalid(std::string_view bytes, bool* valid) {
    std::string out;
    out.reserve(bytes.size());
    bool all_valid = true;
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto in = [](unsigned char b, unsigned char lo, unsigned char hi) {
        return b >= lo && b <= hi;
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char b = at(i);
        std::size_t length = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b < 0x80) {
            length = 1;
        } else if (in(b, 0xC2, 0xDF)) {
            length = 2;
        } else if (in(b, 0xE0, 0xEF)) {
            length = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (in(b, 0xF0, 0xF4)) {
            length = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
        }
        bool ok = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            ok = k == 1 ? in(at(i + k), lo, hi) : in(at(i + k), 0x80, 0xBF);
        }
        if (!ok) {
            // Drop the offending byte; continuation bytes after it are dropped in turn.
            all_valid = false;
            ++i;
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
    }
    if (valid) *valid = all_valid;
    return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

std::string escaped_bytes(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "b'";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out + "'";
}

}  // namespace ov_watcher_window::xlib

namespace ov_watcher_window::lib {

Json get_current_window_linux(xlib::Connection& connection) {
    const auto window = connection.get_current_window();
    if (!window) return Json{{"app", "unknown"}, {"title", "unknown"}};
    // Class first, then name: the order of the X requests shows in the warnings.
    std::string app = connection.get_window_class(*window);
    std::string title = connection.get_window_name(*window);
    return Json{{"app", std::move(app)}, {"title", std::move(title)}};
}

Json get_current_window_linux() {
    return get_current_window_linux(xlib::connection());
}

}  // namespace ov_watcher_window::lib
