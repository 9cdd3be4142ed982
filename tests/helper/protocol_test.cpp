// The helper protocol's line codec: exact encodings and the strictness of both readers.
#include <gtest/gtest.h>

#include "kivo/protocol.h"

namespace kivo::protocol {
namespace {

TEST(ProtocolEncode, RequestsAreCompactWithKeysInOrder) {
  EXPECT_EQ(encode(Request{Ping{}}), R"({"cmd":"ping"})");
  EXPECT_EQ(encode(Request{Stop{}}), R"({"cmd":"stop"})");
  EXPECT_EQ(encode(Request{Status{}}), R"({"cmd":"status"})");
  EXPECT_EQ(encode(Request{Start{"/a b/sing-box", "/d/sing-box.json", "/d/\"q\"\n/sing-box.log"}}),
            R"({"cmd":"start","bin":"/a b/sing-box","config":"/d/sing-box.json","log":"/d/\"q\"\n/sing-box.log"})");
}

TEST(ProtocolEncode, ResponsesOmitAbsentFields) {
  EXPECT_EQ(encode(Response::success()), R"({"ok":true})");
  EXPECT_EQ(encode(Response::success(4242)), R"({"ok":true,"pid":4242})");
  EXPECT_EQ(encode(Response::failure("refusing root peer")), R"({"ok":false,"error":"refusing root peer"})");
  EXPECT_EQ(encode(Response::err_with_log("sing-box exited immediately after start", "a\nb")),
            R"({"ok":false,"error":"sing-box exited immediately after start","log_tail":"a\nb"})");
  EXPECT_EQ(encode(Response::err_with_log("x", std::nullopt)), R"({"ok":false,"error":"x"})");
  Response all{true, 4294967295u, "e", "t", "failed: D-Bus: x", "blocking"};
  EXPECT_EQ(encode(all),
            R"({"ok":true,"pid":4294967295,"error":"e","log_tail":"t","dns":"failed: D-Bus: x","kill_switch":"blocking"})");
}

TEST(ProtocolEncode, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(encode(Request{Start{"/x\xff/sing-box", "c", "l"}}),
            "{\"cmd\":\"start\",\"bin\":\"/x\xEF\xBF\xBD/sing-box\",\"config\":\"c\",\"log\":\"l\"}");
}

TEST(ProtocolDecode, RequestsRoundTripAndAcceptAnyKeyOrderAndUnknownKeys) {
  for (const Request& r : {Request{Ping{}}, Request{Stop{}}, Request{Status{}},
                           Request{Start{"/b/sing-box", "/c/sing-box.json", "/l/sing-box.log"}}}) {
    auto back = decode_request(encode(r));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);
  }
  auto reordered = decode_request(R"({"log":"L","extra":[1,{"x":null}],"config":"C","bin":"B","cmd":"start"})");
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(*reordered, (Request{Start{"B", "C", "L"}}));
  auto ping = decode_request(R"({"cmd":"ping","bin":5,"verbose":true})");
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_EQ(*ping, Request{Ping{}});
}

