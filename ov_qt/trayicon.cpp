/*
 * Runs the tray application. run() creates the QApplication, turns termination signals into a flag
 * that a 100 ms timer checks, and builds a TrayIcon. The tray's menu opens the dashboard, pauses
 * or resumes tracking, starts and stops the server's timer, toggles modules and switches start at
 * login. Pause and timer state are read from the server every 10 s and each time the menu opens.
 * Two self-rescheduling 2 s single-shot chains refresh the module entries and report modules that
 * stopped unexpectedly. Module entries keep their Module* in the action's data. The free functions
 * at the end open URLs and folders with the desktop opener, or with xdg-open and an adjusted
 * environment elsewhere.
 */
#include "ov_qt/trayicon.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "ov_core/dirs.hpp"
#include "ov_core/executable.hpp"
#include "ov_core/log.hpp"
#include "ov_core/resources.hpp"
#include "ov_qt/autostart.hpp"
#include "ov_qt/goal_notices.hpp"
#include "ov_qt/manager.hpp"
#include "ov_qt/platform.hpp"

namespace ov_qt {

namespace {

ov_core::log::Logger& trayicon_log() {
    static ov_core::log::Logger& log = ov_core::log::get_logger("ov_qt.trayicon");
    return log;
}

// Delay between runs of each self-rescheduling chain: the module entry refresh and the
// unexpected-stop check.
constexpr int kTimerChainMs = 2000;
// A pause taken elsewhere (ov-cli, the dashboard) or running out shows within this time.
constexpr int kPauseRefreshMs = 10000;

// SIGINT, SIGTERM and SIGHUP (the terminal or the session going away) only raise this flag;
// the 100 ms wake-up timer of the event loop sees it and runs the quit action on the main
// thread.
volatile std::sig_atomic_t quit_requested = 0;

// Only sets the flag; stopping the modules and quitting happen later on the main thread.
void on_signal(int) {
    quit_requested = 1;
}

// Runs a desktop opener from a menu action; an error must not travel into the event loop.
template <class Opener>
void opening(Opener opener) {
    // Any std::exception from the opener is logged and swallowed, so a failing opener leaves the
    // menu working.
    try {
        opener();
    } catch (const std::exception& e) {
        trayicon_log().exception("Could not start the desktop opener");
    }
}

// Reverses setData in build_modules_submenu, so it is only meaningful for module entries and not
// for the disabled group titles.
Module* module_of(const QAction* action) {
    return static_cast<Module*>(action->data().value<void*>());
}

// A module entry shows the module's state: checked while it runs, and a server found running
// without us says so.
void show_state(QAction* action, Module& module) {
    // E.g. running_elsewhere true and is_alive false gives "name — running (not started by
    // ov-qt)", checked; a live process of ours gives the plain name, checked; neither gives the
    // plain name, unchecked.
    const bool elsewhere = module.running_elsewhere() && !module.is_alive();
    action->setText(QString::fromStdString(module.name()) +
                    (elsewhere ? " — running (not started by ov-qt)" : ""));
    action->setChecked(module.is_alive() || elsewhere);
}

}  // namespace

int TrayIcon::run(Manager& manager, bool testing, int& argc, char** argv) {
    trayicon_log().info("Creating trayicon...");
    // The application lives on this stack frame, so the tray and everything below it must end
    // before run() returns.
    QApplication app(argc, argv);

    const auto d = installation_directory();
    // Two "icons:" search paths: the data directory's logo folder, then a Resources folder beside
    // the installation directory's parent.
    QDir::addSearchPath(
        "icons", QString::fromStdString((ov_core::data_dir() / "media" / "logo").string() + "/"));
    QDir::addSearchPath(
        "icons", QString::fromStdString(
                     (d.parent_path() / "Resources" / "ov_qt" / "media" / "logo").string() + "/"));

    // The handler is installed before the event loop starts, so a signal at any later point is
    // caught.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_signal);
    // Hands control back from the event loop at least every 100 ms while the menu is idle, so a
    // signal that arrived is acted on within that time.
    QTimer wake;
    QObject::connect(&wake, &QTimer::timeout, [&manager] {
        if (quit_requested) {
            quit_requested = 0;
            // Same path as the Quit entry: stop every module, then quit the event loop.
            exit(manager);
        }
    });
    wake.start(100);

    // The hidden widget is the parent of the tray, its menu and its message boxes.
    QWidget widget;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        QMessageBox::critical(&widget, "Systray",
                              "I couldn't detect any system tray on this system. Either get one "
                              "or run the Orvalis modules from the console.");
        // Exits with status 1 before the event loop starts.
        std::exit(1);
    }

