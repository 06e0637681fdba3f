// SendLinux against a notification service of our own on a private session bus.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "notify/notifier.hpp"

// Passed to posix_spawnp so the dbus-daemon child inherits the test's environment.
extern char** environ;

namespace vyn::notify {
namespace {

// Introspection data for the one interface the fake serves; Serve registers its first interface,
// and HandleCall unpacks Notify's arguments in the order declared here.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Owned copies of the strings from one Notify call, so they stay valid after the D-Bus message
// that carried them is released.
struct Received {
  std::string app, summary, body;
};

// A private dbus-daemon and a notification service on it, run by a main loop on its own thread.
class FakeDesktop {
 public:
  // On any setup failure (pipe, spawn, no address, Serve error), the constructor returns early
  // with serving_ still false, so callers must check Ready() before use.
  explicit FakeDesktop(bool markup = true) : markup_(markup) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // Silences the daemon's stderr; its stdout goes into the pipe, where --print-address=1 writes
    // the bus address.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    int rc = posix_spawnp(&daemon_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      // Keeps the destructor from signalling a process that was never started.
      daemon_ = -1;
      return;
    }
    // Reads the address one byte at a time up to the first newline; this blocks until the daemon
    // prints it or closes its stdout.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
    if (address_.empty()) return;

    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    // The lambda captures the constructor's locals by reference, which is safe only because the
    // constructor waits on ready before they go out of scope.
    loop_thread_ = std::thread([&] {
      g_main_context_push_thread_default(ctx_);
      // Serve runs after the push, so the connection it opens and the object it registers dispatch
      // method calls on ctx_ and therefore on this thread.
      serving_ = Serve();
      {
        // Notified under the lock: once the constructor sees ready it returns and cv is gone.
        std::lock_guard lock(mu);
        ready = true;
        cv.notify_all();
      }
      // If Serve failed, the loop never runs and the thread ends at once, so the destructor's join
      // still returns.
      if (serving_) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    std::unique_lock lock(mu);
    // Blocks until Serve has finished, so Ready() gives its final answer as soon as the object
    // exists.
    cv.wait(lock, [&] { return ready; });
  }

  ~FakeDesktop() {
    if (loop_thread_.joinable()) {
      // Quitting through the loop's own context stops it from its own thread; after the join, no
      // HandleCall can still be running when the connection is closed below.
      g_main_context_invoke(ctx_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
      loop_thread_.join();
    }
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (ctx_ != nullptr) g_main_context_unref(ctx_);
    // Stops and reaps the daemon last, after the connection to it is closed.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }

  bool Ready() const { return serving_; }
  const std::string& Address() const { return address_; }
  void SetMarkup(bool on) { markup_ = on; }
  int CapabilityQueries() const { return capabilityQueries_; }
  // Hands over everything received so far and leaves the list empty, under the same lock the loop
  // thread uses to append.
  std::vector<Received> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(received_, {});
  }

 private:
  bool Serve() {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_ == nullptr) return Fail(err);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    if (info == nullptr) return Fail(err);
    // The reserved trailing member of the vtable is zero-filled; only method calls are handled,
    // with no property getter or setter.
    static const GDBusInterfaceVTable vtable = {&FakeDesktop::HandleCall, nullptr, nullptr, {}};
    guint id = g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                                 this, nullptr, &err);
    g_dbus_node_info_unref(info);
    if (id == 0) return Fail(err);
    // Claims the well-known notification name on the private bus so clients looking it up reach
    // this object; the timeout is in milliseconds.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &err);
    if (r == nullptr) return Fail(err);
    g_variant_unref(r);
    return true;
  }
  // Records a non-fatal gtest failure with the GLib message when there is one, frees the error,
  // and returns false so Serve can return its result directly.
  static bool Fail(GError* err) {
    ADD_FAILURE() << (err != nullptr ? err->message : "fake desktop setup failed");
    if (err != nullptr) g_error_free(err);
    return false;
  }

