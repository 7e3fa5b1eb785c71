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

// The paths, best first.
enum class InputKind { Uinput, Wayland, XTest, None };

struct InputSession {
  UinputKernel* kernel = &SystemUinputKernel();
  // The device node; "" leaves uinput out.
  std::string uinputPath = UinputOutput::kDevicePath;
  // WAYLAND_DISPLAY ("" outside a Wayland session).
  std::string waylandDisplay;
  // The X display when it is open, else null.
  X11Display* x11 = nullptr;
  // False: XTest is not taken even with a display (which still gives the layout).
  bool xtest = true;
};

struct InputChoice {
  std::unique_ptr<InputOutput> output;  // null when nothing can synthesise input
  InputKind kind = InputKind::None;
  KeyPlaces places = KeyPlaces::UnitedStates();
  // For the log and the status file: the path, then why the better ones were not
  // usable: "X11 XTest (/dev/uinput: Permission denied; no Wayland compositor)".
  std::string status;
  // Why the better paths were not usable, as `status` gives them after the name.
  std::vector<std::string> reasons;
};

InputChoice ChooseInputOutput(const InputSession& session);

// "name (reason; reason)", or the name alone without reasons.
std::string WithReasons(const std::string& name, const std::vector<std::string>& reasons);

}  // namespace q63::linux_backend
