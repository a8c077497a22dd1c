#include "desktop_app.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "context_menu.hpp"
#include "embedded_assets.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_desktop/app_identity.hpp"
#include "quillpost_desktop/app_menu.hpp"
#include "quillpost_desktop/appearance.hpp"
#include "quillpost_desktop/asset_server.hpp"
#include "quillpost_desktop/deep_links.hpp"
#include "quillpost_desktop/desktop_notifications.hpp"
#include "quillpost_desktop/dropped_files.hpp"
#include "quillpost_desktop/event_script.hpp"
#include "quillpost_desktop/localization.hpp"
#include "quillpost_desktop/message_links.hpp"
#include "quillpost_desktop/page_call.hpp"
#include "quillpost_desktop/rendering.hpp"
#include "startup_trace.hpp"

namespace quillpost_desktop {

namespace {

// Runs `job` on the GTK main thread (soon, from the main loop). Any thread.
// The desktop's colour preference (GNOME's color-scheme key), or none where that setting does not exist.
std::optional<std::string> desktop_color_scheme() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return std::nullopt;
  std::optional<std::string> scheme;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* value = g_settings_get_string(settings, "color-scheme");
    if (value != nullptr) scheme = value;
    g_free(value);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return scheme;
}

void run_on_main(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// The page script every app page starts with: the window's label, the regional settings (none of our
// own: the page uses its locale rules) and the flag that tells the page it runs inside the program.
std::string page_start_script(std::string_view label) {
  return "Object.defineProperty(window,'__quillpostWindowLabel',{value:" + json_text(label) +
         "});window.__quillpostRegional={};window.dispatchEvent(new Event('quillpost:regional'));"
         "Object.defineProperty(window,'__quillpostNativeMessageLinks',{value:true});";
}

// Page calls reach the shell only from the top frame of the app's own page. The message handler lives
// in a script world of its own, where no page or mail content runs; the page's main world gets a
// stand-in with the same shape (`window.webkit.messageHandlers.quillpost.postMessage`, a promise of the
// reply) that hands each call to the relay in that world through window events. Both scripts run in
// the top frame of app pages only, so the body frame of a message has neither the handler nor a way to
// the relay (it cannot reach the page's window).
// The calls travel as the window events "quillpost:bridge-call" and "quillpost:bridge-answer", whose
// detail is JSON text (plain text passes between script worlds unchanged).
// The relay stamps every call with the frame it was sent from; the shell refuses (and counts) any call
// not stamped as coming from the top frame of an app page, should the scripts ever reach another frame.
constexpr const char* kBridgeWorld = "quillpost-bridge";

constexpr std::string_view kBridgeStandIn = R"js((() => {
  const waiting = new Map();
  let next = 0;
  window.addEventListener('quillpost:bridge-answer', (e) => {
    if (typeof e.detail !== 'string') return;
    let answer;
    try { answer = JSON.parse(e.detail); } catch { return; }
    const waiter = waiting.get(answer.id);
    if (!waiter) return;
    waiting.delete(answer.id);
    if (typeof answer.error === 'string') waiter.reject(new Error(answer.error));
    else waiter.resolve(answer.reply);
  });
  const quillpost = {
    postMessage(message) {
      return new Promise((resolve, reject) => {
        const id = ++next;
        waiting.set(id, {resolve, reject});
        window.dispatchEvent(new CustomEvent('quillpost:bridge-call', {detail: JSON.stringify({id, message})}));
      });
    },
  };
  Object.defineProperty(window, 'webkit', {value: {messageHandlers: {quillpost}}});
})();)js";

constexpr std::string_view kBridgeRelay = R"js((() => {
  const handler = window.webkit.messageHandlers.quillpost;
  window.addEventListener('quillpost:bridge-call', (e) => {
    if (typeof e.detail !== 'string') return;
    let call;
    try { call = JSON.parse(e.detail); } catch { return; }
    const answer = (result) => window.dispatchEvent(new CustomEvent('quillpost:bridge-answer',
        {detail: JSON.stringify(Object.assign({id: call.id}, result))}));
    const message = (call.message !== null && typeof call.message === 'object') ? call.message : {};
    const stamped = {cmd: message.cmd, args: message.args, from: {top: window === window.top, url: location.href}};
    Promise.resolve()
        .then(() => handler.postMessage(stamped))
        .then((reply) => answer({reply}), (error) => answer({error: String((error && error.message) || error)}));
  });
})();)js";

std::filesystem::path user_dir(const char* base) {
  return std::filesystem::path(base) / std::string(kApplicationId);
}

// A chooser of a folder to save into starts in Downloads (else the home folder), where Save can be pressed
// at once; the toolkit's own start, the recently used files, offers no folder to choose.
void start_in_save_folder(GtkFileChooser* chooser) {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::error_code missing;
  const bool has_downloads = downloads != nullptr && std::filesystem::is_directory(downloads, missing);
  gtk_file_chooser_set_current_folder(chooser, has_downloads ? downloads : g_get_home_dir());
}

// The file filter of a chooser that takes the page's "extensions" (named by its "filterName").
GtkFileFilter* extension_filter(const nlohmann::json& args) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, args.value("filterName", std::string("Files")).c_str());
  for (const auto& extension : args["extensions"]) {
    if (!extension.is_string()) continue;
    // Patterns are matched with case; an extension is not ("REPORT.EML" is an .eml file).
    std::string pattern = "*.";
    for (const char c : extension.get<std::string>()) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter) {
        pattern.push_back(c);
        continue;
      }
      const char lower = static_cast<char>(c | 0x20);
      pattern += std::string{'[', lower, static_cast<char>(lower - 'a' + 'A'), ']'};
    }
    gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
  return filter;
}

#ifdef QP_AUTOMATION
// The labels of a menu model: an item with a submenu as {"label", "items"}, a section's items in its place.
nlohmann::json menu_labels(GMenuModel* model) {
  nlohmann::json out = nlohmann::json::array();
  if (model == nullptr) return out;
  const gint count = g_menu_model_get_n_items(model);
  for (gint i = 0; i < count; ++i) {
    if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
      for (auto& item : menu_labels(section)) out.push_back(std::move(item));
      g_object_unref(section);
      continue;
    }
    gchar* label = nullptr;
    std::string text;
    if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
      text = label;
      g_free(label);
    }
    if (GMenuModel* submenu = g_menu_model_get_item_link(model, i, G_MENU_LINK_SUBMENU)) {
      out.push_back({{"label", text}, {"items", menu_labels(submenu)}});
      g_object_unref(submenu);
    } else {
      out.push_back(text);
    }
  }
  return out;
}
#endif

