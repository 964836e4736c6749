/*
 * Checks that assembling the context twice gives equal results, and that the window icon's size
 * follows the icon metrics.
 */
#include "app/app_context.h"

#include <gtest/gtest.h>

#include "app/mark.h"

namespace loomwise {
namespace {

TEST(AppContext, TwoAssembliesAreEqual) {
  // Both runs use the same assets, metrics and icon, so any difference would come from the
  // assembly itself.
  Result<AppContext> a = assemble_app_context(loader_assets(), {48, 48}, application_icon_png());
  Result<AppContext> b = assemble_app_context(loader_assets(), {48, 48}, application_icon_png());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->config, b->config);
  EXPECT_EQ(a->package, b->package);
  EXPECT_EQ(a->authority, b->authority);
  EXPECT_EQ(a->default_window_icon, b->default_window_icon);
  EXPECT_EQ(a->config.identifier, "nl.loomwise.app");
  EXPECT_EQ(a->config.identifier.size(), 15u);
  // The feed address shows what SITE_BASE expands to in this build. The key is spliced in because
  // its value comes from the build.
  EXPECT_EQ(a->config.updater.to_json().dump(),
            R"({"endpoints":["https://loomwise.nl/download/latest.json"],"pubkey":")" + a->config.updater.pubkey + "\"}");
  EXPECT_EQ(a->config.updater.pubkey.size(), 152u);
  EXPECT_EQ(a->global_scripts.size(), 4u);
}

// The input icon is the mark drawn at 256 pixels and encoded as a PNG, so decoding succeeds. The
// cases trace the fallback to 32 for each axis on its own.
TEST(AppContext, WindowIconFollowsTheIconMetrics) {
  std::string icon = encode_png(draw_mark(256));
  struct Case {
    IconMetrics metrics;
    int width, height;
  } cases[] = {{{48, 48}, 48, 48}, {{0, 0}, 32, 32}, {{-5, 64}, 32, 64}};
  for (const Case& c : cases) {
    AppContext ctx = build_app_context(loader_assets(), c.metrics, icon);
    ASSERT_TRUE(ctx.default_window_icon);
    EXPECT_EQ(ctx.default_window_icon->width, c.width);
    EXPECT_EQ(ctx.default_window_icon->height, c.height);
  }
  EXPECT_FALSE(build_app_context(loader_assets(), {48, 48}, "").default_window_icon);
  // Bytes that are not a PNG give no icon, the same as an empty input.
  EXPECT_FALSE(build_app_context(loader_assets(), {48, 48}, "broken").default_window_icon);
}

}  // namespace
}  // namespace loomwise
