// The maker's prompts: the system prompt that every model call of the one-page maker
// carries, and the three user messages (build, edit with edit blocks, whole-page edit).
#pragma once

#include <string>
#include <string_view>

namespace loomwise {

// The host that serves published pages and their shared assets (fonts, chart, icon, 3D
// and component libraries under "/_lib"), used when LOOMWISE_PUBLISH_BASE_URL is unset.
inline constexpr std::string_view ASSETS_DEFAULT_BASE = "https://pages.loomwise.nl";

// The opening of the system prompt: who the model is and the output contract (a sentence,
// then the document from "<!doctype html>") that the stream reading relies on.
extern const std::string_view SYSTEM_PROMPT_HEAD;

// The closing of the system prompt: the only outside assets a page may load, every
// address written as "{LIBS}/" + a file name, and the preview sandbox's rules.
extern const std::string_view ALLOWED_ASSETS_BLOCK;

// The placeholder that system_prompt replaces by the asset base.
inline constexpr std::string_view LIBS_PLACEHOLDER = "{LIBS}";

// LOOMWISE_PUBLISH_BASE_URL when set and non-empty, else ASSETS_DEFAULT_BASE, with every
// trailing "/" removed and "/_lib" appended. Read anew for each make.
std::string asset_base();

// SYSTEM_PROMPT_HEAD, "\n\n", `core_body`, "\n\n", ALLOWED_ASSETS_BLOCK, with every
// "{LIBS}" of the joined text (a fetched core prompt's included) replaced by `assets`.
std::string system_prompt(std::string_view assets, std::string_view core_body);

// The user message of a new page; the maker appends a documents block directly after it.
struct BuildPrompt {
  std::string operator()(std::string_view request) const;
};
// The user message of an edit: the current page, the change, and the edit-block rules
// whose three marker lines apply_edit_blocks looks for.
struct EditPrompt {
  std::string operator()(std::string_view page, std::string_view request) const;
};
// The user message of the fallback call that asks for the complete updated page.
struct WholePageEditPrompt {
  std::string operator()(std::string_view page, std::string_view request) const;
};

inline constexpr BuildPrompt BUILD_PROMPT{};
inline constexpr EditPrompt EDIT_PROMPT{};
inline constexpr WholePageEditPrompt WHOLE_PAGE_EDIT_PROMPT{};

}  // namespace loomwise
