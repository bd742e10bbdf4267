/*
 * Turns repeated hints about a user's preferences into a small set of settled ones. Each submitted
 * candidate creates or reinforces a facet, which is scored, given a lifecycle stage, stored, and
 * then weighed against other values of the same key. Because scores fade with time, the two
 * rebuilds re-score stored facets later: the micro one looks for promotions, the full one covers
 * everything and cleans up. Both finish through the per-category budgets, the micro one only after
 * a promotion. All lasting state is in the store, and the steps await it one at a time without a
 * transaction or lock here.
 */
#include "velk_agent_harness/toolkits/memory/strategies/preference_settling.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <utility>

#include "velk/enum_table.hpp"
#include "velk/errors.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/preference_settling_store.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

using velk::time::DateTime;

namespace {

// This table and the two below serve both directions, to_string and the parsing functions, so a
// changed spelling changes what is written and what is accepted at once.
constexpr velk::EnumTable<PreferenceCategory, 6> kCategories{{
    {PreferenceCategory::IDENTITY, "identity"},
    {PreferenceCategory::VETO, "veto"},
    {PreferenceCategory::TOOLING, "tooling"},
    {PreferenceCategory::GOAL, "goal"},
    {PreferenceCategory::STYLE, "style"},
    {PreferenceCategory::CHANNEL, "channel"},
}};
constexpr velk::EnumTable<CueFamily, 3> kCues{{
    {CueFamily::EXPLICIT, "explicit"},
    {CueFamily::IMPLICIT, "implicit"},
    {CueFamily::INFERRED, "inferred"},
}};
constexpr velk::EnumTable<PreferenceLifecycle, 4> kLifecycles{{
    {PreferenceLifecycle::ACTIVE, "active"},
    {PreferenceLifecycle::PROVISIONAL, "provisional"},
    {PreferenceLifecycle::CANDIDATE, "candidate"},
    {PreferenceLifecycle::DROPPED, "dropped"},
}};

// Looks up without inserting, which operator[] would do and a const map does not allow. V is
// deduced from the table and the fallback together, so the fallback must have the exact value
// type: 30.0, not 30, for a table of doubles.
template <class K, class V>
V entry_or(const std::map<K, V>& table, K key, V fallback) {
  const auto it = table.find(key);
  return it == table.end() ? fallback : it->second;
}

const velk::Logger& logger() {
  static const velk::Logger& instance =
      velk::get_logger("velk_agent_harness.toolkits.memory.strategies.preference_settling");
  return instance;
}

// Sorts by stability, highest first; equal ones keep their order.
void sort_by_stability(std::vector<PreferenceFacet>& facets) {
  std::stable_sort(facets.begin(), facets.end(),
                   [](const PreferenceFacet& a, const PreferenceFacet& b) { return a.stability > b.stability; });
}

// Fields not listed keep the defaults of PreferenceFacet; submit_candidate sets stability and
// lifecycle before the facet is first stored.
PreferenceFacet new_facet(const PreferenceCandidate& candidate) {
  return PreferenceFacet{.key = candidate.key,
                         .value = candidate.value,
                         .category = candidate.category,
                         .cue = candidate.cue,
                         .memory_ids = {candidate.memory_id}};
}

}  // namespace

std::string_view to_string(PreferenceCategory category) noexcept { return velk::enum_value(kCategories, category); }
std::string_view to_string(CueFamily cue) noexcept { return velk::enum_value(kCues, cue); }
std::string_view to_string(PreferenceLifecycle lifecycle) noexcept { return velk::enum_value(kLifecycles, lifecycle); }

PreferenceCategory preference_category_from_string(std::string_view value) {
  return velk::enum_member(kCategories, value, "PreferenceCategory");
}
CueFamily cue_family_from_string(std::string_view value) { return velk::enum_member(kCues, value, "CueFamily"); }
PreferenceLifecycle preference_lifecycle_from_string(std::string_view value) {
  return velk::enum_member(kLifecycles, value, "PreferenceLifecycle");
}

std::ostream& operator<<(std::ostream& os, PreferenceCategory category) { return os << to_string(category); }
std::ostream& operator<<(std::ostream& os, CueFamily cue) { return os << to_string(cue); }
std::ostream& operator<<(std::ostream& os, PreferenceLifecycle lifecycle) { return os << to_string(lifecycle); }

