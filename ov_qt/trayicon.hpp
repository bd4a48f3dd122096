#pragma once
// The tray icon: a context menu to open the dashboard, the API browser and the log folder,
// pause tracking, run a timer, toggle modules and quit; two timer chains keep the check marks
// current and report modules that died.
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <filesystem>
#include <optional>
#include <string>

#include "ov_process/process.hpp"
#include "ov_qt/away_prompt.hpp"
#include "ov_qt/pause.hpp"
#include "ov_qt/server_check.hpp"
#include "ov_qt/timer_dialog.hpp"

class QAction;
class QMenu;
class QWidget;

namespace ov_qt {

class Manager;
class Module;

class TrayIcon : public QSystemTrayIcon {
  public:
    // Builds the application and the icon and runs the event loop; its result is the exit
    // status (1, without returning, when there is no system tray).
    static int run(Manager& manager, bool testing, int& argc, char** argv);

    // `pause_server`: where a pause of tracking is asked for; by default the server the
    // watchers send to.
    TrayIcon(Manager& manager, const QIcon& icon, QWidget* parent = nullptr, bool testing = false,
             std::optional<ServerAddress> pause_server = std::nullopt);
    ~TrayIcon() override;

    void on_activated(QSystemTrayIcon::ActivationReason reason);
    // The quit action: stops all modules, then ends the event loop.
    static void exit(Manager& manager);

    const QString& root_url() const { return root_url_; }
    QMenu* modules_menu() const { return modules_menu_; }

    // One round of each timer chain (each re-arms itself for 2 s later).
    void rebuild_modules_menu();
    void check_module_status();
    // Asks the server whether tracking is paused and shows it in the menu and the icon (also
    // every 10 s and each time the menu opens).
    void refresh_pause();
    QMenu* pause_menu() const { return pause_menu_; }
    // Asks the server for the running timer and shows it in the menu (with the pause).
    void refresh_timer();
    // The "Start timer…" dialog while it is open.
    TimerDialog* timer_dialog() const { return timer_dialog_.data(); }
    // The question on return from time away, asked of the same server.
    AwayWatch* away_watch() const { return away_watch_; }

  private:
    void build_modules_submenu();
    void build_pause_entries();
    void build_timer_entries();
    void open_timer_dialog();
    // Shows the server's answer; none: the server does not answer.
    void show_pause(const std::optional<PauseState>& state);
    // A module entry chosen: toggles the module, except a server running without us.
    void choose(Module& module);
    void show_module_failed_dialog(Module& module);
    // The "Start at login" entry: checked from the autostart files, switched from the menu.
    void show_start_at_login();
    void set_start_at_login(bool on);
    // Runs a module action from the menu or a dialog; a launch failure is shown in a message
    // box and leaves the module stopped.
    template <class Action>
    void launching(Module& module, Action action);

    Manager& manager_;
    bool testing_;
    QString root_url_;
    QWidget* parent_;
    QMenu* menu_ = nullptr;
    QMenu* modules_menu_ = nullptr;
    QAction* start_at_login_ = nullptr;
    ServerAddress pause_server_;
    QMenu* pause_menu_ = nullptr;
    QAction* resume_ = nullptr;
    QIcon icon_;
    QIcon paused_icon_;
    AwayWatch* away_watch_ = nullptr;
    QAction* start_timer_ = nullptr;
    QAction* stop_timer_ = nullptr;
    QPointer<TimerDialog> timer_dialog_;
};

// Desktop openers; none is waited for. On Linux they run xdg-open found on PATH.
ov_process::Environment get_env();
void open_url(const QString& url);
void open_webui(const QString& root_url);
void open_apibrowser(const QString& root_url);
void open_dir(const std::filesystem::path& path);
// The steps to install the browser watcher, beside its files (share/orvalis/browser/).
std::filesystem::path browser_extension_page();

}  // namespace ov_qt