TEST(ProtocolDecode, MalformedRequestsAreRejectedWithAReason) {
  struct Case {
    const char* line;
    const char* reason;  // part of the error text
  } cases[] = {
      {"", "unexpected end of input"},
      {"not json", "parse error"},
      {R"({"cmd":"ping"} trailing)", "parse error"},
      {R"(["ping"])", "invalid type: sequence, expected a map"},
      {R"("ping")", "invalid type: string \"ping\", expected a map"},
      {R"({})", "missing field `cmd`"},
      {R"({"cmd":5})", "invalid type: integer `5`, expected a string"},
      {R"({"cmd":null})", "invalid type: null, expected a string"},
      {R"({"cmd":"reboot"})", "unknown variant string \"reboot\", expected one of `ping`, `start`, `stop`, `status`"},
      {R"({"cmd":"PING"})", "unknown variant"},
      {R"({"cmd":"ping","cmd":"stop"})", "duplicate field `cmd`"},
      {R"({"cmd":"start","bin":"b","config":"c"})", "missing field `log`"},
      {R"({"cmd":"start","config":"c","log":"l"})", "missing field `bin`"},
      {R"({"cmd":"start","bin":"b","config":"c","log":"l","log":"m"})", "duplicate field `log`"},
      {R"({"cmd":"start","bin":"b","bin":"b","config":"c","log":"l"})", "duplicate field `bin`"},
      {R"({"cmd":"start","bin":["b"],"config":"c","log":"l"})", "invalid type: sequence, expected a string"},
      {R"({"cmd":"start","bin":"b","config":{},"log":"l"})", "invalid type: map, expected a string"},
      {"{\"cmd\":\"ping\",\"x\":\"\xff\"}", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = decode_request(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.line << " → " << r.error();
  }
}

TEST(ProtocolDecode, NestedDuplicateKeysAreNotTopLevelRepeats) {
  auto r = decode_request(R"({"cmd":"ping","x":{"cmd":1,"cmd":2}})");
  ASSERT_TRUE(r) << r.error();
}

TEST(ProtocolKillSwitch, TheStartMemberIsOptionalAndRoundTrips) {
  struct Case {
    const char* line;
    std::optional<KillSwitch> want;
  } cases[] = {
      {R"({"cmd":"start","bin":"b","config":"c","log":"l"})", std::nullopt},
      {R"({"cmd":"start","bin":"b","config":"c","log":"l","kill_switch":{"allow_lan":false}})", KillSwitch{false}},
      {R"({"kill_switch":{"allow_lan":true},"cmd":"start","bin":"b","config":"c","log":"l"})", KillSwitch{true}},
  };
  for (const auto& c : cases) {
    auto r = decode_request(c.line);
    ASSERT_TRUE(r) << c.line << " → " << r.error();
    Request want{Start{"b", "c", "l", c.want}};
    EXPECT_EQ(*r, want) << c.line;
    EXPECT_EQ(decode_request(encode(want)).value(), want);
  }
  EXPECT_EQ(encode(Request{Start{"b", "c", "l", KillSwitch{true}}}),
            R"({"cmd":"start","bin":"b","config":"c","log":"l","kill_switch":{"allow_lan":true}})");
  // Other commands ignore it, as they ignore every member that is not theirs.
  EXPECT_EQ(decode_request(R"({"cmd":"stop","kill_switch":7})").value(), Request{Stop{}});
}

TEST(ProtocolKillSwitch, AnythingButExactlyAllowLanIsRefused) {
  struct Case {
    const char* member;  // the value of "kill_switch"
    const char* reason;
  } cases[] = {
      {"true", "invalid type: boolean `true`, expected a map"},
      {"null", "invalid type: null, expected a map"},
      {"\"on\"", "expected a map"},
      {"[]", "invalid type: sequence, expected a map"},
      {"{}", "missing field `kill_switch.allow_lan`"},
      {R"({"allow_lan":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"allow_lan":"yes"})", "expected a boolean"},
      {R"({"allow_lan":null})", "invalid type: null, expected a boolean"},
      {R"({"allow_lan":true,"allow_lan":false})", "duplicate field `kill_switch.allow_lan`"},
      {R"({"allow_lan":true,"rules":"accept"})", "unknown field `kill_switch.rules`, expected `allow_lan`"},
      {R"({"allow_lan":true,"nested":{"allow_lan":1,"allow_lan":2}})", "unknown field `kill_switch.nested`"},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(R"({"cmd":"start","bin":"b","config":"c","log":"l","kill_switch":)") + c.member + "}";
    auto r = decode_request(line);
    ASSERT_FALSE(r) << line;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << line << " → " << r.error();
  }
  auto twice = decode_request(
      R"({"cmd":"start","bin":"b","config":"c","log":"l","kill_switch":{"allow_lan":true},"kill_switch":{"allow_lan":true}})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate field `kill_switch`"), std::string::npos) << twice.error();
  // Repeated keys in another member's map are not the kill switch's.
  EXPECT_TRUE(decode_request(
      R"({"cmd":"start","bin":"b","config":"c","log":"l","x":{"allow_lan":1,"allow_lan":2},"kill_switch":{"allow_lan":true}})"));
}

TEST(ProtocolDecode, ResponsesTreatNullAsAbsentAndRequireOk) {
  struct Case {
    const char* line;
    Response want;
  } good[] = {
      {R"({"ok":true})", Response::success()},
      {R"({"ok":true,"pid":null,"error":null,"log_tail":null,"dns":null,"kill_switch":null})", Response::success()},
      {R"({"ok":true,"pid":7,"dns":"set"})", Response{true, 7u, {}, {}, "set"}},
      {R"({"ok":true,"kill_switch":"blocking"})", Response{true, {}, {}, {}, {}, "blocking"}},
      {R"({"log_tail":"t","error":"e","ok":false,"future":{"a":1}})", Response::err_with_log("e", "t")},
      {R"({"ok":true,"pid":4294967295})", Response::success(4294967295u)},
  };
  for (const auto& c : good) {
    auto r = decode_response(c.line);
    ASSERT_TRUE(r) << c.line << " → " << r.error();
    EXPECT_EQ(*r, c.want) << c.line;
  }
  struct Bad {
    const char* line;
    const char* reason;
  } bad[] = {
      {"", "unexpected end of input"},
      {R"({"pid":1})", "missing field `ok`"},
      {R"({"ok":null})", "invalid type: null, expected a boolean"},
      {R"({"ok":"true"})", "expected a boolean"},
      {R"({"ok":true,"pid":-1})", "invalid type: integer `-1`, expected an unsigned 32-bit integer"},
      {R"({"ok":true,"pid":4294967296})", "expected an unsigned 32-bit integer"},
      {R"({"ok":true,"pid":1.5})", "floating point"},
      {R"({"ok":true,"pid":"7"})", "expected an unsigned 32-bit integer"},
      {R"({"ok":false,"error":7})", "invalid type: integer `7`, expected a string"},
      {R"({"ok":false,"log_tail":[]})", "expected a string"},
      {R"({"ok":true,"dns":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"ok":true,"dns":"set","dns":"unset"})", "duplicate field `dns`"},
      {R"({"ok":true,"kill_switch":{"allow_lan":true}})", "invalid type: map, expected a string"},
      {R"({"ok":true,"kill_switch":"on","kill_switch":"off"})", "duplicate field `kill_switch`"},
      {R"({"ok":true,"ok":false})", "duplicate field `ok`"},
      {R"([true])", "expected a map"},
  };
  for (const auto& c : bad) {
    auto r = decode_response(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.line << " → " << r.error();
  }
}

TEST(ProtocolTrim, RemovesWhitespaceAtBothEnds) {
  EXPECT_EQ(trim("  {\"cmd\":\"ping\"}\r\n"), R"({"cmd":"ping"})");
  EXPECT_EQ(trim(" \t\r\n"), "");
  EXPECT_EQ(trim("a b"), "a b");
}

TEST(ProtocolSocket, EnvironmentOverridesTheCompiledPath) {
  unsetenv(kSocketEnv);
  EXPECT_EQ(socket_path(), KIVO_HELPER_SOCKET_FOR_TESTS);
  setenv(kSocketEnv, "/tmp/other.sock", 1);
  EXPECT_EQ(socket_path(), "/tmp/other.sock");
  setenv(kSocketEnv, "", 1);
  EXPECT_EQ(socket_path(), KIVO_HELPER_SOCKET_FOR_TESTS);
  unsetenv(kSocketEnv);
}

}  // namespace
}  // namespace kivo::protocol
