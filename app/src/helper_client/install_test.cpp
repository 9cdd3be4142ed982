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

// A checkout in a folder whose name needs quoting everywhere, with installation scripts that
// record the path they were run as and their arguments; osascript, pkexec and make are
// stand-ins first on PATH (make only to show that nothing runs it).
class InstallTest : public ::testing::Test {
 protected:
  InstallTest()
      : checkout_(tmp_.path() / "it's a \"kivo\" \\ $HOME checkout"),
        built_(checkout_ / "build/helper/kivo-vpn-helper"),
        record_(tmp_.path() / "record"),
        path_("PATH", (fs::path(config::kSourceDir) / "../tests/install/fake-bin").string() + ":" +
                          (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")),
        record_env_("KIVO_FAKE_RECORD", record_.string()) {
    fs::create_directories(record_);
    fs::create_directories(checkout_ / "app");
    write_file(built_, "built");
    for (const char* platform : {"macos", "linux"})
      write_file(checkout_ / "scripts" / platform / "install-vpn-helper.sh", kRecordingScript);
  }

  static constexpr const char* kRecordingScript =
      "printf '%s' \"$0\" > \"$KIVO_FAKE_RECORD/script.ran\"; printf '%s\\0' \"$@\" > \"$KIVO_FAKE_RECORD/script.args\"\n";

  Options options(Prompt prompt) {
    Options o = checkout_options(checkout_ / "app", built_);
    o.prompt = prompt;
    o.script = checkout_ / "app" /
               (prompt == Prompt::MacOS ? "../scripts/macos/install-vpn-helper.sh" : "../scripts/linux/install-vpn-helper.sh");
    // On macOS the script's own path alone, for the quoting test below; its arguments have theirs.
    o.script_args = prompt == Prompt::Linux ? std::vector<std::string>{"--helper", built_.string()}
                                            : std::vector<std::string>{};
    o.reachable = [this] { return ++probes_ >= answer_on_probe_; };
    o.probe_interval = std::chrono::milliseconds(1);
    return o;
  }

  TempDir tmp_;
  fs::path checkout_;
  fs::path built_;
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
  ASSERT_EQ(o.script, script);

  auto r = install(o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(probes_, 3);
  EXPECT_FALSE(fs::exists(record_ / "make.args")) << "nothing is built";

  const std::string dir = tmp_.path().string();
  EXPECT_EQ(recorded(record_ / "osascript.args"),
            (std::vector<std::string>{
                "-e", "do shell script \"bash '" + dir +
                          "/it'\\\"'\\\"'s a \\\"kivo\\\" \\\\ $HOME checkout/app/../scripts/macos/"
                          "install-vpn-helper.sh'\" with administrator privileges"}));
  EXPECT_EQ(read_text(record_ / "script.ran"), script.string());
}

// A checkout installs what this build made, an installed Kivo what its package shipped; neither
// builds anything or runs a package manager.
TEST_F(InstallTest, LinuxRunsTheScriptThroughPkexecOnFilesThatAreThere) {
  const fs::path script = checkout_ / "app/../scripts/linux/install-vpn-helper.sh";
  Options checkout = checkout_options(checkout_ / "app", built_);
  checkout.reachable = [this] { return ++probes_ >= answer_on_probe_; };
  auto from_checkout = install(checkout);
  ASSERT_TRUE(from_checkout.ok()) << from_checkout.error();
  EXPECT_EQ(recorded(record_ / "pkexec.args"), (std::vector<std::string>{"bash", script.string(), "--helper", built_.string()}));
  EXPECT_EQ(recorded(record_ / "script.args"), (std::vector<std::string>{"--helper", built_.string()}));
  EXPECT_FALSE(fs::exists(record_ / "make.args")) << "nothing is built";

  const fs::path lib = tmp_.path() / "usr/lib/kivo";
  write_file(lib / "kivo-vpn-helper", "helper");
  write_file(lib / "sing-box", "core");
  write_file(lib / "install-vpn-helper.sh", kRecordingScript);
  Options shipped = app_options(lib);
  EXPECT_EQ(shipped.script, lib / "install-vpn-helper.sh") << "the shipped script wins over the checkout";
  shipped.reachable = [this] { return ++probes_ >= answer_on_probe_; };
  auto r = install(shipped);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(recorded(record_ / "pkexec.args"), (std::vector<std::string>{"bash", (lib / "install-vpn-helper.sh").string(), "--shipped"}));
  EXPECT_EQ(read_text(record_ / "script.ran"), (lib / "install-vpn-helper.sh").string());
  EXPECT_FALSE(fs::exists(record_ / "make.args"));
}

TEST_F(InstallTest, WhatIsToBeInstalledMustExistBeforeThePrompt) {
  fs::remove(built_);
  auto r = install(options(Prompt::Linux));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot install the VPN helper: " + built_.string() + " is missing (build it: make kivo-vpn-helper)");

  const fs::path lib = tmp_.path() / "lib-without-sing-box";
  write_file(lib / "kivo-vpn-helper", "helper");
  write_file(lib / "install-vpn-helper.sh", kRecordingScript);
  auto shipped = install(shipped_options(lib));
  ASSERT_FALSE(shipped.ok());
  EXPECT_NE(shipped.error().find((lib / "sing-box").string() + " is missing"), std::string::npos) << shipped.error();
  EXPECT_FALSE(fs::exists(record_ / "pkexec.args"));
  EXPECT_FALSE(fs::exists(record_ / "make.args"));
}

// A dismissed dialog and a refusal are different events and read differently.
TEST_F(InstallTest, EachPromptOutcomeHasItsOwnText) {
  struct Case {
    Prompt prompt;
    const char* env;
    const char* mode;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {Prompt::MacOS, "KIVO_FAKE_OSASCRIPT", "cancel", "VPN helper install was canceled."},
           {Prompt::MacOS, "KIVO_FAKE_OSASCRIPT", "cancel-code", "VPN helper install was canceled."},
           {Prompt::Linux, "KIVO_FAKE_PKEXEC", "dismiss", "VPN helper install was canceled."},
           {Prompt::Linux, "KIVO_FAKE_PKEXEC", "refuse",
            "VPN helper install was not authorised: Error executing command as another user: Not authorized"},
       }) {
    ScopedEnv mode(c.env, c.mode);
    auto r = install(options(c.prompt));
    ASSERT_FALSE(r.ok()) << c.mode;
    EXPECT_EQ(r.error(), c.error) << c.mode;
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

TEST_F(InstallTest, MissingPromptProgram) {
  TempDir bin;  // neither osascript nor pkexec on PATH
  ScopedEnv path("PATH", bin.path().string());
  for (Prompt prompt : {Prompt::MacOS, Prompt::Linux}) {
    auto r = install(options(prompt));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "admin install: No such file or directory");
  }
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
    Options o = checkout_options(tmp.path() / "gone/app", tmp.path() / "gone/build/helper/kivo-vpn-helper");
    o.prompt = prompt;
    o.script = tmp.path() / "gone/app" / (std::string("../scripts/") + (prompt == Prompt::MacOS ? "macos" : "linux") +
                                          "/install-vpn-helper.sh");
    o.reachable = [] { return true; };
    auto r = install(o);
    ASSERT_FALSE(r.ok());
    const std::string dir = prompt == Prompt::MacOS ? "macos" : "linux";
    EXPECT_EQ(r.error(), "install script not found: " + (tmp.path() / "gone/app").string() + "/../scripts/" + dir +
                             "/install-vpn-helper.sh. Run: make install-helper");
  }
  // The app's own without a shipped script: the checkout's backend folder, kept unnormalised.
  const Options own = app_options(tmp.path());
  EXPECT_EQ(own.script, fs::path(config::kSourceDir) / (std::string("../scripts/") +
                                                         (own.prompt == Prompt::MacOS ? "macos" : "linux") +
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
  EXPECT_EQ(admin_script("/s.sh", {"--helper", "/a \"b\"/h"}),
            R"(do shell script "bash '/s.sh' '--helper' '/a \"b\"/h'" with administrator privileges)");
}

}  // namespace
}  // namespace kivo::helper_install
