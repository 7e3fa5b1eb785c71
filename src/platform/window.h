// The thin window base: a window object with a virtual WindowProc. A derived class
// expresses its message map as a switch in its WindowProc override and hands every
// message it does not finish to Default().
#pragma once

#include <string>

#include "platform/platform.h"

namespace q63::platform {

class Window {
 public:
  explicit Window(Desktop& desktop) : desktop_(desktop) {}
  virtual ~Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Creates the window (WS_POPUP, never shown); WM_CREATE reaches WindowProc before
  // this returns. False when creation failed.
  bool CreateEx(const std::u16string& className, const std::u16string& title);
  bool DestroyWindow();
  WindowId GetSafeHwnd() const { return id_; }

  // Called by the desktop for every message to this window.
  virtual LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam);

  // Called by the desktop after WM_DESTROY, when the id is no longer valid. For the
  // application's main window it posts WM_QUIT, so that the message loop ends however
  // the window was destroyed (a WM_CLOSE sent rather than posted is handled inside
  // GetMessage, and only a message in the queue makes GetMessage return). A derived
  // class that overrides it calls this one.
  virtual void PostNcDestroy();

  // Set by the application for its main window.
  void SetQuitOnDestroy(bool quit) { quitOnDestroy_ = quit; }

  // Used by desktops while WM_CREATE is delivered, before CreateWindow returns.
  void AttachId(WindowId id) { id_ = id; }
  void DetachId() { id_ = WindowId{}; }

 protected:
  LRESULT Default(uint32_t message, WPARAM wParam, LPARAM lParam);
  Desktop& desktop() { return desktop_; }

 private:
  Desktop& desktop_;
  WindowId id_;
  bool quitOnDestroy_ = false;
};

}  // namespace q63::platform
