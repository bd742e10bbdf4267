#include "velk/llm/chat_model.hpp"

#include <cmath>
#include <limits>

#include "velk/py.hpp"

namespace velk::llm {

Awaitable<std::optional<Json>> BaseChatModel::ainvoke_structured(MessageList, StructuredOutputSchema,
                                                                 RunnableConfig) {
  throw RuntimeError("structured output not supported");
  co_return std::nullopt;
}

namespace schema {
namespace {

std::string place(std::string_view record, std::string_view field) {
  std::string out(record);
  out += '.';
  out += field;
  return out;
}

[[noreturn]] void fail(std::string_view record, std::string_view field, std::string_view what) {
  throw ValidationError(place(record, field) + ": " + std::string(what));
}

[[noreturn]] void wrong_kind(std::string_view record, std::string_view field, std::string_view expected,
                             const Json& got) {
  fail(record, field, "expected " + std::string(expected) + ", got " + std::string(kind_name(got)));
}

// Python's repr of a float, for the few values a message shows.
std::string number_text(double v) { return py::float_repr(v); }

// A text in JSON quotes; bad UTF-8 shows as U+FFFD rather than failing the message.
std::string json_quoted(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The field's value, or null when the key is absent. `obj` must be a map.
const Json* find(const Json& obj, std::string_view record, std::string_view field) {
  expect_object(obj, record);
  auto it = obj.find(field);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& require(const Json& obj, std::string_view record, std::string_view field) {
  expect_object(obj, record);
  auto it = obj.find(field);
  if (it == obj.end()) fail(record, field, "field required");
  return *it;
}

std::string as_text(const Json& v, std::string_view record, std::string_view field) {
  if (!v.is_string()) wrong_kind(record, field, "a text", v);
  return v.get<std::string>();
}

double as_number(const Json& v, std::string_view record, std::string_view field) {
  if (!v.is_number()) wrong_kind(record, field, "a number", v);
  return v.get<double>();
}

std::int64_t as_int(const Json& v, std::string_view record, std::string_view field) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      fail(record, field, "integer out of range");
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 is the first double past int64's range.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
    fail(record, field, "expected an integer, got " + number_text(d));
  }
  wrong_kind(record, field, "an integer", v);
}

bool as_bool(const Json& v, std::string_view record, std::string_view field) {
  if (!v.is_boolean()) wrong_kind(record, field, "a bool", v);
  return v.get<bool>();
}

std::string as_choice(const Json& v, std::string_view record, std::string_view field,
                      const std::vector<std::string_view>& allowed) {
  std::string text = as_text(v, record, field);
  for (std::string_view a : allowed)
    if (a == text) return text;
  std::string expected;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i) expected += ", ";
    expected += json_quoted(allowed[i]);
  }
  fail(record, field, "expected one of " + expected + ", got " + json_quoted(text));
}

Json as_list(const Json& v, std::string_view record, std::string_view field) {
  if (!v.is_array()) wrong_kind(record, field, "a list", v);
  return v;
}

}  // namespace

const Json& expect_object(const Json& value, std::string_view record) {
  if (!value.is_object())
    throw ValidationError(std::string(record) + ": expected a map, got " + std::string(kind_name(value)));
  return value;
}

