// Export benchmark: POST /api/export through the route table on a generated tree of
// mixed files (about 150 MiB), against `zip -0 -r -q` on the same tree in the same run.
// Each measurement runs in a child process of its own, so that its peak resident size
// is its own. Prints the median wall time and the peak memory of each, and their ratio.
//
//   bench_export [--rounds N] [--dir SCRATCH] [--keep]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "server/control_server.h"
#include "server/http.h"

namespace fs = std::filesystem;
using namespace loomwise;

namespace {

// Names both the folder under data/projects that holds the generated tree and the project the
// export request asks for, so the two must stay the same.
constexpr const char* PROJECT = "bench-site";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads ru_maxrss, which Linux reports in KiB: with RUSAGE_SELF it is this process's peak so far,
// and with RUSAGE_CHILDREN it is the largest peak among the children already waited for.
long peak_kib(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_maxrss;
}

// Creates the parent folders first; any failed write ends the whole benchmark with status 1, so a
// partial tree is never measured.
void put(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  if (!write_file_atomic(path, data)) {
    std::fprintf(stderr, "[loomwise] cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Text of a web project (markup, style, script), compressible like the real thing.
std::string text_file(std::mt19937_64& rng, size_t size) {
  // Appends random fragments until the text reaches `size`, then truncates it, so the file is
  // exactly `size` bytes and its last fragment may be cut short.
  static const char* words[] = {"<div class=\"card\">", "</div>\n", "function ", "return ",
                                "const ", "color: #1c1a17;\n", "margin: 0 auto;\n", "export ",
                                "import { h } from './h.js';\n", "<p>", "</p>\n", "  "};
  std::string out;
  while (out.size() < size) out += words[rng() % std::size(words)];
  out.resize(size);
  return out;
}

std::string binary_file(std::mt19937_64& rng, size_t size) {
  // Fills whole 8-byte words only, so when `size` is not a multiple of 8 the tail stays zero: for
  // 203 bytes the words end at offset 200, and bytes 200 to 202 remain '\0'.
  std::string out(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, out.begin() + static_cast<long>(i));
  }
  return out;
}

// The tree: 2,000 small text files in nested folders, a git-like store of 600 small
// objects, 200 images of 64-512 KiB and 4 large media files; about 150 MiB in all.
uint64_t make_tree(const fs::path& root) {
  // The fixed seed gives every run the same file names and sizes.
  std::mt19937_64 rng(42);
  uint64_t total = 0;
  auto add = [&](const fs::path& rel, std::string data) {
    total += data.size();
    put(root / rel, data);
  };
  for (int i = 0; i < 2000; ++i)
    add(fs::path("src") / ("m" + std::to_string(i % 40)) / ("part" + std::to_string(i) + ".js"),
        text_file(rng, 1024 + rng() % (16 * 1024)));
  for (int i = 0; i < 600; ++i)
    add(fs::path(".git/objects") / std::to_string(i % 64) / ("obj" + std::to_string(i)),
        binary_file(rng, 200 + rng() % 4000));
  for (int i = 0; i < 200; ++i)
    add(fs::path("public/img") / ("photo" + std::to_string(i) + ".jpg"),
        binary_file(rng, 64 * 1024 + rng() % (448 * 1024)));
  // Whatever is left of 150 MiB after the first three groups goes to the four clips, with rest / 4
  // dropping any remainder. If those groups came to 60 MiB, each clip gets 22.5 MiB. If they
  // already pass 150 MiB, the clips are empty.
  const uint64_t rest = 150ull * 1024 * 1024 > total ? 150ull * 1024 * 1024 - total : 0;
  for (int i = 0; i < 4; ++i)
    add(fs::path("media") / ("clip" + std::to_string(i) + ".mp4"), binary_file(rng, rest / 4));
  return total;
}

// Child: one export through the route table. Prints "seconds peak_kib archive_bytes".
int child_export(const fs::path& data, const fs::path& home) {
  // Points the data folder and HOME at the scratch paths in this child only; the archive size is
  // then taken from the files in HOME/Downloads.
  DATA_DIR.set(data);
  ::setenv("HOME", home.c_str(), 1);
  HttpRequest request;
  request.method = "POST";
  request.target = "/api/export";
  request.remote_addr = "127.0.0.1";
  request.headers = {{"Host", "127.0.0.1:4272"}, {"Content-Type", "application/json"}};
  request.body = std::string("{\"project\":\"") + PROJECT + "\"}";
  HttpResponse response;
  // Taken before the request, so the printed peak can be set against what setup alone cost.
  const long before_kib = peak_kib(RUSAGE_SELF);
  auto start = std::chrono::steady_clock::now();
  route_request(request, response, data / "published");
  double took = seconds_since(start);
  if (response.status != 200) {
    std::fprintf(stderr, "[loomwise] export answered %d %s\n", response.status,
                 response.body.c_str());
    return 1;
  }
  uintmax_t bytes = 0;
  // main empties Downloads before each export, so the sum covers only this round's archive.
  for (const auto& e : fs::directory_iterator(home / "Downloads")) bytes += e.file_size();
  // Prints a fourth field, the peak before the request, which run_child reads into before_kib.
  std::printf("%.6f %ld %ju %ld\n", took, peak_kib(RUSAGE_SELF), bytes, before_kib);
  return 0;
}

// Child: `zip -0 -r -q` of the same tree. Prints "seconds peak_kib archive_bytes".
int child_zip(const fs::path& tree, const fs::path& out) {
  // Stores without compression (-0), recursing (-r), quietly (-q). It archives "." from inside the
  // tree, so the stored paths are relative to it.
  Command zip{"zip", {"-0", "-r", "-q", out.string(), "."}};
  zip.cwd = tree;
  auto start = std::chrono::steady_clock::now();
  Result<Output> run = run_command(zip);
  double took = seconds_since(start);
  if (!run || run->status != 0) {
    std::fprintf(stderr, "[loomwise] zip failed\n");
    return 1;
  }
  // RUSAGE_CHILDREN gives the peak of zip itself, not of this wrapper. Only three fields are
  // printed, so before_kib stays 0.
  std::printf("%.6f %ld %ju\n", took, peak_kib(RUSAGE_CHILDREN), fs::file_size(out));
  return 0;
}

struct Sample {
  double seconds = 0;
  long peak_kib = 0;
  uintmax_t bytes = 0;
  long before_kib = 0;  // the child's peak before the measured work began
};

// Re-runs this same executable with child arguments and reads its stdout. At least three fields
// must parse, and any failure ends the whole benchmark.
Sample run_child(const std::vector<std::string>& args) {
  Command self{fs::read_symlink("/proc/self/exe").string(), args};
  self.out = Stdio::Pipe;
  Result<Output> run = run_command(self);
  Sample s;
  if (!run || run->status != 0 ||
      std::sscanf(run->out.c_str(), "%lf %ld %ju %ld", &s.seconds, &s.peak_kib, &s.bytes,
                  &s.before_kib) < 3) {
    std::fprintf(stderr, "[loomwise] measurement failed\n");
    std::exit(1);
  }
  return s;
}

// Works on a copy and takes the upper middle for an even count: with 4 values it returns index 2.
// rounds is at least 1, so the vector is never empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The child modes are recognised before option parsing and need exactly three arguments.
  if (args.size() == 3 && args[0] == "--child-export") return child_export(args[1], args[2]);
  if (args.size() == 3 && args[0] == "--child-zip") return child_zip(args[1], args[2]);

  int rounds = 5;
  bool keep = false;
  fs::path scratch_parent = fs::temp_directory_path();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--keep") keep = true;
    else if (args[i] == "--rounds" && i + 1 < args.size())
      rounds = std::max(1, std::atoi(args[++i].c_str()));
    else if (args[i] == "--dir" && i + 1 < args.size())
      scratch_parent = args[++i];
  }
  std::string tmpl = (scratch_parent / "lw-bench-export-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, writing into the string's own buffer.
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path scratch = tmpl;
  const fs::path data = scratch / "data";
  const fs::path tree = data / "projects" / PROJECT;
  const fs::path home = scratch / "home";
  const fs::path zip_out = scratch / "peer.zip";

  // The tree is built once and shared by every round of both measurements.
  uint64_t total = make_tree(tree);
  std::printf("tree: %.1f MiB in %ju files\n", total / 1048576.0,
              static_cast<uintmax_t>(std::distance(fs::recursive_directory_iterator(tree),
                                                   fs::recursive_directory_iterator())));

  std::vector<double> ours, peer;
  Sample last_ours, last_peer;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(home / "Downloads");
    last_ours = run_child({"--child-export", data.string(), home.string()});
    // The old archive is removed because zip would otherwise update it rather than write a new
    // one.
    fs::remove(zip_out);
    last_peer = run_child({"--child-zip", tree.string(), zip_out.string()});
    ours.push_back(last_ours.seconds);
    peer.push_back(last_peer.seconds);
    std::printf("round %d: export %.3f s, zip -0 %.3f s\n", r + 1, last_ours.seconds,
                last_peer.seconds);
  }
  // Times are medians over all rounds, while the memory and size figures come from the last round
  // only.
  double t_ours = median(ours), t_peer = median(peer);
  std::printf("export (route, archive fsynced): median %.3f s, peak %.1f MiB (%.1f MiB before the "
              "request), archive %.1f MiB\n",
              t_ours, last_ours.peak_kib / 1024.0, last_ours.before_kib / 1024.0,
              last_ours.bytes / 1048576.0);
  std::printf("zip -0 -r -q:                    median %.3f s, peak %.1f MiB, archive %.1f MiB\n",
              t_peer, last_peer.peak_kib / 1024.0, last_peer.bytes / 1048576.0);
  std::printf("time ratio export / zip -0: %.2f\n", t_ours / t_peer);
  if (keep) std::printf("kept: %s\n", scratch.c_str());
  else fs::remove_all(scratch);
  return 0;
}
