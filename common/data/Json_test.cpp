/*
 * Feeds JSON literals and parameter maps to the helpers and compares results mostly as compact
 * text, so member order and number spelling are checked along with the values. Doc turns a literal
 * into a document, and each test then calls one helper or a pair that mirror each other. Rejected
 * input is tested next to accepted input, including what the output argument holds after a
 * refusal. The tests share no state.
 */
#include "common/data/Json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace velko;

namespace {

// A failed parse is recorded with its text but does not stop the test, which goes on with whatever
// document the parse left.
rapidjson::Document Doc(const char* text) {
    rapidjson::Document d;
    EXPECT_TRUE(json::Parse(d, text)) << text;
    return d;
}

using Params = std::map<std::string, std::string>;

}  // namespace

TEST(Json, ToStringIsCompact) {
    auto d = Doc("{ \"a\" : [ 1, 2 ],\n \"b\" : { \"c\" : \"x\\\"y\" } }");
    EXPECT_EQ(json::ToString(d), R"({"a":[1,2],"b":{"c":"x\"y"}})");
}

TEST(Json, ParseAndParseObject) {
    struct Case {
        const char* text;
        bool parses;
        bool isObject;
    };
    const Case cases[] = {
        {"{\"a\":1}", true, true}, {"[1]", true, false}, {"42", true, false},
        {"{\"a\":", false, false}, {"", false, false},   {"{} trailing", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        rapidjson::Document d;
        EXPECT_EQ(json::Parse(d, c.text), c.parses);
        rapidjson::Document o;
        // "[1]" and "42" separate the two functions: both parse, yet ParseObject refuses them
        // because the root is no object.
        EXPECT_EQ(json::ParseObject(o, c.text), c.isObject);
        // Must stop the test here: MemberCount below is one of the calls that throw on a root that
        // is not an object.
        ASSERT_TRUE(o.IsObject());
        if (!c.isObject) {
            EXPECT_EQ(o.MemberCount(), 0u);
        }
    }
}

TEST(Json, DeeplyNestedInputDoesNotExhaustTheStack) {
    // A parser that recursed per bracket would need 200000 nested calls here. The text is
    // balanced, so Parse has to accept it, while ParseObject refuses it for its array root.
    std::string deep(200000, '[');
    deep += std::string(200000, ']');
    rapidjson::Document d;
    EXPECT_TRUE(json::Parse(d, deep));
    rapidjson::Document o;
    EXPECT_FALSE(json::ParseObject(o, deep));
}

TEST(Json, NumbersBeyondTheDoubleRangeDoNotParse) {
    // Found by fuzzing: read as infinity, such a number made ToString stop in the middle.
    for (const char* text : {"[18446744073709551.5e300]", "{\"a\":[1,{\"b\":-18446744073709551.5e300}]}", "1e400"}) {
        SCOPED_TRACE(text);
        rapidjson::Document d;
        // 18446744073709551.5e300 is about 1.8e316, above the largest double of about 1.8e308. The
        // three texts put such a number in an array, deeper in an object and at the root.
        EXPECT_FALSE(json::Parse(d, text));
        rapidjson::Document o;
        EXPECT_FALSE(json::ParseObject(o, text));
        EXPECT_TRUE(o.IsObject());
    }
    auto d = Doc("[1.7976931348623157e308,-2.5e-320,0.0]");
    // The accepted edges are the largest finite double, a subnormal and zero, which keeps its ".0"
    // and so stays a floating-point number.
    EXPECT_EQ(json::ToString(d), "[1.7976931348623157e308,-2.5e-320,0.0]");
}

TEST(Json, AddDefaultValuesMergesTopLevelOnly) {
    auto d = Doc(R"({"a":5,"o":{"x":1}})");
    {
        // The defaults go away before the document is used: members must be deep copies.
        auto defaults = Doc(R"({"a":1,"b":2,"o":{"y":2},"s":"text","arr":[1,{"k":"v"}]})");
        json::AddDefaultValues(d, defaults);
    }
    // "a" keeps 5 and "o" does not gain "y", because a name that is present hides the whole
    // default. Missing members follow in the order of the defaults.
    EXPECT_EQ(json::ToString(d), R"({"a":5,"o":{"x":1},"b":2,"s":"text","arr":[1,{"k":"v"}]})");
}

TEST(Json, RemoveNullValues) {
    auto a = Doc(R"([null,{"x":null,"y":1},[null]])");
    json::RemoveNullValues(a);
    EXPECT_EQ(json::ToString(a), R"([{"y":1},[null]])");

    auto o = Doc(R"({"a":null,"b":1,"c":null,"d":{"e":null}})");
    json::RemoveNullValues(o);
    // Checked by count and name, not as text, because removal from an object may reorder the
    // members that stay.
    EXPECT_EQ(o.MemberCount(), 2u);
    EXPECT_TRUE(o.HasMember("b"));
    EXPECT_EQ(json::ToString(o["d"]), R"({"e":null})");

    auto s = Doc("null");
    EXPECT_NO_THROW(json::RemoveNullValues(s));
}

TEST(Json, AddSetsOrReplacesMembers) {
    rapidjson::Document d;
    // A new document is null, and Add needs an object root; the array at the end shows the
    // refusal.
    d.SetObject();
    {
        std::string temporary = "copied";
        json::Add(d, "s", temporary);
        temporary.assign("changed afterwards");
    }
    json::Add(d, "lit", "literal");
    json::Add(d, "n", 5LL);
    json::Add(d, "i", 7);
    json::Add(d, "b", true);
    // The replacement keeps the member's place, so "n" still stands between "lit" and "i" in the
    // expected text.
    json::Add(d, "n", -1LL);  // replaces
    EXPECT_EQ(json::ToString(d), R"({"s":"copied","lit":"literal","n":-1,"i":7,"b":true})");
    EXPECT_TRUE(d["i"].IsInt64());

    rapidjson::Document array;
    array.SetArray();
    EXPECT_THROW(json::Add(array, "x", 1), json::CJsonError);
}

TEST(Json, ParamsToJsonTypes) {
    // The mark and "42" are joined at run time because a hex escape takes in every hex digit that
    // follows it. " 7" becomes a number but "7 " does not: a leading blank is accepted, a trailing
    // one is not.
    Params p = {
        {"a", "12"},         {"b", "1x"},
        {"c", ""},           {"d", std::string("\x07") + "42"},
        {"e", " 7"},         {"f", "-9"},
        {"g", "7 "},         {"h", "99999999999999999999"},
        {"i", "9223372036854775807"}, {"j", "\x07"},
    };
    rapidjson::Document d;
    EXPECT_TRUE(json::ParamsToJson(d, p));
    EXPECT_EQ(json::ToString(d),
              R"({"a":12,"b":"1x","c":"","d":"42","e":7,"f":-9,"g":"7 ","h":"99999999999999999999",)"
              R"("i":9223372036854775807,"j":""})");
}

TEST(Json, JsonToParamsTypes) {
    // "s" appears twice and the later value wins. The "big" number is the largest unsigned 64-bit
    // value, too large for a signed one, and must still come out digit for digit.
    auto d = Doc(R"({"t":true,"f":false,"n":-5,"s":"x","o":{},"z":null,"a":[1],"big":18446744073709551615,)"
                 R"("s":"last"})");
    Params p = {{"keep", "me"}, {"n", "old"}};
    EXPECT_TRUE(json::JsonToParams(p, d));
    EXPECT_EQ(p, (Params{{"keep", "me"}, {"t", "1"}, {"f", "0"}, {"n", "-5"}, {"s", "last"},
                         {"big", "18446744073709551615"}}));
}

TEST(Json, ParamsRoundTrip) {
    Params p = {{"id", "123"}, {"name", "a b"}, {"neg", "-4"}, {"forced", std::string("\x07") + "007"}};
    rapidjson::Document d;
    json::ParamsToJson(d, p);
    Params back;
    json::JsonToParams(back, d);
    Params expected = p;
    // The mark is used up on the way into JSON, so the value comes back without it, but with its
    // leading zeros because it stayed a string.
    expected["forced"] = "007";
    EXPECT_EQ(back, expected);
}

TEST(Json, WrongTypesAreErrorsNotAborts) {
    auto d = Doc(R"({"s":"text","n":1,"a":[1]})");
    // Each of these trips one of RapidJSON's own checks.
    EXPECT_THROW(d["s"].GetInt(), json::CJsonError);
    EXPECT_THROW(d["n"].GetString(), json::CJsonError);
    EXPECT_THROW(d["missing"], json::CJsonError);
    EXPECT_THROW(d["a"].MemberBegin(), json::CJsonError);
    EXPECT_THROW(d["n"][0], json::CJsonError);

    // Helpers given wrong roots report it instead of crashing.
    auto array = Doc("[1,2]");
    // The entry is there to show that a refused root leaves the map as it was.
    Params p = {{"x", "1"}};
    EXPECT_FALSE(json::JsonToParams(p, array));
    EXPECT_EQ(p, (Params{{"x", "1"}}));
    EXPECT_THROW(json::AddDefaultValues(array, d), json::CJsonError);
    EXPECT_THROW(json::AddDefaultValues(d, array), json::CJsonError);
}

TEST(Json, ServerIdentifiers) {
    struct Case {
        const char* json;
        const char* expected;
    };
    // The quoted "123" gives an empty result although its text is numeric: only the JSON type
    // number counts, and only without sign or fraction.
    const Case cases[] = {
        {"123", "123"}, {"0", "0"}, {"18446744073709551615", "18446744073709551615"},
        {"-1", ""},     {"1.5", ""}, {"\"123\"", ""}, {"null", ""}, {"[]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto d = Doc(c.json);
        EXPECT_EQ(json::SrvFileId(d), c.expected);
        EXPECT_EQ(json::SrvLut(d), c.expected);
    }
}
