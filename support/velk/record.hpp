// The one strict reader of records held in JSON.
//
// JsonReader walks a velk::Json value and knows where it stands, as a path
// such as "messages[3].tool_calls[0].id". Nothing is coerced: a bool is not a
// number, a number is not a text, 3.5 is not an integer. Every check that
// fails becomes a ReadProblem, which the caller's ReadFailure turns into the
// error kind and text the caller needs; raise_as<E> gives E with the standard
// text "<path>: <what is wrong>".
//
// RecordSchema describes the fields of a schema record once; the record's
// JSON schema (what a model is shown) and its reader both come from that
// description, so the two cannot drift apart.
//
//   struct Verdict {
//     std::string label;
//     double confidence = 1.0;
//     std::vector<std::string> tags;
//
//     static const velk::RecordSchema<Verdict>& record_schema() {
//       static const auto schema = velk::RecordSchema<Verdict>("Verdict", "A judge's verdict.")
//           .field("label", &Verdict::label, {.description = "keep or drop", .required = true,
//                                             .choices = {"keep", "drop"}})
//           .field("confidence", &Verdict::confidence, {.minimum = 0, .maximum = 1})
//           .field("tags", &Verdict::tags);
//       return schema;
//     }
//   };
//   Verdict v = Verdict::record_schema().read(reply);  // velk::ValidationError "Verdict.label: field required"
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velk/errors.hpp"
#include "velk/json.hpp"

namespace velk {

// The kind name used in messages: "null", "bool", "integer", "number",
// "text", "list" or "map".
std::string_view json_kind_name(const Json& value) noexcept;

// What is wrong with one value of a document.
struct ReadProblem {
  enum class Kind {
    missing,     // a required member is absent
    wrong_kind,  // the value is of another kind than `expected`
    bad_value,   // the kind is right, the value is not (`detail` says why)
  };
  Kind kind = Kind::bad_value;
  std::string path;             // where: "messages[3].content"; "" for an unnamed root
  std::string key;              // the member key the path ends in; "" for a root or a list item
  const Json* value = nullptr;  // the value found there; null when missing
  std::string expected;         // wrong_kind: what was expected ("a text")
  std::string detail;           // bad_value: what is wrong ("must be between 0 and 1, got 1.5")
};

// The standard text of a problem: "<path>: missing", "<path>: expected a text,
// got integer" or "<path>: <detail>" (without "<path>: " for an unnamed root).
std::string describe(const ReadProblem& problem);

// Turns a problem into the caller's error. It must throw; should it return,
// the reader throws velk::ValueError with the standard text.
using ReadFailure = void (*)(const ReadProblem& problem);

// Throws E with the standard text.
template <class E>
[[noreturn]] void raise_as(const ReadProblem& problem) {
  throw E(describe(problem));
}

// Throws velk::ValidationError with the standard text, except that a missing
// field reads "<path>: field required", as validation errors say it. The
// failure of schema records.
[[noreturn]] void raise_validation_error(const ReadProblem& problem);

// Bounds of a number, inclusive; NaN lies within no bounds.
struct NumberRules {
  std::optional<double> minimum = {};
  std::optional<double> maximum = {};
};

// Bounds of an integer, inclusive, and whether a float with a whole value
// (3.0) counts as that integer.
struct IntegerRules {
  std::int64_t minimum = std::numeric_limits<std::int64_t>::min();
  std::int64_t maximum = std::numeric_limits<std::int64_t>::max();
  bool whole_floats = false;
};

// A position in a JSON document. It refers to the value it reads (and to
// nothing else), so the document must outlive it. Every method that finds a
// problem reports it through the reader's failure and does not return.
class JsonReader {
 public:
  // Reads `value`, named `path` in problems ("" leaves the root unnamed).
  explicit JsonReader(const Json& value, std::string path = "", ReadFailure fail = &raise_as<ValueError>);
  JsonReader(const Json&& value, std::string path = "", ReadFailure fail = &raise_as<ValueError>) = delete;

  const Json& json() const noexcept { return *value_; }
  const std::string& path() const noexcept { return path_; }
  bool is_null() const noexcept { return value_->is_null(); }

  // --- this value, as one kind ---------------------------------------------