    QIcon icon;
    if constexpr (platform::kMacOS) {
        icon = QIcon("icons:black-monochrome-logo.png");
        // On macOS the logo is a mask, so the system tints it to fit the menu bar.
        icon.setIsMask(true);
    } else {
        icon = QIcon("icons:logo.png");
    }
    TrayIcon tray(manager, icon, &widget, testing);
    tray.show();
    // Closing the timer dialog or a message box must not end the application.
    QApplication::setQuitOnLastWindowClosed(false);
    trayicon_log().info("Initialized ov-qt and trayicon successfully");
    return QApplication::exec();
}

// The dashboard URL uses port 5666 in testing mode and 5600 otherwise. Without an explicit
// pause_server, the constructor uses whatever reachable() gives for the client server address.
TrayIcon::TrayIcon(Manager& manager, const QIcon& icon, QWidget* parent, bool testing,
                   std::optional<ServerAddress> pause_server)
    : QSystemTrayIcon(icon, parent),
      manager_(manager),
      testing_(testing),
      root_url_(QString("http://localhost:%1").arg(testing ? 5666 : 5600)),
      parent_(parent),
      pause_server_(pause_server ? *pause_server : reachable(client_server_address(testing))),
      icon_(icon),
      paused_icon_(paused_icon(icon)) {
    setToolTip(testing ? "Orvalis (testing)" : "Orvalis");
    connect(this, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { on_activated(reason); });

    menu_ = new QMenu(parent);
    if (testing_) {
        menu_->addAction("Running in testing mode");
        menu_->addSeparator();
    }
    connect(menu_->addAction("Open Dashboard"), &QAction::triggered, this, [this] {
        std::cout << "Opening dashboard" << std::endl;
        opening([this] { open_webui(root_url_); });
    });
    connect(menu_->addAction("Open API Browser"), &QAction::triggered, this, [this] {
        std::cout << "Opening api browser" << std::endl;
        opening([this] { open_apibrowser(root_url_); });
    });
    connect(menu_->addAction("Browser extension…"), &QAction::triggered, this,
            [] { opening([] { open_dir(browser_extension_page()); }); });
    menu_->addSeparator();
    build_pause_entries();
    build_timer_entries();
    menu_->addSeparator();
    modules_menu_ = menu_->addMenu("Modules");
    build_modules_submenu();
    menu_->addSeparator();
    connect(menu_->addAction("Open log folder"), &QAction::triggered, this,
            [] { opening([] { open_dir(ov_core::dirs::get_log_dir()); }); });
    start_at_login_ = menu_->addAction("Start at login");
    start_at_login_->setCheckable(true);
    show_start_at_login();
    connect(start_at_login_, &QAction::triggered, this,
            [this](bool on) { set_start_at_login(on); });
    // `ov-qt --autostart` or the desktop's own settings may have changed it meanwhile.
    connect(menu_, &QMenu::aboutToShow, this, [this] { show_start_at_login(); });
    menu_->addSeparator();
    // Uses the theme's exit icon when there is one, else the bundled file; if neither yields any
    // size, the entry has text only.
    const QIcon quit_icon =
        QIcon::fromTheme("application-exit",
                         QIcon(QString::fromStdString(
                             (ov_core::data_dir() / "media" / "application_exit.png").string())));
    QAction* quit = quit_icon.availableSizes().isEmpty()
                        ? menu_->addAction("Quit Orvalis")
                        : menu_->addAction(quit_icon, "Quit Orvalis");
    connect(quit, &QAction::triggered, this, [this] { exit(manager_); });
    setContextMenu(menu_);
    // Any other end of the event loop (the session manager ending the session, say) stops the
    // modules as the quit action does, before control leaves the loop.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { manager_.stop_all(); });

    // Each chain fires first after 2 s and then schedules its own next run.
    QTimer::singleShot(kTimerChainMs, this, [this] { rebuild_modules_menu(); });
    QTimer::singleShot(kTimerChainMs, this, [this] { check_module_status(); });
    auto* pause_timer = new QTimer(this);
    connect(pause_timer, &QTimer::timeout, this, [this] {
        refresh_pause();
        refresh_timer();
    });
    pause_timer->start(kPauseRefreshMs);
    // Re-reading on menu open means the entries shown are current even between the 10 s polls.
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        refresh_pause();
        refresh_timer();
    });
    // Read once at construction so the first menu and tooltip are not stale.
    refresh_pause();
    refresh_timer();

    away_watch_ = new AwayWatch(pause_server_, {}, this);
    // The anchor is a callback, so each call reads the tray's geometry at that moment.
    away_watch_->set_anchor([this] { return geometry(); });
    // Goals: the server says how they stand; the desktop tells the user, once each.
    new GoalChecker(
        pause_server_, default_notice_log(),
        [tray = QPointer<TrayIcon>(this)](const GoalNotice& notice) {
            // The callback handed to platform::notify holds a QPointer, so it shows the tray
            // message only while the tray still exists.
            platform::notify(notice.summary, notice.body, [tray, notice] {
                if (tray)
                    tray->showMessage(QString::fromStdString(notice.summary),
                                      QString::fromStdString(notice.body));
            });
        },
        this);
}

