// The messages that never leave the service: between its own threads and windows
// (all decimal), its timer, and the names only the service uses. What travels between
// processes is in shared/messages.h, which this includes.
#pragma once

#include <cstdint>

#include "shared/messages.h"

namespace q63::shared {

// Inside the service.
inline constexpr uint32_t MSG_DEVICE_EVENT = 2027;  // reader thread -> hidden main window
inline constexpr uint32_t MSG_PLAY_MACRO = 1556;    // thread message to the playback thread
inline constexpr uint32_t MSG_KEY_REPEAT = 1557;    // thread message to the playback thread
// Thread message to the playback thread: release the keys it holds down (the mouse
// went away, the session was locked, the service is closing).
inline constexpr uint32_t MSG_RELEASE_KEYS = 1558;
// Posted by the hidden main window to itself: run the apply requests that were posted
// to it and have waited in its queue, each kind once (WM_APP + 0x63).
inline constexpr uint32_t MSG_RUN_QUEUED_APPLY = 0x8063;
inline constexpr uint64_t kWatchTimerId = 1;  // timer 1 of the hidden main window
inline constexpr uint32_t kWatchTimerPeriodMs = 2000;

// Names.
inline constexpr char16_t kMainWindowClass[] = u"Q63HidMainWindow";
inline constexpr char16_t kInstanceMutex[] = u"Velmora_GamingDevice_Q63HID";
inline constexpr char16_t kHookLibraryName[] = u"Travik";
inline constexpr char16_t kStringFileName[] = u"String.xml";

}  // namespace q63::shared
