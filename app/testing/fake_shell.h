// A shell double for tests: records events and URL/clipboard calls, no display needed.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"

namespace kivo::testing {

struct RecordedNotification {
  std::string title;
  std::string body;
};

struct RecordedEvent {
  std::string name;
  Json payload;
};

class FakeShell : public Shell {
 public:
  explicit FakeShell(std::filesystem::path data_dir = {}, std::optional<std::filesystem::path> resource_dir = {});

  void emit(const std::string& event, const Json& payload) override;
  Result<std::filesystem::path> app_data_dir() override;
  std::optional<std::filesystem::path> resource_dir() override { return resource_dir_; }
  Status open_url(const std::string& url) override;
  Status write_clipboard(const std::string& text) override;
  Result<std::optional<std::filesystem::path>> choose_save_path(const std::string& suggested_name) override;
  bool has_main_window() override { return true; }
  bool is_main_window_hidden() override;
  Status show_main_window() override;
  Status hide_main_window() override;
  Status minimize_main_window() override;
  Status focus_main_window() override;
  bool has_window_icon() override { return window_icon; }
  Status create_tray(TraySpec spec) override;
  Status update_tray(TrayView view) override;
  bool has_tray_host() override { return tray_host; }
  void notify(const std::string& title, const std::string& body) override;
  void exit(int code) override;
  void run_on_main(std::function<void()> fn) override { fn(); }

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(const std::string& name) const;
  // Waits until an event of that name has been emitted `count` times in all.
  bool wait_for_event(const std::string& name, std::size_t count, std::chrono::milliseconds timeout);
  std::vector<RecordedNotification> notifications() const;
  std::vector<std::string> opened_urls() const;
  // Waits for the next URL opener call and returns it.
  std::optional<std::string> wait_for_url(std::chrono::milliseconds timeout);
  std::optional<int> exit_code() const;

  // Knobs.
  bool window_icon = true;
  bool tray_host = true;
  std::optional<std::string> open_url_error;  // what the URL opener fails with, after recording
  std::optional<std::string> data_dir_error;
  std::function<void(const std::string&)> on_open_url;  // runs after the URL is recorded
  // The save dialog's answer: a path, none for a cancel, or an error text.
  Result<std::optional<std::filesystem::path>> save_answer = std::optional<std::filesystem::path>{};

  // What the shell was asked to do.
  std::vector<std::string> window_calls() const;
  std::optional<TraySpec> tray;  // its view is the latest one shown
  std::vector<TrayView> tray_updates;
  std::string clipboard;
  std::vector<std::string> save_names;  // the names the save dialog offered

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::filesystem::path data_dir_;
  std::optional<std::filesystem::path> resource_dir_;
  std::vector<RecordedEvent> events_;
  std::vector<RecordedNotification> notifications_;
  std::vector<std::string> urls_;
  std::size_t urls_taken_ = 0;
  std::vector<std::string> window_calls_;
  bool hidden_ = false;  // after "hide", until "show" or "minimize"
  std::optional<int> exit_code_;
};

// A fresh temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kivo::testing