/// The program's web context. A web process that grows past half a gigabyte (a very large message shown,
/// say) drops its caches, and past three quarters everything else it can give back, checked every five
/// seconds, so that memory taken for one message comes back once it is left instead of staying in the
/// process for as long as the program runs. Below that nothing is dropped, and a process is never ended
/// for its memory.
WebKitWebContext* new_web_context() {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, 1024);
  // Each threshold must stay on its side of the other one as it is set (the defaults are a third and a
  // half): the strict one goes up first, or the conservative one is refused and keeps its default.
  webkit_memory_pressure_settings_set_strict_threshold(memory, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(memory, 5.0);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  return context;
}

}  // namespace

struct DesktopApp::Window {
  DesktopApp* app = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // WebKit's own drag handlers on the view, held back while files from another program are dragged in.
  std::vector<gulong> engine_drag_handlers;
  bool engine_drag_held = false;
  // Set once the page agreed to close (or asked to be closed): the next close request goes through.
  bool close_allowed = false;
};

namespace {

constexpr const char* kDragSignals[] = {"drag-motion", "drag-leave", "drag-drop", "drag-data-received"};

}  // namespace

// A display recovery run waiting for the page's answer.
struct RecoveryRun {
  DesktopApp* app = nullptr;
  std::string label;
  bool done = false;
  int holders = 2;  // the evaluation's callback and the time-out
};

// GObject signal handlers, with the window or the application as their data.
/// The page event that asks the reading view to open a link clicked inside a message body.

struct Callbacks {
  // The engine's menu keeps only its editing items; with none left, no menu shows.
  static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                               gpointer) {
    return keep_editing_items(menu) ? FALSE : TRUE;
  }
  static gboolean page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* window = static_cast<DesktopApp::Window*>(data);
    window->app->on_page_call(window, value, reply);
    return TRUE;
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* window = static_cast<DesktopApp::Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && (is_app_uri(uri) || is_inert_frame_uri(uri))) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Nothing outside the app origin is ever loaded in a window; a link the user clicked goes to the
    // desktop's handler instead, and a failure to open it is told to the page beside the message. A
    // navigation the user did not make (a body's refresh to an address) opens nothing: a message shown
    // would otherwise open the browser at an address of its sender's choosing.
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action) &&
        message_links::kind_of(uri) != message_links::LinkKind::Other) {
      window->app->open_message_link(window, uri);
    }
    return TRUE;
  }

  // Files dragged in from another program are taken from WebKit (which would only open them as a
  // page) and handed to the page as paths; drags inside the page, such as messages onto a folder,
  // stay with WebKit. WebKit connects its drag handlers when the view is made, so they would run
  // before any of ours: an emission hook, which runs before every handler, holds them back for the
  // drags the shell takes.
  static bool external_file_drag(GdkDragContext* context) {
    if (context == nullptr || gtk_drag_get_source_widget(context) != nullptr) return false;
    const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* it = gdk_drag_context_list_targets(context); it != nullptr; it = it->next) {
      if (GDK_POINTER_TO_ATOM(it->data) == uri_list) return true;
    }
    return false;
  }

  static gboolean route_drag(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    if (count < 2 || !G_VALUE_HOLDS_OBJECT(&values[0]) || !G_VALUE_HOLDS_OBJECT(&values[1])) return TRUE;
    auto* app = static_cast<DesktopApp*>(data);
    const gpointer instance = g_value_get_object(&values[0]);
    for (auto& [label, window] : app->windows_) {
      if (static_cast<gpointer>(window->view) != instance) continue;
      const bool take = external_file_drag(GDK_DRAG_CONTEXT(g_value_get_object(&values[1])));
      if (take != window->engine_drag_held) {
        for (const gulong handler : window->engine_drag_handlers) {
          if (take)
            g_signal_handler_block(window->view, handler);
          else
            g_signal_handler_unblock(window->view, handler);
        }
        window->engine_drag_held = take;
      }
      break;
    }
    return TRUE;  // stay installed
  }

  static gboolean drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!external_file_drag(context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!external_file_drag(context)) return FALSE;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 GtkSelectionData* data, guint, guint time, gpointer user_data) {
    if (!external_file_drag(context)) return;
    std::vector<std::string> uris;
    if (gchar** listed = gtk_selection_data_get_uris(data); listed != nullptr) {
      for (gchar** it = listed; *it != nullptr; ++it) uris.emplace_back(*it);
      g_strfreev(listed);
    }
    const std::vector<std::filesystem::path> paths = local_files_of(uris);
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (paths.empty()) return;
    // The page takes the point in device pixels, as the window system counts them.
    const int scale = gtk_widget_get_scale_factor(widget);
    auto* window = static_cast<DesktopApp::Window*>(user_data);
    window->app->files_dropped(window, paths, x * scale, y * scale);
  }

  static void web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    webkit_web_view_reload(view);
  }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<DesktopApp::Window*>(data);
    if (window->label == "main" && window->app->window_size_) (void)window->app->window_size_->save();
    const char* uri = webkit_web_view_get_uri(window->view);
    if (window->close_allowed || uri == nullptr || !is_app_uri(uri)) return FALSE;
    // The page decides first: an editor with unsaved text asks what to do with it instead of losing it.
    window->app->ask_page_to_close(window);
    return TRUE;
  }

  static void page_answered_close(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::pair<DesktopApp*, std::string>> asked(
        static_cast<std::pair<DesktopApp*, std::string>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    // A page that cannot answer (broken, reloading) does not keep its window open.
    const bool held = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    if (held) return;
    if (DesktopApp::Window* window = asked->first->find_window(asked->second)) {
      window->close_allowed = true;
      gtk_window_close(window->window);
    }
  }

  static void destroyed(GtkWidget*, gpointer data) {
    auto* window = static_cast<DesktopApp::Window*>(data);
    window->app->forget_window(window);
  }

  static gboolean configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* window = static_cast<DesktopApp::Window*>(data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (gdk == nullptr || !window->app->window_size_) return FALSE;
    const GdkWindowState state = gdk_window_get_state(gdk);
    if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) return FALSE;
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);  // logical pixels
    window->app->window_size_->record(width, height);
    return FALSE;
  }

  static void page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<DesktopApp::Window*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    startup_trace("page-loaded", uri ? uri : "");
    if (window->label == "main") {
      window->app->main_page_loaded_ = true;
      window->app->watch_first_paint();
    }
  }

  static void after_paint(GdkFrameClock*, gpointer) {
    // The first frame drawn after the page was revealed.
    static bool traced = false;
    if (!traced) startup_trace("main-window-painted", "");
    traced = true;
  }

  static void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const AssetResponse response = serve_asset(uri ? uri : "", embedded_asset);
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status),
                                          response.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace the response's own, so the content type goes in them as well.
    soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
    for (const auto& [name, value] : response.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static int command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    return static_cast<DesktopApp*>(data)->on_command_line(command_line);
  }

  static void shutdown(GApplication*, gpointer data) { static_cast<DesktopApp*>(data)->on_shutdown(); }
  // SIGTERM (the session ending, a service manager, kill) and SIGINT (a terminal's Ctrl+C) end the program
  // as quitting it does: the window size is saved and the model server stopped on the way out.
  static gboolean quit_on_signal(gpointer data) {
    g_application_quit(G_APPLICATION(static_cast<DesktopApp*>(data)->app_));
    return G_SOURCE_CONTINUE;
  }

  static void menu_action(GSimpleAction* action, GVariant*, gpointer data) {
    static_cast<DesktopApp*>(data)->on_menu_action(g_action_get_name(G_ACTION(action)));
  }

  static void close_dialog(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

  // The page's answer to the restore script; the run ends with the first of answer and time-out, and the
  // second of them frees it.
  static void recovery_answer(GObject* source, GAsyncResult* result, gpointer data) {
    auto* run = static_cast<RecoveryRun*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // A script the page did not run counts as no string at all.
    std::string answer;
    if (value != nullptr) {
      gchar* json = jsc_value_to_json(value, 0);
      if (json != nullptr) answer = json;
      g_free(json);
      g_object_unref(value);
    }
    g_clear_error(&error);
    if (!run->done) {
      run->done = true;
      run->app->finish_recovery(run->label, answer);
    }
    release(run);
  }

  static gboolean recovery_timeout(gpointer data) {
    auto* run = static_cast<RecoveryRun*>(data);
    if (!run->done) {
      run->done = true;
      run->app->finish_recovery(run->label, std::nullopt);
    }
    release(run);
    return G_SOURCE_REMOVE;
  }

  static void release(RecoveryRun* run) {
    if (--run->holders == 0) delete run;
  }

  static void update_dialog_closed(GtkDialog* dialog, gint, gpointer data) {
    gtk_widget_destroy(GTK_WIDGET(dialog));
    auto* app = static_cast<DesktopApp*>(data);
    app->set_update_menu_item(updates::kIdleLabel, true);
    app->update_check_running_.store(false);
  }

  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    auto* app = static_cast<DesktopApp*>(data);
    DesktopApp::Window* main = app->find_window("main");
    if (main == nullptr || app->automation_view_given_) return nullptr;
    app->automation_view_given_ = true;
    return main->view;
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "quillpost");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
  }
};

