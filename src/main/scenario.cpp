/*
 * Plays a scenario text against the service on a simulated desktop and prints the journal. Reader
 * turns the whole file into commands before a world exists, so a malformed line ends the run with
 * nothing started. The untimed commands at the head are then applied to the simulated registry,
 * the service is spawned, and the timed commands follow at their virtual times. A button edit
 * takes the same path in both phases, but once the service runs a message also tells it to apply
 * the change. The status returned depends on the faults the world saw and on whether the service
 * ended.
 */
#include "main/scenario.h"

#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "app/orvane_hid.h"
#include "backends/sim/sim_world.h"
#include "device/translation.h"
#include "main/demo.h"
#include "platform/text.h"
#include "profiles/key_names.h"
#include "profiles/profile_text.h"
#include "profiles/reg_file.h"
#include "profiles/settings_snapshot.h"
#include "settings/records.h"
#include "settings/registry_values.h"
#include "settings/settings_store.h"
#include "shared/service_messages.h"

namespace q63::scenario {

using namespace q63::platform;

namespace {

// Virtual milliseconds: how long the service may take to end after the last command, and the limit
// for a WM_CLOSE that is sent rather than posted.
constexpr uint64_t kEndWaitMs = 60000;
constexpr uint32_t kApplyAll = 255;

// The position in this list is the button number used by the profile records and the virtual
// mouse, so the order must not change.
constexpr const char* kButtonNames[settings::kButtonCount] = {
    "left", "right", "middle", "dpi-up", "dpi-down", "forward", "back", "wheel-up", "wheel-down"};

struct NamedFunction {
  const char* name;
  uint8_t function;
};
// These names are compared with a lower-cased word, so they have to be lower case here. "native",
// "key" and "macro" are missing because ParseEdit handles them itself.
constexpr NamedFunction kFunctions[] = {
    {"none", settings::No_Function},
    {"left", settings::Left},
    {"right", settings::Right},
    {"middle", settings::Middle},
    {"back", settings::Back},
    {"forward", settings::Forward},
    {"scroll-up", settings::Scroll_Up},
    {"scroll-down", settings::Scroll_Down},
    {"dpi-up", settings::DPI_Up},
    {"dpi-down", settings::DPI_Down},
    {"dpi-select", settings::DPI_Select},
    {"sniper", settings::Sniper},
};

struct NamedMode {
  const char* name;
  uint8_t mode;
};
constexpr NamedMode kModes[] = {{"once", settings::Once},
                                {"count", settings::Count},
                                {"while-held", settings::WhileHeld},
                                {"toggle", settings::Toggle}};

// What `set` gives a button.
struct ButtonEdit {
  // Takes precedence: when set, EditStoredButton ignores the function and the steps.
  bool native = false;
  uint8_t function = 0;
  uint8_t repeatMode = 0;
  uint16_t repeatCount = 0;
  std::vector<settings::MacroStep> steps;  // the key of a Key function, a macro's steps
};

enum class Verb {
  Settings,
  Set,
  Press,
  Release,
  Click,
  Wheel,
  Plug,
  Unplug,
  Lock,
  Unlock,
  Foreground,
  Close,
  CloseSent,
  End
};

// One parsed line. Which of the later fields are filled depends on the verb; the rest keep their
// defaults.
struct Command {
  int line = 0;
  // Set for 'at' lines. The first timed command marks the end of the set-up.
  bool timed = false;
  uint64_t at = 0;
  Verb verb = Verb::End;
  // Filled for timed lines only, as set-up commands are not journaled.
  std::string text;  // the command as written, for the journal
  int button = 0;
  bool up = false;   // wheel direction
  std::string name;  // settings file, foreground program
  ButtonEdit edit;
};

// Splits at white space and knows no quotes, so a file or program name in a scenario cannot
// contain a space. A blank line gives an empty list.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 text stays intact.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

template <typename T>
bool Number(const std::string& word, T* out) {
  // The whole word has to be a number that fits the type. For uint16_t "65535" passes, while
  // "65536", "-1", "12x" and an empty word fail. After "12x" the target may already hold 12, so
  // callers use it only on success.
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, *out);
  return ec == std::errc{} && ptr == end;
}

// Accepts a single digit from 0 to 8 or a name in any case, and gives -1 otherwise: "6" and "Back"
// both give 6, "06" gives -1.
int ParseButton(const std::string& word) {
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '8') return word[0] - '0';
  for (int i = 0; i < static_cast<int>(settings::kButtonCount); ++i) {
    if (Lower(word) == kButtonNames[i]) return i;
  }
  return -1;
}

