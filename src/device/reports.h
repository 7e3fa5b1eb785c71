// The command reports that carry settings to the mouse, the queries of its state,
// and the waits that follow them. Every report is a zero-filled 8204-byte
// CommandReport with its named fields set; numbers inside payloads are big-endian.
//
// The key and macro data block. The button map names, for each slot, where its key
// or macro lies in the data block; both are laid out in button index order 0..8.
// The block travels in one report payload of 8192 bytes, while nine full macros
// could need about 147 kB. A record whose data does not fit in what is left of the
// payload is left out of the block whole (a macro is never cut in the middle), and
// its button is mapped as an empty macro (type Macro, offset = the running offset,
// length 0) so that the map never points past the data; later records still go in
// when they fit. The layout is planned once from the counting pass alone, so the
// button map and the data block agree, and every offset and length fits 16 bits.
// The plan tells the caller which buttons were left out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "device/command_report.h"
#include "device/device_io.h"
#include "device/translation.h"
#include "platform/driver_protocol.h"
#include "platform/platform.h"
#include "settings/records.h"

namespace q63::device {

// One button's entry of the button map.
struct ButtonMapEntry {
  uint8_t type = 0;
  uint16_t offset = 0;
  uint16_t length = 0;
  friend bool operator==(const ButtonMapEntry&, const ButtonMapEntry&) = default;
};

// Where each button's data lies in the key and macro data block.
struct DataBlockPlan {
  std::array<ButtonMapEntry, settings::kButtonCount> entries;  // by button index
  uint32_t total = 0;           // bytes in the block, at most the payload's 8192
  uint32_t wanted = 0;          // bytes all records would have needed
  uint16_t droppedButtons = 0;  // bit i: button i's data did not fit and was left out
};

// The entries and the block's layout for a profile (counting pass only).
DataBlockPlan PlanDataBlock(const settings::ProfileRecord& profile);
// The 50-byte button map payload of a plan.
std::array<uint8_t, driver::kButtonMapSize> BuildButtonMap(const DataBlockPlan& plan);
// The data block as the plan lays it out, keys and macros translated by `translator`.
std::vector<uint8_t> BuildDataBlock(const settings::ProfileRecord& profile,
                                    const DataBlockPlan& plan, MacroTranslator& translator);
// The 19-byte button modes payload.
std::array<uint8_t, driver::kButtonModesSize> BuildButtonModes(
    const settings::ProfileRecord& profile);
// The mode code the mouse knows for a repeat mode: Once and Count 1, WhileHeld 2,
// Toggle 3, anything else 0.
uint8_t RepeatModeCode(uint8_t repeatMode);
// The 4-byte DPI levels payload: stages 1, 2, 3, then stage 0.
std::array<uint8_t, driver::kDpiLevelsSize> BuildDpiLevels(const settings::ProfileRecord& profile);

class CommandReports {
 public:
  // The hidden main window's `plugged` flag.
  using PluggedFlag = std::function<bool()>;
  // The live profile of the settings store.
  using LiveProfile = std::function<const settings::ProfileRecord&()>;

  static constexpr uint32_t kDpiStageWaitMs = 50;
  static constexpr uint32_t kDpiWriteWaitMs = 200;
  static constexpr uint32_t kReadyPollMs = 100;
  static constexpr uint32_t kReadySettleMs = 50;
  static constexpr uint32_t kReadyLimitMs = 5000;

  CommandReports(platform::Clock& clock, DeviceIo& io, MacroTranslator& translator,
                 PluggedFlag plugged, LiveProfile liveProfile);

  // Device mode 1 (on-board) or 2 (host); remembered as lastDeviceMode even when
  // nothing could be sent.
  void SendDeviceMode(uint32_t mode);
  uint32_t lastDeviceMode() const { return lastDeviceMode_; }

  // Makes stage 0..3 the mouse's current DPI stage; any other stage rewrites the
  // stage the mouse already has.
  void SetDpiStage(int32_t stage);
  uint8_t ReadDpiStage();
  // The state code; 16 counts as 0.
  uint8_t ReadDeviceState();
  uint8_t ReadDeviceInfo();
  // Sleeps `delayMs`, then polls the ready flag every 100 ms for at most about 5 s;
  // stops at once when the mouse is no longer plugged.
  void WaitDeviceReady(uint32_t delayMs);

  // The low 16 bits of each value go to the mouse unchanged.
  void SendPollingRate(uint32_t value);
  void SendValue13(uint32_t value);
  void SendLighting(uint32_t value);

  // The button map of `profile`; the plan tells which buttons were left out.
  DataBlockPlan SendButtonMap(const settings::ProfileRecord& profile, uint16_t store);
  // The key and macro data block (store 1), then a wait of N * 500 / 512 + 1 ms for
  // a block of N bytes; nothing at all for an empty block.
  DataBlockPlan SendMacroData(const settings::ProfileRecord& profile);
  void SendButtonModes(const settings::ProfileRecord& profile);
  // The DPI levels of the live profile.
  void SendDpiLevels(uint16_t store);

 private:
  // Hands a report to the driver when a handle is open.
  void Send(const CommandReport& report);
  // Queries into `answer` (left as it is when no handle is open or the call fails);
  // true when the driver answered.
  bool Query(const CommandReport& report, std::span<uint8_t> answer);
  // A query of `command` with `length` as its payloadLength, into a zeroed answer.
  std::vector<uint8_t> QueryAnswer(uint8_t command, uint32_t length, bool* answered);
  void SendValue(uint8_t command, uint32_t value);

  platform::Clock& clock_;
  DeviceIo& io_;
  MacroTranslator& translator_;
  PluggedFlag plugged_;
  LiveProfile liveProfile_;
  uint32_t lastDeviceMode_ = driver::DEVICE_MODE_HOST;
};

}  // namespace q63::device