DesktopApp::DesktopApp(ShellGlSettings shell_gl)
    : shell_gl_(std::move(shell_gl)), router_([this](const PageCall& call, PageCallRouter::Answer answer) {
        shell_operation(calling_window_, call, answer);
      }) {
  back_end_ = make_back_end(runtime_, *this);
  localization::set_catalogue_source(embedded_catalogue);
}

DesktopApp::~DesktopApp() {
  // The accounts' synchronisation ends first, so that it starts no download while the runtime stops; then
  // the tasks (they hold the back end), then the back end itself.
  if (back_end_) back_end_->stop_sync();
  runtime_.stop();
  if (back_end_) back_end_->close();
  back_end_.reset();
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (app_submenu_ != nullptr) g_object_unref(app_submenu_);
  if (menubar_ != nullptr) g_object_unref(menubar_);
  if (app_ != nullptr) g_object_unref(app_);
}

int DesktopApp::run(int argc, char** argv) {
  app_ = gtk_application_new(std::string(kApplicationId).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "command-line", G_CALLBACK(Callbacks::command_line), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(Callbacks::shutdown), this);
  std::vector<std::pair<guint, gulong>> hooks;
  gpointer widget_class = g_type_class_ref(GTK_TYPE_WIDGET);  // its signals exist once the class does
  for (const char* signal : kDragSignals) {
    const guint id = g_signal_lookup(signal, GTK_TYPE_WIDGET);
    hooks.emplace_back(id, g_signal_add_emission_hook(id, 0, Callbacks::route_drag, this, nullptr));
  }
  const guint on_terminate = g_unix_signal_add(SIGTERM, Callbacks::quit_on_signal, this);
  const guint on_interrupt = g_unix_signal_add(SIGINT, Callbacks::quit_on_signal, this);
  const int status = g_application_run(G_APPLICATION(app_), argc, argv);
  g_source_remove(on_terminate);
  g_source_remove(on_interrupt);
  for (const auto& [id, hook] : hooks) g_signal_remove_emission_hook(id, hook);
  g_type_class_unref(widget_class);
  return exit_status_ != 0 ? exit_status_ : status;
}

int DesktopApp::on_command_line(GApplicationCommandLine* command_line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  g_strfreev(argv);
  const bool remote = g_application_command_line_get_is_remote(command_line);
  if (!started_) {
    // Automation (WebDriver) only in builds with the tests, on request of the first start, never from a
    // second launch: it opens WebKit's remote inspector on a loopback port, which other users of the
    // machine could reach. The test runners keep that port in a network namespace of their own.
    bool automation = false;
#ifdef QP_AUTOMATION
    for (const auto& argument : arguments) automation = automation || argument == "--automation";
    const char* env = g_getenv("QUILLPOST_AUTOMATION");
    automation = automation || (env != nullptr && std::string_view(env) == "1");
#endif
    start(automation && !remote);
  }
  handle_links(links_in_arguments(arguments));
  if (remote) present(find_window("main"));
  return 0;
}

