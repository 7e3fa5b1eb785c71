// The handler of MSG_DEVICE_EVENT: every code goes to the configuration program
// first; button codes become presses and releases of the live profile's buttons,
// the two device codes mark the mouse's removal and presence.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/platform.h"

namespace q63::app {
class Service;
}
namespace q63::settings {
class ButtonRecord;
}

namespace q63::actions {

class EventDispatch {
 public:
  explicit EventDispatch(app::Service& service) : service_(service) {}

  // Returns 0 for every code.
  platform::LRESULT OnDeviceEvent(uint32_t code, platform::LPARAM lParam);
  // Timer 1 of the hidden main window: the application watch.
  void OnWatchTimer();
  void SetWatch(std::function<void()> watch) { watch_ = std::move(watch); }

  uint32_t lastBank1Code() const { return lastBank1Code_; }
  uint32_t lastBank2Code() const { return lastBank2Code_; }

  static constexpr uint32_t kArrivalWaitMs = 2000;
  static constexpr uint32_t kAfterStageMs = 200;
  static constexpr uint32_t kAfterLevelsMs = 50;

 private:
  void FirstBank(uint32_t code);
  void SecondBank(uint32_t code);
  void DeviceRemoved();
  // With the verbose log: which button runs which function.
  void LogAction(uint32_t button, const settings::ButtonRecord& record);
  void DevicePresent();
  platform::WindowId MainWindow() const;

  app::Service& service_;
  std::function<void()> watch_;
  uint32_t lastBank1Code_ = 0;
  uint32_t lastBank2Code_ = 0;
};

}  // namespace q63::actions