void TrayIcon::build_pause_entries() {
    pause_menu_ = menu_->addMenu("Pause tracking");
    // Durations are in seconds: 900, 3600, or nullopt for a pause that lasts until resumed.
    const std::pair<const char*, std::optional<int>> choices[] = {
        {"15 minutes", 15 * 60}, {"1 hour", 3600}, {"Until resumed", std::nullopt}};
    for (const auto& [text, seconds] : choices) {
        connect(pause_menu_->addAction(text), &QAction::triggered, this, [this, seconds] {
            trayicon_log().info("Pausing tracking from the tray");
            // The state returned by the request is shown at once, without waiting for the next
            // poll.
            show_pause(request_pause(pause_server_, seconds));
        });
    }
    resume_ = menu_->addAction("Resume tracking");
    connect(resume_, &QAction::triggered, this, [this] {
        trayicon_log().info("Resuming tracking from the tray");
        show_pause(request_resume(pause_server_));
    });
}

void TrayIcon::build_timer_entries() {
    start_timer_ = menu_->addAction("Start timer…");
    connect(start_timer_, &QAction::triggered, this, [this] { open_timer_dialog(); });
    stop_timer_ = menu_->addAction("Stop timer");
    // Hidden until refresh_timer learns from the server that a timer is running.
    stop_timer_->setVisible(false);
    connect(stop_timer_, &QAction::triggered, this, [this] {
        trayicon_log().info("Stopping the timer from the tray");
        // A refusal is only logged; either way the entries are re-read from the server.
        if (const Refusal refusal = stop_timer(pause_server_))
            trayicon_log().warning("The timer was not stopped: " + *refusal);
        refresh_timer();
    });
}

void TrayIcon::open_timer_dialog() {
    // Only one dialog at a time: a second "Start timer…" brings the open one to the front.
    if (timer_dialog_) {
        timer_dialog_->raise();
        timer_dialog_->activateWindow();
        return;
    }
    // Recent labels and categories are fetched from the server each time the dialog is opened. The
    // callback refreshes the timer entries after a start.
    timer_dialog_ = new TimerDialog(
        pause_server_, read_recent_labels(pause_server_), read_categories(pause_server_),
        [this] { refresh_timer(); }, parent_);
    timer_dialog_->show();
}

void TrayIcon::refresh_timer() {
    const auto timer = read_timer(pause_server_);
    // Without an answer there is no timer to start.
    start_timer_->setEnabled(timer.has_value());
    // No answer from the server counts as not running, so Stop stays hidden.
    const bool running = timer && timer->running;
    stop_timer_->setVisible(running);
    if (running) stop_timer_->setText(QString::fromStdString(stop_timer_text(*timer)));
}

