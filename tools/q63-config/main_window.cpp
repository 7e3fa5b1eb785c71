/*
 * Edits the mouse's profiles and settings on a working copy and asks the service to apply them.
 * Reload reads the store into snapshot_, and ShowSettings writes that into the widgets. Widget
 * changes go through Edit or ButtonEdited, which put the old state on undoStack_. Apply and
 * UploadCurrentProfile write the copy back with StoreSnapshot before they call on the service; the
 * outcome returns to the window's thread from worker_ or as queued notifications. While filling_
 * is set, signals from the widgets are not taken for edits.
 */
#include "main_window.h"

#include <QCloseEvent>
#include <QColorDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QStandardPaths>
#include <QStatusBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "backends/linux/doctor.h"
#include "backends/linux/foreground/processes.h"
#include "profiles/device_values.h"
#include "profiles/profile_text.h"
#include "profiles/settings_edit.h"
#include "settings/records.h"
#include "settings/registry_values.h"
#include "shared/messages.h"
#include "texts.h"

namespace q63::gui {

using config::Notification;
using config::RequestStatus;
using profiles::SettingsSnapshot;

namespace {

// Both conversions go through UTF-8.
QString FromStd(const std::string& s) {
  return QString::fromStdString(s);
}
std::string ToStd(const QString& s) {
  return s.toStdString();
}

// The service's status of a request, for people.
QString StatusWords(RequestStatus status) {
  return FromStd(std::string(config::StatusText(status)));
}

// The highest DPI level code offered in the lists (6 = 4800 DPI).
constexpr int kHighestLevel = 6;

}  // namespace

// Build comes first because Reload writes into the widgets it creates. If the first read fails,
// the window still opens, with the reason in the status line.
MainWindow::MainWindow(platform::Platform& platform, config::ServiceClient& client, QWidget* parent)
    : QMainWindow(parent), platform_(platform), client_(client) {
  Build();
  Reload();
  // The client's window thread hands each notification over to this window's thread.
  client_.StopListening();
  client_.Listen([this](const Notification& n) {
    QMetaObject::invokeMethod(
        this, [this, n] { OnNotification(n); }, Qt::QueuedConnection);
  });
  connect(&serviceCheck_, &QTimer::timeout, this, &MainWindow::CheckService);
  connect(&serviceCheck_, &QTimer::timeout, this, &MainWindow::CheckStore);
  // Kept as a callable that CheckStore asks before it reloads over unsaved edits; true drops them.
  askReload_ = [this] {
    return QMessageBox::question(
               this, windowTitle(),
               Tr("MESSAGES", "ChangedElsewhere",
                  "The settings were changed elsewhere (q63ctl, the tray or the program in "
                  "front). Show them and drop your unsaved changes?")) == QMessageBox::Yes;
  };
  // In milliseconds: the service and the store are both looked at every two seconds.
  serviceCheck_.start(2000);
  // OnNotification starts the timer anew at each upload step, so it fires when no step came for
  // progressMs, not when the whole upload takes long. The message tells a service that is slow
  // from one that is gone.
  uploadTimeout_.setSingleShot(true);
  connect(&uploadTimeout_, &QTimer::timeout, this, [this] {
    progress_->setVisible(false);
    SetBusy(false);
    const QString text =
        StatusWords(client_.ServiceRunning() ? RequestStatus::TimedOut : RequestStatus::NotRunning);
    Say(text);
    emit uploaded(false, text);
  });
  // Sets the banner at once instead of at the first tick of the timer.
  CheckService();
}

// The worker uses client_ and posts to this object, so it has to end before the members go;
// destroying a std::thread that is still joinable would end the program. Closing down can
// therefore wait for a request under way. A result the worker has queued by then is dropped with
// the object and its handler does not run.
MainWindow::~MainWindow() {
  // No notification may reach the window once it is gone.
  client_.StopListening();
  if (worker_.joinable()) worker_.join();
}

// Creates the widgets and their connections; the values come later from ShowSettings. Combo boxes
// get their items before their change signal is connected, because the first item added to an
// empty box already changes its current index. Taken for an edit at that point, it would make
// PerformanceEdited read widgets that do not exist yet.
void MainWindow::Build() {
  setWindowTitle(Tr("WINDOW", "Title", "Q63 Mouse Configuration"));
  auto* central = new QWidget(this);
  auto* outer = new QVBoxLayout(central);

  // The message shown while the service is not running.
  banner_ = new QFrame(central);
  banner_->setObjectName("serviceBanner");
  banner_->setFrameShape(QFrame::StyledPanel);
  banner_->setAutoFillBackground(true);
  // Background and text colour are set together, so the text stays readable under a dark desktop
  // theme.
  QPalette warn = banner_->palette();
  warn.setColor(QPalette::Window, QColor(255, 236, 179));
  warn.setColor(QPalette::WindowText, Qt::black);
  banner_->setPalette(warn);
  auto* bannerLayout = new QHBoxLayout(banner_);
  bannerText_ = new QLabel(Tr("MESSAGES", "ServiceNotRunning",
                              "The mouse's service is not running: changes are saved but not "
                              "applied to the mouse."),
                           banner_);
  bannerText_->setWordWrap(true);
  startService_ = new QPushButton(Tr("WINDOW", "StartService", "&Start the service"), banner_);
  // StartService runs systemctl, so the button is hidden where that program is not found.
  startService_->setVisible(!QStandardPaths::findExecutable("systemctl").isEmpty());
  connect(startService_, &QPushButton::clicked, this, &MainWindow::StartService);
  bannerLayout->addWidget(bannerText_, 1);
  bannerLayout->addWidget(startService_);
  outer->addWidget(banner_);

  // The settings scroll where the screen is small (1280x720 with a panel); the
  // actions and the status line below stay in sight.
  auto* scroll = new QScrollArea(central);
  scroll->setObjectName("settingsArea");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* columns = new QHBoxLayout(body);
  columns->setContentsMargins(0, 0, 0, 0);
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);

