#include "logs/log_tail.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_shell.h"

namespace kivo {
namespace {

using Lines = std::vector<std::string>;

void append(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
}

TEST(LogFileReader, SplitsCompleteLinesOnBytesAndKeepsTheRestForTheNextPass) {
  testing::TempDir dir;
  auto log = dir.path() / "sing-box.log";
  LogFileReader reader(log);
  EXPECT_EQ(reader.poll(), Lines{}) << "a missing file yields nothing";

  append(log, "a\r\r\nb");
  EXPECT_EQ(reader.poll(), Lines{"a"});
  append(log, "c\n\n\r\r\n");
  EXPECT_EQ(reader.poll(), Lines{"bc"}) << "empty and carriage-return-only lines give no record";
  EXPECT_EQ(reader.poll(), Lines{}) << "lines already pushed are never pushed again";

  append(log, "one\ntwo\nthree\n");
  EXPECT_EQ(reader.poll(), (Lines{"one", "two", "three"}));
}

TEST(LogFileReader, AnInvalidByteOrACutCharacterDoesNotStopTheTail) {
  testing::TempDir dir;
  auto log = dir.path() / "sing-box.log";
  LogFileReader reader(log);
  // A stray byte, then a character cut by the writer in the middle.
  append(log, "bad \xff byte\nhalf \xc3");
  EXPECT_EQ(reader.poll(), Lines{"bad \xff byte"});
  append(log, "\xa9 done\nnext\n");
  EXPECT_EQ(reader.poll(), (Lines{"half \xc3\xa9 done", "next"}));
}

TEST(LogFileReader, TheUnterminatedRestIsTrimmed) {
  testing::TempDir dir;
  auto log = dir.path() / "sing-box.log";
  LogFileReader reader(log);
  append(log, "done\n  last words \t");
  EXPECT_EQ(reader.poll(), Lines{"done"});
  EXPECT_EQ(reader.take_rest(), "last words");
  EXPECT_EQ(reader.take_rest(), "");
}

}  // namespace
}  // namespace kivo
