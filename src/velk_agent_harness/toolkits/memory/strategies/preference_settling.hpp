// [INPUT]
// - preference_settling_store: PreferenceFacetStoreProtocol, the facet store
//   the strategy reads and writes through.
// [OUTPUT]
// - PreferenceCategory, CueFamily, PreferenceLifecycle: text enumerations.
// - HALF_LIFE_DAYS, CATEGORY_BUDGET, CUE_WEIGHT, EXPLICIT_EVIDENCE_MULTIPLIER,
//   TAU_PROMOTE, TAU_PROVISIONAL, TAU_CANDIDATE: the settling constants.
// - PreferenceFacet, PreferenceCandidate: the records.
// - StabilityScorer: a facet's stability score and its lifecycle stage.
// - PreferenceSettlingStrategy and _lifecycle_rank.
// [POS]
// Preference settling. The host's memory layer submits each preference it
// detects in a conversation as a candidate; the strategy turns it into
// evidence for a stored facet (one value of one key), scores the facet from
// its cue family, evidence and age, moves it through the stages candidate,
// provisional, active and dropped, lets one value win per key, caps the
// active facets per category, and hands the active facets out for the
// agent's context.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/async.hpp"
#include "velk/crypto.hpp"
#include "velk/time.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

class PreferenceFacetStoreProtocol;

// ---------------------------------------------------------------------------
// Enumerations. A member's text value is its name in lower case, and that
// text is its stored form. `..._from_string` accepts exactly those texts and
// throws velk::ValueError ("'x' is not a valid PreferenceCategory") otherwise.

// The kind of preference; it selects the half-life and the active budget.
enum class PreferenceCategory { IDENTITY, VETO, TOOLING, GOAL, STYLE, CHANNEL };
// Where the evidence came from: stated by the user, marked implicit by the
// host's semantic memories, or inferred from behaviour.
enum class CueFamily { EXPLICIT, IMPLICIT, INFERRED };
// Stages from highest to lowest.
enum class PreferenceLifecycle { ACTIVE, PROVISIONAL, CANDIDATE, DROPPED };

std::string_view to_string(PreferenceCategory category) noexcept;
std::string_view to_string(CueFamily cue) noexcept;
std::string_view to_string(PreferenceLifecycle lifecycle) noexcept;
PreferenceCategory preference_category_from_string(std::string_view value);
CueFamily cue_family_from_string(std::string_view value);
PreferenceLifecycle preference_lifecycle_from_string(std::string_view value);
std::ostream& operator<<(std::ostream& os, PreferenceCategory category);
std::ostream& operator<<(std::ostream& os, CueFamily cue);
std::ostream& operator<<(std::ostream& os, PreferenceLifecycle lifecycle);

// ---------------------------------------------------------------------------
// Constants. Every member of each enumeration has its entry.

// Days after which a category's stability has halved.
inline const std::map<PreferenceCategory, double> HALF_LIFE_DAYS{
    {PreferenceCategory::IDENTITY, 90.0}, {PreferenceCategory::VETO, 60.0},
    {PreferenceCategory::TOOLING, 30.0},  {PreferenceCategory::GOAL, 30.0},
    {PreferenceCategory::STYLE, 14.0},    {PreferenceCategory::CHANNEL, 7.0},
};
// The most ACTIVE facets a category may hold.
inline const std::map<PreferenceCategory, int> CATEGORY_BUDGET{
    {PreferenceCategory::IDENTITY, 5}, {PreferenceCategory::VETO, 5},  {PreferenceCategory::TOOLING, 5},
    {PreferenceCategory::GOAL, 5},     {PreferenceCategory::STYLE, 3}, {PreferenceCategory::CHANNEL, 3},
};
inline const std::map<CueFamily, double> CUE_WEIGHT{
    {CueFamily::EXPLICIT, 1.0},
    {CueFamily::IMPLICIT, 0.8},
    {CueFamily::INFERRED, 0.6},
};
// Explicit statements count twice.
inline constexpr double EXPLICIT_EVIDENCE_MULTIPLIER = 2.0;
// The lowest score of the stages active, provisional and candidate.
inline constexpr double TAU_PROMOTE = 1.5;
inline constexpr double TAU_PROVISIONAL = 0.7;
inline constexpr double TAU_CANDIDATE = 0.4;

// ---------------------------------------------------------------------------
// Records.

