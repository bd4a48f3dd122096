#pragma once
// A day-after-day stream of window events as the window watcher records them, for benchmarks:
// sorted by timestamp, a few dozen applications with a handful of titles each, runs of the
// same window, short gaps between heartbeats and now and then a long away gap.
#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "ov_transform/events.hpp"

namespace ov_bench {

inline ov_transform::EventList synthetic_window_events(std::size_t count, unsigned seed = 42) {
    using namespace std::chrono;
    static const std::vector<std::string> apps{
        "firefox-esr", "chromium",  "code",     "gnome-terminal", "thunderbird", "slack", "evince",
        "libreoffice", "gimp",      "vlc",      "spotify",        "nautilus",    "emacs", "vim",
        "zoom",        "keepassxc", "inkscape", "steam",          "discord",     "obs",   "blender",
        "kicad",       "anki",      "signal"};
    static const std::vector<std::string> subjects{
        "Inbox",        "main.cpp",           "Quarterly report", "Release notes",
        "Build failed", "Pull request #1283", "Weekly sync",      "Untitled",
        "README.md",    "Budget 2026"};

    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick_app(0, apps.size() - 1);
    std::uniform_int_distribution<std::size_t> pick_subject(0, subjects.size() - 1);
    std::uniform_int_distribution<int> duration_ms(500, 60'000);
    std::uniform_int_distribution<int> gap_ms(0, 3'000);
    std::uniform_int_distribution<int> unread(0, 40);
    std::bernoulli_distribution same_window(0.6), away(0.002), new_subject(0.3);

    ov_transform::EventList events;
    events.reserve(count);
    sys_time<milliseconds> t = sys_days{year{2026} / 1 / 5} + hours{8};
    std::size_t app = 0;
    std::size_t subject = 0;
    std::string title;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == 0 || !same_window(rng)) {
            app = pick_app(rng);
            if (new_subject(rng)) subject = pick_subject(rng);
            // Appended piece by piece: g++ 12 at -O3 warns falsely on string + and assign.
            title.clear();
            title += '(';
            title += std::to_string(unread(rng));
            title += ") ";
            title += subjects[subject];
            title += " - ";
            title += apps[app];
        }
        const auto duration = milliseconds{duration_ms(rng)};
        events.push_back(std::make_shared<ov_transform::Event>(
            ov_core::EventId{}, t, duration,
            ov_transform::Json{{"app", apps[app]}, {"title", title}}));
        t += duration + milliseconds{gap_ms(rng)} + (away(rng) ? hours{1} : hours{0});
    }
    return events;
}

}  // namespace ov_bench
