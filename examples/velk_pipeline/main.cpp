// velk-pipeline: runs the context pipeline over one model call's context.
//
// Reads the context as JSON (standard input or --in FILE), runs the default
// pipeline (or the processors named by --processors) on it and writes the
// context back as JSON (standard output or --out FILE). Bad input gives one
// error line naming the place, exit status 2 and no output file.
//
//   velk-pipeline [--in FILE] [--out FILE] [--workspace DIR]
//                 [--processors a,b,c | --processors none] [--report]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/fs.hpp"
#include "velk/json.hpp"
#include "velk/llm/message_json.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/engine.hpp"

namespace fs = std::filesystem;
using velk::Json;
using namespace velk_agent_harness::agent::context_management::pipeline;

namespace {

constexpr int kBadInput = 2;
constexpr int kFailure = 1;

struct Options {
  std::optional<std::string> in;
  std::optional<std::string> out;
  std::string workspace = "./velk-workspace";
  std::optional<std::string> processors;
  bool report = false;
};

// An error in what the user handed us (arguments or input): exit status 2.
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr const char* kUsage =
    "usage: velk-pipeline [--in FILE] [--out FILE] [--workspace DIR] "
    "[--processors a,b,c|none] [--report]";

Options parse_args(int argc, char** argv) {
  Options o;
  auto value = [&](int& i, const std::string& flag) -> std::string {
    if (i + 1 >= argc) throw BadInput(flag + ": missing value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--in") {
      o.in = value(i, arg);
    } else if (arg == "--out") {
      o.out = value(i, arg);
    } else if (arg == "--workspace") {
      o.workspace = value(i, arg);
    } else if (arg == "--processors") {
      o.processors = value(i, arg);
    } else if (arg == "--report") {
      o.report = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << "\n";
      std::exit(0);
    } else {
      throw BadInput("unknown argument: " + arg);
    }
  }
  return o;
}

// Arguments that would fail only after files were written are refused up
// front, before any input is read: the output's folder must exist and be
// writable, the workspace (or the first part of it that exists) must be a
// folder, and the input must not be a folder.
void check_paths(const Options& o) {
  std::error_code ec;
  if (o.out) {
    const fs::path out(*o.out);
    if (fs::is_directory(out, ec)) throw BadInput("--out " + *o.out + ": is a folder");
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
  if (o.in && fs::is_directory(*o.in, ec)) throw BadInput("--in " + *o.in + ": is a folder");
}

std::string read_input(const Options& o) {
  if (!o.in) {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::ifstream f(*o.in, std::ios::binary);
  if (!f) throw BadInput("--in " + *o.in + ": cannot open file");
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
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

// Writes the whole text to `path` atomically: the file holds the old content
// or the whole new one, and a link planted next to it is never followed.
void write_file_atomically(const std::string& path, const std::string& text) {
  try {
    velk::fs::write_atomic(path, text);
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
  Options options;
  ContextPtr ctx;
  std::shared_ptr<ContextPipeline> pipeline;
  try {
    options = parse_args(argc, argv);
    velk_agent_harness::agent::context_management::infra::set_workspace_dir(options.workspace);
    pipeline = make_pipeline(options);
    check_paths(options);
    const std::string input = read_input(options);
    Json doc;
    try {
      // Exact: a value the tool cannot carry unchanged (NaN, an integer
      // beyond 64 bits, a lone surrogate) is refused, not altered.
      doc = velk::py::json_loads(input, {.exact = true});
    } catch (const std::exception& e) {
      throw BadInput(std::string("input: not valid JSON: ") + e.what());
    }
    if (!doc.is_object()) throw BadInput("input: expected a JSON object");
    ctx = context_from_json(doc);
  } catch (const BadInput& e) {
    std::cerr << "velk-pipeline: error: " << e.what() << "\n";
    return kBadInput;
  } catch (const std::exception& e) {
    std::cerr << "velk-pipeline: error: " << e.what() << "\n";
    return kBadInput;
  }

  try {
    std::vector<ProcessorStep> steps;
    velk::run(pipeline->process(ctx, options.report ? &steps : nullptr));
    for (const auto& s : steps) {
      std::fprintf(stderr, "%-16s %-7s tokens_saved=%lld %.0fus\n", s.name.c_str(), s.ran ? "ran" : "skipped",
                   static_cast<long long>(s.tokens_saved), s.microseconds);
    }
    const std::string text = velk::py::json_dumps(context_to_json(*ctx), {.indent = 2, .ensure_ascii = false}) + "\n";
    if (options.out) {
      write_file_atomically(*options.out, text);
    } else {
      std::cout << text;
      std::cout.flush();
    }
  } catch (const std::exception& e) {
    std::cerr << "velk-pipeline: error: " << e.what() << "\n";
    return kFailure;
  }
  return 0;
}
