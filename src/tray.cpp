#include "tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include "log.hpp"

namespace veydra::tray {

void PixbufUnref::operator()(GdkPixbuf* pixbuf) const {
    g_object_unref(pixbuf);
}

std::expected<Pixbuf, std::string> decode_icon(std::span<const EmbeddedFile> icons,
                                               std::string_view name) {
    const auto file = find_embedded(icons, name);
    if (!file) return std::unexpected("no built-in icon named " + std::string(name));

    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    Pixbuf pixbuf;
    if (loader != nullptr) {
        const bool written =
            gdk_pixbuf_loader_write(loader, file->bytes.data(), file->bytes.size(), &error);
        // Closed whatever happened; after a failed write, the first error is the one to tell.
        const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
        GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        if (image != nullptr) pixbuf.reset(GDK_PIXBUF(g_object_ref(image)));
        g_object_unref(loader);
    }
    if (pixbuf) return pixbuf;

    const std::string reason = error != nullptr ? error->message : "not an image";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::string(name) + ": " + reason);
}

std::expected<Pixbuf, std::string> app_icon() {
    return decode_icon(icon_files(), "app-32.png");
}

std::string tooltip_text(const Look& look, texts::Locale locale, bool kill_switch_removed) {
    std::string text(look.tooltip);
    if (kill_switch_removed) text.append("\n").append(texts::tray::killswitch_removed.in(locale));
    return text;
}

namespace {

namespace fs = std::filesystem;

// The part of the AppIndicator library the tray uses. The library ships no header we build
// against: the types are opaque here and the enumerations plain ints, as in its C ABI.
struct AppIndicator;
constexpr int category_application_status = 0;
constexpr int status_active = 1;

struct IndicatorLibrary {
    AppIndicator* (*create)(const char* id, const char* icon_name, int category);
    void (*set_status)(AppIndicator*, int status);
    void (*set_menu)(AppIndicator*, GtkMenu*);
    void (*set_icon_full)(AppIndicator*, const char* icon_name, const char* description);
    void (*set_title)(AppIndicator*, const char* title);
};

template <class Function>
bool bind(void* library, const char* symbol, Function*& function) {
    function = reinterpret_cast<Function*>(dlsym(library, symbol));
    return function != nullptr;
}

std::expected<IndicatorLibrary, std::string> open_library(const char* soname) {
    // Never closed: the library registers GObject types that must outlive every indicator.
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::unexpected(std::string(dlerror()));
    IndicatorLibrary api{};
    if (bind(library, "app_indicator_new", api.create) &&
        bind(library, "app_indicator_set_status", api.set_status) &&
        bind(library, "app_indicator_set_menu", api.set_menu) &&
        bind(library, "app_indicator_set_icon_full", api.set_icon_full) &&
        bind(library, "app_indicator_set_title", api.set_title)) {
        return api;
    }
    return std::unexpected(std::string(dlerror()));
}

// Loaded once per process, the first time a tray is created.
const std::expected<IndicatorLibrary, std::string>& indicator_library() {
    static const auto library = []() -> std::expected<IndicatorLibrary, std::string> {
        auto ayatana = open_library("libayatana-appindicator3.so.1");
        if (ayatana) return ayatana;
        auto fallback = open_library("libappindicator3.so.1");
        if (fallback) return fallback;
        return std::unexpected("Tray library not available: " + ayatana.error() + "; " +
                               fallback.error());
    }();
    return library;
}

// A directory of our own under the user's runtime directory, removed with its content when
// this object goes. The indicator takes icons only as names or file paths, so the discs are
// written here and set by absolute path.
class IconDirectory {
  public:
    static std::expected<IconDirectory, std::string> create(std::span<const EmbeddedFile> icons) {
        const fs::path runtime = g_get_user_runtime_dir();
        std::error_code ignored;  // a runtime directory that cannot be made fails just below
        fs::create_directories(runtime, ignored);
        std::string name = (runtime / "veydra-tray-XXXXXX").string();
        if (g_mkdtemp(name.data()) == nullptr) {
            return std::unexpected("Failed to create a directory under " + runtime.string() + ": " +
                                   g_strerror(errno));
        }
        IconDirectory directory(name);
        for (const auto& icon : icons) {
            std::ofstream out(directory.path(icon.name), std::ios::binary);
            out.write(reinterpret_cast<const char*>(icon.bytes.data()),
                      static_cast<std::streamsize>(icon.bytes.size()));
            if (!out.flush()) {
                return std::unexpected("Failed to write " + directory.path(icon.name).string());
            }
        }
        return directory;
    }

