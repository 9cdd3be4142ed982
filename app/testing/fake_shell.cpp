/*
 * Implements FakeShell's recording: window, tray, URL, event and exit calls append to or set
 * members under one mutex. emit, open_url and exit also wake a condition variable, so the wait_
 * methods can block until another thread produces the record they expect. Getters return copies
 * taken under the lock, so tests read snapshots while handlers may run elsewhere. TempDir gives a
 * fresh directory that is removed on destruction.
 */
#include "fake_shell.h"

#include <stdlib.h>

#include <system_error>

namespace kivo::testing {

FakeShell::FakeShell(std::filesystem::path data_dir, std::optional<std::filesystem::path> resource_dir)
    : data_dir_(std::move(data_dir)), resource_dir_(std::move(resource_dir)) {}

void FakeShell::emit(const std::string& event, const Json& payload) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({event, payload});
  }
  // The waiters are notified after the lock is released, so a woken waiter can take the mutex at
  // once.
  cv_.notify_all();
}

void FakeShell::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mu_);
  notifications_.push_back({title, body});
}

std::vector<RecordedNotification> FakeShell::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

Result<std::filesystem::path> FakeShell::app_data_dir() {
  if (data_dir_error) return err(*data_dir_error);
  return data_dir_;
}

Status FakeShell::open_url(const std::string& url) {
  {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
  }
  cv_.notify_all();
  // The hook runs after the URL is recorded and outside the lock. The URL is recorded even when
  // open_url_error then makes the call fail.
  if (on_open_url) on_open_url(url);
  if (open_url_error) return err(*open_url_error);
  return {};
}

Result<std::optional<std::filesystem::path>> FakeShell::choose_save_path(const std::string& suggested_name) {
  std::lock_guard lock(mu_);
  save_names.push_back(suggested_name);
  return save_answer;
}

Status FakeShell::write_clipboard(const std::string& text) {
  std::lock_guard lock(mu_);
  clipboard = text;
  return {};
}

Status FakeShell::show_main_window() {
  std::lock_guard lock(mu_);
  window_calls_.push_back("show");
  // Showing clears hidden_, and so does minimising below; only hide sets it, which is what the
  // tray-host tests check.
  hidden_ = false;
  return {};
}

Status FakeShell::hide_main_window() {
  std::lock_guard lock(mu_);
  window_calls_.push_back("hide");
  hidden_ = true;
  return {};
}

Status FakeShell::minimize_main_window() {
  std::lock_guard lock(mu_);
  window_calls_.push_back("minimize");
  hidden_ = false;
  return {};
}

bool FakeShell::is_main_window_hidden() {
  std::lock_guard lock(mu_);
  return hidden_;
}

Status FakeShell::focus_main_window() {
  std::lock_guard lock(mu_);
  window_calls_.push_back("focus");
  return {};
}

Status FakeShell::create_tray(TraySpec spec) {
  std::lock_guard lock(mu_);
  tray = std::move(spec);
  return {};
}

Status FakeShell::update_tray(TrayView view) {
  std::lock_guard lock(mu_);
  // Updating the tray before create_tray fails, which lets tests detect state reported with no
  // tray.
  if (!tray) return err("no tray icon");
  tray->view = view;
  tray_updates.push_back(std::move(view));
  return {};
}

void FakeShell::exit(int code) {
  {
    std::lock_guard lock(mu_);
    exit_code_ = code;
  }
  cv_.notify_all();
}

std::vector<RecordedEvent> FakeShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordedEvent> FakeShell::events_named(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

// Counts every event of that name since construction, not only new ones; it returns false if the
// count is not reached before the timeout.
bool FakeShell::wait_for_event(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e.name == name) ++n;
    return n >= count;
  });
}

std::vector<std::string> FakeShell::opened_urls() const {
  std::lock_guard lock(mu_);
  return urls_;
}

std::optional<std::string> FakeShell::wait_for_url(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // urls_taken_ is a cursor, so each call hands out the next URL not yet taken, in order. On
  // timeout the cursor stays put.
  if (!cv_.wait_for(lock, timeout, [&] { return urls_.size() > urls_taken_; })) return std::nullopt;
  return urls_[urls_taken_++];
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

std::vector<std::string> FakeShell::window_calls() const {
  std::lock_guard lock(mu_);
  return window_calls_;
}

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "kivo-test-XXXXXX";
  std::string tmpl = base.string();
  // mkdtemp replaces the trailing XXXXXX in place, hence the writable string copy; on failure the
  // errno is thrown as a system_error.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kivo::testing
