#include "app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "api.hpp"
#include "bridge/contract.hpp"
#include "bridge/events.hpp"
#include "command_line.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "detector.hpp"
#include "disconnect_warning.hpp"
#include "http.hpp"
#include "killswitch/kill_switch.hpp"
#include "language.hpp"
#include "link_watch.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "report/assembly.hpp"
#include "report/seen_values.hpp"
#include "runtime.hpp"
#include "shell/autostart.hpp"
#include "shell/notifications.hpp"
#include "shell/opener.hpp"
#include "shell/page_window.hpp"
#include "shell/report_export.hpp"
#include "shell/shell_app.hpp"
#include "shell/ui_thread.hpp"
#include "shell/web_environment.hpp"
#include "state.hpp"
#include "stream_record.hpp"
#include "tray.hpp"
#include "tray_host_watch.hpp"
#include "updater/facility.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

namespace veydra {
namespace {

spdlog::logger& app_log() {
    return log::get(log::app_target);
}

[[noreturn]] void exit_now(int status) {
    spdlog::shutdown();
    std::_Exit(status);
}

[[noreturn]] void fail(std::string_view message) {
    app_log().error("{}", message);
    exit_now(1);
}

// How long the page has to show the end of an update's installation before the restart.
constexpr auto restart_delay = std::chrono::milliseconds(500);

// How long after the page has loaded the tray is made. Making it takes the UI thread some
// 35 ms (the library, the menu, the bus), which at the load itself stood between the page and
// its first frame; WebKit tells of no frame, so the tray waits a moment the page's first
// paint never takes.
constexpr guint tray_delay_ms = 1000;

#ifdef VEYDRA_AUTOMATION_OFF
constexpr bool automation_built = false;
#else
constexpr bool automation_built = true;
#endif

// What a problem report says of this build.
report::ProgramFacts program_facts(const updater::Settings& settings) {
    const auto file = paths::program_path();
    return {.version = std::string(config::version),
            .self_update = settings.self_update,
            .update_endpoint = settings.endpoint,
            .automation = automation_built,
            .program_file = file ? file->string() : "unknown: " + file.error()};
}

// Everything the running program holds; it lives until the process ends.
struct Program {
    http::Client http;
    std::shared_ptr<SharedDetectorState> detector_state = std::make_shared<SharedDetectorState>();
    std::shared_ptr<detector::LinkSignals> box_link = std::make_shared<detector::LinkSignals>();
    // What a problem report reads besides the shared state.
    std::shared_ptr<detector::StreamRecord> stream_record =
        std::make_shared<detector::StreamRecord>();
    std::shared_ptr<report::SeenValues> seen_values = std::make_shared<report::SeenValues>();
    std::shared_ptr<updater::CheckRecord> update_checks = std::make_shared<updater::CheckRecord>();
    process::SystemProcessRunner runner;
    std::unique_ptr<killswitch::Firewall> firewall = killswitch::host_firewall(runner);
    killswitch::KillSwitch kill_switch{
        *firewall,
        {.changed = [this](const killswitch::SwitchState& state) { kill_switch_changed(state); },
         .notice = [this](killswitch::Notice notice) { kill_switch_notice(notice); }}};
    runtime::TaskPool tasks;
    api::ApiClient api{std::string(api::box_base_url), http};
    std::unique_ptr<tray::Tray> tray;
    std::optional<TrayState> tray_state;  // the latest, for a tray made after it came
    bool kill_switch_removed = false;     // likewise, the tray's word on the kill switch
    shell::ShellApp app{[this](TrayState state) {
                            tray_state = state;
                            if (tray) tray->update(state);
                        },
                        [this](std::string_view event) { warn_without_page(event); }};
    bridge::Registry registry{[this](std::function<void()> task) { tasks.spawn(std::move(task)); }};
    bool automation = false;
    tray::Pixbuf app_icon;
    std::unique_ptr<shell::PageWindow> window;   // none while started hidden in the tray
    std::unique_ptr<tray::HostWatch> tray_host;  // hidden in the tray, the window never shown
    bool tray_host_seen = false;
    // What the back end says itself is in the page's language, which the page sets.
    texts::Locale locale = language::load_language();
    DisconnectWarning disconnect_warning{[this] { return kill_switch.is_enabled(); }};