    IconDirectory(IconDirectory&& other) noexcept : root_(std::exchange(other.root_, {})) {}
    IconDirectory& operator=(IconDirectory&&) = delete;
    ~IconDirectory() {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    fs::path path(std::string_view icon) const { return root_ / icon; }

  private:
    explicit IconDirectory(fs::path root) : root_(std::move(root)) {}
    fs::path root_;
};

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};

struct MenuDestroy {
    void operator()(GtkWidget* menu) const {
        gtk_widget_destroy(menu);
        g_object_unref(menu);
    }
};

class IndicatorTray final : public Tray {
  public:
    IndicatorTray(const IndicatorLibrary& library, MenuHandler on_item, texts::Locale locale,
                  std::span<const EmbeddedFile> icons, IconDirectory directory)
        : library_(library),
          on_item_(std::move(on_item)),
          locale_(locale),
          icons_(icons),
          directory_(std::move(directory)) {}
    IndicatorTray(const IndicatorTray&) = delete;
    IndicatorTray& operator=(const IndicatorTray&) = delete;

    std::expected<void, std::string> start() {
        menu_.reset(build_menu());
        const auto icon = directory_.path(initial_look.icon);
        indicator_.reset(library_.create(std::string(indicator_id).c_str(), icon.c_str(),
                                         category_application_status));
        if (!indicator_) return std::unexpected("Failed to create the tray icon");
        library_.set_menu(indicator_.get(), GTK_MENU(menu_.get()));
        show();
        library_.set_status(indicator_.get(), status_active);
        return {};
    }

    void update(TrayState state) override {
        state_ = state;
        show();
    }

    void set_locale(texts::Locale locale) override {
        locale_ = locale;
        label_menu();
        show();
    }

    void set_kill_switch_removed(bool removed) override {
        kill_switch_removed_ = removed;
        show();
    }

  private:
    // A floating reference is sunk so that this object owns the menu whatever the indicator
    // does with it.
    GtkWidget* build_menu() {
        GtkWidget* menu = gtk_menu_new();
        g_object_ref_sink(menu);
        for (const auto& item : tray::menu) {
            GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new()
                                                : gtk_menu_item_new_with_label(label(item).c_str());
            if (!item.id.empty()) {
                g_object_set_data(G_OBJECT(widget), "veydra-item", const_cast<MenuItem*>(&item));
                g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        gtk_widget_show_all(menu);
        return menu;
    }

    static const MenuItem* item_of(GtkWidget* widget) {
        return static_cast<const MenuItem*>(g_object_get_data(G_OBJECT(widget), "veydra-item"));
    }

    static void on_activate(GtkMenuItem* widget, gpointer self) {
        static_cast<IndicatorTray*>(self)->on_item_(item_of(GTK_WIDGET(widget))->id);
    }

    std::string label(const MenuItem& item) const { return std::string(item.label.in(locale_)); }

    // The indicator passes each new label on to the desktop's copy of the menu.
    void label_menu() {
        GList* widgets = gtk_container_get_children(GTK_CONTAINER(menu_.get()));
        for (GList* entry = widgets; entry != nullptr; entry = entry->next) {
            auto* widget = static_cast<GtkWidget*>(entry->data);
            if (const auto* item = item_of(widget)) {
                gtk_menu_item_set_label(GTK_MENU_ITEM(widget), label(*item).c_str());
            }
        }
        g_list_free(widgets);
    }

    // The disc is decoded first, so that a damaged one never replaces a good one. The desktop
    // hears of changes only: the box's status comes several times a second, and each word to
    // the tray host has it redraw the item and a screen reader read it again.
    void show() {
        const Look look = state_ ? look_for(*state_, locale_) : initial_look;
        std::string tooltip = tooltip_text(look, locale_, kill_switch_removed_);
        if (look.icon == shown_icon_ && tooltip == shown_tooltip_) return;
        if (decode_icon(icons_, look.icon)) {
            library_.set_icon_full(indicator_.get(), directory_.path(look.icon).c_str(),
                                   tooltip.c_str());
            shown_icon_ = look.icon;
        }
        library_.set_title(indicator_.get(), tooltip.c_str());
        shown_tooltip_ = std::move(tooltip);
    }

    const IndicatorLibrary& library_;
    MenuHandler on_item_;
    texts::Locale locale_;
    std::optional<TrayState> state_;  // none until the first update: the initial look
    bool kill_switch_removed_ = false;
    std::string_view shown_icon_;  // what the desktop was last told
    std::string shown_tooltip_;
    std::span<const EmbeddedFile> icons_;
    // Declared before the indicator, so destroyed after it: the icon files outlive their use.
    IconDirectory directory_;
    std::unique_ptr<GtkWidget, MenuDestroy> menu_;
    std::unique_ptr<AppIndicator, GObjectUnref> indicator_;
};

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(
    MenuHandler on_item, texts::Locale locale, std::span<const EmbeddedFile> icons) {
    if (auto grey = decode_icon(icons, initial_look.icon); !grey) {
        auto& logger = log::get("veydra_app::tray");
        logger.critical("Failed to load gray tray icon: {}", grey.error());
        logger.flush();
        std::abort();
    }
    const auto& library = indicator_library();
    if (!library) return std::unexpected(library.error());
    auto directory = IconDirectory::create(icons);
    if (!directory) return std::unexpected(directory.error());

    auto tray = std::make_unique<IndicatorTray>(*library, std::move(on_item), locale, icons,
                                                std::move(*directory));
    if (auto started = tray->start(); !started) return std::unexpected(started.error());
    return tray;
}

}  // namespace veydra::tray
