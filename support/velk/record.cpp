/*
 * Reads typed values out of a parsed JSON document and builds the JSON Schema fragments that
 * describe such values. A reader pairs a pointer into the document with the path that led there.
 * Stepping to a member or item makes a new reader with a longer path and the same failure handler,
 * and a failed check sends a problem record to that handler, so messages name the exact place. The
 * schema builders and the read functions at the end take the same field rules, so a schema and its
 * check follow one set of bounds. The document must outlive its readers.
 */
#include "velk/record.hpp"

#include <cmath>

#include "velk/py.hpp"

namespace velk {

namespace {

// These two limits also stand for "no bound of its own" when integer() decides how to word a
// failure.
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
// 2^63: the first double past int64's range.
constexpr double kIntLimit = 9223372036854775808.0;

// A text in JSON quotes; bad UTF-8 shows as U+FFFD rather than failing the message.
std::string json_quoted(std::string_view text) {
  // Compact output with non-ASCII characters left as they are. The replace handler matters because
  // dump() throws on invalid UTF-8 by default, which would hide the error being reported.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A number as a message shows it: integers exactly, floats as Python's repr.
std::string number_text(const Json& v) {
  if (v.is_number_float()) return py::float_repr(v.get<double>());
  return v.dump();
}

// A bound as a message and a schema show it: 0 and 1, not 0.0 and 1.0.
bool whole(double d) { return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0; }
// whole() admits magnitudes up to 2^53 only, so the cast is in range and exact. 5.0 gives "5",
// while 0.5, infinities and larger values take the float form.
std::string bound_text(double d) { return whole(d) ? std::to_string(static_cast<std::int64_t>(d)) : py::float_repr(d); }
Json bound_json(double d) { return whole(d) ? Json(static_cast<std::int64_t>(d)) : Json(d); }

// At least one bound must be set: the last line reads the maximum without testing it. number()
// calls this only after a bound has failed, which guarantees one.
std::string range_text(const std::optional<double>& minimum, const std::optional<double>& maximum) {
  if (minimum && maximum) return "must be between " + bound_text(*minimum) + " and " + bound_text(*maximum);
  if (minimum) return "must be at least " + bound_text(*minimum);
  return "must be at most " + bound_text(*maximum);
}

// Only ASCII letters, digits, "_" and "-" count as plain. An empty key does not, so it shows up in
// a path as [""] instead of vanishing.
bool plain_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Plain keys join with a dot and others go in brackets as JSON text, so a dot inside a key cannot
// pass for a step: "a" then "b" gives a.b, "a" then "x.y" gives a["x.y"]. The first plain key gets
// no leading dot.
void append_member(std::string& path, std::string_view key) {
  if (plain_key(key)) {
    if (!path.empty()) path += '.';
    path += key;
  } else {
    path += '[';
    path += json_quoted(key);
    path += ']';
  }
}

void append_item(std::string& path, std::size_t index) {
  path += '[';
  path += std::to_string(index);
  path += ']';
}

std::string item_path(std::string_view parent, std::size_t index) {
  std::string out(parent);
  append_item(out, index);
  return out;
}

}  // namespace

// Signed and unsigned integers share one name, since the parser's choice between them means
// nothing to a reader of the message.
std::string_view json_kind_name(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "map";
    default: return "binary";
  }
}

std::string describe(const ReadProblem& problem) {
  std::string what;
  switch (problem.kind) {
    case ReadProblem::Kind::missing:
      what = "missing";
      break;
    case ReadProblem::Kind::wrong_kind:
      what = "expected " + problem.expected + ", got " +
             std::string(problem.value ? json_kind_name(*problem.value) : "nothing");
      break;
    case ReadProblem::Kind::bad_value:
      what = problem.detail;
      break;
  }
  // A problem at the root has an empty path, so its message goes out without the "path: " prefix.
  if (problem.path.empty()) return what;
  return problem.path + ": " + what;
}

// Both branches throw, so this never returns. A missing member is worded "field required" here,
// where describe() says "missing".
void raise_validation_error(const ReadProblem& problem) {
  if (problem.kind == ReadProblem::Kind::missing) throw ValidationError(problem.path + ": field required");
  throw ValidationError(describe(problem));
}

std::string member_path(std::string_view parent, std::string_view key) {
  std::string out(parent);
  append_member(out, key);
  return out;
}

// ------------------------------------------------------------ JsonReader --

JsonReader::JsonReader(const Json& value, std::string path, ReadFailure fail)
    : value_(&value), path_(std::move(path)), fail_(fail ? fail : &raise_as<ValueError>) {}

// Used for child readers. The handler is stored without the null fallback of the other
// constructor, because a parent passes on one that is already resolved.
JsonReader::JsonReader(const Json& value, std::string path, std::string key, ReadFailure fail)
    : value_(&value), path_(std::move(path)), key_(std::move(key)), fail_(fail) {}

// The handler is expected to throw its own error type. If it returns, the ValueError below still
// ends the call, and the accessors rely on that: they go on to use the value as if the check had
// passed.
void JsonReader::raise(ReadProblem problem) const {
  fail_(problem);
  throw ValueError(describe(problem));
}

// The path is that of the absent member, not of the map that lacks it, and the problem carries no
// value.
void JsonReader::missing(std::string_view key) const {
  raise({.kind = ReadProblem::Kind::missing, .path = member_path(path_, key), .key = std::string(key)});
}

void JsonReader::wrong_kind(std::string_view expected) const {
  raise({.kind = ReadProblem::Kind::wrong_kind,
         .path = path_,
         .key = key_,
         .value = value_,
         .expected = std::string(expected)});
}

void JsonReader::bad_value(std::string detail) const {
  raise({.kind = ReadProblem::Kind::bad_value, .path = path_, .key = key_, .value = value_, .detail = std::move(detail)});
}

const Json& JsonReader::map() const {
  if (!value_->is_object()) wrong_kind("a map");
  return *value_;
}

const Json& JsonReader::list() const {
  if (!value_->is_array()) wrong_kind("a list");
  return *value_;
}

// The reference points into the document and not into this reader, so it stays usable after a
// temporary reader is gone.
const std::string& JsonReader::text() const {
  if (!value_->is_string()) wrong_kind("a text");
  return value_->get_ref<const std::string&>();
}

bool JsonReader::boolean() const {
  if (!value_->is_boolean()) wrong_kind("a bool");
  return value_->get<bool>();
}

double JsonReader::number(const NumberRules& rules) const {
  if (!value_->is_number()) wrong_kind("a number");
  // Integers are accepted too. One beyond 2^53 may be rounded by this conversion, and the bounds
  // are tested on the rounded value.
  const double d = value_->get<double>();
  // Written so that NaN fails any bound.
  if ((rules.minimum && !(d >= *rules.minimum)) || (rules.maximum && !(d <= *rules.maximum)))
    bad_value(range_text(rules.minimum, rules.maximum) + ", got " + py::float_repr(d));
  return d;
}

std::int64_t JsonReader::integer(const IntegerRules& rules) const {
  // Without narrower rules the limits are just those of int64, and the message says "integer out
  // of range" instead of printing them.
  const bool narrowed = rules.minimum != kMinInt || rules.maximum != kMaxInt;
  auto out_of_range = [&]() {
    if (!narrowed) bad_value("integer out of range");
    // Only a lower bound of its own is worth naming: nothing lies below int64.
    const std::string range = rules.minimum == kMinInt
                                  ? "must be at most " + std::to_string(rules.maximum)
                                  : "must be between " + std::to_string(rules.minimum) + " and " +
                                        std::to_string(rules.maximum);
    // Prints the original JSON value, not n, which is still 0 when an unsigned value is too large
    // to convert.
    bad_value(range + ", got " + number_text(*value_));
  };
  std::int64_t n = 0;
  // Must come before the signed test: the library's is_number_integer() is also true for unsigned
  // values, and reading 18446744073709551615 as int64 would give -1.
  if (value_->is_number_unsigned()) {
    const auto u = value_->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxInt)) out_of_range();
    n = static_cast<std::int64_t>(u);
  } else if (value_->is_number_integer()) {
    n = value_->get<std::int64_t>();
  } else if (value_->is_number_float() && rules.whole_floats) {
    const double d = value_->get<double>();
    // The upper test is strict because 2^63 itself does not fit in int64, while -2^63 does;
    // casting a value outside that range is undefined. 3.0 passes as 3, and 3.5, NaN and
    // infinities are refused.
    if (!(std::isfinite(d) && d == std::trunc(d) && d >= -kIntLimit && d < kIntLimit))
      bad_value("expected an integer, got " + py::float_repr(d));
    n = static_cast<std::int64_t>(d);
  } else {
    // Floats also end here when the rules do not allow whole ones.
    wrong_kind("an integer");
  }
  if (n < rules.minimum || n > rules.maximum) out_of_range();
  return n;
}

