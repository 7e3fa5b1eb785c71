// The device channel on its own, driven the way the hidden main window drives it: a
// "main" world thread owns a small target window, starts the channel for it and pumps
// its messages. The test hands work to that thread with Run() or Post(); the target
// keeps every event code the channel posts to it. The service object supplies the
// channel's wiring (live profile, mode reports) without a main window or a dispatch.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/service_messages.h"
#include "app/service.h"
#include "device/usb_driver.h"
#include "platform/driver_protocol.h"
#include "backends/sim/sim_world.h"
#include "platform/window.h"

namespace q63::device::test {

class ChannelHarness {
 public:
  // Carries the index of a piece of work for the main thread in wParam.
  static constexpr uint32_t kRunMessage = platform::WM_USER + 77;
  static constexpr char16_t kTargetTitle[] = u"EventTarget";

  ChannelHarness() = default;
  ~ChannelHarness() {
    world.Shutdown();
    service.reset();
  }

  sim::SimWorld world;
  std::unique_ptr<app::Service> service;
  uint32_t mainThread = 0;
  // Codes that reached the target as MSG_DEVICE_EVENT, in order.
  std::vector<uint32_t> events;

  CUSBDriver& channel() { return service->channel; }
  platform::WindowId target() const { return target_; }

  // Starts the channel on the main thread. With `open`, the device is opened and,
  // when that succeeds, host mode and the active filter are sent, as at start-up.
  void Start(bool open = true) {
    if (!service) service = std::make_unique<app::Service>(world.platform());
    mainThread = world.Spawn("main", [this, open] {
      platform::Platform& p = world.platform();
      Target window(p.desktop, *this);
      window.CreateEx(u"Q63TestTarget", kTargetTitle);
      target_ = window.GetSafeHwnd();
      channel().StartChannel(target_);
      if (open && channel().OpenDevice(driver::kDevicePath)) {
        service->reports.SendDeviceMode(driver::DEVICE_MODE_HOST);
        channel().SendButtonFilter(true);
      }
      platform::Message m;
      while (p.desktop.GetMessage(&m) > 0) {
        p.desktop.DispatchMessage(m);
        if (!p.desktop.IsWindow(target_)) break;
      }
      return 0u;
    });
    world.RunUntilIdle();
  }

  // Queues `work` for the main thread without running the world.
  void Post(std::function<void()> work) {
    work_.push_back(std::move(work));
    world.PostFromOutside(target_, kRunMessage, work_.size() - 1, 0);
  }
  // Runs `work` on the main thread and everything that follows from it.
  void Run(std::function<void()> work) {
    Post(std::move(work));
    world.RunUntilIdle();
  }

  void SessionChange(uint32_t event) {
    world.SessionChange(event);
    world.RunUntilIdle();
  }
  void DeviceChange(platform::WPARAM event = 7) {
    world.DeviceChangeBroadcast(event);
    world.RunUntilIdle();
  }
  void SetOsVersion(uint32_t major, uint32_t minor,
                    uint32_t platformId = platform::VER_PLATFORM_WIN32_NT) {
    world.SetVersion(platform::OsVersionInfo{major, minor, 0, platformId});
  }

  size_t Mark() { return world.journal().size(); }
  // What went to and came from the driver from journal entry `from` on: opens and
  // closes, control codes, reports, and the event codes posted to the target.
  std::vector<std::string> Traffic(size_t from) {
    std::vector<std::string> out;
    const std::string ownWork = "\" " + std::to_string(kRunMessage) + " ";
    for (std::string& line : world.journal().Texts({"driver", "ioctl", "report", "post"}, from)) {
      if (line.starts_with("post ") && line.find(ownWork) != std::string::npos) continue;
      out.push_back(std::move(line));
    }
    return out;
  }
  // The journal line of an event code posted to the target.
  static std::string Posted(uint32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", code);
    return std::string("post \"EventTarget\" 2027 w=") + hex + " l=0x0";
  }
  // The journal lines of the driver handle's opening and closing.
  static std::string Opened(uint32_t handle) {
    char line[64];
    std::snprintf(line, sizeof line, "driver open \\\\.\\VELQ63 handle=0x%X", handle);
    return line;
  }
  static std::string Closed(uint32_t handle) {
    char line[64];
    std::snprintf(line, sizeof line, "driver close handle=0x%X", handle);
    return line;
  }
  static constexpr char kOpenFailed[] = "driver open \\\\.\\VELQ63 failed error=2";

 private:
  class Target final : public platform::Window {
   public:
    Target(platform::Desktop& desktop, ChannelHarness& harness)
        : Window(desktop), harness_(harness) {}
    platform::LRESULT WindowProc(uint32_t message, platform::WPARAM wParam,
                                 platform::LPARAM lParam) override {
      if (message == kRunMessage) {
        harness_.work_.at(wParam)();
        return 0;
      }
      if (message == shared::MSG_DEVICE_EVENT) {
        harness_.events.push_back(static_cast<uint32_t>(wParam));
        return 0;
      }
      return Default(message, wParam, lParam);
    }

   private:
    ChannelHarness& harness_;
  };

  platform::WindowId target_;
  std::deque<std::function<void()>> work_;
};

// The journal lines of the driver handle's opening and closing, and of the
// presence event posted to the harness's target.
inline std::string Opened(uint32_t handle) {
  return ChannelHarness::Opened(handle);
}
inline std::string Closed(uint32_t handle) {
  return ChannelHarness::Closed(handle);
}
inline const std::string kOpenFailed = ChannelHarness::kOpenFailed;
inline const std::string kPresent = ChannelHarness::Posted(driver::EVENT_DEVICE_PRESENT);

}  // namespace q63::device::test
