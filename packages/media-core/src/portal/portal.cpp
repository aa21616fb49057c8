/*
 * Negotiates a screen capture with the desktop portal over D-Bus and returns a PipeWire node, its
 * size, a restore token and, if obtained, a descriptor. A Negotiation runs on one long-lived
 * portal thread as a chain of callbacks: version read, CreateSession, SelectSources, Start,
 * OpenPipeWireRemote. The middle three go through request(), which waits for a Response signal
 * besides the call's reply. Its state needs no lock because that thread alone touches it, and each
 * path ends in finish(), which reports one result. negotiate() is the blocking form of
 * negotiate_async().
 */
#include "lumora/media/portal.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lumora/core/debug_text.hpp"
#include "lumora/core/log.hpp"
#include "lumora/core/random.hpp"
#include "lumora/media/gst.hpp"

namespace lumora::media::portal {

Cancellation::Cancellation() : cancellable_(ObjectRef<GCancellable>::adopt(g_cancellable_new())) {}
// May be called from any thread; it wakes the source that watch() attaches to the portal thread's
// context, and that source ends the negotiation there.
void Cancellation::cancel() const { g_cancellable_cancel(cancellable_.get()); }
bool Cancellation::cancelled() const { return g_cancellable_is_cancelled(cancellable_.get()); }

namespace {

constexpr const char* kPortalTarget = "lumora_media_core::portal";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kCancelled = "portal negotiation cancelled";

// Values of the ScreenCast options "types", "cursor_mode" and "persist_mode" as sent by
// select_sources().
constexpr std::uint32_t kSourceMonitor = 1;
constexpr std::uint32_t kSourceWindow = 2;
constexpr std::uint32_t kCursorHidden = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
constexpr std::uint32_t kPersistUntilRevoked = 2;

using ConnectionPtr = ObjectPtr<GDBusConnection>;

// The D-Bus client's own description of a failure; remote errors read "error.Name: message".
std::string describe(const GError* error) {
  if (g_dbus_error_is_remote_error(error)) {
    GCharPtr name(g_dbus_error_get_remote_error(error));
    // Stripping edits the message in place, so it is done on a copy and the caller's error stays
    // as it was.
    GErrorPtr copy(g_error_copy(error));
    g_dbus_error_strip_remote_error(copy.get());
    return fmt::format("{}: {}", name.get(), copy->message);
  }
  return error->message;
}

// A failure of the version read that means there is no screen-cast portal to talk to: the bus is
// gone, nobody owns (or can be started for) the portal's name, or the portal lacks the interface.
bool screencast_missing(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) return true;
  if (g_dbus_error_is_remote_error(error)) {
    GCharPtr name(g_dbus_error_get_remote_error(error));
    for (const char* missing :
         {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
          "org.freedesktop.DBus.Error.UnknownInterface", "org.freedesktop.DBus.Error.UnknownObject"}) {
      if (std::strcmp(name.get(), missing) == 0) return true;
    }
  }
  // Last resort for errors with another name: a message that mentions the ScreenCast interface is
  // taken to mean that the interface is absent.
  return std::strstr(error->message, kScreenCast) != nullptr;
}

// Callers handle code 0, which means success, before they come here.
std::string response_text(std::uint32_t code) {
  switch (code) {
    case 1:
      return "request cancelled by the user (response 1)";
    case 2:
      return "request ended by the portal (response 2)";
    default:
      return fmt::format("unexpected response code {}", code);
  }
}

// A constant prefix and ten random letters or digits: the portal accepts only [A-Za-z0-9_].
std::string handle_token() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string token = "lumora_";
  // sizeof counts the terminating NUL, so one is subtracted: 62 characters, with indexes 0 to 61.
  for (int i = 0; i < 10; ++i) token += kAlphabet[secure_random_below(sizeof kAlphabet - 1)];
  return token;
}

// Every request's options begin with its handle token.
void request_options(GVariantBuilder& options, const std::string& token) {
  // The builder is left open for the caller to add more entries. Passing its address to
  // g_variant_new with an "a{sv}" format ends and consumes it, so no separate end or clear
  // follows.
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
}

// The portal thread: a GMainContext iterated for the life of the process and the one session-bus
// connection. Everything except `post` runs on that thread.
class PortalThread {
 public:
  static PortalThread& instance() {
    // Never destroyed: the thread keeps serving until the process exits.
    static PortalThread* thread = new PortalThread();
    return *thread;
  }

