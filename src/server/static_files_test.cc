/*
 * Table-driven checks of the file-route helpers: the content type picked by the exact extension of
 * a path's last component, the removal of leading "/preview/" prefixes, and the cut of a raw
 * target at its first "?".
 */
#include "server/static_files.h"

#include <gtest/gtest.h>

namespace loomwise {
namespace {

TEST(StaticFiles, ContentTypeByExactExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"a/index.html", "text/html; charset=utf-8"},
      {"a/page.htm", "text/html; charset=utf-8"},
      {"app.mjs", "text/javascript; charset=utf-8"},
      {"x.js.map", "application/json"},
      {"font.woff2", "font/woff2"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"logo.PNG", "application/octet-stream"},  // case-sensitive
      {"archive.tar.gz", "application/octet-stream"},
      {".htaccess", "application/octet-stream"},  // a leading dot starts no extension
      {".hidden.css", "text/css; charset=utf-8"},
      {"README", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"dir.html/file", "application/octet-stream"},
      {"\xff\xfe.png", "application/octet-stream"},  // not valid text
      {"caf\xc3\xa9.svg", "image/svg+xml"},
  };
  // Streaming the path into each expectation names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

TEST(StaticFiles, PreviewRelativePathAndCut) {
  // Prefixes are removed again and again while they lead, but one later in the path stays, and
  // "/preview" without its slash is no prefix at all.
  EXPECT_EQ(preview_relative_path("/preview//preview/a"), "a");
  EXPECT_EQ(preview_relative_path("/preview/"), "");
  EXPECT_EQ(preview_relative_path("/preview/x/preview/y"), "x/preview/y");
  EXPECT_EQ(preview_relative_path("/preview"), "/preview");
  EXPECT_EQ(cut_target("/a/b?c=1?d"), "/a/b");
  EXPECT_EQ(cut_target("/a%3fb"), "/a%3fb");
  EXPECT_EQ(cut_target("?"), "");
}

}  // namespace
}  // namespace loomwise
