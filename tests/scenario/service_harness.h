// The whole service on the simulated desktop, for tests: the service object and the
// application object live with the harness, the main thread runs the application
// in the world, and the test drives the mouse, the companions and time.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/service_messages.h"
#include "app/orvane_hid.h"
#include "app/service.h"
#include "backends/sim/sim_world.h"
#include "settings/records.h"
#include "settings/registry_values.h"
#include "settings/settings_store.h"

namespace q63::testing {

class ServiceHarness {
 public:
  ServiceHarness() = default;
  ~ServiceHarness() {
    world.Shutdown();
    app.reset();
    service.reset();
  }

  sim::SimWorld world;
  std::unique_ptr<app::Service> service;
  std::unique_ptr<app::COrvaneHidApp> app;
  uint32_t mainThread = 0;
  int exitCode = -1;

  platform::Platform& platform() { return world.platform(); }

  // Stores settings as the configuration program would: the configuration record,
  // "currentprofile" and profile records named "1", "2", ... in entry order.
  void StoreSettings(const std::vector<settings::ProfileRecord>& profiles, uint32_t onboardMode = 0,
                     uint32_t current = 0) {
    settings::ConfigurationRecord config;
    config.setOnboardMode(onboardMode);
    config.setProfileCount(static_cast<uint32_t>(profiles.size()));
    const std::u16string key(settings::kSettingsKey);
    for (size_t i = 0; i < profiles.size(); ++i) {
      std::u16string name = std::u16string(1, static_cast<char16_t>(u'1' + i));
      config.setEntry(i, settings::ProfileEntry{u"Profile " + name, name, u"", 0});
      std::vector<uint8_t> bytes(settings::ProfileRecord::kSize);
      profiles[i].WriteTo(bytes);
      world.registry().Put(key, name, platform::REG_BINARY, bytes);
    }
    world.registry().Put(key, u"config", platform::REG_BINARY,
                         std::vector<uint8_t>(config.bytes().begin(), config.bytes().end()));
    world.registry().PutDword(key, u"currentprofile", current);
  }

  // The default profile (each button keeps its own function).
  settings::ProfileRecord DefaultProfile() {
    settings::SettingsStore scratch(world.platform().threads);
    settings::Settings defaults(world.platform().registry, scratch, {});
    defaults.FillDefaultProfile();
    return scratch.liveProfile();
  }

  // Input for the service other than the world's own (set before Start).
  platform::Input* input = nullptr;

  // Creates the service and starts its main thread; runs the world for `runMs`.
  void Start(uint64_t runMs = 0) {
    platform::Platform& p = world.platform();
    if (input) {
      servicePlatform_.emplace(platform::Platform{p.clock, p.threads, p.desktop, p.registry,
                                                  p.driver, *input, p.processes, p.shell,
                                                  p.libraries, p.codePages, p.log});
    }
    platform::Platform& used = servicePlatform_ ? *servicePlatform_ : p;
    service = std::make_unique<app::Service>(used);
    app = std::make_unique<app::COrvaneHidApp>(used, *service);
    mainThread = world.Spawn("main", [this] {
      exitCode = app->Run();
      return static_cast<uint32_t>(exitCode);
    });
    world.Settle();
    if (runMs) world.RunFor(runMs);
  }

  // Stores `profile` as the only profile, starts the configuration program (answering
  // the probe with 8) and the service with the mouse present, and waits out the
  // mouse's arrival.
  void StartWithProfile(const settings::ProfileRecord& profile, uint32_t onboardMode = 0,
                        uint64_t runMs = 3000) {
    StoreSettings({profile}, onboardMode);
    world.StartConfigProgram(8);
    Start(runMs);
  }
  // Queues event codes at the mouse and runs for `runMs`; returns the journal mark
  // from before.
  size_t Events(std::initializer_list<uint32_t> codes, uint64_t runMs = 10) {
    size_t mark = Mark();
    for (uint32_t c : codes) world.mouse().QueueEvent(c);
    world.RunFor(runMs);
    return mark;
  }

  platform::WindowId MainWindow() { return world.FindWindowByTitle(shared::kMainWindowTitle); }

  // Closes the hidden main window and runs until the main thread has ended.
  bool Close() {
    world.PostFromOutside(MainWindow(), platform::WM_CLOSE, 0, 0);
    return world.RunUntil([this] { return world.ThreadFinished(mainThread); }, 60000);
  }

  size_t Mark() { return world.journal().size(); }
  std::vector<std::string> Texts(std::initializer_list<std::string_view> categories,
                                 size_t from = 0) {
    return world.journal().Texts(categories, from);
  }
  std::vector<std::string> Lines(std::initializer_list<std::string_view> categories,
                                 size_t from = 0) {
    return world.journal().Lines(categories, from);
  }

 private:
  std::optional<platform::Platform> servicePlatform_;
};

}  // namespace q63::testing