  const Json& map() const;
  const Json& list() const;
  const std::string& text() const;
  bool boolean() const;
  // An integer or a float, never a bool; within `rules` ("must be between 0
  // and 1, got 1.5").
  double number(const NumberRules& rules = {}) const;
  // A JSON integer (or a whole float, when `rules` allow it) within `rules`.
  // Outside int64 it reads "integer out of range"; outside narrower bounds
  // "must be between <minimum> and <maximum>, got <value>" (or "must be at
  // most <maximum>" when only the maximum is narrowed).
  std::int64_t integer(const IntegerRules& rules = {}) const;
  // A text that is one of `allowed`, compared exactly.
  const std::string& choice(const std::vector<std::string>& allowed) const;
  // A list of texts; a bad item is named "<path>[i]".
  std::vector<std::string> texts() const;
  // Checks that every text inside, map keys included, is valid UTF-8: "<path>:
  // text is not valid UTF-8", or "<path>: a key is not valid UTF-8" at the map.
  void check_utf8() const;

  // --- members of a map (this value must be a map) and items of a list ------

  // The member `key`; a missing one is a problem.
  JsonReader at(std::string_view key) const;
  // The member `key`, or nothing when it is absent; a null member is kept.
  std::optional<JsonReader> find(std::string_view key) const;
  // The member `key`, or nothing when it is absent or null: the usual
  // reading of an optional member.
  std::optional<JsonReader> get(std::string_view key) const;
  // Item `index` of this list (which must be a list with such an item).
  JsonReader item(std::size_t index) const;

  // Optional members of one kind; absent or null gives the fallback.
  std::string text_or(std::string_view key, std::string fallback = "") const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean_or(std::string_view key, bool fallback) const;
  double number_or(std::string_view key, double fallback, const NumberRules& rules = {}) const;
  std::int64_t integer_or(std::string_view key, std::int64_t fallback, const IntegerRules& rules = {}) const;

  // --- problems at this place ----------------------------------------------

  [[noreturn]] void wrong_kind(std::string_view expected) const;
  [[noreturn]] void bad_value(std::string detail) const;

 private:
  JsonReader(const Json& value, std::string path, std::string key, ReadFailure fail);
  [[noreturn]] void raise(ReadProblem problem) const;
  [[noreturn]] void missing(std::string_view key) const;

