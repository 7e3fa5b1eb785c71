// The profile text: what a hand-written file stores, the exact messages for bad
// files and values, and export then import giving the stored records back byte for
// byte, checked over many random settings.
#include "profiles/profile_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "platform/bytes.h"
#include "platform/text.h"
#include "profiles/key_names.h"
#include "profiles/settings_edit.h"
#include "settings/registry_values.h"

namespace q63::profiles {
namespace {

using namespace q63::platform;
using ::testing::HasSubstr;
namespace s = q63::settings;

// Imports over a copy of `start`, so a caller can reuse its snapshot and compare with it
// afterwards. A failed import is reported with its message but the helper still returns, because
// gtest's ASSERT macros cannot be used in a function that returns a value.
SettingsSnapshot Read(std::string_view text, TextImport mode = TextImport::Replace,
                      SettingsSnapshot start = {}) {
  std::string error;
  EXPECT_TRUE(ReadProfileText(text, "game.toml", mode, &start, &error)) << error;
  return start;
}

// The settings most tests here start from. Changing a line changes what many of them expect: the
// profile order gives the indexes 0 and 1 and the records "1" and "2", and Game is the current
// profile. The buttons cover a key, a chord, a program path with a space, and a macro in table
// form.
constexpr const char* kGame = R"(
format = 2
mode = "host"
osd = true
dpi-stage = 2
lighting = 7
polling-rate = 2
current-profile = "Game"

[[profile]]
name = "Desktop"

[[profile]]
name = "Game"
application = "game.exe"
stay-in-profile = true
dpi = [2, 3, 4, 6]

[profile.buttons]
back = "key F5"
forward = "copy"
wheel-up = "launch /usr/bin/my editor"
dpi-up = "sniper"
right = "disabled"
left = "native"

[profile.buttons.middle]
do = "macro"
name = "Copy line"
repeat = "count 3"
steps = ["Home", "+LeftShift", "End", "-LeftShift", "+Ctrl", "c", "-Ctrl", "120ms"]
end-delay = 0
)";

TEST(ProfileText, AHandWrittenFileGivesTheRecords) {
  SettingsSnapshot snapshot = Read(kGame);
  s::ConfigurationRecord config = *snapshot.Configuration();
  EXPECT_EQ(config.onboardMode(), 0u);
  EXPECT_EQ(config.osdEnabled(), 1u);
  EXPECT_EQ(config.profileCount(), 2u);
  EXPECT_EQ(config.entryName(1), u"Game");
  // Neither profile gives a record, so each gets a number as its value name, counted from 1 while
  // the entries count from 0. Entry 1 therefore has its buttons and DPI levels in the value "2",
  // which is where the checks on Game look.
  EXPECT_EQ(config.entryValueName(0), u"1");
  EXPECT_EQ(config.entryValueName(1), u"2");
  EXPECT_EQ(config.entryApplication(1), u"game.exe");
  EXPECT_EQ(config.entryStayInProfile(1), 1u);
  // Under format = 2 the text counts stages from 1, the stored value from 0, so dpi-stage = 2 is
  // stored as 1.
  EXPECT_EQ(snapshot.Dword(u"DPIStage"), 1u);
  EXPECT_EQ(snapshot.Dword(u"Light"), 7u);
  EXPECT_EQ(snapshot.Dword(u"pollingrate"), 2u);
  // The text names the current profile; the stored value is its index in the table, 1 for Game.
  EXPECT_EQ(snapshot.Dword(u"currentprofile"), 1u);

  s::ProfileRecord desktop = *snapshot.Profile(u"1");
  // Desktop gives nothing but a name, so this pins the defaults: each button has its own native
  // function, an end delay of 50 and the option values below. Changing a default changes what
  // short hand-written files store.
  for (size_t i = 0; i < s::kButtonCount; ++i) {
    EXPECT_EQ(desktop.button(i).function(), s::nativeFunction[i]);
    EXPECT_EQ(desktop.button(i).button(), i);
    EXPECT_EQ(desktop.button(i).endDelay(), 50);
    EXPECT_EQ(desktop.button(i).optionMode(), 2);
    EXPECT_EQ(desktop.button(i).optionValue(2), 1000);
  }
  EXPECT_EQ(desktop.button(3).functionName(), u"DPI Up");
  EXPECT_EQ(desktop.dpiLevel(3), 4);
  EXPECT_EQ(desktop.profileOption(1), 2);

  s::ProfileRecord game = *snapshot.Profile(u"2");
  EXPECT_EQ(game.dpiLevel(0), 2);
  EXPECT_EQ(game.dpiLevel(3), 6);
  const s::ButtonRecord& back = game.button(6);
  EXPECT_EQ(back.function(), s::Key);
  // F5 is code 0x74, and the last member 1 marks the press. A button set to a key stores the press
  // as its first step.
  EXPECT_EQ(back.step(0), (s::MacroStep{0x74, 0, 1}));
  EXPECT_EQ(game.button(5).function(), s::Macro);
  // A chord is stored as a macro whose single step has a code of its own, 194 for copy, instead of
  // presses of Ctrl and C. That code is what lets the writer turn it back into the word.
  EXPECT_EQ(game.button(5).step(0), (s::MacroStep{194, 0, 0}));
  EXPECT_EQ(game.button(5).StepListLength(), 1u);
  EXPECT_EQ(game.button(7).function(), s::Launch);
  // Everything after "launch " is the path, spaces included, so it needs no inner quotes.
  EXPECT_EQ(game.button(7).programPath(), u"/usr/bin/my editor");
  EXPECT_EQ(game.button(3).function(), s::Sniper);
  EXPECT_EQ(game.button(1).function(), s::No_Function);
  EXPECT_EQ(game.button(1).functionName(), u"Disabled");

  const s::ButtonRecord& macro = game.button(2);
  EXPECT_EQ(macro.function(), s::Macro);
  EXPECT_EQ(macro.functionName(), u"Copy line");
  EXPECT_EQ(macro.repeatMode(), s::Count);
  EXPECT_EQ(macro.repeatCount(), 3);
  EXPECT_EQ(macro.endDelay(), 0);
  // A step holds a code, a member that is 0 here, and 1 for a press or 0 for a release. "Home"
  // alone becomes two steps, {0x24, 0, 1} and {0x24, 0, 0}, while "+LeftShift" gives just the
  // press of 0xA0. Code 255 marks a wait, with the milliseconds in the last member, so "120ms" is
  // {255, 0, 120}. The eight written steps make eleven stored ones.
  const std::vector<s::MacroStep> steps = {{0x24, 0, 1}, {0x24, 0, 0}, {0xA0, 0, 1}, {0x23, 0, 1},
                                           {0x23, 0, 0}, {0xA0, 0, 0}, {0x11, 0, 1}, {0x43, 0, 1},
                                           {0x43, 0, 0}, {0x11, 0, 0}, {255, 0, 120}};
  // The lengths must agree before the loop compares step by step, so a mismatch ends the test
  // here.
  ASSERT_EQ(macro.StepListLength(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(macro.step(i), steps[i]) << i;
}

TEST(ProfileText, WrittenTextReadsBackAndShowsFunctionsInWords) {
  SettingsSnapshot snapshot = Read(kGame);
  const std::string text = WriteProfileText(snapshot);
  EXPECT_THAT(text, HasSubstr("back = \"key F5\"\n"));
  EXPECT_THAT(text, HasSubstr("forward = \"copy\"\n"));
  EXPECT_THAT(text, HasSubstr("left = \"native\"\n"));
  EXPECT_THAT(text, HasSubstr("dpi = [2, 3, 4, 6]"));
  // The comment beside the levels translates them for the reader: 2, 3, 4 and 6 are 1600, 3200,
  // 4000 and 4800 DPI.
  EXPECT_THAT(text, HasSubstr("# 1600, 3200, 4000, 4800 DPI"));
  // The writer uses its own spelling of keys, so the "c" typed in the input is written as "C".
  // Each press followed by its release is folded back into one word, while the held Shift and Ctrl
  // keep their signs.
  EXPECT_THAT(text, HasSubstr("[profile.buttons.middle]\ndo = \"macro\"\nname = \"Copy line\"\n"
                              "repeat = \"count 3\"\nsteps = [\"Home\", \"+LeftShift\", \"End\", "
                              "\"-LeftShift\", \"+Ctrl\", \"C\", \"-Ctrl\", \"120ms\"]\n"
                              "end-delay = 0\n"));
  EXPECT_THAT(text, HasSubstr("current-profile = \"Game\""));
  // Words can express every byte of these records, so no raw entries are needed. One appearing
  // here would mean that the writer no longer recognises something the reader stores.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("raw")));
  SettingsSnapshot again = Read(text);
  // Compares all stored values, records included, so a byte lost anywhere in the text fails here
  // even if the lines checked above look right.
  EXPECT_EQ(again.values(), snapshot.values());

  // The one-line form puts repeat and steps after the word macro; the macro's name and end delay
  // are not part of it. SetButtonFunction takes the same form.
  EXPECT_EQ(DescribeButtonFunction(*snapshot.Profile(u"2"), 2),
            "macro count 3 Home +LeftShift End -LeftShift +Ctrl C -Ctrl 120ms");
  EXPECT_EQ(DescribeButtonFunction(*snapshot.Profile(u"2"), 5), "copy");
  EXPECT_EQ(DescribeButtonFunction(*snapshot.Profile(u"1"), 5), "native");
}

// The lighting and the report rate are written in words, codes without words as their
// numbers; both forms read back, and the numbers of older files are the codes.
TEST(ProfileText, LightingAndReportRateAreWordsAndUnknownCodesStayNumbers) {
  struct Case {
    uint32_t light, polling;
    const char* lightText;
    const char* pollingText;
  };
  // Two rows have no words. 0x5123 is written as 20771 because 5 is not a named effect, and
  // 0x12345 as 74565 because it does not fit in 16 bits. Rate codes 3 and 0 stay numbers in the
  // same way.
  const Case cases[] = {
      {0x1F80, 1, "lighting = \"static #f80\"", "polling-rate = \"1000 Hz\""},
      {0x0000, 8, "lighting = \"off\"", "polling-rate = \"125 Hz\""},
      {0x2123, 4, "lighting = \"breathing #123\"", "polling-rate = \"250 Hz\""},
      {0x3000, 2, "lighting = \"spectrum\"", "polling-rate = \"500 Hz\""},
      {0x5123, 3, "lighting = 20771", "polling-rate = 3"},
      {0x12345, 0, "lighting = 74565", "polling-rate = 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lightText);
    SettingsSnapshot stored;
    stored.SetDword(u"Light", c.light);
    stored.SetDword(u"pollingrate", c.polling);
    const std::string text = WriteProfileText(stored);
    // The newline before and the space after pin the whole value: the key starts its line and the
    // value ends where expected, so a longer number with the same beginning cannot match.
    EXPECT_THAT(text, HasSubstr(std::string("\n") + c.lightText + " "));
    EXPECT_THAT(text, HasSubstr(std::string("\n") + c.pollingText + " "));
    const SettingsSnapshot back = Read(text);
    EXPECT_EQ(back.Dword(u"Light"), c.light);
    EXPECT_EQ(back.Dword(u"pollingrate"), c.polling);
  }
  // Typed by hand: colours by name and as #rrggbb, rates with or without "Hz".
  SettingsSnapshot typed = Read("lighting = \"Breathing red\"\npolling-rate = \"500hz\"\n");
  EXPECT_EQ(typed.Dword(u"Light"), 0x2F00u);
  EXPECT_EQ(typed.Dword(u"pollingrate"), 2u);
  typed = Read("lighting = \"steady #ff8800\"\npolling-rate = \"code 0x10\"\n");
  EXPECT_EQ(typed.Dword(u"Light"), 0x1F80u);
  EXPECT_EQ(typed.Dword(u"pollingrate"), 16u);
  // An effect alone keeps the stored colour.
  SettingsSnapshot start;
  start.SetDword(u"Light", 0x1F80);
  // The stored 0x1F80 is static #f80; replacing just the effect digit by 2 gives 0x2F80. This
  // works because a replacing import still begins from the settings it is given.
  EXPECT_EQ(Read("lighting = \"breathing\"\n", TextImport::Replace, start).Dword(u"Light"),
            0x2F80u);
}

// Texts say their format; a file without it (an export from before the stages were
// counted from 1) is read as it was written, dpi-stage from 0.
TEST(ProfileText, TheFormatMarkerSaysHowTheStagesCount) {
  SettingsSnapshot stored;
  stored.SetDword(u"DPIStage", 2);  // the third stage
  const std::string text = WriteProfileText(stored);
  EXPECT_THAT(text, HasSubstr("\nformat = 2 "));
  EXPECT_THAT(text, HasSubstr("\ndpi-stage = 3 "));
  EXPECT_EQ(Read(text).Dword(u"DPIStage"), 2u);
  // The same text as it was written before: no marker, the stage from 0.
  EXPECT_EQ(Read("dpi-stage = 2\n").Dword(u"DPIStage"), 2u);
  // Format 1 counts like a file with no marker, so stage 0 is valid here and is stored as 0. The
  // next line reaches the same stored 0 from stage 1 under format 2.
  EXPECT_EQ(Read("format = 1\ndpi-stage = 0\n").Dword(u"DPIStage"), 0u);
  EXPECT_EQ(Read("format = 2\ndpi-stage = 1\n").Dword(u"DPIStage"), 0u);
  // A profile's text says it too, and reads back alike.
  SettingsSnapshot game = Read(kGame);
  // The second argument picks one profile by its index. Its text leaves out settings such as the
  // mode, yet still begins with the marker.
  const std::string one = WriteProfileText(game, 1);
  EXPECT_TRUE(one.starts_with("format = 2 ")) << one;
  SettingsSnapshot merged = game;
  std::string error;
  // Merging a profile's own text into the settings it came from must change nothing: the record
  // named in the text finds the existing entry, so no second Game is added.
  ASSERT_TRUE(ReadProfileText(one, "one.toml", TextImport::Merge, &merged, &error)) << error;
  EXPECT_EQ(merged.values(), game.values());
}

// The fallback profile is written by its name and read back as its index; "none" and a
// file without it are told apart; a name no profile has is refused at its line.
TEST(ProfileText, TheFallbackProfileTravelsByName) {
  SettingsSnapshot snapshot = Read(kGame);
  // The third argument is the index of the fallback profile, 0 for Desktop. It is passed beside
  // the snapshot, and the reader likewise hands it back through a separate pointer.
  const std::string text = WriteProfileText(snapshot, std::nullopt, 0);
  EXPECT_THAT(text, HasSubstr("fallback-profile = \"Desktop\""));
  // The fallback belongs to the whole settings, so the text of a single profile leaves it out even
  // when the caller passes one.
  EXPECT_THAT(WriteProfileText(snapshot, 1, 0), ::testing::Not(HasSubstr("fallback-profile")));
  // None, or an index that names no profile, is written as none; a caller that does not
  // know the fallback writes nothing of it.
  EXPECT_THAT(WriteProfileText(snapshot, std::nullopt, 9),
              HasSubstr("fallback-profile = \"none\""));
  EXPECT_THAT(WriteProfileText(snapshot), ::testing::Not(HasSubstr("fallback")));
  struct Case {
    std::string text;
    std::optional<uint32_t> fallback;
  };
  // Three outcomes must stay distinct: an index when a profile is named, kNoFallbackProfile for
  // "none", and an empty optional when the file does not mention it. The empty one lets a caller
  // tell silence from a wish for no fallback.
  for (const Case& c : {Case{text, 0u}, Case{WriteProfileText(snapshot), std::nullopt},
                        Case{"fallback-profile = \"Game\"\n", 1u},
                        Case{"fallback-profile = \"none\"\n", kNoFallbackProfile},
                        Case{WriteProfileText(snapshot, std::nullopt, 9), kNoFallbackProfile}}) {
    SettingsSnapshot copy = snapshot;
    std::string error;
    std::optional<uint32_t> fallback;
    ASSERT_TRUE(ReadProfileText(c.text, "f.toml", TextImport::Merge, &copy, &error, &fallback))
        << error;
    EXPECT_EQ(fallback, c.fallback) << c.text;
  }
  SettingsSnapshot copy = snapshot;
  std::string error;
  std::optional<uint32_t> fallback;
  EXPECT_FALSE(ReadProfileText("mode = \"host\"\nfallback-profile = \"Nope\"\n", "f.toml",
                               TextImport::Merge, &copy, &error, &fallback));
  // Column 20 is where the value begins: the key takes 16 characters and " = " three more.
  EXPECT_EQ(error, "f.toml:2:20: no profile is called \"Nope\" (or \"none\")");
  // A refused file leaves the output empty, so a caller cannot pick up a half-read fallback.
  EXPECT_FALSE(fallback);
}

TEST(ProfileText, OneProfileMergesBackByItsRecord) {
  SettingsSnapshot snapshot = Read(kGame);
  std::string one = WriteProfileText(snapshot, 1);
  EXPECT_THAT(one, HasSubstr("record = \"2\""));
  EXPECT_THAT(one, ::testing::Not(HasSubstr("mode =")));
  // The user renames the profile and changes a button in an editor.
  auto change = [&](const std::string& from, const std::string& to) {
    // ASSERT_NE leaves just the lambda, not the test. That is enough to keep replace() from being
    // called with npos, which would throw; the missing text is still reported as a failure.
    ASSERT_NE(one.find(from), std::string::npos) << from;
    one.replace(one.find(from), from.size(), to);
  };
  change("name = \"Game\"", "name = \"Shooter\"");
  change("back = \"key F5\"", "back = \"key F6\"");
  // The name has changed, so the match can come only from record = "2" in the text. Without that
  // line Shooter would be added as a third profile instead of renaming Game.
  SettingsSnapshot merged = Read(one, TextImport::Merge, snapshot);
  s::ConfigurationRecord config = *merged.Configuration();
  EXPECT_EQ(config.profileCount(), 2u);
  EXPECT_EQ(config.entryName(1), u"Shooter");
  EXPECT_EQ(config.entryName(0), u"Desktop");
  // F6 is code 0x75, one above the F5 stored before.
  EXPECT_EQ(merged.Profile(u"2")->button(6).step(0).code, 0x75);
  EXPECT_EQ(merged.Profile(u"1"), snapshot.Profile(u"1"));

  // A profile the store does not have yet is added under a free record.
  SettingsSnapshot added = Read("[[profile]]\nname = \"Work\"\n", TextImport::Merge, snapshot);
  EXPECT_EQ(added.Configuration()->profileCount(), 3u);
  // "1" and "2" are taken, so the new profile gets "3".
  EXPECT_EQ(added.Configuration()->entryValueName(2), u"3");
  EXPECT_TRUE(added.Profile(u"3"));

  // The whole settings replace every profile; records no longer used go.
  SettingsSnapshot replaced = Read("[[profile]]\nname = \"Only\"\n", TextImport::Replace, snapshot);
  EXPECT_EQ(replaced.Configuration()->profileCount(), 1u);
  // The new profile is stored as "1" and nothing refers to "2" any longer, so that value must be
  // gone; left behind, it would be a record without an entry.
  EXPECT_FALSE(replaced.Find(u"2"));
  // Game was current at index 1. No profile has that name now, so the index falls back to 0, which
  // also keeps it inside a table of one.
  EXPECT_EQ(replaced.Dword(u"currentprofile"), 0u);
  EXPECT_EQ(replaced.Dword(u"Light"), 7u);  // left out of the file: kept
}

TEST(ProfileText, SetButtonFunctionTakesEveryFunctionInWords) {
  // `first` is the step expected at position 0; an empty one stands for functions that store no
  // steps. `described` differs from `words` where several spellings lead to one.
  struct Case {
    const char* words;
    size_t button;
    uint8_t function;
    s::MacroStep first;
    const char* described;
  };
  // The button matters to the description: the function Back reads "native" on button 6, whose own
  // function it is, but "click back" on button 0. Aliases settle on one spelling, so "esc" becomes
  // "Escape" and "dpi select" becomes "dpi cycle". Codes without a name still pass: "function 99",
  // "key 0x07" and "nop-203" come back as typed.
  const Case cases[] = {
      {"native", 6, s::Back, {}, "native"},
      {"click back", 0, s::Back, {}, "click back"},
      {"Key PageUp", 6, s::Key, {0x21, 0, 1}, "key PageUp"},
      {"key 0x07", 6, s::Key, {0x07, 0, 1}, "key 0x07"},
      {"key esc", 6, s::Key, {0x1B, 0, 1}, "key Escape"},
      {"dpi up", 6, s::DPI_Up, {}, "dpi up"},
      {"dpi select", 6, s::DPI_Select, {}, "dpi cycle"},
      {"wheel down", 6, s::Scroll_Down, {}, "wheel down"},
      {"profile up", 6, s::Profile_Up, {}, "profile up"},
      {"function 99", 6, 99, {}, "function 99"},
      {"lock", 6, s::Macro, {209, 0, 0}, "lock"},
      {"macro toggle +LeftAlt F4 -LeftAlt",
       6,
       s::Macro,
       {0xA4, 0, 1},
       "macro toggle +LeftAlt F4 -LeftAlt"},
      {"macro while-held nop-203 10ms", 6, s::Macro, {203, 0, 0}, "macro while-held nop-203 10ms"},
      // The two words of the text's `repeat` are taken on one line too.
      {"macro while held Space", 6, s::Macro, {0x20, 0, 1}, "macro while-held Space"},
      {"launch", 6, s::Launch, {}, "launch "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    // A fresh record for each row keeps steps from one row out of the next, which the rows
    // expecting an empty first step rely on.
    s::ProfileRecord record;
    std::string error;
    ASSERT_TRUE(SetButtonFunction(record, c.button, c.words, &error)) << error;
    EXPECT_EQ(record.button(c.button).function(), c.function);
    EXPECT_EQ(record.button(c.button).step(0), c.first);
    EXPECT_EQ(DescribeButtonFunction(record, c.button), c.described);
  }
}

TEST(ProfileText, BadFunctionsAreRefusedWithTheReason) {
  struct Case {
    const char* words;
    const char* message;
  };
  // These messages are shown to the user and compared in full. New function words, repeat modes or
  // key examples therefore need the matching row changed here, and the file tests below repeat
  // several of the same texts after a position.
  const Case cases[] = {
      {"", "the function is empty (for example native, key A, macro, dpi up)"},
      {"key", "key needs a key name, for example 'key A' or 'key F5'"},
      {"key Hyper", "unknown key 'Hyper' (a key name such as A, F5, Ctrl, LeftAlt, PageUp)"},
      {"key A B", "unexpected 'B' after 'key A'"},
      {"dpi up now", "unexpected 'now' after 'dpi up'"},
      {"function 256", "function needs a code 0..255"},
      {"macro sometimes A", "unknown repeat 'sometimes' (once, count N, while-held, toggle)"},
      {"macro count x A", "count needs a number of passes 0..65535, not 'x'"},
      {"macro once 70000ms", "a wait is 0ms..65535ms, not '70000ms'"},
      {"macro once +", "a step needs a key after '+'"},
      {"jump",
       "unknown function 'jump' (native, disabled, click left, key A, macro, launch "
       "PROGRAM, dpi up, dpi down, dpi cycle, sniper, wheel up, wheel down, profile up, "
       "profile down, profile cycle, a chord such as copy, function N)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    s::ProfileRecord record;
    // Kept to show that a refusal leaves the record as it was, even when the words begin well, as
    // in "key A B", where the key is valid and the rest is not.
    const s::ProfileRecord before = record;
    std::string error;
    EXPECT_FALSE(SetButtonFunction(record, 6, c.words, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(record, before);
  }
}

TEST(ProfileText, BadFilesStopWithFileLineAndColumnAndChangeNothing) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Positions count from 1 and point at the value at fault: in dpi = [1, 2, 3, 300] the 300 starts
  // at column 17. An unknown key is reported at the key itself, and something missing, such as a
  // profile's name or a button's do, at the header of its table.
  const Case cases[] = {
      {"mode = \"host\"\nosd = \n", "game.toml:2:7: "},  // the parser's own words follow
      {"mode = \"turbo\"\n", "game.toml:1:8: mode is \"host\" or \"on-board\", not \"turbo\""},
      {"colour = 1\n",
       "game.toml:1:1: unknown key 'colour' at the top (known: format, mode, osd, "
       "dpi-stage, lighting, polling-rate, current-profile, fallback-profile, profile, raw)"},
      {"format = 2\ndpi-stage = 5\n", "game.toml:2:13: dpi-stage is 5; it must be 1..4"},
      {"format = 2\ndpi-stage = 0\n", "game.toml:2:13: dpi-stage is 0; it must be 1..4"},
      {"dpi-stage = 4\n",
       "game.toml:1:13: dpi-stage is 4; it must be 0..3 (a file without format = 2 counts the "
       "stages from 0)"},
      {"format = 3\n",
       "game.toml:1:10: format is 1 or 2 (a newer file needs a newer version of this program)"},
      {"lighting = -1\n", "game.toml:1:12: lighting is -1; it must be 0..4294967295"},
      {"osd = \"yes\"\n", "game.toml:1:7: osd must be true or false"},
      {"lighting = \"glow #f00\"\n",
       "game.toml:1:12: the lighting is an effect (off, static, breathing, spectrum) and a colour "
       "(#rgb, #rrggbb or a name such as red), or \"code N\", not \"glow #f00\""},
      {"polling-rate = \"300 Hz\"\n",
       "game.toml:1:16: the report rate is 125, 250, 500 or 1000 Hz (or \"code N\" for a code by "
       "number), not \"300 Hz\""},
      {"current-profile = \"Nope\"\n[[profile]]\nname = \"A\"\n",
       "game.toml:1:19: no profile is called \"Nope\""},
      {"current-profile = 0\n[[profile]]\nname = \"A\"\n",
       "game.toml:1:19: current-profile counts from 1 (the first profile)"},
      {"current-profile = 3\n[[profile]]\nname = \"A\"\n",
       "game.toml:1:19: there is no profile 3; there is 1"},
      {"current-profile = 3\n[[profile]]\nname = \"A\"\n[[profile]]\nname = \"B\"\n",
       "game.toml:1:19: there is no profile 3; there are 2"},
      {"[[profile]]\napplication = \"x.exe\"\n", "game.toml:1:1: a profile needs a name"},
      {"[[profile]]\nname = \"A\"\ncolor = 2\n",
       "game.toml:3:1: unknown key 'color' in a profile (known: name, record, application, "
       "stay-in-profile, dpi, options, buttons, raw)"},
      {"[[profile]]\nname = \"A\"\ndpi = [1, 2, 3]\n",
       "game.toml:3:7: dpi needs four numbers, one per stage 1..4"},
      {"[[profile]]\nname = \"A\"\ndpi = [1, 2, 3, 300]\n",
       "game.toml:3:17: dpi is 300; it must be 0..255"},
      {"[[profile]]\nname = \"A\"\nrecord = \"config\"\n",
       "game.toml:3:10: the profile cannot be stored as \"config\""},
      {"[[profile]]\nname = \"A\"\n[[profile]]\nname = \"B\"\nrecord = \"1\"\n",
       "game.toml:3:1: this profile and profile \"A\" are both stored as \"1\"; give each its own "
       "record"},
      {"[[profile]]\nname = \"A\"\n[profile.buttons]\nthumb = \"native\"\n",
       "game.toml:4:1: unknown button 'thumb' (left, right, middle, dpi-up, dpi-down, forward, "
       "back, wheel-up, wheel-down)"},
      {"[[profile]]\nname = \"A\"\n[profile.buttons]\nback = \"key Hyper\"\n",
       "game.toml:4:8: button back: unknown key 'Hyper' (a key name such as A, F5, Ctrl, LeftAlt, "
       "PageUp)"},
      {"[[profile]]\nname = \"A\"\n[profile.buttons]\nback = 3\n",
       "game.toml:4:8: button back must be a function in words or a table with do = ..."},
      {"[[profile]]\nname = \"A\"\n[profile.buttons.back]\nsteps = [\"A\"]\n",
       "game.toml:3:1: button back needs do = \"FUNCTION\""},
      {"[[profile]]\nname = \"A\"\n[profile.buttons.back]\ndo = \"key A\"\nsteps = [\"A\"]\n",
       "game.toml:5:9: steps belong to a macro (do = \"macro\")"},
      {"[[profile]]\nname = \"A\"\n[profile.buttons.back]\ndo = \"macro\"\nsteps = [\"+A\", "
       "\"Shfit\"]\n",
       "game.toml:5:16: unknown key 'Shfit' (a key name such as A, F5, Ctrl, LeftAlt, PageUp, or "
       "a chord, a wait like 50ms)"},
      {"[[profile]]\nname = \"A\"\n[profile.buttons.back]\ndo = \"macro\"\nrepeat = \"twice\"\n",
       "game.toml:5:10: unknown repeat 'twice' (once, count N, while-held, toggle)"},
      {"[[profile]]\nname = \"A\"\n[profile.buttons.back]\ndo = \"macro\"\nend-delay = 70000\n",
       "game.toml:5:13: end-delay is 70000; it must be 0..65535"},
      {"[[profile]]\nname = \"A\"\nraw = [\"58470:0102030405\"]\n",
       "game.toml:3:8: the raw bytes at 58470 run past the record's 58472 bytes"},
      {"[[profile]]\nname = \"A\"\nraw = [\"12:abc\"]\n",
       "game.toml:3:8: a raw entry is \"OFFSET:HEX\" with an even number of hex digits"},
  };
  // Starting from filled settings makes a partial import visible; in an empty snapshot, a removed
  // or overwritten value would go unnoticed.
  const SettingsSnapshot start = Read(kGame);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SettingsSnapshot snapshot = start;
    std::string error;
    EXPECT_FALSE(ReadProfileText(c.text, "game.toml", TextImport::Replace, &snapshot, &error));
    EXPECT_THAT(error, ::testing::StartsWith(c.message));
    // The syntax error row gives just the position, 15 characters, because the rest comes from the
    // TOML parser. Every longer message is the project's own and must match to the last character.
    // A short message added to the table would be checked by its beginning alone.
    if (std::string_view(c.message).size() > 20) {
      EXPECT_EQ(error, c.message);
    }
    // Rows such as format = 2 with a bad dpi-stage, or a good profile with a bad button, fail
    // after valid lines, so the reader must not write to the caller's snapshot before the whole
    // text is accepted.
    EXPECT_EQ(snapshot.values(), start.values());
  }
}

TEST(ProfileText, LongMacrosAndNamesAreBoundedByTheirFields) {
  std::string steps;
  // A wait is one stored step, so 1361 of them are exactly one over the limit of 1360.
  for (int i = 0; i < 1361; ++i) steps += "\"1ms\", ";
  std::string text =
      "[[profile]]\nname = \"A\"\n[profile.buttons.back]\ndo = \"macro\"\nsteps = [" + steps +
      "]\n";
  SettingsSnapshot snapshot;
  std::string error;
  EXPECT_FALSE(ReadProfileText(text, "f", TextImport::Replace, &snapshot, &error));
  EXPECT_EQ(error, "f:5:9: a macro has at most 1360 steps, this one 1361");
  // 1360 steps fill the list with no end mark.
  text.replace(text.find("\"1ms\", "), 7, "");
  // Removing the first entry, seven characters with its comma and space, leaves 1360 waits.
  SettingsSnapshot full = Read(text);
  EXPECT_EQ(full.Profile(u"1")->button(6).StepListLength(), 1360u);

  // A field holds 259 units and its terminating zero, in the text as in the records
  // and the edits: 260 is one too many.
  for (const char* key : {"name", "application"}) {
    SCOPED_TRACE(key);
    std::string text260 = "[[profile]]\nname = \"A\"\n";
    // The row for "name" starts without the preset name, since a TOML table may not hold the same
    // key twice and the parser would refuse it before the length is looked at. The row for
    // "application" needs that name, as a profile without one is refused.
    if (std::string(key) == "name") text260 = "[[profile]]\n";
    text260 += std::string(key) + " = \"" + std::string(260, 'n') + "\"\n";
    if (std::string(key) == "name") text260 += "";
    EXPECT_FALSE(ReadProfileText(text260, "f", TextImport::Replace, &snapshot, &error));
    EXPECT_THAT(error, ::testing::EndsWith(" is 260 characters long; at most 259 fit"));
  }
  // 259 characters is the longest that must pass, tried for a name and a program path at once.
  // With the refusals at 260 on either side, this pins the limit exactly.
  SettingsSnapshot fits =
      Read("[[profile]]\nname = \"" + std::string(259, 'n') + "\"\n[profile.buttons]\nback = \"launch " +
           std::string(259, 'p') + "\"\n");
  EXPECT_EQ(fits.Configuration()->entryName(0).size(), 259u);
  EXPECT_EQ(fits.Profile(u"1")->button(6).programPath().size(), 259u);
  EXPECT_FALSE(ReadProfileText("[[profile]]\nname = \"A\"\n[profile.buttons]\nback = \"launch " +
                                   std::string(260, 'p') + "\"\n",
                               "f", TextImport::Replace, &snapshot, &error));
  EXPECT_THAT(error, ::testing::HasSubstr("the program's path is longer than 259 characters"));
}

// A key written alone is two of the record's steps: the limit is said in the steps the
// text has, and what they make.
TEST(ProfileText, AMacroTooLongIsSaidInTheStepsAsWritten) {
  std::string keys;
  // Each "A" is a press and a release, so 681 keys make 1362 steps, the smallest such macro over
  // 1360; 680 would fit exactly.
  for (int i = 0; i < 681; ++i) keys += " A";
  SettingsSnapshot snapshot;
  std::string error;
  EXPECT_FALSE(ReadProfileText("[[profile]]\nname = \"A\"\n[profile.buttons]\nback = \"macro once" +
                                   keys + "\"\n",
                               "f", TextImport::Replace, &snapshot, &error));
  EXPECT_EQ(error,
            "f:4:8: button back: a macro holds at most 1360 presses, releases and waits; its 681 "
            "steps make 1362 (a key written alone, such as \"A\", is a press and a release)");
  // The same macro as a table. Here the error points at the steps list, and the "button back:"
  // that leads the one-line form's message is absent.
  std::string list;
  for (int i = 0; i < 681; ++i) list += "\"A\", ";
  EXPECT_FALSE(ReadProfileText("[[profile]]\nname = \"A\"\n[profile.buttons.back]\ndo = \"macro\"\nsteps = [" +
                                   list + "]\n",
                               "f", TextImport::Replace, &snapshot, &error));
  EXPECT_EQ(error,
            "f:5:9: a macro holds at most 1360 presses, releases and waits; its 681 steps make "
            "1362 (a key written alone, such as \"A\", is a press and a release)");
}

// Texts of 260 units with no terminator (as another program may have stored them) come
// back whole through the text: 259 in the words, the last one in the raw bytes.
TEST(ProfileText, StoredTextsOfAFullFieldComeBackByteForByte) {
  SettingsSnapshot stored;
  // Gives the empty snapshot a configuration and a profile stored as "1"; both are dereferenced
  // right after.
  EnsureSettings(stored);
  s::ConfigurationRecord config = *stored.Configuration();
  s::ProfileRecord record = *stored.Profile(u"1");
  // Byte offsets of the first entry's fields: the start of the profile table plus the place of the
  // field within an entry. The loop then writes 2 bytes per unit and leaves no room for a zero.
  const size_t nameAt = s::ConfigurationRecord::kProfiles + s::ProfileEntry::kName;
  const size_t appAt = s::ConfigurationRecord::kProfiles + s::ProfileEntry::kApplication;
  for (size_t i = 0; i < s::kStringUnits; ++i) {
    bytes::PutU16LE(config.bytes(), nameAt + 2 * i, u'n');
    bytes::PutU16LE(config.bytes(), appAt + 2 * i, u'a');
  }
  // The program path filled in below is used by a Launch function, so it must travel in the words
  // as far as they can carry it.
  record.button(6).setFunction(s::Launch);
  // The profile is serialised first and changed as bytes, then stored under "1" directly. Button 6
  // starts at six times the button size, and both its path and its function name are filled to the
  // last unit.
  std::vector<uint8_t> data(s::ProfileRecord::kSize);
  record.WriteTo(data);
  for (size_t i = 0; i < s::kStringUnits; ++i) {
    const size_t at = 6 * s::ButtonRecord::kSize;
    bytes::PutU16LE(data, at + s::ButtonRecord::kProgramPath + 2 * i, u'p');
    bytes::PutU16LE(data, at + s::ButtonRecord::kFunctionName + 2 * i, u'l');
  }
  stored.SetConfiguration(config);
  stored.Set(u"1", REG_BINARY, data);
  // Checks the setup itself: a length of 260 shows that reading stopped at the end of the field
  // and not at a zero. With 259 the rest would test an ordinary string.
  ASSERT_EQ(stored.Configuration()->entryName(0).size(), 260u);
  const std::string text = WriteProfileText(stored);
  SettingsSnapshot target;
  std::string error;
  ASSERT_TRUE(ReadProfileText(text, "full.toml", TextImport::Replace, &target, &error))
      << error << "\n" << text.substr(0, 3000);
  // The target began empty, so every byte of both values came from the text or from the reader's
  // defaults.
  EXPECT_EQ(target.Find(u"config")->data, stored.Find(u"config")->data);
  EXPECT_EQ(target.Find(u"1")->data, stored.Find(u"1")->data);
}

// One rule for names wherever they come from: not empty, each its own ignoring
// letter case, as add and rename want them.
TEST(ProfileText, ProfileNamesFollowTheRuleOfTheEdits) {
  const SettingsSnapshot start = Read(kGame);
  struct Case {
    TextImport mode;
    const char* text;
    const char* message;
  };
  // The position is the header of the second profile and the message quotes the first one's
  // spelling. The last row shows that merging does not relax the rule: Film and FILM clash within
  // the text itself, although FILM has no record and could otherwise be taken for an update of
  // Film.
  const Case cases[] = {
      {TextImport::Replace, "[[profile]]\nname = \"game\"\n[[profile]]\nname = \"Game\"\n",
       "f:3:1: there is already a profile called \"game\""},
      {TextImport::Replace, "[[profile]]\nname = \"\"\n", "f:1:1: a profile needs a name"},
      {TextImport::Merge, "[[profile]]\nname = \"\"\n", "f:1:1: a profile needs a name"},
      {TextImport::Merge, "[[profile]]\nname = \"Film\"\nrecord = \"9\"\n[[profile]]\nname = \"FILM\"\n",
       "f:4:1: there is already a profile called \"Film\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SettingsSnapshot snapshot = start;
    std::string error;
    EXPECT_FALSE(ReadProfileText(c.text, "f", c.mode, &snapshot, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(snapshot.values(), start.values());
  }
  // Merging, a name that differs in letter case only is the same profile.
  SettingsSnapshot merged =
      Read("[[profile]]\nname = \"GAME\"\n[profile.buttons]\nback = \"key F9\"\n",
           TextImport::Merge, start);
  // Still two profiles: GAME was matched with Game and not added. The size must hold before the
  // next lines use index 1.
  ASSERT_EQ(ListProfiles(merged).size(), 2u);
  // The entry takes over the spelling of the file, while its record stays where it was and
  // receives the new button.
  EXPECT_EQ(ListProfiles(merged)[1].name, "GAME");
  EXPECT_EQ(DescribeButtonFunction(*merged.Profile(ListProfiles(merged)[1].valueName), 6),
            "key F9");
}

// A file that gives the profiles in another order keeps the current profile by its
// name; without a profile of that name the first one is current.
TEST(ProfileText, AReplacingImportKeepsTheCurrentProfileByName) {
  const SettingsSnapshot start = Read(kGame);  // Desktop, Game (current)
  ASSERT_EQ(CurrentProfile(start), 1u);
  SettingsSnapshot reordered =
      Read("[[profile]]\nname = \"Game\"\n[[profile]]\nname = \"Desktop\"\n", TextImport::Replace,
           start);
  // Game moved from index 1 to 0, and the current index follows it. Keeping the old number would
  // silently switch to Desktop.
  EXPECT_EQ(CurrentProfile(reordered), 0u);
  SettingsSnapshot gone =
      Read("[[profile]]\nname = \"Office\"\n[[profile]]\nname = \"Desktop\"\n", TextImport::Replace,
           start);
  // Game is gone. Index 1 would still be valid, but it is now Desktop, which the user had not
  // chosen, so the first profile is taken.
  EXPECT_EQ(CurrentProfile(gone), 0u);
  SettingsSnapshot given = Read(
      "current-profile = 2\n[[profile]]\nname = \"Game\"\n[[profile]]\nname = \"Desktop\"\n",
      TextImport::Replace, start);
  // A current-profile line in the file beats the name kept from before: 2 counts from 1 and means
  // index 1, Desktop, although Game is present at index 0. The count from 1 holds here without a
  // format line.
  EXPECT_EQ(CurrentProfile(given), 1u);
  // A stored number that named no profile before and would name none after: the first.
  SettingsSnapshot beyond = start;
  // The old table has indexes 0 and 1, the new one 0 to 2, so 3 is outside both and there is no
  // name to carry over.
  beyond.SetDword(u"currentprofile", 3);
  SettingsSnapshot three =
      Read("[[profile]]\nname = \"A\"\n[[profile]]\nname = \"B\"\n[[profile]]\nname = \"C\"\n",
           TextImport::Replace, beyond);
  EXPECT_EQ(CurrentProfile(three), 0u);
}

// The table holds 100 profiles; the text's 101st is refused at its place.
TEST(ProfileText, AHundredProfilesFit) {
  auto text = [](size_t profiles) {
    std::string t;
    for (size_t i = 1; i <= profiles; ++i)
      t += "[[profile]]\nname = \"P" + std::to_string(i) + "\"\n";
    return t;
  };
  SettingsSnapshot snapshot;
  std::string error;
  EXPECT_TRUE(ReadProfileText(text(100), "p.toml", TextImport::Replace, &snapshot, &error))
      << error;
  EXPECT_EQ(ListProfiles(snapshot).size(), 100u);
  EXPECT_FALSE(ReadProfileText(text(101), "p.toml", TextImport::Replace, &snapshot, &error));
  EXPECT_EQ(error, "p.toml:201:1: at most 100 profiles fit");
}

TEST(ProfileText, DpiOfALevelAndBack) {
  // Most levels here are the number times 800, as 6 gives 4800 and 255 gives 204000. Level 4
  // departs from that with 4000, the same as level 5.
  const std::pair<unsigned, unsigned> levels[] = {{0, 0},    {1, 800},  {2, 1600}, {3, 3200},
                                                  {4, 4000}, {5, 4000}, {6, 4800}, {255, 204000}};
  for (auto [level, dpi] : levels) EXPECT_EQ(DpiOfLevel(level), dpi) << level;
  // Two levels give 4000, and the way back picks the lower, 4. A DPI value of a record with level
  // 5 therefore does not lead back to its level.
  EXPECT_EQ(LevelOfDpi(4000), 4u);
  EXPECT_EQ(LevelOfDpi(3200), 3u);
  EXPECT_EQ(LevelOfDpi(4800), 6u);
  EXPECT_EQ(LevelOfDpi(800), 1u);
  // 2400 would be 3 * 800, but level 3 is 3200; 1000 is no multiple of 800; 204800 would need
  // level 256, which does not fit in a byte. Each is refused and not rounded to a neighbour.
  for (unsigned dpi : {2400u, 1000u, 204800u}) EXPECT_FALSE(LevelOfDpi(dpi)) << dpi;
}

TEST(KeyNames, NamesUsersKnowMapToTheKeysOfTheTable) {
  struct Case {
    const char* name;
    uint8_t code;
  };
  // Letter case does not matter, short forms such as "pgdn" are taken, and any code that is a key
  // may be given in hex.
  const Case cases[] = {{"A", 0x41},    {"z", 0x5A},        {"7", 0x37},         {"F5", 0x74},
                        {"f24", 0x87},  {"Ctrl", 0x11},     {"LeftAlt", 0xA4},   {"PageUp", 0x21},
                        {"pgdn", 0x22}, {"Enter", 0x0D},    {"RightCtrl", 0xA3}, {"Win", 0x5B},
                        {"0x2c", 0x2C}, {"NumpadAdd", 0x6B}};
  for (const Case& c : cases) {
    EXPECT_EQ(KeyCodeByName(c.name), c.code) << c.name;
  }
  // The hex rows mark the edges: 0 is no key, 0xFF is the 255 that macros use for a wait, and 0xC1
  // is 193, the first of the codes set aside for chords.
  for (const char* bad : {"", "F0", "F25", "0x00", "0xFF", "0xC1", "Hyper", "AA"}) {
    EXPECT_FALSE(KeyCodeByName(bad)) << bad;
  }
  for (unsigned code = 1; code < 255; ++code) {
    // Codes 193 to 212 belong to chords and have no key name to read back. Every other code from 1
    // to 254 must return from its name, including those without a word.
    if (code >= 193 && code <= 212) continue;
    EXPECT_EQ(KeyCodeByName(KeyName(static_cast<uint8_t>(code))), code) << code;
  }
  EXPECT_TRUE(MouseKnowsKey(0x24));
  EXPECT_TRUE(MouseKnowsKey(0xA3));
  // Having a name is not the same as being known to the mouse: 0x07 can be written as a key in the
  // text, but this check says no.
  EXPECT_FALSE(MouseKnowsKey(0x07));
  EXPECT_EQ(ChordCodeByName("Select-All"), 196);
  EXPECT_EQ(ChordName(208), "close-window");
  // 201 lies within the chord range but has no name. An empty string reports that, so callers need
  // to test for it before writing the name.
  EXPECT_EQ(ChordName(201), "");
}

// ---- round trip over random settings ----

std::u16string RandomText(std::mt19937& rng, size_t maxUnits) {
  // Holds characters that are awkward in TOML strings (quote, backslash, tab) and others that take
  // two, three and four bytes in UTF-8. The last one is a surrogate pair, two units of the array.
  static const char16_t kUnits[] = u"abcXYZ 019_-.\"\\\t\u00e9\u4e2d\U0001F600";
  // The count drops the terminating zero, which would otherwise be drawn and cut a text short.
  const size_t pool = sizeof kUnits / sizeof kUnits[0] - 1;
  std::u16string out;
  const size_t n = std::uniform_int_distribution<size_t>(0, maxUnits)(rng);
  while (out.size() < n) {
    char16_t c = kUnits[rng() % pool];
    // Either half of the pair may be drawn. The first half appends both, the second is skipped and
    // drawn again, so no half stands alone. The length may pass n by one, but the check against
    // maxUnits keeps it within the field.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (out.size() + 2 > maxUnits) break;
      out += u"\U0001F600";
    } else if (c < 0xD800 || c > 0xDFFF) {
      out += c;
    }
  }
  return out;
}

// Overwrites random bytes, possibly the same one twice. The span must not be empty, since its size
// is the divisor.
void Scramble(std::mt19937& rng, std::span<uint8_t> bytes, int flips) {
  for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
}

s::ProfileRecord RandomProfile(std::mt19937& rng) {
  s::ProfileRecord record;
  std::vector<uint8_t> bytes(s::ProfileRecord::kSize);
  // One record in ten is pure noise, which holds codes, lengths and text units that the setters
  // would hardly produce. The rest start from sensible functions and are then bent.
  if (rng() % 10 == 0) {
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    record.ReadFrom(bytes);
    return record;
  }
  static const uint8_t kFunctions[] = {0,  1,  2,  3,  4,  5,  16, 32, 33, 48,
                                       49, 50, 56, 57, 64, 65, 66, 80, 99};
  static const char* kWords[] = {"native",
                                 "key A",
                                 "key F5",
                                 "copy",
                                 "launch /bin/x",
                                 "dpi up",
                                 "macro count 2 +Ctrl C -Ctrl 20ms",
                                 "macro toggle Space"};
  for (size_t i = 0; i < s::kButtonCount; ++i) {
    std::string error;
    SetButtonFunction(record, i, kWords[rng() % std::size(kWords)], &error);
    s::ButtonRecord& b = record.button(i);
    // Changes the function code and leaves the steps, name and path that the words stored. This
    // gives mixed records, such as macro steps under a DPI function, which the text must also
    // carry.
    if (rng() % 3 == 0) b.setFunction(kFunctions[rng() % std::size(kFunctions)]);
    // Up to 260 units, so that the longest texts fill the field without a terminating zero.
    if (rng() % 3 == 0) b.setFunctionName(RandomText(rng, 260));
    // Six values for four repeat modes in words, so some have no name and must survive anyway.
    if (rng() % 4 == 0) b.setRepeatMode(static_cast<uint8_t>(rng() % 6));
    if (rng() % 4 == 0) b.setRepeatCount(static_cast<uint16_t>(rng()));
    if (rng() % 4 == 0) b.setEndDelay(static_cast<uint16_t>(rng()));
    if (rng() % 3 == 0) {
      const size_t n = rng() % 40;
      for (size_t k = 0; k < n; ++k) {
        // The code runs from 1 to 255 and is never 0. The last member is mostly 0 or 1, like real
        // presses and releases, and one time in four an arbitrary number, which no release or
        // press would have.
        b.setStep(k, s::MacroStep{static_cast<uint8_t>(rng() % 255 + 1),
                                  static_cast<uint8_t>(rng() % 8 == 0 ? rng() : 0),
                                  static_cast<uint16_t>(rng() % 4 == 0 ? rng() : rng() % 2)});
      }
    }
  }
  for (size_t i = 0; i < 4; ++i) {
    record.setDpiLevel(i, static_cast<uint8_t>(rng()));
    if (rng() % 4 == 0) record.setProfileOption(i, static_cast<uint8_t>(rng()));
  }
  record.WriteTo(bytes);
  // Up to 29 bytes are overwritten after the setters have run, reaching places between and behind
  // the fields that they do not touch.
  if (rng() % 3 == 0) Scramble(rng, bytes, static_cast<int>(rng() % 30));
  record.ReadFrom(bytes);
  return record;
}

TEST(ProfileTextRoundTrip, ExportThenImportGivesTheSameRecordsByteForByte) {
  // The fixed seed repeats the same settings in each run of a build, so the iteration number in
  // the trace is enough to find a failing case again.
  std::mt19937 rng(20261215);
  for (int iteration = 0; iteration < 300; ++iteration) {
    SCOPED_TRACE(iteration);
    SettingsSnapshot stored;
    s::ConfigurationRecord config;
    // 0 to 4 profiles; an empty table has to come back as well.
    const uint32_t count = static_cast<uint32_t>(rng() % 5);
    config.setOnboardMode(rng() % 3 == 0 ? static_cast<uint32_t>(rng()) : rng() % 2);
    config.setOsdEnabled(rng() % 3 == 0 ? static_cast<uint32_t>(rng()) : rng() % 2);
    config.setProfileCount(count);
    for (uint32_t i = 0; i < count; ++i) {
      // Half the value names are the numbers an import would choose, the others have to be carried
      // by the text. The index after "p" keeps them apart whatever the random part is.
      const std::u16string valueName =
          rng() % 2 ? text::FromUtf8(std::to_string(i + 1))
                    : u"p" + text::FromUtf8(std::to_string(i)) + u"-" + RandomText(rng, 20);
      // Names as every import takes them: not empty, each its own ignoring letter case.
      s::ProfileEntry entry{text::FromUtf8(std::to_string(i)) + u"|" + RandomText(rng, 258),
                            valueName, RandomText(rng, 40),
                            static_cast<uint32_t>(rng() % 3 == 0 ? rng() : rng() % 2)};
      config.setEntry(i, entry);
      stored.SetProfile(config.entryValueName(i), RandomProfile(rng));
    }
    // Leaves the first 12 bytes and 1564 for each profile in use alone, and puts noise in what
    // follows. With two profiles it starts at byte 3140. Bytes of unused entries have to come back
    // too.
    if (rng() % 3 == 0) Scramble(rng, config.bytes().subspan(12 + 1564 * count), 20);
    if (rng() % 5 == 0) Scramble(rng, config.bytes(), 5);
    stored.SetConfiguration(config);
    if (rng() % 2)
      stored.SetDword(u"DPIStage", rng() % 5 == 0 ? static_cast<uint32_t>(rng()) : rng() % 4);
    // Lighting and report rate in words and as codes the words do not name.
    if (rng() % 2) stored.SetDword(u"Light", static_cast<uint32_t>(rng() % 2 ? rng() % 0x10000 : rng()));
    // Half the time one of the named codes 1, 2, 4 or 8, otherwise any 32-bit number.
    if (rng() % 2)
      stored.SetDword(u"pollingrate", rng() % 2 ? 1u << (rng() % 4) : static_cast<uint32_t>(rng()));
    // The range includes `count` itself, an index just past the last profile, and now and then any
    // number at all.
    if (rng() % 2)
      stored.SetDword(u"currentprofile",
                      rng() % 5 == 0 ? static_cast<uint32_t>(rng()) : rng() % (count + 1));

    const std::string text = WriteProfileText(stored);
    // Import into a store that holds only the small values: the records come from the text.
    SettingsSnapshot target;
    // (The lighting and the report rate come from the text too.)
    for (const auto& v : stored.values()) {
      // Leaves the stage and the current profile. Random ones may lie outside what the text can
      // say, as dpi-stage takes just 1..4, so they are put in the target beforehand and the import
      // has to keep them.
      if (v.type == REG_DWORD && v.name != u"Light" && v.name != u"pollingrate")
        target.Set(v.name, v.type, v.data);
    }
    std::string error;
    ASSERT_TRUE(ReadProfileText(text, "random.toml", TextImport::Replace, &target, &error))
        << error << "\n"
        << text.substr(0, 4000);
    // Records with duplicate value names cannot all come back; the config still must.
    ASSERT_EQ(target.Find(u"config")->data, stored.Find(u"config")->data) << text.substr(0, 4000);
    for (const auto& v : stored.values()) {
      const StoredValue* back = target.Find(v.name);
      ASSERT_TRUE(back) << text::ToUtf8(v.name);
      EXPECT_EQ(back->type, v.type) << text::ToUtf8(v.name);
      ASSERT_EQ(back->data, v.data) << text::ToUtf8(v.name) << "\n" << text.substr(0, 6000);
    }
    // The loop above finds values that are missing or changed; the count finds extra ones, such as
    // a default that the import added for a setting that was not stored.
    EXPECT_EQ(target.values().size(), stored.values().size());
  }
}

// A file whose size says less than it holds (one of the kernel's, or one that grows
// while it is read) is refused, not taken as what the size said.
TEST(ProfileText, AFileThatChangesWhileItIsReadIsRefused) {
#ifndef __linux__
  GTEST_SKIP() << "reads one of the Linux kernel's files";
#else
  SettingsSnapshot snapshot;
  std::string error;
  EXPECT_FALSE(ReadProfileTextFile("/proc/self/status", TextImport::Replace, &snapshot, &error));
  EXPECT_EQ(error, "/proc/self/status: cannot read it (it changed while it was read)");
#endif
}

}  // namespace
}  // namespace q63::profiles
