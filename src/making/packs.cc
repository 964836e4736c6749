/*
 * Keeps the feature-pack switches and the document library folder in two small files under the
 * data folder, and builds the pack list and the library file list that the routes answer with. The
 * switches are a JSON object of id to {"enabled": bool}; read_packs falls back to an empty object
 * on anything unreadable, and set_pack_enabled serialises its read-modify-write. The library pack
 * counts as enabled by its stored switch when there is one, else by whether a folder is stored.
 * list_library_files walks the folder recursively, bounded by depth and file count, collecting
 * files with library extensions.
 */
#include "making/packs.h"

#include <mutex>
#include <system_error>

#include "base/app_values.h"
#include "base/files.h"
#include "base/text.h"

namespace loomwise {

namespace fs = std::filesystem;

fs::path packs_file_path() { return data_dir() / "packs.json"; }

fs::path library_folder_file_path() { return data_dir() / "library_path.txt"; }

Json read_packs() {
  // A file far beyond the few bytes of the switches is damaged: the defaults, at once.
  std::optional<std::string> text = read_regular_file_up_to(packs_file_path(), SETTINGS_FILE_LIMIT);
  // A missing or oversized file, text that is not UTF-8, text that is not JSON, or JSON that is
  // not an object all read as "no switches" rather than as an error.
  if (!text || !is_valid_utf8(*text)) return Json::object();
  std::optional<Json> value = parse_json(*text);
  if (!value || !value->is_object()) return Json::object();
  return *value;
}

void set_pack_enabled(std::string_view id, bool enabled) {
  // A change reads the stored switches and writes them back with its own: one at a time,
  // so that a change made at the same moment is never written over with the file as it
  // was before it.
  static std::mutex changing;
  std::lock_guard lock(changing);
  Json packs = read_packs();
  // The id's whole entry is replaced while other ids stay. The write's result is dropped, so when
  // it fails the old file stays and later reads see the old switches.
  packs[std::string(id)] = Json{{"enabled", enabled}};
  (void)write_file_atomic(packs_file_path(), json_compact(packs));
}

// For example, {"local-library":{"enabled":false}} gives false even with a folder stored, and an
// entry whose "enabled" is not a boolean falls through to the folder check.
bool library_enabled() {
  Json packs = read_packs();
  auto entry = packs.find("local-library");
  if (entry != packs.end() && entry->is_object()) {
    auto enabled = entry->find("enabled");
    if (enabled != entry->end() && enabled->is_boolean()) return enabled->get<bool>();
  }
  return read_library_folder().has_value();
}

std::optional<std::string> read_library_folder() {
  std::optional<std::string> text =
      read_regular_file_up_to(library_folder_file_path(), SETTINGS_FILE_LIMIT);
  // A whitespace-only file, or one that is not UTF-8, counts as no folder.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view folder = trim_white_space(*text);
  if (folder.empty()) return std::nullopt;
  return std::string(folder);
}

Status write_library_folder(std::string_view path) {
  // Trimmed here too, so read_library_folder gives back exactly the stored text.
  return write_file_atomic(library_folder_file_path(), trim_white_space(path));
}

PackList list_packs() {
  std::optional<std::string> folder = read_library_folder();
  size_t count = folder ? list_library_files(*folder).size() : 0;
  PackInfo library = {
      {"id", "local-library"},
      {"name", "Local document library"},
      {"kind", "source"},
      {"runs", "desktop"},
      {"summary", "Ground new pages in your own documents (PDFs, notes), cited by file name."},
      {"dataPath",
       "Reads a folder on this Mac and grounds builds in it \xE2\x80\x94 nothing leaves your machine."},
      {"available", true},
      {"enabled", library_enabled()},
      {"config", {{"folder", folder ? Json(*folder) : Json(nullptr)}, {"count", count}}},
  };
  // Always listed as unavailable and disabled, whatever switch is stored for this id.
  PackInfo embeddings = {
      {"id", "local-embeddings"},
      {"name", "Local semantic search"},
      {"kind", "source"},
      {"runs", "desktop"},
      {"summary", "Smarter library retrieval using on-device, open-source embeddings."},
      {"dataPath",
       "Embeds your documents locally \xE2\x80\x94 nothing, not even the embeddings, leaves your "
       "machine."},
      {"available", false},
      {"enabled", false},
      {"config", {{"note", "Comes with the opt-in embeddings build."}}},
  };
  return PackList{{"packs", Json::array({library, embeddings})}};
}

std::vector<fs::path> list_library_files(const fs::path& folder) {
  std::vector<fs::path> list;
  walk_library_folder(folder, 0, list);
  return list;
}

namespace {

// The extension after the last dot is compared case-insensitively, so "notes.MD" and "a.tar.txt"
// count, while a name without a dot does not.
bool is_library_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(ext)) return false;
  std::string lower = to_lower(ext);
  return lower == "pdf" || lower == "txt" || lower == "md" || lower == "markdown";
}

}  // namespace

// The top folder is depth 0. The count is checked before each entry, so the list never grows past
// LIBRARY_MAX_FILES. A folder that cannot be opened or read further is skipped silently, and its
// parent's walk goes on.
void walk_library_folder(const fs::path& folder, int depth, std::vector<fs::path>& list) {
  if (depth > LIBRARY_MAX_DEPTH || list.size() >= LIBRARY_MAX_FILES) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;  // the rest of this folder cannot be read
    if (list.size() >= LIBRARY_MAX_FILES) return;
    const fs::path path = folder / it->path().filename();
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') && is_valid_utf8(name)) continue;
    std::error_code kind_ec;
    // is_directory follows symbolic links, so a linked folder is walked too, within the depth
    // limit; an error here counts as "not a folder", and the name then goes to the extension
    // check.
    if (fs::is_directory(path, kind_ec)) {
      walk_library_folder(path, depth + 1, list);
    } else if (is_library_extension(name)) {
      list.push_back(path);
    }
  }
}

}  // namespace loomwise
