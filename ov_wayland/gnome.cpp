/*
 * Implements the GNOME Bus over sd-bus, whose functions are looked up in libsystemd at run time
 * rather than linked. session_bus builds an SdBus. Its constructor throws ConnectError when the
 * library or the user's bus cannot be reached. Each call then goes through Reply, which makes one
 * blocking method call and frees the reply when it leaves scope. ShellWindow and MutterIdle each
 * own a Bus and turn its calls into the WindowSource and IdleSource interfaces.
 */
#include "ov_wayland/gnome.hpp"

#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <stdexcept>

#include "ov_wayland/client.hpp"

namespace ov_wayland::gnome {

namespace {

// sd-bus, loaded when a session bus is first asked for: only GNOME needs it, and libsystemd
// would bring gcrypt, lz4, zstd, lzma and libcap into every watcher on every desktop.
struct SdBusLibrary {
    // Each pointer has the exact type of the sd-bus function it is resolved to, so every call
    // through it is checked against sd-bus.h.
    decltype(&::sd_bus_open_user) open_user = nullptr;
    decltype(&::sd_bus_flush_close_unref) flush_close_unref = nullptr;
    decltype(&::sd_bus_call_method) call_method = nullptr;
    decltype(&::sd_bus_message_read) message_read = nullptr;
    decltype(&::sd_bus_message_unref) message_unref = nullptr;
    decltype(&::sd_bus_error_free) error_free = nullptr;
    decltype(&::sd_bus_is_open) is_open = nullptr;
    std::string problem;  // why it could not be loaded; empty when it was
};

// A missing symbol leaves the pointer null. Only the first missing name is kept in `problem`, but
// the later lookups still run.
template <class Function>
void find(void* library, const char* name, Function& function, std::string& problem) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (!function && problem.empty()) problem = std::string("libsystemd has no ") + name;
}

const SdBusLibrary& sd_bus_library() {
    // The static is initialised once per process. A failed load is cached too, so every later
    // SdBus throws the same problem without trying dlopen again.
    static const SdBusLibrary library = [] {
        SdBusLibrary l;
        // Never closed: sd-bus keeps per-thread state until the process ends.
        void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = ::dlerror();
            // dlerror can return null, and a fixed text stands in then.
            l.problem = error ? error : "libsystemd.so.0 cannot be loaded";
            return l;
        }
        find(handle, "sd_bus_open_user", l.open_user, l.problem);
        find(handle, "sd_bus_flush_close_unref", l.flush_close_unref, l.problem);
        find(handle, "sd_bus_call_method", l.call_method, l.problem);
        find(handle, "sd_bus_message_read", l.message_read, l.problem);
        find(handle, "sd_bus_message_unref", l.message_unref, l.problem);
        find(handle, "sd_bus_error_free", l.error_free, l.problem);
        find(handle, "sd_bus_is_open", l.is_open, l.problem);
        return l;
    }();
    return library;
}

class SdBus : public Bus {
  public:
    SdBus() : sd_(sd_bus_library()) {
        // The problem is checked before any pointer is called, so no null function is ever
        // invoked.
        if (!sd_.problem.empty()) {
            throw ConnectError("cannot reach the session D-Bus: " + sd_.problem);
        }
        if (const int r = sd_.open_user(&bus_); r < 0) {
            // sd-bus returns negative errno values, which is why the sign is flipped for strerror.
            throw ConnectError(std::string("cannot reach the session D-Bus: ") + std::strerror(-r));
        }
    }
    // Queued messages are flushed before the connection is closed and released.
    ~SdBus() override { sd_.flush_close_unref(bus_); }

