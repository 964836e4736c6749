// The three file routes of the control server: the UI shell bundle, the static
// previews of projects and the published sites. Each turns the raw target into a
// relative path (cut at the first "?", never percent-decoded), applies the containment
// rule (containment.h) and answers the whole file with its content type (a large one
// is sent from its descriptor by the server, never held in memory). Every request
// reads the file system afresh; nothing is cached.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "server/http.h"

namespace loomwise {

// The "Content-Type" for a file path, by the exact (case-sensitive) extension of its
// last component; "application/octet-stream" for any other, none, or a name that is
// not valid UTF-8.
std::string mime_type_for(const std::filesystem::path& file);

// `path` with every leading "/preview/" removed; "" when nothing follows.
std::string preview_relative_path(std::string_view path);

// The path part of a raw target: up to its first "?".
std::string_view cut_target(std::string_view target);

// GET of any target no other route takes: the file from the shell bundle `root`, the
// bundle's "index.html" for a path that names no regular file (so every route of the
// UI loads its start page); 403 "forbidden" for a path outside the root; 503 when the
// bundle has no "index.html". Answers with the CORS headers, and with a policy that lets
// no page of another origin frame the bundle.
void serve_shell_file(const HttpRequest& request, HttpResponse& response,
                      const std::filesystem::path& root, std::string_view target);

// GET under "/preview/": the file from DATA_DIR/"projects" ("index.html" for a folder);
// 403 "forbidden" outside it, 404 "not found" when missing; 403 "forbidden", before
// anything is looked up, for a browser's load (not a navigation) from another site that
// no page of the same project made. With the CORS headers. Answered on the UI's origin
// (not the page host), with a sandbox policy: the page runs as a document of an opaque
// origin, so it can reach none of the program's routes; the requests of such a page
// ("Origin: null" and a "Referer" of the same project) may read its files.
void serve_preview_file(const HttpRequest& request, HttpResponse& response,
                        std::string_view target);

// GET under "/p/": the file from the published directory ("index.html" for a folder);
// 403 "forbidden" outside it, 404 "not found" when missing. No CORS headers: other
// machines open these. Sandboxed as the previews are when answered on the UI's origin;
// on the page host and under a local-network address a plain page.
void serve_published_file(const HttpRequest& request, HttpResponse& response,
                          const std::filesystem::path& published, std::string_view target);

}  // namespace loomwise