  const Json* value_;
  std::string path_;
  std::string key_;
  ReadFailure fail_;
};

// The path of member `key` below `parent`: "parent.key", or parent["key"]
// (JSON-quoted, so control characters show escaped) for a key that is not
// made of letters, digits, '_' and '-'.
std::string member_path(std::string_view parent, std::string_view key);

// --------------------------------------------------------------------------
// Schema records

// How one field of a schema record is read and shown in its JSON schema.
struct FieldRules {
  // Shown to the model as part of the schema: fixed like a prompt.
  std::string_view description = "";
  // A required field must be present (a null is then a wrong kind unless the
  // member is optional); any other field that is absent or null keeps the
  // member's default.
  bool required = false;
  // Texts: the allowed values, compared exactly.
  std::vector<std::string_view> choices = {};
  // Numbers and integers: inclusive bounds.
  std::optional<double> minimum = {};
  std::optional<double> maximum = {};
  // Shows the member's default (its value in a value-initialised record) as
  // "default" in the schema. Fields that are not required, of a plain kind,
  // an optional of one, or a list whose default is empty.
  bool show_default = false;
  // Optionals: shows the field as its kind or null ({"anyOf": [<the kind,
  // with its bounds>, {"type": "null"}]}), for a model that may send null.
  bool show_null = false;
};

template <class Record>
class RecordSchema;

namespace detail {

// A type that describes its fields with a RecordSchema of its own.
template <class T>
concept DescribedRecord = requires {
  { T::record_schema() } -> std::convertible_to<const RecordSchema<T>&>;
};

// One field's reading and schema, by member type. The kinds: std::string,
// double, std::int64_t, bool, std::vector<std::string>, described records,
// a std::variant of described records (an "anyOf"), lists of those, and
// std::optional of any of these.
template <class T>
inline constexpr bool kUnsupportedField = false;

Json text_property(const FieldRules& rules);
Json number_property(const FieldRules& rules);
Json integer_property(const FieldRules& rules);
Json boolean_property(const FieldRules& rules);
Json text_list_property(const FieldRules& rules);
Json record_property(Json schema, const FieldRules& rules);
Json record_list_property(Json schema, const FieldRules& rules);
// {"anyOf": [schemas...]}, with the description when there is one.
Json union_property(std::vector<Json> schemas, const FieldRules& rules);
// {"anyOf": [kind, {"type": "null"}]}, with the description when there is one.
Json nullable_property(Json kind, const FieldRules& rules);

std::string read_text(const JsonReader& in, const std::vector<std::string>& choices);
double read_number(const JsonReader& in, const FieldRules& rules);
std::int64_t read_integer(const JsonReader& in, const FieldRules& rules);

// {"title", "description" (when non-empty), "type": "object", "properties", "required"}.
Json object_schema(std::string_view title, std::string_view description, Json properties, Json required);

template <class T>
struct Field {
  static_assert(kUnsupportedField<T>, "a schema record field is a text, number, integer, bool, list of texts, "
                                      "described record, list of those, or an optional of one");
};

template <>
struct Field<std::string> {
  static Json property(const FieldRules& r) { return text_property(r); }
  static std::string read(const JsonReader& in, const FieldRules&, const std::vector<std::string>& choices) {
    return read_text(in, choices);
  }
};
template <>
struct Field<double> {
  static Json property(const FieldRules& r) { return number_property(r); }
  static double read(const JsonReader& in, const FieldRules& r, const std::vector<std::string>&) {
    return read_number(in, r);
  }
};
template <>
struct Field<std::int64_t> {
  static Json property(const FieldRules& r) { return integer_property(r); }
  static std::int64_t read(const JsonReader& in, const FieldRules& r, const std::vector<std::string>&) {
    return read_integer(in, r);
  }
};
template <>
struct Field<bool> {
  static Json property(const FieldRules& r) { return boolean_property(r); }
  static bool read(const JsonReader& in, const FieldRules&, const std::vector<std::string>&) {
    return in.boolean();
  }
};
template <>
struct Field<std::vector<std::string>> {
  static Json property(const FieldRules& r) { return text_list_property(r); }
  static std::vector<std::string> read(const JsonReader& in, const FieldRules&, const std::vector<std::string>&) {
    return in.texts();
  }
};
template <DescribedRecord T>
struct Field<T> {
  static Json property(const FieldRules& r) { return record_property(T::record_schema().json_schema(), r); }
  static T read(const JsonReader& in, const FieldRules&, const std::vector<std::string>&) {
    return T::record_schema().read(in);
  }
};
template <DescribedRecord T>
struct Field<std::vector<T>> {
  static Json property(const FieldRules& r) {
    return record_list_property(T::record_schema().json_schema(), r);
  }
  static std::vector<T> read(const JsonReader& in, const FieldRules&, const std::vector<std::string>&) {
    const std::size_t n = in.list().size();
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(T::record_schema().read(in.item(i)));
    return out;
  }
};
// A value of one of several described records: the first of them, in
// declaration order, that accepts the value. When none does, the problem
// names them all.
template <DescribedRecord... Ts>
struct Field<std::variant<Ts...>> {
  static Json property(const FieldRules& r) {
    std::vector<Json> schemas{Ts::record_schema().json_schema()...};
    return union_property(std::move(schemas), r);
  }
  static std::variant<Ts...> read(const JsonReader& in, const FieldRules&, const std::vector<std::string>&) {
    in.map();
    std::optional<std::variant<Ts...>> out;
    (void)(try_read<Ts>(in, out) || ...);
    if (!out) {
      std::string names;
      ((names += (names.empty() ? "" : ", ") + Ts::record_schema().name()), ...);
      in.bad_value("matches none of " + names);
    }
    return std::move(*out);
  }