// The virtual key of a key name as the profile text names keys ("A", "F5", "Enter",
// "LeftShift", ...), ignoring case; 0 for a name it does not have.
uint8_t KeyByName(const std::string& name) {
  std::optional<uint8_t> code = profiles::KeyCodeByName(name);
  return code ? *code : 0;
}

// Parses a scenario and stops at the first error. A parse method that returns false has already
// printed its message, so callers just pass the failure on.
class Reader {
 public:
  Reader(std::string path, std::FILE* err) : path_(std::move(path)), err_(err) {}

  // Returns false so that one return statement can both report and fail. Read, which returns an
  // optional, adds nullopt with the comma operator.
  bool Fail(int line, const std::string& what) {
    std::fprintf(err_, "%s:%d: %s\n", path_.c_str(), line, what.c_str());
    return false;
  }

  // Reads the function starting at w[at] and everything after it to the end of the line, so it
  // also checks for surplus words itself.
  bool ParseEdit(const std::vector<std::string>& w, size_t at, int line, ButtonEdit* edit) {
    if (at >= w.size()) return Fail(line, "set needs a function after the button");
    const std::string fn = Lower(w[at]);
    // The surplus word is only read when it exists, because the size test comes first and ends the
    // expression.
    auto noMore = [&](size_t used) {
      return at + used >= w.size() ||
             Fail(line, "unexpected '" + w[at + used] + "' after the function");
    };
    if (fn == "native") {
      edit->native = true;
      return noMore(1);
    }
    for (const auto& f : kFunctions) {
      if (fn == f.name) {
        edit->function = f.function;
        return noMore(1);
      }
    }
    if (fn == "key") {
      if (at + 1 >= w.size()) return Fail(line, "key needs a key name, e.g. 'key A' or 'key F5'");
      uint8_t vk = KeyByName(w[at + 1]);
      if (vk == 0) return Fail(line, "unknown key name '" + w[at + 1] + "'");
      edit->function = settings::Key;
      // A Key function stores a single step, the key going down, with no step for its release.
      edit->steps = {settings::MacroStep{vk, 0, 1}};
      return noMore(2);
    }
    if (fn == "macro") {
      edit->function = settings::Macro;
      size_t i = at + 1;
      if (i >= w.size())
        return Fail(line, "macro needs a mode: once, count N, while-held or toggle");
      bool known = false;
      for (const auto& m : kModes) {
        if (Lower(w[i]) == m.name) {
          edit->repeatMode = m.mode;
          known = true;
        }
      }
      if (!known) return Fail(line, "unknown macro mode '" + w[i] + "'");
      ++i;
      // Only count takes a number. In the other modes the macro's steps follow directly and the
      // pass count stays 0.
      if (edit->repeatMode == settings::Count) {
        if (i >= w.size() || !Number(w[i], &edit->repeatCount)) {
          return Fail(line, "count needs a number of passes (0..65535)");
        }
        ++i;
      }
      for (; i < w.size(); ++i) {
        const std::string& s = w[i];
        uint16_t ms = 0;
        // "30ms" becomes a wait of 30. A word that fails this test, such as "70000ms", which does
        // not fit 16 bits, is tried as a key name below.
        if (s.size() > 2 && s.ends_with("ms") && Number(s.substr(0, s.size() - 2), &ms)) {
          edit->steps.push_back({device::kStepWait, 0, ms});
          continue;
        }
        const bool down = s[0] == '+', upOnly = s[0] == '-';
        std::string key = (down || upOnly) ? s.substr(1) : s;
        uint8_t vk = KeyByName(key);
        if (vk == 0) return Fail(line, "unknown macro step '" + s + "' (+KEY, -KEY, KEY or Nms)");
        if (!upOnly) edit->steps.push_back({vk, 0, 1});
        if (!down) edit->steps.push_back({vk, 0, 0});
      }
      // One step is kept free for the empty one that EditStoredButton writes after the last, so
      // the most a macro can have is kStepCount - 1.
      if (edit->steps.size() >= settings::kStepCount) return Fail(line, "too many macro steps");
      return true;
    }
    return Fail(line, "unknown function '" + w[at] + "'");
  }