void DesktopApp::start(bool automation) {
  started_ = true;
  automation_ = automation;
  startup_trace("gtk-started", "");
  config_dir_ = user_dir(g_get_user_config_dir());
  data_dir_ = user_dir(g_get_user_data_dir());

  const char* software = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  software_gl_ =
      gl_runs_in_software(software ? std::optional<std::string_view>(software) : std::nullopt, "/dev/dri");
  web_context_ = new_web_context();
  // GTK has started and the web context has its display: the web processes the views start need theirs.
  let_gl_into_child_processes(shell_gl_);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAssetScheme).c_str(), Callbacks::serve,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(Callbacks::automation_started), this);
  }

  // Every window's icon, the dialogs' too.
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kWindowIconResource, nullptr); icon != nullptr) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  bool created = false;
  Window* main = open_window(main_window_spec(), &created);
  if (main == nullptr) {
    std::cerr << "Quillpost desktop could not build: the main window could not be created\n";
    exit_status_ = 101;
    g_application_quit(G_APPLICATION(app_));
    return;
  }

  // The store opens (and migrates) before the loop runs: the main thread waits for it.
  auto result = back_end_->open(data_dir_ / "profile-default");
  startup_trace("back-end-open", result ? "ok" : result.error());
  if (!result) {
    std::cerr << "Quillpost desktop could not build: " << result.error() << '\n';
    router_.fail(result.error());
    exit_status_ = 101;
    g_application_quit(G_APPLICATION(app_));
    return;
  }
  back_end_ready_ = true;
  // Preferences that cannot be read now leave the language to the watcher's next refresh.
  if (const auto prefs = back_end_->preferences_json(); prefs) localization::resolve_language(*prefs);
  // Built after the language is chosen, the menu carries it.
  build_app_menu();
  // The shell's texts follow the language setting; the page decides its own language.
  back_end_->watch_language([this] { run_on_main([this] { build_app_menu(); }); });
  back_end_->start_notifications();
  watch_first_paint();
  // Background upkeep waits until the page has had its first frames: an idle call below redrawing.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* app = static_cast<DesktopApp*>(data);
        if (app->back_end_) app->back_end_->start_idle_work();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  router_.attach(back_end_->bridge());
  auto links = std::move(links_before_ready_);
  links_before_ready_.clear();
  handle_links(links);
}

void DesktopApp::watch_first_paint() {
  // The start-up benchmark's end point: the first frame drawn once the page reported its folder tree
  // drawn (a loaded page can still be blank while its first reads run).
  if (!startup_trace_enabled() || paint_watched_ || !main_page_painted_ || !back_end_ready_) return;
  Window* main = find_window("main");
  if (main == nullptr) return;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(main->window));
  if (clock == nullptr) return;
  paint_watched_ = true;
  g_signal_connect_after(clock, "after-paint", G_CALLBACK(Callbacks::after_paint), nullptr);
  gtk_widget_queue_draw(GTK_WIDGET(main->window));
}

void DesktopApp::handle_links(const std::vector<std::string>& links) {
  if (!back_end_ready_) {
    links_before_ready_.insert(links_before_ready_.end(), links.begin(), links.end());
    return;
  }
  bool routed = false;
  for (const auto& link : links) {
    const LinkAction action = apply_link(link, kApplicationId, pending_route_);
    if (action.kind == LinkAction::Kind::Route) routed = true;
    if (action.kind == LinkAction::Kind::DriveSignIn) back_end_->complete_drive_sign_in(link);
  }
  if (routed) follow_pending_route();
}

void DesktopApp::follow_pending_route() {
  const auto route = pending_route_.take();
  if (!route) return;
  const std::string id = route->id.to_string();
  if (route->kind == AppRoute::Kind::Message) {
    bool created = false;
    Window* window =
        open_window(message_window_spec(id, localization::translate("Message, Quillpost")), &created);
    if (window == nullptr) {
      std::cerr << "Quillpost: the message window could not be opened\n";
    }
    return;
  }
  // Events open in the main window's calendar: the page is told which one.
  Window* main = find_window("main");
  present(main);
  nlohmann::ordered_json payload;
  payload["kind"] = std::string(route_kind_name(route->kind));
  payload["id"] = id;
  if (main != nullptr) {
    if (auto script = dispatch_script("route:open", payload.dump())) dispatch_to(main, *script);
  }
}