// Matches exactly, case included, and returns the document's own text, not the entry in the
// allowed list. An empty list refuses every text.
const std::string& JsonReader::choice(const std::vector<std::string>& allowed) const {
  const std::string& t = text();
  for (const std::string& a : allowed)
    if (a == t) return t;
  std::string expected;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i) expected += ", ";
    expected += json_quoted(allowed[i]);
  }
  bad_value("expected one of " + expected + ", got " + json_quoted(t));
}

std::vector<std::string> JsonReader::texts() const {
  // list() checks the kind first, so item() below always gets a valid index. A bad entry is
  // reported under its own path, such as tags[2].
  const std::size_t n = list().size();
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(item(i).text());
  return out;
}

void JsonReader::check_utf8() const {
  if (value_->is_string()) {
    if (!py::is_valid_utf8(value_->get_ref<const std::string&>())) bad_value("text is not valid UTF-8");
    return;
  }
  // Scalars other than text hold no UTF-8, and an empty container has neither keys nor children to
  // check.
  if (!value_->is_structured() || value_->empty()) return;

  // Walks without recursion (documents may nest deeply) and spells a path
  // only for the place that fails.
  struct Frame {
    // One container on the way down: its iterator marks the child being visited, and index counts
    // along with it because a list path needs the position.
    const Json* value;
    Json::const_iterator it;
    std::size_t index;
  };
  std::vector<Frame> stack;
  // Spells the path through the first `frames` containers by reading where each one's iterator
  // stands. With the stack at member "a" of the root and item 1 of its list, two frames give a[1]
  // and one gives a.
  auto path_to = [&](std::size_t frames) {
    std::string path = path_;
    for (std::size_t k = 0; k < frames; ++k) {
      const Frame& f = stack[k];
      if (f.value->is_object()) {
        append_member(path, f.it.key());
      } else {
        append_item(path, f.index);
      }
    }
    return path;
  };
  auto fail_at = [&](std::string path, const Json* value, const char* detail) {
    raise({.kind = ReadProblem::Kind::bad_value, .path = std::move(path), .value = value, .detail = detail});
  };

  stack.push_back({value_, value_->cbegin(), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    // This container is done. The parent's iterator has stayed on it all along, so that path_to
    // could name it, and moves on only now.
    if (f.it == f.value->cend()) {
      stack.pop_back();
      if (!stack.empty()) {
        ++stack.back().it;
        ++stack.back().index;
      }
      continue;
    }
    // A bad key is reported at the map that holds it, so the last frame is left out of the path:
    // the key itself cannot be shown faithfully.
    if (f.value->is_object() && !py::is_valid_utf8(f.it.key()))
      fail_at(path_to(stack.size() - 1), f.value, "a key is not valid UTF-8");
    const Json& child = *f.it;
    if (child.is_string() && !py::is_valid_utf8(child.get_ref<const std::string&>()))
      fail_at(path_to(stack.size()), &child, "text is not valid UTF-8");
    if (child.is_structured() && !child.empty()) {
      // Pushing may move the stack's storage and leave f dangling, so the loop restarts at once.
      // child stays valid, as it refers to the document.
      stack.push_back({&child, child.cbegin(), 0});
      continue;
    }
    ++f.it;
    ++f.index;
  }
}

// Only an absent key fails here. A member that is present but null gives a reader, and the kind
// check that follows decides on it.
JsonReader JsonReader::at(std::string_view key) const {
  const Json& m = map();
  auto it = m.find(key);
  if (it == m.end()) missing(key);
  return JsonReader(*it, member_path(path_, key), std::string(key), fail_);
}

// Unlike get(), this tells an explicit null from an absent key: null still yields a reader.
std::optional<JsonReader> JsonReader::find(std::string_view key) const {
  const Json& m = map();
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return JsonReader(*it, member_path(path_, key), std::string(key), fail_);
}

// Treats null as absent, which is what gives the optional accessors below their fallback for both
// cases.
std::optional<JsonReader> JsonReader::get(std::string_view key) const {
  const Json& m = map();
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return std::nullopt;
  return JsonReader(*it, member_path(path_, key), std::string(key), fail_);
}

JsonReader JsonReader::item(std::size_t index) const {
  const Json& l = list();
  // The fault is laid on the list itself, with the list's path, since there is no item to point
  // at.
  if (index >= l.size()) bad_value("has no item " + std::to_string(index));
  return JsonReader(l[index], item_path(path_, index), std::string(), fail_);
}

// The fallback covers an absent or null member only; a value of the wrong kind still fails.
std::string JsonReader::text_or(std::string_view key, std::string fallback) const {
  std::optional<JsonReader> m = get(key);
  return m ? m->text() : fallback;
}

std::optional<std::string> JsonReader::optional_text(std::string_view key) const {
  std::optional<JsonReader> m = get(key);
  if (!m) return std::nullopt;
  return m->text();
}

bool JsonReader::boolean_or(std::string_view key, bool fallback) const {
  std::optional<JsonReader> m = get(key);
  return m ? m->boolean() : fallback;
}

double JsonReader::number_or(std::string_view key, double fallback, const NumberRules& rules) const {
  std::optional<JsonReader> m = get(key);
  return m ? m->number(rules) : fallback;
}

// The fallback is returned as given, without being tested against the rules.
std::int64_t JsonReader::integer_or(std::string_view key, std::int64_t fallback, const IntegerRules& rules) const {
  std::optional<JsonReader> m = get(key);
  return m ? m->integer(rules) : fallback;
}

// -------------------------------------------------------- schema records --

namespace detail {

namespace {

Json property(std::string_view type, const FieldRules& rules) {
  Json p = Json::object();
  p["type"] = std::string(type);
  if (rules.minimum) p["minimum"] = bound_json(*rules.minimum);
  if (rules.maximum) p["maximum"] = bound_json(*rules.maximum);
  return p;
}

// Hands back its own argument so that builders can end with it. They return by value, so their
// local is copied out before it is destroyed.
Json& describe_property(Json& p, const FieldRules& rules) {
  if (!rules.description.empty()) p["description"] = std::string(rules.description);
  return p;
}

// The int64 bound a schema's double bound allows.
std::int64_t lower_bound_of(const std::optional<double>& minimum) {
  // Written as a negated comparison so that NaN counts as no bound, like anything at or below
  // -2^63. With the next test it keeps the cast in range. Rounding up keeps fractional bounds
  // right: a minimum of 0.5 admits 1 and not 0.
  if (!minimum || !(*minimum > -kIntLimit)) return kMinInt;
  if (*minimum >= kIntLimit) return kMaxInt;
  return static_cast<std::int64_t>(std::ceil(*minimum));
}
std::int64_t upper_bound_of(const std::optional<double>& maximum) {
  // The mirror of the lower bound, rounding down: a maximum of 9.5 admits 9 and not 10.
  if (!maximum || !(*maximum < kIntLimit)) return kMaxInt;
  if (*maximum <= -kIntLimit) return kMinInt;
  return static_cast<std::int64_t>(std::floor(*maximum));
}

}  // namespace

Json text_property(const FieldRules& rules) {
  Json p = property("string", rules);
  if (!rules.choices.empty()) {
    Json choices = Json::array();
    for (std::string_view c : rules.choices) choices.push_back(std::string(c));
    p["enum"] = std::move(choices);
  }
  return describe_property(p, rules);
}

Json number_property(const FieldRules& rules) {
  Json p = property("number", rules);
  return describe_property(p, rules);
}

Json integer_property(const FieldRules& rules) {
  Json p = property("integer", rules);
  return describe_property(p, rules);
}

Json boolean_property(const FieldRules& rules) {
  // Passes empty rules, so bounds set on the field do not reach the schema; only its description
  // does.
  Json p = property("boolean", {});
  return describe_property(p, rules);
}

Json text_list_property(const FieldRules& rules) {
  Json p = property("array", {});
  p["items"] = Json::object({{"type", "string"}});
  return describe_property(p, rules);
}

// A description in the field's rules replaces the one the record's schema already has; an empty
// one leaves it alone.
Json record_property(Json schema, const FieldRules& rules) { return describe_property(schema, rules); }

Json record_list_property(Json schema, const FieldRules& rules) {
  Json p = property("array", {});
  p["items"] = std::move(schema);
  return describe_property(p, rules);
}

Json union_property(std::vector<Json> schemas, const FieldRules& rules) {
  Json p = Json::object();
  p["anyOf"] = Json::array();
  for (Json& s : schemas) p["anyOf"].push_back(std::move(s));
  return describe_property(p, rules);
}

// The description sits beside anyOf and so covers the null case too.
Json nullable_property(Json kind, const FieldRules& rules) {
  Json p = Json::object();
  p["anyOf"] = Json::array();
  p["anyOf"].push_back(std::move(kind));
  p["anyOf"].push_back(Json::object({{"type", "null"}}));
  return describe_property(p, rules);
}

// Empty choices mean any text is allowed. The test is needed because choice() would refuse
// everything on an empty list.
std::string read_text(const JsonReader& in, const std::vector<std::string>& choices) {
  return choices.empty() ? in.text() : in.choice(choices);
}

double read_number(const JsonReader& in, const FieldRules& rules) {
  return in.number({.minimum = rules.minimum, .maximum = rules.maximum});
}

// The double bounds become int64 ones here, and whole floats are accepted, so 3.0 reads as 3.
std::int64_t read_integer(const JsonReader& in, const FieldRules& rules) {
  return in.integer({.minimum = lower_bound_of(rules.minimum),
                     .maximum = upper_bound_of(rules.maximum),
                     .whole_floats = true});
}

// The caller supplies `properties` and `required` ready made; nothing here checks that the
// required names appear among the properties.
Json object_schema(std::string_view title, std::string_view description, Json properties, Json required) {
  Json s = Json::object();
  s["title"] = std::string(title);
  if (!description.empty()) s["description"] = std::string(description);
  s["type"] = "object";
  s["properties"] = std::move(properties);
  s["required"] = std::move(required);
  return s;
}

}  // namespace detail

}  // namespace velk
