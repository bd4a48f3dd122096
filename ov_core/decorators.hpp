#pragma once
// Function wrappers.
//
//   static const auto old_api = ov_core::decorators::deprecated("old_api", &new_api_impl);
//   old_api(42);  // first call: warning on stderr naming this line; always calls through
#include <atomic>
#include <concepts>
#include <cstdio>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace ov_core::decorators {

// Writes "<file>:<line>: DeprecationWarning: Call to deprecated function {name}, ..." to
// stderr as one write, so it stays whole next to log lines from other threads.
inline void warn_deprecated(std::string_view name, const std::source_location& where) {
    std::string text = std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                       ": DeprecationWarning: Call to deprecated function " + std::string(name) +
                       ", this warning will only show once per function.\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

namespace detail {

// The plain signature R(Args...) of a function pointer or of a callable object with one
// (non-template) call operator.
template <class T>
struct member_signature;
template <class R, class C, class... A>
struct member_signature<R (C::*)(A...)> {
    using type = R(A...);
};
template <class R, class C, class... A>
struct member_signature<R (C::*)(A...) const> {
    using type = R(A...);
};
template <class R, class C, class... A>
struct member_signature<R (C::*)(A...) noexcept> {
    using type = R(A...);
};
template <class R, class C, class... A>
struct member_signature<R (C::*)(A...) const noexcept> {
    using type = R(A...);
};

template <class F>
struct signature : member_signature<decltype(&F::operator())> {};
template <class R, class... A>
struct signature<R (*)(A...)> {
    using type = R(A...);
};
template <class R, class... A>
struct signature<R (*)(A...) noexcept> {
    using type = R(A...);
};

}  // namespace detail

template <class F, class Signature>
class Deprecated;

// A callable with the parameters and result of F. The caller's location arrives as a trailing
// defaulted argument, which is why the parameter list has to be spelled out rather than being a
// forwarding pack. Copies share the flag: they are the same wrapped function.
template <class F, class R, class... A>
class Deprecated<F, R(A...)> {
  public:
    Deprecated(std::string name, F function)
        : name_(std::move(name)),
          function_(std::move(function)),
          warned_(std::make_shared<std::atomic<bool>>(false)) {}

    const std::string& name() const { return name_; }

    R operator()(A... args, std::source_location where = std::source_location::current())
        const requires std::invocable<const F&, A...> {
        warn_once(where);
        return std::invoke(function_, std::forward<A>(args)...);
    }
    R operator()(A... args, std::source_location where = std::source_location::current()) requires(
        !std::invocable<const F&, A...>) {
        warn_once(where);
        return std::invoke(function_, std::forward<A>(args)...);
    }

  private:
    void warn_once(const std::source_location& where) const {
        if (!warned_->exchange(true)) warn_deprecated(name_, where);
    }

    std::string name_;
    F function_;
    std::shared_ptr<std::atomic<bool>> warned_;
};

// Marks `function` as deprecated under `name`: the first call of the result warns once (see
// warn_deprecated), every call calls `function` and passes its result and errors through.
template <class F>
auto deprecated(std::string name, F function) {
    return Deprecated<F, typename detail::signature<F>::type>(std::move(name), std::move(function));
}

}  // namespace ov_core::decorators
