// The real kivo-vpn-helper, run as root on a socket of its own, with clients running as the
// ordinary test user and the sing-box stand-in in a root-owned folder.
#include <spawn.h>
#include <sys/wait.h>

#include "core/process.h"
#include "helper_service_fixture.h"

// POSIX declares environ as the calling process's environment; the posix_spawn below passes it, so
// the core that the account starts itself inherits the run_as child's own variables.
extern char** environ;

namespace kivo::servicetest {
namespace {

// The helper started by the test user instead of root must print its refusal and exit 1 before it
// touches the path named by KIVO_HELPER_SOCKET. That path holds an ordinary file in a folder the
// user may write to, and its inode and contents are compared before and after.
TEST_F(HelperService, NonRootHelperRefusesToStartAndLeavesTheSocketAlone) {
  // A folder the test user may write to, so a helper that went on could remove the file.
  std::string dir = testsupport::run_as(*user_, [] {
                      // mkdtemp fills in the XXXXXX in place and returns null on failure, so an
                      // empty output means no folder was made. It runs as the user, so the folder
                      // belongs to the user.
                      char tmpl[] = "/tmp/kivo-nonroot.XXXXXX";
                      return std::string(mkdtemp(tmpl) ? tmpl : "");
                    }).output;
  ASSERT_FALSE(dir.empty());
  std::string sock = dir + "/helper.sock";
  // A plain user-owned file rather than a socket: a helper that unlinked or rebound the path would
  // change its inode or its contents.
  testsupport::write_file(sock, "leftover", user_->uid, user_->gid);
  struct stat before;
  ASSERT_EQ(stat(sock.c_str(), &before), 0);

  auto out = testsupport::run_as(*user_, [&] {
    // "2>&1" sends the helper's error output into the same pipe, and the echo appends the shell's
    // exit status, so one string holds both the message and the code.
    std::string cmd = testsupport::helper_binary() + " 2>&1; echo \"exit=$?\"";
    std::string text;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) text += buf;
    if (p) pclose(p);
    return text;
  }, {{"KIVO_HELPER_SOCKET", sock}});
  EXPECT_EQ(out.output, "kivo-vpn-helper must run as root\nexit=1\n");
  struct stat after;
  ASSERT_EQ(stat(sock.c_str(), &after), 0);
  // An unchanged inode shows the file was neither removed nor replaced; the contents check below
  // shows it was not rewritten.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(testsupport::read_file(sock), "leftover");
  fs::remove_all(dir);
}

// A socket file with no listener behind it must not stop the root helper. It starts on that path,
// answers a ping, and afterwards the path is a root-owned socket with mode 0666.
TEST_F(HelperService, StaleSocketFileDoesNotStopStartUp) {
  char tmpl[] = "/tmp/kivo-stale.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // mkdtemp creates the folder with mode 0700; 0755 lets the test user's client reach the socket
  // inside it.
  chmod(tmpl, 0755);
  std::string sock = std::string(tmpl) + "/helper.sock";
  {  // A socket file left behind by a crashed run: bound, never removed.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // No terminator is copied, which works only because addr was zero-initialised and the path is
    // shorter than sun_path.
    sock.copy(addr.sun_path, sock.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing without unlinking leaves a socket inode that nothing listens on, the state left when
    // a run ends without cleanup.
    close(fd);
  }
  HelperProcess helper({}, sock);
  struct stat st;
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  // 0666 lets any local user connect. The helper's checks of each peer, tested below, decide what
  // that peer may do.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(st.st_uid, 0u);
  auto pong = ask(helper, Request{protocol::Ping{}});
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_TRUE(pong->ok);
  helper.stop();
  fs::remove_all(tmpl);
}

// Runs the built helper as root with `args` against `socket`; gives its output and exit status.
std::pair<std::string, int> helper_command(const std::vector<std::string>& args, const std::string& socket) {
  // env sets the socket variable for the helper alone. A run that times out gives -2 and one that
  // cannot be started gives -1, so neither can be mistaken for the helper's own codes 0, 1 or 2.
  RunOptions options;
  options.timeout = 10s;
  std::vector<std::string> argv = {"env", std::string(protocol::kSocketEnv) + "=" + socket, testsupport::helper_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = run_process(argv, options);
  if (!ran) return {"could not run: " + ran.error(), -1};
  // Standard output and error are joined, so a case matches its text whichever stream the helper
  // used.
  return {ran->out + ran->err, ran->timed_out ? -2 : ran->exit_code};
}

// A second helper neither takes the socket of the one that runs nor touches its session; the
// command line's other uses only print.
TEST_F(HelperService, OneHelperAtATime) {
  // The first helper runs a session, so the test can show afterwards that no later command line
  // ended it.
  HelperProcess helper;
  user_files();
  Response started = start(helper);
  ASSERT_TRUE(started.ok && started.pid) << protocol::encode(started);
  struct stat before;
  ASSERT_EQ(stat(helper.socket_path().c_str(), &before), 0);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{}, 1, "kivo-vpn-helper: another kivo-vpn-helper is running (it holds " + helper.socket_path() + ".lock)\n"},
      {{"--help"}, 0, "Usage: kivo-vpn-helper [--stop | --help | --version]\n"},
      {{"--version"}, 0, "kivo-vpn-helper 0.1.0\n"},
      {{"--start"}, 2, "kivo-vpn-helper: unknown argument: --start\n"},
      {{"--stop", "now"}, 2, "kivo-vpn-helper: too many arguments\n"},
  };
  // Each case starts a new helper against the first one's socket, and the case's text is compared
  // as a prefix of what was printed. For the bare run, the lock named in the text is the socket
  // path with ".lock" appended.
  for (const auto& c : cases) {
    auto [out, status] = helper_command(c.args, helper.socket_path());
    EXPECT_EQ(status, c.status) << out;
    EXPECT_EQ(out.substr(0, c.says.size()), c.says);
  }
  struct stat after;
  ASSERT_EQ(stat(helper.socket_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the socket is the first helper's";
  // The same pid from status shows the first helper's session outlived all five commands.
  EXPECT_EQ(status(helper), *started.pid) << "its session goes on";

  // A helper of an older kind, without the lock, answering on the socket: left alone as well.
  char tmpl[] = "/tmp/kivo-older.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string sock = std::string(tmpl) + "/helper.sock";
  // A bare listening socket with no lock file next to it. The new helper must see that something
  // answers there, exit 1, and leave the path in place.
  int older = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  sock.copy(addr.sun_path, sock.size());
  ASSERT_EQ(bind(older, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // listen lets a connect to the path succeed even though nothing ever accepts, with a backlog of
  // 4.
  ASSERT_EQ(listen(older, 4), 0);
  auto [out, code] = helper_command({}, sock);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "kivo-vpn-helper: another kivo-vpn-helper answers on " + sock + "\n");
  // The path is still a socket, so the new helper did not remove the other listener's file.
  EXPECT_TRUE(fs::is_socket(sock));
  close(older);
  fs::remove_all(tmpl);
  stop(helper);
}

// With a peer of uid 0, ping, status and start all get the same refusal; only stop is answered
// with success, even though nothing runs.
TEST_F(HelperService, RootMayOnlyStop) {
  HelperProcess helper;
  // ask hands these ids to run_as_ids, so the client runs as root and not as the test user.
  const std::pair<uid_t, gid_t> root{0u, 0u};
  for (const Request& request : {Request{protocol::Ping{}}, Request{protocol::Status{}},
                                 Request{protocol::Start{stub_, dir_ + "/sing-box.json", dir_ + "/sing-box.log"}}}) {
    auto r = ask(helper, request, root);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Response::failure("refusing root peer")) << protocol::encode(request);
  }
  auto r = ask(helper, Request{protocol::Stop{}}, root);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Response::success());
}

// Lines with CRLF endings, blanks around them or unknown extra members get the same answer as a
// plain line. Each answer is one JSON line ending in "\n". With nothing started, status carries no
// pid.
TEST_F(HelperService, WellFormedLinesAreAnsweredHoweverPadded) {
  HelperProcess helper;
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"{\"cmd\":\"ping\"}\n", "{\"ok\":true}\n"},
      {"{\"cmd\":\"ping\"}\r\n", "{\"ok\":true}\n"},
      {"   {\"cmd\":\"ping\"}  \t \n", "{\"ok\":true}\n"},
      {"{\"cmd\":\"ping\",\"hello\":[1,2]}\n", "{\"ok\":true}\n"},
      {"{\"cmd\":\"status\"}\n", "{\"ok\":true,\"dns\":\"unset\",\"kill_switch\":\"off\"}\n"},
      {"{\"cmd\":\"stop\"}\n", "{\"ok\":true}\n"},
      {"{\"cmd\":\"ping\"}\n{\"cmd\":\"bogus\"}\n", "{\"ok\":true}\n"},  // only the first line counts
  };
  // raw gives everything the helper wrote before closing, so an answer to a second line on the
  // connection would appear here as extra text.
  for (const auto& c : cases) EXPECT_EQ(raw(helper, c.line), c.want) << c.line;
}

