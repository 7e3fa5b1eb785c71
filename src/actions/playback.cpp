#include "actions/playback.h"

#include <array>
#include <optional>

#include "shared/service_messages.h"

namespace q63::actions {

using namespace q63::platform;
using settings::ButtonRecord;
using S = shared::PlaybackState;
static_assert(shared::kPlaybackButtons == settings::kButtonCount);

namespace {

constexpr bool IsButton(uint32_t b) {
  return b < settings::kButtonCount;
}

struct ScanEntry {
  uint8_t virtualKey;
  uint16_t result;
};
// Keys whose scan code is fixed rather than asked of the keyboard layout.
constexpr ScanEntry kFixedScanCodes[] = {
    {91, 0x15B}, {92, 0x15C},  {96, 0x52},  {97, 0x4F},   {98, 0x50},   {99, 0x51},
    {100, 0x4B}, {101, 0x4C},  {102, 0x4D}, {103, 0x47},  {104, 0x48},  {105, 0x49},
    {106, 0x37}, {107, 0x4E},  {109, 0x4A}, {110, 0x53},  {111, 0x135}, {144, 0x145},
    {160, 0x2A}, {161, 0x136}, {162, 0x1D}, {163, 0x11D}, {164, 0x38},  {165, 0x138},
};

}  // namespace

void Pace::Wait(uint32_t ms) {
  due_ += ms;
  const uint64_t now = clock_.NowMs();
  // Behind by more than the whole wait (the machine was suspended or starved): the
  // pace starts again from now instead of playing the missed waits back to back.
  if (now > due_ + ms) {
    due_ = now;
    return;
  }
  clock_.SleepUntil(due_);
}

Playback::Playback(Platform& platform, shared::PlaybackState& state, settings::SettingsStore& store,
                   shared::Companions& companions)
    : platform_(platform),
      state_(state),
      store_(store),
      companions_(companions),
      mouse_(platform),
      basic_(platform) {}

uint16_t Playback::VirtualKeyToScanCode(Input& input, uint32_t virtualKey) {
  for (const auto& e : kFixedScanCodes) {
    if (e.virtualKey == virtualKey) return e.result;
  }
  uint32_t scan = input.MapVirtualKey(virtualKey, MAPVK_VK_TO_VSC);
  if (scan == 0) return 0;
  uint16_t result = static_cast<uint16_t>(scan);
  if (virtualKey == 3 || virtualKey == 44 || virtualKey == 93) result |= 0x100;
  return result;
}

void Playback::Notify(uint32_t button, int started) {
  companions_.NotifyConfigProgram(shared::MSG_CFG_PLAYBACK, button, started);
}

void Playback::PostToPlayback(uint32_t message, uint32_t button) {
  if (button < postedAt_.size()) {
    postedAt_[button].store(releases_.load(std::memory_order_acquire), std::memory_order_release);
  }
  ThreadId thread{state_.playbackThreadId.load(std::memory_order_acquire)};
  platform_.desktop.PostThreadMessage(thread, message, 0, button);
}

void Playback::RunButtonAction(WindowId window, const ButtonRecord& record) {
  const uint32_t button = record.button();
  for (uint32_t i = 0; i < settings::kButtonCount; ++i) {
    if (S::TestAndClear(state_.macroRunning[i]) && i == button) return;
  }
  if (store_.configuration.onboardMode() != 0) return;
  const uint8_t function = record.function();
  switch (function) {
    case settings::Left:
    case settings::Right:
    case settings::Middle:
    case settings::Back:
    case settings::Forward:
    case settings::Scroll_Up:
    case settings::Scroll_Down:
      mouse_.PressMouseFunction(function);
      break;
    case settings::Key:
      S::Set(state_.keyRepeatStop, 1);
      platform_.clock.Sleep(1);
      S::Set(state_.keyRepeatStop, 0);
      PostToPlayback(shared::MSG_KEY_REPEAT, button);
      break;
    case settings::Macro:
      StartMacro(record);
      break;
    case settings::Launch:
      mouse_.LaunchProgram(window, record);
      break;
    case settings::DPI_Select:
    case settings::DPI_Up:
    case settings::DPI_Down:
      if (dpi_.runDpiFunction) dpi_.runDpiFunction(function);
      break;
    case settings::Sniper:
      if (dpi_.runSniperPress) dpi_.runSniperPress();
      break;
    default:
      break;  // the profile functions and unknown codes do nothing here
  }
}

void Playback::EndButtonAction(const ButtonRecord& record) {
  switch (record.function()) {
    case settings::Left:
    case settings::Right:
    case settings::Middle:
    case settings::Back:
    case settings::Forward:
      mouse_.ReleaseMouseFunction(record);
      break;
    case settings::Key:
      S::Set(state_.keyRepeatStop, 1);
      break;
    case settings::Sniper:
      if (dpi_.runSniperRelease) dpi_.runSniperRelease();
      break;
    default:
      break;
  }
}

void Playback::StartMacro(const ButtonRecord& record) {
  if (record.function() != settings::Macro) return;
  const uint32_t b = record.button();
  // A record that names no button of the profile has no flags and no live record.
  if (!IsButton(b)) return;
  switch (record.repeatMode()) {
    case settings::Once:
      Notify(b, 1);
      PlayMacro(b);
      Notify(b, 0);
      break;
    case settings::Count:
      S::Set(state_.macroRunning[b], 1);
      PostToPlayback(shared::MSG_PLAY_MACRO, b);
      break;
    case settings::WhileHeld:
      PostToPlayback(shared::MSG_PLAY_MACRO, b);
      break;
    case settings::Toggle:
      if (S::TestAndClear(state_.macroRunning[b])) return;
      S::Set(state_.macroRunning[b], 1);
      PostToPlayback(shared::MSG_PLAY_MACRO, b);
      break;
    default:
      break;
  }
}

bool Playback::PlayMacro(uint32_t button) {
  Pace pace(platform_.clock);
  return PlayPass(button, pace);
}

bool Playback::PlayPass(uint32_t button, Pace& pace) {
  if (!IsButton(button)) return false;
  // One consistent copy of the live record for the whole pass.
  std::optional<ButtonRecord> record = store_.CopyLiveButton(button);
  if (!record) return false;
  PlaySteps(*record, pace);
  return true;
}

void Playback::SendKey(uint8_t virtualKey, uint8_t scan, uint32_t flags) {
  keysDown_[virtualKey].store((flags & KEYEVENTF_KEYUP) ? 0 : 1, std::memory_order_relaxed);
  platform_.input.KeybdEvent(virtualKey, scan, flags, 0);
}

void Playback::PlaySteps(const ButtonRecord& record, Pace& pace) {
  Input& input = platform_.input;
  const size_t count = record.StepListLength();
  for (size_t i = 0; i < count; ++i) {
    settings::MacroStep step = record.step(i);
    if (step.code == 255) {
      if (step.value >= kShortestWaitMs) pace.Wait(step.value);
    } else if (step.code >= 193 && step.code <= 212) {
      basic_.Run(step.code);
    } else {
      uint16_t s = VirtualKeyToScanCode(input, step.code);
      uint32_t flags = (s >> 8) != 0 ? KEYEVENTF_EXTENDEDKEY : 0;
      if (step.value != 1) flags |= KEYEVENTF_KEYUP;
      SendKey(step.code, static_cast<uint8_t>(s & 0xFF), flags);
    }
  }
  if (record.endDelay() > 0) pace.Wait(record.endDelay());
}

void Playback::ReleaseHeldKeys() {
  for (uint32_t vk = 0; vk < keysDown_.size(); ++vk) {
    if (keysDown_[vk].exchange(0, std::memory_order_relaxed) == 0) continue;
    uint16_t s = VirtualKeyToScanCode(platform_.input, vk);
    uint32_t flags = ((s >> 8) != 0 ? KEYEVENTF_EXTENDEDKEY : 0) | KEYEVENTF_KEYUP;
    platform_.input.KeybdEvent(static_cast<uint8_t>(vk), static_cast<uint8_t>(s & 0xFF), flags, 0);
  }
}

void Playback::ReleaseHeldInput() {
  releases_.fetch_add(1, std::memory_order_acq_rel);
  S::Set(state_.keyRepeatStop, 1);
  state_.ClearAll();
  mouse_.ReleaseHeld();
  bool keysDown = false;
  for (const auto& k : keysDown_) keysDown = keysDown || k.load(std::memory_order_relaxed) != 0;
  // The playback thread releases its keys once what it plays has ended.
  if (keysDown || S::Get(playing_)) PostToPlayback(shared::MSG_RELEASE_KEYS, 0);
}

void Playback::KeyRepeat(uint32_t button) {
  Notify(button, 1);
  std::optional<ButtonRecord> record = store_.CopyLiveButton(button);
  if (!record) {
    // An index that names no record has no key to play.
    Notify(button, 0);
    return;
  }
  uint8_t vk = record->step(0).code;
  uint16_t s = VirtualKeyToScanCode(platform_.input, vk);
  uint32_t extended = (s >> 8) != 0 ? KEYEVENTF_EXTENDEDKEY : 0;
  uint8_t scan = static_cast<uint8_t>(s & 0xFF);
  // The repeats are due 400 ms after the first down and every 40 ms from there.
  Pace pace(platform_.clock);

  SendKey(vk, scan, extended);
  bool stopped = false;
  for (int i = 0; i < kKeyFirstPolls && !stopped; ++i) {
    if (S::Get(state_.keyRepeatStop)) {
      stopped = true;
      break;
    }
    pace.Wait(kKeyFirstPollMs);
  }
  if (!stopped && !S::Get(state_.keyRepeatStop)) {
    do {
      pace.Wait(kKeyRepeatMs);
      SendKey(vk, scan, extended);
    } while (!S::Get(state_.keyRepeatStop));
  }
  SendKey(vk, scan, extended | KEYEVENTF_KEYUP);
  Notify(button, 0);
}

void Playback::PlayRepeating(uint32_t b) {
  // A stop request ends only what repeats when it arrives: one raised before this
  // macro began (while nothing repeated, or for a macro that has ended since) is
  // dropped.
  S::Set(state_.macroStopRequest, 0);
  Notify(b, 1);
  std::optional<ButtonRecord> record = store_.CopyLiveButton(b);
  const uint8_t mode = record ? record->repeatMode() : 0xFF;
  // Every pass and pause of this playback keeps the pace of its start.
  Pace pace(platform_.clock);
  switch (mode) {
    case settings::Toggle:
      PlayPass(b, pace);
      pace.Wait(kPassPauseMs);
      if (!S::Get(state_.macroRunning[b])) break;
      do {
        if (S::TestAndClear(state_.macroStopRequest)) {
          S::Set(state_.macroRunning[b], 0);
          break;
        }
        PlayPass(b, pace);
        pace.Wait(kPassPauseMs);
      } while (S::Get(state_.macroRunning[b]));
      break;
    case settings::WhileHeld:
      PlayPass(b, pace);
      pace.Wait(kPassPauseMs);
      if (!S::Get(state_.buttonHeld[b])) break;
      do {
        if (S::TestAndClear(state_.macroStopRequest)) {
          S::Set(state_.buttonHeld[b], 0);
          break;
        }
        PlayPass(b, pace);
        pace.Wait(kPassPauseMs);
      } while (S::Get(state_.buttonHeld[b]));
      break;
    case settings::Count: {
      uint32_t n = 0;
      for (;;) {
        // The count and the steps of a pass come from one copy of the record.
        std::optional<ButtonRecord> now = store_.CopyLiveButton(b);
        if (!now || n >= now->repeatCount()) break;
        PlaySteps(*now, pace);
        pace.Wait(kPassPauseMs);
        if (!S::Get(state_.macroRunning[b])) break;
        if (S::TestAndClear(state_.macroStopRequest)) break;
        ++n;
      }
      S::Set(state_.macroRunning[b], 0);
      break;
    }
    default:
      break;
  }
  Notify(b, 0);
}

uint32_t Playback::PlaybackThreadProc() {
  Message message;
  while (platform_.desktop.GetMessage(&message) > 0) {
    const uint32_t button = static_cast<uint32_t>(message.lParam);
    // Asked for before the latest release of held input: nothing of it plays.
    const bool stale =
        (message.message == shared::MSG_KEY_REPEAT || message.message == shared::MSG_PLAY_MACRO) &&
        IsButton(button) &&
        postedAt_[button].load(std::memory_order_acquire) !=
            releases_.load(std::memory_order_acquire);
    // Only an index of the nine records has a key or flags; any other lParam is
    // dropped without a playback notification.
    if (stale) {
      continue;
    } else if (message.message == shared::MSG_KEY_REPEAT && IsButton(button)) {
      S::Set(playing_, 1);
      KeyRepeat(button);
      S::Set(playing_, 0);
    } else if (message.message == shared::MSG_PLAY_MACRO && IsButton(button)) {
      S::Set(playing_, 1);
      PlayRepeating(button);
      S::Set(playing_, 0);
    } else if (message.message == shared::MSG_RELEASE_KEYS) {
      ReleaseHeldKeys();
    }
  }
  // Nothing stays pressed when the thread ends.
  ReleaseHeldKeys();
  return 0;
}

}  // namespace q63::actions
