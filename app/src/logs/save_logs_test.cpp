#include "logs/save_logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fake_shell.h"

namespace kivo {
namespace {

using testing::FakeShell;
using testing::TempDir;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SaveLogs, WritesTheTextPrivatelyWhereTheUserChose) {
  TempDir dir;
  auto target = dir.path() / "mine.txt";
  std::ofstream(target) << "an older save";
  FakeShell app;
  app.save_answer = std::optional<std::filesystem::path>{target};

  auto saved = save_logs(app, "line one\nline two");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, target.string());
  EXPECT_EQ(read(target), "line one\nline two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing of the temporary file stays beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  ASSERT_EQ(app.save_names.size(), 1u);
  EXPECT_TRUE(app.save_names[0].starts_with("kivo-logs-") && app.save_names[0].ends_with(".txt")) << app.save_names[0];
}

TEST(SaveLogs, CancelErrorsAndTooMuchLeaveEveryFileAsItWas) {
  TempDir dir;
  auto kept = dir.path() / "kept.txt";
  std::ofstream(kept) << "kept";

  FakeShell cancelled;
  auto none = save_logs(cancelled, "text");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);

  struct Case {
    const char* name;
    Result<std::optional<std::filesystem::path>> answer;
    std::size_t size;
    std::string want;
  } cases[] = {
      {"the dialog failed", err("no display"), 4, "save logs: no display"},
      {"a folder that is not there", std::optional<std::filesystem::path>{dir.path() / "gone" / "x.txt"}, 4,
       "save logs: " + (dir.path() / "gone" / "x.txt").string() + ": No such file or directory"},
      {"a relative path", std::optional<std::filesystem::path>{"x.txt"}, 4, "save logs: not an absolute path: x.txt"},
      {"more than a log", std::optional<std::filesystem::path>{kept}, kMaxSavedLogBytes + 1,
       "save logs: the log text is too large"},
  };
  for (auto& c : cases) {
    FakeShell app;
    app.save_answer = c.answer;
    auto r = save_logs(app, std::string(c.size, 'x'));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  EXPECT_EQ(read(kept), "kept");
}

TEST(SaveLogs, TheOfferedNameIsTheLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(saved_log_name(std::chrono::system_clock::from_time_t(1'800'000'000)), "kivo-logs-20270115-080000.txt");
}

}  // namespace
}  // namespace kivo