DesktopApp::Window* DesktopApp::find_window(std::string_view label) {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void DesktopApp::present(Window* window) {
  if (window == nullptr) return;
  gtk_window_deiconify(window->window);
  gtk_widget_show(GTK_WIDGET(window->window));
  gtk_window_present(window->window);
}

DesktopApp::Window* DesktopApp::open_window(const WindowSpec& spec, bool* created) {
  *created = false;
  if (Window* existing = find_window(spec.label)) {
    present(existing);
    return existing;
  }
  auto window = std::make_unique<Window>();
  window->app = this;
  window->label = spec.label;
  window->content = webkit_user_content_manager_new();
  // The bridge and the start script exist only in pages of the app origin, top frame only.
  const gchar* allow[] = {"quillpost-app://app/*", nullptr};
  const std::string start = page_start_script(spec.label) + std::string(kBridgeStandIn);
  WebKitUserScript* script =
      webkit_user_script_new(start.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(window->content, script);
  webkit_user_script_unref(script);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      std::string(kBridgeRelay).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(window->content, relay);
  webkit_user_script_unref(relay);
  webkit_user_content_manager_register_script_message_handler_with_reply(window->content, "quillpost",
                                                                         kBridgeWorld);
  g_signal_connect(window->content, "script-message-with-reply-received::quillpost",
                   G_CALLBACK(Callbacks::page_call), window.get());

  const bool automated = automation_ && is_automation_driven_window(spec.label);
  window->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                   window->content, "is-controlled-by-automation", automated, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(window->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, automation_);
  // Where GL runs only in software, compositing the page's layers through it cost the main window's web
  // process about 45 MB of its 100 MB of anonymous memory (tiles, textures, render targets and the software
  // renderer's threads), 13 MB more of the renderer's code, and CPU time for every frame. The page uses no
  // effect that needs a compositor: painting its changed parts straight into the view's buffer draws the
  // same picture.
  if (software_gl_)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (g_getenv("QUILLPOST_PAGE_CONSOLE") != nullptr)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(window->view, "decide-policy", G_CALLBACK(Callbacks::decide_policy), window.get());
  g_signal_connect(window->view, "context-menu", G_CALLBACK(Callbacks::context_menu), nullptr);
  g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(Callbacks::web_process_gone),
                   window.get());
  g_signal_connect(window->view, "load-changed", G_CALLBACK(Callbacks::page_loaded), window.get());
  for (const char* signal : kDragSignals) {
    // Every handler WebKit connected for this signal: found one by one, held for a moment so the next
    // search passes over it.
    const guint id = g_signal_lookup(signal, GTK_TYPE_WIDGET);
    std::vector<gulong> found;
    while (const gulong handler = g_signal_handler_find(
               window->view, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), id,
               0, nullptr, nullptr, nullptr)) {
      g_signal_handler_block(window->view, handler);
      found.push_back(handler);
    }
    for (const gulong handler : found) g_signal_handler_unblock(window->view, handler);
    window->engine_drag_handlers.insert(window->engine_drag_handlers.end(), found.begin(), found.end());
  }
  g_signal_connect(window->view, "drag-motion", G_CALLBACK(Callbacks::drag_motion), window.get());
  g_signal_connect(window->view, "drag-drop", G_CALLBACK(Callbacks::drag_drop), window.get());
  g_signal_connect(window->view, "drag-data-received", G_CALLBACK(Callbacks::drag_data_received),
                   window.get());

  window->window = GTK_WINDOW(gtk_application_window_new(app_));
  // The label as the window's role: other programs (and tests) can tell the windows apart by it.
  gtk_window_set_role(window->window, spec.label.c_str());
  gtk_window_set_title(window->window, spec.title.c_str());
  gtk_window_set_default_size(window->window, spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(window->window, nullptr, &hints, GDK_HINT_MIN_SIZE);

  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  gtk_widget_show(GTK_WIDGET(window->view));
  if (spec.label == "main") {
    restore_main_size(window.get());
    g_signal_connect(window->window, "configure-event", G_CALLBACK(Callbacks::configure), window.get());
  }
  g_signal_connect(window->window, "delete-event", G_CALLBACK(Callbacks::delete_event), window.get());
  g_signal_connect(window->window, "destroy", G_CALLBACK(Callbacks::destroyed), window.get());

  webkit_web_view_load_uri(window->view, spec.url.c_str());
  gtk_window_present(window->window);
  *created = true;
  Window* raw = window.get();
  windows_.emplace(spec.label, std::move(window));
  return raw;
}

void DesktopApp::restore_main_size(Window* main) {
  const auto path = config_dir_ / std::string(kWindowSizeFile);
  std::optional<SavedSize> monitor_size;
  // The monitor that holds the window (realized for it, not yet shown); none known keeps the saved size.
  gtk_widget_realize(GTK_WIDGET(main->window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(main->window));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(main->window));
  GdkMonitor* monitor = display != nullptr && surface != nullptr
                            ? gdk_display_get_monitor_at_window(display, surface)
                            : nullptr;
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);  // logical pixels
    monitor_size = SavedSize{static_cast<double>(area.width), static_cast<double>(area.height)};
  }
  if (const auto size = size_to_restore(read_window_size_file(path), monitor_size)) {
    gtk_window_set_default_size(main->window, static_cast<int>(size->width), static_cast<int>(size->height));
    gtk_window_resize(main->window, static_cast<int>(size->width), static_cast<int>(size->height));
  }
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(main->window, &width, &height);
  window_size_ = std::make_unique<WindowSizeState>(
      path, SavedSize{static_cast<double>(width), static_cast<double>(height)});
}

void DesktopApp::forget_window(Window* window) {
  const auto it = windows_.find(window->label);
  if (it == windows_.end() || it->second.get() != window) return;
  // WebKit may keep the view and its content manager a little longer: nothing may reach this window after.
  g_signal_handlers_disconnect_by_data(window->content, window);
  g_signal_handlers_disconnect_by_data(window->view, window);
  g_object_unref(window->content);
  const bool main = window->label == "main";
  windows_.erase(it);
  // The program lives as long as its main window.
  if (main) g_application_quit(G_APPLICATION(app_));
}