TEST_F(HelperService, MalformedLinesAreClosedWithoutAnAnswer) {
  // A 300 ms read limit keeps the two timeout cases short instead of waiting the helper's default
  // limit.
  HelperProcess helper(testsupport::Env{{"KIVO_HELPER_READ_TIMEOUT_MS", "300"}});
  struct Case {
    std::string line;
    std::string logged;  // on the helper's standard error, "" for nothing
  } cases[] = {
      {"\n", ""},
      {"   \r\n", ""},
      {"not json\n", "client error: bad request: [json.exception.parse_error"},
      {"{\"cmd\":\"reboot\"}\n", "client error: bad request: unknown variant string \"reboot\""},
      {"{\"cmd\":\"start\",\"bin\":\"/b\",\"config\":\"/c\"}\n", "client error: bad request: missing field `log`"},
      {"{\"cmd\":\"start\",\"bin\":\"/b\",\"config\":\"/c\",\"log\":\"/l\",\"log\":\"/m\"}\n",
       "client error: bad request: duplicate field `log`"},
      {"{\"cmd\":7}\n", "client error: bad request: invalid type: integer `7`, expected a string"},
      {std::string(70 * 1024, ' ') + "{\"cmd\":\"ping\"}\n", "client error: request line too long"},
      {"", "client error: request read timed out"},               // a peer that says nothing
      {"{\"cmd\":\"ping\"}", "client error: request read timed out"},  // … or never ends its line
  };
  // Every bad line must get an empty reply. Blank lines are closed without a log line, so only
  // cases with text poll the helper's error output, for up to 3 s and by substring. The 70 KiB of
  // leading blanks show that padding, accepted above, still counts toward a line limit below that
  // size.
  for (const auto& c : cases) {
    EXPECT_EQ(raw(helper, c.line), "") << c.line.substr(0, 80);
    if (!c.logged.empty()) {
      EXPECT_TRUE(helper.wait_for_stderr(c.logged, 3s)) << c.logged << "\n" << helper.stderr_text();
    }
  }
  // Still serving afterwards.
  EXPECT_EQ(raw(helper, "{\"cmd\":\"ping\"}\n"), "{\"ok\":true}\n");
}

