// Action files: how each kind of descriptor value is written, and that
// reading the file gives the descriptor back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ActionFile.h"

using glyphmill::cli::ActionFromJson;
using glyphmill::cli::ActionToJson;
using gmhost::Descriptor;
using gmhost::DescriptorValue;

namespace {

// Takes a literal of exactly four characters plus its NUL, so a shorter code must be padded with
// spaces, as in "In  "; any other length does not compile.
constexpr DescriptorKeyID Key(const char (&code)[5]) { return FourCC(code[0], code[1], code[2], code[3]); }

TEST(ActionFile, TextIsWrittenAsTextOnlyWhenItIsUtf8AndEverythingElseAsItsBytes) {
  Descriptor descriptor;
  // The explicit length keeps the two closing NULs, since a plain literal would end at the first
  // one: 15 bytes of path, where the accented letter takes two, plus 2 make 17.
  descriptor.Put(Key("In  "), DescriptorValue::Alias(std::string("/pics/caf\xc3\xa9.txt\0\0", 17)));
  // The same path with the accent as the single byte e9, which is not valid UTF-8 before a '.', so
  // the whole value has to fall back to hex.
  descriptor.Put(Key("lat1"), DescriptorValue::Alias(std::string("/pics/caf\xe9.txt\0\0", 16)));
  descriptor.Put(Key("nul "), DescriptorValue::Text(std::string("a\0b", 3)));  // a NUL inside
  descriptor.Put(Key("cut "), DescriptorValue::Text("caf\xc3"));               // a character cut short
  descriptor.Put(Key("long"), DescriptorValue::Integer(-7));
  descriptor.Put(Key("doub"), DescriptorValue::Float(0.25));
  descriptor.Put(Key("bool"), DescriptorValue::Bool(true));
  descriptor.Put(Key("enum"), DescriptorValue::Enumerated(Key("Mode"), Key("Gry ")));

  const std::string json = ActionToJson(descriptor, "Glyphmill...");
  const nlohmann::json doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc["glyphmill-action"], 1);
  EXPECT_EQ(doc["command"], "Glyphmill...");
  const nlohmann::json& items = doc["descriptor"];
  // Stops the test here on a wrong count, because the checks below index the items by the order of
  // the Put calls.
  ASSERT_EQ(items.size(), 8u) << json;
  EXPECT_EQ(items[0]["text"], "/pics/caf\xc3\xa9.txt");
  // The closing NULs are left out of the text and counted instead, which lets the reader restore
  // all 17 bytes.
  EXPECT_EQ(items[0]["nul-bytes"], 2);
  EXPECT_EQ(items[1]["hex"], "2f706963732f636166e92e7478740000");
  EXPECT_EQ(items[2]["hex"], "610062");
  EXPECT_EQ(items[3]["hex"], "636166c3");
  EXPECT_EQ(items[4]["value"], -7);
  EXPECT_EQ(items[5]["value"], 0.25);
  EXPECT_EQ(items[6]["value"], true);
  // Only the presence of hex is checked for the enumerated value; its bytes are covered by the
  // round trip below.
  EXPECT_TRUE(items[7].contains("hex")) << json;
  for (size_t i = 1; i < items.size(); ++i) EXPECT_FALSE(items[i].contains("text")) << i << ": " << json;

  std::string error;
  const std::optional<Descriptor> back = ActionFromJson(json, error);
  ASSERT_TRUE(back) << error;
  // Compares whole descriptors, so a lost closing NUL, a changed type or a different item order
  // would show here.
  EXPECT_EQ(*back, descriptor);
}

TEST(ActionFile, HexIsReadInEitherCase) {
  std::string error;
  const auto descriptor = ActionFromJson(
      R"({ "glyphmill-action": 1, "descriptor": [ { "key": "In  ", "type": "alis", "hex": "2E54787400" } ] })", error);
  ASSERT_TRUE(descriptor) << error;
  // 2E 54 78 74 00 gives ".Txt" and a NUL, hence the length of 5. The file also has no "command",
  // which the reader must accept.
  EXPECT_EQ(descriptor->Find(Key("In  "))->String(), std::string(".Txt\0", 5));
}

TEST(ActionFile, MalformedFilesAreRefusedWithTheReason) {
  // Each file is paired with the start of its expected message. The two bad hex values differ in
  // kind: "2e7" has an odd number of digits, "2g" a character that is no digit.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "is not a JSON action file"},
      {R"({ "glyphmill-action": 2, "descriptor": [] })", "is not a glyphmill action file"},
      {R"({ "glyphmill-action": 1 })", "is not a glyphmill action file"},
      {R"({ "glyphmill-action": 1, "descriptor": [ { "key": "In", "type": "alis", "text": "a" } ] })",
       "has a key or type that is not four characters"},
      {R"({ "glyphmill-action": 1, "descriptor": [ { "type": "alis", "text": "a" } ] })",
       "has a descriptor item without a four-character key and type"},
      {R"({ "glyphmill-action": 1, "descriptor": [ { "key": "In  ", "type": "alis", "hex": "2e7" } ] })",
       "has a \"hex\" value that is not hexadecimal"},
      {R"({ "glyphmill-action": 1, "descriptor": [ { "key": "In  ", "type": "alis", "hex": "2g" } ] })",
       "has a \"hex\" value that is not hexadecimal"},
      // A value that does not fit its type.
      {R"({ "glyphmill-action": 1, "descriptor": [ { "key": "long", "type": "long", "value": 0.5 } ] })",
       "has the item 'long' whose \"value\" is not a whole number"},
      {R"({ "glyphmill-action": 1, "descriptor": [ { "key": "bool", "type": "bool", "value": 1 } ] })",
       "has the item 'bool' whose \"value\" is not true or false"},
  };
  for (const auto& [json, reason] : cases) {
    // Fresh for each case, so a message left by an earlier one cannot satisfy the check.
    std::string error;
    EXPECT_FALSE(ActionFromJson(json, error)) << json;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test and the message may go on after the reason.
    EXPECT_EQ(error.rfind(reason, 0), 0u) << json << ": " << error;
  }
}

}  // namespace
