// The desktop shell on GTK 3 + WebKitGTK: the event loop, the windows with their web views,
// the app's URI scheme serving the built-in assets, the script bridge and WebDriver automation.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/application.hpp"
#include "shell/asset_serving.hpp"
#include "shell/builtin_operations.hpp"
#include "shell/data_folder.hpp"
#include "shell/gtk/child_processes.hpp"
#include "shell/gtk/gtk_reply_sink.hpp"
#include "shell/page_source.hpp"
#include "shell/single_instance.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <gdk/gdkx.h>

namespace qv::shell {
namespace {

class GtkShellApp;

constexpr gint64 helper_exit_timeout_us = 3'000'000;

class GtkShellWindow final : public Window {
  public:
    GtkShellWindow(GtkShellApp& app, std::string label) : app_(app), label_(std::move(label)) {}
    ~GtkShellWindow() override;

    std::expected<void, std::string> show() override;
    std::expected<void, std::string> unminimize() override;
    std::expected<void, std::string> set_focus() override;
    std::expected<void, std::string> set_icon(const WindowIcon& icon) override;

    std::expected<void, std::string> create(const config::WindowConfig& config);
    const std::string& label() const { return label_; }
    WebKitWebView* view() const { return view_; }
    GdkWindow* gdk_window() const {
        return window_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    }
    void close() {
        if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    }

  private:
    static void on_destroy(GtkWidget* widget, gpointer self);
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_close_request(WebKitWebView* view, gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);
    std::expected<void, std::string> alive() const;

    GtkShellApp& app_;
    std::string label_;
    std::string origin_;  // of the page it shows; it navigates nowhere else
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<gtk::PageState> page_ = std::make_shared<gtk::PageState>();
};

class GtkShellApp final : public Application, public AppHandle {
  public:
    GtkShellApp(Builder builder, config::AppContext context, ShellOptions options)
        : facilities_(std::move(builder.facilities)),
          setup_hook_(std::move(builder.setup_hook)),
          commands_(std::move(builder.command_handler)),
          context_(std::move(context)),
          options_(std::move(options)) {}
    ~GtkShellApp() override;

    std::expected<SetupOutcome, std::string> build();
    std::expected<int, std::string> run() override;

    Window* get_window(std::string_view label) override;
    std::optional<WindowIcon> default_window_icon() const override;
    void request_exit(int code) override {
        exit_code_ = code;
        on_end_requested(this);
    }

    ScriptBridge& bridge() { return *bridge_; }
    bool automation() const { return options_.automation; }
    WebKitWebContext* web_context() const { return web_context_; }
    const InvocationKey& key() const { return bridge_->key(); }
    PageSource page_of(const config::WindowConfig& window) const {
        return page_source(window, context_.config.build, development_build);
    }
    void window_closed();
    bool accepts_handover() override;
    // A close request of the user's that crossed a start just taken over.
    bool holds_back_close(const GtkShellWindow& window);

  private:
    static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent* event, gpointer self);
    std::optional<std::uint32_t> close_time(const GtkShellWindow& window);
    static gboolean on_loop_ready(gpointer self);
    static gboolean on_end_requested(gpointer self);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                      gpointer self);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer self);
    void create_windows_and_setup();
    void fail(std::string message);

    FacilityList facilities_;
    SetupHook setup_hook_;
    CommandHandler commands_;
    config::AppContext context_;
    ShellOptions options_;
    ShellOperations operations_;
    std::unique_ptr<ScriptBridge> bridge_;
    WebKitWebContext* web_context_ = nullptr;
    std::vector<std::unique_ptr<GtkShellWindow>> windows_;
    int open_windows_ = 0;
    int exit_code_ = 0;
    std::optional<std::string> failure_;
    CrossingClose crossing_close_;
    // The times of the close requests read from the X server, per window, until handled.
    std::deque<std::pair<unsigned long, std::uint32_t>> close_times_;
};