// Each refusal is set up once and must give its exact text. The status check near the end shows
// that none of these starts left a sing-box running.
TEST_F(HelperService, EveryRefusalTextInItsPlace) {
  HelperProcess helper;
  user_files();
  const std::string config = dir_ + "/sing-box.json";
  const std::string log = dir_ + "/sing-box.log";
  const std::string elsewhere = testsupport::run_dir() + "/elsewhere";
  // A root-owned configuration outside the data folder, so only the folder check can refuse it.
  fs::create_directories(elsewhere);
  testsupport::write_file(elsewhere + "/sing-box.json", kTunConfig);
  // A sibling whose name begins with the data folder's own name. The check must compare whole path
  // components, or this folder would pass as a prefix match.
  fs::create_directories(user_->home + "/.local/share/dev.kivo.desktop-evil");
  fs::create_directories(dir_ + "/sub");
  testsupport::write_file(dir_ + "/sub/sing-box.json", kTunConfig, user_->uid, user_->gid);
  fs::create_directories(dir_ + "/empty");
  fs::create_directories(dir_ + "/root-only");
  // Root-owned with mode 0600. The expected "Permission denied" shows the helper reads the
  // configuration with the user's rights, not root's.
  testsupport::write_file(dir_ + "/root-only/sing-box.json", kTunConfig, 0, 0, 0600);
  fs::create_directories(dir_ + "/links");
  // A link inside the data folder that points outside it. The refusal names the link's own path,
  // not the folder.
  fs::create_symlink(elsewhere + "/sing-box.json", dir_ + "/links/sing-box.json");
  fs::create_directories(dir_ + "/bad");
  fs::create_directories(dir_ + "/out");
  // The same member given twice must be refused rather than settled by keeping either copy.
  testsupport::write_file(dir_ + "/bad/sing-box.json", R"({"log":{},"log":{}})", user_->uid, user_->gid);
  // log.output is refused as a member. The check after the loop shows the named file never came to
  // exist.
  testsupport::write_file(dir_ + "/out/sing-box.json", R"({"log":{"output":"/etc/kivo-test-output"}})", user_->uid, user_->gid);
  // The right file name, installed under a "bin" subfolder, so only its place fails the allowlist.
  std::string unallowed = trusted_.install("sing-box", "bin");
  std::string wrong_name = trusted_.install("singbox");
  std::string not_executable = trusted_.install("sing-box-noexec");
  // 0744 leaves execute to root alone. This binary passes the table's checks, and its failure
  // appears only at spawn, tested after the loop.
  chmod(not_executable.c_str(), 0744);
  std::string no_caps = trusted_.install("sing-box-nocaps");
  // setcap -r removes every file capability, leaving a binary that lacks all three.
  ASSERT_EQ(testsupport::run_command({"setcap", "-r", no_caps}), 0);
  // Permitted file capabilities go to whoever runs the file: the helper will not lend itself to that.
  std::string caps_for_all = trusted_.install("sing-box-forall");
  // "+ep" makes the capabilities effective and permitted for whoever runs the file. The fix text
  // asks for "+ei" instead.
  ASSERT_EQ(testsupport::run_command({"setcap", "cap_net_admin,cap_net_raw,cap_net_bind_service+ep", caps_for_all}), 0);
  std::string caps_only_net_admin = trusted_.install("sing-box-partial");
  // One capability of three counts as lacking and gives the same text as none at all.
  ASSERT_EQ(testsupport::run_command({"setcap", "cap_net_admin+ei", caps_only_net_admin}), 0);

  struct Case {
    std::string bin, config, log;
    std::string want;
  } cases[] = {
      {stub_, "/", log, "config has no parent"},
      {stub_, config, "/", "log has no parent"},
      {stub_, elsewhere + "/sing-box.json", log, "path " + elsewhere + " is outside allowed dir " + dir_},
      {stub_, user_->home + "/.local/share/dev.kivo.desktop-evil/sing-box.json", log,
       "path " + user_->home + "/.local/share/dev.kivo.desktop-evil is outside allowed dir " + dir_},
      {stub_, config, elsewhere + "/sing-box.log", "path " + elsewhere + " is outside allowed dir " + dir_},
      {stub_, dir_ + "/missing/sing-box.json", log, "canonicalize " + dir_ + "/missing: No such file or directory"},
      {stub_, dir_ + "/config.json", log, "config must be named sing-box.json"},
      {stub_, config, dir_ + "/other.log", "log must be named sing-box.log"},
      {stub_, dir_ + "/empty/sing-box.json", log, "config not found: " + dir_ + "/empty/sing-box.json"},
      {stub_, dir_ + "/links/sing-box.json", log, "path " + dir_ + "/links/sing-box.json is outside allowed dir " + dir_},
      {trusted_.path() + "/binaries/none", config, log,
       "canonicalize " + trusted_.path() + "/binaries/none: No such file or directory"},
      {wrong_name, config, log, "binary name not allowed: singbox"},
      {unallowed, config, log, "binary path not allowlisted: " + unallowed},
      {no_caps, config, log,
       "sing-box lacks its network capabilities; fix: sudo setcap cap_net_admin,cap_net_raw,cap_net_bind_service+ei " +
           no_caps},
      {caps_for_all, config, log,
       "sing-box gives its network capabilities to anyone who runs it; fix: sudo setcap "
       "cap_net_admin,cap_net_raw,cap_net_bind_service+ei " + caps_for_all},
      {caps_only_net_admin, config, log,
       "sing-box lacks its network capabilities; fix: sudo setcap cap_net_admin,cap_net_raw,cap_net_bind_service+ei " +
           caps_only_net_admin},
      {stub_, dir_ + "/root-only/sing-box.json", log, "config not readable: Permission denied"},
      {stub_, dir_ + "/bad/sing-box.json", log, "configuration member repeated: log"},
      {stub_, dir_ + "/out/sing-box.json", log, "configuration member not allowed: log.output"},
  };
  // start already flags a failed exchange; here the whole response must equal a failure with
  // exactly the case's text.
  for (const auto& c : cases) {
    Response r = start(helper, c.bin, c.config, c.log);
    EXPECT_EQ(r, Response::failure(c.want)) << c.bin << " " << c.config << " " << c.log;
  }
  EXPECT_FALSE(fs::exists("/etc/kivo-test-output"));

  // A log that cannot be opened, and an executable the user may not run.
  fs::create_directories(dir_ + "/sub/sing-box.log");
  EXPECT_EQ(start(helper, stub_, dir_ + "/sub/sing-box.json", dir_ + "/sub/sing-box.log"),
            Response::failure("open log: Is a directory"));
  EXPECT_EQ(start(helper, not_executable, config, log), Response::failure("spawn sing-box: Permission denied"));
  // A pid of nullopt from status confirms that no start above left a sing-box running.
  EXPECT_EQ(status(helper), std::nullopt) << "nothing was started";

  // A peer without a password entry, and one whose home is not UTF-8.
  auto nobody = ask(helper, Request{protocol::Start{stub_, config, log}}, std::pair{54321u, 54321u});
  ASSERT_TRUE(nobody) << nobody.error();
  EXPECT_EQ(*nobody, Response::failure("no passwd entry for uid 54321"));
  // The byte 0xff cannot occur in valid UTF-8, so the helper cannot turn this home into a path and
  // refuses before any file check.
  auto odd = testsupport::extra_user("badhome", "/nonexistent/kivo\xff");
  auto bad_home = ask(helper, Request{protocol::Start{stub_, config, log}}, std::pair{odd.uid, odd.gid});
  ASSERT_TRUE(bad_home) << bad_home.error();
  EXPECT_EQ(*bad_home, Response::failure("invalid home path"));

  // The data directory cannot be made: a file stands in its place.
  fs::remove_all(dir_);
  // A plain file at the data folder's path makes the folder's creation fail with "File exists".
  testsupport::write_file(dir_, "", user_->uid, user_->gid);
  EXPECT_EQ(start(helper), Response::failure("File exists"));
  fs::remove_all(elsewhere);
}

