/*
 * Makes a virtual keyboard and a virtual mouse through uinput and writes input events to them.
 * Create describes each device with ioctl calls, trying the mouse again without the
 * high-resolution wheel when the first try fails. Key, Button, Wheel and Motion go through Send,
 * which packs the events and a closing report into one write. The first failed write sets
 * lostReason_, and from then on Send does nothing. The UinputKernel passed in is kept by reference
 * and must outlive the output.
 */
#include "backends/linux/input/uinput.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/bytes.h"

namespace q63::linux_backend {

namespace {

class SystemKernel final : public UinputKernel {
 public:
  int Open(const std::string& path, std::string* error) override {
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) *error = path + ": " + std::strerror(errno);
    return fd;
  }
  bool Control(int fd, unsigned long request, int value) override {
    return ioctl(fd, request, value) == 0;
  }
  bool ControlBlock(int fd, unsigned long request, std::span<const uint8_t> block) override {
    // The kernel reads the structure the request names; the block is exactly that size.
    std::vector<uint8_t> copy(block.begin(), block.end());
    return ioctl(fd, request, copy.data()) == 0;
  }
  bool Write(int fd, std::span<const uint8_t> bytes, std::string* error) override {
    ssize_t n;
    // Only an interrupted call is tried again. A short write counts as a failure and the rest is
    // not sent; the error then tells how many bytes went.
    do {
      n = write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    *error = n < 0 ? std::string(std::strerror(errno))
                   : std::to_string(n) + " of " + std::to_string(bytes.size()) + " bytes written";
    return false;
  }
  void Close(int fd) override { close(fd); }
};

// The fields of the kernel's structures, in the machine's own byte order.
void PutU16(std::span<uint8_t> d, size_t at, uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    q63::bytes::PutU16LE(d, at, v);
  } else {
    q63::bytes::PutU16BE(d, at, v);
  }
}
void PutU32(std::span<uint8_t> d, size_t at, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    q63::bytes::PutU32LE(d, at, v);
  } else {
    // On a big-endian machine the high half goes first: 0x00010002 is written as 00 01, then 00
    // 02.
    q63::bytes::PutU16BE(d, at, static_cast<uint16_t>(v >> 16));
    q63::bytes::PutU16BE(d, at + 2, static_cast<uint16_t>(v));
  }
}

// A struct uinput_setup: bus, vendor, product, version, the name, no force feedback.
std::vector<uint8_t> SetupBlock(const char* name) {
  std::vector<uint8_t> block(sizeof(uinput_setup), 0);
  PutU16(block, offsetof(uinput_setup, id) + offsetof(input_id, bustype), BUS_VIRTUAL);
  PutU16(block, offsetof(uinput_setup, id) + offsetof(input_id, version), 1);
  // One byte stays free for the end zero, which the zero-filled block already holds; a longer name
  // is cut.
  const size_t length = std::min(std::strlen(name), sizeof(uinput_setup::name) - 1);
  std::memcpy(block.data() + offsetof(uinput_setup, name), name, length);
  return block;
}

// One device: the event types and codes, then set-up and creation. -1 on failure.
int MakeDevice(UinputKernel& kernel, const std::string& path, const char* name,
               const std::vector<std::pair<unsigned long, int>>& bits, std::string* reason) {
  int fd = kernel.Open(path, reason);
  if (fd < 0) return -1;
  // The kernel takes these bits only before UI_DEV_CREATE. Each failure from here on closes fd, so
  // the caller owns a descriptor only when the result is not -1.
  for (const auto& [request, value] : bits) {
    if (!kernel.Control(fd, request, value)) {
      *reason = std::string(path) + ": the kernel refuses the set-up of " + name;
      kernel.Close(fd);
      return -1;
    }
  }
  if (!kernel.ControlBlock(fd, UI_DEV_SETUP, SetupBlock(name)) ||
      !kernel.Control(fd, UI_DEV_CREATE, 0)) {
    *reason = std::string(path) + ": the kernel cannot create " + name;
    kernel.Close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

UinputKernel& SystemUinputKernel() {
  static SystemKernel kernel;
  return kernel;
}

std::unique_ptr<UinputOutput> UinputOutput::Create(UinputKernel& kernel, std::string* reason,
                                                   const std::string& path) {
  std::vector<std::pair<unsigned long, int>> keyboard{{UI_SET_EVBIT, EV_KEY}};
  // Every key of a keyboard, from Escape to the microphone key.
  for (int code = KEY_ESC; code <= KEY_MICMUTE; ++code) keyboard.emplace_back(UI_SET_KEYBIT, code);
  int keyboardFd = MakeDevice(kernel, path, kKeyboardName, keyboard, reason);
  if (keyboardFd < 0) return nullptr;

  std::vector<std::pair<unsigned long, int>> mouse{{UI_SET_EVBIT, EV_KEY}, {UI_SET_EVBIT, EV_REL}};
  for (int code : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA}) {
    mouse.emplace_back(UI_SET_KEYBIT, code);
  }
  for (int code : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL}) mouse.emplace_back(UI_SET_RELBIT, code);
  // The high-resolution wheel, for kernels that have it (4.20 on); the plain one otherwise.
  std::vector<std::pair<unsigned long, int>> highResolution = mouse;
  highResolution.emplace_back(UI_SET_RELBIT, REL_WHEEL_HI_RES);
  highResolution.emplace_back(UI_SET_RELBIT, REL_HWHEEL_HI_RES);
  bool high = true;
  // Any failure of this try leads to the plain one. It leaves its text in reason even if the
  // second succeeds, so reason counts only when Create returns null.
  int mouseFd = MakeDevice(kernel, path, kMouseName, highResolution, reason);
  if (mouseFd < 0) {
    high = false;
    mouseFd = MakeDevice(kernel, path, kMouseName, mouse, reason);
  }
  if (mouseFd < 0) {
    // The keyboard already exists by now and no UinputOutput owns it yet, so it is removed by
    // hand.
    kernel.Control(keyboardFd, UI_DEV_DESTROY, 0);
    kernel.Close(keyboardFd);
    return nullptr;
  }
  return std::unique_ptr<UinputOutput>(new UinputOutput(kernel, keyboardFd, mouseFd, high));
}

