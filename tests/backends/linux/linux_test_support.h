// Helpers for the tests of the Linux backend: a private folder standing in for
// Q63_HOME, a window with a handler run by a thread of its own, a recorder of the
// messages a window got, and bounded waits.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/linux/linux_platform.h"
#include "platform/platform.h"
#include "platform/window.h"

namespace q63::linux_backend::testing {

inline constexpr auto kPatience = std::chrono::seconds(20);

// Checks `done` until it holds or `limit` has passed.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A backend on the folders under `home`, without the display.
inline LinuxOptions TestOptions(const std::string& home) {
  LinuxOptions options;
  options.home = home;
  options.useDisplay = false;
  return options;
}

// A fresh folder under /tmp (or `base`), removed with everything in it at the end.
class TempHome {
 public:
  explicit TempHome(const std::string& base = "/tmp") {
    std::string pattern = base + "/q63-test-XXXXXX";
    const char* made = mkdtemp(pattern.data());
    path_ = made ? made : "";
  }
  // A folder in memory (/dev/shm) where there is one, for tests of many writers that
  // are about their order, not about the disk's speed; else under /tmp.
  static std::string MemoryBase() {
    return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  }
  ~TempHome() {
    if (path_.empty()) return;
    nftw(
        path_.c_str(),
        [](const char* file, const struct stat*, int, struct FTW*) { return ::remove(file); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Received {
  platform::WindowId window;
  uint32_t message = 0;
  platform::WPARAM wParam = 0;
  platform::LPARAM lParam = 0;
  std::vector<uint8_t> copyData;
  uint64_t copyDataTag = 0;
};

// What a window got, in order; safe to read from any thread.
class Recorder {
 public:
  void Add(Received r) {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(r));
    changed_.notify_all();
  }
  std::vector<Received> Of(uint32_t message) const {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const Received& r : received_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  // Waits until at least `count` messages with this number came.
  bool WaitFor(uint32_t message, size_t count = 1) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      size_t n = 0;
      for (const Received& r : received_) n += r.message == message ? 1 : 0;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> received_;
};

// A window whose messages go to `handler` first (nullopt: the default processing).
class TestWindow final : public platform::Window {
 public:
  using Handler = std::function<std::optional<platform::LRESULT>(
      platform::WindowId, uint32_t, platform::WPARAM, platform::LPARAM)>;
  TestWindow(platform::Desktop& desktop, Handler handler)
      : Window(desktop), handler_(std::move(handler)) {}
  platform::LRESULT WindowProc(uint32_t message, platform::WPARAM wParam,
                               platform::LPARAM lParam) override {
    if (handler_) {
      if (auto answer = handler_(GetSafeHwnd(), message, wParam, lParam)) return *answer;
    }
    return Default(message, wParam, lParam);
  }

 private:
  Handler handler_;
};

// Records every message (WM_COPYDATA with its bytes) and answers `answer(message)`.
inline TestWindow::Handler Recording(
    Recorder& recorder, std::function<platform::LRESULT(uint32_t, platform::WPARAM)> answer = {}) {
  return [&recorder, answer](platform::WindowId window, uint32_t message, platform::WPARAM wParam,
                             platform::LPARAM lParam) -> std::optional<platform::LRESULT> {
    Received r{window, message, wParam, lParam, {}, 0};
    if (message == platform::WM_COPYDATA && lParam != 0) {
      const auto* cds = reinterpret_cast<const platform::CopyDataStruct*>(lParam);
      const auto* bytes = static_cast<const uint8_t*>(cds->lpData);
      if (bytes) r.copyData.assign(bytes, bytes + cds->cbData);
      r.copyDataTag = cds->dwData;
    }
    recorder.Add(std::move(r));
    if (message == platform::WM_CREATE || message == platform::WM_DESTROY ||
        message == platform::WM_CLOSE) {
      return std::nullopt;
    }
    if (answer) return answer(message, wParam);
    return std::nullopt;
  };
}

// A window created and pumped by a thread of its own until the window is gone.
class WindowThread {
 public:
  WindowThread(platform::Desktop& desktop, std::u16string className, std::u16string title,
               TestWindow::Handler handler)
      : desktop_(desktop) {
    std::promise<platform::WindowId> created;
    auto ready = created.get_future();
    thread_ =
        std::thread([this, className, title, handler, created = std::move(created)]() mutable {
          TestWindow window(desktop_, handler);
          window.CreateEx(className, title);
          const platform::WindowId id = window.GetSafeHwnd();
          created.set_value(id);
          platform::Message m;
          while (id && desktop_.IsWindow(id) && desktop_.GetMessage(&m) > 0) {
            desktop_.DispatchMessage(m);
          }
        });
    id_ = ready.get();
  }
  ~WindowThread() { Close(); }
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;

  platform::WindowId id() const { return id_; }
  // WM_CLOSE: the default processing destroys the window and the thread ends.
  void Close() {
    if (!thread_.joinable()) return;
    desktop_.PostMessage(id_, platform::WM_CLOSE, 0, 0);
    thread_.join();
  }

 private:
  platform::Desktop& desktop_;
  platform::WindowId id_;
  std::thread thread_;
};

}  // namespace q63::linux_backend::testing
