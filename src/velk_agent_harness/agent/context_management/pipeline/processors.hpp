// Pipeline processors module.
// 提供各种上下文处理器的实现。
//
// Including this header loads every processor module of the folder, this
// system's and the host's; the eleven processor classes named in kPublicNames
// are the very ones their modules define.
#pragma once

#include <array>
#include <string_view>

#include "velk_agent_harness/agent/context_management/pipeline/processors/cache_breakpoint_marker.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/expired_cache_trim_processor.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/compress_processor.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/sieve_processor.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/media_filter.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/media_inliner.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/tidy_processor.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/compaction_recall_processor.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/session_notes_processor.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/summarize_processor.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/thinking_cleaner.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

using velk_agent_harness::agent::context_management::pipeline::processors::ExplicitCacheProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::ExpiredCacheTrimProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::CompressProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::SieveProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::MediaSieveProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::MediaInlinerProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::TidyProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::CompactionRecallProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::SessionNotesProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::SummarizeProcessor;
using velk_agent_harness::agent::context_management::pipeline::processors::ThinkingBlockCleaner;

// Lists the public processor names as plain text, apart from the using declarations above, which
// make the build fail if a class is gone. Nothing ties the two together: a renamed class must be
// renamed here by hand, and the order here differs from theirs. The length 11 is written out, so a
// twelfth name fails to compile until it is raised, while removing a name without lowering it
// leaves an empty view at the end, which a loop over the array would meet. The views point at
// string literals, so they stay valid for the whole run, and inline gives every including source
// the same array.
inline constexpr std::array<std::string_view, 11> kPublicNames{
    "ExpiredCacheTrimProcessor", "CompressProcessor",     "ExplicitCacheProcessor",    "SieveProcessor",
    "MediaSieveProcessor",       "MediaInlinerProcessor", "TidyProcessor",             "CompactionRecallProcessor",
    "SessionNotesProcessor",     "SummarizeProcessor",    "ThinkingBlockCleaner",
};

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
