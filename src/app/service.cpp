/*
 * Builds the service's components and wires them to each other. The initializer list hands each
 * component what it needs from those built before it; where a component needs one that is built
 * later, it gets a callback that captures the service, either in the list or in the constructor's
 * body. The window accessors below pass through to the hidden main window and have a neutral
 * answer while there is none.
 */
#include "app/service.h"

#include "app/orvane_hid.h"
#include "shared/service_messages.h"

namespace q63::app {

using namespace q63::shared;

Service::Service(platform::Platform& p)
    : platform(p),
      uninstallMessage(p.desktop.RegisterWindowMessage(kUninstallMessage)),
      companions(p.desktop),
      strings(p.codePages),
      store(p.threads),
      settings(
          p.registry, store,
          [this](std::u16string_view section, std::u16string_view key) {
            // Looked up at call time: the string file is loaded by the main window's creation,
            // after this constructor has run.
            return strings.LookupString(section, key);
          },
          p.log),
      channel(p),
      translator(p.input, p.processes, p.desktop),
      reports(
          p.clock, channel, translator, [this] { return plugged() != 0; },
          [this]() -> const settings::ProfileRecord& { return store.liveProfile(); }),
      activationLink(reports, channel, store),
      launch(p),
      player(p, playback, store, companions),
      dispatch({p, companions, playback, store, player, launch, channel, reports, *this}),
      dpiSwitching({p, store, reports, companions, settingsLock}),
      appWatch(p, store, dpiSwitching),
      activation({p, store, settings, activationLink, companions, playback, settingsLock, *this,
                  [this] { dpiSwitching.ShowProfileOnScreen(); }}) {
  // Set here because the store's live profile, the reports and the player are reached through the
  // finished service.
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

int Service::plugged() const {
  // Without a window the answer is 0, the same as for an unplugged mouse.
  return mainWindow ? mainWindow->plugged : 0;
}

platform::WindowId Service::MainWindowId() const {
  return mainWindow ? mainWindow->GetSafeHwnd() : platform::WindowId{};
}

void Service::SetPlugged(int value) {
  if (mainWindow) mainWindow->plugged = value;
}

}  // namespace q63::app
