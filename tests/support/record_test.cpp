/*
 * Tests for reading JSON into typed values and records. A JsonReader pairs a JSON value with its
 * path; at and item step to a nested reader with a longer path, and a typed read either returns
 * the value or hands the problem to a failure callback that picks the exception. RecordSchema
 * builds on the same errors: one field list both fills a struct through read and describes it
 * through json_schema. The structs here declare such schemas, and tables of inputs pin the exact
 * error texts, so a change of wording shows up as a failure.
 */
#include "velk/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velk/errors.hpp"

namespace velk {
namespace {

// The text of the error `fn` raises as E, or a note that it raised none.
template <class E>
std::string error_text(const std::function<void()>& fn) {
  // An exception that E does not match goes on to the test framework and fails the test, so
  // comparing the text also checks the type.
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

// --- JsonReader -----------------------------------------------------------------

TEST(JsonReader, ReadsEachKindStrictly) {
  const Json j = Json::parse(R"({"n": 3, "f": 3.0, "h": 3.5, "b": true, "s": "x", "z": null,
                                 "big": 18446744073709551615, "one": 1, "l": [1, "a"], "t": ["a", "b"]})");
  const JsonReader r(j, "R", &raise_validation_error);
  EXPECT_EQ(r.at("n").integer(), 3);
  // 3.0 is a float in the document, so it reads as an integer only with whole_floats; the table
  // below shows the plain call rejecting it.
  EXPECT_EQ(r.at("f").integer({.whole_floats = true}), 3);
  // A null member and an absent one both give the fallback.
  EXPECT_EQ(r.integer_or("z", 9), 9);
  EXPECT_EQ(r.integer_or("absent", 9), 9);
  // An integer is accepted where a number is wanted, but not the other way round.
  EXPECT_EQ(r.at("n").number(), 3.0);
  EXPECT_EQ(r.number_or("z", 2.5), 2.5);
  EXPECT_EQ(r.at("one").number({.minimum = 0, .maximum = 1}), 1.0);
  EXPECT_TRUE(r.at("b").boolean());
  EXPECT_FALSE(r.boolean_or("absent", false));
  EXPECT_EQ(r.text_or("z", "dflt"), "dflt");
  EXPECT_EQ(r.optional_text("z"), std::nullopt);
  EXPECT_EQ(r.optional_text("s"), "x");
  EXPECT_EQ(r.at("l").list().size(), 2u);
  EXPECT_EQ(r.at("t").texts(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.at("s").choice({"x", "y"}), "x");
  // find keeps a null member; get reads it as absent.
  ASSERT_TRUE(r.find("z"));
  EXPECT_TRUE(r.find("z")->is_null());
  EXPECT_FALSE(r.get("z"));
  EXPECT_FALSE(r.find("absent"));

  // JSON text has no spelling for infinity or NaN, so these values are put into the document
  // directly.
  const Json inf = Json::object({{"s", std::numeric_limits<double>::infinity()}, {"nan", std::nan("")}});
  const JsonReader ri(inf, "R", &raise_validation_error);
  // Without whole_floats a float is refused by its kind ("got number"); with it the value decides,
  // so 3.5 itself is named. Range errors of number() show the value as a double, hence 3.0 for the
  // integer 3. NaN compares false with every bound, so a test for "below the minimum" alone would
  // let it through. In the last case even a read with a fallback insists that the reader stands on
  // a map.
  const std::pair<std::function<void()>, const char*> bad[] = {
      {[&] { r.at("h").integer({.whole_floats = true}); }, "R.h: expected an integer, got 3.5"},
      {[&] { r.at("f").integer(); }, "R.f: expected an integer, got number"},
      {[&] { r.at("big").integer(); }, "R.big: integer out of range"},
      {[&] { r.at("b").integer(); }, "R.b: expected an integer, got bool"},
      {[&] { r.at("s").number(); }, "R.s: expected a number, got text"},
      {[&] { r.at("b").number(); }, "R.b: expected a number, got bool"},
      {[&] { r.at("n").boolean(); }, "R.n: expected a bool, got integer"},
      {[&] { r.at("n").text(); }, "R.n: expected a text, got integer"},
      {[&] { r.at("absent"); }, "R.absent: field required"},
      {[&] { r.at("n").number({.minimum = 0, .maximum = 1}); }, "R.n: must be between 0 and 1, got 3.0"},
      {[&] { r.at("n").number({.minimum = 5}); }, "R.n: must be at least 5, got 3.0"},
      {[&] { r.at("n").number({.maximum = 2.5}); }, "R.n: must be at most 2.5, got 3.0"},
      {[&] { ri.at("s").number({.minimum = 0, .maximum = 1}); }, "R.s: must be between 0 and 1, got inf"},
      {[&] { ri.at("nan").number({.minimum = 0}); }, "R.nan: must be at least 0, got nan"},
      {[&] { r.at("s").list(); }, "R.s: expected a list, got text"},
      {[&] { r.at("l").texts(); }, "R.l[0]: expected a text, got integer"},
      {[&] { r.at("s").choice({"a", "b"}); }, R"(R.s: expected one of "a", "b", got "x")"},
      {[&] { r.at("l").item(2); }, "R.l: has no item 2"},
      {[&] { JsonReader(r.at("l").json(), "R", &raise_validation_error).text_or("s"); },
       "R: expected a map, got list"},
  };
  for (const auto& [fn, message] : bad) {
    SCOPED_TRACE(message);
    try {
      fn();
      // Reached only if the call returned; without it, a read that wrongly accepts its input would
      // pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

// Values above the signed 64-bit maximum must be compared before any conversion. Converted first,
// 18446744073709551615 would turn into -1 and the message would name a number that is not in the
// document.
TEST(JsonReader, IntegerBoundsNameTheRangeAndNeverWrap) {
  const Json j = Json::parse(R"({"max": 9223372036854775807, "over": 9223372036854775808,
                                 "top": 18446744073709551615, "neg": -1, "min": -9223372036854775808})");
  const JsonReader r(j, "ctx");
  // With only a minimum set, the messages below still name an upper end: the largest signed 64-bit
  // integer.
  const IntegerRules counter{.minimum = 0};
  EXPECT_EQ(r.at("max").integer(counter), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(r.at("min").integer(), std::numeric_limits<std::int64_t>::min());
  const std::pair<const char*, const char*> bad[] = {
      {"over", "ctx.over: must be between 0 and 9223372036854775807, got 9223372036854775808"},
      {"top", "ctx.top: must be between 0 and 9223372036854775807, got 18446744073709551615"},
      {"neg", "ctx.neg: must be between 0 and 9223372036854775807, got -1"},
  };
  for (const auto& [key, message] : bad)
    EXPECT_EQ(error_text<ValueError>([&] { r.at(key).integer(counter); }), message);
  // With no bounds given there is no range to name, so the text is the general one.
  EXPECT_EQ(error_text<ValueError>([&] { r.at("top").integer(); }), "ctx.top: integer out of range");
  const Json floats = Json::parse(R"({"a": 1e19, "b": -0.0, "c": 12.0})");
  const JsonReader f(floats, "F");
  // 1e19 is a whole number but exceeds the 64-bit maximum of about 9.22e18, so whole_floats cannot
  // accept it.
  EXPECT_EQ(error_text<ValueError>([&] { f.at("a").integer({.whole_floats = true}); }),
            "F.a: expected an integer, got 1e+19");
  // Negative zero is whole and reads as plain 0.
  EXPECT_EQ(f.at("b").integer({.whole_floats = true}), 0);
  // With only a maximum, the message names that bound alone, and the value keeps its float form,
  // 12.0.
  EXPECT_EQ(error_text<ValueError>([&] { f.at("c").integer({.maximum = 10, .whole_floats = true}); }),
            "F.c: must be at most 10, got 12.0");
}

TEST(JsonReader, PathsNameNestedPlacesAndQuoteOddKeys) {
  const Json doc = Json::parse(R"({"messages": [{}, {}, {}, {"tool_calls": [{"id": 7}]}],
                                   "meta": {"a.b": {"x y": 1}, "line\nbreak": true, "é": null}})");
  const JsonReader in(doc);  // an unnamed root: members read "messages[3]..."
  const JsonReader id = in.at("messages").item(3).at("tool_calls").item(0).at("id");
  EXPECT_EQ(id.path(), "messages[3].tool_calls[0].id");
  EXPECT_EQ(error_text<ValueError>([&] { id.text(); }), "messages[3].tool_calls[0].id: expected a text, got integer");
  // Quoting keeps the key "a.b" apart from a member b inside a; written plainly, both would read
  // meta.a.b.
  EXPECT_EQ(in.at("meta").at("a.b").at("x y").path(), R"(meta["a.b"]["x y"])");
  // A control character in a key shows escaped, so it cannot break the error line.
  EXPECT_EQ(error_text<ValueError>([&] { in.at("meta").at("line\nbreak").text(); }),
            R"(meta["line\nbreak"]: expected a text, got bool)");
  // Letters outside ASCII are quoted but not escaped, so the key stays readable.
  EXPECT_EQ(in.at("meta").at("é").path(), R"(meta["é"])");
  // The default failure says "missing", where raise_validation_error says "field required" for the
  // same problem.
  EXPECT_EQ(error_text<ValueError>([&] { in.at("messages").item(0).at("type"); }), "messages[0].type: missing");
  EXPECT_EQ(error_text<ValueError>([&] { in.at("messages").text(); }), "messages: expected a text, got list");
  const Json list = Json::array();
  EXPECT_EQ(error_text<ValueError>([&] { JsonReader(list).map(); }), "expected a map, got list");
  // A hyphen or underscore needs no quotes. An empty key does, as it would otherwise leave no
  // trace in the path.
  EXPECT_EQ(member_path("", "ok_key-1"), "ok_key-1");
  EXPECT_EQ(member_path("", ""), R"([""])");
}

// Records what the failure was handed, then raises the caller's own kind.
ReadProblem g_seen;
// Throws a kind and text that differ from the reader's defaults, so a test can tell that the
// callback's own exception came through unchanged.
[[noreturn]] void record_and_raise(const ReadProblem& problem) {
  g_seen = problem;
  g_seen.value = nullptr;  // points into the document; not kept
  throw KeyError("caller's own text");
}

TEST(JsonReader, TheCallerChoosesTheErrorKindAndText) {
  const Json doc = Json::parse(R"({"a": {"b": "x"}})");
  // raise_as changes only the exception type; the text stays the reader's usual one, as the next
  // check shows.
  EXPECT_THROW(JsonReader(doc, "D", &raise_as<TypeError>).at("a").at("b").boolean(), TypeError);
  EXPECT_EQ(error_text<TypeError>([&] { JsonReader(doc, "D", &raise_as<TypeError>).at("a").at("b").boolean(); }),
            "D.a.b: expected a bool, got text");

  EXPECT_EQ(error_text<KeyError>([&] { JsonReader(doc, "D", &record_and_raise).at("a").at("b").boolean(); }),
            "caller's own text");
  // g_seen holds just the latest problem, so these checks must come before the next failing read
  // overwrites it.
  EXPECT_EQ(g_seen.kind, ReadProblem::Kind::wrong_kind);
  EXPECT_EQ(g_seen.path, "D.a.b");
  EXPECT_EQ(g_seen.key, "b");
  EXPECT_EQ(g_seen.expected, "a bool");
  EXPECT_EQ(error_text<KeyError>([&] { JsonReader(doc, "D", &record_and_raise).at("a").at("c"); }),
            "caller's own text");
  // For a missing member, path and key name the place that was asked for, although nothing exists
  // there.
  EXPECT_EQ(g_seen.kind, ReadProblem::Kind::missing);
  EXPECT_EQ(g_seen.path, "D.a.c");
  EXPECT_EQ(g_seen.key, "c");

  // A failure that does not throw still stops the reading.
  const ReadFailure returns = [](const ReadProblem&) {};
  // When the callback returns, the reader throws ValueError itself, because at has no member to
  // hand back.
  EXPECT_EQ(error_text<ValueError>([&] { JsonReader(doc, "D", returns).at("z"); }), "D.z: missing");
  // A failure of nothing falls back to ValueError.
  EXPECT_THROW(JsonReader(doc, "D", nullptr).at("z"), ValueError);
}

TEST(JsonReader, Utf8CheckNamesTheTextOrTheMapOfABadKey) {
  // 0xC3 opens a two-byte sequence, but 0x28 is an ordinary "(" and not a continuation byte.
  const std::string bad = "ok \xC3\x28";
  Json doc = Json::parse(R"({"blocks": [{"text": "fine"}, {"text": "x"}], "tags": {"k": ["a"]}})");
  // The bad bytes are assigned after parsing, so the parsed text itself is valid. Each bad place
  // is repaired before the next is made, leaving one possible culprit for each message.
  doc["blocks"][1]["text"] = bad;
  EXPECT_EQ(error_text<ValueError>([&] { JsonReader(doc, "m").check_utf8(); }),
            "m.blocks[1].text: text is not valid UTF-8");
  doc["blocks"][1]["text"] = "fine";
  doc["tags"]["k"][0] = "\xED\xA0\x80";  // a surrogate written as UTF-8
  EXPECT_EQ(error_text<ValueError>([&] { JsonReader(doc, "m").check_utf8(); }),
            "m.tags.k[0]: text is not valid UTF-8");
  doc["tags"]["k"][0] = "a";
  doc["tags"][bad] = 1;
  // The path stops at the map that holds the key, so the invalid bytes do not end up in the
  // message.
  EXPECT_EQ(error_text<ValueError>([&] { JsonReader(doc, "m").check_utf8(); }), "m.tags: a key is not valid UTF-8");
  doc["tags"].erase(bad);
  EXPECT_NO_THROW(JsonReader(doc, "m").check_utf8());
  // With the bad text at the root, the path is just the root's name.
  const Json bad_text = bad;
  EXPECT_EQ(error_text<ValueError>([&] { JsonReader(bad_text, "t").check_utf8(); }),
            "t: text is not valid UTF-8");

  // Deep nesting is walked without recursion.
  Json deep = Json::array();
  Json* tip = &deep;
  // Each round appends one empty array to the innermost one and moves tip into it. An array gets
  // its single element before tip points at that element, so no later append can move it and leave
  // tip dangling.
  for (int i = 0; i < 200000; ++i) {
    tip->push_back(Json::array());
    tip = &(*tip)[0];
  }
  tip->push_back(bad);
  std::string path = "d";
  for (int i = 0; i < 3; ++i) path += "[0]";
  const std::string message = error_text<ValueError>([&] { JsonReader(deep, "d").check_utf8(); });
  // rfind from position 0 can match only at the very start, so this is a prefix test. Only the
  // beginning and the end of the message are checked, not how the long middle is shown.
  EXPECT_EQ(message.rfind(path, 0), 0u);
  EXPECT_NE(message.find("[0]: text is not valid UTF-8"), std::string::npos);
}

// --- RecordSchema ---------------------------------------------------------------

struct Score {
  // The member initialisers double as the defaults for fields the input leaves out.
  double score = 0.0;
  std::string name;

  // The schema is a function-local static: built once on first use, even with several threads, and
  // valid for the rest of the program, so returning a reference is fine. The other records here
  // follow the same pattern.
  static const RecordSchema<Score>& record_schema() {
    static const auto schema = RecordSchema<Score>("Rec")
                                   .field("score", &Score::score,
                                          {.description = "Quality", .required = true, .minimum = 0, .maximum = 1})
                                   .field("name", &Score::name);
    return schema;
  }
};

// Covers one field of each supported shape: integer, bool, optional text, optional numbers, a
// nested record and a list of records. The nested ones are read and described through Score's own
// schema.
struct Review {
  std::int64_t rank = 5;
  bool done = false;
  // Starts as "unset" although the field is required, so a test can see that an explicit null
  // really clears it.
  std::optional<std::string> note = "unset";
  std::optional<double> weight;
  std::optional<double> share;
  Score best;
  std::vector<Score> others;

  static const RecordSchema<Review>& record_schema() {
    static const auto schema =
        RecordSchema<Review>("Review", "A review.")
            .field("rank", &Review::rank, {.description = "1 is best", .minimum = 1, .maximum = 10})
            .field("done", &Review::done)
            .field("note", &Review::note, {.required = true})
            .field("weight", &Review::weight)
            .field("share", &Review::share, {.description = "Part of it", .maximum = 1, .show_default = true,
                                             .show_null = true})
            .field("best", &Review::best, {.description = "The best one", .required = true})
            .field("others", &Review::others);
    return schema;
  }
};

TEST(RecordSchema, ShowsTheSchemaItReadsBy) {
  // The whole text is compared, so the order counts too: properties come in the order of the field
  // calls, and bounds come before the description.
  EXPECT_EQ(Score::record_schema().json_schema().dump(),
            R"({"title":"Rec","type":"object","properties":{"score":{"type":"number","minimum":0,"maximum":1,)"
            R"("description":"Quality"},"name":{"type":"string"}},"required":["score"]})");
  const Json review = Review::record_schema().json_schema();
  EXPECT_EQ(review["description"], "A review.");
  EXPECT_EQ(review["properties"]["rank"].dump(),
            R"({"type":"integer","minimum":1,"maximum":10,"description":"1 is best"})");
  // The default false is not shown, because show_default is off unless asked for.
  EXPECT_EQ(review["properties"]["done"].dump(), R"({"type":"boolean"})");
  // note accepts null when read, yet the schema offers only a string; null is advertised only with
  // show_null.
  EXPECT_EQ(review["properties"]["note"].dump(), R"({"type":"string"})");
  EXPECT_EQ(review["properties"]["weight"].dump(), R"({"type":"number"})");
  // With show_null the bound moves into the number branch, while description and default stay
  // outside and apply to both branches.
  EXPECT_EQ(review["properties"]["share"].dump(),
            R"({"anyOf":[{"type":"number","maximum":1},{"type":"null"}],"description":"Part of it","default":null})");
  EXPECT_EQ(review["properties"]["best"]["description"], "The best one");
  // Only the properties are compared with Score's schema, because best carries the field's
  // description in addition. The items of others have none, so they match it whole.
  EXPECT_EQ(review["properties"]["best"]["properties"], Score::record_schema().json_schema()["properties"]);
  EXPECT_EQ(review["properties"]["others"]["items"], Score::record_schema().json_schema());
  EXPECT_EQ(review["required"], Json::array({"note", "best"}));
}

TEST(RecordSchema, ReadsFieldsDefaultsAndNestedRecords) {
  // Covers the lenient side of reading: the whole float 2.0 becomes the integer 2, the integer 1
  // becomes the score 1.0, and the unknown member "extra" is ignored.
  const Review r = Review::record_schema().read(Json::parse(
      R"({"rank": 2.0, "note": null, "weight": 0.5, "best": {"score": 1},
          "others": [{"score": 0.25, "name": "b"}], "extra": [1]})"));
  EXPECT_EQ(r.rank, 2);
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.note, std::nullopt);  // required, and present as null
  EXPECT_EQ(r.weight, 0.5);
  EXPECT_EQ(r.best.score, 1.0);
  ASSERT_EQ(r.others.size(), 1u);
  EXPECT_EQ(r.others[0].name, "b");

  // Absent or null optional fields keep the defaults.
  const Review d = Review::record_schema().read(
      Json::parse(R"({"rank": null, "done": null, "note": "n", "best": {"score": 0}})"));
  // A null for a field that is neither required nor optional in type counts as absent, so rank
  // stays 5 instead of failing as a wrong kind.
  EXPECT_EQ(d.rank, 5);
  EXPECT_EQ(d.note, "n");
  EXPECT_EQ(d.weight, std::nullopt);
  EXPECT_TRUE(d.others.empty());

  // Each input breaks one rule and leaves the rest valid, so the message can come from only one
  // field. Nested errors carry the full path: the second item's score of 2 is reported at
  // others[1].score, as the double 2.0.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"best": {"score": 0}})", "Review.note: field required"},
      {R"({"note": "n"})", "Review.best: field required"},
      {R"({"note": "n", "best": {"score": 0}, "rank": 11})", "Review.rank: must be between 1 and 10, got 11"},
      {R"({"note": "n", "best": {"score": 0}, "rank": 1.5})", "Review.rank: expected an integer, got 1.5"},
      {R"({"note": "n", "best": {"score": 0}, "done": 1})", "Review.done: expected a bool, got integer"},
      {R"({"note": 3, "best": {"score": 0}})", "Review.note: expected a text, got integer"},
      {R"({"note": "n", "best": {}})", "Review.best.score: field required"},
      {R"({"note": "n", "best": {"score": 0}, "others": [{"score": 0}, {"score": 2}]})",
       "Review.others[1].score: must be between 0 and 1, got 2.0"},
      {R"({"note": "n", "best": {"score": 0}, "others": {}})", "Review.others: expected a list, got map"},
      {R"({"note": "n", "best": [1]})", "Review.best: expected a map, got list"},
  };
  for (const auto& [input, message] : bad) {
    SCOPED_TRACE(input);
    const Json j = Json::parse(input);
    EXPECT_EQ(error_text<ValidationError>([&] { Review::record_schema().read(j); }), message);
  }
  // The caller may choose another failure.
  const Json j = Json::parse("[]");
  // The failure passed to read replaces ValidationError, which the table above gets without naming
  // one.
  EXPECT_EQ(error_text<TypeError>([&] { Review::record_schema().read(j, &raise_as<TypeError>); }),
            "Review: expected a map, got list");
}

// A list whose items may be one of several records, and defaults shown to the model.
struct Cat {
  std::string meow;
  std::optional<double> weight;
  static const RecordSchema<Cat>& record_schema() {
    // meow is both required and marked show_default, to test which of the two wins in the schema.
    static const auto schema = RecordSchema<Cat>("Cat")
                                   .field("meow", &Cat::meow, {.required = true, .show_default = true})
                                   .field("weight", &Cat::weight, {.minimum = 0, .show_default = true});
    return schema;
  }
  // Lets the union test compare whole variants; two variants are equal only if they hold the same
  // alternative with equal values.
  bool operator==(const Cat&) const = default;
};
// Has no required field, so even an empty map reads as a Dog with its defaults.
struct Dog {
  std::string bark = "woof";
  std::vector<std::string> tricks;
  static const RecordSchema<Dog>& record_schema() {
    static const auto schema = RecordSchema<Dog>("Dog")
                                   .field("bark", &Dog::bark, {.show_default = true})
                                   .field("tricks", &Dog::tricks, {.show_default = true});
    return schema;
  }
  bool operator==(const Dog&) const = default;
};
struct Pets {
  // The order of the alternatives matters: Cat is tried before Dog, and the error text and schema
  // list them in that order too.
  std::vector<std::variant<Cat, Dog>> pets;
  static const RecordSchema<Pets>& record_schema() {
    static const auto schema =
        RecordSchema<Pets>("Pets").field("pets", &Pets::pets, {.description = "All of them", .show_default = true});
    return schema;
  }
};

TEST(RecordSchema, AUnionItemIsTheFirstRecordThatAcceptsIt) {
  // The first item fits both records and becomes a Cat, its bark ignored. The second lacks meow,
  // so it falls through to Dog, where weight is an unknown member and is ignored as well. The
  // third is a Cat with both fields set.
  const Pets p = Pets::record_schema().read(
      Json::parse(R"({"pets": [{"meow": "m", "bark": "b"}, {"weight": -1}, {"meow": "m", "weight": 2}]})"));
  ASSERT_EQ(p.pets.size(), 3u);
  EXPECT_EQ(p.pets[0], (std::variant<Cat, Dog>(Cat{.meow = "m"})));
  EXPECT_EQ(p.pets[1], (std::variant<Cat, Dog>(Dog{})));  // a cat it cannot be
  EXPECT_EQ(p.pets[2], (std::variant<Cat, Dog>(Cat{.meow = "m", .weight = 2.0})));

  // In the first input the empty map passes as a Dog, so the error points at item 1, which has no
  // meow and a bark that is not text. An item that is no map at all is reported by its kind, not
  // as a failed match.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"pets": [{}, {"bark": 1}]})", "Pets.pets[1]: matches none of Cat, Dog"},
      {R"({"pets": ["cat"]})", "Pets.pets[0]: expected a map, got text"},
  };
  for (const auto& [input, message] : bad) {
    const Json j = Json::parse(input);
    EXPECT_EQ(error_text<ValidationError>([&] { Pets::record_schema().read(j); }), message);
  }

  const Json shown = Pets::record_schema().json_schema()["properties"]["pets"];
  EXPECT_EQ(shown["description"], "All of them");
  // The default comes from the struct's own initial value, here an empty vector.
  EXPECT_EQ(shown["default"], Json::array());
  EXPECT_EQ(shown["items"]["anyOf"], Json::array({Cat::record_schema().json_schema(), Dog::record_schema().json_schema()}));
  // A required field shows no default.
  EXPECT_EQ(Cat::record_schema().json_schema()["properties"].dump(),
            R"({"meow":{"type":"string"},"weight":{"type":"number","minimum":0,"default":null}})");
  // An empty list is shown as a default like any other value, not dropped.
  EXPECT_EQ(Dog::record_schema().json_schema()["properties"].dump(),
            R"({"bark":{"type":"string","default":"woof"},"tricks":{"type":"array","items":{"type":"string"},"default":[]}})");
}

}  // namespace
}  // namespace velk