  // Profiles.
  auto* profileBox = new QGroupBox(Tr("ManageProfile", "Title", "Profiles"), central);
  auto* pl = new QVBoxLayout(profileBox);
  profiles_ = new QListWidget(profileBox);
  profiles_->setObjectName("profiles");
  profiles_->setAccessibleName(Tr("ManageProfile", "Title", "Profiles"));
  // ShowSettings empties and refills this list, which also moves the current row. filling_ and the
  // test for -1 (no current row) keep that from changing profile_.
  connect(profiles_, &QListWidget::currentRowChanged, this, [this](int row) {
    if (filling_ || row < 0) return;
    profile_ = profiles_->item(row)->data(Qt::UserRole).toInt();
    ShowSettings();
  });
  pl->addWidget(profiles_, 1);
  auto* pb = new QGridLayout;
  // The captures by reference hold only while Build runs. fn is copied into the connection and
  // called long after, so it must not refer to Build's local variables.
  auto profileButton = [&](const QString& text, int r, int c, auto fn) {
    auto* b = new QPushButton(text, profileBox);
    connect(b, &QPushButton::clicked, this, fn);
    pb->addWidget(b, r, c);
    return b;
  };
  profileButton(Tr("ManageProfile", "New", "New Profile"), 0, 0, [this] {
    bool ok = false;
    const QString name =
        QInputDialog::getText(this, Tr("ManageProfile", "New", "New Profile"),
                              Tr("ManageProfile", "Name", "Name:"), QLineEdit::Normal, {}, &ok);
    if (ok) AddProfile(name);
  });
  profileButton(Tr("ManageProfile", "Rename", "Rename"), 0, 1, [this] {
    bool ok = false;
    const QString name = QInputDialog::getText(
        this, Tr("ManageProfile", "Rename", "Rename"), Tr("ManageProfile", "Name", "Name:"),
        QLineEdit::Normal, profiles_->currentItem() ? profiles_->currentItem()->text() : QString(),
        &ok);
    if (ok) RenameProfile(name);
  });
  profileButton(Tr("ManageProfile", "Delete", "Delete"), 1, 0, [this] {
    if (QMessageBox::question(this, Tr("ManageProfile", "Delete", "Delete"),
                              Tr("ManageProfile", "ConfirmDelete", "Delete this profile?")) ==
        QMessageBox::Yes) {
      DeleteProfile();
    }
  });
  profileButton(Tr("ManageProfile", "Active", "Active Profile"), 1, 1, [this] {
    // Changes the working copy only, like the other edits; the store sees it at the next
    // StoreSnapshot.
    Edit([this](SettingsSnapshot& s, std::string* e) {
      return profiles::SetCurrentProfile(s, static_cast<size_t>(profile_), e);
    });
  });
  profileButton(Tr("MACRO", "MoveUp", "Up"), 2, 0, [this] { MoveProfile(-1); });
  profileButton(Tr("MACRO", "MoveDown", "Down"), 2, 1, [this] { MoveProfile(1); });
  pl->addLayout(pb);

  auto* appLabel = new QLabel(Tr("ManageProfile", "Application", "Linked Program"), profileBox);
  pl->addWidget(appLabel);
  auto* appRow = new QHBoxLayout;
  application_ = new QLineEdit(profileBox);
  application_->setObjectName("application");
  // Wide enough for a program's whole name ("xterm", "steam_app_1245620").
  application_->setMinimumWidth(application_->fontMetrics().horizontalAdvance(QLatin1Char('x')) *
                                24);
  application_->setPlaceholderText(Tr("ManageProfile", "ApplicationNone", "None"));
  appLabel->setBuddy(application_);
  // Typing ends here, and so do the running-programs menu and ChooseApplication: setText does not
  // raise editingFinished, so they emit it themselves to have the name taken over.
  connect(application_, &QLineEdit::editingFinished, this, [this] {
    if (filling_) return;
    const std::string app = ToStd(application_->text().trimmed());
    Edit([this, app](SettingsSnapshot& s, std::string* e) {
      return profiles::SetApplication(s, static_cast<size_t>(profile_), app, e);
    });
  });
  auto* running = new QToolButton(profileBox);
  running->setText(Tr("WINDOW", "Running", "Running..."));
  running->setAccessibleName(Tr("WINDOW", "RunningPrograms", "Pick a running program"));
  running->setPopupMode(QToolButton::InstantPopup);
  auto* runningMenu = new QMenu(running);
  running->setMenu(runningMenu);
  // Filled anew each time it opens, as programs come and go.
  connect(runningMenu, &QMenu::aboutToShow, this, [this, runningMenu] {
    runningMenu->clear();
    // The programs that have windows now, by the name to link; kernel threads and
    // services have none.
    // As the running service's source of the program in front sees them.
    std::string serviceSource;
    linux_backend::Paths paths;
    std::string why;
    if (client_.ServiceRunning() && linux_backend::Paths::Resolve(std::nullopt, &paths, &why)) {
      serviceSource = linux_backend::ServiceForegroundSource(paths);
    }
    std::vector<linux_backend::RunningProgram> programs;
    // A failure shows as a greyed entry with the reason instead of an empty menu.
    if (!linux_backend::ListProgramsWithWindows(&programs, &why, serviceSource)) {
      runningMenu->addAction(FromStd(why))->setEnabled(false);
      return;
    }
    for (const auto& p : programs) {
      const QString name = FromStd(p.name);
      // The theme is asked for the application id first and for the program's name if it has no
      // such icon.
      QIcon icon = QIcon::fromTheme(FromStd(p.appId));
      if (icon.isNull()) icon = QIcon::fromTheme(name);
      QString label = name;
      // The title, cut to 60 characters, only helps to recognise the program; the name alone is
      // linked.
      if (!p.title.empty()) label += QStringLiteral(" \u2014 ") + FromStd(p.title).left(60);
      QAction* action = runningMenu->addAction(icon, label, this, [this, name] {
        application_->setText(name);
        // A name longer than the field is shown from its start.
        application_->setCursorPosition(0);
        emit application_->editingFinished();
      });
      QStringList others;
      for (const std::string& other : p.others) others << FromStd(other);
      if (!others.isEmpty()) action->setToolTip(others.join(QStringLiteral(", ")));
    }
  });
  auto* browse = new QPushButton(Tr("ManageProfile", "Browse", "Browse..."), profileBox);
  connect(browse, &QPushButton::clicked, this, &MainWindow::ChooseApplication);
  appRow->addWidget(application_, 1);
  appRow->addWidget(running);
  appRow->addWidget(browse);
  pl->addLayout(appRow);
  stayInProfile_ = new QCheckBox(Tr("ManageProfile", "Stay", "Stay in this profile"), profileBox);
  connect(stayInProfile_, &QCheckBox::toggled, this, [this](bool on) {
    if (filling_) return;
    Edit([this, on](SettingsSnapshot& s, std::string* e) {
      return profiles::SetStayInProfile(s, static_cast<size_t>(profile_), on, e);
    });
  });
  pl->addWidget(stayInProfile_);
  columns->addWidget(profileBox, 2);

  // The mouse.
  mouse_ = new MouseView(central);
  connect(mouse_, &MouseView::buttonChosen, this, &MainWindow::ShowButton);
  columns->addWidget(mouse_, 3);

  // The chosen button's function, and the settings of the whole mouse.
  auto* right = new QVBoxLayout;
  auto* functionBox = new QGroupBox(central);
  buttonTitle_ = new QLabel(functionBox);
  auto* fl = new QVBoxLayout(functionBox);
  fl->addWidget(buttonTitle_);
  chooser_ = new FunctionChooser(functionBox);
  connect(chooser_, &FunctionChooser::edited, this, &MainWindow::ButtonEdited);
  fl->addWidget(chooser_, 1);
  right->addWidget(functionBox, 3);

