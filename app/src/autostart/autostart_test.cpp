/*
 * Checks the autostart entry against an Exec reader written separately from the writer, so a path
 * passes only when reading the written line gives back the path and --hidden as two arguments. It
 * also covers paths that must be refused and the base-directory choice of the entry's folder. It
 * then writes, replaces and removes the entry inside a temporary home, so the user's real entry is
 * never touched.
 */
#include "autostart/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "fake_shell.h"

namespace kivo::autostart {
namespace {

namespace fs = std::filesystem;

// A reader of Exec lines written from the Desktop Entry Specification, independently of the
// writer: the string escapes are undone first, then the quoting, then "%%".
std::vector<std::string> read_exec(const std::string& value) {
  // First pass: the string escapes, with \s read as a space even though the writer never produces
  // it; a trailing lone backslash is kept as it is.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      unescaped += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> args;
  std::string arg;
  bool in_arg = false;
  // Second pass: unquoted spaces split arguments, a quoted run may hold spaces and
  // backslash-escaped characters, and %% outside quotes reads as one percent. A quote also sets
  // in_arg, so "" still gives an empty argument.
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (c == '"') {
      in_arg = true;
      for (++i; i < unescaped.size() && unescaped[i] != '"'; ++i) {
        if (unescaped[i] == '\\' && i + 1 < unescaped.size()) ++i;
        arg += unescaped[i];
      }
    } else if (c == ' ') {
      if (in_arg) args.push_back(arg);
      arg.clear();
      in_arg = false;
    } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
      arg += '%';
      ++i;
      in_arg = true;
    } else {
      arg += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(arg);
  return args;
}

std::string exec_line(const std::string& entry) {
  std::istringstream in(entry);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Exec=")) return line.substr(5);
  // With no Exec line the value is empty, which then fails the round-trip check instead of passing
  // silently.
  return {};
}

TEST(Autostart, ExecQuotesEveryPathSoItReadsBackWhole) {
  struct Case {
    std::string program;
    std::string exec;  // the Exec value as written; empty: only the round trip is checked
  };
  const Case cases[] = {
      {"/usr/bin/kivo-desktop", "/usr/bin/kivo-desktop --hidden"},
      {"/opt/My Apps/kivo-desktop", "\"/opt/My Apps/kivo-desktop\" --hidden"},
      {"/home/a/$HOME/kivo", "\"/home/a/\\\\$HOME/kivo\" --hidden"},
      {"/home/a/back\\slash/kivo", "\"/home/a/back\\\\\\\\slash/kivo\" --hidden"},
      {"/home/a/100%/kivo", "/home/a/100%%/kivo --hidden"},
      {"/home/a/say \"hi\"/kivo", ""},
      {"/home/a/`id`/kivo", ""},
      {"/home/a/it's ~/(x);|&<>*?#/kivo", ""},
      {"/home/a/two\nlines\tand tab/kivo", ""},
      {"/home/a/Bücher/kivo", "/home/a/Bücher/kivo --hidden"},
  };
  for (const auto& c : cases) {
    auto entry = entry_text(c.program);
    ASSERT_TRUE(entry.ok()) << c.program << ": " << entry.error();
    const std::string exec = exec_line(*entry);
    if (!c.exec.empty()) EXPECT_EQ(exec, c.exec) << c.program;
    // A newline or tab in the path has to reach the file as an escape, or the entry would split
    // into two lines.
    EXPECT_EQ(exec.find('\n'), std::string::npos) << c.program;
    EXPECT_EQ(read_exec(exec), (std::vector<std::string>{c.program, "--hidden"})) << c.program << " as " << exec;
  }
}

TEST(Autostart, RefusesAPathNoExecLineCanCarry) {
  // One byte below 0x20 that is not a tab or line break, and one byte that is not valid UTF-8.
  for (std::string program : {std::string("/home/a/\x01/kivo"), std::string("/home/a/\xff/kivo")}) {
    auto entry = entry_text(program);
    ASSERT_FALSE(entry.ok());
    EXPECT_TRUE(entry.error().starts_with("the program's path cannot be started from a desktop entry: ")) << entry.error();
  }
}

TEST(Autostart, EntryPathFollowsTheBaseDirectoryRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;  // empty: an error
  };
  // XDG_CONFIG_HOME counts only when it is set, non-empty and absolute; otherwise HOME/.config is
  // used, and a missing or relative HOME is an error.
  const Case cases[] = {
      {nullptr, "/home/a", "/home/a/.config/autostart/dev.kivo.desktop.desktop"},
      {"", "/home/a", "/home/a/.config/autostart/dev.kivo.desktop.desktop"},
      {"relative/config", "/home/a", "/home/a/.config/autostart/dev.kivo.desktop.desktop"},
      {"/srv/conf", "/home/a", "/srv/conf/autostart/dev.kivo.desktop.desktop"},
      {nullptr, nullptr, ""},
      {nullptr, "not/absolute", ""},
  };
  for (const auto& c : cases) {
    auto path = entry_path(c.xdg, c.home);
    if (c.expected.empty()) {
      EXPECT_FALSE(path.ok()) << (c.home ? c.home : "(no home)");
    } else {
      ASSERT_TRUE(path.ok()) << path.error();
      EXPECT_EQ(path->string(), c.expected);
    }
  }
}

TEST(Autostart, TheSettingWritesAndRemovesTheEntryInAPrivateHome) {
  testing::TempDir home;
  // The null XDG value puts the entry under the temporary home instead of the user's configuration
  // folder.
  auto entry = entry_path(nullptr, home.path().c_str());
  ASSERT_TRUE(entry.ok());
  EXPECT_FALSE(enabled(*entry));
  // Removing an entry that is not there is no error.
  ASSERT_TRUE(set_enabled(*entry, false, "/usr/bin/kivo-desktop").ok());

  ASSERT_TRUE(set_enabled(*entry, true, "/usr/bin/kivo-desktop").ok());
  EXPECT_TRUE(enabled(*entry));
  std::ifstream in(*entry);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str().starts_with("[Desktop Entry]\nType=Application\n")) << text.str();
  EXPECT_EQ(exec_line(text.str()), "/usr/bin/kivo-desktop --hidden");
  struct stat st{};
  ASSERT_EQ(::stat(entry->c_str(), &st), 0);
  // The mode checked is the 0644 passed to the atomic write, masked to the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Written whole, nothing left beside it.
  std::vector<std::string> names;
  // A temporary file from the atomic write, if left beside the entry, would show up here as a
  // second name.
  for (const auto& e : fs::directory_iterator(entry->parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"dev.kivo.desktop.desktop"});

  // Written again for another program: replaced.
  ASSERT_TRUE(set_enabled(*entry, true, "/opt/kivo/kivo-desktop").ok());
  std::ifstream again(*entry);
  std::stringstream text2;
  text2 << again.rdbuf();
  EXPECT_EQ(exec_line(text2.str()), "/opt/kivo/kivo-desktop --hidden");

  ASSERT_TRUE(set_enabled(*entry, false, "/opt/kivo/kivo-desktop").ok());
  EXPECT_FALSE(enabled(*entry));
  EXPECT_FALSE(fs::exists(*entry));
}

TEST(Autostart, AFolderThatCannotBeMadeIsAnError) {
  testing::TempDir home;
  // ".config" is a file: the autostart folder cannot be made under it.
  std::ofstream(home.path() / ".config") << "x";
  auto entry = entry_path(nullptr, home.path().c_str());
  ASSERT_TRUE(entry.ok());
  auto result = set_enabled(*entry, true, "/usr/bin/kivo-desktop");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("create " + (home.path() / ".config/autostart").string() + ": ")) << result.error();
}

}  // namespace
}  // namespace kivo::autostart