    explicit Program(http::Client client) : http(std::move(client)) {}

    void register_commands(updater::Settings update_settings) {
        report::add_report_command(registry, {.program = program_facts(update_settings),
                                              .state = *detector_state,
                                              .stream = stream_record,
                                              .seen = seen_values,
                                              .firewall = *firewall,
                                              .kill_switch = kill_switch,
                                              .updates = update_checks,
                                              .runner = runner});
        shell::add_report_operations(
            registry, {.parent = [this] { return window ? window->window() : nullptr; },
                       .locale = [this] { return locale; }});
        bridge::add_event_operations(registry, app.events());
        notifications::add_notification_operations(registry);
        autostart::add_autostart_operations(registry);
        opener::add_opener_operations(registry);
        language::add_language_command(registry, [this](texts::Locale chosen) {
            locale = chosen;
            if (tray) tray->set_locale(chosen);
        });
        commands::register_commands(registry, {.api = api,
                                               .state = detector_state,
                                               .runner = runner,
                                               .kill_switch = kill_switch,
                                               .seen = seen_values});
        updater::register_updater(
            registry, app.events(),
            {.settings = std::move(update_settings),
             .http = http,
             .spawn = [this](std::function<void()> task) { tasks.spawn(std::move(task)); },
             .restart = [this](const std::filesystem::path& program) { restart_into(program); },
             .record = update_checks});
    }

    // Turns this process into the update just installed at `program`. The page first gets a
    // moment to show that the update is being installed; the tray icon goes as on quitting.
    // Runs on a background thread.
    void restart_into(const std::filesystem::path& program) {
        std::this_thread::sleep_for(restart_delay);
        shell::post_to_ui([this, program] {
            tray.reset();
            const auto restarted = updater::restart_program(program);
            fail(fmt::format("Failed to start the installed update: {}", restarted.error()));
        });
    }

    // Creates the window and its web view (and with them WebKit's processes) and loads the
    // page, which then routes from the back end's state as at any start. `fragment` goes to
    // the page's address; `loaded` runs once the page has loaded.
    std::expected<void, std::string> open_window(bool shown, std::string_view fragment = {},
                                                 std::function<void()> loaded = {}) {
        auto opened = shell::open_page_window(
            {
                .automation = automation,
                .open_external =
                    [launch = opener::default_launcher()](const std::string& url) {
                        launch(url, [url](std::expected<void, std::string> launched) {
                            if (!launched) {
                                app_log().warn("Cannot open {}: {}", url, launched.error());
                            }
                        });
                    },
                .may_open_external = opener::is_openable_url,
                .loaded = std::move(loaded),
            },
            registry);
        if (!opened) return std::unexpected(opened.error());
        window = std::move(*opened);
        app.attach(*window);
        GtkWindow* main = window->window();
        gtk_window_set_icon(main, app_icon.get());
        gtk_window_set_resizable(main, FALSE);
        keep_unmaximized(main);
        // Closing the main window ends the program.
        g_signal_connect_swapped(main, "destroy", G_CALLBACK(+[](Program* self) { self->quit(); }),
                                 this);
        window->load(shown, fragment);
        return {};
    }

    // The tray's way to the window: created on first use when the program started hidden.
    void show_window(bool settings) {
        // A window once shown is reached without the tray.
        tray_host.reset();
        if (!window) {
            // A tray that cannot show the window still follows the box.
            const auto opened = open_window(true, settings ? "settings" : "");
            if (!opened) app_log().error("{}", opened.error());
            return;
        }
        window->present();
        if (settings) app.emit(contract::event::navigate_settings, nullptr);
    }

    void on_tray_item(std::string_view id) {
        if (id == "show" || id == "settings") {
            show_window(id == "settings");
        } else if (id == "new_identity" || id == "reboot") {
            const std::string path = id == "reboot" ? "/api/reboot" : "/api/tor/new-identity";
            tasks.spawn([api = api, path] { (void)api.post(path, nlohmann::json::object()); });
        } else if (id == "quit") {
            quit();
        }
    }