// ---------------------------------------------------------------------------

double StabilityScorer::score(const PreferenceFacet& facet) { return score(facet, DateTime::now_utc()); }

// Multiplies cue weight, time decay, evidence and a bonus for explicit cues. With the fallback
// weight 0.6 and half-life of 30 days, an implicit facet with 3 pieces of evidence last seen 30
// days ago gets 0.6 * 0.5 * ln(4), about 0.416.
double StabilityScorer::score(const PreferenceFacet& facet, const DateTime& now) {
  // Tested before user_forgotten, so a facet with both flags counts as pinned. Infinity reaches
  // any finite threshold and sorts ahead of all ordinary scores.
  if (facet.user_pinned) return std::numeric_limits<double>::infinity();
  if (facet.user_forgotten) return 0.0;
  const double half_life = entry_or(HALF_LIFE_DAYS, facet.category, 30.0);
  const double weight = entry_or(CUE_WEIGHT, facet.cue, 0.6);
  const DateTime last_seen = facet.last_seen.with_utc_if_naive();
  // A last_seen in the future counts as just now, which keeps the decay from rising above 1.
  const double elapsed_days =
      std::max(0.0, velk::time::total_seconds(now.with_utc_if_naive() - last_seen) / 86400.0);
  // A half-life of 0 or less means the category does not fade, and it also avoids a division by
  // zero.
  const double decay = half_life > 0 ? std::exp(-std::log(2.0) * elapsed_days / half_life) : 1.0;
  // The logarithm has no value below 1; NaN would also be stored as NULL.
  if (facet.evidence_count < 0) {
    throw velk::ValueError("evidence_count must be 0 or more, not " + std::to_string(facet.evidence_count));
  }
  // Growth slows with repetition: 0 pieces give 0, one gives about 0.69, and it takes three to
  // double that to 1.39. The added 1 keeps the logarithm defined at 0.
  const double evidence = std::log(static_cast<double>(facet.evidence_count) + 1.0);
  const double multiplier = facet.cue == CueFamily::EXPLICIT ? EXPLICIT_EVIDENCE_MULTIPLIER : 1.0;
  return weight * decay * evidence * multiplier;
}

// Relies on the thresholds falling from TAU_PROMOTE to TAU_CANDIDATE, since the first one reached
// decides. A score equal to a threshold belongs to the higher stage.
PreferenceLifecycle StabilityScorer::classify(double stability) {
  if (stability >= TAU_PROMOTE) return PreferenceLifecycle::ACTIVE;
  if (stability >= TAU_PROVISIONAL) return PreferenceLifecycle::PROVISIONAL;
  if (stability >= TAU_CANDIDATE) return PreferenceLifecycle::CANDIDATE;
  return PreferenceLifecycle::DROPPED;
}

// Gives the stages an explicit order, so that full_rebuild can tell a rise from a fall without
// depending on how the enum is declared.
int _lifecycle_rank(PreferenceLifecycle lifecycle) {
  switch (lifecycle) {
    case PreferenceLifecycle::DROPPED: return 0;
    case PreferenceLifecycle::CANDIDATE: return 1;
    case PreferenceLifecycle::PROVISIONAL: return 2;
    case PreferenceLifecycle::ACTIVE: return 3;
  }
  return 0;
}

// ---------------------------------------------------------------------------

PreferenceSettlingStrategy::PreferenceSettlingStrategy(std::shared_ptr<PreferenceFacetStoreProtocol> store)
    : _store(std::move(store)) {}