  // Queues the task for the portal thread, or runs it at once when already called there. The heap
  // copy of the function is released by the destroy notify after the run.
  void post(std::function<void()> task) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), destroy<std::function<void()>>);
  }

  GMainContext* context() const { return context_; }

  // Opens the connection on first use, and again only when the bus has closed the old one.
  Result<GDBusConnection*> connection(GCancellable* cancellable) {
    // The pointer returned is borrowed from connection_. A negotiation takes its own reference, so
    // replacing a closed connection here does not pull the old one from under a negotiation that
    // still uses it.
    if (connection_ && !g_dbus_connection_is_closed(connection_.get())) return connection_.get();
    connection_.reset();
    GErrorPtr error;
    // Both the address lookup and the connect block the portal thread, so other negotiations wait
    // meanwhile; the cancellable can interrupt them.
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, error.out()));
    if (!address) return fail(Error(describe(error.get())));
    // A private connection rather than the shared g_bus_get one: ours must not exit the process
    // when the bus goes away, and its signals must come to this thread's context.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, error.out());
    if (!connection) return fail(Error(describe(error.get())));
    connection_.reset(connection);
    return connection;
  }

 private:
  PortalThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::thread([this] {
      // GDBus delivers signals and call results to the context that is thread-default when the
      // subscription or call is made. Without this push they would go to the global default
      // context instead of this loop.
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
    }).detach();
  }

  GMainContext* context_;
  GMainLoop* loop_;
  ConnectionPtr connection_;
};

// Body of a Response signal: the portal's result code and its dictionary of results.
struct Response {
  std::uint32_t code = 0;
  VariantPtr results;
};

// The one request-style call a negotiation waits for at a time.
struct ActiveRequest {
  // Compared with the serial in a callback to tell this request from earlier ones.
  unsigned serial = 0;
  // Derived from the handle token until the call's reply names the object the portal made.
  std::string path;
  // Set once the call's reply has fixed the path; from then on Responses on other paths are not
  // stored.
  bool replied = false;
  guint subscription = 0;
  // Responses on other paths that came before the reply; one may be for the path it names.
  std::vector<std::pair<std::string, VariantPtr>> early;
  std::function<void(Result<Response>)> handler;
};

// One run of the portal dialogue. The callbacks it registers hold shared pointers to it, so it
// lives as long as one of them is outstanding, and finish() has to remove the long-lived ones to
// let it go.
class Negotiation : public std::enable_shared_from_this<Negotiation> {
 public:
  Negotiation(bool window, bool show_cursor, std::optional<std::string> restore_token, Cancellation cancel,
              Completion done)
      : window_(window),
        show_cursor_(show_cursor),
        restore_token_(std::move(restore_token)),
        cancel_(std::move(cancel)),
        done_(std::move(done)) {}

  // On the portal thread.
  void start() {
    // Cancellation is checked before and after connecting because connecting blocks: a cancel in
    // between must be reported as such and not as an unavailable portal.
    if (cancel_.cancelled()) return finish(fail(kCancelled));
    auto connection = PortalThread::instance().connection(cancel_.get());
    if (cancel_.cancelled()) return finish(fail(kCancelled));
    if (!connection) return finish(fail("xdg-desktop-portal ScreenCast недоступен: {}", connection.error()));
    connection_.reset(G_DBUS_CONNECTION(g_object_ref(*connection)));

    // A unique name such as ":1.42" loses its colon and has its dot replaced, giving "1_42".
    // Request paths then start with "/org/freedesktop/portal/desktop/request/1_42/", which is how
    // the portal itself forms them from the sender and token.
    std::string sender = g_dbus_connection_get_unique_name(connection_.get()) + 1;
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    request_prefix_ = fmt::format("{}/request/{}/", kPortalPath, sender);
    session_prefix_ = fmt::format("{}/session/{}/", kPortalPath, sender);
    // The watchers go in before the first call, so a cancel during any later step is noticed.
    watch();
    read_version();
  }

 private:
  using Handler = std::function<void(Result<Response>)>;

  // What a C callback carries: the negotiation kept alive, and which request it belongs to so that
  // a late answer to an earlier request is recognised and dropped.
  struct Callback {
    std::shared_ptr<Negotiation> self;
    unsigned serial = 0;
  };
  // Copies serial_ as it is now, so a request must raise the serial before it creates its
  // callbacks. The C side owns the returned object and frees it through a destroy notify or a
  // unique_ptr in the callback.
  Callback* callback() { return new Callback{shared_from_this(), serial_}; }