  static void HandleCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<FakeDesktop*>(self_ptr);
    std::string m = method;
    if (m == "GetCapabilities") {
      ++self->capabilityQueries_;
      // Both arrays are null-terminated, as the ^as format requires; markup_ decides whether
      // body-markup is advertised on each query.
      const gchar* with[] = {"body", "body-markup", nullptr};
      const gchar* without[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(^as)", self->markup_.load() ? with : without));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "vyn", "1", "1.2"));
    } else if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      gint32 timeout;
      GVariantIter *actions, *hints;
      // The &s formats borrow pointers into params, so they are copied into std::string before the
      // handler returns.
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      {
        std::lock_guard lock(self->mu_);
        self->received_.push_back(Received{app, summary, body});
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
    } else {
      // Any other method, here CloseNotification, gets an empty reply.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  pid_t daemon_ = -1;
  std::string address_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread loop_thread_;
  // Written on the loop thread before ready is set under the mutex, so the constructor reads it
  // safely after its wait.
  bool serving_ = false;
  // Atomic because the test thread changes it while the loop thread reads it in HandleCall.
  std::atomic<bool> markup_;
  std::atomic<int> capabilityQueries_{0};
  std::mutex mu_;
  std::vector<Received> received_;
};

const std::string kTitle = "[sales] Ana <\"chefe\"> & 'co'";
const std::string kTricky = "$(touch /tmp/x) `id` $env:PATH <b>bold</b> & \"q\"";

// The server's capabilities are asked once per process and kept: a server that stops reading
// markup later still gets escaped texts.
TEST(DesktopNotification, TextsArriveAsDataAndTheServerIsAskedOnce) {
  FakeDesktop desk;
  ASSERT_TRUE(desk.Ready());
  // Points SendLinux at the private bus instead of the real session bus.
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", desk.Address().c_str(), 1), 0);

  ASSERT_TRUE(SendLinux(kTitle, kTricky));
  // Turned off after the first send: the second body must still arrive escaped, which shows the
  // first capability answer was reused.
  desk.SetMarkup(false);
  ASSERT_TRUE(SendLinux(kTitle, kTricky));
  // The nine-byte length keeps the bytes after the embedded NUL, which a C-string constructor
  // would drop.
  ASSERT_TRUE(SendLinux("bad \xff utf8", std::string("nul\0after", 9)));

  auto got = desk.Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].app, "Vyn Desktop");
  EXPECT_EQ(got[0].summary, kTitle);
  // A service that reads markup gets it escaped so the text shows as typed.
  const std::string escaped = "$(touch /tmp/x) `id` $env:PATH &lt;b&gt;bold&lt;/b&gt; &amp; &quot;q&quot;";
  EXPECT_EQ(got[0].body, escaped);
  EXPECT_EQ(got[1].body, escaped);
  // Each invalid byte or NUL arrives as the same replacement sequence, with the rest of the text
  // kept.
  EXPECT_EQ(got[2].summary, "bad \xef\xbf\xbd utf8");
  EXPECT_EQ(got[2].body, "nul\xef\xbf\xbd" "after");
  EXPECT_EQ(desk.CapabilityQueries(), 1);
}

// A server that shows bodies as plain text gets them unchanged. The answer is kept per process,
// so this runs in a fresh one.
TEST(DesktopNotificationDeathTest, PlainTextServerGetsTheTextAsTyped) {
  // The threadsafe style re-executes the test binary for the child, so its process has no
  // capability answer cached from the test above.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int code = 1;
        {
          FakeDesktop desk(false);
          if (desk.Ready() && ::setenv("DBUS_SESSION_BUS_ADDRESS", desk.Address().c_str(), 1) == 0) {
            // The body must arrive exactly as typed, since this server never advertised markup.
            auto st = SendLinux(kTitle, kTricky);
            auto got = desk.Take();
            if (st && got.size() == 1 && got[0].body == kTricky) code = 0;
            // Diagnostic for failures only; the empty matcher accepts any stderr, and the exit
            // code alone decides the result.
            std::fprintf(stderr, "sent: %s; bodies received: %zu, first: %s\n",
                         st ? "ok" : st.error().Message().c_str(), got.size(), got.empty() ? "" : got[0].body.c_str());
          }
        }
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vyn::notify