void DesktopApp::answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& reply_json) {
  JSCValue* value = jsc_value_new_from_json(context, reply_json.c_str());
  if (value != nullptr) {
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, "Malformed reply");
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

void DesktopApp::on_page_call(Window* window, JSCValue* value, WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // The bridge belongs to the app's pages only: a page of any other origin gets nothing.
  const char* uri = webkit_web_view_get_uri(window->view);
  if (uri == nullptr || !is_app_uri(uri)) {
    answer(reply, context, error_text_reply("Not allowed"));
    return;
  }
  gchar* json = jsc_value_to_json(value, 0);
  const std::string message = json ? json : "";
  g_free(json);
  if (!from_app_top_frame(message)) {
    ++refused_frame_calls_;
    g_warning("A page call from a frame other than the top frame of the program's page was refused");
    answer(reply, context, error_text_reply("Not allowed"));
    return;
  }
  // Answers may come from the command side's threads; the reply goes back on the main thread.
  auto respond = [this, reply, context](std::string reply_json) {
    if (g_main_context_is_owner(g_main_context_default())) {
      answer(reply, context, reply_json);
    } else {
      run_on_main(
          [this, reply, context, reply_json = std::move(reply_json)] { answer(reply, context, reply_json); });
    }
  };
  calling_window_ = window;
  router_.route(window->label, message, std::move(respond));
  calling_window_ = nullptr;
}

void DesktopApp::shell_operation(Window* window, const PageCall& call,
                                 const PageCallRouter::Answer& respond) {
  const std::string& command = call.command;
  const std::string& args_json = call.args_json;
  const auto args = quillpost_contracts::json::parse_limited_or_discarded(args_json);
  if (command == "shell.open_window") {
    const auto spec = parse_window_request(args_json);
    if (!spec) {
      respond(error_text_reply(spec.error()));
      return;
    }
    bool created = false;
    Window* opened = open_window(*spec, &created);
    if (opened == nullptr) {
      respond(error_text_reply("The window could not be opened."));
      return;
    }
    respond(ok_reply(created ? R"({"created":true})" : R"({"created":false})"));
    return;
  }
  if (command == "shell.emit_to") {
    const auto label = args.is_object() && args.contains("label") && args["label"].is_string()
                           ? args["label"].get<std::string>()
                           : std::string();
    const auto event = args.is_object() && args.contains("event") && args["event"].is_string()
                           ? args["event"].get<std::string>()
                           : std::string();
    if (label.empty() || event.empty()) {
      respond(error_text_reply("Invalid event request"));
      return;
    }
    const std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    if (Window* target = find_window(label)) {
      if (auto script = dispatch_script(event, payload)) dispatch_to(target, *script);
    }
    respond(ok_reply("null"));
    return;
  }
#ifdef QP_AUTOMATION
  // Test builds: how many page calls came from elsewhere than the top frame of an app page (the
  // end-to-end tests open hostile mail and expect none).
  if (command == "shell.refused_frame_calls") {
    respond(ok_reply(std::to_string(refused_frame_calls_)));
    return;
  }
  // Test builds: the menu bar's labels as the windows show them, each menu with its items (sections
  // flattened), so that a test can read the chosen language there.
  // Test builds: what the last right click showed of the engine's menu.
  if (command == "shell.context_menu") {
    const ShownContextMenu& last = last_context_menu();
    respond(ok_reply(
        nlohmann::json{{"clicks", last.clicks}, {"shown", last.shown}, {"items", last.items}}.dump()));
    return;
  }
  if (command == "shell.menu_labels") {
    respond(ok_reply(menu_labels(menubar_ == nullptr ? nullptr : G_MENU_MODEL(menubar_)).dump()));
    return;
  }
#endif
  if (command == "shell.set_theme") {
    // One theme for every window: the toolkit's dark variant draws their title and menu bars.
    const std::string theme = args.is_object() && args.contains("theme") && args["theme"].is_string()
                                  ? args["theme"].get<std::string>()
                                  : std::string("system");
    GtkSettings* settings = gtk_settings_get_default();
    // What the desktop's own toolkit settings asked for before the page chose: "system" goes back to it.
    static const gboolean desktop_default = [settings] {
      gboolean value = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &value, nullptr);
      return value;
    }();
    std::optional<std::string> scheme = desktop_color_scheme();
    const bool dark =
        prefers_dark_variant(theme, scheme ? std::optional<std::string_view>(*scheme) : std::nullopt) ||
        (theme != "light" && theme != "dark" && desktop_default);
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    respond(ok_reply("null"));
    return;
  }
  if (command == "shell.page_painted") {
    respond(ok_reply("null"));
    // The main page shows its folder tree: the start-up measurement ends at the next frame drawn.
    if (window->label == "main" && !main_page_painted_) {
      main_page_painted_ = true;
      startup_trace("page-painted", "");
      watch_first_paint();
    }
    return;
  }
  if (command == "shell.close_window") {
    respond(ok_reply("null"));
    // After this call has returned to the page: the view is not torn down inside its own signal.
    run_on_main([this, label = window->label] {
      if (Window* target = find_window(label)) {
        // The page asked for this close itself, after its own questions.
        target->close_allowed = true;
        gtk_window_close(target->window);
      }
    });
    return;
  }
  if (command == "shell.pick_files" || command == "shell.pick_directory") {
    const bool directory = command == "shell.pick_directory";
    // The page names what the folder is for ("Save report.pdf" with a Save button), in its language.
    const auto text_arg = [&args](const char* key) {
      return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                             : std::string();
    };
    const std::string title = text_arg("title");
    const std::string accept = text_arg("accept");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), window->window,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        accept.empty() ? nullptr : accept.c_str(), nullptr);
    if (directory) start_in_save_folder(GTK_FILE_CHOOSER(chooser));
    if (!directory && args.is_object() && args.value("multiple", false)) {
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
    }
    if (!directory && args.is_object() && args.contains("extensions") && args["extensions"].is_array()) {
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), extension_filter(args));
    }
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    nlohmann::json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
      nlohmann::json paths = nlohmann::json::array();
      std::vector<std::filesystem::path> chosen;
      for (GSList* it = files; it != nullptr; it = it->next) {
        paths.push_back(static_cast<const char*>(it->data));
        chosen.emplace_back(static_cast<const char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
      // Only files the user picked here may be read by the commands that take a path from the page.
      if (!directory && back_end_) back_end_->bridge().grant_chosen_files(chosen);
      result = directory ? (paths.empty() ? nlohmann::json(nullptr) : paths[0]) : paths;
    }
    g_object_unref(chooser);
    respond(ok_reply(result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    return;
  }
  respond(error_text_reply("Command " + command + " not found"));
}

void DesktopApp::ask_page_to_close(Window* window) {
  // The page's own close guard ("beforeunload") answers whether it holds the window, and shows its
  // question if it does; the engine's own handling of the event is not used, since it lets a page
  // without a recent click or key press go without asking.
  static constexpr std::string_view kAsk =
      "(() => { const e = new Event('beforeunload', {cancelable: true}); window.dispatchEvent(e); "
      "return e.defaultPrevented; })()";
  // Owned by the answer's callback, which finds the window again by its label (it may be gone by then).
  auto asked = std::make_unique<std::pair<DesktopApp*, std::string>>(this, window->label);
  webkit_web_view_evaluate_javascript(window->view, kAsk.data(), static_cast<gssize>(kAsk.size()), nullptr,
                                      nullptr, nullptr, Callbacks::page_answered_close, asked.release());
}

void DesktopApp::dispatch_to(Window* window, const std::string& script) {
  // Events go only to pages of the app origin.
  const char* uri = webkit_web_view_get_uri(window->view);
  if (uri == nullptr || !is_app_uri(uri)) return;
  webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void DesktopApp::files_dropped(Window* window, const std::vector<std::filesystem::path>& paths, int x,
                               int y) {
  // The user chose these files by dropping them: the commands may read them, as after the file chooser.
  if (back_end_) back_end_->bridge().grant_chosen_files(paths);
  auto script = dispatch_script(kFilesDroppedEvent, files_dropped_payload(paths, x, y));
  if (script) dispatch_to(window, *script);
}

std::expected<void, std::string> DesktopApp::emit(std::string_view event, std::string_view payload_json) {
  auto script = dispatch_script(event, payload_json);
  if (!script) return std::unexpected(script.error());
  run_on_main(
      [this, event = std::string(event), payload = std::string(payload_json), script = std::move(*script)] {
        for (auto& [label, window] : windows_) dispatch_to(window.get(), script);
        std::vector<Listener> listeners;
        {
          const std::lock_guard lock(listeners_mutex_);
          listeners = listeners_;
        }
        for (const auto& listener : listeners) listener(event, payload);
      });
  return {};
}

void DesktopApp::add_listener(Listener listener) {
  const std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::move(listener));
}

void DesktopApp::on_shutdown() {
  if (window_size_) (void)window_size_->save();
  startup_trace("shutdown", "");
}

void DesktopApp::set_badge(std::int64_t count) {
  // The watcher asks on every pass; only a change is worth waking the main thread for.
  if (!badge_.changes(count)) return;
  run_on_main([this, count] {
    if (find_window("main") == nullptr) return;
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
    if (bus == nullptr) return;
    // The launcher count of the program's desktop entry (the LauncherEntry interface that docks and
    // panels follow); desktops without it show nothing. It names the entry the package installs: a count
    // for any other file name reaches no launcher.
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count > 0 ? count : 0));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    const std::string entry = "application://" + std::string(kPackageName) + ".desktop";
    (void)g_dbus_connection_emit_signal(bus, nullptr, "/org/quillpost/Quillpost/LauncherEntry",
                                        "com.canonical.Unity.LauncherEntry", "Update",
                                        g_variant_new("(sa{sv})", entry.c_str(), &properties), nullptr);
    badge_.published(count);
  });
}