// A successful start, with every property of the child checked: ids, capabilities, environment,
// descriptors and working folder. Then status and stop, ending with the child reaped.
TEST_F(HelperService, StartStatusStopRunsTheStandInAsTheUser) {
  HelperProcess helper;
  user_files();
  // The configuration reached through a linked folder: sing-box gets the resolved path.
  fs::create_directories(dir_ + "/real");
  // The configuration is moved into real/ and reached through the link via/, which lies inside the
  // data folder, so the link passes the checks.
  fs::rename(dir_ + "/sing-box.json", dir_ + "/real/sing-box.json");
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/via");
  Response r = start(helper, stub_, dir_ + "/via/sing-box.json", dir_ + "/sing-box.log");
  ASSERT_TRUE(r.ok) << protocol::encode(r);
  ASSERT_TRUE(r.pid);
  pid_t pid = static_cast<pid_t>(*r.pid);
  Response expected = Response::success(*r.pid);
  expected.dns = "unset";  // a configuration whose TUN inbound names no address
  expected.kill_switch = "off";
  EXPECT_EQ(r, expected);

  EXPECT_TRUE(testsupport::process_alive(pid));
  // The checked bytes, sealed: a rewrite of the user's file reaches it at no reload.
  EXPECT_EQ(proc_cmdline(pid), (std::vector<std::string>{fs::canonical(stub_), "run", "-c", "/dev/fd/3", "--disable-color"}));
  // The child's descriptor 3 holds exactly the configuration bytes, not a path back to the user's
  // file.
  EXPECT_EQ(testsupport::read_file("/proc/" + std::to_string(pid) + "/fd/3"), kTunConfig);
  std::string uid = std::to_string(user_->uid);
  // All four Uid fields (real, effective, saved, filesystem) are the user's, so the child keeps no
  // root id it could regain.
  EXPECT_EQ(proc_status(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  // Only the first Gid field, the real group, is compared, as a prefix as long as the expected
  // number.
  EXPECT_EQ(proc_status(pid, "Gid").substr(0, std::to_string(user_->gid).size()), std::to_string(user_->gid));
  // CAP_NET_BIND_SERVICE (10), CAP_NET_ADMIN (12), CAP_NET_RAW (13): the helper's child holds
  // them inheritable and the file's inheritable capabilities raise them, bounded to those; nothing
  // ambient, so a program it starts gets none (see AnAccountRunningTheCoreItselfGetsNoCapabilities).
  EXPECT_EQ(proc_status(pid, "CapEff"), "0000000000003400");
  EXPECT_EQ(proc_status(pid, "CapPrm"), "0000000000003400");
  EXPECT_EQ(proc_status(pid, "CapBnd"), "0000000000003400");
  EXPECT_EQ(proc_status(pid, "CapAmb"), "0000000000000000");
  EXPECT_EQ(proc_status(pid, "CapInh"), "0000000000003400");
  // An environment of its own: nothing of the helper's (the test gave it KIVO_HELPER_SOCKET).
  std::string environ_text = testsupport::read_file("/proc/" + std::to_string(pid) + "/environ");
  // Exactly three NUL-separated variables. The s suffix makes a std::string, so the embedded NULs
  // stay in the expected value; a plain literal would end at the first one.
  EXPECT_EQ(environ_text, "HOME=" + user_->home + "\0PATH=/usr/sbin:/usr/bin:/sbin:/bin\0LANG=C.UTF-8\0"s);
  // The working folder is the resolved real/, not via/, matching the resolved path sing-box was
  // given.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::canonical(dir_) / "real");
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) fds.push_back(e.path().filename());
  std::sort(fds.begin(), fds.end());
  // Exactly standard input, output, error and the configuration descriptor.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"})) << "no descriptor of the helper is inherited";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  // Standard output goes to the log file at its resolved path.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), fs::canonical(dir_ + "/sing-box.log"));

  struct stat st;
  ASSERT_EQ(stat((dir_ + "/sing-box.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_->uid) << "the log is created by the user, not root";
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the log shows the user's browsing";
  // The log line shows the child ran and wrote into the log the user owns.
  EXPECT_NE(testsupport::read_file(dir_ + "/sing-box.log").find("INFO[0000] sing-box started"), std::string::npos);

  EXPECT_EQ(status(helper), *r.pid);
  auto stopped = ask(helper, Request{protocol::Stop{}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, Response::success());
  EXPECT_FALSE(testsupport::process_alive(pid));
  // A zombie keeps its /proc entry, so the entry being gone shows the helper also reaped the
  // child.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "reaped, not a zombie";
  EXPECT_EQ(status(helper), std::nullopt);
}

// The installed core's capabilities come only with the helper: the same file run by an account
// itself (in the group kivo, as the test user is) has none.
TEST_F(HelperService, AnAccountRunningTheCoreItselfGetsNoCapabilities) {
  // No helper runs in this test: the user spawns the installed file directly.
  user_files();
  const std::string config = dir_ + "/sing-box.json";
  // canonical resolves links, so the user runs the very file the helper would start.
  const std::string stand_in = fs::canonical(stub_);
  auto caps_of_own_run = [&](const std::vector<std::string>& argv) {
    return testsupport::run_as(*user_, [&] {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      pid_t pid = 0;
      if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return std::string("spawn failed");
      std::string caps;
      // Reads the child's effective and permitted sets from /proc after a 20 ms pause.
      for (int i = 0; i < 100 && caps.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        caps = proc_status(pid, "CapEff") + " " + proc_status(pid, "CapPrm");
      }
      // SIGKILL followed by waitpid leaves neither the child nor a zombie behind.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return caps;
    }).output;
  };
  // Both sets are all zero: the file grants nothing to an account that runs it itself.
  EXPECT_EQ(caps_of_own_run({stand_in, "run", "-c", config, "--disable-color"}), "0000000000000000 0000000000000000");

}

// A second start replaces the first session: a new pid, the old process gone from /proc, and
// status reporting the new one.
TEST_F(HelperService, SecondStartStopsTheFirst) {
  HelperProcess helper;
  user_files();
  Response first = start(helper);
  ASSERT_TRUE(first.ok && first.pid) << protocol::encode(first);
  Response second = start(helper);
  ASSERT_TRUE(second.ok && second.pid) << protocol::encode(second);
  EXPECT_NE(*first.pid, *second.pid);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*first.pid))) << "killed and reaped";
  EXPECT_TRUE(testsupport::process_alive(static_cast<pid_t>(*second.pid)));
  EXPECT_EQ(status(helper), *second.pid);
  stop(helper);
  EXPECT_FALSE(testsupport::process_alive(static_cast<pid_t>(*second.pid)));
}

// sing-box takes its routing rules down only when it is asked to end; one that does not end in
// time is killed.
TEST_F(HelperService, StopAsksSingBoxToCloseAndKillsOnlyWhenItWillNot) {
  // The closing case must finish within 2 s. The ignoring case must take at least 2.5 s and less
  // than 6 s, which bounds how long the helper waits before it kills.
  struct Case {
    const char* what;
    testsupport::Env env;
    const char* log_line;
    std::chrono::milliseconds at_least, below;
  } cases[] = {
      {"closes", {}, "sing-box: closing", 0ms, 2s},
      {"ignores the request", {{"KIVO_STUB_IGNORE_TERM", "1"}}, "stand-in: ignoring SIGTERM", 2500ms, 6s},
  };
  for (const auto& c : cases) {
    // A new helper for each case, so each case's environment applies from the helper's start.
    HelperProcess helper(c.env);
    user_files();
    Response r = start(helper);
    ASSERT_TRUE(r.ok && r.pid) << c.what << ": " << protocol::encode(r);
    auto t0 = std::chrono::steady_clock::now();
    stop(helper);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*r.pid))) << c.what << ": ended and reaped";
    // The log line shows which way the program went: it closed on the request, or ignored SIGTERM.
    EXPECT_NE(testsupport::read_file(dir_ + "/sing-box.log").find(c.log_line), std::string::npos) << c.what;
    EXPECT_GE(took, c.at_least) << c.what;
    EXPECT_LT(took, c.below) << c.what;
  }
}

