/*
 * Runs the application window: a GTK window with a WebKit view that loads the embedded page. Page
 * requests go through a custom URI scheme to PageServer, calls from the page go through a script
 * message handler to the command router, and native events come back as scripts that dispatch DOM
 * events. GTK and WebKit are touched on the main thread only, so answers and events from other
 * threads are passed over with on_main_thread. run_shell wires this up, then blocks in the main
 * loop until the window is destroyed.
 */
#include "lumora/desktop/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>

#include "lumora/core/env.hpp"
#include "lumora/core/log.hpp"
#include "lumora/desktop/resources.hpp"
#include "lumora/glib/handle.hpp"

namespace lumora::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShellTarget = "lumora_desktop_lib::shell";

// Runs `fn` once on the GTK main thread (at once when called there).
template <class F>
void on_main_thread(F fn) {
  // The closure moves to the heap because it may run after this function returns; GLib calls the
  // destroy function once the source is done.
  auto* job = new F(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, glib::destroy<F>);
}

// Native -> page events: one queue, drained in order on the main thread.
class PageEvents final : public EventSink, public std::enable_shared_from_this<PageEvents> {
 public:
  // The view is borrowed, and close must be called before it goes away. The object has to be owned
  // by a shared_ptr, since emit uses shared_from_this.
  explicit PageEvents(WebKitWebView* view) : view_(view) {}

  Result<> emit(std::string_view event, const json::Value& payload) override {
    std::string script = event_script(event, payload);
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return fail("emit {}: the window is closed", event);
      queue_.push_back(std::move(script));
      // One pending drain is enough: three events queued before it runs cause a single drain with
      // three scripts.
      schedule = !scheduled_;
      scheduled_ = true;
    }
    // Called after the lock is released: on the main thread drain runs at once and takes the same
    // mutex, which would deadlock otherwise. The captured pointer keeps the queue alive until
    // then.
    if (schedule) on_main_thread([self = shared_from_this()] { self->drain(); });
    return {};
  }

  // Main thread, when the window goes.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    view_ = nullptr;
  }

 private:
  // Taking the queue and clearing scheduled_ under one lock means that an event is either in this
  // batch or schedules the next drain. The scripts run without the lock, so emit is not held up by
  // WebKit. The view cannot be closed halfway through, as close runs on this thread too.
  void drain() {
    std::deque<std::string> batch;
    WebKitWebView* view;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
      scheduled_ = false;
      view = view_;
    }
    if (!view) return;
    // Scripts that the embedder runs reach the page in the order they are issued.
    for (const auto& script : batch) {
      webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }

  std::mutex mutex_;
  std::deque<std::string> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
  WebKitWebView* view_;
};

// WebKit deserializes the page's messages (and the results of scripts it runs for us) into one
// shared script context, which it releases after some seconds without use and makes anew on the
// next. A reply must be built in the context that is shared at the moment it is given: a value
// of a released context, or of a context of our own, is serialized in the shared one and
// corrupts the script engine's heap, and so does keeping an old context alive past its release
// (its virtual machine then ends beside the new one). So the bridge keeps only a weak reference
// to the shared context of the latest message; when that context is gone, a script run in the
// page brings up the new one, and the answer is built there.
class AnswerContexts {
 public:
  AnswerContexts() { g_weak_ref_init(&shared_, nullptr); }
  ~AnswerContexts() { g_weak_ref_clear(&shared_); }
  // GLib registers the address of the weak reference, so the object must not be copied.
  AnswerContexts(const AnswerContexts&) = delete;
  AnswerContexts& operator=(const AnswerContexts&) = delete;

  // Main thread, for every value WebKit hands over.
  void saw(JSCValue* value) { g_weak_ref_set(&shared_, jsc_value_get_context(value)); }

  // Main thread: runs `use` with the context shared now, at once or once a script round trip
  // through the page has made one; with none when the page cannot run it (the window is gone).
  // `use` must not keep the context.
  template <class F>
  void with_shared(WebKitWebView* view, F use) {
    // g_weak_ref_get returns a strong reference or null. The pointer holds it for the length of
    // use and then lets go, so the context is not kept past its release.
    if (glib::ObjectPtr<JSCContext> context(static_cast<JSCContext*>(g_weak_ref_get(&shared_))); context) {
      use(context.get());
      return;
    }
    // Carries the continuation over the asynchronous script call. self is a bare pointer, so use
    // has to keep the AnswerContexts alive; the closure from reply_to_page does so through its
    // PendingCall.
    struct Trip {
      AnswerContexts* self;
      F use;
    };
    // The script's own result does not matter. Handing it over makes WebKit set up the shared
    // context, which the callback records before it passes it on.
    webkit_web_view_evaluate_javascript(
        view, "null", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Trip> trip(static_cast<Trip*>(data));
          glib::GErrorPtr error;
          glib::ObjectPtr<JSCValue> value(
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
          if (!value) {
            trip->use(nullptr);
            return;
          }
          trip->self->saw(value.get());
          trip->use(jsc_value_get_context(value.get()));
        },
        new Trip{this, std::move(use)});
  }