    // The page and the tray learn at once what the firewall holds of the switch.
    // Called on the thread that changed the switch.
    void kill_switch_changed(const killswitch::SwitchState& state) {
        app.emit(contract::event::kill_switch_changed, killswitch::to_json(state));
        shell::post_to_ui([this, removed = state.removed] {
            kill_switch_removed = removed;
            if (tray) tray->set_kill_switch_removed(removed);
        });
    }

    // Rules another program removed are worth a notification whether or not a window shows:
    // the person believes the traffic blocked. Called on the watch's thread.
    void kill_switch_notice(killswitch::Notice notice) {
        shell::post_to_ui([this, notice] {
            const texts::Text& text = notice == killswitch::Notice::removed
                                          ? texts::notify::killswitch_removed
                                          : texts::notify::killswitch_restored;
            notifications::send(std::string(text.in(locale)));
        });
    }

    // An orderly exit, whichever way it comes (the tray's Quit, the window closed, SIGTERM
    // at logout, SIGINT): the kill switch this process holds goes off, as its settings text
    // promises, and the tray icon (and its image files) goes before the process ends.
    // Background tasks are not waited for.
    [[noreturn]] void quit() {
        kill_switch.release_at_exit();
        tray.reset();
        exit_now(0);
    }

    // "--minimized", given by the login entry, keeps the window hidden in the tray. The
    // desktop's tray host often comes up a few seconds after the program: the window shows
    // only when none comes within the wait, or when the one there goes for as long, so that
    // the program is never out of reach.
    void watch_tray_host() {
        tray_host = std::make_unique<tray::HostWatch>(
            tray::host_wait,
            tray::HostWatch::Callbacks{
                .present =
                    [this] {
                        if (!std::exchange(tray_host_seen, true)) {
                            app_log().info("Started hidden in the tray");
                        }
                    },
                .absent =
                    [this] {
                        app_log().info(tray_host_seen
                                           ? "The tray went away: the window shows"
                                           : "No tray on this desktop: the window shows");
                        show_window(false);
                    }});
    }

    // The page has loaded: the tray follows its first frame.
    void on_page_loaded() {
        g_timeout_add_once(
            tray_delay_ms, +[](gpointer self) { static_cast<Program*>(self)->make_tray(); }, this);
    }

    // The tray shows the latest state the detector reported, if any came before it.
    void make_tray() {
        auto created =
            tray::Tray::create([this](std::string_view id) { on_tray_item(id); }, locale);
        if (!created) {
            fail(fmt::format("Failed to setup app: error encountered during setup hook: {}",
                             created.error()));
        }
        tray = std::move(*created);
        if (tray_state) tray->update(*tray_state);
        if (kill_switch_removed) tray->set_kill_switch_removed(true);
    }

    // Without a window there is no page to warn that the box went away: the back end does.
    // Called on the emitting thread; decided on the UI thread, where the window and the
    // language live.
    void warn_without_page(std::string_view event) {
        if (!DisconnectWarning::follows(event)) return;
        shell::post_to_ui([this, event = std::string(event)] {
            if (const auto warning = disconnect_warning.on_event(event, window != nullptr)) {
                notifications::send(std::string(warning->in(locale)));
            }
        });
    }

    void follow_box() {
        tasks.spawn([this] { watch_box_link(); });
        tasks.spawn([this] {
            kill_switch.clear_abandoned();
            detector::start_detector(app, http, *detector_state,
                                     {.link = box_link, .record = stream_record});
        });
        tasks.spawn([this] { kill_switch.watch({}); });
    }

    // Unplugging the box takes its route away long before a stream on it would notice;
    // plugging it back in is worth a connection attempt at once.
    void watch_box_link() {
        auto& logger = log::get(log::detector_target);
        const auto watched = link_watch::watch({}, [&](bool reachable) {
            logger.info(reachable ? "The route to the box is up" : "The route to the box is down");
            if (reachable) {
                box_link->route_found();
            } else {
                box_link->route_lost();
            }
        });
        if (!watched) logger.warn("The box's link is not watched: {}", watched.error());
    }

