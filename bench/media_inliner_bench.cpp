// Times MediaInlinerProcessor::process:
// - local image files of a few sizes, read and encoded;
// - http images from a loopback server, fetched 8 at a time;
// - images that are already data URLs, which only cost the scan.
// Each iteration works on fresh messages (built outside the timed region),
// since the processor rewrites them in place.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "fakes/http_server.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/crypto.hpp"
#include "velk/llm/messages.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/media_inliner.hpp"

namespace {

using velk::Json;
using velk_agent_harness::agent::context_management::pipeline::ContextPtr;
using velk_agent_harness::agent::context_management::pipeline::ProcessorContext;
using velk_agent_harness::agent::context_management::pipeline::processors::MediaInlinerOptions;
using velk_agent_harness::agent::context_management::pipeline::processors::MediaInlinerProcessor;

std::string png_of(std::size_t bytes) {
  std::string data("\x89PNG\r\n\x1a\n", 8);
  data.resize(std::max<std::size_t>(bytes, 8), 'x');
  return data;
}

// One human message with `urls.size()` image items, then a text answer.
ContextPtr context_over(const std::vector<std::string>& urls) {
  Json items = Json::array();
  for (const auto& url : urls) items.push_back(Json{{"type", "image_url"}, {"image_url", {{"url", url}}}});
  auto ctx = std::make_shared<ProcessorContext>();
  ctx->messages->push_back(velk::llm::human(std::move(items)));
  ctx->messages->push_back(velk::llm::ai("seen"));
  return ctx;
}

void run_inliner(benchmark::State& state, MediaInlinerProcessor& inliner, const std::vector<std::string>& urls,
                 std::int64_t bytes_each) {
  ContextPtr ctx;
  for (auto _ : state) {
    state.PauseTiming();
    ctx.reset();  // freeing the last iteration's images is not part of the work
    ctx = context_over(urls);
    state.ResumeTiming();
    auto out = velk::run(inliner.process(ctx));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(urls.size()));
  if (bytes_each > 0) state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(urls.size()) * bytes_each);
}

// Args: image count, image size in KiB.
void BM_LocalFiles(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1)) * 1024;
  const std::string dir = velk::testing::make_temp_dir("velk-media-bench");
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = dir + "/img" + std::to_string(i) + ".png";
    velk::testing::write_file(path, png_of(size));
    urls.push_back(i % 2 ? "file://" + path : path);
  }
  MediaInlinerProcessor inliner;
  run_inliner(state, inliner, urls, static_cast<std::int64_t>(size));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LocalFiles)->Args({10, 64})->Args({100, 64})->Args({10, 1024})->Unit(benchmark::kMillisecond);

// Args: image count, image size in KiB.
void BM_HttpImages(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1)) * 1024;
  velk::testing::HttpTestServer server;
  server.route("/img.png", {.headers = {{"Content-Type", "image/png"}}, .body = png_of(size)});
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < count; ++i) urls.push_back(server.url("/img.png?n=" + std::to_string(i)));
  MediaInlinerOptions options;
  options.allow_private_networks = true;
  MediaInlinerProcessor inliner(options);
  run_inliner(state, inliner, urls, static_cast<std::int64_t>(size));
}
BENCHMARK(BM_HttpImages)->Args({10, 64})->Args({50, 64})->Args({10, 1024})->Unit(benchmark::kMillisecond);

// Arg: image count; each image is a 100 KiB data URL already.
void BM_DataUrlsLeftAlone(benchmark::State& state) {
  const std::string url = "data:image/png;base64," + velk::base64_encode(png_of(100 * 1024));
  std::vector<std::string> urls(static_cast<std::size_t>(state.range(0)), url);
  MediaInlinerProcessor inliner;
  run_inliner(state, inliner, urls, 0);
}
BENCHMARK(BM_DataUrlsLeftAlone)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
