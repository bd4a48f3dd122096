#pragma once
// A stand-in for every listener entry we do not care about: libwayland calls each entry of a
// listener for its event, so none may be left empty.

namespace ov_wayland {

struct Ignore {
    template <class... Args>
    using Callback = void (*)(Args...);
    template <class... Args>
    operator Callback<Args...>() const {
        return [](Args...) {};
    }
};
inline constexpr Ignore ignore{};

}  // namespace ov_wayland
