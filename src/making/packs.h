// Feature packs and the document library folder. The switches live in
// DATA_DIR/"packs.json", the folder in DATA_DIR/"library_path.txt". Nothing is held in
// memory: every call reads its file afresh and every change is written at once
// (through a temporary file and a rename, so a failed write keeps the earlier content).
// No lock is taken; of two changes at the same moment the later write wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace loomwise {

// Listed files at most, and folder levels below the library folder that are read.
inline constexpr size_t LIBRARY_MAX_FILES = 500;
inline constexpr int LIBRARY_MAX_DEPTH = 4;

std::filesystem::path packs_file_path();
std::filesystem::path library_folder_file_path();

// The packs file's object; an empty object when it is missing, unreadable, not JSON or
// not an object.
Json read_packs();

// Sets member `id` to {"enabled": enabled} (replacing it whole) and writes the file
// compactly. A failed write is ignored.
void set_pack_enabled(std::string_view id, bool enabled);

// The "local-library" switch: its stored boolean, else whether a folder is stored.
bool library_enabled();

// One pack of the pack list: its id, name, switch and settings.
using PackInfo = Json;
// The pack list answer: {"packs": [local-library, local-embeddings]}, each a PackInfo.
using PackList = Json;
PackList list_packs();

// The stored folder, trimmed; none when the file is missing, unreadable or blank.
// Whether the folder exists is not tested.
std::optional<std::string> read_library_folder();

// Stores the trimmed path. The error is the system's text of a failed write (a full
// disk); the folder stored before then stays.
Status write_library_folder(std::string_view path);

// The library files under `folder` (walk_library_folder from depth 0).
std::vector<std::filesystem::path> list_library_files(const std::filesystem::path& folder);

// Appends the PDF, text and Markdown files under `folder` to `list`, depth first in the
// order the system lists the entries: hidden names are skipped, folders are followed
// down to LIBRARY_MAX_DEPTH levels below depth 0, and `list` never grows beyond
// LIBRARY_MAX_FILES paths. A folder that cannot be listed adds nothing.
void walk_library_folder(const std::filesystem::path& folder, int depth,
                         std::vector<std::filesystem::path>& list);

}  // namespace loomwise
