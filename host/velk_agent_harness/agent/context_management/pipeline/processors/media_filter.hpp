// [INPUT]
// - pipeline base.
// [OUTPUT]
// - MediaFilterConfig, MediaSieveProcessor ("media_filter").
// - MEDIA_BLOCK_TYPES.
// [POS]
// Host media sieve (reference stand-in). A model takes only some kinds of
// media; blocks of other kinds would make the provider reject the request.
// The sieve replaces them by a short text note. It runs before the media
// inliner, so no time is spent fetching media the model cannot take.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/async.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

// Block "type" values that carry media.
inline constexpr std::array<std::string_view, 6> MEDIA_BLOCK_TYPES{"image_url", "image",      "input_audio",
                                                                   "audio",     "video",      "file"};

struct MediaFilterConfig {
  bool enabled = true;
  // Media block types the model accepts; the others are replaced.
  std::vector<std::string> supported_media_types = {"image_url", "image"};
};

class MediaSieveProcessor : public BaseProcessor {
 public:
  explicit MediaSieveProcessor(MediaFilterConfig config = {}) : config(std::move(config)) {}

  const MediaFilterConfig config;

  std::string_view name() const noexcept override { return "media_filter"; }

  // True when enabled and some message has a media block of a type the
  // model does not accept.
  velk::Awaitable<bool> should_process(ContextPtr ctx) override;

  // Gives the context a new list in which those messages are copies whose
  // unsupported media blocks became {"type": "text", "text": "[<type> omitted:
  // not supported by the model]"}. The caller's list and messages are left
  // untouched.
  velk::Awaitable<ContextPtr> process(ContextPtr ctx) override;
};

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
