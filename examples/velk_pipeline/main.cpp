// velk-pipeline: runs the context pipeline over one model call's context.
//
// Reads the context as JSON (standard input or --in FILE), runs the default
// pipeline (or the processors named by --processors) on it and writes the
// context back as JSON (standard output or --out FILE). Bad input gives one
// error line naming the place, exit status 2 and no output file; the paths
// the user gave are echoed escaped (see cli.hpp).
//
//   velk-pipeline [--in FILE] [--out FILE] [--workspace DIR]
//                 [--processors a,b,c | --processors none] [--report]
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../cli.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/fs.hpp"
#include "velk/json.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/engine.hpp"

namespace fs = std::filesystem;
using velk::Json;
using namespace velk_agent_harness::agent::context_management::pipeline;

namespace {

constexpr std::string_view kProgram = "velk-pipeline";

struct Options {
  std::optional<std::string> in;
  std::optional<std::string> out;
  std::string workspace = "./velk-workspace";
  std::optional<std::string> processors;
  bool report = false;
};

using cli::BadInput;

constexpr const char* kUsage =
    "usage: velk-pipeline [--in FILE] [--out FILE] [--workspace DIR] "
    "[--processors a,b,c|none] [--report]";

// The command line. No path may be empty; an empty --processors goes on to
// make_pipeline, which refuses the empty name it holds.
Options parse_args(int argc, char** argv) {
  Options o;
  cli::Args args(argc, argv, kProgram, kUsage);
  while (const std::optional<std::string> arg = args.next()) {
    if (*arg == "--in") {
      o.in = args.path(*arg);
    } else if (*arg == "--out") {
      o.out = args.path(*arg);
    } else if (*arg == "--workspace") {
      o.workspace = args.path(*arg);
    } else if (*arg == "--processors") {
      o.processors = args.value(*arg);
    } else if (*arg == "--report") {
      o.report = true;
    } else {
      throw cli::Args::unknown(*arg);
    }
  }
  return o;
}

// Arguments that would fail only after files were written are refused up
// front, before any input is read: the output's folder must exist and be
// writable, and the workspace (or the first part of it that exists) must be
// a folder. (Reading the input refuses a folder, also before anything is
// written.)
void check_paths(const Options& o) {
  std::error_code ec;
  if (o.out) {
    const fs::path out(*o.out);
    if (fs::is_directory(out, ec)) throw BadInput("--out " + *o.out + ": is a folder");
    // The output replaces what is at the path, so that must be a file or a
    // link (which is replaced, not followed): a device or a pipe there
    // (--out /dev/null) would be swapped for a file.
    const fs::file_type kind = fs::symlink_status(out, ec).type();
    if (kind != fs::file_type::not_found && kind != fs::file_type::none && kind != fs::file_type::regular &&
        kind != fs::file_type::symlink)
      throw BadInput("--out " + *o.out + ": is not a regular file");
    const fs::path folder = out.has_parent_path() ? out.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec)) throw BadInput("--out " + *o.out + ": no folder " + folder.string());
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
      throw BadInput("--out " + *o.out + ": folder " + folder.string() + " is not writable");
  }
  // The workspace is created on first use; whatever part of it exists already
  // must be a folder.
  for (fs::path p(o.workspace); !p.empty(); p = p.parent_path()) {
    const auto st = fs::status(p, ec);
    if (fs::exists(st)) {
      if (!fs::is_directory(st)) throw BadInput("--workspace " + o.workspace + ": " + p.string() + " is not a folder");
      break;
    }
    if (p == p.parent_path()) break;
  }
}