GtkShellWindow::~GtkShellWindow() {
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

std::expected<void, std::string> GtkShellWindow::alive() const {
    if (window_ == nullptr) return std::unexpected(fmt::format("window {} is closed", label_));
    return {};
}

std::expected<void, std::string> GtkShellWindow::show() {
    if (auto ok = alive(); !ok) return ok;
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
}

std::expected<void, std::string> GtkShellWindow::unminimize() {
    if (auto ok = alive(); !ok) return ok;
    gtk_window_deiconify(window_);
    return {};
}

std::expected<void, std::string> GtkShellWindow::set_focus() {
    if (auto ok = alive(); !ok) return ok;
    gtk_window_present(window_);
    return {};
}

std::expected<void, std::string> GtkShellWindow::set_icon(const WindowIcon& icon) {
    if (auto ok = alive(); !ok) return ok;
    if (auto valid = icon.check(); !valid) return valid;
    // Keeps the row stride GDK takes as an int far from overflowing.
    if (icon.width > 4096 || icon.height > 4096)
        return std::unexpected(fmt::format("invalid window icon: {}x{} pixels, {} bytes",
                                           icon.width, icon.height, icon.rgba.size()));
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    if (pixbuf == nullptr) return std::unexpected(std::string("the window icon could not be made"));
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
    return {};
}

std::expected<void, std::string> GtkShellWindow::create(const config::WindowConfig& config) {
    const PageSource page = app_.page_of(config);
    origin_ = page.origin;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(bridge_handler_name).c_str(), nullptr);
    // Only the main frame of the page's own origin ever receives the key.
    const std::string own_pages = fmt::format("{}/*", origin_);
    const char* allow[] = {own_pages.c_str(), nullptr};
    const std::string source = bridge_script(app_.key());
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string signal =
        fmt::format("script-message-with-reply-received::{}", bridge_handler_name);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "user-content-manager", content,
        "is-controlled-by-automation", app_.automation(), nullptr));
    g_object_unref(content);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_close_request), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(config.width),
                                static_cast<int>(config.height));
    GdkGeometry limits{};
    int hints = 0;
    if (config.min_width || config.min_height) {
        limits.min_width = static_cast<int>(config.min_width.value_or(0));
        limits.min_height = static_cast<int>(config.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        limits.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT16));
        limits.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT16));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0)
        gtk_window_set_geometry_hints(window_, nullptr, &limits,
                                      static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(window_, config.resizable);
    gtk_window_set_decorated(window_, config.decorations);
    gtk_window_set_deletable(window_, config.closable);
    gtk_window_set_keep_above(window_, config.always_on_top);
    gtk_window_set_keep_below(window_, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
    gtk_window_set_focus_on_map(window_, config.focus);
    if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (config.x && config.y)
        gtk_window_move(window_, static_cast<int>(*config.x), static_cast<int>(*config.y));
    if (config.maximized) gtk_window_maximize(window_);
    if (config.fullscreen) gtk_window_fullscreen(window_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

    webkit_web_view_load_uri(view_, page.start_uri.c_str());
    gtk_widget_show(GTK_WIDGET(view_));
    if (config.visible) {
        gtk_widget_show(GTK_WIDGET(window_));
        if (config.focus) gtk_window_present(window_);
    }
    return {};
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    window->window_ = nullptr;
    window->view_ = nullptr;
    window->page_.reset();  // late replies for this page are dropped
    window->app_.window_closed();
}

// The user asks to close the window. Returning FALSE lets GTK destroy it at once.
gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    if (!window->app_.holds_back_close(*window)) return FALSE;
    window->bring_forward();
    return TRUE;
}

// The web view asks to be closed (a WebDriver's close, or an allowed window.close()): the window
// closes as if the user had closed it.
void GtkShellWindow::on_close_request(WebKitWebView*, gpointer self) {
    static_cast<GtkShellWindow*>(self)->close();
}

// The window shows only the app's own pages: a dropped file or a link elsewhere would replace
// the app's page with no way back.
gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(navigation));
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        is_in_origin(uri, static_cast<GtkShellWindow*>(self)->origin_))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    if (event == WEBKIT_LOAD_COMMITTED && window->page_)
        window->page_->generation = next_page_number();
}

gboolean GtkShellWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
    auto* window = static_cast<GtkShellWindow*>(self);
    if (window->view_ == nullptr) return FALSE;
    try {
        char* text = jsc_value_to_json(value, 0);
        app::Json message = text != nullptr ? app::Json::parse(text, nullptr, false) : app::Json();
        g_free(text);
        if (message.is_discarded()) message = app::Json();
        const char* uri = webkit_web_view_get_uri(window->view_);
        app::ReplyHandle handle(std::make_unique<gtk::GtkReplySink>(window->page_, reply,
                                                                    jsc_value_get_context(value)));
        window->app_.bridge().receive(std::move(message), uri != nullptr ? uri : "",
                                      std::move(handle));
    } catch (const std::exception& failure) {
        // Nothing may unwind into WebKit; the sink, if made, has answered on its way out.
        g_warning("a script message could not be handled: %s", failure.what());
    }
    return TRUE;
}

GtkShellApp::~GtkShellApp() {
    gdk_window_remove_filter(nullptr, on_x_event, this);
    windows_.clear();
    if (web_context_ != nullptr) g_object_unref(web_context_);
}