void DesktopApp::open_message_window(std::int64_t message_id, std::string theme) {
  run_on_main([this, message_id, theme = std::move(theme)] {
    const std::string id = std::to_string(message_id);
    if (Window* existing = find_window("message-" + id)) {
      // An open window keeps the theme it was opened with.
      present(existing);
      return;
    }
    bool created = false;
    if (open_window(message_window_spec(id, localization::translate("Message, Quillpost"), theme),
                    &created) == nullptr) {
      (void)emit("notification", mail_notifications::error_notification_payload(
                                     localization::translate("Message could not be opened"),
                                     localization::translate("Open Quillpost and try the message again.")));
    }
  });
}

void DesktopApp::present_main_window() {
  run_on_main([this] { present(find_window("main")); });
}

void DesktopApp::open_message_link(Window* window, const std::string& uri) {
  back_end_->open_link(uri, [this, label = window->label, uri](std::string message) {
    run_on_main([this, label, uri, message = std::move(message)] {
      if (Window* shown = find_window(label)) dispatch_link_error(shown, uri, message);
    });
  });
}

void DesktopApp::dispatch_link_error(Window* window, const std::string& uri, const std::string& message) {
  nlohmann::ordered_json detail;
  detail["url"] = uri;
  detail["message"] = message;
  const std::string script = "window.dispatchEvent(new CustomEvent('quillpost:message-link-error',{detail:" +
                             detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "}));";
  dispatch_to(window, script);
}

void DesktopApp::build_app_menu() {
  using localization::translate;
  // The program's own items are application actions, so that the menu and its shortcut reach them from
  // every window.
  for (const auto& item : menu::kAppItems) {
    const std::string name(item.id);
    if (g_action_map_lookup_action(G_ACTION_MAP(app_), name.c_str()) == nullptr) {
      GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
      g_signal_connect(action, "activate", G_CALLBACK(Callbacks::menu_action), this);
      g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
      g_object_unref(action);
    }
    const std::string detailed = "app." + name;
    const std::string accelerator(item.accelerator);
    const gchar* accels[] = {accelerator.c_str(), nullptr};
    const gchar* none[] = {nullptr};
    gtk_application_set_accels_for_action(app_, detailed.c_str(), accelerator.empty() ? none : accels);
  }
  // The standard actions act on the focused window and its page.
  static constexpr std::pair<const char*, const char*> kStandard[] = {
      {"edit-undo", "Undo"},           {"edit-redo", "Redo"},           {"edit-cut", "Cut"},
      {"edit-copy", "Copy"},           {"edit-paste", "Paste"},         {"edit-select-all", "Select All"},
      {"window-minimize", "Minimize"}, {"window-maximize", "Maximize"}, {"window-close", "Close Window"},
      {"help-about", "About"}};
  for (const auto& [name, label] : kStandard) {
    (void)label;
    if (g_action_map_lookup_action(G_ACTION_MAP(app_), name) != nullptr) continue;
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(Callbacks::menu_action), this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
  }
  // Close Window has its usual key; the window's page still decides (through its close guard) whether
  // it may go.
  const gchar* close_keys[] = {"<Primary>w", nullptr};
  gtk_application_set_accels_for_action(app_, "app.window-close", close_keys);

  // The installed menu bar stays the same object and is filled anew: the windows already showing it
  // follow its changes (a new language), which they would not do for a replaced one.
  const bool first_build = menubar_ == nullptr;
  if (first_build) menubar_ = g_menu_new();
  g_menu_remove_all(menubar_);
  GMenu* bar = menubar_;
  GMenu* own = g_menu_new();
  for (const auto& item : menu::kAppItems) {
    const std::string detailed = "app." + std::string(item.id);
    g_menu_append(own, translate(item.label).c_str(), detailed.c_str());
  }
  g_menu_append_submenu(bar, std::string(menu::kAppSubmenuTitle).c_str(), G_MENU_MODEL(own));
  const auto submenu = [](std::initializer_list<std::pair<const char*, const char*>> items) {
    GMenu* menu = g_menu_new();
    for (const auto& [name, label] : items) {
      const std::string detailed = "app." + std::string(name);
      g_menu_append(menu, translate(menu::strip_mnemonic(label)).c_str(), detailed.c_str());
    }
    return menu;
  };
  GMenu* edit = g_menu_new();
  GMenu* history = submenu({{"edit-undo", "&Undo"}, {"edit-redo", "&Redo"}});
  GMenu* clipboard = submenu({{"edit-cut", "Cu&t"},
                              {"edit-copy", "&Copy"},
                              {"edit-paste", "&Paste"},
                              {"edit-select-all", "Select &All"}});
  // The separator between the two groups is a section.
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(history));
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(clipboard));
  GMenu* window = submenu(
      {{"window-minimize", "&Minimize"}, {"window-maximize", "Maximize"}, {"window-close", "C&lose Window"}});
  GMenu* help = submenu({{"help-about", "About"}});
  g_menu_append_submenu(bar, translate("Edit").c_str(), G_MENU_MODEL(edit));
  g_menu_append_submenu(bar, translate("Window").c_str(), G_MENU_MODEL(window));
  g_menu_append_submenu(bar, translate("Help").c_str(), G_MENU_MODEL(help));
  if (first_build) gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  // A new build always shows the update item idle; a running check keeps its flag all the same.
  if (GAction* update = g_action_map_lookup_action(G_ACTION_MAP(app_), std::string(menu::kUpdatesId).c_str()))
    g_simple_action_set_enabled(G_SIMPLE_ACTION(update), TRUE);
  if (app_submenu_ != nullptr) g_object_unref(app_submenu_);
  app_submenu_ = G_MENU(g_object_ref(own));
  for (GMenu* menu : {history, clipboard, edit, window, help, own}) g_object_unref(menu);

  if (Window* settings = find_window("settings"))
    gtk_window_set_title(settings->window, translate("Settings, Quillpost").c_str());
  if (Window* accounts = find_window("accounts"))
    gtk_window_set_title(accounts->window, translate("Accounts, Quillpost").c_str());
}