  auto* perf = new QGroupBox(Tr("PERFORMANCE", "DPI", "Sensitivity (DPI)"), central);
  auto* form = new QFormLayout(perf);
  for (int s = 0; s < 4; ++s) {
    auto* box = new QComboBox(perf);
    box->setObjectName(QStringLiteral("dpiLevel%1").arg(s));
    // Each resolution once: levels 4 and 5 both give 4000 DPI, and 4 is the one offered.
    std::set<unsigned> shown;
    // The item's data is the level code, and its position is something else: with 5 left out,
    // level 6 stands at position 4. Code that reads or sets these boxes has to go by the data.
    for (int level = 1; level <= kHighestLevel; ++level) {
      const unsigned dpi = profiles::DpiOfLevel(static_cast<unsigned>(level));
      if (!shown.insert(dpi).second) continue;
      box->addItem(QStringLiteral("%1 DPI").arg(dpi), level);
    }
    connect(box, &QComboBox::currentIndexChanged, this, &MainWindow::PerformanceEdited);
    dpiLevels_[static_cast<size_t>(s)] = box;
    form->addRow(Tr("PERFORMANCE", "Stage", "Stage") + QStringLiteral(" %1").arg(s + 1), box);
  }
  dpiStage_ = new QSpinBox(perf);
  // Shown as 1 to 4 but stored as 0 to 3: ShowSettings adds one and PerformanceEdited takes it off
  // again.
  dpiStage_->setRange(1, 4);
  connect(dpiStage_, &QSpinBox::valueChanged, this, &MainWindow::PerformanceEdited);
  form->addRow(Tr("PERFORMANCE", "StartStage", "Stage in use"), dpiStage_);
  // The report rate in Hz (the item's data is the code); a stored code that is no
  // rate, or none stored, gets an item of its own while it is shown.
  pollingRate_ = new QComboBox(perf);
  pollingRate_->setObjectName("pollingRate");
  // The code is used without a test, so a rate may stand in kReportRatesHz only if ReportRateOfHz
  // knows it.
  for (unsigned hz : profiles::kReportRatesHz) {
    pollingRate_->addItem(QStringLiteral("%1 ").arg(hz) + Tr("PERFORMANCE", "Hz", "Hz"),
                          static_cast<uint>(*profiles::ReportRateOfHz(hz)));
  }
  connect(pollingRate_, &QComboBox::currentIndexChanged, this, &MainWindow::PerformanceEdited);
  form->addRow(Tr("PERFORMANCE", "PollingRate", "Polling Rate"), pollingRate_);
  // The lighting: an effect (the item's data is its number; a stored code without
  // words gets an item of its own, whose data is the code) and a colour.
  auto* lighting = new QWidget(perf);
  auto* lightingRow = new QHBoxLayout(lighting);
  lightingRow->setContentsMargins(0, 0, 0, 0);
  lightEffect_ = new QComboBox(lighting);
  lightEffect_->setObjectName("lightEffect");
  // Both arrays run parallel to kLightEffectNames. An effect added there needs a key and a text
  // here too, or the loop below reads past their ends.
  const char* const effectKeys[] = {"Off", "Static", "Breathing", "Spectrum"};
  const char* const effectTexts[] = {"Off", "Static", "Breathing", "Color Cycle"};
  for (size_t e = 0; e < profiles::kLightEffectNames.size(); ++e) {
    // Added in order of number, so an effect's number is also its position; ShowLighting and
    // SetLightColour use it as the index.
    lightEffect_->addItem(Tr("LIGHTING", effectKeys[e], effectTexts[e]), static_cast<int>(e));
  }
  connect(lightEffect_, &QComboBox::currentIndexChanged, this, &MainWindow::PerformanceEdited);
  lightingRow->addWidget(lightEffect_, 1);
  lightColour_ = new QPushButton(lighting);
  lightColour_->setObjectName("lightColour");
  lightColour_->setToolTip(Tr("LIGHTING", "Color", "Color"));
  connect(lightColour_, &QPushButton::clicked, this, &MainWindow::ChooseLightColour);
  lightingRow->addWidget(lightColour_);
  form->addRow(Tr("LIGHTING", "Title", "Lighting"), lighting);
  onboard_ = new QCheckBox(Tr("MODE", "OnBoard", "On-board Memory Mode"), perf);
  connect(onboard_, &QCheckBox::toggled, this, &MainWindow::PerformanceEdited);
  form->addRow(onboard_);
  osd_ = new QCheckBox(Tr("WINDOW", "Osd", "Show DPI and profile changes on screen"), perf);
  connect(osd_, &QCheckBox::toggled, this, &MainWindow::PerformanceEdited);
  form->addRow(osd_);
  right->addWidget(perf, 2);
  columns->addLayout(right, 4);

  // Apply, undo, upload.
  auto* actions = new QHBoxLayout;
  undo_ = new QPushButton(Tr("WINDOW", "Undo", "&Undo"), central);
  // Replaces the Alt shortcut that the & in the text makes.
  undo_->setShortcut(QKeySequence::Undo);
  connect(undo_, &QPushButton::clicked, this, &MainWindow::UndoEdit);
  apply_ = new QPushButton(Tr("COMMON", "Apply", "Apply"), central);
  apply_->setObjectName("apply");
  connect(apply_, &QPushButton::clicked, this, &MainWindow::Apply);
  upload_ = new QPushButton(Tr("ManageProfile", "Upload", "Save to Mouse"), central);
  connect(upload_, &QPushButton::clicked, this, &MainWindow::UploadCurrentProfile);
  progress_ = new QProgressBar(central);
  progress_->setRange(0, 100);
  progress_->setVisible(false);
  progress_->setAccessibleName(
      Tr("ManageProfile", "Uploading", "Saving the profile to the mouse..."));
  auto* diagnostics = new QPushButton(Tr("WINDOW", "Diagnostics", "&Diagnostics..."), central);
  diagnostics->setObjectName("diagnostics");
  connect(diagnostics, &QPushButton::clicked, this, &MainWindow::ShowDiagnostics);
  actions->addWidget(undo_);
  actions->addWidget(diagnostics);
  actions->addStretch();
  actions->addWidget(progress_, 2);
  actions->addWidget(upload_);
  actions->addWidget(apply_);
  outer->addLayout(actions);

  setCentralWidget(central);
  status_ = new QLabel(this);
  presence_ = new QLabel(this);
  stageLabel_ = new QLabel(this);
  statusBar()->addWidget(status_, 1);
  statusBar()->addPermanentWidget(stageLabel_);
  statusBar()->addPermanentWidget(presence_);
}

// Sizes the window to the free area of its screen, at most 1280x800. With 1920x1080 free it
// becomes 1280x800. With 1280x720 free, 720 is less than 800 + 40, so the height is 720 - 40 = 680
// and the title bar still fits.
void MainWindow::FitScreen() {
  constexpr int kWidth = 1280, kHeight = 800;
  // The window manager's title bar and borders come on top of the window's own size.
  constexpr int kFrameAllowance = 40;
  const QRect room = screen()->availableGeometry();
  resize(std::min(kWidth, room.width()),
         room.height() >= kHeight + kFrameAllowance ? kHeight : room.height() - kFrameAllowance);
}