 private:
  template <class T>
  static bool try_read(const JsonReader& in, std::optional<std::variant<Ts...>>& out) {
    try {
      out.emplace(std::in_place_type<T>, T::record_schema().read(in.json()));
      return true;
    } catch (const ValidationError&) {
      return false;
    }
  }
};
template <DescribedRecord... Ts>
struct Field<std::vector<std::variant<Ts...>>> {
  static Json property(const FieldRules& r) {
    return record_list_property(Field<std::variant<Ts...>>::property({}), r);
  }
  static std::vector<std::variant<Ts...>> read(const JsonReader& in, const FieldRules& r,
                                                const std::vector<std::string>& c) {
    const std::size_t n = in.list().size();
    std::vector<std::variant<Ts...>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(Field<std::variant<Ts...>>::read(in.item(i), r, c));
    return out;
  }
};
template <class T>
struct Field<std::optional<T>> {
  static Json property(const FieldRules& r) {
    if (!r.show_null) return Field<T>::property(r);
    FieldRules kind = r;
    kind.description = {};  // shown once, beside the "anyOf"
    return nullable_property(Field<T>::property(kind), r);
  }
  static std::optional<T> read(const JsonReader& in, const FieldRules& r, const std::vector<std::string>& c) {
    if (in.is_null()) return std::nullopt;
    return Field<T>::read(in, r, c);
  }
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsList = false;
template <class T>
inline constexpr bool kIsList<std::vector<T>> = true;

// The "default" a schema shows for a member's default value; std::logic_error
// for a kind whose default is not shown (a record, a list that is not empty).
template <class T>
Json default_json(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, double> || std::is_same_v<T, std::int64_t> ||
                std::is_same_v<T, bool> || std::is_same_v<T, std::vector<std::string>>) {
    return Json(value);
  } else if constexpr (kIsOptional<T>) {
    return value ? default_json(*value) : Json(nullptr);
  } else if constexpr (kIsList<T>) {
    if (!value.empty()) throw std::logic_error("a schema shows only an empty list of records as its default");
    return Json::array();
  } else {
    throw std::logic_error("a schema shows defaults of plain fields, optionals and lists only");
  }
}

}  // namespace detail

// The description of a schema record's fields, in the order the JSON schema
// lists them and the reader checks them. A record is an aggregate whose
// value-initialised state holds the defaults of its optional fields.
template <class Record>
class RecordSchema {
 public:
  // `name` titles the JSON schema and names the record in problems;
  // `description` is shown to the model.
  explicit RecordSchema(std::string name, std::string description = "")
      : name_(std::move(name)), description_(std::move(description)) {}

  // Adds the field `key`, held in `member`.
  template <class T>
  RecordSchema& field(std::string key, T Record::*member, FieldRules rules = {}) & {
    Entry entry;
    entry.key = std::move(key);
    entry.required = rules.required;
    entry.property = detail::Field<T>::property(rules);
    if (rules.show_default && !rules.required) entry.property["default"] = detail::default_json(Record{}.*member);
    std::vector<std::string> choices(rules.choices.begin(), rules.choices.end());
    rules.description = {};  // only the schema shows it; do not keep the view
    rules.choices.clear();
    entry.read = [member, rules, choices = std::move(choices)](const JsonReader& in, Record& out) {
      out.*member = detail::Field<T>::read(in, rules, choices);
    };
    entries_.push_back(std::move(entry));
    return *this;
  }
  template <class T>
  RecordSchema&& field(std::string key, T Record::*member, FieldRules rules = {}) && {
    return std::move(this->field(std::move(key), member, std::move(rules)));
  }

  const std::string& name() const noexcept { return name_; }
  const std::string& description() const noexcept { return description_; }

  // {"title": name, "description": description (when non-empty), "type":
  // "object", "properties": {...}, "required": [...]}.
  Json json_schema() const {
    Json properties = Json::object();
    Json required = Json::array();
    for (const Entry& e : entries_) {
      properties[e.key] = e.property;
      if (e.required) required.push_back(e.key);
    }
    return detail::object_schema(name_, description_, std::move(properties), std::move(required));
  }

  // The record `value` describes, named after the record in problems
  // ("Verdict.label: field required"). Extra members are ignored.
  Record read(const Json& value, ReadFailure fail = &raise_validation_error) const {
    return read(JsonReader(value, name_, fail));
  }

  // The record at a place inside a larger document.
  Record read(const JsonReader& in) const {
    in.map();
    Record out{};
    for (const Entry& e : entries_) {
      if (e.required) {
        e.read(in.at(e.key), out);
      } else if (std::optional<JsonReader> member = in.get(e.key)) {
        e.read(*member, out);
      }
    }
    return out;
  }

 private:
  struct Entry {
    std::string key;
    bool required = false;
    Json property;
    std::function<void(const JsonReader&, Record&)> read;
  };

  std::string name_;
  std::string description_;
  std::vector<Entry> entries_;
};

}  // namespace velk
