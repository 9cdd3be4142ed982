#include "helper_client/install.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "config/build_config.h"
#include "fake_shell.h"
#include "fake_helper.h"

namespace kivo::helper_install {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// NUL-separated fields written by a stand-in in tests/install/fake-bin.
std::vector<std::string> recorded(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      fields.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return fields;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A checkout in a folder whose name needs quoting everywhere, with an installation script that
// records the path it was run as; osascript, pkexec and make are stand-ins first on PATH.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest()
      : checkout_(tmp_.path() / "it's a \"kivo\" \\ $HOME checkout"),
        record_(tmp_.path() / "record"),
        path_("PATH", (fs::path(config::kSourceDir) / "../tests/install/fake-bin").string() + ":" +
                          (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")),
        record_env_("KIVO_FAKE_RECORD", record_.string()) {
    fs::create_directories(record_);
    fs::create_directories(checkout_ / "app");
    for (const char* platform : {"macos", "linux"})
      write_file(checkout_ / "scripts" / platform / "install-vpn-helper.sh",
                 "printf '%s' \"$0\" > \"$KIVO_FAKE_RECORD/script.ran\"\n");
  }

  Options options(Prompt prompt) {
    Options o;
    o.prompt = prompt;
    o.source_dir = checkout_ / "app";
    o.reachable = [this] { return ++probes_ >= answer_on_probe_; };
    o.probe_interval = std::chrono::milliseconds(1);
    return o;
  }

  TempDir tmp_;
  fs::path checkout_;
  fs::path record_;
  ScopedEnv path_;
  ScopedEnv record_env_;
  int probes_ = 0;
  int answer_on_probe_ = 1;
};

TEST_F(InstallTest, MacScriptPathReachesTheShellIntact) {
  answer_on_probe_ = 3;
  const Options o = options(Prompt::MacOS);
  const fs::path script = checkout_ / "app/../scripts/macos/install-vpn-helper.sh";
  ASSERT_EQ(script_path(o), script);

  auto r = install(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(probes_, 3);
  EXPECT_EQ(recorded(record_ / "make.args"),
            (std::vector<std::string>{fs::canonical(checkout_ / "app").string(), "-C", "..", "kivo-vpn-helper"}));

  const std::string dir = tmp_.path().string();
  EXPECT_EQ(recorded(record_ / "osascript.args"),
            (std::vector<std::string>{
                "-e", "do shell script \"bash '" + dir +
                          "/it'\\\"'\\\"'s a \\\"kivo\\\" \\\\ $HOME checkout/app/../scripts/macos/"
                          "install-vpn-helper.sh'\" with administrator privileges"}));
  EXPECT_EQ(read_text(record_ / "script.ran"), script.string());
}

TEST_F(InstallTest, LinuxRunsTheScriptThroughPkexec) {
  const Options o = options(Prompt::Linux);
  const fs::path script = checkout_ / "app/../scripts/linux/install-vpn-helper.sh";
  auto r = install(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(recorded(record_ / "pkexec.args"), (std::vector<std::string>{"bash", script.string()}));
  EXPECT_EQ(read_text(record_ / "script.ran"), script.string());
  EXPECT_EQ(probes_, 1);
}

TEST_F(InstallTest, DismissedPromptIsACancel) {
  struct Case {
    Prompt prompt;
    const char* env;
    const char* mode;
  };
  for (const Case& c : std::vector<Case>{
           {Prompt::MacOS, "KIVO_FAKE_OSASCRIPT", "cancel"},
           {Prompt::MacOS, "KIVO_FAKE_OSASCRIPT", "cancel-code"},
           {Prompt::Linux, "KIVO_FAKE_PKEXEC", "dismiss"},
           {Prompt::Linux, "KIVO_FAKE_PKEXEC", "refuse"},
       }) {
    ScopedEnv mode(c.env, c.mode);
    auto r = install(options(c.prompt));
    ASSERT_FALSE(r.ok()) << c.mode;
    EXPECT_EQ(r.error(), "VPN helper install was canceled.") << c.mode;
    EXPECT_FALSE(fs::exists(record_ / "script.ran")) << c.mode;
  }
  EXPECT_EQ(probes_, 0);
}

TEST_F(InstallTest, FailedInstallCarriesBothOutputsUntrimmed) {
  ScopedEnv mode("KIVO_FAKE_OSASCRIPT", "fail");
  auto r = install(options(Prompt::MacOS));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "helper install failed: 0:126: execution error: install failed (1)\n partial output\n");

  // The Linux script's own failure (any status but 126 and 127) is not a cancel.
  write_file(checkout_ / "scripts/linux/install-vpn-helper.sh", "echo out; echo 'no sing-box' >&2; exit 1\n");
  auto linux_r = install(options(Prompt::Linux));
  ASSERT_FALSE(linux_r.ok());
  EXPECT_EQ(linux_r.error(), "helper install failed: no sing-box\n out\n");
}

TEST_F(InstallTest, BuildFailuresStopBeforeThePrompt) {
  {
    ScopedEnv status("KIVO_FAKE_MAKE_STATUS", "2");
    auto r = install(options(Prompt::MacOS));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "failed to build kivo-vpn-helper");
  }
  {
    TempDir empty;  // no make (and no osascript) on PATH at all
    ScopedEnv path("PATH", empty.path().string());
    auto r = install(options(Prompt::MacOS));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "build helper: No such file or directory");
  }
  EXPECT_FALSE(fs::exists(record_ / "osascript.args"));
}

TEST_F(InstallTest, MissingPromptProgram) {
  // Only make on PATH: osascript cannot be started.
  TempDir bin;
  fs::create_symlink(fs::path(config::kSourceDir) / "../tests/install/fake-bin/make", bin.path() / "make");
  ScopedEnv path("PATH", bin.path().string());
  auto r = install(options(Prompt::MacOS));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "admin install: No such file or directory");
}

TEST_F(InstallTest, GivesUpAfterFortyProbes) {
  answer_on_probe_ = 1000;
  Options o = options(Prompt::Linux);
  ASSERT_EQ(Options{}.probes, 40);
  ASSERT_EQ(Options{}.probe_interval, std::chrono::milliseconds(250));
  auto r = install(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "VPN helper installed but not reachable yet. Try Connect again in a moment.");
  EXPECT_EQ(probes_, 40);
}

TEST(InstallCommand, MissingCheckoutFailsAtOnce) {
  TempDir tmp;
  for (Prompt prompt : {Prompt::MacOS, Prompt::Linux}) {
    Options o;
    o.prompt = prompt;
    o.source_dir = tmp.path() / "gone/app";
    o.reachable = [] { return true; };
    auto r = install(o);
    ASSERT_FALSE(r.ok());
    const std::string dir = prompt == Prompt::MacOS ? "macos" : "linux";
    EXPECT_EQ(r.error(), "install script not found: " + (tmp.path() / "gone/app").string() + "/../scripts/" + dir +
                             "/install-vpn-helper.sh. Run: make install-helper");
  }
  // The app's own: the checkout's backend folder, kept unnormalised.
  EXPECT_EQ(script_path(app_options()),
            fs::path(config::kSourceDir) / (std::string("../scripts/") + (app_options().prompt == Prompt::MacOS
                                                                               ? "macos"
                                                                               : "linux") +
                                            "/install-vpn-helper.sh"));
}

TEST(AdminScript, QuotesForTheShellThenForAppleScript) {
  struct Case {
    const char* in;
    const char* shell;
    const char* applescript;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "'plain'", R"("plain")"},
           {"it's", R"('it'"'"'s')", R"("it's")"},
           {R"(a"b\c)", R"('a"b\c')", R"("a\"b\\c")"},
       }) {
    EXPECT_EQ(shell_quote(c.in), c.shell);
    EXPECT_EQ(applescript_string(c.in), c.applescript);
  }
  EXPECT_EQ(admin_script("/a b/it's.sh"),
            R"(do shell script "bash '/a b/it'\"'\"'s.sh'" with administrator privileges)");
}

}  // namespace
}  // namespace kivo::helper_install