    // GTK 3 has no "not maximizable" flag: a window the window manager maximized anyway
    // (a double click on its title bar) is put back.
    static void keep_unmaximized(GtkWindow* window) {
        g_signal_connect(window, "window-state-event",
                         G_CALLBACK(+[](GtkWindow* w, GdkEventWindowState* event, gpointer) {
                             if (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) {
                                 gtk_window_unmaximize(w);
                             }
                             return FALSE;
                         }),
                         nullptr);
    }
};

// Without automation (always in a build without it), WebKit would otherwise open an inspector
// port that these variables ask for.
void close_inspector() {
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

// The command line, read before anything starts: asked for its help or version, or given
// what it does not know, the program ends here, having opened nothing.
command_line::Options read_command_line(int& argc, char**& argv) {
    auto options = command_line::parse(argc, argv);
    if (!options) {
        fmt::print(stderr, "{0}: {1}\nRun '{0} --help' to see the options.\n", config::package_name,
                   options.error());
        std::exit(2);
    }
    if (options->version) {
        fmt::print("{} {}\n", config::package_name, config::version);
        std::exit(0);
    }
    return *options;
}

// `--report`: the problem report on standard output, and the end. No display, no window, no
// detector: one look at the box, the firewall read through its helper, nothing changed. The
// log's lines go to the report alone, standard output being the report's.
[[noreturn]] void print_report() {
    auto options = log::options_from_environment();
    options.sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    log::init(options);
    const auto settings = updater::settings_from_config();
    auto http = http::Client::create({.ca_bundle = settings.ca_file});
    if (!http) {
        fmt::print(stderr, "{}: Failed to build HTTP client: {}\n", config::package_name,
                   http.error());
        exit_now(1);
    }
    const process::SystemProcessRunner runner;
    const auto firewall = killswitch::host_firewall(runner);
    fmt::print("{}", report::command_line_report({.program = program_facts(settings),
                                                  .http = *http,
                                                  .firewall = *firewall,
                                                  .runner = runner}));
    std::fflush(stdout);
    exit_now(0);
}

}  // namespace

void run(int argc, char** argv) {
    shell::set_up_web_environment();
    const auto options = read_command_line(argc, argv);
    if (options.report) print_report();
    const bool automation = options.automation;
    if (!automation) close_inspector();

    log::init(log::options_from_environment());
    app_log().info("Veydra Desktop starting...");
    if (!gtk_init_check(&argc, &argv)) {
        fail("Failed to run the application: cannot open the display");
    }

    auto update_settings = updater::settings_from_config();
    // The update server is the program's only HTTPS peer: its authorities are the client's.
    auto http = http::Client::create({.ca_bundle = update_settings.ca_file});
    if (!http) fail(fmt::format("Failed to build HTTP client: {}", http.error()));
    auto* program = new Program(std::move(*http));  // lives until the process ends
    auto icon = tray::app_icon();
    if (!icon) fail(fmt::format("Failed to load app icon: {}", icon.error()));
    program->app_icon = std::move(*icon);
    program->automation = automation;

    // Hidden in the tray, the program runs without a web view until the window is first
    // shown; WebDriver, though, needs the view from the start. WebKit's start is the longest
    // of all: it comes first, and the rest of the program starts while the web process loads
    // the page. The tray waits until the page is on screen.
    const bool hidden = options.minimized;
    if (!hidden || automation) {
        const auto opened =
            program->open_window(!hidden, {}, [program] { program->on_page_loaded(); });
        if (!opened) fail(opened.error());
    }
    program->register_commands(std::move(update_settings));
    for (const int signal : {SIGINT, SIGTERM}) {
        g_unix_signal_add(
            signal, +[](gpointer self) -> gboolean { static_cast<Program*>(self)->quit(); },
            program);
    }
    program->follow_box();
    if (hidden) {
        program->watch_tray_host();
        if (!automation) program->make_tray();
    }
    gtk_main();
    program->quit();
}

}  // namespace veydra
