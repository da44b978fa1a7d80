/*
 * Checks the EVENT text functions in process, comparing whole strings. One table drives
 * render_event through its three outcomes (ready block, alarm, message) together with escaping and
 * UTF-8 repair; two smaller tests pin the file drop block and the recognition of finished blocks,
 * on which the first outcome depends.
 */
#include "dorv/event_text.h"

#include <gtest/gtest.h>

#include "dorv/timed_pulse.h"

namespace kiv::dorv {
namespace {

// The two stamps differ by two seconds, so an alarm block that swapped target and fired would not
// match.
constexpr std::string_view kTarget = "2025-01-02 03:04:05 PST";
constexpr std::string_view kFired = "2025-01-02 03:04:07 PST";

struct RenderCase {
  const char* name;
  std::string own;
  std::string sender;
  std::string body;
  std::string block;  // without the line feed
};

TEST(RenderEvent, ChoosesAndBuildsTheBlock) {
  // Built by timed_pulse_text, so the alarm case also shows that parse_timed_pulse reads what that
  // function writes. The same text is used again under another sender, where it has to stay a
  // message.
  const std::string notice =
      timed_pulse_text({std::string(kTarget), std::string(kFired), "wake <up> & \"go\"\nnow"});
  const std::string drop = file_drop_event("signoff", "C:/p/.claude/signoff", "a-1");
  // The row with eight markup characters side by side grows from 8 to 38 bytes (5+5+4+4+6+6+4+4),
  // which exercises the size that escape_markup measures before it writes. In the row with bytes
  // C0 AF, neither byte can begin a UTF-8 sequence, so two U+FFFD are expected, not one.
  const RenderCase cases[] = {
      {"own pulse is an alarm", "a-1", "a-1", notice,
       "<EVENT type=\"alarm\" target-time=\"2025-01-02 03:04:05 PST\" "
       "current-time=\"2025-01-02 03:04:07 PST\">wake &lt;up&gt; &amp; &quot;go&quot;<br>now"
       "</EVENT>"},
      {"pulse from another sender is a message", "a-1", "b-2", notice,
       "<EVENT type=\"msg\" from=\"b-2\">TIMED PULSE (target=2025-01-02 03:04:05 PST; "
       "fired=2025-01-02 03:04:07 PST): wake &lt;up&gt; &amp; &quot;go&quot;<br>now</EVENT>"},
      {"sender compared exactly", "a-1", "A-1", "TIMED PULSE (target=t; fired=f): m",
       "<EVENT type=\"msg\" from=\"A-1\">TIMED PULSE (target=t; fired=f): m</EVENT>"},
      {"target with a parenthesis is no alarm", "a-1", "a-1",
       "TIMED PULSE (target=a)b; fired=f): m",
       "<EVENT type=\"msg\" from=\"a-1\">TIMED PULSE (target=a)b; fired=f): m</EVENT>"},
      {"markup characters escaped, entities again", "a-1", "b-2", "x & y < z > \"w\" 'q' &amp;",
       "<EVENT type=\"msg\" from=\"b-2\">x &amp; y &lt; z &gt; &quot;w&quot; 'q' &amp;amp;"
       "</EVENT>"},
      {"line feeds become br, carriage returns stay", "a-1", "b-2", "one\r\ntwo\n",
       "<EVENT type=\"msg\" from=\"b-2\">one\r<br>two<br></EVENT>"},
      {"sender escaped as an attribute, its line feed too", "a-1", "b\"<&>\n", "hi",
       "<EVENT type=\"msg\" from=\"b&quot;&lt;&amp;&gt;&#10;\">hi</EVENT>"},
      {"block-shaped body with a line feed is a message", "a-1", "b", "<EVENT x>\n</EVENT>",
       "<EVENT type=\"msg\" from=\"b\">&lt;EVENT x&gt;<br>&lt;/EVENT&gt;</EVENT>"},
      {"empty sender", "a-1", "", "hi", "<EVENT type=\"msg\" from=\"\">hi</EVENT>"},
      {"finished block unchanged", "a-1", "b-2", drop, drop},
      {"finished block wins over a pulse", "a-1", "a-1", "<EVENT TIMED PULSE x</EVENT>",
       "<EVENT TIMED PULSE x</EVENT>"},
      {"empty body", "a-1", "b-2", "", "<EVENT type=\"msg\" from=\"b-2\"></EVENT>"},
      {"escapes side by side and at both ends", "a-1", "b-2", "&&<>\"\"\n\n",
       "<EVENT type=\"msg\" from=\"b-2\">&amp;&amp;&lt;&gt;&quot;&quot;<br><br></EVENT>"},
      {"bytes that are not UTF-8 become U+FFFD", "a-1", "b\xFF", "hi \xC0\xAF & <EVENT",
       "<EVENT type=\"msg\" from=\"b\xEF\xBF\xBD\">hi \xEF\xBF\xBD\xEF\xBF\xBD &amp; "
       "&lt;EVENT</EVENT>"},
      {"a finished block that is not UTF-8 is repaired too", "a-1", "b",
       "<EVENT x=\"\xFF\"></EVENT>", "<EVENT x=\"\xEF\xBF\xBD\"></EVENT>"},
  };
  for (const auto& c : cases) {
    // The loop goes on after a mismatch, so each failure has to name its row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_event(c.own, {c.sender, c.body}), c.block + "\n");
  }
}

// A line feed at the end would make is_event_block false, and render_event would then escape the
// block as ordinary message text instead of passing it on.
TEST(RenderEvent, FileDropBlockHasNoLineFeed) {
  EXPECT_EQ(file_drop_event("sign\"off", "C:/a&b/<x>", ""),
            "<EVENT type=\"file_drop\" kind=\"sign&quot;off\" path=\"C:/a&amp;b/&lt;x&gt;\" "
            "from=\"\"></EVENT>");
}

TEST(RenderEvent, RecognisesFinishedBlocks) {
  // The shortest match is the 7-byte opening directly followed by the 8-byte closing; without the
  // space after EVENT the opening does not match.
  const std::pair<const char*, bool> cases[] = {
      {"<EVENT x</EVENT>", true},
      {"<EVENT </EVENT>", true},
      {"<EVENT type=\"msg\" from=\"a\">b</EVENT>", true},
      {"<EVENT></EVENT>", false},
      {" <EVENT x</EVENT>", false},
      {"<EVENT x</EVENT>\n", false},
      {"<event x</event>", false},
      {"<EVENT x", false},
      {"", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(is_event_block(text), expected) << text;
}

}  // namespace
}  // namespace kiv::dorv
