#include "app/service.h"

#include "app/messages.h"
#include "app/orvane_hid.h"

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
      reports(p.clock, channel, translator, [this] { return plugged() != 0; },
              [this]() -> const settings::ProfileRecord& { return store.liveProfile(); }),
      launch(p),
      player(p, playback, store, companions),
      dispatch(*this) {
  channel.SetLiveProfile(
      [this]() -> const settings::ProfileRecord& { return store.liveProfile(); });
  channel.SetModeResender([this] { reports.SendDeviceMode(reports.lastDeviceMode()); });
}

Service::~Service() = default;

int Service::plugged() const { return mainWindow ? mainWindow->plugged : 0; }

}  // namespace q63::app
