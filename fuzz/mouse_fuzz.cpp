// libFuzzer target for the virtual mouse's driver side: a peer on the driver socket
// sends any control code with any buffers, in any order, interleaved with the user's
// side (buttons, plugging), and whatever profile bytes it stored are then decoded.
// Besides the sanitizers it checks what the mouse keeps against what it was sent and
// the decoder's promises, and traps when one breaks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mouse/profile_decoder.h"
#include "mouse/virtual_mouse.h"
#include "platform/bytes.h"
#include "platform/driver_protocol.h"

namespace {

using namespace q63::driver;
using namespace q63::mouse;
namespace b = q63::bytes;

using q63::fuzz::Check;
using q63::fuzz::Input;

// A host whose semaphore counts like the service's: at most 100 pending wake-ups.
class Host : public DeviceHost {
 public:
  uint64_t now = 0;
  int pending = 0;
  uint64_t NowMs() override { return now; }
  bool SignalEvent(uint32_t) override {
    if (pending >= 100) return false;
    ++pending;
    return true;
  }
  void Record(const std::string&) override {}
};

constexpr uint32_t kCodes[] = {IOCTL_REGISTER_EVENT, IOCTL_RELEASE,     IOCTL_READ_EVENT,
                               IOCTL_SET_FILTER,     IOCTL_SEND_REPORT, IOCTL_QUERY_REPORT,
                               IOCTL_SET_AUX_BLOCK,  IOCTL_QUERY_PLUG};
constexpr uint8_t kCommands[] = {CMD_SET_MODE,          CMD_WRITE_DPI_STATE,  CMD_READ_DPI_STATE,
                                 CMD_READ_DEVICE_STATE, CMD_SET_POLLING_RATE, CMD_SET_VALUE_13,
                                 CMD_BUTTON_MAP,        CMD_MACRO_DATA,       CMD_BUTTON_MODES,
                                 CMD_SET_LIGHTING,      CMD_READ_DEVICE_INFO, CMD_DPI_LEVELS};

// The in-size the code expects, or a size of the input's choosing.
size_t BufferSize(Input& in, size_t expected) {
  const uint8_t pick = in.U8();
  if (pick < 0xC0) return expected;
  if (pick < 0xE0) return in.U8();
  // One to four bytes short or long of the expected size.
  const size_t off = 1 + (pick & 3);
  return (pick & 4) != 0 ? expected + off : (expected >= off ? expected - off : 0);
}

size_t ExpectedIn(uint32_t code) {
  switch (code) {
    case IOCTL_REGISTER_EVENT:
    case IOCTL_READ_EVENT:
      return 4;
    case IOCTL_SET_FILTER:
      return kFilterBlockSize;
    case IOCTL_SEND_REPORT:
    case IOCTL_QUERY_REPORT:
      return kReportSize;
    case IOCTL_SET_AUX_BLOCK:
      return kAuxBlockSize;
    default:
      return 0;
  }
}

size_t ExpectedOut(uint32_t code) {
  switch (code) {
    case IOCTL_READ_EVENT:
    case IOCTL_QUERY_PLUG:
      return 4;
    case IOCTL_QUERY_REPORT:
      return kReportSize;
    default:
      return 0;
  }
}

// A command report: command, value, store and payload length from the input, then
// as many payload bytes as the input gives.
void FillReport(Input& in, std::vector<uint8_t>& buffer) {
  const uint8_t pick = in.U8();
  const uint8_t command = pick < 0xF0 ? kCommands[pick % std::size(kCommands)] : in.U8();
  b::PutU8(buffer, report::kCommand, command);
  b::PutU16LE(buffer, report::kValue, in.U16());
  b::PutU16LE(buffer, report::kStore, in.U16());
  const uint8_t lengthPick = in.U8();
  uint32_t length = 0;
  if (lengthPick < 0x40) {
    length = kButtonMapSize;
  } else if (lengthPick < 0x60) {
    length = kButtonModesSize;
  } else if (lengthPick < 0xF0) {
    length = in.U16() % (kPayloadCapacity + 1);
  } else {
    length = in.U32();
  }
  b::PutU32LE(buffer, report::kPayloadLength, length);
  std::span<const uint8_t> payload = in.Bytes(std::min<size_t>(in.U16(), kPayloadCapacity));
  std::copy(payload.begin(), payload.end(), buffer.begin() + report::kPayload);
  // Bytes of the header the mouse ignores.
  b::PutU8(buffer, report::kReserved, in.U8());
}

void CheckDecoded(const DecodedProfile& p, std::span<const uint8_t> map,
                  std::span<const uint8_t> data, std::span<const uint8_t> modes) {
  Check(p.hasMap == !map.empty() && p.hasModes == !modes.empty());
  Check(p.dataReceived == data.size());
  for (size_t s = 0; s < kSlotCount; ++s) {
    const DecodedSlot& slot = p.slots[s];
    Check(slot.slot == s && slot.button == kDeviceSlot[s]);
    // A slot's bytes are exactly the part of its range that lies in the block.
    const size_t end = std::min<size_t>(size_t{slot.offset} + slot.length, data.size());
    const size_t expected = slot.offset < data.size() ? end - slot.offset : 0;
    Check(slot.data.size() == expected && slot.data.size() <= slot.length);
    if (expected > 0) {
      Check(std::equal(slot.data.begin(), slot.data.end(), data.begin() + slot.offset));
    }
    if (!p.hasMap) Check(slot.type == 0 && slot.data.empty());
    Check(!slot.keyUsage || (slot.type == 16 && slot.keyUsage == slot.data[0]));
    if (slot.type == 32) Check(slot.elements.size() == (slot.data.size() + 2) / 3);
    if (slot.type != 32) Check(slot.elements.empty());
    Check(slot.hasMode == (modes.size() >= 3 + 2 * s));
  }
  const std::vector<std::string> lines = p.Lines();
  Check(lines.size() == 1 + kSlotCount + p.problems.size());
  for (size_t i = 0; i < kSlotCount; ++i) (void)p.ForButton(i);
  (void)p.ForButton(kSlotCount + (data.size() & 0xFF));
}

// Splits the input into a button map, a data block and button modes and decodes them
// directly (most stored profiles come out of the mouse well-formed; this reaches the
// decoder's checks with any bytes at all).
void DecodeDirectly(Input& in) {
  const size_t mapSize = in.U8() < 0xC0 ? kButtonMapSize : in.U8();
  const size_t modesSize = in.U8() < 0xC0 ? kButtonModesSize : in.U8() % 32;
  const size_t dataSize = in.U16() % (kPayloadCapacity + 1);
  std::vector<uint8_t> map(mapSize, 0);
  std::span<const uint8_t> mapBytes = in.Bytes(mapSize);
  std::copy(mapBytes.begin(), mapBytes.end(), map.begin());
  std::vector<uint8_t> modes(modesSize, 0);
  std::span<const uint8_t> modeBytes = in.Bytes(modesSize);
  std::copy(modeBytes.begin(), modeBytes.end(), modes.begin());
  std::span<const uint8_t> dataBytes = in.Bytes(dataSize);
  std::vector<uint8_t> data(dataBytes.begin(), dataBytes.end());
  const DecodedProfile p = DecodeProfile(map, data, modes);
  CheckDecoded(p, map, data, modes);
  for (const DecodedSlot& slot : p.slots) {
    for (const MacroElement& e : slot.elements) (void)DescribeElement(e);
    (void)EntryTypeName(slot.type);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 18)) return 0;
  Input in(data, size);
  if (in.U8() & 1) {
    DecodeDirectly(in);
    return 0;
  }