// The accessible name changes with the text, so that assistive programs get the message too. Apply
// and UploadCurrentProfile read status_ back after a failed StoreSnapshot, to send the same words
// with their signals.
void MainWindow::Say(const QString& text) {
  status_->setText(text);
  status_->setAccessibleName(text);
}

// Replaces the working copy, the undo history and the selected profile with what the store holds,
// so unsaved edits are lost; callers check Changed() or store first. If the store cannot be read,
// all of these stay as they were and the result is false.
bool MainWindow::Reload() {
  std::string error;
  std::optional<SettingsSnapshot> loaded = SettingsSnapshot::Load(platform_.registry, &error);
  if (!loaded) {
    Say(Tr("MESSAGES", "CannotRead", "The settings cannot be read: ") + FromStd(error));
    return false;
  }
  // Taken before EnsureSettings works on the snapshot, so that CheckStore later compares the store
  // with the store as it was read, without anything added here.
  stored_ = loaded->values();
  snapshot_ = std::move(*loaded);
  // fallback_ follows the edits while fallbackLoaded_ keeps the value read; StoreSnapshot writes
  // only when the two differ.
  fallbackLoaded_ = fallback_ = profiles::ReadFallbackProfile(platform_.registry);
  profiles::EnsureSettings(snapshot_);
  undoStack_.clear();
  // The selection jumps to the current profile, or to the first if none is set. A caller that
  // wants to keep the user's choice puts it back afterwards, as CheckStore does.
  profile_ = static_cast<int>(profiles::CurrentProfile(snapshot_).value_or(0));
  const auto plug = snapshot_.Dword(settings::kDevicePlugValue);
  presence_->setText(plug.value_or(0) ? Tr("MESSAGES", "Present", "Mouse connected")
                                      : Tr("MESSAGES", "Absent", "Mouse not connected"));
  ShowSettings();
  return true;
}

// Writes the whole of snapshot_ into the widgets with filling_ set, so nothing it does counts as
// an edit. It is called after each load, edit and undo, and after a failed Edit to put back what
// the widgets showed before.
void MainWindow::ShowSettings() {
  filling_ = true;
  const auto list = profiles::ListProfiles(snapshot_);
  // An edit or undo can leave profile_ past the end: with profile_ at 2 and two profiles left, it
  // becomes 1.
  if (list.empty()) {
    profile_ = 0;
  } else if (static_cast<size_t>(profile_) >= list.size()) {
    profile_ = static_cast<int>(list.size() - 1);
  }
  profiles_->clear();
  for (const auto& p : list) {
    auto* item = new QListWidgetItem(FromStd(p.name), profiles_);
    item->setData(Qt::UserRole, static_cast<int>(p.index));
    if (p.current) {
      QFont bold = item->font();
      bold.setBold(true);
      item->setFont(bold);
      item->setText(item->text() + "  (" + Tr("ManageProfile", "Active", "Active Profile") + ")");
    }
    if (static_cast<int>(p.index) == profile_) {
      profiles_->setCurrentItem(item);
      application_->setText(FromStd(p.application));
      stayInProfile_->setChecked(p.stayInProfile);
    }
  }
  std::optional<settings::ProfileRecord> record;
  if (!list.empty()) record = snapshot_.Profile(list[static_cast<size_t>(profile_)].valueName);
  for (int b = 0; b < kButtonCount; ++b) {
    mouse_->setFunctionText(
        b, record ? FromStd(profiles::DescribeButtonFunction(*record, static_cast<size_t>(b)))
                  : QString());
  }
  for (int s = 0; s < 4; ++s) {
    QComboBox* box = dpiLevels_[static_cast<size_t>(s)];
    const int level = record ? record->dpiLevel(static_cast<size_t>(s)) : 0;
    // Looked up by code, not by position. An item added below stays in the list, so the next
    // showing of the same code finds it and adds no second one.
    int i = box->findData(level);
    if (i < 0) {
      // A stored level the list does not offer (another code for a resolution listed,
      // or one outside the list) is shown with its code.
      box->addItem(QStringLiteral("%1 DPI (level %2)")
                       .arg(profiles::DpiOfLevel(static_cast<unsigned>(level)))
                       .arg(level),
                   level);
      i = box->count() - 1;
    }
    box->setCurrentIndex(i);
  }
  // A stored 0 is shown as stage 1. With nothing stored, the 1 taken in its place is shown as
  // stage 2.
  dpiStage_->setValue(static_cast<int>(snapshot_.Dword(settings::kDpiStageValue).value_or(1)) + 1);
  ShowLighting(snapshot_.Dword(settings::kLightValue));
  ShowPollingRate(snapshot_.Dword(settings::kPollingRateValue));
  // Without a configuration the two boxes keep the state they had.
  if (auto config = snapshot_.Configuration()) {
    onboard_->setChecked(config->onboardMode() != 0);
    osd_->setChecked(config->osdEnabled() != 0);
  }
  undo_->setEnabled(!undoStack_.empty());
  setWindowModified(snapshot_.Changed());
  filling_ = false;
  // Last, as it fills the chooser from the same profile; before a button was chosen it takes the
  // first.
  ShowButton(button_ < 0 ? 0 : button_);
}

// Called for a click in the picture and at the end of ShowSettings. The title follows the button
// even when there is no profile; the chooser then keeps its contents.
void MainWindow::ShowButton(int button) {
  if (button < 0 || button >= kButtonCount) return;
  button_ = button;
  if (mouse_->selected() != button) {
    // With its signals blocked, the picture does not send buttonChosen for this selection and so
    // call this method again.
    const QSignalBlocker block(mouse_);
    mouse_->select(button);
  }
  buttonTitle_->setText("<b>" + MouseView::ButtonName(button).toHtmlEscaped() + "</b>");
  const auto list = profiles::ListProfiles(snapshot_);
  if (list.empty()) return;
  auto record = snapshot_.Profile(list[static_cast<size_t>(profile_)].valueName);
  if (!record) return;
  // The earlier value is put back instead of false, so a caller that is filling itself stays
  // protected. Meanwhile ButtonEdited ignores what setWords sets off in the chooser.
  const bool was = filling_;
  filling_ = true;
  chooser_->setWords(
      FromStd(profiles::DescribeButtonFunction(*record, static_cast<size_t>(button))));
  filling_ = was;
}

// Runs the edit at once on a copy, so one that fails halfway leaves snapshot_ whole; the widgets
// are then reset to it and the error is shown. On success the old snapshot goes on the undo stack
// with fallback_ as it stands at that moment. ShowSettings runs before this returns, so an edit
// that should move the selection has to set profile_ inside its function.
bool MainWindow::Edit(const std::function<bool(SettingsSnapshot&, std::string*)>& edit) {
  SettingsSnapshot changed = snapshot_;
  std::string error;
  if (!edit(changed, &error)) {
    Say(FromStd(error));
    ShowSettings();
    return false;
  }
  undoStack_.push_back({std::move(snapshot_), fallback_});
  snapshot_ = std::move(changed);
  Say({});
  ShowSettings();
  return true;
}

