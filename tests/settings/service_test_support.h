// A small fixture over the service harness for the tests of the configuration
// program's requests, the DPI functions and the application watch: stored settings
// that a test edits, requests sent to the hidden main window, and the outward
// effects since a mark as journal lines with their virtual times.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scenario/service_harness.h"

namespace q63::testing {

class ServiceTest : public ::testing::Test {
 protected:
  static constexpr char16_t kKey[] = u"SOFTWARE\\Velmora\\GamingDevice\\Q63";
  // The time start-up and the mouse's arrival are over.
  static constexpr uint64_t kStartedAt = 3000;

  ServiceHarness h;

  // Profile records "1", "2", ... and a configuration naming them "Profile 1", ...
  void Store(const std::vector<settings::ProfileRecord>& profiles, uint32_t onboardMode = 0,
             uint32_t current = 0) {
    h.StoreSettings(profiles, onboardMode, current);
  }
  // Changes the stored configuration record.
  void EditConfig(const std::function<void(settings::ConfigurationRecord&)>& edit) {
    settings::ConfigurationRecord config;
    if (auto stored = h.world.registry().Get(kKey, u"config")) config.ReadFrom(stored->data);
    edit(config);
    h.world.registry().Put(kKey, u"config", platform::REG_BINARY,
                           std::vector<uint8_t>(config.bytes().begin(), config.bytes().end()));
  }
  void StoreProfile(const std::u16string& valueName, const settings::ProfileRecord& profile) {
    std::vector<uint8_t> bytes(settings::ProfileRecord::kSize);
    profile.WriteTo(bytes);
    h.world.registry().Put(kKey, valueName, platform::REG_BINARY, bytes);
  }
  // The configuration program (answering the probe), then the service, until the
  // mouse's arrival has been handled.
  void StartService() {
    h.world.StartConfigProgram();
    h.Start(kStartedAt);
  }

  // A request from the configuration program; the world runs until it is answered.
  platform::LRESULT Send(uint32_t message, platform::WPARAM wParam = 0,
                         platform::LPARAM lParam = 0) {
    std::optional<platform::LRESULT> result =
        h.world.SendFromOutside(h.MainWindow(), message, wParam, lParam);
    EXPECT_TRUE(result.has_value()) << "message " << message << " was not answered";
    return result.value_or(-1);
  }

  // What reached the mouse, the driver, the registry, the companions and the
  // service's own windows since `from`, the configuration program's probes left out.
  std::vector<std::string> Effects(size_t from) {
    std::vector<std::string> lines = h.Lines(
        {"report", "query", "ioctl", "driver", "reg", "config", "osd", "post", "shell"}, from);
    std::erase_if(lines, [](const std::string& line) {
      return line.find(" config send 1801 ") != std::string::npos;
    });
    return lines;
  }
};

// Lines with their times, e.g. At(3300, "query CMD_READ_DEVICE_STATE ...").
inline std::string At(uint64_t time, const std::string& text) {
  return std::to_string(time) + " " + text;
}

}  // namespace q63::testing
