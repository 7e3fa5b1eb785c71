/*
 * Turns a button profile into the byte payloads the mouse takes, sends them as command reports and
 * reads the mouse's state back. A profile is first planned into offsets and lengths; the button
 * map and the data block are then built from such a plan, so both hold together only while the
 * profile stays unchanged between them. Reports leave through Send and questions through Query,
 * which alone use the driver handle. Methods that must give the mouse time sleep on the clock
 * before they return.
 */
#include "device/reports.h"

#include <algorithm>
#include <utility>

#include "platform/bytes.h"

namespace q63::device {

namespace b = q63::bytes;
using namespace q63::driver;
using settings::kButtonCount;

DataBlockPlan PlanDataBlock(const settings::ProfileRecord& profile) {
  DataBlockPlan plan;
  uint32_t running = 0;
  for (size_t i = 0; i < kButtonCount; ++i) {
    const settings::ButtonRecord& record = profile.button(i);
    uint8_t function = record.function();
    ButtonMapEntry& entry = plan.entries[i];
    if (function == settings::Key || function == settings::Macro) {
      uint32_t length = static_cast<uint32_t>(RecordDataLength(record));
      plan.wanted += length;
      // The subtraction cannot wrap, since running grows only by lengths that passed this test.
      // With running at 8190, a 12-byte macro is dropped (2 bytes left), yet a later one-byte key
      // still goes in at offset 8190.
      if (length <= kPayloadCapacity - running) {
        entry = {function, static_cast<uint16_t>(running), static_cast<uint16_t>(length)};
        running += length;
      } else {
        // A Key record that does not fit also gets type Macro here, so its entry reads as an empty
        // macro rather than a key without data.
        entry = {settings::Macro, static_cast<uint16_t>(running), 0};
        plan.droppedButtons = static_cast<uint16_t>(plan.droppedButtons | (1u << i));
      }
    } else if (function == settings::Launch) {
      // Launch itself is not sent to the mouse; the entry carries the button's nativeFunction code
      // and has no data.
      entry = {settings::nativeFunction[i], 0, 0};
    } else {
      entry = {function, 0, 0};
    }
  }
  plan.total = running;
  return plan;
}

// Bytes 0 to 4 hold the button count, the map's size and the block's total; five-byte entries
// follow. deviceSlot moves only the entry, while the offset inside keeps to button index order.
// Slot 2 has its type at byte 15, offset at 16 and length at 18; slot 8 ends at byte 49, the last
// one.
std::array<uint8_t, kButtonMapSize> BuildButtonMap(const DataBlockPlan& plan) {
  std::array<uint8_t, kButtonMapSize> map{};
  b::PutU8(map, 0, kButtonCount);
  b::PutU16BE(map, 1, kButtonMapSize);
  b::PutU16BE(map, 3, static_cast<uint16_t>(plan.total));
  for (size_t i = 0; i < kButtonCount; ++i) {
    size_t slot = settings::deviceSlot[i];
    const ButtonMapEntry& entry = plan.entries[i];
    b::PutU8(map, 5 + 5 * slot, entry.type);
    b::PutU16BE(map, 6 + 5 * slot, entry.offset);
    b::PutU16BE(map, 8 + 5 * slot, entry.length);
  }
  return map;
}

// Offsets are not looked at here. They come out right because records are appended in the planning
// order, dropped ones are skipped, and each appends as many bytes as the plan counted.
std::vector<uint8_t> BuildDataBlock(const settings::ProfileRecord& profile,
                                    const DataBlockPlan& plan, MacroTranslator& translator) {
  std::vector<uint8_t> block;
  block.reserve(plan.total);
  for (size_t i = 0; i < kButtonCount; ++i) {
    if (plan.droppedButtons & (1u << i)) continue;
    translator.AppendRecordData(profile.button(i), block);
  }
  return block;
}

uint8_t RepeatModeCode(uint8_t repeatMode) {
  switch (repeatMode) {
    case settings::Once:
    case settings::Count:
      // Once and Count can share a code because the number of repeats travels in the macro's own
      // closing element.
      return 1;
    case settings::WhileHeld:
      return 2;
    case settings::Toggle:
      return 3;
    default:
      return 0;
  }
}

std::array<uint8_t, kButtonModesSize> BuildButtonModes(const settings::ProfileRecord& profile) {
  std::array<uint8_t, kButtonModesSize> modes{};
  b::PutU8(modes, 0, kButtonCount);
  for (size_t i = 0; i < kButtonCount; ++i) {
    size_t slot = settings::deviceSlot[i];
    b::PutU8(modes, 1 + 2 * slot, settings::nativeFunction[i]);
    b::PutU8(modes, 2 + 2 * slot, RepeatModeCode(profile.button(i).repeatMode()));
  }
  return modes;
}

std::array<uint8_t, kDpiLevelsSize> BuildDpiLevels(const settings::ProfileRecord& profile) {
  return {profile.dpiLevel(1), profile.dpiLevel(2), profile.dpiLevel(3), profile.dpiLevel(0)};
}

CommandReports::CommandReports(platform::Clock& clock, DeviceIo& io, MacroTranslator& translator,
                               PluggedFlag plugged, LiveProfile liveProfile)
    : clock_(clock),
      io_(io),
      translator_(translator),
      plugged_(std::move(plugged)),
      liveProfile_(std::move(liveProfile)) {}

void CommandReports::Send(const CommandReport& report) {
  if (!io_.HasDevice()) return;
  io_.Control(IOCTL_SEND_REPORT, report.bytes(), {});
}

bool CommandReports::Query(const CommandReport& report, std::span<uint8_t> answer) {
  if (!io_.HasDevice()) return false;
  // The driver writes into a buffer of its own; a failed call leaves `answer` as it was.
  std::vector<uint8_t> received(kReportSize, 0);
  if (!io_.Control(IOCTL_QUERY_REPORT, report.bytes(), received)) return false;
  std::copy_n(received.begin(), std::min(answer.size(), received.size()), answer.begin());
  return true;
}

// The answer holds the payload from byte 0, without a report header. With no answer it stays all
// zero, which only `answered` tells apart from real zeros.
std::vector<uint8_t> CommandReports::QueryAnswer(uint8_t command, uint32_t length, bool* answered) {
  CommandReport report(command, 0, 0);
  report.setPayloadLength(length);
  std::vector<uint8_t> answer(kReportSize, 0);
  bool ok = Query(report, answer);
  if (answered) *answered = ok;
  return answer;
}

void CommandReports::SendValue(uint8_t command, uint32_t value) {
  Send(CommandReport(command, static_cast<uint16_t>(value & 0xFFFF), 0));
}

void CommandReports::SendDeviceMode(uint32_t mode) {
  SendValue(CMD_SET_MODE, mode);
  lastDeviceMode_ = mode;
}

// Reads the whole state, changes byte 1 and writes the rest back as it was read.
void CommandReports::SetDpiStage(int32_t stage) {
  bool answered = false;
  std::vector<uint8_t> answer = QueryAnswer(CMD_READ_DPI_STATE, kDpiStateSize, &answered);
  if (!answered) {
    clock_.Sleep(kDpiWriteWaitMs);
    return;
  }
  // An answer whose first six bytes are all zero is taken as no state to write back.
  if (std::all_of(answer.begin(), answer.begin() + 6, [](uint8_t v) { return v == 0; })) return;
  clock_.Sleep(kDpiStageWaitMs);

  CommandReport report(CMD_WRITE_DPI_STATE, 0, 0);
  report.setPayload(std::span<const uint8_t>(answer).first(kPayloadCapacity));
  uint8_t newStage = 0;
  if (stage >= 0 && stage <= 3) {
    newStage = static_cast<uint8_t>(stage);
  } else {
    newStage = ReadDpiStage();
    clock_.Sleep(kDpiStageWaitMs);
  }
  b::PutU8(report.payload(), 1, newStage);
  // Must follow setPayload, which has set the length to the 8192 bytes copied.
  report.setPayloadLength(kDpiStateSize);
  Send(report);
  clock_.Sleep(kDpiWriteWaitMs);
}

uint8_t CommandReports::ReadDpiStage() {
  return QueryAnswer(CMD_READ_DPI_STATE, kDpiStateSize, nullptr)[1];
}

uint8_t CommandReports::ReadDeviceState() {
  uint8_t state = QueryAnswer(CMD_READ_DEVICE_STATE, 2, nullptr)[0];
  return state == 16 ? 0 : state;
}

uint8_t CommandReports::ReadDeviceInfo() {
  return QueryAnswer(CMD_READ_DEVICE_INFO, 1, nullptr)[0];
}

void CommandReports::WaitDeviceReady(uint32_t delayMs) {
  clock_.Sleep(delayMs);
  CommandReport request(CMD_READ_DEVICE_STATE, 0, 0);
  request.setPayloadLength(2);
  // One answer buffer for all polls: a poll that gets no answer leaves the last one.
  std::vector<uint8_t> answer(kReportSize, 0);
  // Counts only the poll sleeps, not the first delay or the time queries take. The test lets 5000
  // pass, so up to 51 polls are made. Ready, unplugged and timed out all return alike.
  uint32_t elapsed = 0;
  do {
    if (!plugged_()) return;
    Query(request, answer);
    if (answer[1] == 1) {
      clock_.Sleep(kReadySettleMs);
      return;
    }
    clock_.Sleep(kReadyPollMs);
    elapsed += kReadyPollMs;
  } while (elapsed <= kReadyLimitMs);
}

void CommandReports::SendPollingRate(uint32_t value) {
  SendValue(CMD_SET_POLLING_RATE, value);
}
void CommandReports::SendValue13(uint32_t value) {
  SendValue(CMD_SET_VALUE_13, value);
}
void CommandReports::SendLighting(uint32_t value) {
  SendValue(CMD_SET_LIGHTING, value);
}

DataBlockPlan CommandReports::SendButtonMap(const settings::ProfileRecord& profile,
                                            uint16_t store) {
  DataBlockPlan plan = PlanDataBlock(profile);
  CommandReport report(CMD_BUTTON_MAP, 0, store);
  report.setPayload(BuildButtonMap(plan));
  Send(report);
  return plan;
}

DataBlockPlan CommandReports::SendMacroData(const settings::ProfileRecord& profile) {
  DataBlockPlan plan = PlanDataBlock(profile);
  // The total can be 0 with droppedButtons set, when a lone macro is longer than the payload.
  if (plan.total == 0) return plan;
  std::vector<uint8_t> block = BuildDataBlock(profile, plan, translator_);
  CommandReport report(CMD_MACRO_DATA, 0, 1);
  report.setPayload(block);
  Send(report);
  uint32_t length = report.payloadLength();
  // Multiplying first keeps the integer division from giving 0: 1024 bytes wait 1001 ms, a full
  // 8192 wait 8001 ms.
  clock_.Sleep(length * 500 / 512 + 1);
  return plan;
}

void CommandReports::SendButtonModes(const settings::ProfileRecord& profile) {
  CommandReport report(CMD_BUTTON_MODES, 0, 1);
  report.setPayload(BuildButtonModes(profile));
  Send(report);
}

void CommandReports::SendDpiLevels(uint16_t store) {
  CommandReport report(CMD_DPI_LEVELS, 0, store);
  // The live profile is fetched at each call, so the levels are those in force at the time of
  // sending.
  report.setPayload(BuildDpiLevels(liveProfile_()));
  Send(report);
}

}  // namespace q63::device