// profile_ is not part of an undo entry. If the undone edit added a third profile and selected it,
// profile_ is still 2 and ShowSettings brings it down to 1.
void MainWindow::UndoEdit() {
  if (undoStack_.empty()) return;
  snapshot_ = std::move(undoStack_.back().snapshot);
  fallback_ = undoStack_.back().fallback;
  undoStack_.pop_back();
  ShowSettings();
}

// Does the work of Edit without its ShowSettings, which would call setWords and rewrite the
// chooser while the user is typing or recording in it. For that reason the picture, the undo
// button and the window's mark for unsaved changes are updated one by one below.
void MainWindow::ButtonEdited() {
  if (filling_ || button_ < 0) return;
  const std::string words = ToStd(chooser_->words());
  if (words.empty()) return;  // a key not captured yet
  const bool recording = chooser_->macroEditor()->recording();
  SettingsSnapshot changed = snapshot_;
  std::string error;
  if (!profiles::SetButton(changed, static_cast<size_t>(profile_), profiles::kButtonNames[button_],
                           words, &error)) {
    Say(FromStd(error));
    return;  // the chooser keeps what the user is typing
  }
  undoStack_.push_back({std::move(snapshot_), fallback_});
  snapshot_ = std::move(changed);
  Say({});
  // The chooser already shows the function; only the picture and the buttons follow.
  const auto list = profiles::ListProfiles(snapshot_);
  if (auto record = snapshot_.Profile(list[static_cast<size_t>(profile_)].valueName)) {
    mouse_->setFunctionText(
        button_, FromStd(profiles::DescribeButtonFunction(*record, static_cast<size_t>(button_))));
  }
  undo_->setEnabled(true);
  setWindowModified(true);
  // The recorder gets its keys through an event filter on the Record button, so that button needs
  // the focus for the next key to be recorded.
  if (recording) chooser_->macroEditor()->recordButton()->setFocus();
}

// Shows a known effect with its colour, a code that does not decode as an extra item, or a dash
// when nothing is stored. The changes of index here raise PerformanceEdited, so the caller must
// have filling_ set.
void MainWindow::ShowLighting(std::optional<uint32_t> value) {
  // The items of the last value shown that are not effects go.
  while (lightEffect_->count() > static_cast<int>(profiles::kLightEffectNames.size())) {
    lightEffect_->removeItem(lightEffect_->count() - 1);
  }
  const std::optional<profiles::Lighting> l =
      value ? profiles::DecodeLighting(*value) : std::nullopt;
  if (l) {
    lightEffect_->setCurrentIndex(static_cast<int>(l->effect));
    colour_ = QColor(l->red, l->green, l->blue);
  } else if (value) {
    // A code without words: shown as its number and kept as it is.
    lightEffect_->addItem(FromStd(profiles::DescribeLighting(*value)), -1);
    // The item's main data is -1, which no effect has. The code itself is kept under a second
    // role, where PerformanceEdited finds it and writes it back unchanged.
    lightEffect_->setItemData(lightEffect_->count() - 1, static_cast<uint>(*value),
                              Qt::UserRole + 1);
    lightEffect_->setCurrentIndex(lightEffect_->count() - 1);
  } else {
    // Data that is not valid marks "nothing stored"; PerformanceEdited then leaves the lighting
    // out.
    lightEffect_->addItem(QStringLiteral("-"), QVariant());
    lightEffect_->setCurrentIndex(lightEffect_->count() - 1);
    colour_ = Qt::white;
  }
  // Off only for a code that does not decode, as its colour is not known and colour_ still holds
  // an earlier one. With nothing stored a colour can be picked, and SetLightColour turns that into
  // static light.
  lightColour_->setEnabled(l.has_value() || !value);
  lightColour_->setText(l ? FromStd(profiles::LightingColour(*l)) : QString());
  QPixmap swatch(16, 16);
  swatch.fill(colour_);
  lightColour_->setIcon(QIcon(swatch));
}

// Items past the listed rates are left over from the last showing and go first. An added code is
// its item's data just as with the listed rates, so PerformanceEdited needs no special case for
// it; the dash has no valid data and leaves the rate unwritten. Like ShowLighting, this counts on
// filling_ being set.
void MainWindow::ShowPollingRate(std::optional<uint32_t> code) {
  while (pollingRate_->count() > static_cast<int>(profiles::kReportRatesHz.size())) {
    pollingRate_->removeItem(pollingRate_->count() - 1);
  }
  int i = code ? pollingRate_->findData(static_cast<uint>(*code)) : -1;
  if (i < 0) {
    // A code that is no rate is shown as its number and kept; none stored: a dash.
    if (code) {
      pollingRate_->addItem(FromStd(profiles::DescribeReportRate(*code)),
                            static_cast<uint>(*code));
    } else {
      pollingRate_->addItem(QStringLiteral("-"), QVariant());
    }
    i = pollingRate_->count() - 1;
  }
  pollingRate_->setCurrentIndex(i);
}

void MainWindow::ChooseLightColour() {
  const QColor chosen =
      QColorDialog::getColor(colour_, this, Tr("LIGHTING", "Color", "Color"));
  // The dialog returns an invalid colour when it is cancelled.
  if (chosen.isValid()) SetLightColour(chosen);
}

void MainWindow::SetLightColour(const QColor& colour) {
  // Set before the effect changes, because that change runs PerformanceEdited at once, and it
  // reads colour_.
  colour_ = colour;
  // A colour for no effect ("-", nothing stored, or a code without words) makes the
  // lighting static in it; that change of effect is the edit.
  const QVariant effect = lightEffect_->currentData();
  if (!effect.isValid() || effect.toInt() < 0) {
    // This index change already makes the edit through its signal. Going on to the call below
    // would put a second entry on the undo stack for one choice.
    lightEffect_->setCurrentIndex(static_cast<int>(profiles::LightEffect::Static));
    return;
  }
  PerformanceEdited();
}