// Readies the heap for the texts of a request of `bytes` bytes, which the
// parser copies out of the input into many separate allocations: the heap
// is grown by that much at once in blocks asked for huge pages, so the texts
// fault in 2 MiB at a time instead of 4 KiB. Freed memory is kept for reuse
// and allocations up to 32 MiB come from the heap, so the grown heap is the
// one they use. Small requests are left alone.
void prepare_heap(std::size_t bytes) {
  constexpr std::size_t kBlock = std::size_t{16} << 20;
  if (bytes < kBlock) return;
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(2 * kBlock));
  (void)::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  std::vector<void*> blocks;
  for (std::size_t got = 0; got < bytes; got += kBlock) {
    void* block = std::malloc(kBlock);
    if (block == nullptr) break;
    blocks.push_back(block);
    // Each block on its own: blocks need not lie side by side.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + kBlock) & ~(kHuge - 1);
    if (last <= first) continue;
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  for (void* block : blocks) std::free(block);
}

std::shared_ptr<ContextPipeline> make_pipeline(const Options& o) {
  if (!o.processors) return create_default_pipeline();
  auto pipeline = std::make_shared<ContextPipeline>();
  if (*o.processors == "none") return pipeline;
  auto available = build_default_processors();
  // Split as Python does: "" and "a," hold an empty name, which is refused.
  for (std::string name : velk::py::split(*o.processors, ",")) {
    name = velk::py::strip(name);
    ProcessorPtr found;
    for (const auto& p : available)
      if (p->name() == name) found = p;
    if (!found) {
      std::string known;
      for (const auto& p : available) known += (known.empty() ? "" : ", ") + std::string(p->name());
      throw BadInput("--processors: unknown processor '" + name + "' (known: " + (known.empty() ? "none" : known) + ")");
    }
    pipeline->add_processor(found);
  }
  return pipeline;
}

// Writes the document to `path` atomically: the file holds the old content
// or the whole new one, and a link planted next to it is never followed.
void write_file_atomically(const std::string& path, const Json& doc, const velk::py::DumpsOptions& format) {
  try {
    velk::fs::write_atomic_pieces(path, [&](const std::function<void(std::string_view)>& write) {
      velk::py::json_dumps_pieces(doc, format, write);
      write("\n");
    });
  } catch (const velk::Error& e) {
    std::string message = "--out ";
    message += path;
    message += ": ";
    message += e.what();
    throw std::runtime_error(message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  cli::open_standard_descriptors();
  cli::ignore_sigpipe();
  Options options;
  ContextPtr ctx;
  std::shared_ptr<ContextPipeline> pipeline;
  try {
    options = parse_args(argc, argv);
    velk_agent_harness::agent::context_management::infra::set_workspace_dir(options.workspace);
    pipeline = make_pipeline(options);
    check_paths(options);
    std::string input = cli::read_input(options.in, "--in");
    prepare_heap(input.size());
    Json doc = cli::parse_json(input, cli::place_of("--in", options.in));
    // The document holds its own copies of every text.
    std::string().swap(input);
    if (!doc.is_object()) throw BadInput(cli::place_of("--in", options.in) + ": expected a JSON object");
    ctx = context_from_json(std::move(doc));
  } catch (const std::exception& e) {
    return cli::fail(kProgram, cli::kBadInput, e.what());
  }

  try {
    std::vector<ProcessorStep> steps;
    velk::run(pipeline->process(ctx, options.report ? &steps : nullptr));
    for (const auto& s : steps) {
      std::fprintf(stderr, "%-16s %-7s tokens_saved=%lld %.0fus\n", s.name.c_str(), s.ran ? "ran" : "skipped",
                   static_cast<long long>(s.tokens_saved), s.microseconds);
    }
    // The context gives up its messages' texts to the document, which is
    // written out in pieces: the text is never held whole. The document is
    // kept to the end of the process: freeing tens of megabytes of texts one
    // by one just before the process ends would only cost time.
    static const Json* kept = nullptr;
    kept = new Json(context_to_json(std::move(*ctx)));
    const Json& out = *kept;
    const velk::py::DumpsOptions format{.indent = 2, .ensure_ascii = false};
    if (options.out) {
      write_file_atomically(*options.out, out, format);
    } else {
      velk::py::json_dumps_pieces(out, format, cli::write_stdout);
      cli::write_stdout("\n");
    }
  } catch (const std::exception& e) {
    return cli::fail(kProgram, cli::kFailure, e.what());
  }
  return 0;
}
