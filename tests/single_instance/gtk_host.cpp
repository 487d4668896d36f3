// A small GTK program for the process tests: sets up the single-instance guard first, then opens
// a real window "main" and reports that window's state to a file whenever it changes.
// Usage: gtk_host <identifier> <report file> [normal|minimized|hidden] [more arguments...]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/setup.hpp"
#include "host_report.hpp"
#include "shell/single_instance.hpp"

namespace {

using qv::shell::InstanceRole;
using Result = std::expected<void, std::string>;

// Each operation does one thing, so a missing step in the caller shows in the window's state.
class GtkMainWindow : public qv::shell::Window {
  public:
    explicit GtkMainWindow(GtkWindow* w) : window_(w) {}
    Result show() override {
        gtk_widget_show(GTK_WIDGET(window_));
        return {};
    }
    Result unminimize() override {
        gtk_window_deiconify(window_);
        return {};
    }
    Result set_focus() override {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        if (gdk == nullptr) return std::unexpected("not realized");
        gdk_window_focus(gdk, GDK_CURRENT_TIME);
        return {};
    }
    Result set_icon(const qv::shell::WindowIcon& icon) override {
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                      int(icon.height), int(icon.width * 4));
        g_bytes_unref(bytes);
        gtk_window_set_icon(window_, pixbuf);
        g_object_unref(pixbuf);
        return {};
    }

  private:
    GtkWindow* window_;
};

class HostApp : public qv::shell::AppHandle {
  public:
    qv::shell::Window* get_window(std::string_view label) override {
        return label == "main" && main_ ? &*main_ : nullptr;
    }
    std::optional<qv::shell::WindowIcon> default_window_icon() const override {
        return qv::shell::WindowIcon{pixels_, 2, 2};
    }

    std::optional<GtkMainWindow> main_;
    GtkWindow* gtk_window = nullptr;
    std::string report_path;
    qv::test::HostReport report;
    int polled = 0;

    void write_state() {
        if (gtk_window != nullptr) {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk_window));
            const bool iconified =
                gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
            report.set("visible", qv::test::flag(gtk_widget_get_visible(GTK_WIDGET(gtk_window))));
            report.set("mapped", qv::test::flag(gdk != nullptr && gdk_window_is_viewable(gdk)));
            report.set("iconified", qv::test::flag(iconified));
            report.set("active", qv::test::flag(gtk_window_is_active(gtk_window)));
        }
        report.set("peak_kb", peak_kb());
        qv::test::write_report(report_path, report);
    }

  private:
    // The most memory the host has held so far (VmHWM).
    static std::string peak_kb() {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("VmHWM:")) return std::to_string(std::stol(line.substr(6)));
        return {};
    }

    std::uint8_t pixels_[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
};

// Set once the host starts to end; from then on it takes no start over, as the program does.
bool closing = false;

void quit() {
    closing = true;
    gtk_main_quit();
}

gboolean on_state_changed(GtkWidget*, GdkEvent*, gpointer app) {
    static_cast<HostApp*>(app)->write_state();
    return FALSE;
}

void on_active_changed(GObject*, GParamSpec*, gpointer app) {
    static_cast<HostApp*>(app)->write_state();
}

// What a window manager does to minimize: unmap the window behind the client's back. GDK then
// reports it iconified, as it would under a real window manager.
void minimize_like_a_window_manager(GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    gtk_window_iconify(w);
    XUnmapWindow(dpy, GDK_WINDOW_XID(gdk));
    XFlush(dpy);
}

}  // namespace

// GTK, GLib and D-Bus keep allocations for the life of the process; they are not this test's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgtk-3\nleak:libgdk-3\n"
           "leak:libfontconfig\nleak:libX11\n";
}

extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string initial = argc > 3 ? argv[3] : "normal";

    HostApp app;
    app.report_path = argv[2];
    qv::shell::SingleInstance guard(argv[1], [&app](std::vector<std::string> args, std::string cwd,
                                                    const qv::shell::HandoverAnswer& answer) {
        if (closing) return false;
        if (!answer()) return true;
        qv::app::on_second_instance_entry(app, args, cwd);
        qv::test::record_handover(app.report, std::move(args), std::move(cwd));
        app.write_state();
        return true;
    });
    if (guard.role() == InstanceRole::handed_over) return 0;
    if (guard.role() == InstanceRole::not_answering) {
        std::fprintf(stderr, "%s\n", qv::shell::not_answering_text.data());
        return 101;
    }

    qv::test::record_start(app.report, guard.role() == InstanceRole::first, getpid());
    // After the guard, as in the program: a start that hands over never talks to the X server,
    // which a stopped copy may hold.
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "single instance host");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
    app.gtk_window = GTK_WINDOW(window);
    app.main_.emplace(GTK_WINDOW(window));
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_state_changed), &app);
    g_signal_connect(window, "map-event", G_CALLBACK(on_state_changed), &app);
    g_signal_connect(window, "unmap-event", G_CALLBACK(on_state_changed), &app);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), &app);
    g_signal_connect(window, "destroy", G_CALLBACK(quit), nullptr);
    // The test asks for a fresh report with SIGUSR1.
    g_unix_signal_add(
        SIGUSR1,
        [](gpointer data) -> gboolean {
            auto* host = static_cast<HostApp*>(data);
            host->report.set("polled", std::to_string(++host->polled));
            host->write_state();
            return G_SOURCE_CONTINUE;
        },
        &app);
    g_unix_signal_add(
        SIGTERM,
        [](gpointer) {
            quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);

    gtk_widget_show_all(window);
    if (auto r = qv::app::setup_app(app); !r) return 101;
    // Let the window reach the screen before it is put in its starting state.
    while (!gdk_window_is_viewable(gtk_widget_get_window(window))) gtk_main_iteration();
    gdk_display_sync(gdk_display_get_default());
    if (initial == "minimized") minimize_like_a_window_manager(GTK_WINDOW(window));
    if (initial == "hidden") gtk_widget_hide(window);
    while (gtk_events_pending()) gtk_main_iteration();

    app.report.set("ready", "1");
    app.write_state();
    gtk_main();
    guard.on_exit();
    app.report.set("exited", "1");
    qv::test::write_report(app.report_path, app.report);
    return 0;
}
