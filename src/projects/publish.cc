#include "projects/publish.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "engine/sandbox.h"
#include "projects/dev_servers.h"
#include "projects/names.h"
#include "server/control_server.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 5> SKIPPED = {".git", ".env", ".DS_Store", ".env.local",
                                                     "node_modules"};

// The names of a publish's own folders beside the sites: the copy being made, and the
// earlier copy set aside while the new one is swapped in. A slug never begins with ".",
// so these are never a site's.
constexpr std::string_view STAGING_PREFIX = ".staging-";
constexpr std::string_view REPLACED_PREFIX = ".replaced-";

bool is_skipped(const fs::path& name) {
  for (std::string_view skipped : SKIPPED)
    if (name.native() == skipped) return true;
  return false;
}

// A resolved link target that is a skipped entry below `root`, or lies inside one: such
// a link would hand out what the skip list keeps back (".env", ".git/config").
bool reaches_skipped(const fs::path& target, const fs::path& root) {
  for (const fs::path& part : target.lexically_relative(root))
    if (is_skipped(part)) return true;
  return false;
}

// True when `path` is gone: the entry was renamed or deleted after it was listed, as
// editors do with their swap and backup files while saving, and dev servers with their
// temporary files. The copy then leaves it out, as the export does.
// An entry that came back under its name since (a rename there and back) was gone all the
// same when the copy reached it.
bool vanished(const std::error_code& ec, const fs::path&) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Writes the rest of `in` to a new file `to` (replacing one there) with `mode`.
Status copy_open_file(int in, const fs::path& to, mode_t mode) {
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out.valid()) return make_error(errno_text(errno));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(errno_text(errno));
    if (n == 0) break;
    for (ssize_t put = 0; put < n;) {
      ssize_t w = ::write(out.get(), buffer + put, static_cast<size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return make_error(errno_text(errno));
      put += w;
    }
  }
  if (::fchmod(out.get(), mode) != 0) return make_error(errno_text(errno));
  return ok_status();
}

// Copies one folder. `top` is the site source itself, whose listing must succeed; a
// folder below it that vanished before it could be listed is left out.
Status copy_tree(const fs::path& source, const fs::path& destination, const fs::path& root,
                 bool top) {
  std::error_code ec;
  // Listed before its copy is made, so a folder that vanished leaves no empty copy.
  fs::directory_iterator it(source, ec);
  if (ec && !top && vanished(ec, source)) return ok_status();
  if (ec) return make_error(ec.message());
  fs::create_directories(destination, ec);
  if (ec) return make_error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const fs::path name = entry.path().filename();
    if (is_skipped(name)) continue;
    std::error_code entry_ec;
    fs::file_status status = entry.symlink_status(entry_ec);
    if (entry_ec && vanished(entry_ec, entry.path())) continue;
    if (entry_ec) return make_error(entry_ec.message());
    if (fs::is_directory(status)) {
      Status copied = copy_tree(entry.path(), destination / name, root, false);
      if (!copied) return copied;
      continue;
    }
    if (!fs::is_symlink(status) && !fs::is_regular_file(status)) continue;
    // The content is read from what the open found, judged there: a link (or a folder
    // swapped for one while the copy runs) that leads out of the site, or to an entry
    // that the skip list keeps back, is left out like a missing file.
    fs::path real;
    UniqueFd in(open_within(entry.path(), root, &real));
    if (!in.valid()) {
      const std::error_code open_ec(errno, std::generic_category());
      if (open_ec == std::errc::no_such_file_or_directory || vanished(open_ec, entry.path())) continue;
      return make_error(open_ec.message());
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return make_error(errno_text(errno));
    if (!S_ISREG(st.st_mode) || reaches_skipped(real, root)) continue;
    if (Status copied = copy_open_file(in.get(), destination / name, st.st_mode & 0777); !copied)
      return copied;
  }
  if (ec) return make_error(ec.message());
  return ok_status();
}

