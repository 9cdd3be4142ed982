#include <gtest/gtest.h>

#include "window/assets.h"

namespace kivo {
namespace {

TEST(Assets, RequestPathsMapToEmbeddedFiles) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/index-Ab12.js", "assets/index-Ab12.js"},
      {"/assets//x.css", "assets/x.css"},
      {"/icon-32.png?v=2#frag", "icon-32.png"},
      {"/a%20b.txt", "a b.txt"},
      {"/../etc/passwd", std::nullopt},
      {"/assets/../../x", std::nullopt},
      {"/%2e%2e/x", std::nullopt},
      {"/./index.html", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/cut%2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_file_for(c.path), c.want) << c.path;
}

TEST(Assets, MediaTypesByExtension) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-Ab12.js", "text/javascript; charset=utf-8"},
      {"assets/x.CSS", "text/css; charset=utf-8"},
      {"icon-32.png", "image/png"},
      {"logo.svg", "image/svg+xml"},
      {"route-preset/locales.json", "application/json"},
      {"fonts/a.woff2", "font/woff2"},
      {"LICENSE", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.file), c.want) << c.file;
}

}  // namespace
}  // namespace kivo