void TrayIcon::refresh_pause() {
    show_pause(read_pause(pause_server_));
}

// E.g. a paused state with remaining text R hides the pause submenu, shows Resume, sets the
// tooltip "Orvalis — paused, R left" and uses the paused icon. nullopt leaves the pause submenu
// visible but disabled, hides Resume and restores the normal icon.
void TrayIcon::show_pause(const std::optional<PauseState>& state) {
    const bool paused = state && state->paused;
    pause_menu_->menuAction()->setVisible(!paused);
    // Without an answer there is nothing to pause.
    pause_menu_->menuAction()->setEnabled(state.has_value());
    resume_->setVisible(paused);
    const QString base = testing_ ? "Orvalis (testing)" : "Orvalis";
    if (paused) {
        const QString text = QString::fromStdString(resume_text(*state));
        resume_->setText(text);
        setToolTip(base + " — paused" +
                   (state->remaining_text
                        ? QString::fromStdString(", " + *state->remaining_text + " left")
                        : QString()));
    } else {
        setToolTip(base);
    }
    setIcon(paused ? paused_icon_ : icon_);
}

TrayIcon::~TrayIcon() {
    delete timer_dialog_.data();  // its callback refreshes this icon's menu
}

// Each group starts with a disabled title entry, then its modules sorted by name. Each entry is
// checkable and carries its Module*.
void TrayIcon::build_modules_submenu() {
    modules_menu_->clear();
    const auto add_group = [this](const char* title, std::vector<Module*> modules) {
        modules_menu_->addAction(title)->setEnabled(false);
        std::stable_sort(modules.begin(), modules.end(),
                         [](const Module* a, const Module* b) { return a->name() < b->name(); });
        for (Module* module : modules) {
            QAction* action = modules_menu_->addAction(QString::fromStdString(module->name()));
            action->setData(QVariant::fromValue(static_cast<void*>(module)));
            action->setCheckable(true);
            show_state(action, *module);
            connect(action, &QAction::triggered, this, [this, module, action] {
                choose(*module);
                // Clicking a checkable entry flips its check mark by itself, so the mark is reset
                // from the module's real state after the toggle.
                show_state(action, *module);
            });
        }
    };
    add_group("bundled", manager_.modules_bundled());
    add_group("system", manager_.modules_system());
}

void TrayIcon::choose(Module& module) {
    // A module we did not start is left alone while the server answers. Once the server no longer
    // answers, the flag is cleared and the module is started like any other.
    if (module.running_elsewhere() && !module.started()) {
        if (manager_.server_answers()) {
            trayicon_log().info(module.name() + " is running, not started by ov-qt; left alone");
            auto* box = new QMessageBox(
                QMessageBox::Information, "Orvalis",
                QString("%1 is running, but was not started by ov-qt; stop it where it was "
                        "started.")
                    .arg(QString::fromStdString(module.name())),
                QMessageBox::Ok, parent_);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setModal(false);
            box->show();
            return;
        }
        module.set_running_elsewhere(false);  // it has gone: ours to start now
    }
    launching(module, [this, &module] {
        if (module.started()) {
            module.stop();
        } else {
            manager_.start(module);
        }
    });
}

template <class Action>
void TrayIcon::launching(Module& module, Action action) {
    try {
        action();
    } catch (const std::exception& e) {
        trayicon_log().exception("Could not start module " + module.name());
        auto* box = new QMessageBox(
            QMessageBox::Critical, "Orvalis",
            QString("Could not start module %1: %2")
                .arg(QString::fromStdString(module.name()), QString::fromLocal8Bit(e.what())),
            QMessageBox::Ok, parent_);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    }
}

void TrayIcon::on_activated(QSystemTrayIcon::ActivationReason reason) {
    // Only a double click reacts; other activations go to the context menu or are ignored.
    if (reason == QSystemTrayIcon::DoubleClick) opening([this] { open_webui(root_url_); });
}

void TrayIcon::exit(Manager& manager) {
    std::cout << "Shutdown initiated, stopping all services..." << std::endl;
    // Modules are stopped before quit(), so they end while the event loop still runs.
    manager.stop_all();
    QApplication::quit();
}