 private:
  GWeakRef shared_;
};

using ScriptReplyPtr = glib::Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// One page call waiting for its answer; released on the main thread once answered (the reply
// first, then the view).
struct PendingCall {
  // Members are destroyed in reverse order, so the tracker outlasts the reply and the view.
  std::shared_ptr<AnswerContexts> contexts;
  glib::ObjectRef<WebKitWebView> view;
  ScriptReplyPtr reply;
};

// Wraps WebKit's reply object so that a command can answer from any thread. It takes its own
// references to the reply and the view, because the signal handler returns before a task has
// finished.
Reply reply_to_page(WebKitWebView* view, std::shared_ptr<AnswerContexts> contexts,
                    WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingCall>(
      PendingCall{std::move(contexts), glib::ObjectRef<WebKitWebView>::share(view),
                  ScriptReplyPtr(webkit_script_message_reply_ref(reply))});
  return Reply([pending](CommandResult result) {
    on_main_thread([pending, result = std::move(result)]() mutable {
      // An error is plain text and needs no script context, so it goes straight back. A value has
      // to be built in the shared context and takes the way through with_shared.
      if (!result) {
        webkit_script_message_reply_return_error_message(pending->reply.get(), result.error().c_str());
        return;
      }
      pending->contexts->with_shared(
          pending->view.get(), [pending, text = json::to_string(*result)](JSCContext* context) {
            if (!context) {
              webkit_script_message_reply_return_error_message(pending->reply.get(), "the page is gone");
              return;
            }
            glib::ObjectPtr<JSCValue> value(jsc_value_new_from_json(context, text.c_str()));
            webkit_script_message_reply_return_value(pending->reply.get(), value.get());
          });
    });
  });
}

// State shared by the signal handlers, which get its address as user data. It lives on the stack
// of run_shell, so it is valid while the main loop runs there.
struct Window {
  const ShellOptions* options;
  WebKitWebView* view = nullptr;
  std::shared_ptr<PageEvents> events;
  std::shared_ptr<AnswerContexts> contexts = std::make_shared<AnswerContexts>();
};

// Compares the origin alone and ignores the path. A URI without "://", such as "about:blank", has
// an empty origin and is not the page.
bool is_page_uri(std::string_view uri) { return origin_of(uri) == kPageOrigin; }

// Receives one call {cmd, args} from the page. The Reply is made before the checks, so refusals
// travel the same way as results. TRUE tells WebKit that the message is handled, although the
// answer may come later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Must come first: the context of this message is the one the answer will most likely be built
  // in.
  window->contexts->saw(value);
  Reply answer = reply_to_page(window->view, window->contexts, reply);
  const char* uri = webkit_web_view_get_uri(window->view);
  std::string origin = origin_of(uri ? uri : "");
  // The commands carry no permission check of their own: no other document may reach them.
  if (origin != kPageOrigin) {
    LUMORA_WARN(kShellTarget, "command refused: not from the application's page", {"origin", origin});
    answer(lumora::unexpected(std::string("commands are accepted only from the application's own page")));
    return TRUE;
  }
  glib::GCharPtr text(jsc_value_to_json(value, 0));
  // A value with no JSON form comes back as null and is read as "null", which then fails the check
  // for an object.
  auto message = json::parse(text ? std::string_view(text.get()) : std::string_view("null"));
  const json::Object* call = message ? message->as_object() : nullptr;
  const json::Value* cmd = call ? call->find("cmd") : nullptr;
  if (!cmd || !cmd->as_string()) {
    answer(lumora::unexpected(std::string("invalid call: expected an object {cmd, args}")));
    return TRUE;
  }
  // Points into the parsed message, which dies when this function returns; dispatch copies the
  // arguments before it starts a task.
  const json::Value* args = call->find("args");
  static const json::Value kNoArgs;
  window->options->router->dispatch(
      *cmd->as_string(), args ? *args : kNoArgs,
      CallContext{window->events, std::string(window->options->window.label), origin}, answer);
  return TRUE;
}