std::expected<SetupOutcome, std::string> GtkShellApp::build() {
    // GDK's own filter turns a close request into a delete event that carries no time, and the
    // filters run in the order they were added: this one, added before the display opens, sees
    // the request first.
    gdk_window_add_filter(nullptr, on_x_event, this);

    // The facilities first: a second start hands over and ends with no display of its own, and
    // without loading the window system and the web view only to end.
    const std::string& identifier = context_.config.identity.identifier;
    add_builtin_operations(operations_, context_.package);
    SetupContext setup{*this, identifier, operations_, &context_};
    auto outcome = facilities_.setup_all(setup);
    if (!outcome || *outcome == SetupOutcome::end_process) return outcome;

    // Set up, the facilities get their exit event also when the application is not made.
    const auto failed = [this](const char* message) {
        facilities_.exit_all();
        return std::unexpected(std::string(message));
    };
    if (!gtk_init_check(nullptr, nullptr))
        return failed("failed to initialise GTK: no display could be opened");

    WebKitWebsiteDataManager* data = nullptr;
    const config::WindowConfig* main = context_.config.window("main");
    if (main != nullptr && main->incognito) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        auto folders = web_data_folders(identifier, [](std::string_view name) {
            const char* value = std::getenv(std::string(name).c_str());
            return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        });
        if (!folders) return failed("no per-user data folder: HOME is not set");
        data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
            WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", folders->data.c_str(),
            "base-cache-directory", folders->cache.c_str(), nullptr));
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    const std::string scheme(app_scheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Not registered as "local": WebKit then treats the page's own requests for its assets as
    // cross-origin and refuses them without CORS headers, which the app sends none of.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started),
                         this);
    }

    const std::string page_origin =
        main != nullptr ? page_of(*main).origin : std::string(app_origin);
    bridge_ = std::make_unique<ScriptBridge>(InvocationKey::generate(), operations_,
                                             context_.permissions, "main", commands_, page_origin);
    return outcome;
}

std::expected<int, std::string> GtkShellApp::run() {
    g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, this, nullptr);
    // Asked to end (log-out, Ctrl+C): the windows close as the user would close them, so the
    // facilities still get their exit event.
    std::vector<guint> signal_sources;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        signal_sources.push_back(g_unix_signal_add(signal, on_end_requested, this));
    gtk_main();
    for (guint source : signal_sources) g_source_remove(source);
    // WebKit's helper processes die with this one, and the network process writes the page's
    // local storage only when its session closes: release the session and let it finish.
    // Events already queued (a WebDriver's answer to its close) go out first; after the
    // release the loop is not run again, as WebKit's automation would answer into freed state.
    // The web process is not waited for: closed while it still draws (the first seconds after
    // start) it takes seconds to end, and meanwhile the single-instance guard, released only
    // below, would hand a new start over to this closing copy.
    windows_.clear();
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
        g_main_context_iteration(nullptr, FALSE);
    g_clear_object(&web_context_);
    const gint64 deadline = g_get_monotonic_time() + helper_exit_timeout_us;
    while (gtk::child_process_running(gtk::network_process_name) &&
           g_get_monotonic_time() < deadline)
        g_usleep(2000);
    facilities_.exit_all();
    if (failure_) return std::unexpected(*failure_);
    return exit_code_;
}

gboolean GtkShellApp::on_end_requested(gpointer self) {
    auto* app = static_cast<GtkShellApp*>(self);
    for (auto& window : app->windows_) window->close();
    if (app->open_windows_ <= 0) gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

gboolean GtkShellApp::on_loop_ready(gpointer self) {
    auto* app = static_cast<GtkShellApp*>(self);
    try {
        app->create_windows_and_setup();
    } catch (const std::exception& failure) {
        app->fail(failure.what());
    }
    return G_SOURCE_REMOVE;
}

void GtkShellApp::create_windows_and_setup() {
    for (const auto& config : context_.config.windows) {
        if (!config.create) continue;
        if (get_window(config.label) != nullptr)
            return fail(fmt::format("a window labelled {} exists already", config.label));
        auto window = std::make_unique<GtkShellWindow>(*this, config.label);
        if (auto made = window->create(config); !made) return fail(made.error());
        windows_.push_back(std::move(window));
        ++open_windows_;
    }
    if (setup_hook_) {
        if (auto done = setup_hook_(*this); !done)
            return fail(fmt::format("error encountered during setup hook: {}", done.error()));
    }
}

void GtkShellApp::fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
    gtk_main_quit();
}

