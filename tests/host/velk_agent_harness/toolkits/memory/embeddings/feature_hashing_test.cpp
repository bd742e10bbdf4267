/*
 * Checks the embedding that needs no trained model: its vectors have length one, depend on the
 * text alone, and lie closer together for similar texts than for unrelated ones. Similarity is
 * measured by the cosine helper, on English and Chinese samples.
 */
#include "velk_agent_harness/toolkits/memory/embeddings/feature_hashing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace {

using velk_agent_harness::toolkits::memory::embeddings::FeatureHashingEmbedding;

// Sums in double to keep rounding small. Both vectors must have the same length, and neither may
// be all zeros, or the division gives NaN.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

TEST(FeatureHashingEmbedding, GivesUnitVectorsThatAreTheSameForTheSameText) {
  FeatureHashingEmbedding model;
  EXPECT_EQ(model.dimension(), 384);
  // Empty, blank and punctuation-only texts must have unit length too, since a zero vector has no
  // cosine.
  for (const std::string text : {"User prefers dark mode", "", "   ", "用户喜欢深色模式", "!!!"}) {
    const auto v = model.vector_of(text);
    ASSERT_EQ(v.size(), 384u);
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    EXPECT_NEAR(norm, 1.0, 1e-6) << text;
    // A newly built model must agree, so vectors stored by one run can be compared with those of
    // another.
    EXPECT_EQ(v, FeatureHashingEmbedding().vector_of(text)) << text;
  }
  const auto batch = velk::run(model.embed_batch({"a b", "c d"}));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1], velk::run(model.embed("c d")));
  EXPECT_EQ(FeatureHashingEmbedding(16).vector_of("x").size(), 16u);
  EXPECT_THROW(FeatureHashingEmbedding(0), velk::ValueError);
}

TEST(FeatureHashingEmbedding, SimilarTextsScoreAboveUnrelatedOnes) {
  FeatureHashingEmbedding model;
  struct Case {
    std::string text, near, far;
  };
  const std::vector<Case> cases = {
      {"User prefers dark mode in the editor", "The user prefers dark mode in editors", "Deploy the API on Friday"},
      {"Database pool size is 10", "database pool size is 50", "User lives in Berlin"},
      {"用户喜欢深色模式", "用户很喜欢深色的模式", "明天部署服务"},
  };
  for (const Case& c : cases) {
    const auto v = model.vector_of(c.text);
    const double near = cosine(v, model.vector_of(c.near));
    const double far = cosine(v, model.vector_of(c.far));
    // The gap between 0.6 and 0.3 leaves room for a threshold that tells the two apart.
    EXPECT_GT(near, 0.6) << c.text;
    EXPECT_LT(far, 0.3) << c.text;
  }
  EXPECT_NEAR(cosine(model.vector_of("Hello, World!"), model.vector_of("hello world")), 1.0, 1e-6);
}

}  // namespace