void TrayIcon::show_start_at_login() {
    bool on = false;
    try {
        // If autostart cannot be read, the entry shows unchecked and a warning is logged.
        on = autostart::enabled();
    } catch (const std::exception& e) {
        trayicon_log().warning(std::string("Cannot tell whether ov-qt starts at login: ") +
                               e.what());
    }
    start_at_login_->setChecked(on);
}

void TrayIcon::set_start_at_login(bool on) {
    try {
        if (on) {
            autostart::enable(ov_core::executable_path());
        } else {
            autostart::disable();
        }
        trayicon_log().info(std::string("Start at login switched ") + (on ? "on" : "off"));
    } catch (const std::exception& e) {
        trayicon_log().exception("Could not change start at login");
        auto* box = new QMessageBox(
            QMessageBox::Critical, "Orvalis",
            QString("Could not change start at login: %1").arg(QString::fromLocal8Bit(e.what())),
            QMessageBox::Ok, parent_);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    }
    // The check mark is re-read after any change, so it shows what autostart reports rather than
    // the click, including after a failure.
    show_start_at_login();
}

void TrayIcon::rebuild_modules_menu() {
    for (QAction* action : modules_menu_->actions()) {
        // Disabled entries are the group titles, which carry no Module*.
        if (action->isEnabled()) show_state(action, *module_of(action));
    }
    // Each pass also reaps detached child processes, such as earlier xdg-open runs.
    ov_process::reap_detached();
    QTimer::singleShot(kTimerChainMs, this, [this] { rebuild_modules_menu(); });
}

void TrayIcon::check_module_status() {
    for (Module* module : manager_.get_unexpected_stops()) {
        show_module_failed_dialog(*module);
        // Each reported module gets its own dialog.
        module->stop();  // clears `started`, so the death is reported once
    }
    QTimer::singleShot(kTimerChainMs, this, [this] { check_module_status(); });
}

void TrayIcon::show_module_failed_dialog(Module& module) {
    auto* box = new QMessageBox(parent_);
    box->setIcon(QMessageBox::Warning);
    box->setText(QString("Module %1 quit unexpectedly").arg(QString::fromStdString(module.name())));
    box->setDetailedText(QString::fromLocal8Bit(module.read_log(testing_)));
    QAbstractButton* restart = box->addButton("Restart", QMessageBox::AcceptRole);
    box->addButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    // The module is captured by reference, so it must outlive the box. Restart goes through
    // launching(), so a failed start shows its own error box.
    connect(box, &QMessageBox::buttonClicked, this, [this, &module, restart](QAbstractButton* b) {
        if (b == restart) launching(module, [this, &module] { manager_.start(module); });
    });
    box->show();
}

// Restores LD_LIBRARY_PATH from LD_LIBRARY_PATH_ORIG when that exists, and removes it otherwise.
// This keeps the library path of this process away from xdg-open and what it launches.
ov_process::Environment get_env() {
    auto env = ov_process::current_environment();
    if (const auto orig = env.find("LD_LIBRARY_PATH_ORIG"); orig != env.end()) {
        env["LD_LIBRARY_PATH"] = orig->second;
    } else {
        env.erase("LD_LIBRARY_PATH");
    }
    return env;
}

// Windows and macOS use the platform's opener; everywhere else a detached xdg-open gets the
// adjusted environment.
void open_url(const QString& url) {
    if constexpr (platform::kWindows || platform::kMacOS) {
        platform::open_with_desktop(url.toStdString());
    } else {
        ov_process::spawn_detached({"xdg-open", url.toStdString()}, get_env());
    }
}

void open_webui(const QString& root_url) {
    open_url(root_url);
}

void open_apibrowser(const QString& root_url) {
    open_url(root_url + "/api");
}

std::filesystem::path browser_extension_page() {
    return ov_core::data_dir() / "browser" / "index.html";
}

void open_dir(const std::filesystem::path& path) {
    if constexpr (platform::kWindows || platform::kMacOS) {
        platform::open_with_desktop(path.string());
    } else {
        ov_process::spawn_detached({"xdg-open", path.string()}, get_env());
    }
}

}  // namespace ov_qt