// Whether the project's build script ends in a Vite build ("vite build", "tsc -b && vite
// build"): what the package manager adds to its command line then goes to Vite.
bool build_ends_in_vite(const fs::path& project) {
  std::optional<std::string> text = read_regular_file_up_to(project / "package.json", SETTINGS_FILE_LIMIT);
  if (!text || !is_valid_utf8(*text)) return false;
  std::optional<Json> package = parse_json(*text);
  if (!package || !package->is_object()) return false;
  auto scripts = package->find("scripts");
  if (scripts == package->end() || !scripts->is_object()) return false;
  auto build = scripts->find("build");
  if (build == scripts->end() || !build->is_string()) return false;
  std::string_view line = build->get_ref<const std::string&>();
  if (size_t cut = line.find_last_of("&|;"); cut != std::string_view::npos) line.remove_prefix(cut + 1);
  line = trim_white_space(line);
  std::string_view program = line.substr(0, line.find(' '));
  if (program != "vite" && !program.ends_with("/vite")) return false;
  line.remove_prefix(program.size());
  return trim_white_space(line).starts_with("build");
}

std::string project_name(const fs::path& project) {
  fs::path last = project.filename();
  if (last.empty()) last = project.parent_path().filename();  // a trailing "/"
  std::string name = last.string();
  if (name.empty() || name == "." || name == ".." || name == "/" || !is_valid_utf8(name))
    return "site";
  return name;
}

}  // namespace

Status copy_site_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::path root = fs::canonical(source, ec);
  if (ec) root = source;
  return copy_tree(source, destination, root, true);
}

void remove_stale_staging(const fs::path& published) {
  std::error_code ec;
  std::vector<fs::path> replaced;
  for (fs::directory_iterator it(published, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    bool staging = name.starts_with(STAGING_PREFIX);
    if (!staging && !name.starts_with(REPLACED_PREFIX)) continue;
    // What follows the prefix is "<slug>-<pid>-<n>", a slug being "a-z", "0-9" and "-".
    std::string_view rest = std::string_view(name).substr((staging ? STAGING_PREFIX : REPLACED_PREFIX).size());
    std::optional<pid_t> pid = temporary_name_pid(rest, "-");
    struct stat st {};
    if (!pid || rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string_view::npos ||
        ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || may_own_temporary(*pid, st.st_mtim))
      continue;
    if (staging) {
      std::error_code removed;
      fs::remove_all(path, removed);
    } else {
      replaced.push_back(path);
    }
  }
  // After the listing, so that a folder put back is not listed again.
  for (const fs::path& path : replaced) {
    const std::string rest = path.filename().native().substr(REPLACED_PREFIX.size());
    const fs::path site = published / rest.substr(0, rest.rfind('-', rest.rfind('-') - 1));
    std::error_code missing;
    if (!fs::exists(fs::symlink_status(site, missing))) fs::rename(path, site, ec);
    if (fs::exists(fs::symlink_status(path, missing))) fs::remove_all(path, ec);
  }
}

std::string local_network_address(std::string_view probe) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return "127.0.0.1";
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return "127.0.0.1";
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  if (::inet_pton(AF_INET, std::string(probe).c_str(), &remote.sin_addr) != 1) return "127.0.0.1";
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    return "127.0.0.1";
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return "127.0.0.1";
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return "127.0.0.1";
  return text;
}

