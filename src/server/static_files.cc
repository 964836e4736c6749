#include "server/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/files.h"
#include "base/no_destructor.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "server/containment.h"
#include "server/control_server.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

namespace fs = std::filesystem;

namespace {

// Files up to this size are read into the answer's body and leave with its header in
// one write; larger ones go to the server by descriptor and are sent in pieces, so what
// a slow reader's connection holds never grows with the size of the file.
constexpr uint64_t BODY_FILE_LIMIT = 64 * 1024;

// A regular file to answer with: its bytes (small files) or its open descriptor and
// length (the others).
struct ServedFile {
  std::string data;
  UniqueFd fd;
  uint64_t length = 0;
};

// The file of an open descriptor for an answer, when it is a regular file; none for
// anything else (or no descriptor). The length is the one found at opening: a file that
// is written meanwhile may be answered half-written (accepted), but never with more
// bytes than the length announced.
std::optional<ServedFile> open_served_fd(UniqueFd fd) {
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ServedFile file;
  file.length = static_cast<uint64_t>(st.st_size);
  if (file.length > BODY_FILE_LIMIT) {
    file.fd = std::move(fd);
    return file;
  }
  file.data.resize(file.length);
  size_t got = 0;
  while (got < file.data.size()) {
    ssize_t n = ::read(fd.get(), file.data.data() + got, file.data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // cut short while we read
    got += static_cast<size_t>(n);
  }
  file.data.resize(got);
  return file;
}

// A regular file opened for an answer. Opened without blocking, so that a named pipe in
// a served folder cannot hold a request thread.
std::optional<ServedFile> open_served_file(const fs::path& path) {
  return open_served_fd(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)));
}

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool names_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A page of a project (a preview or a published site) is the model's or the agent's
// work, not the program's. Browsers are shown it on the page host (PAGE_HOST_NAME) or,
// on the local network, under the machine's address: origins apart from the UI's, where
// it works as on any static host. What is answered on the UI's own origin (to a client
// that names no navigation, so is not sent to the page host) runs sandboxed, as a
// document of an opaque origin that shares nothing with the UI and whose requests to
// the program's routes count as another site's. Its scripts, forms, links, pop-ups
// (sandboxed alike), dialogs and downloads still work; the frame it is shown in is not
// its to navigate.
constexpr std::string_view PAGE_SANDBOX =
    "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";

// The UI shell bundle is the program's own: no page of another origin may frame it and
// lay its own buttons under a visitor's clicks.
constexpr std::string_view SHELL_FRAMES = "frame-ancestors 'self'";

// How a file of a site is answered: `sandbox` on the UI's origin; `null_origin` when a
// sandboxed page of the same project asked for it (its module scripts and fetches of its
// own files are CORS requests of its opaque origin).
struct PageAnswer {
  bool sandbox = false;
  bool null_origin = false;
};

// `with_cors`: the UI may read the answer. `page`: a file of a project, when it is one.
void file_response(HttpResponse& response, const fs::path& path, ServedFile file,
                   bool with_cors, std::optional<PageAnswer> page = std::nullopt) {
  response.status = 200;
  response.headers.emplace_back("Content-Type", mime_type_for(path));
  if (page && page->null_origin)
    response.headers.emplace_back("Access-Control-Allow-Origin", "null");
  else if (with_cors)
    add_cors_headers(response);
  if (page && page->sandbox)
    response.headers.emplace_back("Content-Security-Policy", std::string(PAGE_SANDBOX));
  response.body = std::move(file.data);
  response.file = std::move(file.fd);
  response.file_length = response.file.valid() ? file.length : 0;
}

std::string_view strip_leading(std::string_view path, std::string_view prefix) {
  while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path;
}

// Where a file of a site may lie, every link resolved: inside the project (or published
// site) that the relative path's first component names, or for a path without one the
// root itself. A link anywhere on the way, the site's own folder included, that leads
// out of it makes the file count as missing. None when the root does not exist.
std::optional<fs::path> site_boundary(const fs::path& root, std::string_view relative) {
  std::optional<fs::path> real_root = resolved_path(root);
  if (!real_root) return std::nullopt;
  for (const fs::path& part : fs::path(relative))
    if (!part.empty() && part != ".") return *real_root / part;
  return real_root;
}

// The site that a path under a route names: its first component after the route's
// prefix ("site" of "/preview/site/app.js").
std::string_view site_of(std::string_view path, std::string_view prefix) {
  path = strip_leading(path, prefix);
  return path.substr(0, path.find('/'));
}

// Whether a request of an opaque origin ("Origin: null") came from a page of the same
// site, served by this route on this host: its "Referer" names that page. Any site can
// make a sandboxed frame whose requests say "null", but only a page served here makes
// such a request with a "Referer" from here, so another site's frame reads no files of
// a project, and one project's page none of another's.
bool from_own_page(const HttpRequest& request, std::string_view path, std::string_view prefix) {
  std::optional<std::string> origin = request.header("Origin");
  std::optional<std::string> referer = request.header("Referer");
  if (!origin || *origin != "null" || !referer) return false;
  std::optional<std::string> host = request.header("Host");
  const std::string own = host ? "http://" + *host : std::string(CONTROL_ORIGIN);
  std::string_view page = *referer;
  if (!page.starts_with(own)) return false;
  page.remove_prefix(own.size());
  page = page.substr(0, page.find_first_of("?#"));
  if (!page.starts_with(prefix)) return false;
  std::string_view site = site_of(page, prefix);
  return !site.empty() && site == site_of(path, prefix);
}