  bool ParseButtonWord(const std::vector<std::string>& w, size_t at, int line, int* button) {
    // Callers pass the position after the verb, so w[at - 1] is the verb itself and exists.
    if (at >= w.size()) return Fail(line, "'" + w[at - 1] + "' needs a button");
    *button = ParseButton(w[at]);
    if (*button < 0) {
      return Fail(line, "unknown button '" + w[at] +
                            "' (0..8, left, right, middle, dpi-up, dpi-down, forward, back, "
                            "wheel-up, wheel-down)");
    }
    return true;
  }

  // The verb stands at w[at]: position 0 in an untimed set line, 2 after "at MS". The caller has
  // set the line number, which the messages need.
  bool ParseCommand(const std::vector<std::string>& w, size_t at, Command* c) {
    const int line = c->line;
    const std::string verb = Lower(w[at]);
    // Counts the words taken, the verb included. The test at the end reports the first one left
    // over.
    size_t used = 1;
    if (verb == "press" || verb == "release" || verb == "click") {
      c->verb = verb == "press" ? Verb::Press : verb == "release" ? Verb::Release : Verb::Click;
      if (!ParseButtonWord(w, at + 1, line, &c->button)) return false;
      used = 2;
    } else if (verb == "wheel") {
      c->verb = Verb::Wheel;
      if (at + 1 >= w.size() || (w[at + 1] != "up" && w[at + 1] != "down")) {
        return Fail(line, "wheel needs 'up' or 'down'");
      }
      c->up = w[at + 1] == "up";
      used = 2;
    } else if (verb == "plug" || verb == "unplug" || verb == "lock" || verb == "unlock" ||
               verb == "end") {
      c->verb = verb == "plug"     ? Verb::Plug
                : verb == "unplug" ? Verb::Unplug
                : verb == "lock"   ? Verb::Lock
                : verb == "unlock" ? Verb::Unlock
                                   : Verb::End;
    } else if (verb == "close") {
      c->verb = Verb::Close;
      // A bare "close" means the same as "close posted". Only "close sent" delivers the message by
      // sending it.
      if (at + 1 < w.size() && w[at + 1] == "sent") {
        c->verb = Verb::CloseSent;
        used = 2;
      } else if (at + 1 < w.size() && w[at + 1] == "posted") {
        used = 2;
      }
    } else if (verb == "foreground") {
      c->verb = Verb::Foreground;
      if (at + 1 >= w.size()) return Fail(line, "foreground needs a program's file name");
      c->name = w[at + 1];
      used = 2;
    } else if (verb == "set") {
      c->verb = Verb::Set;
      if (!ParseButtonWord(w, at + 1, line, &c->button)) return false;
      // Returns directly because ParseEdit takes the rest of the line, which the count of used
      // words does not cover.
      return ParseEdit(w, at + 2, line, &c->edit);
    } else {
      return Fail(line, "unknown command '" + w[at] + "'");
    }
    if (at + used < w.size()) return Fail(line, "unexpected '" + w[at + used] + "'");
    return true;
  }