    bool has_owner(const std::string& name) override {
        int has = 0;
        Reply reply(*this, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", "s", name.c_str());
        // sd-bus reads a D-Bus boolean ("b") into an int, not a bool.
        check(sd_.message_read(reply.message, "b", &has), "NameHasOwner");
        return has != 0;
    }

    std::uint64_t idletime_ms() override {
        std::uint64_t ms = 0;
        Reply reply(*this, kIdleName, kIdlePath, kIdleName, "GetIdletime");
        check(sd_.message_read(reply.message, "t", &ms), "GetIdletime");
        return ms;
    }

    std::pair<std::string, std::string> focused_window() override {
        const char* app = nullptr;
        const char* title = nullptr;
        Reply reply(*this, kShellName, kWindowPath, kWindowInterface, "Get");
        // The strings point into the reply's message. The returned pair copies them before the
        // Reply destructor unrefs that message.
        check(sd_.message_read(reply.message, "ss", &app, &title), "Get");
        return {app, title};
    }

    // The extension counts as present when the introspection XML of its path names its interface.
    // Lost is rethrown so a dead bus is not mistaken for a missing extension. Any other failure,
    // such as no object at that path, means absent.
    bool extension_present() override {
        try {
            Reply reply(*this, kShellName, kWindowPath, "org.freedesktop.DBus.Introspectable",
                        "Introspect");
            const char* xml = nullptr;
            check(sd_.message_read(reply.message, "s", &xml), "Introspect");
            return std::strstr(xml, kWindowInterface) != nullptr;
        } catch (const Lost&) {
            throw;
        } catch (const std::runtime_error&) {
            return false;
        }
    }

  private:
    // One method call's reply, freed with it.
    struct Reply {
        // `types` and `args` pass straight to sd_bus_call_method. With no types, the call has no
        // body.
        template <class... Args>
        Reply(SdBus& owner, const char* dest, const char* path, const char* interface,
              const char* method, const char* types = nullptr, Args... args)
            : sd(owner.sd_) {
            // SD_BUS_ERROR_NULL is a C compound literal, which clang refuses in C++: the same
            // zeroes.
            sd_bus_error error{};
            const int r = sd.call_method(owner.bus_, dest, path, interface, method, &error,
                                         &message, types, args...);
            if (r < 0) {
                // The bus error's own message is preferred over the errno text, and the error is
                // freed before either throw.
                const std::string text = error.message ? error.message : std::strerror(-r);
                sd.error_free(&error);
                // A closed connection gives Lost. A failed call on a live bus, such as a method
                // nobody answers, gives std::runtime_error.
                if (!sd.is_open(owner.bus_)) throw Lost("Lost the session D-Bus: " + text);
                throw std::runtime_error(std::string(method) + " on " + dest + ": " + text);
            }
        }
        ~Reply() { sd.message_unref(message); }
        Reply(const Reply&) = delete;
        Reply& operator=(const Reply&) = delete;
        // This refers to the function-local static library, so it outlives every Reply.
        const SdBusLibrary& sd;
        sd_bus_message* message = nullptr;
    };

    // A negative return from reading a reply, for example a reply whose signature does not match,
    // becomes std::runtime_error.
    static void check(int r, const char* what) {
        if (r < 0) {
            throw std::runtime_error(std::string("unexpected reply to ") + what + ": " +
                                     std::strerror(-r));
        }
    }

    const SdBusLibrary& sd_;
    sd_bus* bus_ = nullptr;
};

class ShellWindow : public WindowSource {
  public:
    explicit ShellWindow(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
    std::optional<Window> focused() override {
        auto [app, title] = bus_->focused_window();
        // Both strings empty is the extension's answer for no focused window.
        if (app.empty() && title.empty()) return std::nullopt;
        return Window{std::move(app), std::move(title)};
    }

  private:
    std::unique_ptr<Bus> bus_;
};

class MutterIdle : public IdleSource {
  public:
    explicit MutterIdle(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
    double seconds_since_last_input() override {
        // Milliseconds to seconds, so 2500 gives 2.5.
        return static_cast<double>(bus_->idletime_ms()) / 1000.0;
    }

  private:
    std::unique_ptr<Bus> bus_;
};

}  // namespace

std::unique_ptr<Bus> session_bus() {
    return std::make_unique<SdBus>();
}

std::unique_ptr<WindowSource> make_window_source(std::unique_ptr<Bus> bus) {
    return std::make_unique<ShellWindow>(std::move(bus));
}

std::unique_ptr<IdleSource> make_idle_source(std::unique_ptr<Bus> bus) {
    return std::make_unique<MutterIdle>(std::move(bus));
}

}  // namespace ov_wayland::gnome