void DesktopApp::on_menu_action(std::string_view id) {
  GtkWindow* active = gtk_application_get_active_window(app_);
  Window* focused = nullptr;
  for (auto& [label, window] : windows_) {
    if (window->window == active) focused = window.get();
  }
  if (id == menu::kSettingsId || id == menu::kAccountsId) {
    open_tool_window(id == menu::kAccountsId);
  } else if (id == menu::kUpdatesId) {
    start_update_check();
  } else if (id == menu::kRestoreDisplayId) {
    start_display_recovery();
  } else if (id.starts_with("edit-")) {
    static constexpr std::pair<std::string_view, const char*> kCommands[] = {
        {"edit-undo", WEBKIT_EDITING_COMMAND_UNDO},   {"edit-redo", WEBKIT_EDITING_COMMAND_REDO},
        {"edit-cut", WEBKIT_EDITING_COMMAND_CUT},     {"edit-copy", WEBKIT_EDITING_COMMAND_COPY},
        {"edit-paste", WEBKIT_EDITING_COMMAND_PASTE}, {"edit-select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    for (const auto& [name, command] : kCommands) {
      if (name == id && focused != nullptr) webkit_web_view_execute_editing_command(focused->view, command);
    }
  } else if (id == "window-minimize" && active != nullptr) {
    gtk_window_iconify(active);
  } else if (id == "window-maximize" && active != nullptr) {
    if (gtk_window_is_maximized(active))
      gtk_window_unmaximize(active);
    else
      gtk_window_maximize(active);
  } else if (id == "window-close" && active != nullptr) {
    gtk_window_close(active);
  } else if (id == "help-about") {
    gtk_show_about_dialog(active, "program-name", std::string(kProductName).c_str(), "logo-icon-name",
                          "quillpost-desktop", nullptr);
  }
}

void DesktopApp::open_tool_window(bool accounts) {
  const std::string title = localization::translate(accounts ? "Accounts, Quillpost" : "Settings, Quillpost");
  bool created = false;
  // An open tool window is only brought forward.
  if (open_window(tool_window_spec(accounts, title), &created) == nullptr)
    std::cerr << "Quillpost preferences window could not be opened\n";
}

void DesktopApp::start_update_check() {
  if (update_check_running_.exchange(true)) return;
  set_update_menu_item(updates::kCheckingLabel, false);
  // Updates come from the system package manager: the check asks no server and only says so.
  Window* main = find_window("main");
  GtkWidget* dialog =
      gtk_message_dialog_new(main ? main->window : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                             GTK_BUTTONS_OK, "%s", localization::translate(updates::kLinuxNotice).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), localization::translate(updates::kDialogTitle).c_str());
  gtk_window_set_role(GTK_WINDOW(dialog), "update-dialog");
  g_signal_connect(dialog, "response", G_CALLBACK(Callbacks::update_dialog_closed), this);
  gtk_widget_show(dialog);
}

void DesktopApp::set_update_menu_item(std::string_view label, bool enabled) {
  GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app_), std::string(menu::kUpdatesId).c_str());
  if (action != nullptr) g_simple_action_set_enabled(G_SIMPLE_ACTION(action), enabled);
  if (app_submenu_ == nullptr) return;
  const std::string detailed = "app." + std::string(menu::kUpdatesId);
  const gint count = g_menu_model_get_n_items(G_MENU_MODEL(app_submenu_));
  for (gint i = 0; i < count; ++i) {
    gchar* target = nullptr;
    if (!g_menu_model_get_item_attribute(G_MENU_MODEL(app_submenu_), i, G_MENU_ATTRIBUTE_ACTION, "s",
                                         &target))
      continue;
    const bool found = detailed == target;
    g_free(target);
    if (!found) continue;
    g_menu_remove(app_submenu_, i);
    g_menu_insert(app_submenu_, i, localization::translate(label).c_str(), detailed.c_str());
    return;
  }
}

void DesktopApp::start_display_recovery() {
  switch (display_recovery::admit(recovery_, std::chrono::steady_clock::now())) {
    case display_recovery::Admission::Busy:
      return;
    case display_recovery::Admission::Refused:
      show_recovery_dialog("main", display_recovery::kUnresponsiveText);
      return;
    case display_recovery::Admission::Admitted:
      break;
  }
  Window* focused = nullptr;
  for (auto& [label, window] : windows_) {
    if (gtk_window_has_toplevel_focus(window->window)) focused = window.get();
  }
  restore_display(focused);
}

void DesktopApp::restore_display(Window* focused) {
  if (focused == nullptr) {
    show_recovery_dialog("main", display_recovery::kUnresponsiveText);
    display_recovery::finish(recovery_);
    return;
  }
  // One answer counts: the page's, or the time-out's after 3 s, whichever comes first.
  auto* run = new RecoveryRun{this, focused->label};
  const std::string script(display_recovery::kRestoreScript);
  webkit_web_view_evaluate_javascript(focused->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, Callbacks::recovery_answer, run);
  g_timeout_add(static_cast<guint>(std::chrono::milliseconds(display_recovery::kAnswerWait).count()),
                Callbacks::recovery_timeout, run);
}

void DesktopApp::finish_recovery(const std::string& label, std::optional<std::string> answer) {
  const auto outcome =
      display_recovery::outcome_of_answer(answer ? std::optional<std::string_view>(*answer) : std::nullopt);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  display_recovery::write_recovery_log(recovery_, display_recovery::log_directory(g_get_user_data_dir()),
                                       label, outcome.word, seconds);
  if (outcome.dialog) show_recovery_dialog(label, *outcome.dialog);
  display_recovery::finish(recovery_);
}

void DesktopApp::show_recovery_dialog(std::string_view label, std::string_view text) {
  Window* owner = find_window(label);
  GtkWidget* dialog = gtk_message_dialog_new(owner ? owner->window : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                             localization::translate(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), localization::translate("Quillpost").c_str());
  gtk_window_set_role(GTK_WINDOW(dialog), "recovery-dialog");
  g_signal_connect(dialog, "response", G_CALLBACK(Callbacks::close_dialog), nullptr);
  gtk_widget_show(dialog);
}

}  // namespace quillpost_desktop
