// The configuration window: the profiles, the mouse picture with the chosen button's
// function, DPI levels and stage, lighting and polling rate; Apply stores the settings
// and has the service apply them, Save to Mouse writes the profile into the mouse's
// memory with the service's progress. The window is the configuration program the
// service talks to: through the service client it answers the probe and shows button
// presses, playback, the DPI stage, profile switches and the mouse's presence.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <array>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "config/service_client.h"
#include "function_chooser.h"
#include "mouse_view.h"
#include "platform/platform.h"
#include "profiles/settings_snapshot.h"

namespace q63::gui {

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  MainWindow(platform::Platform& platform, config::ServiceClient& client,
             QWidget* parent = nullptr);
  ~MainWindow() override;

  // ---- for tests and people alike ----
  const profiles::SettingsSnapshot& snapshot() const { return snapshot_; }
  bool unsaved() const { return snapshot_.Changed(); }
  int currentProfile() const { return profile_; }
  MouseView* mouseView() const { return mouse_; }
  FunctionChooser* chooser() const { return chooser_; }
  QListWidget* profileList() const { return profiles_; }
  QPushButton* applyButton() const { return apply_; }
  QPushButton* undoButton() const { return undo_; }
  QPushButton* uploadButton() const { return upload_; }
  QProgressBar* progressBar() const { return progress_; }
  QFrame* serviceBanner() const { return banner_; }
  QLabel* statusLine() const { return status_; }
  QLabel* presenceLabel() const { return presence_; }
  QLabel* dpiStageLabel() const { return stageLabel_; }
  QComboBox* dpiLevelBox(int stage) const { return dpiLevels_[static_cast<size_t>(stage)]; }
  QCheckBox* osdBox() const { return osd_; }
  // The fallback profile's index as the window's edits have it (stored with them).
  std::optional<uint32_t> fallbackProfile() const { return fallback_; }
  // The report rate in Hz, the lighting as an effect and a colour.
  QComboBox* pollingRateBox() const { return pollingRate_; }
  QComboBox* lightEffectBox() const { return lightEffect_; }
  QPushButton* lightColourButton() const { return lightColour_; }
  // Sets the lighting's colour as the colour button's dialog does.
  void SetLightColour(const QColor& colour);
  bool busy() const { return busy_; }

  // Looks whether the stored settings changed elsewhere (q63ctl, the tray, the
  // application watch) and shows them; with unsaved edits `askReload` decides whether
  // they are dropped (by default a question to the user). Run every two seconds.
  void CheckStore();
  void setReloadQuestion(std::function<bool()> ask) { askReload_ = std::move(ask); }

  // As large as the screen's free room allows, up to 1280x800 (the settings scroll
  // inside when the room is smaller; the actions and the status line stay in sight).
  void FitScreen();
  // Reads the settings again, dropping unsaved edits.
  bool Reload();
  // Stores the settings and has the service apply them; the result comes with
  // applied(ok, message).
  void Apply();
  void UploadCurrentProfile();
  void UndoEdit();
  void AddProfile(const QString& name);
  void RenameProfile(const QString& name);
  void DeleteProfile();
  void MoveProfile(int by);
  // Shows what the settings store reported when it was opened (a damaged store set
  // aside, the last good copy used), in the status line and a message box.
  void ShowStoreReport(const QString& report);
  // The checks of q63ctl doctor, one line each ("ok    topic: what was found" or
  // "FAIL  topic: ...", then "      fix: ..."); ShowDiagnostics shows them in a dialog.
  QStringList Diagnostics();
  void ShowDiagnostics();

 signals:
  void applied(bool ok, const QString& message);
  void uploaded(bool ok, const QString& message);
  void notified(int kind, qulonglong wParam, qlonglong lParam);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Build();
  void ShowSettings();
  void ShowButton(int button);
  // Runs one edit on a copy; a failed edit changes nothing and says why.
  bool Edit(const std::function<bool(profiles::SettingsSnapshot&, std::string*)>& edit);
  void ButtonEdited();
  void PerformanceEdited();
  void ShowLighting(std::optional<uint32_t> value);
  void ShowPollingRate(std::optional<uint32_t> code);
  void ChooseLightColour();
  void OnNotification(const config::Notification& n);
  void CheckService();
  void StartService();
  void RunRequest(std::function<config::RequestStatus()> request,
                  std::function<void(config::RequestStatus)> done);
  void SetBusy(bool busy);
  void Say(const QString& text);
  // Stores the snapshot; on failure says why (also when another program changed a value
  // the window changed) and gives false.
  bool StoreSnapshot(std::string* error);
  void ChooseApplication();

  platform::Platform& platform_;
  config::ServiceClient& client_;
  profiles::SettingsSnapshot snapshot_;
  // The settings before each edit, with the fallback profile's index as it was then.
  struct UndoStep {
    profiles::SettingsSnapshot snapshot;
    std::optional<uint32_t> fallback;
  };
  std::vector<UndoStep> undoStack_;
  // The fallback profile (kept apart from the settings records): as read with the
  // settings, and as the window's edits made it (deletes and moves follow it).
  std::optional<uint32_t> fallbackLoaded_;
  std::optional<uint32_t> fallback_;
  // The stored values as the last load or check saw them.
  std::vector<profiles::StoredValue> stored_;
  std::function<bool()> askReload_;
  int profile_ = 0;
  int button_ = -1;
  bool filling_ = false;
  bool busy_ = false;

  QFrame* banner_;
  QLabel* bannerText_;
  QPushButton* startService_;
  QListWidget* profiles_;
  QLineEdit* application_;
  QCheckBox* stayInProfile_;
  MouseView* mouse_;
  QLabel* buttonTitle_;
  FunctionChooser* chooser_;
  std::array<QComboBox*, 4> dpiLevels_{};
  QSpinBox* dpiStage_;
  QComboBox* pollingRate_;
  QComboBox* lightEffect_;
  QPushButton* lightColour_;
  QColor colour_;
  QCheckBox* onboard_;
  QCheckBox* osd_;
  QPushButton* apply_;
  QPushButton* undo_;
  QPushButton* upload_;
  QProgressBar* progress_;
  QLabel* status_;
  QLabel* presence_;
  QLabel* stageLabel_;
  QTimer serviceCheck_;
  QTimer uploadTimeout_;
  // The steps of the upload under way, told apart from what is left of an earlier one.
  config::UploadSteps uploadSteps_;
  std::thread worker_;
};

}  // namespace q63::gui