// Whether an answer to the request would be a document of the UI's own origin: its
// "Host" names this server as the UI's origin may (or it names no host at all), and is
// not the page host.
bool answers_on_program_origin(const HttpRequest& request) {
  std::optional<std::string> host = request.header("Host");
  if (!host) return true;
  const int port = request.local_port.value_or(CONTROL_PORT);
  return is_own_host(*host, port) && !is_page_host(*host, port);
}

// A browser's load (not a navigation) that a page of another site made: "cross-site",
// or "same-site" as from a dev server's page on another port of the same host.
bool is_load_from_another_site(const HttpRequest& request) {
  std::optional<std::string> site = request.header("Sec-Fetch-Site");
  std::optional<std::string> mode = request.header("Sec-Fetch-Mode");
  return site && (*site == "cross-site" || *site == "same-site") && !(mode && *mode == "navigate");
}

// The preview and published routes: a folder (or a path ending in "/") gives its
// "index.html"; anything unreadable is 404.
void serve_site_file(const HttpRequest& request, HttpResponse& response, const fs::path& root,
                     std::string_view path, std::string_view prefix, bool with_cors) {
  std::string_view relative = strip_leading(path, prefix);
  if (root.empty() || !is_contained(root, relative)) {
    text_response(response, root.empty() ? 404 : 403, root.empty() ? "not found" : "forbidden");
    return;
  }
  fs::path file = root / fs::path(relative);
  if (relative.empty() || relative.ends_with('/') || names_directory(file)) file /= "index.html";
  std::optional<fs::path> boundary = site_boundary(root, relative);
  std::optional<ServedFile> data;
  if (boundary) data = open_served_fd(UniqueFd(open_within(file, *boundary)));
  if (!data) {
    text_response(response, 404, "not found");
    return;
  }
  file_response(response, file, std::move(*data), with_cors,
                PageAnswer{answers_on_program_origin(request), from_own_page(request, path, prefix)});
}

}  // namespace

std::string mime_type_for(const fs::path& file) {
  const std::string& text = file.native();
  std::string_view name = text;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (!is_valid_utf8(name) || dot == std::string_view::npos || dot == 0)
    return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type TYPES[] = {
      {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},    {"json", "application/json"},
      {"map", "application/json"},           {"svg", "image/svg+xml"},
      {"png", "image/png"},                  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                {"gif", "image/gif"},
      {"webp", "image/webp"},                {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},          {"woff", "font/woff"},
      {"woff2", "font/woff2"},               {"txt", "text/plain; charset=utf-8"},
  };
  for (const Type& t : TYPES)
    if (t.ext == ext) return std::string(t.type);
  return "application/octet-stream";
}

std::string preview_relative_path(std::string_view path) {
  return std::string(strip_leading(path, "/preview/"));
}

std::string_view cut_target(std::string_view target) { return target.substr(0, target.find('?')); }

void serve_shell_file(const HttpRequest&, HttpResponse& response, const fs::path& root,
                      std::string_view target) {
  std::string_view relative = strip_leading(cut_target(target), "/");
  if (!root.empty() && !is_contained(root, relative)) {
    text_response(response, 403, "forbidden");
    return;
  }
  fs::path file = relative.empty() ? root / "index.html" : root / fs::path(relative);
  if (!names_regular_file(file)) file = root / "index.html";
  // An unset root is no bundle: nothing is served relative to the working directory.
  std::optional<ServedFile> data = root.empty() ? std::nullopt : open_served_file(file);
  if (!data) {
    response.status = 503;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body =
        "Loomwise shell bundle not found. Build the UI shell into the folder \"shell-dist\" "
        "beside the loomwise program and reload.";
    return;
  }
  file_response(response, file, std::move(*data), true);
  response.headers.emplace_back("Content-Security-Policy", std::string(SHELL_FRAMES));
  response.headers.emplace_back("X-Frame-Options", "SAMEORIGIN");
}

void serve_preview_file(const HttpRequest& request, HttpResponse& response, std::string_view target) {
  // A designer's work in progress is no other site's to read. Refused before anything
  // is looked up, so that an existing and a missing project answer alike.
  if (is_load_from_another_site(request) && !from_own_page(request, cut_target(target), "/preview/")) {
    text_response(response, 403, "forbidden");
    return;
  }
  const fs::path root = data_dir().empty() ? fs::path() : projects_dir();
  serve_site_file(request, response, root, cut_target(target), "/preview/", true);
}

void serve_published_file(const HttpRequest& request, HttpResponse& response,
                          const fs::path& published, std::string_view target) {
  serve_site_file(request, response, published, cut_target(target), "/p/", false);
}

void handle_shell_files(const HttpRequest& request, HttpResponse& response, const fs::path&) {
  static const NoDestructor<fs::path> unset;
  serve_shell_file(request, response, SHELL_DIR.get_or(*unset), request.target);
}

void handle_preview_files(const HttpRequest& request, HttpResponse& response, const fs::path&) {
  serve_preview_file(request, response, request.target);
}

void handle_published_files(const HttpRequest& request, HttpResponse& response,
                            const fs::path& published) {
  serve_published_file(request, response, published, request.target);
}

}  // namespace loomwise
