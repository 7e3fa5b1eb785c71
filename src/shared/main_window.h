// What the components know of the hidden main window: its handle, where their posts
// and timers go, and its `plugged` flag. The composition root answers for the window,
// which exists only between its creation and its destruction.
#pragma once

#include "platform/platform.h"

namespace q63::shared {

class MainWindowLink {
 public:
  // Null while there is no window.
  virtual platform::WindowId MainWindowId() const = 0;
  // 1 while the device is known to be present; 0 while there is no window.
  virtual int plugged() const = 0;
  // Does nothing while there is no window.
  virtual void SetPlugged(int value) = 0;

 protected:
  ~MainWindowLink() = default;
};

}  // namespace q63::shared
