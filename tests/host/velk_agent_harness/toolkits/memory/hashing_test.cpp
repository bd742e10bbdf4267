#include "velk_agent_harness/toolkits/memory/hashing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/errors.hpp"

namespace {

using namespace velk_agent_harness::toolkits::memory;

TEST(ContentHashing, LevelsComeFromTheirNumbers) {
  EXPECT_EQ(normalization_level_from_int(0), NormalizationLevel::EXACT);
  EXPECT_EQ(normalization_level_from_int(1), NormalizationLevel::CASE_AND_SPACE);
  EXPECT_EQ(normalization_level_from_int(2), NormalizationLevel::ALL_VARIANTS);
  for (long long bad : {-1LL, 3LL, 99LL}) {
    try {
      normalization_level_from_int(bad);
      ADD_FAILURE() << bad;
    } catch (const velk::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::to_string(bad) + " is not a valid NormalizationLevel");
    }
  }
  EXPECT_THROW(compute_normalized_hash("x", static_cast<NormalizationLevel>(7)), velk::ValueError);
}

TEST(ContentHashing, EachLevelFoldsItsVariants) {
  struct Case {
    std::string a, b;
    bool same_at[3];  // EXACT, CASE_AND_SPACE, ALL_VARIANTS
  };
  const std::vector<Case> cases = {
      {"User likes tea", "User likes tea", {true, true, true}},
      {"User likes tea", "user  LIKES\ttea ", {false, true, true}},
      {"User likes tea.", "user likes tea", {false, false, true}},
      {"Café au lait", "cafe au lait", {false, false, true}},
      {"ＡＢＣ １２３", "abc 123", {false, false, true}},  // full-width forms
      {"zero\u200bwidth", "zerowidth", {false, false, true}},
      {"uses C++", "uses C", {false, false, false}},  // symbols stay
      {"likes tea", "likes coffee", {false, false, false}},
  };
  for (const Case& c : cases) {
    for (int level = 0; level < 3; ++level) {
      const auto l = normalization_level_from_int(level);
      EXPECT_EQ(compute_normalized_hash(c.a, l) == compute_normalized_hash(c.b, l), c.same_at[level])
          << "'" << c.a << "' vs '" << c.b << "' at level " << level;
    }
  }
  EXPECT_EQ(normalize_content("  Hello,   World!  ", NormalizationLevel::ALL_VARIANTS), "hello world");
  EXPECT_EQ(compute_normalized_hash("abc", NormalizationLevel::EXACT),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