  std::optional<std::vector<Command>> Read() {
    std::ifstream in(path_);
    if (!in) {
      std::fprintf(err_, "%s: cannot read it\n", path_.c_str());
      return std::nullopt;
    }
    std::vector<Command> commands;
    bool timed = false;
    uint64_t last = 0;
    bool ended = false;
    int lineNo = 0;
    for (std::string raw; std::getline(in, raw);) {
      ++lineNo;
      // A # starts a comment anywhere in a line, even inside a word. Without one, find gives npos
      // and the whole line is kept.
      std::string line = raw.substr(0, raw.find('#'));
      std::vector<std::string> w = Words(line);
      if (w.empty()) continue;
      if (ended) return Fail(lineNo, "nothing may follow 'end'"), std::nullopt;
      Command c;
      c.line = lineNo;
      const std::string verb = Lower(w[0]);
      if (verb == "settings") {
        // Settings files are written straight into the registry before the service starts, so they
        // have no meaning once timed commands have begun.
        if (timed)
          return Fail(lineNo, "settings must come before the first 'at' line"), std::nullopt;
        if (w.size() != 2) return Fail(lineNo, "settings needs one file name"), std::nullopt;
        c.verb = Verb::Settings;
        c.name = Resolve(w[1]);
      } else if (verb == "set") {
        if (timed) {
          return Fail(lineNo, "after the first 'at' line, write 'at MS set ...'"), std::nullopt;
        }
        if (!ParseCommand(w, 0, &c)) return std::nullopt;
      } else if (verb == "at") {
        if (w.size() < 3) return Fail(lineNo, "'at MS COMMAND' expected"), std::nullopt;
        if (!Number(w[1], &c.at)) {
          return Fail(lineNo, "'" + w[1] + "' is not a time in milliseconds"), std::nullopt;
        }
        // Times are absolute and may not go backwards. Equal times are allowed and run in the
        // order of the file.
        if (c.at < last) {
          return Fail(lineNo,
                      "time " + w[1] + " is before the previous line's " + std::to_string(last)),
                 std::nullopt;
        }
        last = c.at;
        timed = c.timed = true;
        if (!ParseCommand(w, 2, &c)) return std::nullopt;
        // Only a timed 'end' can get here, and after it any line that is not blank or a comment is
        // an error.
        ended = c.verb == Verb::End;
        // Joins the words after the time with single spaces: "at 500  click   left" is journaled
        // as "click left".
        for (size_t i = 2; i < w.size(); ++i) c.text += (i > 2 ? " " : "") + w[i];
      } else {
        return Fail(lineNo, "unknown line '" + w[0] + "' (settings, set or at MS COMMAND)"),
               std::nullopt;
      }
      commands.push_back(std::move(c));
    }
    return commands;
  }

  // A file named in the scenario is found beside the scenario.
  std::string Resolve(const std::string& name) const {
    // With the scenario at "tests/a.txt", "my.reg" becomes "tests/my.reg". An absolute name is
    // left as it is.
    if (!name.empty() && name[0] == '/') return name;
    size_t cut = path_.find_last_of('/');
    return cut == std::string::npos ? name : path_.substr(0, cut + 1) + name;
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::FILE* err_;
};

// The default settings with one profile, as a configuration program stores them.
void StoreDefaultSettings(sim::SimWorld& world) {
  settings::SettingsStore scratch(world.platform().threads);
  settings::Settings defaults(world.platform().registry, scratch, {});
  defaults.FillDefaultProfile();
  settings::ConfigurationRecord config;
  config.setProfileCount(1);
  // The value name "1" has to match the name the record is stored under at the end.
  config.setEntry(0, settings::ProfileEntry{u"Profile 1", u"1", u"", 0});
  std::vector<uint8_t> record(settings::ProfileRecord::kSize);
  scratch.liveProfile().WriteTo(record);
  const std::u16string key(settings::kSettingsKey);
  world.registry().Put(key, u"config", REG_BINARY,
                       std::vector<uint8_t>(config.bytes().begin(), config.bytes().end()));
  world.registry().PutDword(key, u"currentprofile", 0);
  world.registry().Put(key, u"1", REG_BINARY, record);
}

// Changes button `b` of the current profile's stored record.
void EditStoredButton(sim::SimWorld& world, int b, const ButtonEdit& edit) {
  const std::u16string key(settings::kSettingsKey);
  // Storing the defaults first makes sure that a config value exists, as the read below
  // dereferences it without a test.
  if (!world.registry().Get(key, u"config")) StoreDefaultSettings(world);
  settings::ConfigurationRecord config;
  config.ReadFrom(world.registry().Get(key, u"config")->data);
  uint32_t current = world.registry().GetDword(key, u"currentprofile").value_or(0);
  std::u16string valueName = config.entryValueName(current);
  // An entry without a value name falls back to "1", the name StoreDefaultSettings uses.
  if (valueName.empty()) valueName = u"1";

  // The defaults are only a base: a stored record is read over them, and if there is none the edit
  // applies to the default profile.
  settings::SettingsStore scratch(world.platform().threads);
  settings::Settings defaults(world.platform().registry, scratch, {});
  defaults.FillDefaultProfile();
  settings::ProfileRecord profile = scratch.liveProfile();
  if (auto stored = world.registry().Get(key, valueName)) profile.ReadFrom(stored->data);

  settings::ButtonRecord& r = profile.button(static_cast<size_t>(b));
  r.setButton(static_cast<uint8_t>(b));
  // Native gives the button its own function back, looked up by its number.
  r.setFunction(edit.native ? settings::nativeFunction[b] : edit.function);
  // For any other function the stored steps and repeat settings stay as they were.
  if (!edit.native && (edit.function == settings::Key || edit.function == settings::Macro)) {
    // Runs one past the last step on purpose and writes an empty one there, so the rest of an
    // earlier, longer macro does not follow on directly. For 'key A' step 0 is the key and step 1
    // is empty. ParseEdit's limit keeps the index within the record.
    for (size_t i = 0; i <= edit.steps.size(); ++i) {
      r.setStep(i, i < edit.steps.size() ? edit.steps[i] : settings::MacroStep{});
    }
    r.setRepeatMode(edit.repeatMode);
    r.setRepeatCount(edit.repeatCount);
    r.setEndDelay(0);
  }
  std::vector<uint8_t> bytes(settings::ProfileRecord::kSize);
  profile.WriteTo(bytes);
  world.registry().Put(key, valueName, REG_BINARY, bytes);
}

// A profile text (".toml") rather than a registry export.
bool IsProfileText(const std::string& file) {
  // The length test keeps substr in range, and a file called just ".toml" does not count.
  return file.size() > 5 && Lower(file.substr(file.size() - 5)) == ".toml";
}

// The settings a profile text gives, stored as set-up (not journaled) over what the
// registry holds.
bool StoreProfileText(sim::SimWorld& world, const std::string& file, std::string* error) {
  // Works on a snapshot of the registry and writes nothing until the text has been read and
  // validated, so a bad file leaves the registry as it was.
  auto snapshot = profiles::SettingsSnapshot::Load(world.platform().registry, error);
  if (!snapshot ||
      !profiles::ReadProfileTextFile(file, profiles::TextImport::Replace, &*snapshot, error)) {
    return false;
  }
  // Only the first fault is reported, as the scenario's messages take one line each.
  if (std::vector<std::string> faults = snapshot->Validate(); !faults.empty()) {
    *error = file + ": " + faults.front();
    return false;
  }
  for (const auto& v : snapshot->values()) {
    world.registry().Put(std::u16string(settings::kSettingsKey), v.name, v.type, v.data);
  }
  return true;
}

}  // namespace