// Three ways sing-box can exit early. Each start fails with the same error text, a trimmed log
// tail holding the cause, and no pid, and leaves no zombie behind.
TEST_F(HelperService, EarlyExitsAreReportedWithTheTrimmedLogTail) {
  struct Case {
    const char* what;
    testsupport::Env env;
    std::string config;
    std::string tail;  // what the log tail must contain
  } cases[] = {
      {"exits at once", {{"KIVO_STUB_EXIT_IMMEDIATELY", "3:stand-in failed on purpose"}}, kTunConfig,
       "ERROR[0000] stand-in failed on purpose"},
      {"no tun inbound", {}, R"({"log":{"level":"info"}})", "needs an inbound of type tun"},
      // Exits after the spawn but well inside the 1.2 s: a zombie would still look alive.
      {"exits after half a second", {{"KIVO_STUB_EXIT_AFTER_MS", "500"}}, kTunConfig, "exiting as told after 500 ms"},
  };
  for (const auto& c : cases) {
    HelperProcess helper(c.env);
    user_files(c.config);
    Response r = start(helper);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, "sing-box exited immediately after start") << c.what;
    ASSERT_TRUE(r.log_tail) << c.what;
    EXPECT_NE(r.log_tail->find(c.tail), std::string::npos) << c.what << ": " << *r.log_tail;
    // The tail equals its own trim, so it has no leading or trailing blanks.
    EXPECT_EQ(*r.log_tail, std::string(protocol::trim(*r.log_tail))) << "trimmed";
    EXPECT_EQ(r.pid, std::nullopt);
    // An empty list shows the helper reaped the child that exited.
    EXPECT_EQ(zombie_children(helper.pid()), std::vector<pid_t>{}) << c.what;
    EXPECT_EQ(status(helper), std::nullopt) << c.what;
  }
}

