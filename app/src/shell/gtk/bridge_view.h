// The web view holding the interface: the embedded-file scheme, the command bridge, events, navigation rules.
#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "app/shell.h"
#include "shell/gtk/appearance.h"

namespace kivo::gtk {

struct Content;

// The scheme serving the embedded interface; its one host is the interface's origin.
inline constexpr const char* kScheme = "kivo";
inline constexpr const char* kEmbeddedStartUri = "kivo://app/";
inline constexpr const char* kEmbeddedOrigin = "kivo://app";

struct StorageDirs {
  std::filesystem::path data;   // local storage, IndexedDB, cookies
  std::filesystem::path cache;  // HTTP and other caches
};

class BridgeView {
 public:
  // Everything here runs on the event-loop thread.
  BridgeView(Shell& app, const Content& content, const StorageDirs& dirs);
  ~BridgeView();
  BridgeView(const BridgeView&) = delete;
  BridgeView& operator=(const BridgeView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  void load();
  // An event as it waits for the page: its name and its payload already as JSON text (a few
  // hundred bytes, where the parsed value of a log line costs several times that).
  using Event = std::pair<std::string, std::string>;
  // Delivers events to the interface's listeners in order; failures are dropped.
  void deliver_events(std::vector<Event> events);

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_events_delivered(GObject* view, GAsyncResult* result, gpointer self);
  void send_next_slice();
  void drop_oldest_log_lines();
  void apply_appearance(const Appearance& appearance);

  bool showing_own_origin() const;
  void hand_to_browser(const std::string& uri);

  Shell& app_;
  std::string start_uri_;
  std::string origin_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool trace_ = false;
  // Events not yet handed to the page, sent a slice at a time: each after the page has run the
  // last, so a burst of log lines never queues up ahead of the page's frames. A page that falls
  // behind loses the oldest log lines first (it shows only the newest), never another event.
  std::deque<Event> queued_;
  std::size_t queued_log_lines_ = 0;
  bool delivering_ = false;
  GCancellable* deliveries_ = nullptr;  // cancelled when this goes, so no late answer reaches it
  // The desktop's style as the page is given it: a script run as every document starts, and run
  // again in the page when the style changes.
  WebKitUserScript* appearance_script_ = nullptr;
  std::unique_ptr<DesktopAppearance> appearance_;
};

}  // namespace kivo::gtk
