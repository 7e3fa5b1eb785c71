#include "app/service.h"

#include "app/messages.h"
#include "app/orvane_hid.h"
#include "platform/driver_protocol.h"

namespace q63::app {

Service::Service(platform::Platform& p)
    : platform(p),
      uninstallMessage(p.desktop.RegisterWindowMessage(kUninstallMessage)),
      companions(p.desktop),
      strings(p.codePages),
      store(p.threads),
      settings(p.registry, store,
               [this](std::u16string_view section, std::u16string_view key) {
                 return strings.LookupString(section, key);
               }),
      channel(p),
      translator(p.input, p.processes, p.desktop),
      reports(
          p.clock, channel, translator, [this] { return plugged() != 0; },
          [this]() -> const settings::ProfileRecord& { return store.liveProfile(); }),
      launch(p),
      player(p, playback, store, companions),
      dispatch(*this),
      dpiSwitching(*this),
      appWatch(*this, dpiSwitching),
      activation(*this) {
  channel.SetLiveProfile(
      [this]() -> const settings::ProfileRecord& { return store.liveProfile(); });
  channel.SetModeResender([this] { reports.SendDeviceMode(reports.lastDeviceMode()); });
  channel.SetSessionAwayHandler([this] { player.ReleaseHeldInput(); });
  player.SetDpiFunctions(actions::DpiFunctions{
      [this](uint8_t function) { dpiSwitching.RunDpiFunction(function); },
      [this] { dpiSwitching.RunSniperPress(); }, [this] { dpiSwitching.RunSniperRelease(); }});
  dispatch.SetWatch([this] { appWatch.WatchForegroundApplication(MainWindowId()); });
}

Service::~Service() = default;

void Service::SendModeAndFilter() {
  if (store.configuration.onboardMode() != 0) {
    reports.SendDeviceMode(driver::DEVICE_MODE_ONBOARD);
    channel.SendButtonFilter(false);
  } else {
    reports.SendDeviceMode(driver::DEVICE_MODE_HOST);
    channel.SendButtonFilter(true);
  }
}

int Service::plugged() const {
  return mainWindow ? mainWindow->plugged : 0;
}

platform::WindowId Service::MainWindowId() const {
  return mainWindow ? mainWindow->GetSafeHwnd() : platform::WindowId{};
}

}  // namespace q63::app