  // Ends a wait the portal can no longer answer: the bus connection closed, or the portal left.
  void watch() {
    closed_handler_ = g_signal_connect_data(
        connection_.get(), "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
          static_cast<Callback*>(data)->self->lost("the session bus connection closed");
        }),
        callback(), destroy_closure_data<Callback>, GConnectFlags{});
    // The match on the first argument limits this to the portal's own name. An empty new owner
    // means that nobody holds the name any longer.
    owner_subscription_ = g_dbus_connection_signal_subscribe(
        connection_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kPortalName, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer data) {
          const gchar* new_owner = "";
          if (g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)")))
            g_variant_get(params, "(&s&s&s)", nullptr, nullptr, &new_owner);
          if (*new_owner == '\0')
            static_cast<Callback*>(data)->self->lost(fmt::format("{} left the session bus", kPortalName));
        },
        callback(), destroy<Callback>);
    // Cancelling from another thread makes this source ready, and its callback runs on the portal
    // thread, where the state may be changed.
    cancel_source_.reset(g_cancellable_source_new(cancel_.get()));
    g_source_set_callback(cancel_source_.get(), G_SOURCE_FUNC(+[](GCancellable*, gpointer data) -> gboolean {
                            static_cast<Callback*>(data)->self->cancelled();
                            return G_SOURCE_REMOVE;
                          }),
                          callback(), destroy<Callback>);
    g_source_attach(cancel_source_.get(), PortalThread::instance().context());
  }

  void lost(const std::string& why) {
    // Acts only while a Response is awaited, since that wait has no time-out of its own. The plain
    // calls, version read and OpenPipeWireRemote, report a lost peer through their own error.
    if (request_ && !finished_) complete_request(fail(Error(why)));
  }

  void cancelled() {
    if (finished_) return;
    if (request_) {
      // Dismisses the portal's dialog of a request that nobody waits for any more; no reply wanted.
      g_dbus_connection_call(connection_.get(), kPortalName, request_->path.c_str(), kRequest, "Close",
                             nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    // The Close call above does not hold this up: the result is reported without waiting for the
    // portal to react.
    finish(fail(kCancelled));
  }

  // Step 1: only whether the portal is there at all matters, not the version it reports.
  void read_version() {
    g_dbus_connection_call(
        connection_.get(), kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kScreenCast, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
        cancel_.get(),
        [](GObject* source, GAsyncResult* res, gpointer data) {
          // Takes the callback back from the C side, so it is freed however this lambda ends. The
          // same pattern is used for the other call replies.
          std::unique_ptr<Callback> cb(static_cast<Callback*>(data));
          GErrorPtr error;
          const VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error.out()));
          cb->self->version_read(error.get());
        },
        callback());
  }

  void version_read(const GError* error) {
    if (finished_) return;
    if (cancel_.cancelled()) return finish(fail(kCancelled));
    // Other errors, such as a missing version property, do not stop the negotiation; CreateSession
    // will show whether the portal works.
    if (error && screencast_missing(error))
      return finish(fail("xdg-desktop-portal ScreenCast недоступен: {}", describe(error)));
    create_session();
  }

  void create_session() {
    std::string session_token = handle_token();
    // A provisional path built from the token, kept if the portal's answer names no usable one.
    session_path_ = session_prefix_ + session_token;
    std::string token = handle_token();
    GVariantBuilder options;
    request_options(options, token);
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token.c_str()));
    request("CreateSession", g_variant_new("(a{sv})", &options), token, [this](Result<Response> r) {
      if (!r) return finish(fail("portal create_session: {}", r.error()));
      if (r->code != 0) return finish(fail("portal create_session: {}", response_text(r->code)));
      // The later calls name the session the portal says it made; it is the derived path on every
      // portal that follows the session_handle_token convention.
      const gchar* handle = nullptr;
      // The handle is accepted as a string or as an object path type. It must also be a valid
      // path, because g_variant_new with "o" in the later calls demands one.
      if ((g_variant_lookup(r->results.get(), "session_handle", "&s", &handle) ||
           g_variant_lookup(r->results.get(), "session_handle", "&o", &handle)) &&
          g_variant_is_object_path(handle)) {
        session_path_ = handle;
      }
      select_sources();
    });
  }

  // States what may be picked: one monitor or one window, with or without the cursor drawn in. It
  // shows no result to the caller; success leads on to start_cast().
  void select_sources() {
    std::string token = handle_token();
    GVariantBuilder options;
    request_options(options, token);
    g_variant_builder_add(&options, "{sv}", "types",
                          g_variant_new_uint32(window_ ? kSourceWindow : kSourceMonitor));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "cursor_mode",
                          g_variant_new_uint32(show_cursor_ ? kCursorEmbedded : kCursorHidden));
    // A token from an earlier session lets the portal restore that choice; without one the option
    // is left out altogether.
    if (restore_token_)
      g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restore_token_->c_str()));
    // Asks for a lasting permission, which is what lets Start return a new restore token.
    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    request("SelectSources", g_variant_new("(oa{sv})", session_path_.c_str(), &options), token,
            [this](Result<Response> r) {
              if (!r) return finish(fail("portal select_sources: {}", r.error()));
              if (r->code != 0)
                return finish(fail("portal select_sources отклонён: {}", response_text(r->code)));
              start_cast();
            });
  }

  void start_cast() {
    std::string token = handle_token();
    GVariantBuilder options;
    request_options(options, token);
    // The portal normally shows its picker during this request, so the wait can last as long as
    // the user takes.
    request("Start", g_variant_new("(osa{sv})", session_path_.c_str(), "", &options), token,
            [this](Result<Response> r) {
              if (!r) return finish(fail("portal start: {}", r.error()));
              if (r->code != 0)
                return finish(fail("пользователь отменил выбор источника: {}", response_text(r->code)));
              started(r->results.get());
            });
  }

  void started(GVariant* results) {
    // A missing entry passes the type check below and is reported as no streams; an entry of
    // another type is refused first, because unpacking it with the wrong format would be a GLib
    // error.
    VariantPtr streams(g_variant_lookup_value(results, "streams", nullptr));
    if (streams && !g_variant_is_of_type(streams.get(), G_VARIANT_TYPE("a(ua{sv})"))) {
      return finish(
          fail("portal start: streams of unexpected type {}", g_variant_get_type_string(streams.get())));
    }
    if (!streams || g_variant_n_children(streams.get()) == 0)
      return finish(fail("портал не вернул ни одного потока"));
    VariantPtr properties;
    // Takes just the first stream, as "multiple" was set to false. The "@" format hands over a new
    // reference to the properties, which VariantPtr then owns.
    g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node_id_, properties.out());
    gint32 width = 0;
    gint32 height = 0;
    // Without a size both sides stay unset, and the capture is still delivered.
    if (g_variant_lookup(properties.get(), "size", "(ii)", &width, &height)) size_ = {width, height};
    GCharPtr token;
    // Saved for the final result. A restore token can be used once, so the caller should keep this
    // one in place of the one it passed in.
    if (g_variant_lookup(results, "restore_token", "s", token.out())) new_restore_token_ = token.get();
    open_remote();
  }

  // This method answers directly in its reply, with no Request object. So it has no handle token,
  // does not go through request(), and its callback is guarded by finished_ rather than by the
  // serial.
  void open_remote() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_dbus_connection_call_with_unix_fd_list(
        connection_.get(), kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session_path_.c_str(), &options), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, cancel_.get(),
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Callback> cb(static_cast<Callback*>(data));
          ObjectPtr<GUnixFDList> fds;
          GErrorPtr error;
          const VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_finish(
              G_DBUS_CONNECTION(source), fds.out(), res, error.out()));
          cb->self->remote_opened(reply.get(), fds.get(), error.get());
        },
        callback());
  }

  // A failure here is not fatal: without a descriptor pipewiresrc connects to the default daemon.
  void remote_opened(GVariant* reply, GUnixFDList* fds, const GError* error) {
    if (finished_) return;
    if (cancel_.cancelled()) return finish(fail(kCancelled));
    OwnedFd remote;
    std::string failure;
    if (error) {
      failure = describe(error);
    } else {
      gint32 index = -1;
      // The "h" value is a position in the attached descriptor list, not a descriptor number,
      // hence the range check before use.
      g_variant_get(reply, "(h)", &index);
      if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) {
        gint count = 0;
        // Stealing moves ownership of all the descriptors here, and each is wrapped at once. With
        // index 1 of three, the second moves into remote and the other two end with their loop
        // pass.
        const GMallocPtr<gint> all(g_unix_fd_list_steal_fds(fds, &count));
        for (gint i = 0; i < count; ++i) {
          OwnedFd fd(all.get()[i]);
          if (i == index) remote = std::move(fd);
        }
      } else {
        failure = "the reply carries no descriptor";
      }
    }
    if (!remote)
      LUMORA_WARN(kPortalTarget, "OpenPipeWireRemote не удался; pipewiresrc подключится сам",
                  {"error", failure});

    std::vector<log::Field> fields{{"node_id", node_id_}};
    if (size_.first) fields.emplace_back("width", *size_.first);
    if (size_.second) fields.emplace_back("height", *size_.second);
    if (log::enabled(log::Level::info, kPortalTarget))
      log::write(log::Level::info, kPortalTarget, "portal screencast stream", std::move(fields));

    PortalCapture capture{
        .source = CaptureSource::PipeWire{.node_id = node_id_, .fd = remote ? remote.get() : -1},
        .size = size_,
        .restore_token = std::move(new_restore_token_),
        .session = SessionHandle{session_path_},
        .remote_fd = std::move(remote),
    };
    // Moves the capture, descriptor included, into the result given to the completion.
    finish(std::move(capture));
  }

  // One request-style call: the Response is awaited, with no time-out, on the path derived from the
  // token, or on the one the reply names when an older portal made another.
  void request(const char* method, GVariant* params, const std::string& token, Handler handler) {
    // Raised before callback() is used below, so both callbacks carry the new number. In a full
    // run CreateSession is 1, SelectSources 2 and Start 3; a late answer marked 1 is ignored once
    // SelectSources is active.
    ++serial_;
    request_.emplace();
    request_->serial = serial_;
    // The expected path, for instance the request prefix followed by the token; request_replied()
    // corrects it if the portal used another.
    request_->path = request_prefix_ + token;
    request_->handler = std::move(handler);
    // Subscribed before the call goes out so an early Response cannot be missed; on any path,
    // because the path is known for certain only once the reply is in.
    request_->subscription = g_dbus_connection_signal_subscribe(
        connection_.get(), kPortalName, kRequest, "Response", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
           gpointer data) {
          auto* cb = static_cast<Callback*>(data);
          cb->self->response_signal(cb->serial, path, params);
        },
        callback(), destroy<Callback>);
    // The -1 is the default D-Bus time-out for the immediate reply alone. The user's decision
    // arrives later as a Response signal and is not bound by it.
    g_dbus_connection_call(
        connection_.get(), kPortalName, kPortalPath, kScreenCast, method, params, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancel_.get(),
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Callback> cb(static_cast<Callback*>(data));
          GErrorPtr error;
          const VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error.out()));
          cb->self->request_replied(cb->serial, reply.get(), error.get());
        },
        callback());
  }

  // Guards access to request_ in the reply and signal callbacks: false after finish(), between
  // requests, and for a callback of an earlier request.
  bool current(unsigned serial) const { return !finished_ && request_ && request_->serial == serial; }

  void request_replied(unsigned serial, GVariant* reply, const GError* error) {
    // A Response on the expected path may arrive before this reply and complete the request. The
    // reply then finds no request, or one with a newer serial, and is dropped.
    if (!current(serial)) return;
    if (cancel_.cancelled()) return finish(fail(kCancelled));
    if (error) return complete_request(fail(Error(describe(error))));
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    request_->replied = true;
    // With the expected path confirmed, stored Responses belong to others. With a different path,
    // the awaited Response may be among those stored, so they are searched once.
    if (request_->path != path) {
      request_->path = path;
      for (auto& [early_path, params] : request_->early) {
        if (early_path == path) {
          // Moved out first because deliver() ends the request and so destroys the list that holds
          // this entry. Returning at once also keeps the loop off the destroyed list.
          VariantPtr response = std::move(params);
          return deliver(response.get());
        }
      }
    }
    request_->early.clear();
  }

  void response_signal(unsigned serial, const gchar* path, GVariant* params) {
    if (!current(serial)) return;
    // A match counts even before the reply has come, since the path contains this request's random
    // token.
    if (request_->path == path) return deliver(params);
    // Bounded: a portal that floods us with foreign Responses must not grow this without end.
    if (!request_->replied && request_->early.size() < 16)
      request_->early.emplace_back(path, VariantPtr(g_variant_ref(params)));
  }

  void deliver(GVariant* params) {
    // The type is checked before unpacking, since g_variant_get requires a matching format.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})")))
      return complete_request(fail("malformed Response of type {}", g_variant_get_type_string(params)));
    guint32 code = 0;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &code, &results);
    // "@a{sv}" yielded a new reference to the results, which the VariantPtr takes over.
    complete_request(Response{code, VariantPtr(results)});
  }

  void complete_request(Result<Response> outcome) {
    // The order matters. The handler is moved out because end_request() destroys the object
    // holding it, and the request is cleared before the handler runs because the handler may start
    // the next request in the same slot.
    Handler handler = std::move(request_->handler);
    end_request();
    handler(std::move(outcome));
  }

  void end_request() {
    // Also releases the subscription's callback, and with it one shared pointer to this
    // negotiation.
    g_dbus_connection_signal_unsubscribe(connection_.get(), request_->subscription);
    request_.reset();
  }

  void finish(Result<PortalCapture> result) {
    // Several events can end a negotiation, such as a cancel right after a failure; the first wins
    // and the rest do nothing, so the completion is called once.
    if (finished_) return;
    finished_ = true;
    // Ends a request that is still open without calling its handler, which would otherwise come
    // back here or go on to the next step.
    if (request_) end_request();
    // The connection is kept by the portal thread for later negotiations, so handlers left on it
    // would hold this object alive. Each is removed only if it was installed, as start() can fail
    // before watch().
    if (connection_) {
      if (closed_handler_) g_signal_handler_disconnect(connection_.get(), closed_handler_);
      if (owner_subscription_) g_dbus_connection_signal_unsubscribe(connection_.get(), owner_subscription_);
    }
    if (cancel_source_) g_source_destroy(cancel_source_.get());
    // Moved into a local so that whatever the completion captured is released on return, even if
    // callbacks still hold this object.
    Completion done = std::move(done_);
    done(std::move(result));
  }

  // Inputs of the negotiation, fixed at construction apart from the completion, which finish()
  // moves away.
  const bool window_;
  const bool show_cursor_;
  const std::optional<std::string> restore_token_;
  Cancellation cancel_;
  Completion done_;

  ConnectionPtr connection_;
  std::string request_prefix_;
  std::string session_prefix_;
  std::string session_path_;
  // Zero means not installed, which finish() relies on; GLib does not hand out zero as a handler
  // or subscription id.
  gulong closed_handler_ = 0;
  guint owner_subscription_ = 0;
  SourcePtr cancel_source_;
  unsigned serial_ = 0;
  std::optional<ActiveRequest> request_;
  bool finished_ = false;

  // Filled in by started() and read by remote_opened() when it builds the capture.
  std::uint32_t node_id_ = 0;
  std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> size_;
  std::optional<std::string> new_restore_token_;
};