// Serves the DPI, stage, rate, lighting and mode widgets alike: whichever changed, all of them are
// read and go into one Edit, so one undo takes back one change.
void MainWindow::PerformanceEdited() {
  if (filling_) return;
  std::array<unsigned, 4> levels{};
  for (size_t s = 0; s < 4; ++s) levels[s] = dpiLevels_[s]->currentData().toUInt();
  const unsigned stage = static_cast<unsigned>(dpiStage_->value() - 1);
  // The lighting and the report rate as shown; nothing where nothing is stored and
  // nothing was chosen, so that no value is written for them.
  std::optional<uint32_t> light;
  const QVariant effect = lightEffect_->currentData();
  if (effect.isValid()) {
    const int e = effect.toInt();
    if (e >= 0 && static_cast<size_t>(e) < profiles::kLightEffectNames.size()) {
      light = profiles::EncodeLighting({static_cast<profiles::LightEffect>(e),
                                        static_cast<uint8_t>(colour_.red()),
                                        static_cast<uint8_t>(colour_.green()),
                                        static_cast<uint8_t>(colour_.blue())});
    } else {
      light = lightEffect_->currentData(Qt::UserRole + 1).toUInt();  // the code as it is
    }
  }
  std::optional<uint32_t> polling;
  // The dash has no valid data, so polling stays empty and no rate is written.
  if (pollingRate_->currentData().isValid()) polling = pollingRate_->currentData().toUInt();
  lightColour_->setEnabled(effect.isValid() && effect.toInt() >= 0);
  const bool onboard = onboard_->isChecked(), osd = osd_->isChecked();
  // The values are captured as copies, read before Edit rewrites the widgets. If the levels or the
  // stage are refused, Edit drops its copy of the settings, so neither is changed without the
  // other.
  Edit([=, this](SettingsSnapshot& s, std::string* e) {
    if (!profiles::SetDpiLevels(s, static_cast<size_t>(profile_), levels, e)) return false;
    if (!profiles::SetDpiStage(s, stage, e)) return false;
    // Both sides are optionals: a value missing from the settings differs from a chosen one and is
    // written, while an equal one is left untouched.
    if (light && s.Dword(settings::kLightValue) != light) profiles::SetLighting(s, *light);
    if (polling && s.Dword(settings::kPollingRateValue) != polling)
      profiles::SetPollingRate(s, *polling);
    profiles::SetOnboardMode(s, onboard);
    profiles::SetOsdEnabled(s, osd);
    return true;
  });
}

void MainWindow::AddProfile(const QString& name) {
  Edit([this, name](SettingsSnapshot& s, std::string* e) {
    auto index = profiles::AddProfile(s, ToStd(name), std::nullopt, e);
    // Set inside the edit, since Edit shows the settings before it returns and the new profile
    // should be the one selected.
    if (index) profile_ = static_cast<int>(*index);
    return index.has_value();
  });
}

void MainWindow::RenameProfile(const QString& name) {
  Edit([this, name](SettingsSnapshot& s, std::string* e) {
    return profiles::RenameProfile(s, static_cast<size_t>(profile_), ToStd(name), e);
  });
}

// The fallback profile follows its profile; it is stored with the settings.
void MainWindow::DeleteProfile() {
  // The edit works on a local copy. Edit saves fallback_ in the undo entry, so it must still hold
  // the old value at that point, and a failed deletion must leave it alone.
  std::optional<uint32_t> fallback = fallback_;
  if (Edit([this, &fallback](SettingsSnapshot& s, std::string* e) {
        return profiles::DeleteProfile(s, static_cast<size_t>(profile_), e, &fallback);
      })) {
    fallback_ = fallback;
  }
}

// Moves the selected profile by one place, up with -1 and down with 1. The upper end is tested
// here; the other end is left to profiles::MoveProfile. The fallback is handled as in
// DeleteProfile, through a local copy that is taken over only on success.
void MainWindow::MoveProfile(int by) {
  const int to = profile_ + by;
  if (to < 0) return;
  std::optional<uint32_t> fallback = fallback_;
  if (Edit([this, to, &fallback](SettingsSnapshot& s, std::string* e) {
        if (!profiles::MoveProfile(s, static_cast<size_t>(profile_), static_cast<size_t>(to), e,
                                   &fallback)) {
          return false;
        }
        // The selection goes with the moved profile. It changes only after the move succeeded, so
        // a refused move leaves the same profile selected.
        profile_ = to;
        return true;
      })) {
    fallback_ = fallback;
  }
}

// Runs the checks on the window's own thread and returns their results as text. A failed check
// that has advice gives two lines, the second one indented.
QStringList MainWindow::Diagnostics() {
  linux_backend::DoctorInput input;
  input.session = linux_backend::SessionEnvironment::FromProcess();
  std::string error;
  linux_backend::Paths::Resolve(std::nullopt, &input.paths, &error);
  input.serviceRunning = client_.ServiceRunning();
  QStringList lines;
  for (const linux_backend::DoctorCheck& c : linux_backend::RunDoctor(input)) {
    lines << QString("%1 %2: %3").arg(c.ok ? "ok   " : "FAIL ", FromStd(c.topic), FromStd(c.text));
    if (!c.ok && !c.fix.empty()) lines << QStringLiteral("      fix: ") + FromStd(c.fix);
  }
  return lines;
}

void MainWindow::ShowDiagnostics() {
  QMessageBox box(this);
  // The button's text serves as the title without its & and dots: "&Diagnostics..." becomes
  // "Diagnostics".
  box.setWindowTitle(Tr("WINDOW", "Diagnostics", "&Diagnostics...").remove('&').remove("..."));
  box.setText(Diagnostics().join('\n'));
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.exec();
}

void MainWindow::ChooseApplication() {
  const QString file =
      QFileDialog::getOpenFileName(this, Tr("ManageProfile", "Application", "Linked Program"));
  if (file.isEmpty()) return;
  // Only the file name is linked, not the path: /usr/bin/xterm gives "xterm".
  application_->setText(QFileInfo(file).fileName());
  emit application_->editingFinished();
}

// Besides greying the buttons, busy_ makes Apply and UploadCurrentProfile return at once when code
// calls them, and holds off CheckStore. Undo comes back only if there is something to undo.
void MainWindow::SetBusy(bool busy) {
  busy_ = busy;
  apply_->setEnabled(!busy);
  upload_->setEnabled(!busy);
  undo_->setEnabled(!busy && !undoStack_.empty());
}

// Runs request on a thread of its own and then done on the window's thread, so the window keeps
// responding while the service works. request must not touch widgets; done may. There is one
// worker at a time, and an earlier one is joined first, because assigning to a joinable
// std::thread ends the program.
void MainWindow::RunRequest(std::function<RequestStatus()> request,
                            std::function<void(RequestStatus)> done) {
  if (worker_.joinable()) worker_.join();
  SetBusy(true);
  worker_ = std::thread([this, request = std::move(request), done = std::move(done)] {
    const RequestStatus status = request();
    QMetaObject::invokeMethod(
        this,
        [this, status, done] {
          // Queuing this call was the thread's last act, so the join is short. The window is free
          // again before done runs, so done, or whoever receives its signal, can start the next
          // request.
          if (worker_.joinable()) worker_.join();
          SetBusy(false);
          done(status);
        },
        Qt::QueuedConnection);
  });
}

