// The X display, when one is reachable: synthesised keys and buttons through the
// XTest extension (input/xtest.cpp puts them to use), the active window (_NET_ACTIVE_WINDOW) and
// its process
// (_NET_WM_PID), and the keyboard layout's name. Built without X11 when its headers
// are missing; every operation then does nothing and says so.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

  // A key by the server's key code.
  void Key(unsigned keycode, bool down);
  // Turns the server's own auto-repeat of one key off or back on; `wasOn` says whether
  // it repeated before. False without a display.
  bool SetKeyAutoRepeat(unsigned keycode, bool on, bool* wasOn = nullptr);
  // A key down with the server's own repeat of it turned off first; `wasOn` says
  // whether it repeated before. The question is sent ahead of the change and the key
  // and its answer read after them, so the key does not wait for a round trip. False
  // (nothing sent) without a display.
  bool KeyDownRepeatOff(unsigned keycode, bool* wasOn);
  // The keys whose auto-repeat a process turned off and has to turn back on, kept on
  // the root window (property _Q63_REPEAT_OFF: the process's id, then the key codes),
  // where they outlive the process for as long as the X session lasts. Recording an
  // empty list removes the record.
  struct RepeatRecord {
    uint32_t process = 0;
    std::vector<unsigned> keycodes;
  };
  void RecordRepeatOff(const std::vector<unsigned>& keycodes);
  std::optional<RepeatRecord> ReadRepeatRecord();
  // The lowest key code giving the key symbol, 0 when none does.
  unsigned KeycodeFor(uint32_t keysym);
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

}  // namespace q63::linux_backend