Result<std::string> publish_project(const fs::path& published, const fs::path& project) {
  std::error_code ec;
  const std::optional<fs::path> real_project = resolved_path(project);
  if (!real_project || !fs::is_directory(*real_project, ec))
    return make_error("Project directory not found.");

  const std::string slug = project_slug(project_name(project));
  fs::path source;
  if (has_package_script(project, "build")) {
    const std::string manager = detect_package_manager(project);
    // An install that fails is left to the build to tell; one stopped at its time limit
    // is the publish's failure.
    if (!fs::is_directory(project / "node_modules", ec))
      if (Result<Output> installed = run_package_step(manager, project, {"install"});
          installed.stopped_by_limit())
        return make_error(installed.error(), installed.error_kind());
    // Vite writes the addresses of a site's assets from the root ("/assets/...") unless
    // told the path it is served under: the published site's. npm passes to the script
    // what follows "--"; the others what follows the script's name (pnpm would pass a
    // "--" on as well).
    std::vector<std::string> build_args = {"run", "build"};
    if (build_ends_in_vite(project)) {
      if (manager == "npm") build_args.push_back("--");
      build_args.push_back("--base=/p/" + slug + "/");
    }
    Result<Output> build = run_package_step(manager, project, build_args);
    if (build.stopped_by_limit()) return make_error(build.error(), build.error_kind());
    if (!build) return make_error("Could not run `" + manager + " run build`: " + build.error());
    if (build->status != 0)
      return make_error("The project's build failed — check it builds locally first.");
    // An output folder that is a link leading out of the project (to the home folder,
    // say), or into what the copy keeps back (".git"), counts as missing: what is
    // published is only what lies in the project.
    for (const char* folder : {"dist", "build", "out", "public", ".output/public"}) {
      std::optional<fs::path> real = resolved_path(project / folder);
      if (real && lies_within(*real, *real_project) && !reaches_skipped(*real, *real_project) &&
          fs::is_directory(*real, ec)) {
        source = *real;
        break;
      }
    }
    if (source.empty())
      return make_error("Build finished but no output folder (dist/build/out/public) was found.");
  } else if (std::optional<fs::path> page = resolved_path(project / "index.html");
             page && lies_within(*page, *real_project) && fs::is_regular_file(*page, ec)) {
    source = project;
  } else {
    return make_error("No web project here — need an index.html or a package.json build script.");
  }

  const fs::path destination = published / slug;
  // The copy is made beside the destination and swapped in only once it is complete,
  // so a copy that fails (a full disk, a read-only folder) leaves the earlier published
  // site as it was.
  static std::atomic<unsigned> serial{0};
  const std::string suffix = slug + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(serial.fetch_add(1));
  const fs::path staging = published / (std::string(STAGING_PREFIX) + suffix);
  const fs::path earlier = published / (std::string(REPLACED_PREFIX) + suffix);
  Status staged = copy_site_tree(source, staging);
  if (!staged) {
    fs::remove_all(staging, ec);
    return make_error("Could not stage files: " + staged.error());
  }
  std::error_code missing;
  const bool had_earlier = fs::exists(fs::symlink_status(destination, missing));
  ec.clear();
  if (had_earlier) fs::rename(destination, earlier, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove_all(staging, ec);
    return make_error("Could not stage files: " + why);
  }
  fs::rename(staging, destination, ec);
  if (ec) {
    const std::string why = ec.message();
    if (had_earlier) {
      fs::rename(earlier, destination, ec);
      if (ec) fs::remove_all(earlier, ec);
    }
    fs::remove_all(staging, ec);
    return make_error("Could not stage files: " + why);
  }
  if (had_earlier) fs::remove_all(earlier, ec);

  return "http://" + local_network_address() + ":" + std::to_string(CONTROL_PORT) + "/p/" + slug +
         "/";
}

void handle_publish(const HttpRequest& request, HttpResponse& response,
                    const std::filesystem::path& published) {
  std::optional<std::string> dir = json_nonempty_string(read_json_body(request), "dir");
  std::error_code ec;
  // A project folder that is a link (or lies below one) leading elsewhere is not a
  // project here: publishing it would hand out the folder it leads to.
  if (!dir || !lies_inside_projects(*dir, projects_dir()) || !fs::is_directory(*dir, ec) ||
      !resolves_in_place(*dir, projects_dir())) {
    json_error(response, 400, "No project open to publish yet.");
    return;
  }
  Result<std::string> url = publish_project(published, *dir);
  if (!url) {
    json_error(response, 400, url.error());
    return;
  }
  json_response(response, 200, "{\"url\":" + json_quote(*url) + "}");
}

}  // namespace loomwise