// "640x360"; a side the portal did not report is "?", and neither at all is `none`.
std::string size_text(const std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>& size) {
  if (!size.first && !size.second) return std::string(debug::kNone);
  const auto side = [](const std::optional<std::int32_t>& v) {
    return v ? std::to_string(*v) : std::string("?");
  };
  // A width of 640 with no height gives "640x?".
  return side(size.first) + "x" + side(size.second);
}

}  // namespace

// Writes the source and size; the restore token, session and owned descriptor are not added as
// fields.
std::string PortalCapture::debug() const {
  return debug::Record("PortalCapture")
      .field("source", source.debug())
      .field("size", size_text(size))
      .more()
      .str();
}

void negotiate_async(bool window, bool show_cursor, std::optional<std::string> restore_token,
                     Cancellation cancel, Completion done) {
  auto negotiation = std::make_shared<Negotiation>(window, show_cursor, std::move(restore_token),
                                                   std::move(cancel), std::move(done));
  // The lambda's shared pointer keeps the negotiation alive until start() has registered callbacks
  // or finished. The completion runs on the portal thread, so one that blocks there holds up every
  // other negotiation.
  PortalThread::instance().post([negotiation] { negotiation->start(); });
}

Result<PortalCapture> negotiate(bool window, bool show_cursor, std::optional<std::string> restore_token,
                                const Cancellation& cancel) {
  // std::promise cannot be copied, so the completion shares it through a pointer, which also keeps
  // it valid until set_value() has returned.
  auto promise = std::make_shared<std::promise<Result<PortalCapture>>>();
  auto result = promise->get_future();
  negotiate_async(window, show_cursor, std::move(restore_token), cancel,
                  [promise](Result<PortalCapture> r) { promise->set_value(std::move(r)); });
  // Blocks until finish() runs on the portal thread. It must not be called from that thread, for
  // instance inside a completion, because the wait would stop the loop that has to produce the
  // result.
  return result.get();
}

}  // namespace lumora::media::portal