// Takes the candidate by value because the coroutine suspends at the store calls, and a reference
// could outlive the caller's object.
velk::Awaitable<PreferenceFacet> PreferenceSettlingStrategy::submit_candidate(PreferenceCandidate candidate) {
  std::optional<PreferenceFacet> found = co_await _store->find_by_key_value(candidate.key, candidate.value);
  // Moving out of the optional's content leaves the optional itself engaged, so the test of
  // `found` below still tells an existing facet from a new one.
  PreferenceFacet facet = found ? std::move(*found) : new_facet(candidate);
  if (found) {
    facet.evidence_count += 1;
    facet.last_seen = DateTime::now_utc();
    auto& ids = facet.memory_ids;
    // A memory already listed is not listed twice, though its repeat still counts as evidence and
    // refreshes last_seen.
    if (std::find(ids.begin(), ids.end(), candidate.memory_id) == ids.end()) ids.push_back(candidate.memory_id);
    // Evidence only ever raises the cue to a heavier family.
    if (entry_or(CUE_WEIGHT, candidate.cue, 0.0) > entry_or(CUE_WEIGHT, facet.cue, 0.0)) facet.cue = candidate.cue;
  }
  facet.stability = StabilityScorer::score(facet);
  facet.lifecycle = StabilityScorer::classify(facet.stability);
  // Stored before the conflict check, because that check reads the rivals back from the store and
  // the new value has to be among them.
  co_await _store->upsert(facet);
  co_await _resolve_key_conflicts(facet);
  co_return facet;
}

// Keeps the strongest value of a key and deletes the others. The submitted facet has no privilege:
// it can lose to an older value with more evidence. The fresh scores serve the comparison and are
// not written back.
velk::Awaitable<void> PreferenceSettlingStrategy::_resolve_key_conflicts(const PreferenceFacet& candidate_facet) {
  std::vector<PreferenceFacet> facets = co_await _store->find_by_key(candidate_facet.key);
  if (facets.size() < 2) co_return;
  // Every rival is judged by its score at one instant: a stored stability
  // may be weeks old, and a long-decayed value must not beat a fresh one.
  const DateTime now = DateTime::now_utc();
  for (PreferenceFacet& facet : facets) facet.stability = StabilityScorer::score(facet, now);
  sort_by_stability(facets);
  // Stays valid through the loop because the vector is neither resized nor reordered after the
  // sort.
  const PreferenceFacet& winner = facets.front();
  for (std::size_t i = 1; i < facets.size(); ++i) {
    const PreferenceFacet& loser = facets[i];
    // Pinned values survive even when they lose, so a key can keep several values if the user
    // pinned more than one.
    if (loser.user_pinned) continue;
    co_await _store->delete_(loser.id);
    logger().infof("Conflict resolution: dropped facet %s (%s=%s, stab=%.3f) in favor of %s=%s (stab=%.3f)",
                   loser.id, loser.key, loser.value, loser.stability, winner.key, winner.value, winner.stability);
  }
}

// The cheap pass: it reads the two middle stages only, so an ACTIVE facet that has faded is not
// noticed until full_rebuild. The result counts arrivals in ACTIVE before budgets are enforced;
// facets demoted again there are not subtracted.
velk::Awaitable<int> PreferenceSettlingStrategy::micro_rebuild() {
  int promoted = 0;
  std::vector<PreferenceFacet> facets = co_await _store->list_by_lifecycle(PreferenceLifecycle::CANDIDATE);
  std::vector<PreferenceFacet> provisional = co_await _store->list_by_lifecycle(PreferenceLifecycle::PROVISIONAL);
  facets.insert(facets.end(), std::make_move_iterator(provisional.begin()),
                std::make_move_iterator(provisional.end()));
  for (PreferenceFacet& facet : facets) {
    if (facet.user_forgotten) continue;
    const double stability = StabilityScorer::score(facet);
    const PreferenceLifecycle stage = StabilityScorer::classify(stability);
    // An unchanged stage saves the write, and the stored stability stays as it was; full_rebuild
    // is the one that refreshes it.
    if (stage == facet.lifecycle) continue;
    facet.stability = stability;
    facet.lifecycle = stage;
    co_await _store->upsert(facet);
    if (stage == PreferenceLifecycle::ACTIVE) ++promoted;
  }
  if (promoted > 0) co_await _enforce_budgets();
  co_return promoted;
}

