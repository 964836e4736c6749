// The loader page compiled into the program, and the Windows resource script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/embedded_assets.h"
#include "base/files.h"
#include "base/png.h"
#include "base/process.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;

// Each key must decode to the exact bytes of the file it was built from: the page and stylesheet
// come from the source tree, the logo from the build directory.
TEST(LoaderAssets, EachEntryDecodesToItsFile) {
  EmbeddedAssetTable table = loader_assets();
  ASSERT_EQ(table.entries().size(), 3u);
  const std::pair<const char*, fs::path> files[] = {
      {"/index.html", fs::path(LOOMWISE_SOURCE_DIR) / "loader/index.html"},
      {"/assets/index-Ckt8EUGP.css", fs::path(LOOMWISE_SOURCE_DIR) / "loader/assets/index-Ckt8EUGP.css"},
      {"/logo.png", fs::path(LOOMWISE_BINARY_DIR) / "loader/logo.png"},
  };
  // read_file(...).value() throws when a file is absent, so a missing source file fails the test
  // instead of comparing against nothing.
  for (const auto& [key, file] : files) {
    std::optional<std::string> decoded = table.lookup(key);
    ASSERT_TRUE(decoded) << key;
    EXPECT_EQ(*decoded, read_file(file).value()) << key;
  }
  // Lookups are exact: "/" is not mapped to the page, and a key without the leading slash, in
  // other case, with a trailing slash or empty finds nothing.
  for (const char* miss : {"/", "/favicon.ico", "index.html", "/INDEX.HTML", "/index.html/", ""})
    EXPECT_FALSE(table.lookup(miss)) << miss;
}

TEST(LoaderAssets, PageAndLogoAreWhatTheWindowShows) {
  std::string page = loader_assets().lookup("/index.html").value();
  EXPECT_NE(page.find("<p id=\"status\">Starting Loomwise\u2026</p>"), std::string::npos);
  // The loader page must carry no script tag.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("href=\"/assets/index-Ckt8EUGP.css\""), std::string::npos);
  std::optional<RgbaImage> logo = decode_png(loader_assets().lookup("/logo.png").value());
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->width, 512);
  EXPECT_EQ(logo->height, 512);
  // Rows are 512 pixels of four RGBA bytes each, so (106, 300) starts at byte (300 * 512 + 106) *
  // 4 = 614824.
  auto pixel = [&](int x, int y) {
    const uint8_t* p = logo->pixels.data() + (static_cast<size_t>(y) * 512 + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0), (std::vector<int>{0, 0, 0, 0}));            // transparent ground
  EXPECT_EQ(pixel(106, 300), (std::vector<int>{0xe8, 0xc0, 0x18, 255}));  // triangle
  EXPECT_EQ(pixel(255, 256), (std::vector<int>{0xc8, 0x30, 0x2a, 255}));  // square
  EXPECT_EQ(pixel(405, 256), (std::vector<int>{0x1e, 0x38, 0x78, 255}));  // circle
}

TEST(WindowsResources, ResourceScriptCompiles) {
  std::optional<std::string> windres = find_program("x86_64-w64-mingw32-windres");
  if (!windres) GTEST_SKIP() << "x86_64-w64-mingw32-windres is not installed";
  testing::TempDir out;
  // The two -I directories let the script's includes resolve from the build's icons and the
  // source's config; "-O res" writes a binary resource file.
  Command cmd{.program = *windres,
              .args = {"-I", (fs::path(LOOMWISE_BINARY_DIR) / "icons").string(), "-I",
                       (fs::path(LOOMWISE_SOURCE_DIR) / "config").string(), "-O", "res", "-i",
                       (fs::path(LOOMWISE_SOURCE_DIR) / "config/loomwise.rc").string(), "-o",
                       (out / "loomwise.res").string()}};
  // stderr is piped so that the windres message shows when the status is not 0.
  cmd.out = cmd.err = Stdio::Pipe;
  Result<Output> r = run_command(cmd);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->status, 0) << r->err;
  std::string res = read_file(out / "loomwise.res").value();
  // Widens ASCII to UTF-16LE by adding a zero byte after each character, e.g. "ab" becomes
  // "a\0b\0", as version strings appear in the compiled resource.
  auto utf16 = [](std::string_view s) {
    std::string w;
    for (char c : s) w += std::string{c, '\0'};
    return w;
  };
  for (const char* text : {"CompanyName", "loomwise", "FileDescription", "Loomwise", "FileVersion", "0.1.5",
                           "ProductName", "ProductVersion", "000004b0"})
    EXPECT_NE(res.find(utf16(text)), std::string::npos) << text;
  // The manifest text is found as plain single-byte text.
  EXPECT_NE(res.find("Microsoft.Windows.Common-Controls"), std::string::npos);
  EXPECT_NE(res.find("version=\"6.0.0.0\""), std::string::npos);
  EXPECT_NE(res.find("\x89PNG"), std::string::npos);  // the 256 x 256 icon image
}

}  // namespace
}  // namespace loomwise
