// Test support: the stand-in DNS tools (tools/fake-bin) first on PATH, with their own state and call record.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/build_config.h"
#include "fake_shell.h"

namespace kivo::testing {

// While alive, "networksetup", "route", "dscacheutil", "killall", "resolvectl" and "ip" are the
// stand-ins, reading and writing state() and recording every call (on Linux the application must
// make none: the helper owns DNS there). One at a time per process.
class FakeDnsTools {
 public:
  FakeDnsTools()
      : saved_path_(get("PATH")), saved_state_(get("KIVO_FAKE_STATE")), saved_log_(get("KIVO_FAKE_LOG")) {
    std::string path = bin_dir().string();
    if (saved_path_) path += ":" + *saved_path_;
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("KIVO_FAKE_STATE", state().c_str(), 1);
    ::setenv("KIVO_FAKE_LOG", log_path().c_str(), 1);
  }
  ~FakeDnsTools() {
    restore("PATH", saved_path_);
    restore("KIVO_FAKE_STATE", saved_state_);
    restore("KIVO_FAKE_LOG", saved_log_);
  }
  FakeDnsTools(const FakeDnsTools&) = delete;
  FakeDnsTools& operator=(const FakeDnsTools&) = delete;

  static std::filesystem::path bin_dir() {
    return (std::filesystem::path(config::kSourceDir) / ".." / "tools" / "fake-bin").lexically_normal();
  }
  static std::string fixture(std::string_view name) { return read_all(bin_dir() / "fixtures" / name); }

  const std::filesystem::path& state() const { return dir_.path(); }
  std::filesystem::path log_path() const { return dir_.path() / "calls.log"; }

  // A state file (or a failure knob: its presence is what counts).
  void write_state(const std::string& name, const std::string& content = "") const {
    std::filesystem::create_directories((state() / name).parent_path());
    std::ofstream(state() / name, std::ios::binary | std::ios::trunc) << content;
  }
  void remove_state(const std::string& name) const { std::filesystem::remove(state() / name); }
  void use_fixture(const std::string& state_name, std::string_view fixture_name) const {
    write_state(state_name, fixture(fixture_name));
  }

  // macOS: a service's manual DNS servers as networksetup keeps them (empty: none set).
  void set_service_dns(const std::string& service, const std::vector<std::string>& servers) const {
    write_state("dns/" + hex(service), lines(servers));
  }
  std::vector<std::string> service_dns(const std::string& service) const {
    return split_lines(read_all(state() / "dns" / hex(service)));
  }

  // Every recorded call, program first; calls_of keeps one program's.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : split_lines(read_all(log_path()))) {
      std::vector<std::string> argv;
      std::size_t start = 0;
      for (;;) {
        std::size_t tab = line.find('\t', start);
        argv.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      out.push_back(std::move(argv));
    }
    return out;
  }
  std::vector<std::vector<std::string>> calls_of(const std::string& program) const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls())
      if (!c.empty() && c[0] == program) out.push_back(std::move(c));
    return out;
  }
  void clear_calls() const { std::filesystem::remove(log_path()); }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  static std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  static std::string lines(const std::vector<std::string>& items) {
    std::string s;
    for (const auto& i : items) s += i + "\n";
    return s;
  }
  // The stand-in's file name for a service (its bytes in hex, as `od -tx1` writes them).
  static std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

  TempDir dir_;
  std::optional<std::string> saved_path_, saved_state_, saved_log_;
};

}  // namespace kivo::testing
