// The profile text: the mouse's settings as a TOML file that people edit by hand.
//
//   format = 2                 # the stages count from 1 (a file without it: from 0)
//   mode = "host"              # host: the service plays the buttons; on-board: the mouse alone
//   osd = true                 # show DPI and profile changes on screen
//   dpi-stage = 3              # 1..4
//   lighting = "static #f80"  # off | static | breathing | spectrum, and a colour #rgb
//   polling-rate = "1000 Hz"   # 125, 250, 500 or 1000 Hz
//   current-profile = "Game"   # a profile's name, or its number (1 = the first)
//
//   [[profile]]
//   name = "Game"
//   application = "game.exe"   # in front, this program makes the profile current
//   stay-in-profile = false
//   dpi = [1, 1, 2, 4]         # level of stages 1..4: 1 = 800, 2 = 1600, 3 = 3200, 4 = 4000 DPI
//
//   [profile.buttons]
//   left = "native"            # what the button does on the mouse by itself
//   back = "key A"             # a key, repeated while the button is held
//   forward = "copy"           # a built-in chord
//   wheel-up = "launch /usr/bin/gimp"
//   dpi-up = "dpi up"
//
//   [profile.buttons.middle]   # a macro
//   do = "macro"
//   name = "Copy line"
//   repeat = "once"            # once | count N | while held | toggle
//   steps = ["Home", "+Shift", "End", "-Shift", "+Ctrl", "C", "-Ctrl", "50ms"]
//   end-delay = 50             # ms after each pass
//
// Functions in words: native, disabled, click left|right|middle|back|forward,
// key KEY, macro, launch PROGRAM, dpi cycle|up|down, sniper, wheel up|down,
// profile cycle|up|down, a chord's name (cut, copy, paste, select-all, find, new,
// print, save, close-window, lock, explorer, run, desktop), function N (a code the
// service passes to the mouse as is). A macro can also be given on one line:
// "macro once +Ctrl C -Ctrl 50ms", "macro count 3 A", "macro while-held Space".
// Steps: "+KEY" press, "-KEY" release, "KEY" press and release, "Nms" wait, a chord.
//
// The lighting and the polling rate take a number too: the code itself, for codes the
// words do not name (profiles/device_values.h).
//
// Nothing stored is lost: bytes of a record that the words above do not describe
// (for example what an older configuration program left in unused fields) are kept
// in `raw = ["OFFSET:HEX", ...]` lists, the configuration record's at the top, each
// profile record's in its profile; they are written only where such bytes exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "profiles/settings_snapshot.h"
#include "settings/records.h"

namespace q63::profiles {

// The format the texts are written in: 2 counts dpi-stage from 1 (1..4). A text
// without `format` was written before, and its dpi-stage counts from 0 (0..3).
inline constexpr int kProfileTextFormat = 2;

// The buttons by index, as the text names them.
inline constexpr const char* kButtonNames[settings::kButtonCount] = {
    "left", "right", "middle", "dpi-up", "dpi-down", "forward", "back", "wheel-up", "wheel-down"};
// The button index of a name (or of its number 0..8); nothing for another word.
std::optional<size_t> ButtonByName(std::string_view name);

// The fallback profile's stored index for "none" (an index past every profile).
inline constexpr uint32_t kNoFallbackProfile = 0xFFFFFFFF;

// The text of the settings in `snapshot`: the configuration and every used profile,
// or with `onlyProfile` just that profile (by table index), with its `record` named.
// `fallback`, the fallback profile's index (kept apart from the settings records),
// is written as `fallback-profile = "NAME"` in the whole settings' text.
std::string WriteProfileText(const SettingsSnapshot& snapshot,
                             std::optional<size_t> onlyProfile = std::nullopt,
                             std::optional<uint32_t> fallback = std::nullopt);

enum class TextImport {
  // The file is the whole settings: its profiles replace all profiles, and profile
  // records no longer used are deleted. Values the file leaves out are kept.
  Replace,
  // The file's profiles replace the profiles with the same `record` (or, without
  // one, the same name) and the others are added; the rest stays.
  Merge,
};

// Reads a profile text into `snapshot`. On any fault: false, `snapshot` unchanged,
// and *error = "FILE:LINE:COLUMN: what is wrong" (`fileName` as given). A
// `fallback-profile` in the text (a profile's name, or "none") goes to *fallback as
// the profile's index (kNoFallbackProfile for none); without one *fallback stays.
bool ReadProfileText(std::string_view text, std::string_view fileName, TextImport mode,
                     SettingsSnapshot* snapshot, std::string* error,
                     std::optional<uint32_t>* fallback = nullptr);
// The same for the file at `path`; one that cannot be read gives "FILE: cannot read it".
bool ReadProfileTextFile(const std::string& path, TextImport mode, SettingsSnapshot* snapshot,
                         std::string* error, std::optional<uint32_t>* fallback = nullptr);

// ---- one button ----

// Sets button `button` of `record` from a function in words ("key F5", "dpi up",
// "macro once +Ctrl C -Ctrl"), as the text's string form implies it: the record is
// rebuilt whole (label, repeat mode, end delay and steps take the function's
// defaults). False with the reason in *error (without a position).
bool SetButtonFunction(settings::ProfileRecord& record, size_t button, std::string_view words,
                       std::string* error);
// The function of button `button` in words, as the text writes it ("native",
// "key A", "macro", "launch /usr/bin/gimp").
std::string DescribeButtonFunction(const settings::ProfileRecord& record, size_t button);

// The profile the service writes at its first start: every button native with its
// function's English name, DPI levels 1, 1, 2, 4.
settings::ProfileRecord DefaultProfile();

// The DPI a level code stands for (1 = 800, 2 = 1600, 3 = 3200, 4 = 4000, ...).
unsigned DpiOfLevel(unsigned level);
// The level code that gives `dpi` (800 -> 1, 3200 -> 3, 4000 -> 4, 4800 -> 6);
// nothing for a resolution no level gives (2400, 1000, above 204000).
std::optional<unsigned> LevelOfDpi(unsigned dpi);

}  // namespace q63::profiles
