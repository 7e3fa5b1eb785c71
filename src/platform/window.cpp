/*
 * Ties a window object to its desktop: creation passes the object itself and keeps the id that
 * comes back, and messages not handled elsewhere go to the desktop's default handling under that
 * id.
 */
#include "platform/window.h"

namespace q63::platform {

bool Window::CreateEx(const std::u16string& className, const std::u16string& title) {
  WindowId id = desktop_.CreateWindow(this, className, title);
  if (!id) {
    // Drops an id attached while WM_CREATE was delivered, so that a later DestroyWindow returns
    // false.
    id_ = WindowId{};
    return false;
  }
  id_ = id;
  return true;
}

bool Window::DestroyWindow() {
  if (!id_) return false;
  return desktop_.DestroyWindow(id_);
}

void Window::PostNcDestroy() {
  if (quitOnDestroy_) desktop_.PostQuitMessage(0);
}

LRESULT Window::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  return Default(message, wParam, lParam);
}

LRESULT Window::Default(uint32_t message, WPARAM wParam, LPARAM lParam) {
  return desktop_.DefWindowProc(id_, message, wParam, lParam);
}

}  // namespace q63::platform
