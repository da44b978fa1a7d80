/*
 * Checks that ids survive encoding and decoding, alone and inside subjects and keys, and that
 * other spellings are refused. Candidate ids pass through check_agent_id first, and those it
 * refuses are skipped without a failure. The accepted ones go to expect_round_trip, which compares
 * each decoded result with the id it started from.
 */
#include "bridge/subject_code.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/agent_id.h"

namespace kiv::bridge {
namespace {

bool token_alphabet_only(const std::string& token) {
  for (char c : token)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '='))
      return false;
  return !token.empty();
}

// One id serves as both site and agent. The kind is alarm because ParsedSubject starts as msg, so
// a parser that never set it would fail here. A failed ASSERT leaves only this helper, and the
// caller's loop goes on.
void expect_round_trip(const std::string& id) {
  const std::string token = encode_token(id);
  EXPECT_TRUE(token_alphabet_only(token)) << id << " -> " << token;
  auto back = decode_token(token);
  ASSERT_TRUE(back) << id;
  EXPECT_EQ(*back, id);
  auto subject = parse_subject(message_subject(id, id, RemoteKind::alarm));
  ASSERT_TRUE(subject) << id;
  EXPECT_EQ(subject->site, id);
  EXPECT_EQ(subject->agent, id);
  EXPECT_EQ(subject->kind, RemoteKind::alarm);
  auto key = parse_agent_key(agent_key(id, id));
  ASSERT_TRUE(key) << id;
  EXPECT_EQ(key->second, id);
}

TEST(SubjectCode, EveryValidIdHasOneTokenThatDecodesBack) {
  // "=41" looks like an escape already: its "=" must be escaped in turn, giving "=3D41", or it
  // could not be told from an encoded "A".
  for (const std::string id :
       {"alice", "a.b", "x*y", "x>y", "name with spaces", "tab\there", "=41", "bob@laptop",
        "caf\xC3\xA9", "\xF0\x9F\x90\xA6", "kiv.site.>", "a-b_c", "Z9", ".hidden", "%2E", "a~b"}) {
    if (check_agent_id(id)) expect_round_trip(id);
  }
  // Each byte an id may hold, alone and between letters.
  for (int b = 0x20; b < 0x80; ++b) {
    // The letters on both sides keep "-", "." and the blank clear of the rules about an id's first
    // and last character.
    const std::string id = "a" + std::string(1, static_cast<char>(b)) + "b";
    if (check_agent_id(id)) expect_round_trip(id);
  }
  // The longest id, every byte escaped.
  std::string longest;
  while (longest.size() + 2 <= kMaxAgentIdBytes) longest += "\xC3\xA9";
  // Two-byte characters fill 244 of the 245 bytes allowed, and the token is 732 bytes long.
  ASSERT_TRUE(check_agent_id(longest));
  expect_round_trip(longest);
}

TEST(SubjectCode, RandomValidIdsRoundTrip) {
  // The fixed seed and the plain modulo below give the same ids on every run, so a failure can be
  // repeated.
  std::mt19937 random(26);
  const std::string pieces[] = {"a",
                                "Z",
                                "0",
                                ".",
                                "*",
                                ">",
                                " ",
                                "=",
                                "@",
                                "-",
                                "_",
                                "~",
                                "\xC3\xA9",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x90\xA6",
                                "+",
                                "%",
                                "#"};
  int checked = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string id;
    const int length = 1 + static_cast<int>(random() % 12);
    // Pieces are whole characters, so joining them never yields ill-formed UTF-8.
    for (int j = 0; j < length; ++j) id += pieces[random() % std::size(pieces)];
    if (!check_agent_id(id)) continue;
    expect_round_trip(id);
    ++checked;
  }
  // Without this floor the test would pass even if check_agent_id refused nearly everything.
  EXPECT_GT(checked, 1000);
}

TEST(SubjectCode, RefusesEveryOtherSpelling) {
  // "a=2e" has a lower-case digit, "=2" and "=" are cut short, "=4G" has a digit that is not
  // hexadecimal, and "=41" escapes a letter that is kept.
  for (const std::string token : {"", "a.b", "a=2e", "=2", "=", "=4G", "=41", "a b", "a*", ">"})
    EXPECT_FALSE(decode_token(token)) << token;
}

TEST(SubjectCode, ParsesOnlyMessageSubjects) {
  EXPECT_EQ(message_subject("build box", "bob.1", RemoteKind::msg), "kiv.build=20box.bob=2E1.msg");
  EXPECT_EQ(site_filter("a.b"), "kiv.a=2Eb.>");
  // "kiv..bob.msg" has the right four parts and fails only when its empty site is decoded; "*"
  // fails in the same step, as a raw wildcard is no token.
  for (const std::string subject :
       {"kiv.site.bob", "kiv.site.bob.msg.x", "other.site.bob.msg", "kiv.site.bob.note",
        "kiv..bob.msg", "kiv.site.b=2x.msg", "kiv.site.*.msg"})
    EXPECT_FALSE(parse_subject(subject)) << subject;
  EXPECT_FALSE(parse_agent_key("only"));
  EXPECT_FALSE(parse_agent_key("a.b.c"));
}

}  // namespace
}  // namespace kiv::bridge
