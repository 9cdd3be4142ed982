/*
 * Lets one command-line invocation drive the running instance over the session bus. The instance
 * registers one object with a single Command method, which takes the words of a command line and
 * returns an exit status with the stdout and stderr text. The calling process checks that the
 * instance owns its bus name. For a connect request with no instance running, it first starts one
 * hidden and waits for the name to appear. It then calls Command and prints the answer as if the
 * command had run locally.
 */
#include "shell/gtk/remote.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "cli/cli.h"
#include "cli/remote_commands.h"
#include "config/build_config.h"
#include "shell/gtk/gtk_shell.h"

extern char** environ;

namespace kivo {

namespace {

constexpr const char* kRemoteInterface = "dev.kivo.desktop.Remote";
constexpr const char* kRemoteIntrospection =
    "<node><interface name='dev.kivo.desktop.Remote'>"
    "<method name='Command'><arg type='as' name='args' direction='in'/><arg type='i' name='status' direction='out'/>"
    "<arg type='s' name='out' direction='out'/><arg type='s' name='err' direction='out'/></method>"
    "</interface></node>";
// A command line is a handful of short words; anything bigger is not one.
constexpr std::size_t kMaxArgs = 16;
constexpr std::size_t kMaxArgBytes = 256;

// Each dot of the identifier becomes a slash: an identifier "a.b.c" gives "/a/b/c/Remote".
std::string remote_path() {
  std::string path = "/";
  for (char c : std::string(config::kIdentifier)) path += c == '.' ? '/' : c;
  return path + "/Remote";
}

// Answers the pending call with the (iss) tuple that run_remote unpacks.
void finish_call(GDBusMethodInvocation* call, const cli::Outcome& o) {
  g_dbus_method_invocation_return_value(call, g_variant_new("(iss)", o.exit_code, o.out.c_str(), o.err.c_str()));
}

void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
               GDBusMethodInvocation* call, gpointer data) {
  auto& shell = *static_cast<gtk::GtkShell*>(data);
  // Any name other than Command gets the standard UnknownMethod D-Bus error.
  if (g_strcmp0(method, "Command") != 0) {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    return;
  }
  std::vector<std::string> args;
  GVariantIter* it = nullptr;
  g_variant_get(params, "(as)", &it);
  const char* word = nullptr;
  bool too_big = false;
  // Every word is read, but only the first 16 are kept, each at most 256 bytes; a 17th word or a
  // 257-byte word marks the whole call as too long. The borrowed "&s" pointer is copied at once
  // into w.
  while (g_variant_iter_next(it, "&s", &word)) {
    std::string w(word);
    if (args.size() >= kMaxArgs || w.size() > kMaxArgBytes) too_big = true;
    else args.push_back(std::move(w));
  }
  g_variant_iter_free(it);
  if (too_big) {
    finish_call(call, cli::Outcome{cli::kUsage, "", "kivo-desktop: the command line is too long\n"});
    return;
  }
  // The reply callback may run after on_method returns; this extra reference, dropped in that
  // callback after replying, keeps the invocation alive until then.
  g_object_ref(call);
  remote::run(
      shell, args, [call](const cli::Outcome& o) {
        finish_call(call, o);
        g_object_unref(call);
      },
      [&shell] {
        shell.run_on_main([&shell] {
          (void)shell.show_main_window();
          (void)shell.focus_main_window();
        });
      },
      [&shell] { shell.run_on_main([&shell] { shell.quit(); }); });
}

// Whether the running instance holds its name on the bus.
bool instance_running(GDBusConnection* bus) {
  // Synchronous NameHasOwner query with a 5 s limit; an error or timeout counts as not running.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", config::kIdentifier), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

// Starts Kivo as a start at login would (hidden where a tray shows it), out of this terminal's
// session, and waits for it to take its name. Empty on success, else why not.
std::string start_instance(GDBusConnection* bus, std::chrono::seconds limit) {
  // The child's stdin, stdout and stderr all point at /dev/null. POSIX_SPAWN_SETSID gives it a
  // session of its own, so closing this terminal does not end it. /proc/self/exe runs this same
  // binary again with --hidden.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char self[] = "/proc/self/exe";
  char hidden[] = "--hidden";
  char* argv[] = {self, hidden, nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self, &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::string("could not start Kivo: ") + g_strerror(rc);
  // Polls every 100 ms until the name has an owner or the limit passes. A child that already
  // exited is reported with its status, or 128 plus the signal number: a child killed by signal 11
  // reads as 139.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (instance_running(bus)) return {};
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return "Kivo ended as it started (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
             "; is there a display?)";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "Kivo did not start within " + std::to_string(limit.count()) + " s";
}

// Returns the outcome's exit code, so callers can use it as the process status.
int print(const cli::Outcome& o) {
  std::fputs(o.out.c_str(), stdout);
  std::fputs(o.err.c_str(), stderr);
  return o.exit_code;
}

}  // namespace

namespace gtk {

void serve_remote_commands(GtkShell& shell, GApplication* application) {
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  if (!bus) return;  // a lone instance without a session bus: nobody could reach it anyway
  // The introspection data is parsed once per process; interfaces[0] is its only interface,
  // dev.kivo.desktop.Remote.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kRemoteIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
  GError* e = nullptr;
  // A failed registration is only reported: the instance keeps running, it just takes no commands.
  if (g_dbus_connection_register_object(bus, remote_path().c_str(), info->interfaces[0], &vtable, &shell, nullptr, &e) == 0) {
    std::fprintf(stderr, "kivo-desktop: the command line cannot reach this instance: %s\n", e->message);
    g_error_free(e);
  }
}

}  // namespace gtk

int run_remote(const cli::Request& request, const std::vector<std::string>& args) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    // No session bus: no instance of this session can be running.
    g_error_free(e);
    return print(cli::not_running());
  }
  // Only a connect request starts a missing instance; every other action reports that Kivo is not
  // running.
  if (!instance_running(bus)) {
    if (request.action != cli::Action::Connect) return print(cli::not_running());
    if (auto why = start_instance(bus, request.timeout); !why.empty())
      return print(cli::Outcome{cli::kFailed, "", "kivo-desktop: " + why + "\n"});
  }
  GVariantBuilder words;
  g_variant_builder_init(&words, G_VARIANT_TYPE("as"));
  for (const auto& a : args) g_variant_builder_add(&words, "s", a.c_str());
  // The instance answers at its own limit; this one only covers an instance that went silent.
  const int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()) + 5000;
  // NO_AUTO_START keeps the bus from activating a service; a vanished instance then surfaces as
  // one of the errors mapped below.
  GVariant* r = g_dbus_connection_call_sync(bus, config::kIdentifier, remote_path().c_str(), kRemoteInterface, "Command",
                                            g_variant_new("(as)", &words), G_VARIANT_TYPE("(iss)"),
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, wait_ms, nullptr, &e);
  if (!r) {
    cli::Outcome o;
    // Errors map to outcomes: no owner means not running, no reply or timeout means timed out, and
    // an unknown method or object means an instance without this interface.
    if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) || g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      o = cli::not_running();
    } else if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) || g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      o = cli::timed_out(request);
    } else if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
      o = cli::Outcome{cli::kFailed, "", "kivo-desktop: the running Kivo is older and takes no commands; quit it and start it again\n"};
    } else {
      o = cli::Outcome{cli::kFailed, "", std::string("kivo-desktop: ") + e->message + "\n"};
    }
    g_error_free(e);
    return print(o);
  }
  gint32 code = cli::kFailed;
  const char* out = "";
  const char* err = "";
  // The "&s" strings point into r, so they are copied into the Outcome before r is released.
  g_variant_get(r, "(i&s&s)", &code, &out, &err);
  int status = print(cli::Outcome{code, out, err});
  g_variant_unref(r);
  return status;
}

}  // namespace kivo