// Stores the edits, then has the service apply them on the worker thread. Which extra requests are
// needed is worked out by comparing the store before the write with the values being written. The
// outcome is sent as applied, also when nothing reached the service; only a call while busy sends
// nothing.
void MainWindow::Apply() {
  if (busy_) return;
  // What the service must be told besides the reload: what changed since the load.
  const auto loadedValue = [this](std::u16string_view name) -> std::optional<uint32_t> {
    return snapshot_.Dword(name);
  };
  // Read from the store now, as StoreSnapshot is about to overwrite it. If it cannot be read these
  // stay empty, and a lighting or rate value in the working copy then counts as changed.
  std::optional<uint32_t> lightBefore, pollingBefore;
  std::optional<uint32_t> modeBefore;
  std::string ignored;
  if (auto stored = SettingsSnapshot::Load(platform_.registry, &ignored)) {
    lightBefore = stored->Dword(settings::kLightValue);
    pollingBefore = stored->Dword(settings::kPollingRateValue);
    if (auto c = stored->Configuration()) modeBefore = c->onboardMode();
  }
  // Kept aside before the Reload below replaces snapshot_.
  const std::optional<uint32_t> light = loadedValue(settings::kLightValue);
  const std::optional<uint32_t> polling = loadedValue(settings::kPollingRateValue);
  std::optional<uint32_t> mode;
  if (auto c = snapshot_.Configuration()) mode = c->onboardMode();

  std::string error;
  if (!StoreSnapshot(&error)) {
    emit applied(false, status_->text());
    return;
  }
  Reload();
  // The settings are stored at this point, yet the signal says false because the mouse did not get
  // them.
  if (!client_.ServiceRunning()) {
    CheckService();
    const QString text = Tr("MESSAGES", "SavedNotApplied",
                            "The settings were saved; the service is not running to apply them.");
    Say(text);
    emit applied(false, text);
    return;
  }
  const bool modeChanged = mode != modeBefore;
  // The value itself is tested as well, because the request reads it through the optional.
  const bool lightChanged = light && light != lightBefore;
  const bool pollingChanged = polling && polling != pollingBefore;
  // Apply and Save to Mouse wait until the service is done; a bar that moves says so.
  Say(pollingChanged ? Tr("MESSAGES", "BusyPolling",
                          "Applying: the mouse takes up to 8 seconds to take the polling rate...")
                     : Tr("MESSAGES", "BusyApply",
                          "Applying: the service sends the settings and waits until the mouse "
                          "is ready..."));
  // A range of 0 to 0 turns the bar into a moving one without a value. The result handler sets it
  // back to 0 to 100, which the steps of an upload need.
  progress_->setRange(0, 0);
  progress_->setVisible(true);
  RunRequest(
      [this, modeChanged, lightChanged, pollingChanged, light, polling] {
        // APPLY_MODE first when the mode changed (in host mode it queues a full apply).
        RequestStatus status = client_.ApplySettings(false, modeChanged ? 7 : 255);
        // Each request goes out only if the one before it returned Ok; the first other status ends
        // the chain and is the one shown.
        if (status == RequestStatus::Ok && lightChanged) status = client_.SetLighting(*light);
        if (status == RequestStatus::Ok && pollingChanged)
          status = client_.SetPollingRate(*polling);
        return status;
      },
      [this](RequestStatus status) {
        progress_->setVisible(false);
        progress_->setRange(0, 100);
        const bool ok = status == RequestStatus::Ok;
        const QString text =
            ok ? Tr("MESSAGES", "Saved", "The settings were saved.") : StatusWords(status);
        Say(text);
        CheckService();
        emit applied(ok, text);
      });
}

// Writes the working copy and the fallback profile to the store. error must point to a string, as
// it is read for the message. On false the reason already stands in the status line, so callers
// only stop and pass it on.
bool MainWindow::StoreSnapshot(std::string* error) {
  bool changedMeanwhile = false;
  // The settings and the fallback profile that follows a moved or deleted profile, in
  // one section of the store.
  bool stored = false;
  platform_.registry.Exclusive([&]() -> long {
    stored = snapshot_.Store(platform_.registry, error, &changedMeanwhile);
    // The fallback is written only after the settings went through and only if it differs from the
    // value read. No fallback is stored as kNoFallbackProfile. Setting fallbackLoaded_ afterwards
    // keeps the next store from writing it again.
    if (stored && fallback_ != fallbackLoaded_) {
      if (profiles::StoreFallbackProfile(platform_.registry,
                                         fallback_.value_or(profiles::kNoFallbackProfile))) {
        fallbackLoaded_ = fallback_;
      } else {
        *error = "the fallback profile could not be stored";
        stored = false;
      }
    }
    return stored ? platform::ERROR_SUCCESS : platform::ERROR_GEN_FAILURE;
  });
  if (stored) return true;
  // A value this window changed was changed by another program since the window read
  // it: that change stays, and the window says so rather than overwrite it.
  Say(changedMeanwhile
          ? Tr("MESSAGES", "ChangedMeanwhile",
               "Another program changed the settings since this window read them; nothing was "
               "saved, so that its change is kept. Open the window again to see it, then make "
               "your changes again.") +
                " (" + FromStd(*error) + ")"
          : Tr("MESSAGES", "SaveFailed", "The settings could not be saved.") + " " +
                FromStd(*error));
  return false;
}

