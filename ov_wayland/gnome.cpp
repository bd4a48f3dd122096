#include "ov_wayland/gnome.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <stdexcept>

#include "ov_wayland/client.hpp"

namespace ov_wayland::gnome {

namespace {

class SdBus : public Bus {
  public:
    SdBus() {
        if (const int r = sd_bus_open_user(&bus_); r < 0) {
            throw ConnectError(std::string("cannot reach the session D-Bus: ") + std::strerror(-r));
        }
    }
    ~SdBus() override { sd_bus_flush_close_unref(bus_); }

    bool has_owner(const std::string& name) override {
        int has = 0;
        Reply reply(*this, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", "s", name.c_str());
        check(sd_bus_message_read(reply.message, "b", &has), "NameHasOwner");
        return has != 0;
    }

    std::uint64_t idletime_ms() override {
        std::uint64_t ms = 0;
        Reply reply(*this, kIdleName, kIdlePath, kIdleName, "GetIdletime");
        check(sd_bus_message_read(reply.message, "t", &ms), "GetIdletime");
        return ms;
    }

    std::pair<std::string, std::string> focused_window() override {
        const char* app = nullptr;
        const char* title = nullptr;
        Reply reply(*this, kShellName, kWindowPath, kWindowInterface, "Get");
        check(sd_bus_message_read(reply.message, "ss", &app, &title), "Get");
        return {app, title};
    }

    bool extension_present() override {
        try {
            Reply reply(*this, kShellName, kWindowPath, "org.freedesktop.DBus.Introspectable",
                        "Introspect");
            const char* xml = nullptr;
            check(sd_bus_message_read(reply.message, "s", &xml), "Introspect");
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
        template <class... Args>
        Reply(SdBus& owner, const char* dest, const char* path, const char* interface,
              const char* method, const char* types = nullptr, Args... args) {
            // SD_BUS_ERROR_NULL is a C compound literal, which clang refuses in C++: the same
            // zeroes.
            sd_bus_error error{};
            const int r = sd_bus_call_method(owner.bus_, dest, path, interface, method, &error,
                                             &message, types, args...);
            if (r < 0) {
                const std::string text = error.message ? error.message : std::strerror(-r);
                sd_bus_error_free(&error);
                if (!sd_bus_is_open(owner.bus_)) throw Lost("Lost the session D-Bus: " + text);
                throw std::runtime_error(std::string(method) + " on " + dest + ": " + text);
            }
        }
        ~Reply() { sd_bus_message_unref(message); }
        Reply(const Reply&) = delete;
        Reply& operator=(const Reply&) = delete;
        sd_bus_message* message = nullptr;
    };

    static void check(int r, const char* what) {
        if (r < 0) {
            throw std::runtime_error(std::string("unexpected reply to ") + what + ": " +
                                     std::strerror(-r));
        }
    }

    sd_bus* bus_ = nullptr;
};

class ShellWindow : public WindowSource {
  public:
    explicit ShellWindow(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
    std::optional<Window> focused() override {
        auto [app, title] = bus_->focused_window();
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
