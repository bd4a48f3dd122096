#pragma once
// A day-after-day stream of window events as the window watcher records them, for benchmarks:
// sorted by timestamp, a few dozen applications with a handful of titles each, runs of the
// same window, short gaps between heartbeats and now and then a long away gap. And a heavy
// user's days as the three watchers record them (window, AFK, browser).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ov_transform/events.hpp"

namespace ov_bench {

inline const std::vector<std::string>& synthetic_apps() {
    static const std::vector<std::string> apps{
        "firefox-esr", "chromium",  "code",     "gnome-terminal", "thunderbird", "slack", "evince",
        "libreoffice", "gimp",      "vlc",      "spotify",        "nautilus",    "emacs", "vim",
        "zoom",        "keepassxc", "inkscape", "steam",          "discord",     "obs",   "blender",
        "kicad",       "anki",      "signal"};
    return apps;
}

inline const std::vector<std::string>& synthetic_subjects() {
    static const std::vector<std::string> subjects{
        "Inbox",        "main.cpp",           "Quarterly report", "Release notes",
        "Build failed", "Pull request #1283", "Weekly sync",      "Untitled",
        "README.md",    "Budget 2026"};
    return subjects;
}

inline ov_transform::EventList synthetic_window_events(std::size_t count, unsigned seed = 42) {
    using namespace std::chrono;
    const auto& apps = synthetic_apps();
    const auto& subjects = synthetic_subjects();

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

// What the watchers of one computer record over some days.
struct WatchedDays {
    std::vector<ov_core::Event> window, afk, web;
};

// `days` days from `first` (midnight UTC) of a heavy user: from about 08:00, some 10 hours a day
// at the computer with a lunch and a few short breaks away, the window changing every ~20 s (a
// gap of up to a second between two windows, as the watcher's polls leave), the AFK watcher's
// spans, and the browser's tab events while the browser has the focus.
inline WatchedDays heavy_user_days(int days, std::chrono::sys_days first, unsigned seed = 7) {
    using namespace std::chrono;
    const auto& apps = synthetic_apps();
    const auto& subjects = synthetic_subjects();
    static const std::vector<std::string> sites{"https://developer.mozilla.org/en-US/docs/Web",
                                                "https://mail.example.com/inbox",
                                                "https://www.youtube.com/watch?v=abc",
                                                "https://github.com/orvalis/orvalis/pulls",
                                                "https://news.example.org/today",
                                                "https://en.wikipedia.org/wiki/Time"};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick_app(0, apps.size() - 1);
    std::uniform_int_distribution<std::size_t> pick_subject(0, subjects.size() - 1);
    std::uniform_int_distribution<std::size_t> pick_site(0, sites.size() - 1);
    std::uniform_int_distribution<int> window_ms(8'000, 32'000), gap_ms(0, 1'000);
    std::uniform_int_distribution<int> start_min(7 * 60 + 30, 8 * 60 + 30), break_min(5, 20);
    WatchedDays out;
    const auto at = [](sys_time<milliseconds> t) { return ov_core::DateTime::utc(t); };
    for (int day = 0; day < days; ++day) {
        const sys_time<milliseconds> begin =
            first + std::chrono::days{day} + minutes{start_min(rng)};
        const sys_time<milliseconds> end = begin + hours{10} + minutes{70};
        // Away: a lunch of 50 minutes and three short breaks, at the computer in between.
        std::vector<std::pair<sys_time<milliseconds>, minutes>> away{
            {begin + hours{4}, minutes{50}},
            {begin + hours{1} + minutes{40}, minutes{break_min(rng)}},
            {begin + hours{6} + minutes{30}, minutes{break_min(rng)}},
            {begin + hours{8} + minutes{50}, minutes{break_min(rng)}}};
        std::sort(away.begin(), away.end());
        sys_time<milliseconds> present = begin;
        for (const auto& [from, length] : away) {
            out.afk.emplace_back(ov_core::EventId{}, at(present), from - present,
                                 ov_core::Json{{"status", "not-afk"}});
            out.afk.emplace_back(ov_core::EventId{}, at(from), length,
                                 ov_core::Json{{"status", "afk"}});
            present = from + length;
        }
        out.afk.emplace_back(ov_core::EventId{}, at(present), end - present,
                             ov_core::Json{{"status", "not-afk"}});
        for (sys_time<milliseconds> t = begin; t < end;) {
            const std::string& app = apps[pick_app(rng)];
            std::string title = subjects[pick_subject(rng)];
            title += " - ";
            title += app;
            const milliseconds length{window_ms(rng)};
            out.window.emplace_back(ov_core::EventId{}, at(t), length,
                                    ov_core::Json{{"app", app}, {"title", title}});
            if (app == "firefox-esr" || app == "chromium") {
                out.web.emplace_back(ov_core::EventId{}, at(t), length,
                                     ov_core::Json{{"url", sites[pick_site(rng)]},
                                                   {"title", title},
                                                   {"audible", false},
                                                   {"incognito", false}});
            }
            t += length + milliseconds{gap_ms(rng)};
        }
    }
    return out;
}

}  // namespace ov_bench
