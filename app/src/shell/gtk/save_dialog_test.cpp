#include "shell/gtk/save_dialog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace kivo::gtk {
namespace {

// A folder of this test's own, removed at the end.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    gchar* made = g_dir_make_tmp("kivo-save-folder-XXXXXX", nullptr);
    if (made) dir = made;
    g_free(made);
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

TEST(SaveDialog, OpensInTheDocumentsFolderAndOtherwiseInTheHomeFolder) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty()) << "no scratch folder could be made";
  auto home = scratch.dir / "home";
  auto documents = home / "Documents";
  std::filesystem::create_directories(documents);
  std::ofstream(home / "notes.txt") << "a file, not a folder";
  std::filesystem::create_directory_symlink(documents, home / "docs-link");

  struct Case {
    const char* name;
    std::optional<std::filesystem::path> documents;  // none: the desktop names no documents folder
    std::filesystem::path expected;
  } cases[] = {
      {"the documents folder", documents, documents},
      {"a link to a folder", home / "docs-link", home / "docs-link"},
      {"none named", std::nullopt, home},
      {"named but empty", std::filesystem::path(), home},
      {"named but missing", home / "Dokumente", home},
      {"named but a file", home / "notes.txt", home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.documents ? c.documents->string() : "";
    EXPECT_EQ(save_dialog_folder(c.documents ? text.c_str() : nullptr, home), c.expected);
  }
}

}  // namespace
}  // namespace kivo::gtk
