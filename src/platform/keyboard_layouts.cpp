/*
 * Translates between scan codes and virtual keys by reading tables that are built at compile time.
 * A layout begins as a plain table, and ScansOf turns it round into the reverse table; the
 * prefixed codes and the keypad's digits sit in tables common to both layouts. MapVirtualKeyEx
 * picks the layout through Find, then hands the code to one of two lookup helpers, one for each
 * direction. The tables are constants, so no call depends on an earlier one.
 */
#include "platform/keyboard_layouts.h"

#include <array>

namespace q63::platform::layouts {
namespace {

// Virtual-key codes used in the tables.
enum : uint8_t {
  VK_CANCEL = 0x03,
  VK_BACK = 0x08,
  VK_TAB = 0x09,
  VK_CLEAR = 0x0C,
  VK_RETURN = 0x0D,
  VK_SHIFT = 0x10,
  VK_CONTROL = 0x11,
  VK_MENU = 0x12,
  VK_PAUSE = 0x13,
  VK_CAPITAL = 0x14,
  VK_ESCAPE = 0x1B,
  VK_SPACE = 0x20,
  VK_PRIOR = 0x21,
  VK_NEXT = 0x22,
  VK_END = 0x23,
  VK_HOME = 0x24,
  VK_LEFT = 0x25,
  VK_UP = 0x26,
  VK_RIGHT = 0x27,
  VK_DOWN = 0x28,
  VK_SNAPSHOT = 0x2C,
  VK_INSERT = 0x2D,
  VK_DELETE = 0x2E,
  VK_HELP = 0x2F,
  VK_LWIN = 0x5B,
  VK_RWIN = 0x5C,
  VK_APPS = 0x5D,
  VK_SLEEP = 0x5F,
  VK_NUMPAD0 = 0x60,
  VK_NUMPAD1 = 0x61,
  VK_NUMPAD2 = 0x62,
  VK_NUMPAD3 = 0x63,
  VK_NUMPAD4 = 0x64,
  VK_NUMPAD5 = 0x65,
  VK_NUMPAD6 = 0x66,
  VK_NUMPAD7 = 0x67,
  VK_NUMPAD8 = 0x68,
  VK_NUMPAD9 = 0x69,
  VK_MULTIPLY = 0x6A,
  VK_ADD = 0x6B,
  VK_SUBTRACT = 0x6D,
  VK_DECIMAL = 0x6E,
  VK_DIVIDE = 0x6F,
  VK_F1 = 0x70,
  VK_F11 = 0x7A,
  VK_F12 = 0x7B,
  VK_F13 = 0x7C,
  VK_F24 = 0x87,
  VK_NUMLOCK = 0x90,
  VK_SCROLL = 0x91,
  VK_LSHIFT = 0xA0,
  VK_RSHIFT = 0xA1,
  VK_LCONTROL = 0xA2,
  VK_RCONTROL = 0xA3,
  VK_LMENU = 0xA4,
  VK_RMENU = 0xA5,
  VK_BROWSER_BACK = 0xA6,
  VK_BROWSER_FORWARD = 0xA7,
  VK_BROWSER_REFRESH = 0xA8,
  VK_BROWSER_STOP = 0xA9,
  VK_BROWSER_SEARCH = 0xAA,
  VK_BROWSER_FAVORITES = 0xAB,
  VK_BROWSER_HOME = 0xAC,
  VK_VOLUME_MUTE = 0xAD,
  VK_VOLUME_DOWN = 0xAE,
  VK_VOLUME_UP = 0xAF,
  VK_MEDIA_NEXT_TRACK = 0xB0,
  VK_MEDIA_PREV_TRACK = 0xB1,
  VK_MEDIA_STOP = 0xB2,
  VK_MEDIA_PLAY_PAUSE = 0xB3,
  VK_LAUNCH_MAIL = 0xB4,
  VK_LAUNCH_MEDIA_SELECT = 0xB5,
  VK_LAUNCH_APP1 = 0xB6,
  VK_LAUNCH_APP2 = 0xB7,
  VK_OEM_1 = 0xBA,
  VK_OEM_PLUS = 0xBB,
  VK_OEM_COMMA = 0xBC,
  VK_OEM_MINUS = 0xBD,
  VK_OEM_PERIOD = 0xBE,
  VK_OEM_2 = 0xBF,
  VK_OEM_3 = 0xC0,
  VK_ABNT_C1 = 0xC1,
  VK_ABNT_C2 = 0xC2,
  VK_OEM_4 = 0xDB,
  VK_OEM_5 = 0xDC,
  VK_OEM_6 = 0xDD,
  VK_OEM_7 = 0xDE,
  VK_OEM_102 = 0xE2,
  VK_OEM_RESET = 0xE9,
  VK_OEM_JUMP = 0xEA,
  VK_OEM_PA1 = 0xEB,
  VK_OEM_PA2 = 0xEC,
  VK_OEM_PA3 = 0xED,
  VK_OEM_WSCTRL = 0xEE,
  VK_OEM_FINISH = 0xF1,
  VK_OEM_AUTO = 0xF3,
  VK_OEM_BACKTAB = 0xF5,
  VK_EREOF = 0xF9,
  VK_ZOOM = 0xFB,
};

// Also the bound that ScanToVirtualKey checks before indexing a plain table; 0x7F is the last code
// answered from there.
constexpr size_t kPlainCodes = 0x80;
using PlainTable = std::array<uint8_t, kPlainCodes>;  // 0: the scan code names no key

// Plain scan codes 0x00..0x7F of the United States layout.
constexpr PlainTable UnitedStatesPlain() {
  // Zero-filled first, so a position that gets no key below, such as 0x55, reads as "no key".
  PlainTable t{};
  t[0x01] = VK_ESCAPE;
  // Digit and letter keys use their ASCII character as virtual-key code: i = 8 puts '9' on 0x0A.
  // The 0 key follows 9 on the row, so it is set by itself.
  for (uint8_t i = 0; i < 9; ++i) t[0x02 + i] = static_cast<uint8_t>('1' + i);
  t[0x0B] = '0';
  t[0x0C] = VK_OEM_MINUS;
  t[0x0D] = VK_OEM_PLUS;
  t[0x0E] = VK_BACK;
  t[0x0F] = VK_TAB;
  const char top[] = "QWERTYUIOP";
  // The bound leaves out the string's closing null; the last letter, P, lands on 0x19.
  for (uint8_t i = 0; i < 10; ++i) t[0x10 + i] = static_cast<uint8_t>(top[i]);
  t[0x1A] = VK_OEM_4;
  t[0x1B] = VK_OEM_6;
  t[0x1C] = VK_RETURN;
  // Modifiers are stored by side, not as the neutral VK_CONTROL. VirtualKeyToScan and the folding
  // in MapVirtualKeyEx both count on this.
  t[0x1D] = VK_LCONTROL;
  const char home[] = "ASDFGHJKL";
  for (uint8_t i = 0; i < 9; ++i) t[0x1E + i] = static_cast<uint8_t>(home[i]);
  t[0x27] = VK_OEM_1;
  t[0x28] = VK_OEM_7;
  t[0x29] = VK_OEM_3;
  t[0x2A] = VK_LSHIFT;
  t[0x2B] = VK_OEM_5;
  const char bottom[] = "ZXCVBNM";
  for (uint8_t i = 0; i < 7; ++i) t[0x2C + i] = static_cast<uint8_t>(bottom[i]);
  t[0x33] = VK_OEM_COMMA;
  t[0x34] = VK_OEM_PERIOD;
  t[0x35] = VK_OEM_2;
  t[0x36] = VK_RSHIFT;
  t[0x37] = VK_MULTIPLY;
  t[0x38] = VK_LMENU;
  t[0x39] = VK_SPACE;
  t[0x3A] = VK_CAPITAL;
  // Covers F1 to F10, ending on 0x44; F11 and F12 sit apart on 0x57 and 0x58.
  for (uint8_t i = 0; i < 10; ++i) t[0x3B + i] = static_cast<uint8_t>(VK_F1 + i);
  t[0x45] = VK_NUMLOCK;
  t[0x46] = VK_SCROLL;
  // The keypad answers with its navigation keys; NumLock turns them into the
  // VK_NUMPAD keys only when keys are typed.
  t[0x47] = VK_HOME;
  t[0x48] = VK_UP;
  t[0x49] = VK_PRIOR;
  t[0x4A] = VK_SUBTRACT;
  t[0x4B] = VK_LEFT;
  t[0x4C] = VK_CLEAR;
  t[0x4D] = VK_RIGHT;
  t[0x4E] = VK_ADD;
  t[0x4F] = VK_END;
  t[0x50] = VK_DOWN;
  t[0x51] = VK_NEXT;
  t[0x52] = VK_INSERT;
  t[0x53] = VK_DELETE;
  t[0x54] = VK_SNAPSHOT;
  t[0x56] = VK_OEM_102;
  t[0x57] = VK_F11;
  t[0x58] = VK_F12;
  t[0x59] = VK_CLEAR;
  t[0x5A] = VK_OEM_WSCTRL;
  t[0x5B] = VK_OEM_FINISH;
  t[0x5C] = VK_OEM_JUMP;
  t[0x5D] = VK_EREOF;
  t[0x5E] = VK_OEM_BACKTAB;
  t[0x5F] = VK_OEM_AUTO;
  t[0x62] = VK_ZOOM;
  t[0x63] = VK_HELP;
  for (uint8_t i = 0; i < 11; ++i) t[0x64 + i] = static_cast<uint8_t>(VK_F13 + i);  // F13..F23
  t[0x6F] = VK_OEM_PA3;
  t[0x71] = VK_OEM_RESET;
  t[0x73] = VK_ABNT_C1;
  t[0x76] = VK_F24;
  t[0x7B] = VK_OEM_PA1;
  t[0x7C] = VK_TAB;
  t[0x7E] = VK_ABNT_C2;
  t[0x7F] = VK_OEM_PA2;
  return t;
}

// The German layout: Y and Z trade places, and the OEM positions carry the German
// keys (ß on 0x0C, the acute accent on 0x0D, Ü on 0x1A, + on 0x1B, Ö on 0x27,
// ^ on 0x29, # on 0x2B, - on 0x35; Ä stays VK_OEM_7 on 0x28).
constexpr PlainTable GermanPlain() {
  // The writes below only move codes around: VK_OEM_MINUS leaves 0x0C for 0x35, and VK_OEM_2
  // leaves 0x35 for 0x2B. Dropping one of them would leave one key listed twice and another
  // without a scan code.
  PlainTable t = UnitedStatesPlain();
  t[0x0C] = VK_OEM_4;
  t[0x0D] = VK_OEM_6;
  t[0x15] = 'Z';
  t[0x1A] = VK_OEM_1;
  t[0x1B] = VK_OEM_PLUS;
  t[0x27] = VK_OEM_3;
  t[0x29] = VK_OEM_5;
  t[0x2B] = VK_OEM_2;
  t[0x2C] = 'Y';
  t[0x35] = VK_OEM_MINUS;
  return t;
}

// `scan` is the low byte alone; the prefix is implied by the table the row stands in.
struct ScanKey {
  uint8_t scan;
  uint8_t virtualKey;
};

// 0xE0-prefixed scan codes, in the order the desktop's tables list them.
constexpr ScanKey kExtended[] = {
    {0x10, VK_MEDIA_PREV_TRACK},
    {0x19, VK_MEDIA_NEXT_TRACK},
    {0x1D, VK_RCONTROL},
    {0x20, VK_VOLUME_MUTE},
    {0x21, VK_LAUNCH_APP2},
    {0x22, VK_MEDIA_PLAY_PAUSE},
    {0x24, VK_MEDIA_STOP},
    {0x2E, VK_VOLUME_DOWN},
    {0x30, VK_VOLUME_UP},
    {0x32, VK_BROWSER_HOME},
    {0x35, VK_DIVIDE},
    {0x37, VK_SNAPSHOT},
    {0x38, VK_RMENU},
    {0x47, VK_HOME},
    {0x48, VK_UP},
    {0x49, VK_PRIOR},
    {0x4B, VK_LEFT},
    {0x4D, VK_RIGHT},
    {0x4F, VK_END},
    {0x50, VK_DOWN},
    {0x51, VK_NEXT},
    {0x52, VK_INSERT},
    {0x53, VK_DELETE},
    {0x5B, VK_LWIN},
    {0x5C, VK_RWIN},
    {0x5D, VK_APPS},
    {0x5F, VK_SLEEP},
    {0x65, VK_BROWSER_SEARCH},
    {0x66, VK_BROWSER_FAVORITES},
    {0x67, VK_BROWSER_REFRESH},
    {0x68, VK_BROWSER_STOP},
    {0x69, VK_BROWSER_FORWARD},
    {0x6A, VK_BROWSER_BACK},
    {0x6B, VK_LAUNCH_APP1},
    {0x6C, VK_LAUNCH_MAIL},
    {0x6D, VK_LAUNCH_MEDIA_SELECT},
    {0x1C, VK_RETURN},
    {0x46, VK_CANCEL},
};

// 0xE1-prefixed scan codes.
constexpr ScanKey kExtended1[] = {{0x1D, VK_PAUSE}};

// The NumLock keys of the keypad by scan code 0x47..0x53 (0: a key without one).
constexpr uint8_t kFirstNumpadScan = 0x47;
// The zeros at index 3 and 7 hold the places of 0x4A and 0x4E, so that index plus kFirstNumpadScan
// stays the scan code: VK_NUMPAD1 at index 8 gives 0x4F.
constexpr uint8_t kNumpad[] = {VK_NUMPAD7, VK_NUMPAD8, VK_NUMPAD9, 0,          VK_NUMPAD4,
                               VK_NUMPAD5, VK_NUMPAD6, 0,          VK_NUMPAD1, VK_NUMPAD2,
                               VK_NUMPAD3, VK_NUMPAD0, VK_DECIMAL};

// The scan code of each virtual-key code as VirtualKeyToScan finds it by walking the
// tables (plain codes upward, then the extended ones in order, then the keypad),
// worked out once so that a lookup is one read. 0: no scan code.
using ScanOfKey = std::array<uint8_t, 0x100>;

constexpr ScanOfKey ScansOf(const PlainTable& plain) {
  ScanOfKey scans{};
  std::array<bool, 0x100> found{};
  auto take = [&](uint8_t virtualKey, uint8_t scan) {
    // The first scan code offered for a key wins: VK_TAB keeps 0x0F although 0x7C names it too.
    // Zero entries are empty positions, not keys.
    if (virtualKey == 0 || found[virtualKey]) return;
    found[virtualKey] = true;
    scans[virtualKey] = scan;
  };
  // The order of the three passes decides the answer for a key with two places. VK_SNAPSHOT is on
  // plain 0x54 and extended 0x37, and gives 0x54 because the plain codes come first.
  for (size_t scan = 0; scan < kPlainCodes; ++scan) take(plain[scan], static_cast<uint8_t>(scan));
  // The prefix is lost here, so VK_RCONTROL gets 0x1D, the same as VK_LCONTROL.
  for (const ScanKey& e : kExtended) take(e.virtualKey, e.scan);
  for (size_t i = 0; i < std::size(kNumpad); ++i) {
    take(kNumpad[i], static_cast<uint8_t>(kFirstNumpadScan + i));
  }
  return scans;
}

// The virtual-key code of each 0xE0-prefixed scan code (the first row that has it).
constexpr std::array<uint8_t, 0x100> ExtendedKeys() {
  std::array<uint8_t, 0x100> keys{};
  // Going backward writes the earliest row last, which is what lets it win if two rows ever share
  // a scan code.
  for (size_t i = std::size(kExtended); i-- > 0;) keys[kExtended[i].scan] = kExtended[i].virtualKey;
  return keys;
}
constexpr std::array<uint8_t, 0x100> kExtendedKeys = ExtendedKeys();

// `scans` has to be built from the same table as `plain`, or the two directions would disagree.
struct Layout {
  KeyboardLayout handle;
  const char* name;
  PlainTable plain;
  ScanOfKey scans;
};

// The first row is also Find's fallback, so the United States layout must stay in front.
constexpr Layout kLayouts[] = {
    {kUnitedStates, "United States", UnitedStatesPlain(), ScansOf(UnitedStatesPlain())},
    {kGerman, "German", GermanPlain(), ScansOf(GermanPlain())},
};
// The assertion compares only the counts; keeping the handles themselves in step with kLayouts is
// up to whoever adds a layout.
constexpr KeyboardLayout kHandles[] = {kUnitedStates, kGerman};
static_assert(std::size(kHandles) == std::size(kLayouts));

// The reference points into a constant table and stays valid for the whole run. A null handle
// matches no row and gets the first.
const Layout& Find(KeyboardLayout handle) {
  for (const Layout& l : kLayouts) {
    if (l.handle == handle) return l;
  }
  return kLayouts[0];
}

uint32_t VirtualKeyToScan(uint32_t virtualKey, const Layout& layout) {
  // The sided codes come in left/right pairs, hence the factor 2: VK_CONTROL 0x11 becomes 1 * 2 +
  // 0xA0 = 0xA2, VK_LCONTROL. Without this step the neutral codes would give 0, as no table names
  // them.
  if (virtualKey >= VK_SHIFT && virtualKey <= VK_MENU) {
    virtualKey = (virtualKey - VK_SHIFT) * 2 + VK_LSHIFT;
  }
  // The table has 0x100 entries while the argument is 32 bits wide, so larger codes must stop
  // here.
  if (virtualKey == 0 || virtualKey > 0xFF) return 0;
  return layout.scans[virtualKey];
}

uint32_t ScanToVirtualKey(uint32_t scan, const Layout& layout) {
  if (scan < kPlainCodes) return layout.plain[scan];
  // The low byte is the index: 0xE01D reads entry 0x1D, VK_RCONTROL. Codes without a row read 0.
  if ((scan & 0xFF00) == 0xE000) return kExtendedKeys[scan & 0xFF];
  if ((scan & 0xFF00) == 0xE100) {
    // When no row fits, control falls through to the final 0.
    for (const ScanKey& e : kExtended1) {
      if (e.scan == (scan & 0xFF)) return e.virtualKey;
    }
  }
  return 0;
}

}  // namespace

uint32_t MapVirtualKeyEx(uint32_t code, uint32_t mapType, KeyboardLayout handle) {
  const Layout& layout = Find(handle);
  switch (mapType) {
    case MAPVK_VK_TO_VSC:
      return VirtualKeyToScan(code, layout);
    case MAPVK_VSC_TO_VK: {
      uint32_t vk = ScanToVirtualKey(code, layout);
      // Undoes the pairing by whole division: VK_RCONTROL 0xA3 gives 3 / 2 = 1, so 0x11,
      // VK_CONTROL. The range ends at VK_RMENU because the browser keys follow directly.
      if (vk >= VK_LSHIFT && vk <= VK_RMENU) vk = (vk - VK_LSHIFT) / 2 + VK_SHIFT;
      return vk;
    }
    case MAPVK_VSC_TO_VK_EX:
      return ScanToVirtualKey(code, layout);
    default:
      return 0;
  }
}

std::span<const KeyboardLayout> KnownLayouts() {
  return kHandles;
}

// Searches the handles itself, since Find answers an unknown handle with the default layout and so
// cannot tell the two apart.
bool IsKnownLayout(KeyboardLayout layout) {
  for (KeyboardLayout h : kHandles) {
    if (h == layout) return true;
  }
  return false;
}

// The text is a constant in the table; the caller must not free it.
const char* LayoutName(KeyboardLayout layout) {
  return Find(layout).name;
}

}  // namespace q63::platform::layouts
