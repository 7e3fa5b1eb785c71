#include "backends/linux/input/choose.h"

#include <vector>

#include "backends/linux/input/wayland_virtual.h"
#include "backends/linux/input/xtest.h"

namespace q63::linux_backend {

std::string WithReasons(const std::string& name, const std::vector<std::string>& reasons) {
  if (reasons.empty()) return name;
  std::string text = name + " (";
  for (size_t i = 0; i < reasons.size(); ++i) text += (i ? "; " : "") + reasons[i];
  return text + ")";
}

namespace {

// The layout of the session for a path that does not carry one: the Wayland
// compositor's seat keyboard, the X server's map, else what XKB_DEFAULT_LAYOUT names or
// the United States layout.
KeyPlaces SessionPlaces(const InputSession& session) {
  std::string error;
  if (!session.waylandDisplay.empty()) {
    if (auto places = PlacesFromKeymap(WaylandSeatKeymap(session.waylandDisplay), &error)) {
      return *places;
    }
  }
  if (session.x11 != nullptr) return PlacesFromDisplay(*session.x11);
  if (auto places = PlacesFromKeymap(CompileKeymap(""), &error)) return *places;
  return KeyPlaces::UnitedStates();
}

}  // namespace

InputChoice ChooseInputOutput(const InputSession& session) {
  InputChoice choice;
  std::vector<std::string> reasons;
  std::string reason;
  std::unique_ptr<UinputOutput> uinput;
  if (session.uinputPath.empty()) {
    reason = "uinput turned off";
  } else {
    uinput = UinputOutput::Create(*session.kernel, &reason, session.uinputPath);
  }
  if (uinput) {
    choice.status = uinput->Name();
    choice.kind = InputKind::Uinput;
    choice.places = SessionPlaces(session);
    choice.output = std::move(uinput);
    return choice;
  }
  reasons.push_back(reason);
  reason.clear();
  if (auto wayland = WaylandVirtualOutput::Create(session.waylandDisplay, &reason)) {
    if (!wayland->HasPointer()) reasons.push_back("no virtual pointer: no buttons or wheel");
    choice.status = WithReasons(wayland->Name(), reasons);
    choice.reasons = reasons;
    choice.kind = InputKind::Wayland;
    choice.places = wayland->Places();
    choice.output = std::move(wayland);
    return choice;
  }
  reasons.push_back(reason);
  if (session.x11 != nullptr && session.xtest) {
    choice.kind = InputKind::XTest;
    choice.status = WithReasons("X11 XTest", reasons);
    choice.reasons = reasons;
    choice.places = PlacesFromDisplay(*session.x11);
    choice.output = std::make_unique<XTestOutput>(*session.x11);
    return choice;
  }
  choice.reasons = reasons;
  choice.status = WithReasons("none", reasons);
  return choice;
}

}  // namespace q63::linux_backend
