// The window messages between the service and the other processes (the configuration
// program, the on-screen display, the tray program and anyone who sends the service a
// request), and the names by which each side finds the other. All numbers decimal.
// The service's own shared/service_messages.h adds the messages that never leave it.
#pragma once

#include <cstdint>

namespace q63::shared {

// To the hidden main window, from other processes.
inline constexpr uint32_t MSG_CANCEL_PLAYBACK = 1034;
inline constexpr uint32_t MSG_APPLY_SETTINGS = 1792;
inline constexpr uint32_t MSG_UPLOAD_PROFILE = 1793;
inline constexpr uint32_t MSG_SET_POLLING_RATE = 1796;
inline constexpr uint32_t MSG_SET_VALUE_13 = 1797;
inline constexpr uint32_t MSG_QUERY_STATUS = 1798;
inline constexpr uint32_t MSG_QUERY_DPI_STAGE = 1799;
inline constexpr uint32_t MSG_QUERY_DEVICE_STATE = 1800;
inline constexpr uint32_t MSG_SET_LIGHTING = 2050;
inline constexpr uint32_t MSG_STOP_MACRO = 2054;
inline constexpr uint32_t MSG_REOPEN_DEVICE = 2304;

// To the configuration program (through the probe), the tray and the display.
inline constexpr uint32_t MSG_CFG_UPLOAD_PROGRESS = 2048;
inline constexpr uint32_t MSG_CFG_PROFILE_CHANGED = 2049;
inline constexpr uint32_t MSG_CFG_DEVICE_EVENT = 2052;
inline constexpr uint32_t MSG_CFG_PLAYBACK = 2053;
inline constexpr uint32_t MSG_CFG_DEVICE_PRESENCE = 2055;
inline constexpr uint32_t MSG_CFG_DPI_STAGE = 2056;
inline constexpr uint32_t MSG_CFG_PROBE = 1801;
inline constexpr int64_t kProbeAnswer = 8;  // also the lParam of 2055 and 2056

// Names.
inline constexpr char16_t kMainWindowTitle[] = u"VelmoraGamingDeviceQ63Hid";
inline constexpr char16_t kUninstallMessage[] = u"VELMORA_UNINSTALL_MESSAGE";
inline constexpr char16_t kConfigProgramClass[] = u"VelmoraMainframeClassName";
inline constexpr char16_t kOsdWindowTitle[] = u"VelmoraOSDMain";
inline constexpr char16_t kTrayWindowTitle[] = u"VelmoraTrayIcon";
inline constexpr char16_t kOsdProgram[] = u"Pellin.exe";
inline constexpr char16_t kTrayProgram[] = u"VelmTra.exe";
inline constexpr char16_t kServiceProgram[] = u"Q63Hid.exe";

}  // namespace q63::shared