// Answers a request for the page's scheme from PageServer. The user data is the server registered
// in make_context, which must outlive the web context.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* page = static_cast<const PageServer*>(data);
  Response r = page->serve(webkit_uri_scheme_request_get_uri(request));
  // The body moves to the heap and belongs to the GBytes, whose free function deletes it. WebKit
  // can thus go on reading after this function returns, without a copy being made.
  auto* body = new std::vector<std::uint8_t>(std::move(r.body));
  glib::BytesPtr bytes(
      g_bytes_new_with_free_func(body->data(), body->size(), glib::destroy<std::vector<std::uint8_t>>, body));
  glib::ObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  glib::ObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status),
                                        r.status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The content type is also put among the headers, since the set given to the response below is a
  // separate one.
  soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  for (const auto& [name, value] : r.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Keeps the view on the application's page. Navigation to another origin is ignored, and so is a
// request for a new window, even for a URI of the page itself. FALSE leaves the decision to
// WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // Has to be first: a response decision is of another type, and the cast below holds only for
  // navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_page_uri(uri ? uri : "")) {
    LUMORA_WARN(kShellTarget, "navigation refused", {"uri", uri ? uri : ""},
                {"new_window", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Null tells WebKit that no view is made for a window the page asks for.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Whatever the kind, the request is denied. TRUE keeps the default handler from deciding it again.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  LUMORA_INFO(kShellTarget, "permission request denied", {"kind", G_OBJECT_TYPE_NAME(request)});
  webkit_permission_request_deny(request);
  return TRUE;
}

glib::ObjectPtr<GdkPixbuf> icon_pixbuf() {
  const auto& icon = default_icon();
  // The pixbuf does not copy the pixels, which is fine because the icon has static storage; no
  // free function is needed. A row is kIconSize * 4 bytes long, without padding.
  return glib::ObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_data(
      icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4, nullptr, nullptr));
}

// Builds the web context with its storage directories and page scheme. A directory that is not set
// is passed as null, which leaves the choice to WebKit.
glib::ObjectPtr<WebKitWebContext> make_context(const ShellOptions& options) {
  std::string data = options.data_dir ? options.data_dir->string() : std::string();
  std::string cache = options.cache_dir ? options.cache_dir->string() : std::string();
  glib::ObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data.empty() ? nullptr : data.c_str(), "base-cache-directory",
      cache.empty() ? nullptr : cache.c_str(), nullptr));
  glib::ObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager.get()));
  const std::string scheme(kPageScheme);
  // The cast only fits the server through gpointer; on_scheme_request turns it back into a const
  // pointer.
  webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), on_scheme_request,
                                         const_cast<PageServer*>(options.page), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  // WebKit treats a custom scheme as an insecure origin unless told otherwise, which would
  // withhold features reserved for secure contexts. The next call allows cross-origin requests to
  // the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

}  // namespace

// For event "a" and payload 1 the text is window.dispatchEvent(new CustomEvent("a",{detail:1}));.
// Name and payload are both written as JSON, so quotes in them cannot end the literal early.
std::string event_script(std::string_view event, const json::Value& payload) {
  std::string script = "window.dispatchEvent(new CustomEvent(";
  json::write_string(script, event);
  script += ",{detail:";
  json::write(script, payload);
  script += "}));";
  return script;
}

// Gives nullopt when no base directory is found; make_context then leaves the location to WebKit.
std::optional<fs::path> webview_data_dir() {
  auto base = xdg_base_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / std::string(kIdentifier) / "webview";
}

std::optional<fs::path> webview_cache_dir() {
  auto base = xdg_base_dir("XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  return *base / std::string(kIdentifier) / "webview";
}

// Shows the window and returns when it is closed; the only error is a display that cannot be
// opened. Must run on the thread that is to be the GTK main thread. The options are kept by
// pointer, and so must last for the whole call.
Result<> run_shell(const ShellOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    return fail("cannot open the display {}", display ? display : "");
  }
  const WindowSpec& spec = options.window;
  Window state{&options};

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(spec.title);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  GdkGeometry geometry{};
  geometry.min_width = spec.min_width;
  geometry.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
  {
    glib::ObjectPtr<GdkPixbuf> icon = icon_pixbuf();
    gtk_window_set_default_icon(icon.get());
    gtk_window_set_icon(GTK_WINDOW(window), icon.get());
  }

  glib::ObjectPtr<WebKitWebContext> context = make_context(options);
  glib::ObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const std::string handler(kBridgeHandler);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // The signal detail after "::" must be the registered name.
  g_signal_connect(content.get(), ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), &state);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), handler.c_str(),
                                                                         nullptr);

  // Both objects can be set only while the view is constructed, hence g_object_new with
  // properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", content.get(), nullptr));
  // The view holds its own references, so dropping these lets both objects end with it.
  content.reset();
  context.reset();
  state.view = view;
  // The message handler reads view and events from the state, so both are set before the page is
  // loaded.
  state.events = std::make_shared<PageEvents>(view);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, options.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Closing the event queue first makes later emits fail instead of reaching for a view that is
  // gone; then the main loop is told to end.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Window*>(data)->events->close();
                     gtk_main_quit();
                   }),
                   &state);
  const std::string start = std::string(kPageOrigin) + "/" + std::string(spec.content);
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));

  gtk_main();
  return {};
}

}  // namespace lumora::desktop