// The window system's events are read in turn with the hand-over's socket, one a turn, so a
// close request the user made before this start may still wait behind others. A round trip to
// the X server brings in every event it has for us, and they are handled first, in order; on X11
// the round trip also reads the server's clock, against which a later close request's own time
// tells whether the user made it before this start was taken over.
bool GtkShellApp::accepts_handover() {
    std::optional<std::uint32_t> now;
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
        GdkWindow* main = nullptr;
        for (auto& window : windows_)
            if (window->label() == "main") main = window->gdk_window();
        if (main != nullptr && GDK_IS_X11_WINDOW(main))
            now = gdk_x11_get_server_time(main);
        else
            gdk_display_sync(display);
        while (GdkEvent* event = gdk_display_get_event(display)) {
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
    }
    if (get_window("main") == nullptr) return false;
    crossing_close_.acknowledged(now);
    return true;
}

GdkFilterReturn GtkShellApp::on_x_event(GdkXEvent* native, GdkEvent*, gpointer self) {
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != ClientMessage || event->xclient.format != 32) return GDK_FILTER_CONTINUE;
    GdkDisplay* display = gdk_x11_lookup_xdisplay(event->xclient.display);
    if (display == nullptr ||
        event->xclient.message_type !=
            gdk_x11_get_xatom_by_name_for_display(display, "WM_PROTOCOLS") ||
        static_cast<Atom>(event->xclient.data.l[0]) !=
            gdk_x11_get_xatom_by_name_for_display(display, "WM_DELETE_WINDOW"))
        return GDK_FILTER_CONTINUE;
    auto& times = static_cast<GtkShellApp*>(self)->close_times_;
    if (times.size() >= 64) times.pop_front();  // requests GDK never turned into a close
    times.emplace_back(event->xclient.window, static_cast<std::uint32_t>(event->xclient.data.l[1]));
    return GDK_FILTER_CONTINUE;
}

// The time of the close request the window is handling, taken in the order they came; none
// for a request without one (CurrentTime) or one not made through the X server.
std::optional<std::uint32_t> GtkShellApp::close_time(const GtkShellWindow& window) {
    GdkWindow* gdk = window.gdk_window();
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
    const unsigned long xid = GDK_WINDOW_XID(gdk);
    const auto found =
        std::ranges::find_if(close_times_, [xid](const auto& entry) { return entry.first == xid; });
    if (found == close_times_.end()) return std::nullopt;
    const std::uint32_t time = found->second;
    close_times_.erase(found);
    if (time == CurrentTime) return std::nullopt;
    return time;
}

bool GtkShellApp::holds_back_close(const GtkShellWindow& window) {
    return crossing_close_.holds_back(close_time(window));
}

void GtkShellApp::window_closed() {
    if (--open_windows_ <= 0 && !failure_) gtk_main_quit();
}

Window* GtkShellApp::get_window(std::string_view label) {
    for (auto& window : windows_)
        if (window->label() == label && window->view() != nullptr) return window.get();
    return nullptr;
}

std::optional<WindowIcon> GtkShellApp::default_window_icon() const {
    if (!context_.default_window_icon) return std::nullopt;
    const auto& icon = *context_.default_window_icon;
    return WindowIcon{icon.rgba, icon.width, icon.height};
}

void GtkShellApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* app = static_cast<GtkShellApp*>(self);
    auto served = serve_asset(app->context_.assets, webkit_uri_scheme_request_get_uri(request));
    int status = 200;
    std::string body;
    std::string media_type;
    if (served) {
        body = std::move(served->body);
        media_type = std::move(served->media_type);
    } else {
        status = served.error().status;
        body = served.error().message;
        media_type = "text/plain";
    }
    const auto length = static_cast<gint64>(body.size());
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
    // The same type as a header too, so the page's own fetches see it; no other header is sent.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", media_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void GtkShellApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                        gpointer self) {
    auto* app = static_cast<GtkShellApp*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context_.package.name.c_str());
    const auto& v = app->context_.package.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                        static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* GtkShellApp::on_create_web_view(WebKitAutomationSession*, gpointer self) {
    // The driver gets the app's own window: nothing else differs in automation mode.
    auto* window =
        static_cast<GtkShellWindow*>(static_cast<GtkShellApp*>(self)->get_window("main"));
    return window != nullptr ? window->view() : nullptr;
}

}  // namespace

std::expected<BuiltApplication, std::string> build_application(Builder builder,
                                                               config::AppContext context,
                                                               ShellOptions options) {
    auto app =
        std::make_unique<GtkShellApp>(std::move(builder), std::move(context), std::move(options));
    auto outcome = app->build();
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == SetupOutcome::end_process) return BuiltApplication{nullptr};
    return BuiltApplication{std::move(app)};
}

}  // namespace qv::shell
