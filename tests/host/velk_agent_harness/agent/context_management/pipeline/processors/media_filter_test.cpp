/*
 * Checks that MediaSieveProcessor swaps media blocks a model does not accept for short text notes.
 * The same context goes through two sieves in turn, first one with the default types and then one
 * that accepts none, so the second works on what the first left behind.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/media_filter.hpp"

#include <gtest/gtest.h>

#include "velk/async.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::pipeline;
using namespace velk_agent_harness::agent::context_management::pipeline::processors;
namespace llm = velk::llm;
using velk::Json;

TEST(MediaSieveProcessor, ReplacesMediaTheModelDoesNotTake) {
  const Json image = {{"type", "image_url"}, {"image_url", {{"url", "https://x/y.png"}}}};
  const Json audio = {{"type", "input_audio"}, {"input_audio", {{"data", "AAAA"}}}};
  const llm::MessageList original{llm::human(Json::array({"look", image, audio})), llm::ai("ok")};
  auto ctx = std::make_shared<ProcessorContext>();
  *ctx->messages = original;

  MediaSieveProcessor sieve;
  EXPECT_FALSE(velk::run(MediaSieveProcessor({.enabled = false}).should_process(ctx)));
  ASSERT_TRUE(velk::run(sieve.should_process(ctx)));
  velk::run(sieve.process(ctx));
  const Json note = {{"type", "text"}, {"text", "[input_audio omitted: not supported by the model]"}};
  // The default types include images, so just the audio block is replaced. The note takes its
  // place in the array, and the bare string stays a bare string.
  EXPECT_EQ((*ctx->messages)[0]->content, Json::array({"look", image, note}));
  EXPECT_EQ((*ctx->messages)[1], original[1]);
  EXPECT_EQ(original[0]->content.size(), 3u);
  // The note is a text block, so a second pass finds nothing to replace and the step settles after
  // one run.
  EXPECT_FALSE(velk::run(sieve.should_process(ctx)));

  // A text-only model takes no images either.
  MediaSieveProcessor text_only({.supported_media_types = {}});
  // An explicitly empty type set is honoured rather than read as "use the defaults": the image
  // kept above now makes the sieve run.
  ASSERT_TRUE(velk::run(text_only.should_process(ctx)));
  velk::run(text_only.process(ctx));
  EXPECT_EQ((*ctx->messages)[0]->content[1]["text"], "[image_url omitted: not supported by the model]");
}

}  // namespace
