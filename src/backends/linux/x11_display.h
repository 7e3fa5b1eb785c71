// The X display, when one is reachable: synthesised keys and buttons through the
// XTest extension, the active window (_NET_ACTIVE_WINDOW) and its process
// (_NET_WM_PID), and the keyboard layout's name. Built without X11 when its headers
// are missing; every operation then does nothing and says so.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace q63::linux_backend {

class X11Display {
 public:
  X11Display() = default;
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  // Connects to the display named by DISPLAY; false, with the reason, when there is
  // none or it lacks the XTest extension.
  bool Open(std::string* reason);
  bool available() const { return display_ != nullptr; }
  // The connection's descriptor (-1 without a display), to watch for its end.
  int ConnectionFd();
  // Reads what the server sent; false once the connection is lost, after which every
  // operation does nothing.
  bool StillConnected();

  // A key by virtual key (scan code when the virtual key has no symbol).
  void Key(uint8_t virtualKey, uint8_t scan, bool extended, bool down);
  // Button 1..9 (4/5 wheel, 6/7 horizontal wheel, 8/9 back and forward).
  void Button(unsigned button, bool down);
  void Motion(int32_t dx, int32_t dy);
  // 0 when there is no active window.
  uint32_t ActiveWindow();
  // 0 when the window does not name its process.
  uint32_t WindowProcess(uint32_t window);
  bool Activate(uint32_t window);
  // The first layout of the keyboard ("us", "de", ...) or "" when unknown.
  std::string LayoutName();

 private:
  bool Usable() const { return display_ != nullptr && !lost_; }  // mutex_ held
  std::mutex mutex_;
  void* display_ = nullptr;  // Display*
  bool lost_ = false;        // the server closed the connection (set inside Xlib calls)
};

// The X key symbol for a virtual key, or 0 for the keys whose place, not symbol,
// defines them (the OEM keys), which go by scan code instead.
uint32_t KeysymForVirtualKey(uint8_t virtualKey);

}  // namespace q63::linux_backend
