/*
 * Checks at compile time that the processors header offers eleven processor classes and that they
 * derive from the pipeline's base class, then checks at run time the list of public names it
 * publishes. Both namespace aliases reach the same processors namespace, so a class the header
 * stops declaring breaks the build rather than a test. The name list is plain text that the
 * compiler can't tie to the classes, which is why a test spells it out in full.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {

namespace pkg = velk_agent_harness::agent::context_management::pipeline::processors;
namespace pipeline = velk_agent_harness::agent::context_management::pipeline;

// Each name of the package is the very class its module defines.
static_assert(std::is_same_v<pkg::ExplicitCacheProcessor, pipeline::processors::ExplicitCacheProcessor>);
static_assert(std::is_same_v<pkg::ExpiredCacheTrimProcessor, pipeline::processors::ExpiredCacheTrimProcessor>);
static_assert(std::is_same_v<pkg::CompressProcessor, pipeline::processors::CompressProcessor>);
static_assert(std::is_same_v<pkg::SieveProcessor, pipeline::processors::SieveProcessor>);
static_assert(std::is_same_v<pkg::MediaSieveProcessor, pipeline::processors::MediaSieveProcessor>);
static_assert(std::is_same_v<pkg::MediaInlinerProcessor, pipeline::processors::MediaInlinerProcessor>);
static_assert(std::is_same_v<pkg::TidyProcessor, pipeline::processors::TidyProcessor>);
static_assert(std::is_same_v<pkg::CompactionRecallProcessor, pipeline::processors::CompactionRecallProcessor>);
static_assert(std::is_same_v<pkg::SessionNotesProcessor, pipeline::processors::SessionNotesProcessor>);
static_assert(std::is_same_v<pkg::SummarizeProcessor, pipeline::processors::SummarizeProcessor>);
static_assert(std::is_same_v<pkg::ThinkingBlockCleaner, pipeline::processors::ThinkingBlockCleaner>);

// Every one of them is a context processor.
template <class... P>
constexpr bool all_processors = (std::is_base_of_v<pipeline::BaseProcessor, P> && ...);
// The fold joins the checks with &&, so one class that does not derive from BaseProcessor fails
// the whole assertion. std::is_base_of needs complete types here, so the header has to bring in
// the class definitions; forward declarations would not do.
static_assert(all_processors<pkg::ExplicitCacheProcessor, pkg::ExpiredCacheTrimProcessor, pkg::CompressProcessor,
                             pkg::SieveProcessor, pkg::MediaSieveProcessor, pkg::MediaInlinerProcessor,
                             pkg::TidyProcessor, pkg::CompactionRecallProcessor, pkg::SessionNotesProcessor,
                             pkg::SummarizeProcessor, pkg::ThinkingBlockCleaner>);

TEST(ProcessorsPackage, PublicNamesAreTheElevenProcessorsInOrder) {
  const std::vector<std::string> want = {
      "ExpiredCacheTrimProcessor", "CompressProcessor",     "ExplicitCacheProcessor",    "SieveProcessor",
      "MediaSieveProcessor",       "MediaInlinerProcessor", "TidyProcessor",             "CompactionRecallProcessor",
      "SessionNotesProcessor",     "SummarizeProcessor",    "ThinkingBlockCleaner"};
  // Copied into strings so that the comparison is by text and by position: moving a name within
  // kPublicNames fails the test as surely as dropping it.
  const std::vector<std::string> got(pkg::kPublicNames.begin(), pkg::kPublicNames.end());
  EXPECT_EQ(got, want);
  // A set drops repeats, so equal sizes mean that no name is listed twice.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

}  // namespace