  Host host;
  VirtualMouse mouse(host);
  long error = 0;
  Check(mouse.Open(&error));
  std::vector<uint8_t> lastMap, lastData, lastModes;
  bool mapSent = false, dataSent = false, modesSent = false;

  for (int steps = 0; steps < 64 && !in.empty(); ++steps) {
    const uint8_t op = in.U8();
    host.now += in.U8();
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {
        // A control call from the peer.
        const uint8_t pick = in.U8();
        const uint32_t code = pick < 0xF0 ? kCodes[pick % std::size(kCodes)] : in.U32();
        std::vector<uint8_t> input(BufferSize(in, ExpectedIn(code)), 0);
        std::vector<uint8_t> output(BufferSize(in, ExpectedOut(code)), 0xA5);
        if (code == IOCTL_READ_EVENT && input.size() == 4 && output.size() == 4) {
          // The service's reader takes a wake-up before it reads.
          if (host.pending == 0) break;
          --host.pending;
        }
        if (input.size() == kReportSize) {
          FillReport(in, input);
        } else {
          std::span<const uint8_t> bytes = in.Bytes(input.size());
          std::copy(bytes.begin(), bytes.end(), input.begin());
        }
        const bool wasOpen = mouse.open();
        const size_t reportsBefore = mouse.reports().size();
        const size_t eventsBefore = mouse.pendingEvents();
        uint32_t returned = 0xFFFFFFFF;
        const bool ok = mouse.Control(code, input, output, &returned);
        Check(returned <= output.size());
        if (!ok && code != IOCTL_QUERY_REPORT) Check(returned == 0);
        if (ok) Check(wasOpen);
        if (code == IOCTL_READ_EVENT && ok) Check(mouse.pendingEvents() + 1 == eventsBefore);
        const bool reportCall =
            wasOpen &&
            ((code == IOCTL_SEND_REPORT && input.size() == kReportSize && output.empty()) ||
             (code == IOCTL_QUERY_REPORT && input.size() == kReportSize &&
              output.size() == kReportSize));
        Check(mouse.reports().size() == reportsBefore + (reportCall ? 1 : 0));
        if (reportCall) {
          const ReceivedReport& r = mouse.reports().back();
          ReceivedReport parsed;
          Check(VirtualMouse::ParseReport(input, &parsed));
          Check(parsed.command == r.command && parsed.payload == r.payload);
          Check(r.payload.size() == std::min<size_t>(r.payloadLength, kPayloadCapacity));
          Check(std::equal(r.payload.begin(), r.payload.end(), input.begin() + report::kPayload));
          (void)VirtualMouse::Describe(r);
          if (code == IOCTL_SEND_REPORT && ok) {
            if (r.command == CMD_BUTTON_MAP) lastMap = r.payload, mapSent = true;
            if (r.command == CMD_MACRO_DATA) lastData = r.payload, dataSent = true;
            if (r.command == CMD_BUTTON_MODES) lastModes = r.payload, modesSent = true;
          }
        }
        break;
      }
      case 3: {
        // A buffer of any size as a report.
        std::vector<uint8_t> buffer(in.U8() < 0x80 ? kReportSize : in.U16(), 0);
        std::span<const uint8_t> bytes = in.Bytes(buffer.size());
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        ReceivedReport r;
        const bool parsed = VirtualMouse::ParseReport(buffer, &r);
        Check(parsed == (buffer.size() == kReportSize));
        if (parsed) Check(r.payload.size() <= kPayloadCapacity);
        break;
      }
      case 4: {
        const uint8_t slot = in.U8();
        if (slot & 0x80) {
          mouse.ReleaseSlot(slot % 12 - 1);
        } else {
          mouse.PressSlot(slot % 12 - 1);
        }
        break;
      }
      case 5:
        switch (in.U8() % 6) {
          case 0:
            mouse.Plug();
            break;
          case 1:
            mouse.Unplug();
            break;
          case 2:
            mouse.WheelNotch(true);
            break;
          case 3:
            mouse.WheelNotch(false);
            break;
          case 4:
            mouse.QueueEvent(in.U32());
            break;
          case 5:
            mouse.SetAlwaysBusy(in.U8() & 1);
            break;
        }
        break;
      case 6:
        if (in.U8() & 1) {
          mouse.Close();
        } else {
          Check(mouse.Open(&error));
        }
        break;
      case 7: {
        const DecodedProfile p = mouse.DecodeStoredProfile();
        CheckDecoded(p, mouse.storedButtonMap(), mouse.macroData(), mouse.buttonModes());
        break;
      }
    }
    // Every queued code has a wake-up given or still owed, and an owed one is only
    // owed while the semaphore is full: the reader never sleeps on a queued code.
    if (mouse.pendingEvents() > 0 && mouse.registered()) Check(host.pending > 0);
    // The mouse keeps exactly the payloads it was last sent.
    if (mapSent) Check(mouse.buttonMap() == lastMap);
    if (dataSent) Check(mouse.macroData() == lastData);
    if (modesSent) Check(mouse.buttonModes() == lastModes);
  }
  const DecodedProfile p = mouse.DecodeStoredProfile();
  CheckDecoded(p, mouse.storedButtonMap(), mouse.macroData(), mouse.buttonModes());
  return 0;
}
