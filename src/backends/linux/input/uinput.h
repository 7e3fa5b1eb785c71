// Input through the kernel's virtual input devices (/dev/uinput): one virtual keyboard
// and one virtual mouse (five buttons, the wheel and the horizontal wheel, in high
// resolution where the kernel has it), created at start and removed at stop. It works in
// every kind of session (X11, every Wayland compositor, the text console), so it is the
// first choice whenever the device node opens. A service that ends without its stop
// takes the devices with it, and the kernel releases what they held.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "backends/linux/input/input_output.h"

namespace q63::linux_backend {

// The calls made on the kernel, one seam for tests.
class UinputKernel {
 public:
  virtual ~UinputKernel() = default;
  // open(2) for writing; -1, with the reason, on failure.
  virtual int Open(const std::string& path, std::string* error) = 0;
  // ioctl(2) with an integer argument (UI_SET_EVBIT, UI_SET_KEYBIT, UI_DEV_CREATE, ...).
  virtual bool Control(int fd, unsigned long request, int value) = 0;
  // ioctl(2) with a block the kernel reads (UI_DEV_SETUP with a struct uinput_setup).
  virtual bool ControlBlock(int fd, unsigned long request, std::span<const uint8_t> block) = 0;
  // write(2) of whole events (struct input_event), all at once; false, with what went
  // wrong ("No such device", "16 of 48 bytes written"), when the kernel did not take
  // them all.
  virtual bool Write(int fd, std::span<const uint8_t> bytes, std::string* error) = 0;
  virtual void Close(int fd) = 0;
};

// The real calls.
UinputKernel& SystemUinputKernel();

class UinputOutput final : public InputOutput {
 public:
  static constexpr const char* kDevicePath = "/dev/uinput";
  static constexpr const char* kKeyboardName = "Q63 virtual keyboard";
  static constexpr const char* kMouseName = "Q63 virtual mouse";

  // Creates both devices; null, with the reason ("/dev/uinput: Permission denied"),
  // when that fails.
  static std::unique_ptr<UinputOutput> Create(UinputKernel& kernel, std::string* reason,
                                              const std::string& path = kDevicePath);
  ~UinputOutput() override;

  std::string Name() const override { return "uinput"; }
  // Each press and release is one event and a report. The devices announce no
  // auto-repeat (no EV_REP), so the kernel repeats nothing; a repeat is a release and a
  // press, which every session hands on as a new press.
  void Key(uint16_t code, bool down) override;
  void Button(uint16_t code, bool down) override;
  void Wheel(bool horizontal, int32_t delta) override;
  void Motion(int32_t dx, int32_t dy) override;
  // A write the kernel refuses (the device removed, an I/O error, a short write) loses
  // the path: the devices are then of no use, and the choice is made again.
  bool Lost() const override { return !lostReason_.empty(); }
  std::string LostReason() const override { return lostReason_; }

 private:
  UinputOutput(UinputKernel& kernel, int keyboard, int mouse, bool highResolution)
      : kernel_(kernel), keyboard_(keyboard), mouse_(mouse), highResolution_(highResolution) {}
  struct Event {
    uint16_t type;
    uint16_t code;
    int32_t value;
  };
  // The events and a report after them, in one write.
  void Send(int fd, std::initializer_list<Event> events);
  UinputKernel& kernel_;
  int keyboard_;
  int mouse_;
  bool highResolution_;
  std::string lostReason_;  // "" while the kernel takes what is written
};

}  // namespace q63::linux_backend
