// The one place where the output of synthesised input is picked, once at start: uinput
// when /dev/uinput opens (every kind of session), else the Wayland compositor's virtual
// keyboard and pointer, else X11 XTest; with the session's layout for the key places.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backends/linux/input/input_output.h"
#include "backends/linux/input/key_places.h"
#include "backends/linux/input/uinput.h"
#include "backends/linux/x11_display.h"

namespace q63::linux_backend {

struct InputSession {
  UinputKernel* kernel = &SystemUinputKernel();
  // The device node; "" leaves uinput out.
  std::string uinputPath = UinputOutput::kDevicePath;
  // WAYLAND_DISPLAY ("" outside a Wayland session).
  std::string waylandDisplay;
  // The X display when it is open, else null.
  X11Display* x11 = nullptr;
};

struct InputChoice {
  std::unique_ptr<InputOutput> output;  // null when nothing can synthesise input
  KeyPlaces places = KeyPlaces::UnitedStates();
  // For the log and the status file: the path, then why the better ones were not
  // usable: "X11 XTest (/dev/uinput: Permission denied; no Wayland compositor)".
  std::string status;
  // Without a path: why uinput and the Wayland compositor were not usable.
  std::vector<std::string> reasons;
};

InputChoice ChooseInputOutput(const InputSession& session);

}  // namespace q63::linux_backend