// open() returns at once, so the window keeps working behind the message, and the box deletes
// itself when it is closed.
void MainWindow::ShowStoreReport(const QString& report) {
  Say(report);
  auto* box = new QMessageBox(QMessageBox::Warning,
                              Tr("MESSAGES", "StoreDamaged", "The settings store was damaged"),
                              report, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName("storeReport");
  box->open();
}

// Stores unsaved edits first, then posts the upload request. Unlike Apply it uses no worker
// thread: Post only hands the request over, and the end comes either with the last UploadProgress
// step in OnNotification or through uploadTimeout_. Both paths clear the busy state and emit
// uploaded.
void MainWindow::UploadCurrentProfile() {
  if (busy_) return;
  if (snapshot_.Changed()) {
    std::string error;
    if (!StoreSnapshot(&error)) {
      emit uploaded(false, status_->text());
      return;
    }
    Reload();
  }
  const RequestStatus status =
      client_.Post(shared::MSG_UPLOAD_PROFILE, static_cast<platform::WPARAM>(profile_), 0);
  if (status != RequestStatus::Ok) {
    CheckService();
    Say(StatusWords(status));
    emit uploaded(false, StatusWords(status));
    return;
  }
  SetBusy(true);
  // OnNotification accepts a step only with the timer running and in the order uploadSteps_ keeps.
  // Notifications are queued to this thread, so even one sent right after the Post is handled only
  // when this method has returned and both are ready.
  uploadSteps_ = config::UploadSteps{};
  progress_->setValue(0);
  progress_->setVisible(true);
  Say(Tr("ManageProfile", "Uploading", "Saving the profile to the mouse..."));
  uploadTimeout_.start(static_cast<int>(client_.timeouts().progressMs));
}

// Runs on the window's thread, through the queued call made in the constructor. After its case
// each notification goes out as notified, including those the case ignored.
void MainWindow::OnNotification(const Notification& n) {
  const auto w = static_cast<qulonglong>(n.wParam);
  switch (n.kind) {
    // A running uploadTimeout_ means that an upload of this window is under way. The number is
    // compared with kLast before it is narrowed to 32 bits, so a large one cannot be cut down to a
    // valid step.
    case Notification::Kind::UploadProgress:
      // Not ours, or left over from an earlier upload.
      if (!uploadTimeout_.isActive() || w > config::UploadSteps::kLast ||
          !uploadSteps_.Take(static_cast<uint32_t>(w))) {
        break;
      }
      progress_->setValue(static_cast<int>(w));
      if (uploadSteps_.done()) {
        uploadTimeout_.stop();
        progress_->setVisible(false);
        SetBusy(false);
        const QString text = Tr("MESSAGES", "Uploaded", "The profile was saved to the mouse.");
        Say(text);
        emit uploaded(true, text);
      } else {
        // Each step starts the wait again.
        uploadTimeout_.start(static_cast<int>(client_.timeouts().progressMs));
      }
      break;
    case Notification::Kind::ProfileChanged:
      // The service switched profiles for the program in front: show it unless the
      // user has edits that a reload would drop.
      if (!snapshot_.Changed()) Reload();
      {
        // By its name, as the list shows it; by its number (from 1) when it has none.
        QString name = QString::number(w + 1);
        for (const auto& p : profiles::ListProfiles(snapshot_)) {
          if (p.index == w && !p.name.empty()) name = FromStd(p.name);
        }
        Say(Tr("MESSAGES", "ProfileSwitched", "Profile switched:") + " " + name);
      }
      break;
    case Notification::Kind::DeviceEvent:
      // One message gives the state of the whole bank: 5 is binary 101, so slots 0 and 2 light up
      // and the other five go out.
      if (w <= 0xFF) {
        // First bank: bit i is the button in device slot i, down while set.
        for (size_t slot = 0; slot < 7; ++slot) {
          mouse_->setLit(settings::deviceSlot[slot], (w >> slot) & 1);
        }
      } else if (w >= 0x200 && w <= 0x4FF) {
        // Second bank: the wheel's notches, bit 0 up and bit 1 down; each only a moment.
        for (int b = 0; b < 2; ++b) {
          if (!((w >> b) & 1)) continue;
          const int button = 7 + b;
          mouse_->setLit(button, true);
          QTimer::singleShot(250, this, [this, button] { mouse_->setLit(button, false); });
        }
      }
      break;
    case Notification::Kind::Playback:
      // Lit only for an lParam of 1; other values put the button out.
      mouse_->setLit(static_cast<int>(w), n.lParam == 1);
      break;
    case Notification::Kind::Presence:
      presence_->setText(w ? Tr("MESSAGES", "Present", "Mouse connected")
                           : Tr("MESSAGES", "Absent", "Mouse not connected"));
      break;
    case Notification::Kind::DpiStage:
      // Stages 0 to 3 are shown as 1 to 4, and 4 stands for the sniper stage.
      stageLabel_->setText(w == 4 ? Tr("FUNCTIONS", "Sniper", "Sniper")
                                  : Tr("PERFORMANCE", "Stage", "Stage") + " " +
                                        QString::number(w + 1));
      break;
  }
  emit notified(static_cast<int>(n.kind), w, static_cast<qlonglong>(n.lParam));
}

// Finds changes made by other programs. It compares the store with stored_, the values last read,
// and not with snapshot_, so edits in this window do not count as a change. A store that cannot be
// read is passed over without a message and looked at again at the next tick.
void MainWindow::CheckStore() {
  if (busy_) return;  // our own request is storing and applying
  std::string error;
  std::optional<SettingsSnapshot> now = SettingsSnapshot::Load(platform_.registry, &error);
  if (!now) return;
  // The service's own records of the mouse (presence, polling rate) are no edit.
  const auto settingsOnly = [](std::vector<profiles::StoredValue> values) {
    // The list came in by value, so these entries go from a copy and stored_ keeps them.
    std::erase_if(values, [](const profiles::StoredValue& v) {
      return v.name == settings::kDevicePlugValue || v.name == settings::kPollingRateValue;
    });
    return values;
  };
  if (settingsOnly(now->values()) == settingsOnly(stored_)) return;
  // Without unsaved edits the new settings are shown unasked.
  if (snapshot_.Changed() && !askReload_()) {
    stored_ = now->values();  // keep the edits; ask again at the next change
    return;
  }
  // Reload selects the current profile, so the user's choice is kept here and put back if the list
  // still reaches that far. It is kept by position: after a change of order elsewhere, another
  // profile may stand there.
  const int chosen = profile_;
  const int chosenButton = button_;
  Reload();
  if (static_cast<size_t>(chosen) < profiles::ListProfiles(snapshot_).size()) {
    profile_ = chosen;
    ShowSettings();
  }
  if (chosenButton >= 0) ShowButton(chosenButton);
  Say(Tr("MESSAGES", "Refreshed", "The settings were changed elsewhere and are shown."));
}

// Called by the timer and also straight after requests, so that the banner does not lag behind a
// service that has just gone.
void MainWindow::CheckService() {
  const bool running = client_.ServiceRunning();
  banner_->setVisible(!running);
}

// Holds the window for up to ten seconds while systemctl runs. A program that did not start, one
// that takes too long and an exit code other than 0 are all treated as failure; what systemctl
// wrote to its error output is shown before Qt's own text.
void MainWindow::StartService() {
  QProcess systemctl;
  systemctl.start("systemctl", {"--user", "start", "q63hid"});
  if (!systemctl.waitForFinished(10000) || systemctl.exitCode() != 0) {
    const QString why = QString::fromLocal8Bit(systemctl.readAllStandardError()).trimmed();
    Say(Tr("MESSAGES", "StartFailed", "The service could not be started:") + " " +
        (why.isEmpty() ? systemctl.errorString() : why));
    return;
  }
  Say(Tr("MESSAGES", "Started", "The service was started."));
  // Gives the service a second to come up before the banner is looked at again.
  QTimer::singleShot(1000, this, &MainWindow::CheckService);
}

// Cancel and a failed store both keep the window open with its edits; Discard closes it and leaves
// the store as it is.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (snapshot_.Changed()) {
    const auto answer = QMessageBox::question(
        this, windowTitle(), Tr("MESSAGES", "Unsaved", "Apply the changes before closing?"),
        QMessageBox::Apply | QMessageBox::Discard | QMessageBox::Cancel);
    if (answer == QMessageBox::Cancel) {
      event->ignore();
      return;
    }
    if (answer == QMessageBox::Apply) {
      std::string error;
      if (!StoreSnapshot(&error)) {
        event->ignore();
        return;
      }
      // Called on this thread without RunRequest, so the window closes only after the call
      // returns. The settings are stored by then, and the status does not hold up the close.
      client_.ApplySettings(false, 255);
    }
  }
  event->accept();
}

}  // namespace q63::gui