std::string_view kind_name(const Json& value) noexcept {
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

std::string required_text(const Json& obj, std::string_view record, std::string_view field) {
  return as_text(require(obj, record, field), record, field);
}
std::string text_or(const Json& obj, std::string_view record, std::string_view field, std::string fallback) {
  const Json* v = find(obj, record, field);
  return v ? as_text(*v, record, field) : fallback;
}
std::optional<std::string> optional_text(const Json& obj, std::string_view record, std::string_view field) {
  const Json* v = find(obj, record, field);
  if (!v) return std::nullopt;
  return as_text(*v, record, field);
}

double required_number(const Json& obj, std::string_view record, std::string_view field) {
  return as_number(require(obj, record, field), record, field);
}
double number_or(const Json& obj, std::string_view record, std::string_view field, double fallback) {
  const Json* v = find(obj, record, field);
  return v ? as_number(*v, record, field) : fallback;
}
std::optional<double> optional_number(const Json& obj, std::string_view record, std::string_view field) {
  const Json* v = find(obj, record, field);
  if (!v) return std::nullopt;
  return as_number(*v, record, field);
}

std::int64_t required_int(const Json& obj, std::string_view record, std::string_view field) {
  return as_int(require(obj, record, field), record, field);
}
std::int64_t int_or(const Json& obj, std::string_view record, std::string_view field, std::int64_t fallback) {
  const Json* v = find(obj, record, field);
  return v ? as_int(*v, record, field) : fallback;
}

bool required_bool(const Json& obj, std::string_view record, std::string_view field) {
  return as_bool(require(obj, record, field), record, field);
}
bool bool_or(const Json& obj, std::string_view record, std::string_view field, bool fallback) {
  const Json* v = find(obj, record, field);
  return v ? as_bool(*v, record, field) : fallback;
}

double check_score(double value, std::string_view record, std::string_view field) {
  if (!(value >= 0.0 && value <= 1.0)) fail(record, field, "must be between 0 and 1, got " + number_text(value));
  return value;
}
double required_score(const Json& obj, std::string_view record, std::string_view field) {
  return check_score(required_number(obj, record, field), record, field);
}
double score_or(const Json& obj, std::string_view record, std::string_view field, double fallback) {
  const Json* v = find(obj, record, field);
  return v ? check_score(as_number(*v, record, field), record, field) : fallback;
}

std::string required_choice(const Json& obj, std::string_view record, std::string_view field,
                            const std::vector<std::string_view>& allowed) {
  return as_choice(require(obj, record, field), record, field, allowed);
}
std::string choice_or(const Json& obj, std::string_view record, std::string_view field,
                      const std::vector<std::string_view>& allowed, std::string fallback) {
  const Json* v = find(obj, record, field);
  return v ? as_choice(*v, record, field, allowed) : fallback;
}

Json required_list(const Json& obj, std::string_view record, std::string_view field) {
  return as_list(require(obj, record, field), record, field);
}
Json list_or(const Json& obj, std::string_view record, std::string_view field, Json fallback) {
  const Json* v = find(obj, record, field);
  return v ? as_list(*v, record, field) : fallback;
}
std::vector<std::string> text_list_or(const Json& obj, std::string_view record, std::string_view field,
                                      std::vector<std::string> fallback) {
  const Json* v = find(obj, record, field);
  if (!v) return fallback;
  if (!v->is_array()) wrong_kind(record, field, "a list", *v);
  std::vector<std::string> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& item = (*v)[i];
    if (!item.is_string())
      fail(record, std::string(field) + "[" + std::to_string(i) + "]",
           "expected a text, got " + std::string(kind_name(item)));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json property(std::string_view type, std::string_view description) {
  Json p = Json::object();
  p["type"] = std::string(type);
  if (!description.empty()) p["description"] = std::string(description);
  return p;
}

Json score_property(std::string_view description) {
  Json p = Json::object();
  p["type"] = "number";
  p["minimum"] = 0;
  p["maximum"] = 1;
  if (!description.empty()) p["description"] = std::string(description);
  return p;
}

Json object_schema(std::string_view title, std::string_view description, Json properties,
                   std::initializer_list<std::string_view> required) {
  Json s = Json::object();
  s["title"] = std::string(title);
  if (!description.empty()) s["description"] = std::string(description);
  s["type"] = "object";
  s["properties"] = std::move(properties);
  Json req = Json::array();
  for (std::string_view r : required) req.push_back(std::string(r));
  s["required"] = std::move(req);
  return s;
}

}  // namespace schema

}  // namespace velk::llm
