// The output of synthesised input: one path for each kind of session, each in a file
// of its own beside this one (uinput.cpp, wayland_virtual.cpp, xtest.cpp), all behind
// this small interface and picked once at start (choose.cpp). Keys are the kernel's key
// codes (KEY_A, KEY_LEFTCTRL, ...): the physical key, which the session's layout then
// turns into a character; buttons are its BTN_ codes.
#pragma once

#include <cstdint>
#include <string>

namespace q63::linux_backend {

class InputOutput {
 public:
  virtual ~InputOutput() = default;
  // What the log and `q63ctl status` call the path ("uinput", "X11 XTest", ...).
  virtual std::string Name() const = 0;
  virtual void Key(uint16_t code, bool down) = 0;
  // A key that is down typed once more, as the service times its own repeat: programs
  // see one more press, and the path keeps the session from repeating the key at its
  // own rate meanwhile where it can. By default a release and a press.
  virtual void RepeatKey(uint16_t code) {
    Key(code, false);
    Key(code, true);
  }
  virtual void Button(uint16_t code, bool down) = 0;
  // `delta` in 120ths of a notch; positive turns away from the user (up) or to the right.
  virtual void Wheel(bool horizontal, int32_t delta) = 0;
  virtual void Motion(int32_t dx, int32_t dy) = 0;

  // Whether the path has gone (the compositor ended the connection, the kernel stopped
  // taking the devices' events); from then on it drops what it is given. LostReason
  // says why ("the compositor closed the connection").
  virtual bool Lost() const { return false; }
  virtual std::string LostReason() const { return {}; }
  // A descriptor that turns readable when the path has news (the compositor's
  // connection), -1 for none; ReadNews takes the news in without waiting, which is
  // how a path that goes while nothing is sent is found lost.
  virtual int NewsFd() const { return -1; }
  virtual void ReadNews() {}
};

}  // namespace q63::linux_backend