// One tracked preference: a value chosen for a key. Every field has a
// default; `id` is drawn first, then `first_seen` and `last_seen` are read
// from the clock in that order, so first_seen <= last_seen.
struct PreferenceFacet {
  std::string id = velk::uuid4();
  std::string key;    // the dimension the preference is about
  std::string value;  // the preferred value for the key
  PreferenceCategory category = PreferenceCategory::STYLE;
  CueFamily cue = CueFamily::IMPLICIT;
  PreferenceLifecycle lifecycle = PreferenceLifecycle::CANDIDATE;
  double stability = 0.0;           // as last computed and stored
  std::int64_t evidence_count = 1;  // submissions that supported this key and value
  std::vector<std::string> memory_ids;  // semantic memories holding the content
  velk::time::DateTime first_seen = velk::time::DateTime::now_utc();
  velk::time::DateTime last_seen = velk::time::DateTime::now_utc();  // decay runs from here
  bool user_pinned = false;     // scores +infinity
  bool user_forgotten = false;  // scores 0 (unless pinned)

  bool operator==(const PreferenceFacet&) const = default;
};

// One detection of a preference in a conversation. Every field but
// `content` is to be given; `strength` and `content` take no part in settling.
struct PreferenceCandidate {
  std::string key;
  std::string value;
  PreferenceCategory category{};
  CueFamily cue{};
  double strength = 0.0;
  std::string memory_id;  // the semantic memory holding the detection
  std::string content;

  bool operator==(const PreferenceCandidate&) const = default;
};

// ---------------------------------------------------------------------------

class StabilityScorer {
 public:
  // cue weight x time decay x ln(1 + evidence) x explicit multiplier, where
  // time decay halves with every half-life of the category since last_seen
  // (a naive last_seen is read as UTC; a future one counts as now). Pinned:
  // +infinity; otherwise forgotten: 0. Reads the clock once.
  // velk::ValueError for a negative evidence_count of a facet that is
  // neither pinned nor forgotten.
  static double score(const PreferenceFacet& facet);
  // The same at the instant `now` (aware).
  static double score(const PreferenceFacet& facet, const velk::time::DateTime& now);
  // ACTIVE from TAU_PROMOTE, PROVISIONAL from TAU_PROVISIONAL, CANDIDATE
  // from TAU_CANDIDATE, DROPPED below (and for NaN).
  static PreferenceLifecycle classify(double stability);
};

// DROPPED 0, CANDIDATE 1, PROVISIONAL 2, ACTIVE 3.
int _lifecycle_rank(PreferenceLifecycle lifecycle);

// Runs the lifecycle of the facets kept in one store. Holds nothing between
// operations; each operation awaits its store calls one after another, and
// every error (store or scoring) reaches the caller, with earlier writes
// standing.
class PreferenceSettlingStrategy {
 public:
  explicit PreferenceSettlingStrategy(std::shared_ptr<PreferenceFacetStoreProtocol> store);

  // Adds the candidate as evidence to the stored facet with its key and value
  // (one more piece of evidence, last_seen now, its memory id once, the cue
  // raised to a heavier family only), or makes a new facet; rescores and saves
  // it, then lets one value win for the key. Returns the facet as saved, also
  // when it lost to a more stable value of its key and was deleted.
  velk::Awaitable<PreferenceFacet> submit_candidate(PreferenceCandidate candidate);

  // Rescores the CANDIDATE and PROVISIONAL facets (forgotten ones excepted)
  // and saves those whose stage changes; gives how many reached ACTIVE and,
  // when any did, enforces the budgets.
  velk::Awaitable<int> micro_rebuild();

  // Rescores every facet and saves what changed; forgotten facets go to
  // DROPPED, pinned ones to ACTIVE. Then enforces the budgets and removes
  // dropped facets older than 30 days. Gives (promoted, demoted, dropped)
  // among the unpinned facets, before the budget pass.
  velk::Awaitable<std::tuple<int, int, int>> full_rebuild();

  // The ACTIVE facets that the user has not asked to forget, highest stored
  // stability first, as stored (not rescored).
  velk::Awaitable<std::vector<PreferenceFacet>> get_active_preferences();

  // Closes the store; it reopens on its next operation.
  velk::Awaitable<void> close();

 private:
  velk::Awaitable<void> _resolve_key_conflicts(const PreferenceFacet& candidate_facet);
  velk::Awaitable<void> _enforce_budgets();

  std::shared_ptr<PreferenceFacetStoreProtocol> _store;
};

}  // namespace velk_agent_harness::toolkits::memory::strategies