int RunScenarioFile(const std::string& path, const Options& options, std::FILE* out,
                    std::FILE* err) {
  Reader reader(path, err);
  std::optional<std::vector<Command>> commands = reader.Read();
  if (!commands) return kBadScenario;

  sim::SimWorld world;
  std::string directory = options.stringFileDirectory.empty() ? "." : options.stringFileDirectory;
  world.SetModulePath(text::FromUtf8(directory) + u"/Q63Hid.exe");
  world.StartConfigProgram(8);
  // The on-screen display comes up when the service starts it, as the real one does.
  bool osdStarted = false;
  world.OnProgramStart(u"Pellin.exe", [&] {
    // The service may start the program more than once, but the simulated display is to come up a
    // single time.
    if (osdStarted) return;
    osdStarted = true;
    world.StartOsd();
  });

  size_t next = 0;
  // Reader rejects untimed lines after the first 'at', so this loop takes all of them and leaves
  // next at the first timed command.
  for (; next < commands->size() && !(*commands)[next].timed; ++next) {
    const Command& c = (*commands)[next];
    if (c.verb == Verb::Settings && IsProfileText(c.name)) {
      std::string error;
      // The contents of a settings file are first looked at here, after parsing. An error still
      // carries the scenario's line and gives the same status as a malformed one.
      if (!StoreProfileText(world, c.name, &error)) {
        std::fprintf(err, "%s:%d: %s\n", path.c_str(), c.line, error.c_str());
        return kBadScenario;
      }
    } else if (c.verb == Verb::Settings) {
      std::string error;
      auto values = profiles::ReadRegFile(c.name, &error);
      if (!values) {
        std::fprintf(err, "%s:%d: %s\n", path.c_str(), c.line, error.c_str());
        return kBadScenario;
      }
      // A registry export brings its own keys, so its values go where the file says. A profile
      // text always goes to the settings key.
      for (const auto& v : *values) world.registry().Put(v.key, v.name, v.type, v.data);
    } else {
      // Set is the only other verb that Reader lets through untimed.
      EditStoredButton(world, c.button, c.edit);
    }
  }

  world.journal().Add("demo", "the service starts");
  int exitCode = -1;
  uint32_t main = world.Spawn("main", [&] {
    exitCode = app::RunService(world.platform());
    return static_cast<uint32_t>(exitCode);
  });
  world.Settle();

  // Windows by program name, so that bringing the same program forward twice uses one window
  // rather than adding a second.
  std::map<std::string, WindowId> applications;
  bool ended = false;
  for (; next < commands->size(); ++next) {
    const Command& c = (*commands)[next];
    // Runs the world up to the command's time: at 200 ms, a command for 500 runs it for 300. If
    // the clock is already there or past it, the command follows at once.
    if (c.at > world.Now()) world.RunFor(c.at - world.Now());
    // Journaled before it is carried out, so its effects are listed below it.
    world.journal().Add("demo", c.text);
    mouse::VirtualMouse& m = world.mouse();
    // Looked up anew for each command, because the window appears during start-up and goes away
    // when the service closes. The commands that need it do nothing without it.
    const WindowId window = world.FindWindowByTitle(shared::kMainWindowTitle);
    switch (c.verb) {
      case Verb::Press:
        m.PressButton(c.button);
        break;
      case Verb::Release:
        m.ReleaseButton(c.button);
        break;
      case Verb::Click:
        // Time is not advanced between the two, so a click has no hold time. A scenario that needs
        // one uses press and release at different times.
        m.PressButton(c.button);
        m.ReleaseButton(c.button);
        break;
      case Verb::Wheel:
        m.WheelNotch(c.up);
        break;
      case Verb::Plug:
        m.Plug();
        break;
      case Verb::Unplug:
        m.Unplug();
        break;
      case Verb::Lock:
        world.SessionChange(WTS_SESSION_LOCK);
        break;
      case Verb::Unlock:
        world.SessionChange(WTS_SESSION_UNLOCK);
        break;
      case Verb::Foreground: {
        auto it = applications.find(c.name);
        if (it == applications.end()) {
          // Made-up process ids, counted up from 3000 so that each program gets its own.
          uint32_t pid = 3000 + static_cast<uint32_t>(applications.size());
          it =
              applications.emplace(c.name, world.AddApplication(pid, text::FromUtf8(c.name))).first;
        }
        world.SetForeground(it->second);
        break;
      }
      case Verb::Close:
        if (window) world.PostFromOutside(window, WM_CLOSE, 0, 0);
        break;
      case Verb::CloseSent:
        // Unlike the posted close above, this one is given a limit, the same 60 virtual seconds as
        // the final wait.
        if (window) world.SendFromOutside(window, WM_CLOSE, 0, 0, kEndWaitMs);
        break;
      case Verb::Set:
        EditStoredButton(world, c.button, c.edit);
        // The record is stored first and the message posted after it, so the service finds the new
        // record when it handles the message.
        if (window) world.PostFromOutside(window, shared::MSG_APPLY_SETTINGS, 0, kApplyAll);
        break;
      case Verb::End:
        ended = true;
        break;
      case Verb::Settings:
        break;  // only before the start
    }
    if (ended) break;
  }

  bool finished = world.ThreadFinished(main);
  // Without an 'end' the service is expected to finish, usually after a close, and gets up to 60
  // virtual seconds for it. An 'end' stops the run where it is, with the service possibly still
  // running.
  if (!ended && !finished) {
    finished = world.RunUntil([&] { return world.ThreadFinished(main); }, kEndWaitMs);
  }
  const uint64_t now = world.Now();
  bool clean = demo::PrintJournal(world, options.verbose, out);
  // Faults seen by the world make the run a failed one, whatever exit code the service gave.
  int status = clean ? kRunEnded : kRunFailed;
  if (ended) {
    std::fprintf(out, "run ended at %llu ms\n", static_cast<unsigned long long>(now));
  } else if (finished) {
    std::fprintf(out, "service ended with exit code %d\n", exitCode);
  } else {
    std::fprintf(out, "service still running at %llu ms\n", static_cast<unsigned long long>(now));
    // Replaces the status set above, so a service that does not end is reported as such even when
    // there were faults too.
    status = kStillRunning;
  }
  std::fflush(out);
  world.Shutdown();
  return status;
}

}  // namespace q63::scenario