TEST_F(HelperService, LogTailCutInsideACharacterStartsAtTheNextOne) {
  // The log's last 4096 bytes begin two bytes into a "€" (three bytes each).
  std::string euros;
  for (int i = 0; i < 1400; ++i) euros += "€";
  // The same "code:text" form as in the early-exit cases above, with exit code 1.
  HelperProcess helper(testsupport::Env{{"KIVO_STUB_EXIT_IMMEDIATELY", "1:" + euros + "!"}});
  user_files();
  Response r = start(helper);
  ASSERT_TRUE(r.log_tail) << protocol::encode(r);
  std::string want;
  // 1364 × 3 = 4092 bytes; with the two bytes of the cut character that makes 4094, leaving two of
  // the 4096 for "!" and one more byte that trimming removes. So the tail begins at the next whole
  // "€".
  for (int i = 0; i < 1364; ++i) want += "€";
  EXPECT_EQ(*r.log_tail, want + "!");
}

TEST_F(HelperService, StatusAfterTheStandInEndsOnItsOwnReportsNoPid) {
  // 1600 ms ends the program after the start's 1.2-second check, so the start succeeds first.
  HelperProcess helper(testsupport::Env{{"KIVO_STUB_EXIT_AFTER_MS", "1600"}});
  user_files();
  Response r = start(helper);
  ASSERT_TRUE(r.ok && r.pid) << protocol::encode(r);
  EXPECT_EQ(status(helper), *r.pid);
  auto path = "/proc/" + std::to_string(*r.pid);
  // Waits up to 300 × 10 ms = 3 s for the entry to vanish.
  for (int i = 0; i < 300 && fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  // Gone from the process table as soon as it ended: `ps -p` (the app's liveness test) agrees.
  EXPECT_FALSE(fs::exists(path));
  // ps -p exits non-zero when no process has that pid.
  EXPECT_NE(testsupport::run_command({"ps", "-p", std::to_string(*r.pid)}), 0);
  EXPECT_EQ(status(helper), std::nullopt);
}

// Five setups in which the user's own files would have root run or write something outside the
// data folder. Each must be refused, and no marker or target file may appear.
TEST_F(HelperService, AttacksAreRefusedAndNothingHappensAsRoot) {
  HelperProcess helper;
  user_files();
  const std::string config = dir_ + "/sing-box.json";
  const std::string log = dir_ + "/sing-box.log";
  // The pid keeps the marker name apart from other runs. Any user script started by the helper
  // would create this file.
  const std::string marker = "/tmp/kivo-attack-marker-" + std::to_string(getpid());
  fs::remove(marker);

  // 1. An executable of the user's, named and placed to pass the allowlist.
  std::string planted = user_->home + "/binaries/sing-box";
  fs::create_directories(user_->home + "/binaries");
  // User-owned and writable, in the user's home. Its name and folder match the allowlist, yet it
  // must be refused for being writable by a non-root user.
  testsupport::write_file(planted, "#!/bin/sh\ntouch " + marker + "\n", user_->uid, user_->gid, 0755);
  EXPECT_EQ(start(helper, planted, config, log),
            Response::failure("binary not trusted: " + planted + " is writable by a non-root user"));

  // 2. Configurations naming root's files.
  struct Case {
    std::string config;
    std::string target;  // what must not come to exist
    std::string want;
  } cases[] = {
      {R"({"inbounds":[{"type":"tun"}],"log":{"output":"/etc/kivo-attack-log"}})", "/etc/kivo-attack-log",
       "configuration member not allowed: log.output"},
      {R"({"inbounds":[{"type":"tun"}],"experimental":{"cache_file":{"enabled":true,"path":"/root/kivo-attack.db"}}})",
       "/root/kivo-attack.db",
       "configuration value not allowed: experimental.cache_file.path: \"/root/kivo-attack.db\" is outside the data "
       "folder " + dir_},
      // A program of the user's, in the data folder, named by an outbound that would start it.
      {R"({"inbounds":[{"type":"tun"}],"outbounds":[{"type":"tor","executable_path":")" + dir_ + R"(/tor"}]})", marker,
       "configuration member not allowed: outbounds[0].type \"tor\""},
  };
  // The script the tor outbound names. The outbound's type must be refused before anything could
  // run it.
  testsupport::write_file(dir_ + "/tor", "#!/bin/sh\ntouch " + marker + "\n", user_->uid, user_->gid, 0755);
  for (const auto& c : cases) {
    testsupport::write_file(config, c.config, user_->uid, user_->gid);
    EXPECT_EQ(start(helper), Response::failure(c.want)) << c.config;
    EXPECT_FALSE(fs::exists(c.target));
  }

  // 3. The log replaced by a link to a root file: neither emptied nor written.
  testsupport::write_file(config, kTunConfig, user_->uid, user_->gid);
  const std::string precious = "/var/tmp/kivo-precious-" + std::to_string(getpid());
  testsupport::write_file(precious, "root's data\n", 0, 0, 0644);
  // The log path becomes a link to a root file with mode 0644. Opening it with the user's rights
  // fails, and the unchanged contents show the file was neither truncated nor written.
  fs::create_symlink(precious, log);
  EXPECT_EQ(start(helper), Response::failure("open log: Permission denied"));
  EXPECT_EQ(testsupport::read_file(precious), "root's data\n");
  fs::remove(log);

  // 4. A link planted where the data directory's parents would be made.
  const std::string root_dir = "/var/tmp/kivo-root-dir-" + std::to_string(getpid());
  fs::create_directories(root_dir);
  chmod(root_dir.c_str(), 0755);
  fs::remove_all(user_->home + "/.local");
  fs::create_directory_symlink(root_dir, user_->home + "/.local");
  // lchown changes the owner of the link itself, so .local looks like the user's own folder.
  // Following it would create folders inside root_dir.
  lchown((user_->home + "/.local").c_str(), user_->uid, user_->gid);
  EXPECT_EQ(start(helper), Response::failure("Permission denied"));
  // root_dir stays empty, so no folder was created through the link.
  EXPECT_TRUE(fs::is_empty(root_dir)) << "nothing created in root's folder";

  // 5. A missing data directory is made by and for the user.
  fs::remove(user_->home + "/.local");
  // The result is not checked; what matters is what the start created.
  start(helper);
  for (const char* sub : {"/.local", "/.local/share", "/.local/share/dev.kivo.desktop"}) {
    struct stat st;
    ASSERT_EQ(lstat((user_->home + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    EXPECT_EQ(st.st_uid, user_->uid) << sub;
    // Each level is a real directory, not a link, owned by the user and mode 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }

  EXPECT_FALSE(fs::exists(marker));
  // After all five steps, no sing-box is running.
  EXPECT_EQ(status(helper), std::nullopt);
  fs::remove(precious);
  fs::remove_all(root_dir);
}

TEST_F(HelperService, APeerThatLeavesBeforeTheAnswerDoesNotHurtTheHelper) {
  HelperProcess helper;
  user_files();
  // A start line, so the helper spends its 1.2-second check before answering, giving the peer time
  // to leave.
  std::string line = protocol::encode(Request{protocol::Start{stub_, dir_ + "/sing-box.json", dir_ + "/sing-box.log"}}) + "\n";
  testsupport::run_as(*user_, [&] {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    helper.socket_path().copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::string("connect failed");
    // MSG_NOSIGNAL makes a closed socket return an error instead of raising SIGPIPE in the client.
    send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    close(fd);  // gone before the 1.2-second check ends
    return std::string();
  });
  // The helper logs the failed write of its answer; the ping below shows it keeps serving.
  EXPECT_TRUE(helper.wait_for_stderr("client error: Broken pipe", 5s)) << helper.stderr_text();
  auto pong = ask(helper, Request{protocol::Ping{}});
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_TRUE(pong->ok);
  stop(helper);
}

TEST_F(HelperService, ConnectionsAreServedConcurrently) {
  HelperProcess helper;
  user_files();
  // Pings from many clients at once are answered while a start is in its 1.2-second check: each
  // answer comes before the start's. Fifteen, so that with the start they stay within one
  // user's connection cap.
  constexpr int kPings = 15;
  auto out = testsupport::run_as(*user_, [&] {
    // The start runs on its own thread, so the pings can be sent while it is still waiting on its
    // check.
    auto starter = std::async(std::launch::async, [&] {
      auto r = unix_helper::rpc(Request{protocol::Start{stub_, dir_ + "/sing-box.json", dir_ + "/sing-box.log"}},
                                {helper.socket_path()});
      return std::make_pair(r && r->ok, std::chrono::steady_clock::now());
    });
    // The start is in its check once its sing-box has said it started.
    bool in_check = false;
    // Waits up to 300 × 10 ms = 3 s for the log line.
    for (int i = 0; i < 300 && !in_check; ++i) {
      in_check = testsupport::read_file(dir_ + "/sing-box.log").find("sing-box started") != std::string::npos;
      if (!in_check) std::this_thread::sleep_for(10ms);
    }
    if (!in_check) return std::string("sing-box never said it started");
    std::vector<std::future<std::pair<bool, std::chrono::steady_clock::time_point>>> pings;
    for (int i = 0; i < kPings; ++i)
      pings.push_back(std::async(std::launch::async, [&] {
        auto r = unix_helper::rpc(Request{protocol::Ping{}}, {helper.socket_path()});
        return std::make_pair(r && r->ok, std::chrono::steady_clock::now());
      }));
    auto [started, start_answered] = starter.get();
    std::string s;
    for (auto& p : pings) {
      auto [ok, answered] = p.get();
      // "y" only for a ping that succeeded and was answered before the start was. A start that
      // blocked other connections would turn every answer into "n".
      s += ok && answered < start_answered ? "y" : "n";
    }
    return s + (started ? " started" : " not started");
  });
  // Every ping answered during the check, and the start itself still succeeded.
  EXPECT_EQ(out.output, std::string(kPings, 'y') + " started");
  stop(helper);
}

}  // namespace
}  // namespace kivo::servicetest