UinputOutput::~UinputOutput() {
  // This runs after a loss as well, so the result of the destroy request is ignored and the
  // descriptor is closed all the same.
  for (int fd : {keyboard_, mouse_}) {
    kernel_.Control(fd, UI_DEV_DESTROY, 0);
    kernel_.Close(fd);
  }
}

void UinputOutput::Send(int fd, std::initializer_list<Event> events) {
  if (Lost()) return;
  constexpr size_t kSize = sizeof(input_event);
  // One slot more than the events, for the report. On a 64-bit machine an input_event has 24
  // bytes, so a key press makes 48.
  std::vector<uint8_t> bytes((events.size() + 1) * kSize, 0);
  size_t at = 0;
  auto put = [&](const Event& e) {
    // The time stays zero: the kernel stamps each event itself.
    PutU16(bytes, at + offsetof(input_event, type), e.type);
    PutU16(bytes, at + offsetof(input_event, code), e.code);
    PutU32(bytes, at + offsetof(input_event, value), static_cast<uint32_t>(e.value));
    at += kSize;
  };
  for (const Event& e : events) put(e);
  // Readers of the device take the events up to a SYN_REPORT as one change; without it a press
  // would wait for the next report.
  put(Event{EV_SYN, SYN_REPORT, 0});
  std::string error;
  if (!kernel_.Write(fd, bytes, &error)) {
    lostReason_ = std::string("the kernel refuses the events of the ") +
                  (fd == keyboard_ ? kKeyboardName : kMouseName) + " (" +
                  (error.empty() ? "unknown error" : error) + ")";
  }
}

void UinputOutput::Key(uint16_t code, bool down) {
  Send(keyboard_, {{EV_KEY, code, down ? 1 : 0}});
}

void UinputOutput::Button(uint16_t code, bool down) {
  Send(mouse_, {{EV_KEY, code, down ? 1 : 0}});
}

void UinputOutput::Wheel(bool horizontal, int32_t delta) {
  // Part notches are dropped, but a small turn still counts as one: 300 gives 2, 60 gives 1, -60
  // gives -1. A delta of 0 would give -1, so the caller must leave it out, as
  // LinuxInput::MouseEvent does.
  int32_t notches = delta / 120;
  if (notches == 0) notches = delta > 0 ? 1 : -1;
  // The kernel counts the horizontal wheel positive to the right, as the desktop does.
  const uint16_t plain = horizontal ? REL_HWHEEL : REL_WHEEL;
  if (highResolution_) {
    const uint16_t fine = horizontal ? REL_HWHEEL_HI_RES : REL_WHEEL_HI_RES;
    // Both wheels go in one report, the fine value in 120ths of a notch: two notches are sent as
    // 240 and 2.
    Send(mouse_, {{EV_REL, fine, notches * 120}, {EV_REL, plain, notches}});
  } else {
    Send(mouse_, {{EV_REL, plain, notches}});
  }
}

void UinputOutput::Motion(int32_t dx, int32_t dy) {
  Send(mouse_, {{EV_REL, REL_X, dx}, {EV_REL, REL_Y, dy}});
}

}  // namespace q63::linux_backend
