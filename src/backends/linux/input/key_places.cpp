#include "backends/linux/input/key_places.h"

#include <linux/input-event-codes.h>

#include <memory>

#include "platform/keyboard_layouts.h"

#if Q63_HAVE_XKBCOMMON
#include <xkbcommon/xkbcommon.h>
#endif

namespace q63::linux_backend {

namespace {

struct FixedPlace {
  uint8_t virtualKey;
  uint16_t code;
};

// Virtual keys whose key is the same on every layout. The generic Shift, Control and
// Menu keys are the left ones.
constexpr FixedPlace kFixed[] = {
    {0x08, KEY_BACKSPACE}, {0x09, KEY_TAB},        {0x0C, KEY_KP5},
    {0x0D, KEY_ENTER},     {0x10, KEY_LEFTSHIFT},  {0x11, KEY_LEFTCTRL},
    {0x12, KEY_LEFTALT},   {0x13, KEY_PAUSE},      {0x14, KEY_CAPSLOCK},
    {0x1B, KEY_ESC},       {0x20, KEY_SPACE},      {0x21, KEY_PAGEUP},
    {0x22, KEY_PAGEDOWN},  {0x23, KEY_END},        {0x24, KEY_HOME},
    {0x25, KEY_LEFT},      {0x26, KEY_UP},         {0x27, KEY_RIGHT},
    {0x28, KEY_DOWN},      {0x2C, KEY_SYSRQ},      {0x2D, KEY_INSERT},
    {0x2E, KEY_DELETE},    {0x2F, KEY_HELP},       {0x5B, KEY_LEFTMETA},
    {0x5C, KEY_RIGHTMETA}, {0x5D, KEY_COMPOSE},    {0x5F, KEY_SLEEP},
    {0x60, KEY_KP0},       {0x61, KEY_KP1},        {0x62, KEY_KP2},
    {0x63, KEY_KP3},       {0x64, KEY_KP4},        {0x65, KEY_KP5},
    {0x66, KEY_KP6},       {0x67, KEY_KP7},        {0x68, KEY_KP8},
    {0x69, KEY_KP9},       {0x6A, KEY_KPASTERISK}, {0x6B, KEY_KPPLUS},
    {0x6C, KEY_KPCOMMA},   {0x6D, KEY_KPMINUS},    {0x6E, KEY_KPDOT},
    {0x6F, KEY_KPSLASH},   {0x70, KEY_F1},         {0x71, KEY_F2},
    {0x72, KEY_F3},        {0x73, KEY_F4},         {0x74, KEY_F5},
    {0x75, KEY_F6},        {0x76, KEY_F7},         {0x77, KEY_F8},
    {0x78, KEY_F9},        {0x79, KEY_F10},        {0x7A, KEY_F11},
    {0x7B, KEY_F12},       {0x7C, KEY_F13},        {0x7D, KEY_F14},
    {0x7E, KEY_F15},       {0x7F, KEY_F16},        {0x80, KEY_F17},
    {0x81, KEY_F18},       {0x82, KEY_F19},        {0x83, KEY_F20},
    {0x84, KEY_F21},       {0x85, KEY_F22},        {0x86, KEY_F23},
    {0x87, KEY_F24},       {0x90, KEY_NUMLOCK},    {0x91, KEY_SCROLLLOCK},
    {0xA0, KEY_LEFTSHIFT}, {0xA1, KEY_RIGHTSHIFT}, {0xA2, KEY_LEFTCTRL},
    {0xA3, KEY_RIGHTCTRL}, {0xA4, KEY_LEFTALT},    {0xA5, KEY_RIGHTALT},
    {0xA6, KEY_BACK},      {0xA7, KEY_FORWARD},    {0xA8, KEY_REFRESH},
    {0xA9, KEY_STOP},      {0xAA, KEY_SEARCH},     {0xAB, KEY_BOOKMARKS},
    {0xAC, KEY_HOMEPAGE},  {0xAD, KEY_MUTE},       {0xAE, KEY_VOLUMEDOWN},
    {0xAF, KEY_VOLUMEUP},  {0xB0, KEY_NEXTSONG},   {0xB1, KEY_PREVIOUSSONG},
    {0xB2, KEY_STOPCD},    {0xB3, KEY_PLAYPAUSE},  {0xB4, KEY_MAIL},
    {0xB5, KEY_MEDIA},     {0xB6, KEY_COMPUTER},   {0xB7, KEY_CALC},
};

// The 0xE0-prefixed scan codes and their keys.
constexpr FixedPlace kExtendedScans[] = {
    {0x1C, KEY_KPENTER},   {0x1D, KEY_RIGHTCTRL}, {0x35, KEY_KPSLASH}, {0x37, KEY_SYSRQ},
    {0x38, KEY_RIGHTALT},  {0x47, KEY_HOME},      {0x48, KEY_UP},      {0x49, KEY_PAGEUP},
    {0x4B, KEY_LEFT},      {0x4D, KEY_RIGHT},     {0x4F, KEY_END},     {0x50, KEY_DOWN},
    {0x51, KEY_PAGEDOWN},  {0x52, KEY_INSERT},    {0x53, KEY_DELETE},  {0x5B, KEY_LEFTMETA},
    {0x5C, KEY_RIGHTMETA}, {0x5D, KEY_COMPOSE},
};

bool IsOemKey(uint8_t vk) {
  return (vk >= 0xBA && vk <= 0xC0) || (vk >= 0xDB && vk <= 0xDF) || vk == 0xE2;
}

#if Q63_HAVE_XKBCOMMON
struct ContextFree {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapFree {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
using Context = std::unique_ptr<xkb_context, ContextFree>;
using Keymap = std::unique_ptr<xkb_keymap, KeymapFree>;

KeyPlaces PlacesOf(xkb_keymap* keymap) {
  KeyPlaces places;
  if (const char* name = xkb_keymap_layout_get_name(keymap, 0)) places.layoutName = name;
  const xkb_keycode_t last = xkb_keymap_max_keycode(keymap);
  // The lowest key code typing a letter wins, as the desktop's own look-up does.
  for (xkb_keycode_t key = last; key >= xkb_keymap_min_keycode(keymap) && key >= 8; --key) {
    const xkb_keysym_t* symbols = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, key, 0, 0, &symbols);
    for (int i = 0; i < count; ++i) {
      const xkb_keysym_t lower = xkb_keysym_to_lower(symbols[i]);
      if (lower >= XKB_KEY_a && lower <= XKB_KEY_z) {
        places.letters[lower - XKB_KEY_a] = static_cast<uint16_t>(key - 8);
      }
    }
  }
  return places;
}
#endif

}  // namespace

KeyPlaces KeyPlaces::UnitedStates() {
  static constexpr uint16_t kUs[26] = {
      KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
      KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  KeyPlaces places;
  for (size_t i = 0; i < 26; ++i) places.letters[i] = kUs[i];
  places.layoutName = "us";
  return places;
}

platform::KeyboardLayout KeyPlaces::DesktopLayout() const {
  const bool german = layoutName == "de" || layoutName.rfind("German", 0) == 0;
  return german ? platform::layouts::kGerman : platform::layouts::kUnitedStates;
}

std::optional<KeyPlaces> PlacesFromKeymap(std::string_view text, std::string* error) {
#if Q63_HAVE_XKBCOMMON
  Context context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) {
    *error = "xkbcommon has no context";
    return std::nullopt;
  }
  Keymap keymap(xkb_keymap_new_from_buffer(context.get(), text.data(), text.size(),
                                           XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) {
    *error = "the keymap cannot be read";
    return std::nullopt;
  }
  return PlacesOf(keymap.get());
#else
  (void)text;
  *error = "this build has no xkbcommon";
  return std::nullopt;
#endif
}

std::string CompileKeymap(const std::string& layout, const std::string& variant) {
#if Q63_HAVE_XKBCOMMON
  Context context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) return {};
  xkb_rule_names names{};
  names.layout = layout.empty() ? nullptr : layout.c_str();
  names.variant = layout.empty() ? nullptr : variant.c_str();
  Keymap keymap(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return {};
  char* text = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
  if (text == nullptr) return {};
  std::string out(text);
  free(text);
  return out;
#else
  (void)layout;
  (void)variant;
  return {};
#endif
}

uint16_t KernelKeyFor(uint8_t vk, uint8_t scan, bool extended, const KeyPlaces& places) {
  if (vk >= 'A' && vk <= 'Z') return places.letters[vk - 'A'];
  if (vk >= '1' && vk <= '9') return static_cast<uint16_t>(KEY_1 + (vk - '1'));
  if (vk == '0') return KEY_0;
  if (vk == 0x0D && extended) return KEY_KPENTER;
  for (const FixedPlace& f : kFixed) {
    if (f.virtualKey == vk) return f.code;
  }
  if (!IsOemKey(vk) || scan == 0) return 0;
  // By place: the plain scan codes of set 1 are the kernel's key codes.
  if (!extended) return scan <= 0x58 ? scan : 0;
  for (const FixedPlace& f : kExtendedScans) {
    if (f.virtualKey == scan) return f.code;
  }
  return 0;
}

}  // namespace q63::linux_backend