// Re-scores every stored facet and returns the promoted, demoted and dropped counts, in that
// order. Demotions made by the budget step afterwards are not included.
velk::Awaitable<std::tuple<int, int, int>> PreferenceSettlingStrategy::full_rebuild() {
  std::vector<PreferenceFacet> facets = co_await _store->list_all();
  int promoted = 0;
  int demoted = 0;
  int dropped = 0;
  for (PreferenceFacet& facet : facets) {
    if (facet.user_pinned) {
      // A pin means infinite stability: a pinned facet is served, and never
      // left DROPPED where the cleanup would delete it. Not counted.
      if (facet.lifecycle != PreferenceLifecycle::ACTIVE) {
        facet.stability = StabilityScorer::score(facet);
        facet.lifecycle = PreferenceLifecycle::ACTIVE;
        co_await _store->upsert(facet);
      }
      continue;
    }
    if (facet.user_forgotten) {
      if (facet.lifecycle != PreferenceLifecycle::DROPPED) {
        facet.lifecycle = PreferenceLifecycle::DROPPED;
        facet.stability = 0.0;
        co_await _store->upsert(facet);
        ++dropped;
      }
      continue;
    }
    const double stability = StabilityScorer::score(facet);
    const PreferenceLifecycle stage = StabilityScorer::classify(stability);
    if (stage != facet.lifecycle) {
      const PreferenceLifecycle old_stage = facet.lifecycle;
      facet.stability = stability;
      facet.lifecycle = stage;
      co_await _store->upsert(facet);
      // CANDIDATE to ACTIVE counts as promoted, as does DROPPED to CANDIDATE; PROVISIONAL to
      // DROPPED counts as dropped, and ACTIVE to CANDIDATE as demoted.
      if (_lifecycle_rank(stage) > _lifecycle_rank(old_stage)) {
        ++promoted;
      } else if (stage == PreferenceLifecycle::DROPPED) {
        ++dropped;
      } else {
        ++demoted;
      }
    } else if (facet.stability != stability) {
      // The refresh matters although the stage is the same: the budget step ranks facets by the
      // stability it reads from the store.
      facet.stability = stability;
      co_await _store->upsert(facet);
    }
  }
  co_await _enforce_budgets();
  // Runs last so that facets dropped in the loop above are removed in the same rebuild.
  co_await _store->cleanup_dropped();
  co_return std::make_tuple(promoted, demoted, dropped);
}

velk::Awaitable<void> PreferenceSettlingStrategy::_enforce_budgets() {
  std::vector<PreferenceFacet> active = co_await _store->list_by_lifecycle(PreferenceLifecycle::ACTIVE);
  // Categories in the order of their first facet, the store's order within.
  std::vector<std::pair<PreferenceCategory, std::vector<PreferenceFacet>>> groups;
  for (PreferenceFacet& facet : active) {
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& entry) { return entry.first == facet.category; });
    if (group == groups.end()) {
      groups.emplace_back(facet.category, std::vector<PreferenceFacet>());
      // Appending may reallocate the vector and invalidate the iterator, so it is taken again from
      // the end.
      group = std::prev(groups.end());
    }
    group->second.push_back(std::move(facet));
  }
  for (auto& group : groups) {
    std::vector<PreferenceFacet>& members = group.second;
    // A category without an entry gets 5 places. A negative budget becomes 0 before the cast,
    // which would otherwise turn it into a huge number and disable the limit.
    const std::size_t budget = static_cast<std::size_t>(std::max(0, entry_or(CATEGORY_BUDGET, group.first, 5)));
    if (members.size() <= budget) continue;
    sort_by_stability(members);
    // With a budget of 5 and 7 members, those at index 5 and 6, the two least stable, are demoted.
    for (std::size_t i = budget; i < members.size(); ++i) {
      PreferenceFacet& facet = members[i];
      // Set directly instead of through classify, since the score may still be high enough for
      // ACTIVE; here the facet gives way to stronger ones.
      facet.lifecycle = PreferenceLifecycle::PROVISIONAL;
      facet.stability = StabilityScorer::score(facet);
      co_await _store->upsert(facet);
      logger().infof("Budget enforcement: demoted facet %s (%s=%s) from Active to Provisional", facet.id, facet.key,
                     facet.value);
    }
  }
}

velk::Awaitable<std::vector<PreferenceFacet>> PreferenceSettlingStrategy::get_active_preferences() {
  std::vector<PreferenceFacet> active = co_await _store->list_by_lifecycle(PreferenceLifecycle::ACTIVE);
  // A preference the user asked to forget is not handed out, even before a
  // full rebuild has dropped it.
  std::erase_if(active, [](const PreferenceFacet& facet) { return facet.user_forgotten; });
  co_return active;
}

velk::Awaitable<void> PreferenceSettlingStrategy::close() { co_await _store->close(); }

}  // namespace velk_agent_harness::toolkits::memory::strategies
