/*
 * Converts mouse settings between the binary records of a SettingsSnapshot and a TOML text that
 * people can edit. When writing, each record is put into words, those words are turned back into
 * the record they imply, and the bytes that still differ are added as "raw" patches. When reading,
 * TOML nodes become ButtonSpec and ProfileSpec values, which BuildButton and BuildProfile turn
 * into records before the raw patches are laid over them. Both directions share ParseFunction,
 * ParseStep, ParseRepeat and the same defaults, so a change to one of these changes what existing
 * texts mean. Reading works on a copy of the snapshot and replaces the caller's only after every
 * check has passed.
 */
#include "profiles/profile_text.h"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "device/translation.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "profiles/device_values.h"
#include "profiles/input_file.h"
#include "profiles/key_names.h"
#include "settings/registry_values.h"

namespace q63::profiles {

namespace s = q63::settings;
using s::ButtonRecord;
using s::ConfigurationRecord;
using s::MacroStep;
using s::ProfileEntry;
using s::ProfileRecord;

namespace {

// ---------------------------------------------------------------- words

// What the configuration program names each function (the shipped string file's
// English texts); a button set from words gets its function's name.
std::u16string_view DefaultLabel(uint8_t function) {
  switch (function) {
    case s::No_Function:
      return u"Disabled";
    case s::Left:
      return u"Left Click";
    case s::Right:
      return u"Right Click";
    case s::Middle:
      return u"Middle Click";
    case s::Back:
      return u"Back";
    case s::Forward:
      return u"Forward";
    case s::DPI_Select:
      return u"DPI Cycle";
    case s::DPI_Up:
      return u"DPI Up";
    case s::DPI_Down:
      return u"DPI Down";
    case s::Scroll_Up:
      return u"Scroll Up";
    case s::Scroll_Down:
      return u"Scroll Down";
    case s::Profile_Select:
      return u"Profile Cycle";
    case s::Profile_Up:
      return u"Next Profile";
    case s::Profile_Down:
      return u"Previous Profile";
    case s::Sniper:
      return u"Sniper";
    // Key, Macro, Launch and codes not listed above get an empty name, so WriteButton adds a name
    // line for them as soon as the record holds a name.
    default:
      return u"";
  }
}

// Searched in both directions: ParseFunction looks for the words, FunctionWords for the code and
// takes the first hit. Moving the entries of one code therefore changes what gets written.
struct SimpleFunction {
  // Must be lower case with one blank between words, because ParseFunction compares it with
  // lowered words that it has joined by a single blank.
  const char* words;
  uint8_t function;
};
// Written as the first entry of a code; the others are accepted too.
constexpr SimpleFunction kSimpleFunctions[] = {
    {"disabled", s::No_Function},
    {"none", s::No_Function},
    {"click left", s::Left},
    {"click right", s::Right},
    {"click middle", s::Middle},
    {"click back", s::Back},
    {"click forward", s::Forward},
    {"dpi cycle", s::DPI_Select},
    {"dpi select", s::DPI_Select},
    {"dpi up", s::DPI_Up},
    {"dpi down", s::DPI_Down},
    {"wheel up", s::Scroll_Up},
    {"wheel down", s::Scroll_Down},
    {"profile cycle", s::Profile_Select},
    {"profile select", s::Profile_Select},
    {"profile up", s::Profile_Up},
    {"profile down", s::Profile_Down},
    {"sniper", s::Sniper},
};

// WriteButton leaves end-delay out when the record holds this value and the reader fills it in
// again, so another number here would change the meaning of texts already written.
constexpr uint16_t kDefaultEndDelay = 50;
// Must stay equal to the initial value of ProfileSpec::options: WriteProfile omits the options
// line when the record matches this array, and the reader then falls back on the other one.
constexpr uint8_t kDefaultOptions[4] = {0, 2, 0, 0};

// Changes only the ASCII letters A to Z. The bytes of multi-byte UTF-8 characters pass through as
// they are.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits at blanks and tabs. A run of them counts as one separator and those at the ends are
// dropped, so no word is empty: "key  A " gives "key" and "A".
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value; clearing it makes it a known empty string
      // for the next word.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Reads a decimal number that must fill the whole text. On failure *out keeps its value, which
// ParseRepeat and its callers rely on for the default count.
template <typename T>
bool Number(std::string_view text, T max, T* out) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so the end is compared too: "12x" is
  // refused. An empty text, a sign, and a number too large for 64 bits are refused as well.
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  *out = static_cast<T>(v);
  return true;
}

// A button as the words and fields of the text give it, before it becomes a record.
struct ButtonSpec {
  uint8_t function = 0;
  // In a step the last member is 1 for a press, 0 for a release or a chord, and the milliseconds
  // for a wait.
  std::vector<MacroStep> steps;
  std::u16string program;
  std::u16string label;
  uint8_t repeatMode = s::Once;
  // BuildButton stores the count in every mode, but ParseRepeat sets it only for "count N". Under
  // the other modes a text thus implies a count of 1.
  uint16_t repeatCount = 1;
  uint16_t endDelay = kDefaultEndDelay;
};

// One macro step in words; appends its steps. False with the reason.
bool ParseStep(std::string_view word, std::vector<MacroStep>* steps, std::string* error) {
  // The forms are tried in a fixed order: wait, chord, nop, then key. A lone "ms" has no number
  // and is left to the later forms, and the suffix is matched in lower case only.
  if (word.size() > 2 && word.ends_with("ms")) {
    uint16_t ms = 0;
    if (!Number<uint16_t>(word.substr(0, word.size() - 2), 65535, &ms)) {
      *error = "a wait is 0ms..65535ms, not '" + std::string(word) + "'";
      return false;
    }
    steps->push_back({device::kStepWait, 0, ms});
    return true;
  }
  // A chord is a single step with value 0, not a press and release pair, so it takes one place in
  // the macro.
  if (auto chord = ChordCodeByName(word)) {
    steps->push_back({*chord, 0, 0});
    return true;
  }
  const std::string lower = Lower(word);
  // The written form of a no-operation code, as DescribeSteps produces it. A number that is out of
  // range or not such a code falls through to the key lookup, which then reports the word as
  // unknown.
  if (lower.starts_with("nop-")) {
    uint8_t code = 0;
    if (Number<uint8_t>(lower.substr(4), 255, &code) && device::IsNoOperation(code)) {
      steps->push_back({code, 0, 0});
      return true;
    }
  }
  // The sign picks half of a key stroke. A lone "+" or "-" leaves an empty name, for which the
  // message below asks for a key.
  const bool press = word.starts_with('+'), release = word.starts_with('-');
  const std::string_view name = (press || release) ? word.substr(1) : word;
  auto key = KeyCodeByName(name);
  if (!key) {
    *error = name.empty() ? "a step needs a key after '" + std::string(word) + "'"
                          : "unknown key '" + std::string(name) +
                                "' (a key name such as A, F5, Ctrl, LeftAlt, PageUp, or a "
                                "chord, a wait like 50ms)";
    return false;
  }
  // The press goes in before the release. "A" appends (A, 1) and (A, 0), "+A" only the first and
  // "-A" only the second.
  if (!release) steps->push_back({*key, 0, 1});
  if (!press) steps->push_back({*key, 0, 0});
  return true;
}

// `written` is the number of steps as the text writes them: a key alone ("A") is two
// of the record's steps, its press and its release, and the message says so.
bool CheckStepCount(const std::vector<MacroStep>& steps, size_t written, std::string* error) {
  if (steps.size() <= s::kStepCount) return true;
  // Equal counts mean that each word made one step, so a single number explains the fault.
  // Otherwise both are given: 60 keys written alone, for example, make 120 steps.
  if (written == steps.size()) {
    *error = "a macro has at most " + std::to_string(s::kStepCount) + " steps, this one " +
             std::to_string(steps.size());
  } else {
    *error = "a macro holds at most " + std::to_string(s::kStepCount) +
             " presses, releases and waits; its " + std::to_string(written) + " steps make " +
             std::to_string(steps.size()) +
             " (a key written alone, such as \"A\", is a press and a release)";
  }
  return false;
}

// The longest text a record's field holds: its 260 units less the terminating zero.
constexpr size_t kTextUnits = s::kStringUnits - 1;

// A stored text as the profile text can give it back: at most kTextUnits units (a unit
// past them, where a record has no terminator, is left to the raw bytes).
std::u16string Fitted(std::u16string_view text) {
  return std::u16string(text.substr(0, std::min(text.size(), kTextUnits)));
}

// "once", "count N", "while held", "while-held", "toggle", or the mode's number.
bool ParseRepeat(std::string_view text, ButtonSpec* parsed, std::string* error) {
  // Lowering and splitting first makes letter case and extra blanks irrelevant. A mode given as a
  // TOML integer does not come here: TextReader::Button stores it directly.
  std::vector<std::string> w = Words(Lower(text));
  if (w.size() == 1 && w[0] == "once") {
    parsed->repeatMode = s::Once;
  } else if (w.size() == 1 && w[0] == "toggle") {
    parsed->repeatMode = s::Toggle;
  } else if ((w.size() == 1 && w[0] == "while-held") ||
             (w.size() == 2 && w[0] == "while" && w[1] == "held")) {
    parsed->repeatMode = s::WhileHeld;
  } else if (w.size() == 2 && w[0] == "count") {
    // The mode is set only after the number was read, so a bad count leaves both mode and count as
    // they were. Zero passes are accepted.
    if (!Number<uint16_t>(w[1], 65535, &parsed->repeatCount)) {
      *error = "count needs a number of passes 0..65535, not '" + w[1] + "'";
      return false;
    }
    parsed->repeatMode = s::Count;
  } else {
    *error = "unknown repeat '" + std::string(text) + "' (once, count N, while-held, toggle)";
    return false;
  }
  return true;
}

// A function in words into `parsed` (which holds the defaults).
bool ParseFunction(std::string_view text, size_t button, ButtonSpec* parsed, std::string* error) {
  // The first word decides the branch. The fixed words are tried first, then key, launch,
  // function, chords and macro, so a chord cannot take over any of the words tested before it.
  std::vector<std::string> w = Words(text);
  if (w.empty()) {
    *error = "the function is empty (for example native, key A, macro, dpi up)";
    return false;
  }
  const std::string verb = Lower(w[0]);
  // Ends the branches that take a fixed number of words. `used` is how many the function consumed,
  // and one more is an error: "click left twice" reports 'twice' after 'click left'. On success it
  // sets the function and its default label.
  auto done = [&](uint8_t function, size_t used) {
    if (w.size() > used) {
      std::string head;
      for (size_t i = 0; i < used; ++i) head += (i ? " " : "") + w[i];
      *error = "unexpected '" + w[used] + "' after '" + head + "'";
      return false;
    }
    parsed->function = function;
    parsed->label = std::u16string(DefaultLabel(function));
    return true;
  };
  // Depends on the button, so the same word gives different codes. The index must be below
  // kButtonCount, which the loops, ButtonByName and the check in SetButtonFunction see to.
  if (verb == "native") return done(s::nativeFunction[button], 1);
  // Two words are tried before one. With "disabled now" the pair matches nothing, the single word
  // "disabled" does, and done() then complains about 'now'.
  if (w.size() >= 2) {
    const std::string two = verb + " " + Lower(w[1]);
    for (const auto& f : kSimpleFunctions) {
      if (two == f.words) return done(f.function, 2);
    }
  }
  for (const auto& f : kSimpleFunctions) {
    if (verb == f.words) return done(f.function, 1);
  }
  if (verb == "key") {
    if (w.size() < 2) {
      *error = "key needs a key name, for example 'key A' or 'key F5'";
      return false;
    }
    auto key = KeyCodeByName(w[1]);
    if (!key) {
      *error = "unknown key '" + w[1] + "' (a key name such as A, F5, Ctrl, LeftAlt, PageUp)";
      return false;
    }
    // done() runs before the step is stored, so extra words such as "key A B" are refused and no
    // step is left behind.
    if (!done(s::Key, 2)) return false;
    // A key function holds one press step and no release. FunctionWords reads the key back from
    // step 0.
    parsed->steps = {MacroStep{*key, 0, 1}};
    return true;
  }
  if (verb == "launch") {
    // Everything after the word and one blank is the program, blanks included.
    size_t at = text.find_first_of(" \t", text.find_first_not_of(" \t"));
    // done() is not used here because a path may contain blanks and any number of words belongs to
    // it.
    parsed->function = s::Launch;
    parsed->label = std::u16string(DefaultLabel(s::Launch));
    // Cuts one blank after the verb and keeps the rest as it stands, so a second blank becomes
    // part of the path. A bare "launch" is accepted with an empty program.
    parsed->program = text::FromUtf8(at == std::string_view::npos ? "" : text.substr(at + 1));
    // Measured after the conversion, in UTF-16 units, since that is what the record's field
    // counts.
    if (parsed->program.size() > kTextUnits) {
      *error = "the program's path is longer than " + std::to_string(kTextUnits) + " characters";
      return false;
    }
    return true;
  }
  // The way to give a code that has no words. It sets no steps and no program; a listed code still
  // gets its usual label.
  if (verb == "function") {
    uint8_t code = 0;
    if (w.size() < 2 || !Number<uint8_t>(w[1], 255, &code)) {
      *error = "function needs a code 0..255";
      return false;
    }
    return done(code, 2);
  }
  // "copy" alone, for example, becomes a macro with a single chord step that runs once.
  // WriteButton turns such a record back into the bare chord name.
  if (auto chord = ChordCodeByName(verb)) {
    if (!done(s::Macro, 1)) return false;
    parsed->steps = {MacroStep{*chord, 0, 0}};
    return true;
  }
  if (verb == "macro") {
    parsed->function = s::Macro;
    parsed->label.clear();
    // The bare word is what the table form uses in `do`; mode and steps then come from the keys
    // beside it.
    if (w.size() == 1) return true;
    size_t at = 1;
    const std::string mode = Lower(w[1]);
    // Once anything follows "macro", the next word must be a mode: "macro once A" is read, "macro
    // A" fails with an unknown repeat. `at` ends up at the first step, so "macro count 3 +A -A"
    // uses "count 3" and starts the steps at word 3.
    std::string repeat = mode;
    if ((mode == "count" && w.size() > 2) ||
        (mode == "while" && w.size() > 2 && Lower(w[2]) == "held")) {
      repeat += " " + Lower(w[2]);
      at = 3;
    } else {
      at = 2;
    }
    if (!ParseRepeat(repeat, parsed, error)) return false;
    // Counts the words of the steps before they are expanded, for the message in CheckStepCount.
    const size_t written = w.size() - std::min(at, w.size());
    for (; at < w.size(); ++at) {
      if (!ParseStep(w[at], &parsed->steps, error)) return false;
    }
    return CheckStepCount(parsed->steps, written, error);
  }
  *error = "unknown function '" + std::string(text) +
           "' (native, disabled, click left, key A, macro, launch PROGRAM, dpi up, dpi down, "
           "dpi cycle, sniper, wheel up, wheel down, profile up, profile down, profile cycle, "
           "a chord such as copy, function N)";
  return false;
}

// Writes up to 260 units into a string field; the field's rest is zero.
void PutField(std::span<uint8_t> d, size_t o, std::u16string_view text) {
  // The whole field is written, not just the text, so nothing of a longer earlier text stays
  // behind. Unit i sits at byte o + 2 * i, low byte first. A text of up to kTextUnits units leaves
  // at least one terminating zero.
  for (size_t i = 0; i < s::kStringUnits; ++i) {
    bytes::PutU16LE(d, o + 2 * i, i < text.size() ? text[i] : 0);
  }
}

// Makes the record that a text stands for. The reader stores the result, and the writer compares
// it with the stored record to decide whether the short form is enough, so both must go through
// here.
ButtonRecord BuildButton(size_t button, const ButtonSpec& parsed) {
  ButtonRecord r;
  r.setButton(static_cast<uint8_t>(button));
  r.setFunction(parsed.function);
  for (size_t i = 0; i < parsed.steps.size() && i < s::kStepCount; ++i)
    r.setStep(i, parsed.steps[i]);
  PutField(r.bytes(), ButtonRecord::kFunctionName, parsed.label);
  PutField(r.bytes(), ButtonRecord::kProgramPath, parsed.program);
  r.setRepeatMode(parsed.repeatMode);
  r.setRepeatCount(parsed.repeatCount);
  r.setEndDelay(parsed.endDelay);
  // No key of the text sets these four values. A stored button that differs in them is still kept,
  // because the difference shows up in the profile's raw patches.
  r.setOptionMode(2);
  r.setOptionValue(0, 50);
  r.setOptionValue(1, 50);
  r.setOptionValue(2, 1000);
  return r;
}

std::string StepsWords(const std::vector<std::string>& steps) {
  std::string out;
  for (const auto& step : steps) out += (out.empty() ? "" : " ") + step;
  return out;
}

// The steps of a record's list in words; a press right before the release of the
// same key is one word.
std::vector<std::string> DescribeSteps(const ButtonRecord& r) {
  // The counterpart of ParseStep: for key names that can be looked up, its words give the same
  // codes back. For example +Ctrl, +C, -C, -Ctrl becomes "+Ctrl", "C", "-Ctrl".
  std::vector<std::string> words;
  const size_t n = r.StepListLength();
  for (size_t i = 0; i < n; ++i) {
    MacroStep step = r.step(i);
    // Has to be tested first, because the value of a wait is a time: a wait of 1 ms must not be
    // taken for a key press.
    if (step.code == device::kStepWait) {
      words.push_back(std::to_string(step.value) + "ms");
    } else if (auto chord = ChordName(step.code); !chord.empty()) {
      words.emplace_back(chord);
    } else if (device::IsNoOperation(step.code)) {
      words.push_back("nop-" + std::to_string(step.code));
    } else if (step.value == 1 && i + 1 < n && r.step(i + 1).code == step.code &&
               r.step(i + 1).value == 0) {
      words.push_back(KeyName(step.code));
      // The release was covered by the bare key name, so it is skipped.
      ++i;
    } else {
      // Any value other than 1 is written as a release, which reads back as 0. If the record held
      // something else, the raw patches restore it.
      words.push_back((step.value == 1 ? "+" : "-") + KeyName(step.code));
    }
  }
  return words;
}

// These words are fed back through ParseRepeat. An empty result means the mode has no words, and
// WriteButton then writes its number.
std::string RepeatWords(const ButtonRecord& r) {
  switch (r.repeatMode()) {
    case s::Once:
      return "once";
    case s::Count:
      return "count " + std::to_string(r.repeatCount());
    case s::WhileHeld:
      return "while held";
    case s::Toggle:
      return "toggle";
    default:
      return "";
  }
}

// The function in words, without a macro's mode and steps.
std::string FunctionWords(const ButtonRecord& r, size_t button) {
  const uint8_t f = r.function();
  // Tested before the table of words, so a button with its own usual function reads "native" and
  // not, say, "click left". The bound keeps the table lookup within its entries.
  if (button < s::kButtonCount && f == s::nativeFunction[button]) return "native";
  for (const auto& simple : kSimpleFunctions) {
    if (simple.function == f) return simple.words;
  }
  // Used only if the name can be turned into a code again. Otherwise the button is written as
  // "function N" and its step is carried by the raw patches.
  if (f == s::Key && KeyCodeByName(KeyName(r.step(0).code))) {
    return "key " + KeyName(r.step(0).code);
  }
  if (f == s::Macro) return "macro";
  if (f == s::Launch) return "launch " + text::ToUtf8(Fitted(r.programPath()));
  return "function " + std::to_string(f);
}

// ---------------------------------------------------------------- raw bytes

// Runs of bytes where `actual` differs from `implied`, as "OFFSET:HEX"; runs closer
// than 8 bytes are joined.
std::vector<std::string> Patches(std::span<const uint8_t> implied,
                                 std::span<const uint8_t> actual) {
  // The result, laid over `implied` by the reader, gives `actual` again. That is why equal bytes
  // inside a joined run may be written too: they already hold the right value.
  std::vector<std::string> out;
  // Only the common length is compared. The callers pass two records of the same kind.
  const size_t n = std::min(implied.size(), actual.size());
  size_t i = 0;
  while (i < n) {
    if (implied[i] == actual[i]) {
      ++i;
      continue;
    }
    // `end` is one past the last differing byte found, `same` the number of equal bytes since
    // then. Differences at 10 and 15 give one run of six bytes; with differences at 10 and 19 the
    // eight equal bytes between them end the first run.
    size_t end = i + 1, same = 0;
    for (size_t j = i + 1; j < n && same < 8; ++j) {
      if (implied[j] == actual[j]) {
        ++same;
      } else {
        same = 0;
        end = j + 1;
      }
    }
    std::string patch = std::to_string(i) + ":";
    for (size_t j = i; j < end; ++j) {
      char hex[4];
      // Exactly two digits per byte, leading zero included, since TextReader::Raw reads the digits
      // in pairs.
      std::snprintf(hex, sizeof hex, "%02x", actual[j]);
      patch += hex;
    }
    out.push_back(std::move(patch));
    // Goes on right after the last differing byte; the equal bytes that were already looked at are
    // simply passed over again.
    i = end;
  }
  return out;
}

// ---------------------------------------------------------------- writing

std::string Quote(std::string_view text) {
  // Produces a TOML basic string. The text is walked as unsigned char so that UTF-8 bytes from
  // 0x80 up do not turn negative and get caught by the test for control characters.
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // TOML does not allow these characters unescaped in a basic string. The longest result is
        // six characters and a zero, which fits the buffer.
        if (c < 0x20 || c == 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04X", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Breaks a list over several lines, which TOML permits inside an array. The comma belongs to the
// item before it, so a broken line ends with one.
std::string QuoteList(const std::vector<std::string>& items, const std::string& indent) {
  if (items.empty()) return "[]";
  std::string line = "[";
  size_t width = indent.size() + 1;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string item = Quote(items[i]) + (i + 1 < items.size() ? "," : "");
    // The extra 1 is the blank before the item. The first item stays on the opening line however
    // long it is, and the text in front of the bracket is not counted.
    if (i > 0 && width + item.size() + 1 > 96) {
      line += "\n" + indent + "  ";
      width = indent.size() + 2;
    } else if (i > 0) {
      line += " ";
      ++width;
    }
    line += item;
    width += item.size();
  }
  return line + "]";
}

std::string Numbers(std::span<const uint8_t> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

// Lines up the comments at one column: shorter lines are filled to 30 characters, longer ones just
// get a blank and the comment. The line break is part of the result, so callers add none.
std::string PadComment(std::string line, const std::string& comment) {
  if (line.size() < 30) line.resize(30, ' ');
  return line + " # " + comment + "\n";
}

// The record value name the text implies for profile `position` (0-based).
std::u16string ImpliedRecordName(size_t position) {
  // Position 0 gives "1". The writer leaves the record line out when the stored name equals this,
  // and the reader uses the same rule in Replace mode, so the two must agree.
  return text::FromUtf8(std::to_string(position + 1));
}

struct ProfileSpec;
ProfileRecord BuildProfile(const ProfileSpec& parsed);

// One [[profile]] table after reading, with the defaults for keys it does not give. Name,
// application and stayInProfile end up in the configuration record; dpi, options, buttons and raw
// in the profile's own record.
struct ProfileSpec {
  std::u16string name;
  std::optional<std::u16string> record;  // value name; implied when missing
  std::u16string application;
  uint32_t stayInProfile = 0;
  // Levels, not DPI: by DpiOfLevel these are 800, 800, 1600 and 4000.
  uint8_t dpi[4] = {1, 1, 2, 4};
  uint8_t options[4] = {0, 2, 0, 0};
  std::array<ButtonSpec, s::kButtonCount> buttons;
  // Offset and bytes of each patch. BuildProfile does not look at them; TextReader::Apply lays
  // them over the finished record.
  std::vector<std::pair<size_t, std::vector<uint8_t>>> raw;
  // Start of the table in the text, kept for faults that appear only when profiles are compared
  // with each other.
  toml::source_position where{};
};

// What a button gets when the text does not mention it; the same result as parsing the word
// "native".
ButtonSpec NativeSpec(size_t button) {
  ButtonSpec parsed;
  parsed.function = s::nativeFunction[button];
  parsed.label = std::u16string(DefaultLabel(parsed.function));
  return parsed;
}

ProfileRecord BuildProfile(const ProfileSpec& parsed) {
  ProfileRecord record;
  for (size_t i = 0; i < s::kButtonCount; ++i) record.button(i) = BuildButton(i, parsed.buttons[i]);
  for (size_t i = 0; i < 4; ++i) {
    record.setDpiLevel(i, parsed.dpi[i]);
    record.setProfileOption(i, parsed.options[i]);
  }
  return record;
}

// Flattens the record so that the patches the writer makes and the offsets the reader applies
// refer to the same layout.
std::vector<uint8_t> ProfileBytes(const ProfileRecord& record) {
  std::vector<uint8_t> out(ProfileRecord::kSize);
  record.WriteTo(out);
  return out;
}

// Writes one button in the shortest form that gives the same record again. One-line forms go to
// `out`. Tables are collected, because in TOML a plain key after a sub-table header would belong
// to that sub-table. `implied` receives the record the reader will build, from which WriteProfile
// finds the bytes still to be written raw.
void WriteButton(std::ostringstream& out, const ButtonRecord& r, size_t i, ButtonRecord* implied,
                 std::vector<std::string>* tables) {
  const std::string words = FunctionWords(r, i);
  ButtonSpec parsed;
  std::string ignored;
  // Parses the words just made, as the reader will. The result is the starting point for both the
  // short form and the table.
  const bool simple = ParseFunction(words, i, &parsed, &ignored);
  // A macro of one chord and nothing else reads best as the chord's name.
  if (r.function() == s::Macro && r.StepListLength() == 1) {
    std::string_view chord = ChordName(r.step(0).code);
    ButtonSpec chordSpec;
    if (!chord.empty() && ParseFunction(chord, i, &chordSpec, &ignored) &&
        BuildButton(i, chordSpec) == r) {
      out << kButtonNames[i] << " = " << Quote(chord) << "\n";
      *implied = r;
      return;
    }
  }
  // A macro is left out here because the word "macro" alone says nothing about its mode and steps.
  if (simple && r.function() != s::Macro && BuildButton(i, parsed) == r) {
    out << kButtonNames[i] << " = " << Quote(words) << "\n";
    *implied = r;
    return;
  }
  // The table form, after the profile's plain keys.
  std::ostringstream t;
  t << "do = " << Quote(r.function() == s::Macro ? "macro" : words) << "\n";
  // A failed parse may have filled in part of the spec, so it starts again from the defaults
  // before the stored function is put in.
  if (!simple) parsed = ButtonSpec{};
  parsed.function = r.function();
  if (r.function() == s::Macro) {
    parsed.label.clear();
    parsed.steps.clear();
  }
  // As the text will give it back.
  const std::u16string label = text::FromUtf8(text::ToUtf8(Fitted(r.functionName())));
  // parsed.label is the name the reader would assign by itself, so only a different one needs a
  // line.
  if (label != parsed.label) {
    t << "name = " << Quote(text::ToUtf8(label)) << "\n";
    parsed.label = label;
  }
  const std::string repeat = RepeatWords(r);
  // Once is the reader's default, so other functions show the mode only when it differs. A macro
  // shows it in any case.
  if (r.function() == s::Macro || r.repeatMode() != s::Once ||
      (r.repeatMode() == s::Count && r.repeatCount() != 1)) {
    if (repeat.empty()) {
      t << "repeat = " << static_cast<unsigned>(r.repeatMode()) << "\n";
      parsed.repeatMode = r.repeatMode();
    } else {
      t << "repeat = " << Quote(repeat) << "\n";
      // Goes through the reader's own parser so that `parsed` takes up mode and count together, as
      // for "count 3". A count stored under another mode is not written here and falls to the raw
      // patches.
      ParseRepeat(repeat, &parsed, &ignored);
    }
  }
  if (r.function() == s::Macro) {
    std::vector<std::string> steps = DescribeSteps(r);
    t << "steps = " << QuoteList(steps, "") << "\n";
    // Feeds the written words back one by one, so `implied` holds the steps that the reader will
    // get from them.
    for (const auto& step : steps) ParseStep(step, &parsed.steps, &ignored);
  }
  if (r.endDelay() != kDefaultEndDelay) {
    t << "end-delay = " << r.endDelay() << "\n";
    parsed.endDelay = r.endDelay();
  }
  *implied = BuildButton(i, parsed);
  // The first line is the button's name and the rest the body of its table; WriteProfile splits at
  // the first line break to form the header.
  tables->push_back(std::string(kButtonNames[i]) + "\n" + t.str());
}

void WriteProfile(std::ostringstream& out, const ConfigurationRecord& config, size_t index,
                  size_t position, const ProfileRecord& record, bool nameRecord) {
  out << "\n[[profile]]\n";
  out << "name = " << Quote(text::ToUtf8(Fitted(config.entryName(index)))) << "\n";
  const std::u16string valueName = config.entryValueName(index);
  // A text with a single profile names its record in any case, because the position in that text
  // says nothing about where the profile was stored.
  if (nameRecord || valueName != ImpliedRecordName(position)) {
    out << PadComment("record = " + Quote(text::ToUtf8(valueName)), "where the profile is stored");
  }
  const std::u16string application = Fitted(config.entryApplication(index));
  if (!application.empty()) {
    out << "application = " << Quote(text::ToUtf8(application)) << "\n";
  }
  const uint32_t stay = config.entryStayInProfile(index);
  // Zero is the default and gets no line, 1 is written as true, and larger numbers as they are, so
  // that TextReader::Flag restores the exact value.
  if (stay == 1) out << "stay-in-profile = true\n";
  if (stay > 1) out << "stay-in-profile = " << stay << "\n";
  uint8_t dpi[4], options[4];
  std::string shown;
  for (size_t i = 0; i < 4; ++i) {
    dpi[i] = record.dpiLevel(i);
    options[i] = record.profileOption(i);
    // The comment shows what the levels mean: 1, 1, 2, 4 appears as "800, 800, 1600, 4000 DPI".
    shown += (i ? ", " : "") + std::to_string(DpiOfLevel(dpi[i]));
  }
  out << PadComment("dpi = " + Numbers(dpi), shown + " DPI");
  if (!std::equal(options, options + 4, kDefaultOptions)) {
    out << "options = " << Numbers(options) << "\n";
  }

  ProfileRecord implied;
  // Buttons are collected before anything of them is printed. The raw line depends on all of them,
  // yet must stand above [profile.buttons], since below that header it would count as a button.
  std::ostringstream buttons;
  std::vector<std::string> tables;
  for (size_t i = 0; i < s::kButtonCount; ++i) {
    ButtonRecord b;
    WriteButton(buttons, record.button(i), i, &b, &tables);
    implied.button(i) = b;
  }
  for (size_t i = 0; i < 4; ++i) {
    implied.setDpiLevel(i, dpi[i]);
    implied.setProfileOption(i, options[i]);
  }
  // Covers whatever the lines cannot express, such as steps after the described list or bytes
  // behind a text's terminator.
  std::vector<std::string> raw = Patches(ProfileBytes(implied), ProfileBytes(record));
  if (!raw.empty()) {
    out << "# Bytes of the stored profile that the lines here do not describe.\n";
    out << "raw = " << QuoteList(raw, "") << "\n";
  }
  out << "\n[profile.buttons]\n" << buttons.str();
  for (const auto& table : tables) {
    const size_t eol = table.find('\n');
    out << "\n[profile.buttons." << table.substr(0, eol) << "]\n" << table.substr(eol + 1);
  }
}

}  // namespace

// The same record that a [[profile]] with nothing but a name produces: native buttons and the
// default levels and options.
settings::ProfileRecord DefaultProfile() {
  ProfileSpec parsed;
  for (size_t i = 0; i < s::kButtonCount; ++i) parsed.buttons[i] = NativeSpec(i);
  return BuildProfile(parsed);
}

// Levels are steps of 800 DPI except 3 and 4, which lie one step higher: 2 is 1600, 3 is 3200, 4
// is 4000. Level 5 is 4000 as well, and no level gives 2400.
unsigned DpiOfLevel(unsigned level) {
  return (level == 3 || level == 4) ? (level + 1) * 800 : level * 800;
}

std::optional<unsigned> LevelOfDpi(unsigned dpi) {
  // Searches upwards, so the lowest level wins where two share a value: 4000 gives 4, not 5. A
  // value that no level produces, such as 2400, gives nothing.
  for (unsigned level = 0; level <= 255; ++level) {
    if (DpiOfLevel(level) == dpi) return level;
  }
  return std::nullopt;
}

std::optional<size_t> ButtonByName(std::string_view name) {
  // A single digit is the button's index counted from 0. The text format does not use this form:
  // TextReader::Profile refuses keys of one character.
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '8') return name[0] - '0';
  const std::string lower = Lower(name);
  for (size_t i = 0; i < s::kButtonCount; ++i) {
    if (lower == kButtonNames[i]) return i;
  }
  return std::nullopt;
}

std::string WriteProfileText(const SettingsSnapshot& snapshot, std::optional<size_t> onlyProfile,
                             std::optional<uint32_t> fallback) {
  std::ostringstream out;
  // Without a stored configuration an empty record stands in, and the mode and osd lines are left
  // out further down.
  const ConfigurationRecord config = snapshot.Configuration().value_or(ConfigurationRecord{});
  const size_t count = config.UsedProfileCount();
  // Every text says how its numbers count, so that a later reader takes them as meant.
  auto format = [&] {
    out << PadComment("format = " + std::to_string(kProfileTextFormat),
                      "the stages count from 1; without it, from 0");
  };
  if (onlyProfile) format();
  if (!onlyProfile) {
    out << "# Settings of the Q63 mouse. Buttons: left, right, middle, dpi-up, dpi-down,\n"
           "# forward, back, wheel-up, wheel-down; functions: native, disabled, click left,\n"
           "# key A, macro, launch PROGRAM, dpi up/down/cycle, sniper, wheel up/down,\n"
           "# profile up/down/cycle, a chord (copy, paste, ...), function N. Macro steps:\n"
           "# \"+KEY\" press, \"-KEY\" release, \"KEY\" both, \"50ms\" a wait, a chord.\n";
    format();
    // Apply treats mode and osd in a text as a reason to create the configuration value, so they
    // are written only when one was stored.
    const bool stored = snapshot.Find(s::kConfigValue) != nullptr;
    const uint32_t mode = config.onboardMode();
    if (stored)
      out << PadComment("mode = " + (mode == 0   ? Quote("host")
                                     : mode == 1 ? Quote("on-board")
                                                 : std::to_string(mode)),
                        "host: the service plays the buttons; on-board: the mouse alone");
    const uint32_t osd = config.osdEnabled();
    if (stored)
      out << PadComment(
          "osd = " + (osd <= 1 ? std::string(osd ? "true" : "false") : std::to_string(osd)),
          "show DPI and profile changes on screen");
    // Stages are counted from 1, as people count them; the record keeps 0..3.
    struct {
      std::u16string_view value;
      const char* key;
      uint64_t first;
      const char* comment;
    } const dwords[] = {
        {s::kDpiStageValue, "dpi-stage", 1, "1..4, the stage set on the mouse"},
    };
    for (const auto& d : dwords) {
      if (auto v = snapshot.Dword(d.value)) {
        // Widened before adding, so that a stored 0xFFFFFFFF does not wrap to 0. A stored stage of
        // 0 is written as 1.
        out << PadComment(std::string(d.key) + " = " + std::to_string(uint64_t{*v} + d.first),
                          d.comment);
      }
    }
    // The lighting and the report rate in words; a code the words do not name as its number.
    if (auto v = snapshot.Dword(s::kLightValue)) {
      out << (DecodeLighting(*v)
                  ? PadComment("lighting = " + Quote(DescribeLighting(*v)),
                               "off | static | breathing | spectrum, and a colour #rgb")
                  : PadComment("lighting = " + std::to_string(*v),
                               "a code without words, sent to the mouse as it is"));
    }
    if (auto v = snapshot.Dword(s::kPollingRateValue)) {
      out << (HzOfReportRate(*v) ? PadComment("polling-rate = " + Quote(DescribeReportRate(*v)),
                                              "125, 250, 500 or 1000 Hz")
                                 : PadComment("polling-rate = " + std::to_string(*v),
                                              "a code without words, as the mouse was sent it"));
    }
    if (auto current = snapshot.Dword(s::kCurrentProfileValue)) {
      // The name is used only if exactly one profile has it; otherwise the reader could pick the
      // wrong one. An index outside the table ends the loop before its entry is read.
      bool unique = *current < count;
      for (size_t i = 0; unique && i < count; ++i) {
        unique = i == *current || config.entryName(i) != config.entryName(*current);
      }
      // An empty name or one without room for its terminator cannot be looked up from the text, so
      // the number stands in for it.
      if (unique && !config.entryName(*current).empty() &&
          config.entryName(*current).size() <= kTextUnits) {
        out << "current-profile = " << Quote(text::ToUtf8(config.entryName(*current))) << "\n";
      } else {
        out << PadComment("current-profile = " + std::to_string(uint64_t{*current} + 1),
                          "the profile's number, 1 = the first");
      }
    }
    // A fallback the caller knows is written either way, so that importing the text
    // over a store with another fallback brings back "none" too.
    if (fallback && *fallback < count && !config.entryName(*fallback).empty()) {
      out << PadComment("fallback-profile = " + Quote(text::ToUtf8(config.entryName(*fallback))),
                        "current when no profile's program is in front");
    } else if (fallback) {
      out << PadComment("fallback-profile = \"none\"",
                        "a profile's name: current when no profile's program is in front");
    }
    // The configuration record as the lines imply it, and what differs.
    ConfigurationRecord implied;
    implied.setOnboardMode(mode);
    implied.setOsdEnabled(osd);
    implied.setProfileCount(static_cast<uint32_t>(count));
    // Sends a text to UTF-8 and back as the file will. Units that do not survive this show up as a
    // difference and are kept as raw bytes.
    auto again = [](std::u16string_view t) { return text::FromUtf8(text::ToUtf8(Fitted(t))); };
    for (size_t i = 0; i < count; ++i) {
      const size_t o = ConfigurationRecord::kProfiles + ProfileEntry::kSize * i;
      PutField(implied.bytes(), o + ProfileEntry::kName, again(config.entryName(i)));
      PutField(implied.bytes(), o + ProfileEntry::kValueName, again(config.entryValueName(i)));
      PutField(implied.bytes(), o + ProfileEntry::kApplication, again(config.entryApplication(i)));
      implied.setEntryStayInProfile(i, config.entryStayInProfile(i));
    }
    if (stored) {
      // Also catches what lies in table entries past the count and behind the terminators of the
      // names.
      std::vector<std::string> raw = Patches(implied.bytes(), config.bytes());
      if (!raw.empty()) {
        out << "# Bytes of the stored configuration that the lines here do not describe.\n";
        out << "raw = " << QuoteList(raw, "") << "\n";
      }
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (onlyProfile && *onlyProfile != i) continue;
    const ProfileRecord record =
        snapshot.Profile(config.entryValueName(i)).value_or(ProfileRecord{});
    WriteProfile(out, config, i, i, record, onlyProfile.has_value());
  }
  return out.str();
}

// ---------------------------------------------------------------- reading

namespace {

// Thrown anywhere below TextReader::Read and caught there, so the checks need no return codes and
// each fault carries its position.
struct Fault {
  toml::source_position where;
  std::string what;
};

// Reads one text. The static functions each check one kind of node and throw a Fault if it does
// not fit; Profile and Button build the specs from them, and Apply joins the specs with the
// snapshot. The file name serves only for messages.
class TextReader {
 public:
  explicit TextReader(std::string_view fileName) : fileName_(fileName) {}

  std::string Message(const Fault& f) const {
    return fileName_ + ":" + std::to_string(f.where.line) + ":" + std::to_string(f.where.column) +
           ": " + f.what;
  }

  // Throws Fault.
  [[noreturn]] static void Fail(const toml::node& node, std::string what) {
    throw Fault{node.source().begin, std::move(what)};
  }
  [[noreturn]] static void Fail(toml::source_position where, std::string what) {
    throw Fault{where, std::move(what)};
  }

  // Refuses keys outside the list, so that a misspelt one is reported instead of being silently
  // ignored.
  static void OnlyKeys(const toml::table& table, std::initializer_list<std::string_view> keys,
                       const std::string& where) {
    for (auto&& [key, node] : table) {
      if (std::find(keys.begin(), keys.end(), key.str()) == keys.end()) {
        std::string known;
        for (auto k : keys) known += (known.empty() ? "" : ", ") + std::string(k);
        throw Fault{
            key.source().begin.line ? key.source().begin : node.source().begin,
            "unknown key '" + std::string(key.str()) + "' " + where + " (known: " + known + ")"};
      }
    }
  }

  static std::string String(const toml::node& node, const std::string& what) {
    if (!node.is_string()) Fail(node, what + " must be a text in quotes");
    return node.as_string()->get();
  }

  static std::u16string Field(const toml::node& node, const std::string& what) {
    std::u16string value = text::FromUtf8(String(node, what));
    // The record ends a text at its first zero, so everything after it would be lost.
    if (value.find(u'\0') != std::u16string::npos)
      Fail(node, what + " cannot hold a zero character");
    if (value.size() > kTextUnits) {
      Fail(node, what + " is " + std::to_string(value.size()) + " characters long; at most " +
                     std::to_string(kTextUnits) + " fit");
    }
    return value;
  }

  static uint64_t Integer(const toml::node& node, const std::string& what, uint64_t max) {
    if (!node.is_integer()) Fail(node, what + " must be a whole number");
    const int64_t v = node.as_integer()->get();
    // The sign is tested before the cast, so a negative number cannot pass as a large unsigned
    // one.
    if (v < 0 || static_cast<uint64_t>(v) > max) {
      Fail(node, what + " is " + std::to_string(v) + "; it must be 0.." + std::to_string(max));
    }
    return static_cast<uint64_t>(v);
  }

  // true/false, or the stored number.
  static uint32_t Flag(const toml::node& node, const std::string& what) {
    // A number up to 0xFFFFFFFF is accepted too, because the writer puts a stored value above 1 as
    // a number.
    if (node.is_boolean()) return node.as_boolean()->get() ? 1 : 0;
    if (!node.is_integer()) Fail(node, what + " must be true or false");
    return static_cast<uint32_t>(Integer(node, what, 0xFFFFFFFF));
  }

  // Reads both dpi and options, each exactly four values that must fit a byte.
  static void Levels(const toml::node& node, const std::string& what, uint8_t out[4]) {
    const toml::array* array = node.as_array();
    if (!array || array->size() != 4) Fail(node, what + " needs four numbers, one per stage 1..4");
    for (size_t i = 0; i < 4; ++i)
      out[i] = static_cast<uint8_t>(Integer(*array->get(i), what, 255));
  }

  // Turns "12:0aff" into offset 12 with the bytes 0a and ff. The bytes are only checked against
  // the record's size here; Apply copies them later without another check.
  static std::vector<std::pair<size_t, std::vector<uint8_t>>> Raw(const toml::node& node,
                                                                  size_t recordSize) {
    std::vector<std::pair<size_t, std::vector<uint8_t>>> out;
    const toml::array* array = node.as_array();
    if (!array) Fail(node, "raw must be a list of \"OFFSET:HEX\" texts");
    for (const toml::node& item : *array) {
      const std::string patch = String(item, "a raw entry");
      const size_t colon = patch.find(':');
      size_t offset = 0;
      std::vector<uint8_t> data;
      // Needs a colon, an offset within the record and at least one whole pair of digits. The
      // tests run left to right, so the length is computed only when a colon was found.
      bool ok = colon != std::string::npos &&
                Number<size_t>(std::string_view(patch).substr(0, colon), recordSize, &offset) &&
                (patch.size() - colon - 1) % 2 == 0 && patch.size() > colon + 1;
      for (size_t i = colon + 1; ok && i + 1 < patch.size(); i += 2) {
        uint8_t byte = 0;
        auto [end, ec] = std::from_chars(patch.data() + i, patch.data() + i + 2, byte, 16);
        // Both characters must have been used: from "0g" from_chars would read just the 0 and
        // report success.
        ok = ec == std::errc() && end == patch.data() + i + 2;
        data.push_back(byte);
      }
      if (!ok) Fail(item, "a raw entry is \"OFFSET:HEX\" with an even number of hex digits");
      // The offset is already limited to recordSize, so the sum cannot overflow.
      if (offset + data.size() > recordSize) {
        Fail(item, "the raw bytes at " + std::to_string(offset) + " run past the record's " +
                       std::to_string(recordSize) + " bytes");
      }
      out.emplace_back(offset, std::move(data));
    }
    return out;
  }

  // A plain string goes through ParseFunction alone. In a table `do` is read first because it sets
  // the function and the defaults, and the other keys then override them.
  static ButtonSpec Button(const toml::node& node, size_t i) {
    const std::string what = std::string("button ") + kButtonNames[i];
    ButtonSpec parsed;
    std::string error;
    if (node.is_string()) {
      if (!ParseFunction(node.as_string()->get(), i, &parsed, &error))
        Fail(node, what + ": " + error);
      return parsed;
    }
    const toml::table* table = node.as_table();
    if (!table) Fail(node, what + " must be a function in words or a table with do = ...");
    OnlyKeys(*table, {"do", "name", "repeat", "steps", "end-delay"}, "in " + what);
    const toml::node* doNode = table->get("do");
    if (!doNode) Fail(node, what + " needs do = \"FUNCTION\"");
    if (!ParseFunction(String(*doNode, "do"), i, &parsed, &error))
      Fail(*doNode, what + ": " + error);
    if (const toml::node* n = table->get("name")) parsed.label = Field(*n, "name");
    if (const toml::node* n = table->get("repeat")) {
      // The writer uses a number for modes without words. It is stored without checking that the
      // mode is known, so such a record survives a round trip.
      if (n->is_integer()) {
        parsed.repeatMode = static_cast<uint8_t>(Integer(*n, "repeat", 255));
      } else if (!ParseRepeat(String(*n, "repeat"), &parsed, &error)) {
        Fail(*n, error);
      }
    }
    if (const toml::node* n = table->get("steps")) {
      // A chord in `do` counts as a macro as well, so steps may stand beside it.
      if (parsed.function != s::Macro) Fail(*n, "steps belong to a macro (do = \"macro\")");
      const toml::array* array = n->as_array();
      if (!array) Fail(*n, "steps must be a list of texts such as [\"+Ctrl\", \"C\", \"-Ctrl\"]");
      // Drops steps that came with `do`, as in "macro once A" or a chord: the list replaces them
      // and does not add to them.
      parsed.steps.clear();
      for (const toml::node& step : *array) {
        if (!ParseStep(String(step, "a step"), &parsed.steps, &error)) Fail(step, error);
      }
      if (!CheckStepCount(parsed.steps, array->size(), &error)) Fail(*n, error);
    }
    if (const toml::node* n = table->get("end-delay")) {
      parsed.endDelay = static_cast<uint16_t>(Integer(*n, "end-delay", 65535));
    }
    return parsed;
  }

  static ProfileSpec Profile(const toml::table& table) {
    ProfileSpec parsed;
    parsed.where = table.source().begin;
    OnlyKeys(
        table,
        {"name", "record", "application", "stay-in-profile", "dpi", "options", "buttons", "raw"},
        "in a profile");
    const toml::node* name = table.get("name");
    if (!name) Fail(table.source().begin, "a profile needs a name");
    parsed.name = Field(*name, "the profile's name");
    if (const toml::node* n = table.get("record")) {
      parsed.record = Field(*n, "record");
      // Apply stores the profile's bytes as a value under this name, so it must neither be empty
      // nor be one of the fixed names.
      if (parsed.record->empty() || IsFixedValueName(*parsed.record)) {
        Fail(*n, "the profile cannot be stored as \"" + text::ToUtf8(*parsed.record) + "\"");
      }
    }
    if (const toml::node* n = table.get("application"))
      parsed.application = Field(*n, "application");
    if (const toml::node* n = table.get("stay-in-profile"))
      parsed.stayInProfile = Flag(*n, "stay-in-profile");
    if (const toml::node* n = table.get("dpi")) Levels(*n, "dpi", parsed.dpi);
    if (const toml::node* n = table.get("options")) Levels(*n, "options", parsed.options);
    // Every button starts as native and the table below changes only those it names.
    for (size_t i = 0; i < s::kButtonCount; ++i) parsed.buttons[i] = NativeSpec(i);
    if (const toml::node* n = table.get("buttons")) {
      const toml::table* buttons = n->as_table();
      if (!buttons) Fail(*n, "buttons must be a table of button = function");
      for (auto&& [key, node] : *buttons) {
        auto index = ButtonByName(key.str());
        if (!index || key.str().size() == 1) {
          Fail(
              key.source().begin.line ? key.source().begin : node.source().begin,
              "unknown button '" + std::string(key.str()) +
                  "' (left, right, middle, dpi-up, dpi-down, forward, back, wheel-up, wheel-down)");
        }
        parsed.buttons[*index] = Button(node, *index);
      }
    }
    if (const toml::node* n = table.get("raw")) parsed.raw = Raw(*n, ProfileRecord::kSize);
    return parsed;
  }

  std::optional<uint32_t> fallback_;  // the file's fallback-profile, when it has one

  // Returns false with "file:line:column: reason" in *error. The snapshot is assigned as the last
  // act of Apply, so a failed read leaves it as it was.
  bool Read(std::string_view text, TextImport mode, SettingsSnapshot* snapshot,
            std::string* error) {
    try {
      toml::table root;
      try {
        root = toml::parse(text, fileName_);
      } catch (const toml::parse_error& e) {
        // A syntax error from the parser becomes a Fault, so it is reported in the same form as a
        // wrong value.
        throw Fault{e.source().begin, std::string(e.description())};
      }
      Apply(root, mode, snapshot);
      return true;
    } catch (const Fault& f) {
      *error = Message(f);
      return false;
    }
  }

 private:
  void Apply(const toml::table& root, TextImport mode, SettingsSnapshot* target) {
    OnlyKeys(root,
             {"format", "mode", "osd", "dpi-stage", "lighting", "polling-rate",
              "current-profile", "fallback-profile", "profile", "raw"},
             "at the top");
    // The format: 2 counts the stages from 1; a file without it was written before
    // that, when dpi-stage counted them from 0.
    int64_t format = 1;
    if (const toml::node* n = root.get("format")) {
      // A format that is not an integer becomes 0, which the test below refuses.
      format = n->is_integer() ? n->as_integer()->get() : 0;
      if (format != 1 && format != kProfileTextFormat) {
        Fail(*n, "format is 1 or " + std::to_string(kProfileTextFormat) +
                     " (a newer file needs a newer version of this program)");
      }
    }
    // All changes go into this copy. The checks are spread over the whole function, and a throw
    // from any of them just discards it.
    SettingsSnapshot result = *target;
    ConfigurationRecord config = result.Configuration().value_or(ConfigurationRecord{});
    // Kept to find the current profile's name in the old table and to tell at the end whether the
    // record changed at all.
    const ConfigurationRecord before = config;

    // Profiles of the file.
    std::vector<ProfileSpec> profiles;
    if (const toml::node* n = root.get("profile")) {
      const toml::array* array = n->as_array();
      if (!array) Fail(*n, "profiles are written as [[profile]] tables");
      for (const toml::node& item : *array) {
        const toml::table* table = item.as_table();
        if (!table) Fail(item, "profiles are written as [[profile]] tables");
        profiles.push_back(Profile(*table));
      }
    }
    if (profiles.size() > s::kProfileTableSize) {
      Fail(profiles[s::kProfileTableSize].where, "at most 100 profiles fit");
    }

    // Where each profile goes in the table and under which value.
    struct Slot {
      size_t index;
      std::u16string valueName;
    };
    // Runs parallel to `profiles`: slots[a] is the place and the value name of profiles[a].
    std::vector<Slot> slots;
    std::vector<std::u16string> oldNames;  // record values of profiles before
    const size_t oldCount = config.UsedProfileCount();
    for (size_t i = 0; i < oldCount; ++i) oldNames.push_back(config.entryValueName(i));
    size_t count = 0;
    if (mode == TextImport::Replace) {
      for (size_t i = 0; i < profiles.size(); ++i) {
        // The order in the file becomes the order of the table, and a profile without a record
        // line is stored under its number, the first one as "1".
        slots.push_back({i, profiles[i].record.value_or(ImpliedRecordName(i))});
      }
      count = profiles.size();
    } else {
      // Merging keeps the existing table: a profile that is found again is changed in its place,
      // and a new one goes to the end.
      count = oldCount;
      for (const ProfileSpec& p : profiles) {
        std::optional<size_t> match;
        for (size_t i = 0; i < count && !match; ++i) {
          // A record line identifies the profile by itself, so a profile with the same record but
          // another name is a renaming. Without it the name decides.
          if (p.record ? text::EqualsIgnoreCase(config.entryValueName(i), *p.record)
                       : config.entryName(i) == p.name) {
            match = i;
          }
        }
        // A name differing only in letter case is the same profile (names are unique
        // ignoring letter case).
        for (size_t i = 0; i < count && !match && !p.record; ++i) {
          if (text::EqualsIgnoreCase(config.entryName(i), p.name)) match = i;
        }
        // Two profiles of the file on one table entry would overwrite each other, as when "Game"
        // and "GAME" both match an existing "Game".
        for (const Slot& s : slots) {
          if (match && s.index == *match) Fail(p.where, "the file gives this profile twice");
        }
        if (match) {
          // Keeps the stored value name unless the text gives one, so the profile's bytes replace
          // the old ones under the same name.
          slots.push_back({*match, p.record.value_or(config.entryValueName(*match))});
          continue;
        }
        if (count >= s::kProfileTableSize) Fail(p.where, "at most 100 profiles fit");
        std::u16string valueName;
        if (p.record) {
          valueName = *p.record;
        } else {
          // Takes the lowest free number. With "1" and "3" in use the new profile becomes "2".
          // Values of the snapshot, entries of the table and names given out in this loop all
          // count as used.
          for (size_t n = 1; valueName.empty(); ++n) {
            std::u16string candidate = text::FromUtf8(std::to_string(n));
            bool used = result.Find(candidate) != nullptr;
            for (size_t i = 0; i < count; ++i) {
              used = used || text::EqualsIgnoreCase(config.entryValueName(i), candidate);
            }
            for (const Slot& s : slots)
              used = used || text::EqualsIgnoreCase(s.valueName, candidate);
            if (!used) valueName = candidate;
          }
        }
        slots.push_back({count++, valueName});
      }
    }
    // Record values are each profile's own.
    for (size_t a = 0; a < slots.size(); ++a) {
      for (size_t b = 0; b < a; ++b) {
        if (text::EqualsIgnoreCase(slots[a].valueName, slots[b].valueName)) {
          Fail(profiles[a].where, "this profile and profile \"" + text::ToUtf8(profiles[b].name) +
                                      "\" are both stored as \"" +
                                      text::ToUtf8(slots[a].valueName) +
                                      "\"; give each its own record");
        }
      }
      // In a merge the table also has profiles that the text does not touch, and their records
      // must not be taken. Entries the text does rewrite were compared with each other just above.
      if (mode == TextImport::Merge) {
        for (size_t i = 0; i < count; ++i) {
          bool mine = i == slots[a].index;
          bool given = false;
          for (const Slot& s : slots) given = given || s.index == i;
          if (!mine && !given &&
              text::EqualsIgnoreCase(config.entryValueName(i), slots[a].valueName)) {
            Fail(profiles[a].where, "the record \"" + text::ToUtf8(slots[a].valueName) +
                                        "\" belongs to profile \"" +
                                        text::ToUtf8(config.entryName(i)) + "\"");
          }
        }
      }
    }

    // The configuration record: in Replace mode built whole from the file.
    if (mode == TextImport::Replace) {
      ConfigurationRecord fresh;
      // Mode and osd survive a replacement because a text may leave them out. Everything else of
      // the old record goes, including leftovers in unused table entries.
      fresh.setOnboardMode(config.onboardMode());
      fresh.setOsdEnabled(config.osdEnabled());
      config = fresh;
    }
    config.setProfileCount(static_cast<uint32_t>(count));
    // A merged profile is replaced as a whole, not key by key: without an application line, for
    // instance, its application becomes empty.
    for (size_t a = 0; a < slots.size(); ++a) {
      const size_t o = ConfigurationRecord::kProfiles + ProfileEntry::kSize * slots[a].index;
      PutField(config.bytes(), o + ProfileEntry::kName, profiles[a].name);
      PutField(config.bytes(), o + ProfileEntry::kValueName, slots[a].valueName);
      PutField(config.bytes(), o + ProfileEntry::kApplication, profiles[a].application);
      config.setEntryStayInProfile(slots[a].index, profiles[a].stayInProfile);
    }
    // Names follow the rule of the edits: 1..259 characters, each its own (ignoring
    // letter case).
    for (size_t a = 0; a < slots.size(); ++a) {
      if (profiles[a].name.empty()) Fail(profiles[a].where, "a profile needs a name");
      for (size_t i = 0; i < count; ++i) {
        // The later of two of the file's profiles is the one at fault.
        bool later = false;
        // Skips entries that belong to a later profile of the file, which finds the clash itself
        // when its turn comes. With "Game" followed by "GAME" the fault thus points at the second.
        for (size_t b = a + 1; b < slots.size(); ++b) later = later || slots[b].index == i;
        if (i != slots[a].index && !later &&
            text::EqualsIgnoreCase(config.entryName(i), profiles[a].name)) {
          Fail(profiles[a].where, "there is already a profile called \"" +
                                      text::ToUtf8(config.entryName(i)) + "\"");
        }
      }
    }
    if (const toml::node* n = root.get("mode")) {
      if (n->is_integer()) {
        // Takes any 32-bit number, since the writer gives a mode without words as its number.
        config.setOnboardMode(static_cast<uint32_t>(Integer(*n, "mode", 0xFFFFFFFF)));
      } else {
        const std::string m = Lower(String(*n, "mode"));
        if (m != "host" && m != "on-board" && m != "onboard") {
          Fail(*n, "mode is \"host\" or \"on-board\", not \"" + m + "\"");
        }
        config.setOnboardMode(m == "host" ? 0 : 1);
      }
    } else if (mode == TextImport::Replace && !result.Find(s::kConfigValue)) {
      // With no stored configuration there is no mode to keep, so it is host.
      config.setOnboardMode(0);
    }
    if (const toml::node* n = root.get("osd")) config.setOsdEnabled(Flag(*n, "osd"));
    if (const toml::node* n = root.get("raw")) {
      // The offsets refer to the table as it stood in the exported settings. After a merge,
      // entries can lie elsewhere.
      if (mode == TextImport::Merge) {
        Fail(*n, "raw bytes of the configuration are only taken with the whole settings");
      }
      // Comes after all named fields, so where a patch covers one of them the patch wins.
      for (const auto& [offset, data] : Raw(*n, ConfigurationRecord::kSize)) {
        std::copy(data.begin(), data.end(),
                  config.bytes().begin() + static_cast<ptrdiff_t>(offset));
      }
    }

    // The small values.
    // The text counts the stages from 1 (first..last); the record keeps them from 0.
    struct {
      const char* key;
      std::u16string_view value;
      uint64_t first;
      uint64_t last;
    } const dwords[] = {
        {"dpi-stage", s::kDpiStageValue, format >= 2 ? 1u : 0u, format >= 2 ? 4u : 3u},
        {"lighting", s::kLightValue, 0, 0xFFFFFFFF},
        {"polling-rate", s::kPollingRateValue, 0, 0xFFFFFFFF},
    };
    for (const auto& d : dwords) {
      // (The lighting and the report rate in words are read below.)
      if (const toml::node* n = root.get(d.key);
          n && !(d.value != s::kDpiStageValue && n->is_string())) {
        // A stored value out of range may come back as it was; no other may be set.
        auto stored = result.Dword(d.value);
        // Lets an exported text be read back over the same settings. A stored stage of 7 is
        // written as 8 in format 2; 8 is above 4 but equals 7 + 1, so the value stays untouched.
        if (n->is_integer() && stored && uint64_t{*stored} + d.first > d.last &&
            n->as_integer()->get() == static_cast<int64_t>(uint64_t{*stored} + d.first)) {
          continue;
        }
        if (d.value == s::kDpiStageValue && n->is_integer()) {
          const int64_t given = n->as_integer()->get();
          // The lower limit must be tested here, because Integer only demands 0 or more: a stage
          // of 0 in format 2 would wrap around in the subtraction below.
          if (given < static_cast<int64_t>(d.first) || given > static_cast<int64_t>(d.last)) {
            Fail(*n, std::string(d.key) + " is " + std::to_string(given) + "; it must be " +
                         std::to_string(d.first) + ".." + std::to_string(d.last) +
                         (format < 2 ? " (a file without format = 2 counts the stages from 0)"
                                     : ""));
          }
        }
        // Stage 3 is stored as 2 in format 2, and as 3 in format 1, where `first` is 0.
        result.SetDword(d.value, static_cast<uint32_t>(Integer(*n, d.key, d.last) - d.first));
      }
    }
    // The lighting and the report rate in words; a number is the code itself.
    if (const toml::node* n = root.get("lighting"); n && n->is_string()) {
      std::string why;
      std::optional<uint32_t> value =
          ParseLighting(n->as_string()->get(), result.Dword(s::kLightValue), &why);
      if (!value) Fail(*n, why);
      result.SetDword(s::kLightValue, *value);
    }
    if (const toml::node* n = root.get("polling-rate"); n && n->is_string()) {
      std::string why;
      std::optional<uint32_t> code = ParseReportRate(n->as_string()->get(), &why);
      if (!code) Fail(*n, why);
      result.SetDword(s::kPollingRateValue, *code);
    }
    if (const toml::node* n = root.get("current-profile")) {
      if (n->is_integer()) {
        // The limit is one above the 32-bit range because the text's number is one more than the
        // stored index.
        const uint64_t number = Integer(*n, "current-profile", uint64_t{0xFFFFFFFF} + 1);
        if (number == 0) Fail(*n, "current-profile counts from 1 (the first profile)");
        auto stored = result.Dword(s::kCurrentProfileValue);
        // A number past the last profile is accepted only if it is what the snapshot already
        // holds, as the writer would have given it.
        if (number > count && !(stored && *stored == number - 1)) {
          Fail(*n, "there is no profile " + std::to_string(number) + "; there " +
                       (count == 1 ? "is 1" : "are " + std::to_string(count)));
        }
        result.SetDword(s::kCurrentProfileValue, static_cast<uint32_t>(number - 1));
      } else {
        const std::u16string name = Field(*n, "current-profile");
        std::optional<size_t> found;
        for (size_t i = 0; i < count && !found; ++i) {
          if (config.entryName(i) == name) found = i;
        }
        if (!found) Fail(*n, "no profile is called \"" + text::ToUtf8(name) + "\"");
        result.SetDword(s::kCurrentProfileValue, static_cast<uint32_t>(*found));
      }
    } else if (mode == TextImport::Replace) {
      // The current profile stays the profile of its name, wherever the file puts it;
      // when the file has no profile of that name, the first one is current.
      if (auto current = result.Dword(s::kCurrentProfileValue)) {
        std::optional<size_t> same;
        // The stored number is an index, which a new order would point at another profile. With A,
        // B before and B current, a file listing B, A moves the index from 1 to 0. The exact name
        // is tried before one that differs in letter case.
        if (*current < oldCount) {
          const std::u16string name = before.entryName(*current);
          for (size_t i = 0; i < count && !same; ++i) {
            if (config.entryName(i) == name) same = i;
          }
          for (size_t i = 0; i < count && !same; ++i) {
            if (text::EqualsIgnoreCase(config.entryName(i), name)) same = i;
          }
        } else if (*current < count) {
          same = *current;  // no profile of that number before: nothing to follow
        }
        // Nothing is written when the index stays the same. A profile that is gone makes the first
        // one current.
        if (same != current) result.SetDword(s::kCurrentProfileValue, static_cast<uint32_t>(same.value_or(0)));
      }
    }
    // The fallback profile: a profile's name, or "none".
    if (const toml::node* n = root.get("fallback-profile")) {
      const std::u16string name = Field(*n, "fallback-profile");
      std::optional<size_t> found;
      for (size_t i = 0; i < count && !found; ++i) {
        // Profiles are searched before the word is tested, so a profile that is really called
        // "none" is found as such.
        if (config.entryName(i) == name) found = i;
      }
      if (!found && name != u"none") {
        Fail(*n, "no profile is called \"" + text::ToUtf8(name) + "\" (or \"none\")");
      }
      // Not stored in the snapshot: ReadProfileText hands it to the caller, who keeps the fallback
      // elsewhere.
      fallback_ = found ? std::optional<uint32_t>(static_cast<uint32_t>(*found))
                        : std::optional<uint32_t>(kNoFallbackProfile);
    }

    // The profile records.
    for (size_t a = 0; a < slots.size(); ++a) {
      // The patches go on after the record is built from the words, so they win over them. Raw has
      // already checked that each lies within the record.
      ProfileRecord record = BuildProfile(profiles[a]);
      std::vector<uint8_t> bytes = ProfileBytes(record);
      for (const auto& [offset, data] : profiles[a].raw) {
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<ptrdiff_t>(offset));
      }
      result.Set(slots[a].valueName, platform::REG_BINARY, std::move(bytes));
    }
    // Records of profiles no longer in the table go.
    for (const std::u16string& old : oldNames) {
      bool used = false;
      for (size_t i = 0; i < config.UsedProfileCount(); ++i) {
        used = used || text::EqualsIgnoreCase(config.entryValueName(i), old);
      }
      if (!used && !IsFixedValueName(old)) result.Remove(old);
    }
    const bool changed =
        !std::equal(config.bytes().begin(), config.bytes().end(), before.bytes().begin());
    // Keeps a text with, say, only a dpi-stage from creating a configuration value where none was
    // stored.
    const bool described =
        !profiles.empty() || root.get("mode") || root.get("osd") || root.get("raw");
    if (changed || (!result.Find(s::kConfigValue) && described)) result.SetConfiguration(config);
    *target = std::move(result);
  }

  std::string fileName_;
};

}  // namespace

bool ReadProfileText(std::string_view text, std::string_view fileName, TextImport mode,
                     SettingsSnapshot* snapshot, std::string* error,
                     std::optional<uint32_t>* fallback) {
  TextReader reader(fileName);
  if (!reader.Read(text, mode, snapshot, error)) return false;
  // *fallback is assigned only when the text has a fallback-profile line; otherwise the caller's
  // value stays as it was.
  if (fallback && reader.fallback_) *fallback = reader.fallback_;
  return true;
}

bool ReadProfileTextFile(const std::string& path, TextImport mode, SettingsSnapshot* snapshot,
                         std::string* error, std::optional<uint32_t>* fallback) {
  std::string text;
  // Files are read up to kProfileTextLimit. The path then also serves as the file name in
  // messages.
  if (!ReadSettingsFile(path, kProfileTextLimit, &text, error)) return false;
  return ReadProfileText(text, path, mode, snapshot, error, fallback);
}

bool SetButtonFunction(ProfileRecord& record, size_t button, std::string_view words,
                       std::string* error) {
  if (button >= s::kButtonCount) {
    *error = "there is no button " + std::to_string(button);
    return false;
  }
  ButtonSpec parsed;
  if (!ParseFunction(words, button, &parsed, error)) return false;
  // Replaces the whole button, so an earlier name, repeat mode and end delay return to their
  // defaults. If the words do not parse, the record is left alone.
  record.button(button) = BuildButton(button, parsed);
  return true;
}

std::string DescribeButtonFunction(const ProfileRecord& record, size_t button) {
  if (button >= s::kButtonCount) return {};
  const ButtonRecord& r = record.button(button);
  std::string words = FunctionWords(r, button);
  if (r.function() == s::Macro) {
    // A macro of one chord is shown by the chord's name whatever its mode, delay or label, whereas
    // WriteButton also demands that these are the defaults.
    if (r.StepListLength() == 1 && !ChordName(r.step(0).code).empty()) {
      return std::string(ChordName(r.step(0).code));
    }
    std::string repeat = RepeatWords(r);
    // Joins "while held" into "while-held" so that the mode is one word in front of the steps. The
    // blank in "count 3" stays.
    for (char& c : repeat) {
      if (c == ' ' && repeat.starts_with("while")) c = '-';
    }
    // The mode must stand before the steps, as ParseFunction expects: "macro count 3 +Ctrl C
    // -Ctrl". A mode without words is shown as "once".
    words += " " + (repeat.empty() ? "once" : repeat);
    std::string steps = StepsWords(DescribeSteps(r));
    if (!steps.empty()) words += " " + steps;
  }
  return words;
}

}  // namespace q63::profiles
