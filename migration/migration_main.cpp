/*
 * Builds the migration window and relays what the run reports from its own thread to it. The form
 * is a fixed-size window: a header band, a welcome page laid over a working page, and, when the
 * variant has reference definitions, link labels whose menus save reference scripts. The
 * constructor hands the run callbacks that post each report through FRunner to the window's
 * thread, which updates the progress line, the phase labels, the module rows and the final panel.
 * Start runs the migration through FRunner, and closing, stopping and termination also go through
 * FRunner, so a running migration is asked or told to stop rather than cut off.
 * RunMigrationProgram shows the form and returns the run's outcome as the exit code when the event
 * loop itself returns 0.
 */
#include "migration/migration_main.h"

#include <cmath>

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

#include "core/app_services.h"
#include "core/app_settings.h"
#include "core/file_utils.h"
#include "core/format.h"
#include "data/sdb_aliases.h"
#include "migration/reference_definitions.h"
#include "migration/updater_database.h"
#include "model/structure_model.h"
#include "ui/crash_report_form.h"
#include "ui/gradient.h"
#include "ui/program_scope.h"

namespace olvarn {

namespace {

// Copies the UTF-16 code units with an explicit length, so the conversion does not depend on a
// terminator; S below is the reverse copy.
QString Q(const String& s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }
String S(const QString& s) { return String(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size())); }

// The window's client size never changes (setFixedSize), so each page below the header band is 531
// - 41 = 490 pixels high.
constexpr int kClientWidth = 550;
constexpr int kClientHeight = 531;
constexpr int kHeaderHeight = 41;
// Width of each of the three pass columns E, R and V; DrawRow puts pass b's image at b * 28 + 4,
// so the third lands at 60 and the module text starts at 3 * 28 = 84.
constexpr int kPassColumn = 28;
// One row height serves the delegate's size hint, RowImage and the 16-pixel images drawn 1 pixel
// below the row's top.
constexpr int kRowHeight = 19;

// What a label that shows accelerator characters displays of a caption: "&&"
// is one "&", and a single "&" (the accelerator mark) is not shown. The run's
// statuses are written for such a label ("Transfer && recompression").
String AccelCaptionText(const String& caption) {
  String shown;
  shown.reserve(caption.size());
  for (size_t i = 0; i < caption.size(); ++i) {
    // A '&' with a character after it is skipped and that character kept: "a&&b" shows "a&b",
    // "&Start" shows "Start". A '&' at the very end has nothing after it and is kept.
    if (caption[i] == u'&' && i + 1 < caption.size()) ++i;
    shown += caption[i];
  }
  return shown;
}

// Plain text format so that a caption containing '<' is never rendered as rich text.
QLabel* NewLabel(QWidget* parent, const char* name, const String& text, const QRect& geometry) {
  auto* label = new QLabel(Q(text), parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setGeometry(geometry);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QPushButton* NewButton(QWidget* parent, const char* name, const String& text, const QRect& geometry) {
  auto* button = new QPushButton(Q(text), parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(geometry);
  return button;
}

// The row images: 0 finished (a green tick), 1 unused, 2 in progress (an arrow).
std::vector<QPixmap> RowImages() {
  std::vector<QPixmap> images;
  // The index is the image's meaning; DrawRow only ever uses images 0 and 2.
  for (int i = 0; i < 3; ++i) {
    QPixmap p(16, 16);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    if (i == 0) {
      g.setPen(QPen(QColor(0, 150, 0), 2.5));
      g.drawPolyline(QPolygonF({QPointF(3, 8), QPointF(7, 12), QPointF(13, 4)}));
    } else if (i == 2) {
      g.setPen(Qt::NoPen);
      g.setBrush(QColor(230, 130, 0));
      g.drawPolygon(QPolygonF({QPointF(4, 3), QPointF(13, 8), QPointF(4, 13)}));
    } else {
      g.setPen(QColor(160, 160, 160));
      g.drawEllipse(QRectF(4, 4, 8, 8));
    }
    images.push_back(p);
  }
  return images;
}

// The picture of the welcome and working pages: a database drawn in blue.
QPixmap WelcomePicture() {
  QPixmap p(120, 300);
  p.fill(QColor(243, 244, 245));
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  QLinearGradient fill(0, 0, 120, 0);
  fill.setColorAt(0, QColor(40, 90, 160));
  fill.setColorAt(1, QColor(110, 160, 220));
  g.setBrush(fill);
  g.setPen(QPen(QColor(20, 50, 100), 1.5));
  // Segments are drawn from the lowest (top 170) up to the highest (top 90), so each upper
  // segment's bottom curve is painted over the top edge of the one below it.
  for (int i = 2; i >= 0; --i) {
    const int top = 90 + i * 40;
    g.drawRect(QRectF(20, top, 80, 40));
    g.drawEllipse(QRectF(20, top + 30, 80, 20));
  }
  // The lid, drawn last, covers the top edge of the highest segment, whose rectangle starts at 90.
  g.drawEllipse(QRectF(20, 80, 80, 20));
  return p;
}

}  // namespace

// Draws the module rows as the run sees them.
class TModuleRowDelegate : public QStyledItemDelegate {
 public:
  // All painting goes to the form's DrawRow, so the list items only decide how many rows there
  // are; their own text is never drawn by the list.
  explicit TModuleRowDelegate(const TMigrationMain& form) : QStyledItemDelegate(nullptr), FForm(form) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    FForm.DrawRow(*painter, index.row(), option.rect);
  }
  // A fixed height keeps every row at kRowHeight whatever the font, which DrawRow and RowImage
  // assume.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {300, kRowHeight}; }

 private:
  const TMigrationMain& FForm;
};

TMigrationMain::TMigrationMain(TMigrationVariant variant, QWidget* parent) : QWidget(parent), FRunner(this) {
  // Both are replaceable hooks. The default save question uses SaveDialog, which exists only for
  // variants with reference definitions, the only case in which the save menus that call it are
  // built.
  Opener = [](const String& file) { return ShellOpen(file); };
  AskSaveFile = [this](const String& suggested) -> std::optional<String> {
    SaveDialog->selectFile(Q(suggested));
    // Cancel, or an accepted dialog with no selection, means nothing is saved.
    if (SaveDialog->exec() != QDialog::Accepted || SaveDialog->selectedFiles().isEmpty()) return std::nullopt;
    return S(SaveDialog->selectedFiles().front());
  };
  // FormCreate: the modules, the controls with the welcome page in front, the
  // reference scripts, the aliases.
  FRun = std::make_unique<TMigrationRun>(std::move(variant));
  // The images must exist before any row is painted, since DrawRow indexes FImages directly.
  FImages = RowImages();
  CreateControls();
  // Comes after CreateControls because it fills the menus made there, and after FRun because each
  // of the run's modules gets the reference suffix.
  if (Variant().ReferenceDefinitions) LoadReferenceScripts();
  // ShowAliasInfo may disable BBStart, so the buttons must already exist.
  ShowAliasInfo(u"Tavor", LAMainDB);
  ShowAliasInfo(u"TavorArchive", LAArchiveDB);

  // The run reports on its own thread; what it reports is posted to this one.
  FRun->OnStarted = [this] {
    FRunner.Post([this] {
      // The working page shows the same picture as the welcome page, which disappears at the next
      // line.
      IMWork->setPixmap(IMWelcome->pixmap());
      PAWelcome->hide();
      // No button of the working page holds the keys: Space or Return there
      // presses nothing (the hidden Start and "Abandonner" included).
      setFocus(Qt::OtherFocusReason);
      // Restored in BBStartClick once the run has returned, and only if it was set.
      QApplication::setOverrideCursor(Qt::WaitCursor);
    });
  };
  FRun->OnProgress = [this](const String& status, float percent) {
    FRunner.Post([this, status, percent] { ShowProgress(status, percent); });
  };
  FRun->OnStatus = [this](const String& status) { FRunner.Post([this, status] { ShowStatus(status); }); };
  FRun->OnProgressHidden = [this] {
    FRunner.Post([this] {
      LAProgressStatus->clear();
      LAProgress->clear();
      PBProgress->setValue(0);
      PBProgress->hide();
    });
  };
  FRun->OnPhaseState = [this](TMigrationPhase phase, bool running, bool done) {
    FRunner.Post([this, phase, running, done] { SetPhaseState(phase, running, done); });
  };
  FRun->OnModulesChanged = [this] {
    // Read on the run's thread, which changes them.
    std::vector<TShownRow> rows;
    // The rows are copied here, on the run's thread, so the posted task owns a snapshot and the
    // window never reads the run's list. A row with no module gets the second flag, and the row of
    // the run's current module the third.
    for (const auto& row : FRun->Rows())
      rows.push_back({row.Text, row.Module == nullptr, row.Module != nullptr && row.Module == FRun->CurrentModule()});
    // The pass is read together with the rows so that the two stay consistent in what DrawRow
    // shows.
    FRunner.Post([this, rows = std::move(rows), pass = FRun->CurrentPass()] {
      FShownRows = rows;
      FShownPass = pass;
      RefreshModuleList();
    });
  };
  // The file the run's record went to comes with its final status.
  FRun->OnFinished = [this](const String& status) {
    // The log file name is read on the run's thread together with the status and kept for
    // BBViewLogClick.
    FRunner.Post([this, status, logFile = FRun->LogFile()] {
      FRunLogFile = logFile;
      ShowFinalStatus(status);
    });
  };
  // Its questions are asked here, and it waits for the answers.
  FRun->AskWindow = [this](const std::function<void()>& question) { FRunner.Ask(question); };
  // While the stop question is open the run waits before its next statement.
  FRun->BeforeStatement = [this] { FRunner.WaitWhileAsking(); };
  // Same dialog as the form's InputBox: a cancelled box answers with the default text.
  FRun->InputBox = [this](const String& title, const String& prompt, const String& def) {
    return InputBox(title, prompt, def);
  };
  FRun->AskPassword = [this]() -> std::optional<String> {
    QInputDialog box(this);
    box.setWindowTitle(QStringLiteral("Mot de passe"));
    box.setLabelText(QString::fromUtf8("Mot de passe des bases de donn\u00E9es :"));
    box.setTextEchoMode(QLineEdit::Password);
    // A cancelled password box gives no value rather than an empty password.
    if (box.exec() != QDialog::Accepted) return std::nullopt;
    return S(box.textValue());
  };
  // These stay null unless LoadReferenceScripts created the models, i.e. unless the variant has
  // reference definitions.
  FRun->MainRefModel = FMainRefModel.get();
  FRun->ArchiveRefModel = FArchiveRefModel.get();
}

TMigrationMain::~TMigrationMain() = default;

void TMigrationMain::CreateControls() {
  setFixedSize(kClientWidth, kClientHeight);
  // No maximize button, matching the fixed size set above.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setWindowTitle(QString::fromUtf8("Utilitaire de Migration Base de Donn\u00E9es"));
  QFont f(Q(Variant().WindowFont));
  f.setPixelSize(12);
  setFont(f);

  PATop = new TGradient(this);
  PATop->setObjectName(QStringLiteral("PATop"));
  PATop->setGeometry(0, 0, kClientWidth, kHeaderHeight);
  PATop->SetColorBegin(12636415);
  PATop->SetColorEnd(16119027);
  PATop->SetBackgroundStyle(bsBrushedGradient);
  PATop->SetBorderMargin(6);
  PATop->SetCaption({});
  QLabel* logo = NewLabel(PATop, "LALogo", u"Tavor", QRect(8, 4, 120, 32));
  QFont logoFont = f;
  logoFont.setPixelSize(24);
  logoFont.setBold(true);
  logo->setFont(logoFont);
  logo->setStyleSheet(QStringLiteral("color: rgb(20, 50, 100); background: transparent;"));
  QLabel* maker = NewLabel(PATop, "LAMaker", u"Olvarn", QRect(440, 4, 104, 16));
  maker->setAlignment(Qt::AlignRight);
  maker->setStyleSheet(QStringLiteral("background: transparent;"));
  Label979 = NewLabel(PATop, "Label979", Variant().HeaderText, QRect(140, 22, 404, 16));
  Label979->setAlignment(Qt::AlignRight);
  Label979->setStyleSheet(QStringLiteral("background: transparent;"));

  const int pageTop = kHeaderHeight;
  const int pageHeight = kClientHeight - kHeaderHeight;

  // The working page, under the welcome page.
  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(0, pageTop, kClientWidth, pageHeight);
  // Empty until the run starts, when OnStarted copies the welcome picture into it.
  IMWork = NewLabel(Panel1, "IMWork", {}, QRect(8, 8, 120, 300));
  NewLabel(Panel1, "Label9716", u"Phase :", QRect(140, 10, 60, 16));
  NewLabel(Panel1, "Label9717", u"Examen de la structure existante", QRect(200, 10, 240, 16));
  NewLabel(Panel1, "Label9718", u"R\u00E9alisation des modifications", QRect(200, 28, 240, 16));
  NewLabel(Panel1, "Label9719", u"V\u00E9rification de la structure finale", QRect(200, 46, 240, 16));
  // Placeholder for each phase; SetPhaseState replaces it with the running or done text.
  LAApplyability = NewLabel(Panel1, "LAApplyability", u"...", QRect(444, 10, 100, 16));
  LAPerformChanges = NewLabel(Panel1, "LAPerformChanges", u"...", QRect(444, 28, 100, 16));
  LAVerify = NewLabel(Panel1, "LAVerify", u"...", QRect(444, 46, 100, 16));

  HeaderControl = new QHeaderView(Qt::Horizontal, Panel1);
  HeaderControl->setObjectName(QStringLiteral("HeaderControl"));
  auto* heads = new QStandardItemModel(0, 4, HeaderControl);
  heads->setHorizontalHeaderLabels({QStringLiteral("E"), QStringLiteral("R"), QStringLiteral("V"), QStringLiteral("Module")});
  HeaderControl->setModel(heads);
  // The three pass columns match kPassColumn, so the heads line up with the images DrawRow places.
  for (int i = 0; i < 3; ++i) HeaderControl->resizeSection(i, kPassColumn);
  HeaderControl->resizeSection(3, 300);
  HeaderControl->setSectionResizeMode(QHeaderView::Fixed);
  // "Module" takes what is left, so that the heads reach the list's edge.
  HeaderControl->setStretchLastSection(true);
  // Same left edge and width as LBModules just below it, so head and rows share columns.
  HeaderControl->setGeometry(140, 70, 402, 20);

  LBModules = new QListWidget(Panel1);
  LBModules->setObjectName(QStringLiteral("LBModules"));
  LBModules->setGeometry(140, 90, 402, 290);
  LBModules->setItemDelegate(new TModuleRowDelegate(*this));
  // The rows are only a display; without selection or focus no click or key changes how they are
  // drawn.
  LBModules->setSelectionMode(QAbstractItemView::NoSelection);
  LBModules->setFocusPolicy(Qt::NoFocus);

  LAProgressStatus = NewLabel(Panel1, "LAProgressStatus", {}, QRect(140, 388, 330, 16));
  LAProgress = NewLabel(Panel1, "LAProgress", {}, QRect(474, 388, 68, 16));
  LAProgress->setAlignment(Qt::AlignRight);
  PBProgress = new QProgressBar(Panel1);
  PBProgress->setObjectName(QStringLiteral("PBProgress"));
  PBProgress->setGeometry(140, 406, 402, 16);
  // The run's progress is a percentage; ShowProgress rounds it into this range.
  PBProgress->setRange(0, 100);
  PBProgress->setTextVisible(false);

  PADone = new QWidget(Panel1);
  PADone->setObjectName(QStringLiteral("PADone"));
  // At the foot of the working page, under the progress bar (Wendle keeps it
  // there; the others move it up over the finished bar).
  PADone->setGeometry(0, pageHeight - 62, kClientWidth, 62);
  // Fills its background so that, once ShowFinalStatus moves it up, it hides the list and bar
  // beneath.
  PADone->setAutoFillBackground(true);
  LAFinalStatus = NewLabel(PADone, "LAFinalStatus", {}, QRect(140, 8, 402, 18));
  QFont bold = f;
  bold.setBold(true);
  LAFinalStatus->setFont(bold);
  BBViewLog = NewButton(PADone, "BBViewLog", u"Voir Log", QRect(360, 30, 88, 25));
  BBExit = NewButton(PADone, "BBExit", u"Quitter", QRect(454, 30, 88, 25));
  // Stays hidden until ShowFinalStatus shows and raises it.
  PADone->hide();
  QObject::connect(BBViewLog, &QPushButton::clicked, this, [this] { BBViewLogClick(); });
  QObject::connect(BBExit, &QPushButton::clicked, this, [this] { BBExitClick(); });

  // The welcome page covers the working page.
  PAWelcome = new QWidget(this);
  PAWelcome->setObjectName(QStringLiteral("PAWelcome"));
  PAWelcome->setGeometry(0, pageTop, kClientWidth, pageHeight);
  // An opaque background lets the welcome page hide the working page it covers.
  PAWelcome->setAutoFillBackground(true);
  IMWelcome = NewLabel(PAWelcome, "IMWelcome", {}, QRect(8, 8, 120, 300));
  IMWelcome->setPixmap(WelcomePicture());
  Label974 = NewLabel(PAWelcome, "Label974", Variant().WelcomeText, QRect(140, 8, 402, 150));
  Label974->setWordWrap(true);
  Label974->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Only these variants get the script links, their menus and the save dialog.
  if (Variant().ReferenceDefinitions) {
    Label971 = NewLabel(PAWelcome, "Label971", u"Scripts de cr\u00E9ation de base : ", QRect(140, 180, 176, 16));
    // Each link starts 6 pixels after the previous one ends: 318, 358, 416 and 464, the last
    // ending at 540.
    int x = 318;
    const auto link = [&](const char* name, const String& text, int width) {
      QLabel* l = NewLabel(PAWelcome, name, text, QRect(x, 180, width, 16));
      l->setCursor(Qt::PointingHandCursor);
      QPalette pal = l->palette();
      pal.setColor(QPalette::WindowText, QColor(0, 0, 200));
      l->setPalette(pal);
      QFont u = l->font();
      u.setUnderline(true);
      l->setFont(u);
      x += width + 6;
      return l;
    };
    Label976 = link("Label976", u"DBDs", 34);
    Label972 = link("Label972", u"Firebird", 52);
    Label973 = link("Label973", u"Oracle", 42);
    Label977 = link("Label977", u"SQL Serveur", 76);
    PMDBDs = new QMenu(this);
    PMInterbase = new QMenu(this);
    PMOracle = new QMenu(this);
    PMMSSQL = new QMenu(this);
    for (auto [label, menu] : {std::pair{Label976, PMDBDs}, std::pair{Label972, PMInterbase},
                               std::pair{Label973, PMOracle}, std::pair{Label977, PMMSSQL}}) {
      // The label carries its menu as a property so that eventFilter can find the menu from the
      // clicked label alone.
      label->installEventFilter(this);
      label->setProperty("olvarnMenu", QVariant::fromValue(static_cast<QObject*>(menu)));
    }
    // The non-native dialog is used in every case, so it behaves the same on every platform.
    SaveDialog = new QFileDialog(this, QStringLiteral("Tavor Migration Utility - 21 to 22"));
    SaveDialog->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog->setOption(QFileDialog::DontUseNativeDialog);
  }
  Label975 = NewLabel(PAWelcome, "Label975", u"Bases S\u00E9lectionn\u00E9es :", QRect(140, 210, 402, 16));
  LAMainDB = NewLabel(PAWelcome, "LAMainDB", {}, QRect(150, 228, 392, 16));
  LAArchiveDB = NewLabel(PAWelcome, "LAArchiveDB", {}, QRect(150, 246, 392, 16));
  BBStart = NewButton(PAWelcome, "BBStart", u"D\u00E9marrer", QRect(360, 450, 88, 25));
  BBCancel = NewButton(PAWelcome, "BBCancel", u"Abandonner", QRect(454, 450, 88, 25));
  QObject::connect(BBStart, &QPushButton::clicked, this, [this] { BBStartClick(); });
  QObject::connect(BBCancel, &QPushButton::clicked, this, [this] { BBCancelClick(); });
  // Created after the working page; raising it keeps it in front until the run starts.
  PAWelcome->raise();
}

bool TMigrationMain::eventFilter(QObject* watched, QEvent* e) {
  // Only a mouse release on a label carrying a menu is handled; for any other object the property
  // is empty, the cast gives null and the event goes on to QWidget.
  if (e->type() == QEvent::MouseButtonRelease) {
    auto* label = qobject_cast<QLabel*>(watched);
    auto* menu = label != nullptr ? qobject_cast<QMenu*>(label->property("olvarnMenu").value<QObject*>()) : nullptr;
    if (menu != nullptr) {
      // The menu opens just under the clicked label; returning true consumes the release.
      menu->popup(label->mapToGlobal(QPoint(0, label->height())));
      return true;
    }
  }
  return QWidget::eventFilter(watched, e);
}

void TMigrationMain::LoadReferenceScripts() {
  FMainRefModel = std::make_unique<TDBGen>();
  FArchiveRefModel = std::make_unique<TDBGen>();
  const auto addItems = [](QMenu* menu, const TXStringList& names, bool reversed,
                           const std::function<void(const String&)>& click) {
    const int n = names.Count();
    for (int k = 0; k < n; ++k) {
      // When reversed, the last name comes first: names A, B, C give menu items C, B, A.
      const String name = names[reversed ? n - 1 - k : k];
      QAction* a = menu->addAction(Q(name));
      QObject::connect(a, &QAction::triggered, menu, [click, name] { click(name); });
    }
  };
  const auto dbd = [this](const String& n) { SaveDBDClick(n); };
  const auto fib = [this](const String& n) { SaveFirebirdScriptClick(n); };
  const auto ora = [this](const String& n) { SaveOracleScriptClick(n); };
  const auto mss = [this](const String& n) { SaveMSSQLScriptClick(n); };

  TXStringList list;
  MainDBDNames(list);
  list.Sort();
  // After sorting, the last name is the greatest, and it becomes the reference model; the reversed
  // menu then lists it first.
  if (list.Count() > 0) FMainRefModel->LoadFromString(GetDBDText(list[list.Count() - 1]));
  addItems(PMDBDs, list, true, dbd);
  PMDBDs->addSeparator();
  list.Clear();
  ArchiveDBDNames(list);
  list.Sort();
  if (list.Count() > 0) FArchiveRefModel->LoadFromString(GetDBDText(list[list.Count() - 1]));
  addItems(PMDBDs, list, true, dbd);

  // The Firebird names are not sorted here; they are only listed in reverse order, main first,
  // then archive after a separator.
  list.Clear();
  MainFirebirdScriptNames(list);
  addItems(PMInterbase, list, true, fib);
  PMInterbase->addSeparator();
  list.Clear();
  ArchiveFirebirdScriptNames(list);
  addItems(PMInterbase, list, true, fib);

  // Oracle and SQL Server menus have three groups: the other scripts in their given order, then
  // main and archive scripts, both reversed, each group after a separator.
  const auto scripts = [&](QMenu* menu, void (*other)(TXStringList&), void (*main)(TXStringList&),
                           void (*archive)(TXStringList&), const std::function<void(const String&)>& click) {
    TXStringList names;
    other(names);
    addItems(menu, names, false, click);
    menu->addSeparator();
    names.Clear();
    main(names);
    addItems(menu, names, true, click);
    menu->addSeparator();
    names.Clear();
    archive(names);
    addItems(menu, names, true, click);
  };
  scripts(PMOracle, OtherOracleScriptNames, MainOracleScriptNames, ArchiveOracleScriptNames, ora);
  scripts(PMMSSQL, OtherMSSQLScriptNames, MainMSSQLScriptNames, ArchiveMSSQLScriptNames, mss);

  const String suffix = Variant().ReferenceSuffix();
  // Each module of the run receives the variant's reference suffix.
  for (const auto& m : FRun->Modules()) m->SetReferenceDBD(suffix);
}

std::vector<String> TMigrationMain::MenuTexts(const QMenu* menu) {
  std::vector<String> texts;
  // Separators come back as "-" so that the menu layout can be compared as a list of texts.
  for (const QAction* a : menu->actions()) texts.push_back(a->isSeparator() ? String(u"-") : S(a->text()));
  return texts;
}

void TMigrationMain::ShowAliasInfo(const String& aliasName, QLabel* label) {
  // The aliases stay locked for the whole function, while the alias found is still being read.
  const TSDBAliasesLock aliases;
  // A long line loses its middle; the whole line is the tool tip.
  auto show = [label](const String& text) {
    const QString line = Q(text);
    label->setToolTip(line);
    label->setText(QFontMetrics(label->font()).elidedText(line, Qt::ElideMiddle, label->width() - 2));
  };
  TSDBAlias* alias = aliases->AliasByName(aliasName);
  // A missing alias disables Start, so the run can never begin without both databases known.
  if (alias == nullptr) {
    // It may stand in an alias file the search would not trust: the line says which and why.
    show(WithIgnoredSDBAliasesFiles(u"Alias base " + aliasName + u" non trouv\u00E9!"));
    BBStart->setEnabled(false);
  } else {
    show(Format(u"[%s] %s", {alias->MiddleWare, AliasServerText(alias->MiddleWare, *alias->Params)}));
    const String mw = UpperCase(alias->MiddleWare);
    // Middleware names are compared upper-cased, so "fdb" counts as "FDB"; any other middleware
    // disables Start.
    if (mw != u"FDB" && mw != u"IBX" && mw != u"ORA" && mw != u"MSSQL") {
      BBStart->setEnabled(false);
      if (Variant().UnsupportedMiddlewareRed) {
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, Qt::red);
        label->setPalette(pal);
        QFont b = label->font();
        b.setBold(true);
        label->setFont(b);
      }
    }
  }
}

void TMigrationMain::ShowStatus(const String& status) {
  // Once the user asked to stop, the label says so until the run has ended.
  if (!FRunner.Stopping()) LAProgressStatus->setText(Q(AccelCaptionText(status)));
}

void TMigrationMain::ShowProgress(const String& status, float percent) {
  ShowStatus(status);
  // Halves go to the even neighbour (the default rounding mode).
  PBProgress->setValue(static_cast<int>(std::nearbyint(percent)));
  // With 12.5 the bar shows 12 (the halfway case goes to the even neighbour) while the label shows
  // "12.5%".
  LAProgress->setText(Q(Format(u"%.1f%%", {static_cast<double>(percent)})));
}

void TMigrationMain::SetPhaseState(TMigrationPhase phase, bool running, bool done) {
  // Any phase other than mpCheck and mpApply goes to LAVerify.
  QLabel* label = phase == mpCheck ? LAApplyability : phase == mpApply ? LAPerformChanges : LAVerify;
  // Running takes precedence over done; neither gives the "..." placeholder back.
  label->setText(running ? QStringLiteral("En cours...") : done ? QString::fromUtf8("Effectu\u00E9e.") : QStringLiteral("..."));
}

void TMigrationMain::RefreshModuleList() {
  // Items are rebuilt only when the count changes; texts of existing items are not updated, since
  // DrawRow paints from FShownRows anyway.
  if (LBModules->count() != static_cast<int>(FShownRows.size())) {
    LBModules->clear();
    for (const TShownRow& row : FShownRows) LBModules->addItem(Q(row.Text));
  }
  // Repainting the viewport makes new flags and a new pass show even when no item changed.
  LBModules->viewport()->update();
}

void TMigrationMain::DrawRow(QPainter& painter, int row, const QRect& rect) const {
  painter.fillRect(rect, LBModules->palette().base());
  // A row outside the snapshot is left as an empty background instead of indexing past FShownRows.
  if (row < 0 || row >= static_cast<int>(FShownRows.size())) return;
  const TShownRow& shown = FShownRows[static_cast<size_t>(row)];
  painter.setPen(LBModules->palette().text().color());
  painter.drawText(QRect(rect.left() + 84, rect.top() + 2, rect.width() - 84, rect.height() - 2),
                   Qt::AlignLeft | Qt::AlignTop, Q(shown.Text));
  // Every pass before the current one gets a tick. With FShownPass 1, the row has a tick at 4 and
  // its own image at 32.
  for (int b = 0; b < FShownPass; ++b)
    painter.drawPixmap(rect.left() + b * kPassColumn + 4, rect.top() + 1, FImages[0]);
  const int x = rect.left() + FShownPass * kPassColumn + 4;
  // A row flagged finished gets a tick in the current pass's column; otherwise only the current
  // module's row gets the arrow there.
  if (shown.Finished)
    painter.drawPixmap(x, rect.top() + 1, FImages[0]);
  else if (shown.Current)
    painter.drawPixmap(x, rect.top() + 1, FImages[2]);
}

QImage TMigrationMain::RowImage(int row) const {
  // The image's pixels start undefined; DrawRow's first fill covers the whole rectangle before
  // anything else is drawn.
  QImage image(LBModules->viewport()->width(), kRowHeight, QImage::Format_ARGB32);
  QPainter painter(&image);
  DrawRow(painter, row, QRect(0, 0, image.width(), kRowHeight));
  return image;
}

void TMigrationMain::ShowFinalStatus(const String& status) {
  // From now on closeEvent asks no stop question.
  FFinalShown = true;
  LAFinalStatus->setText(Q(status));
  PADone->show();
  PADone->raise();
  // Worked through: 531 - 2 * 62 + 2 - 41 = 368 in the page, i.e. 409 in the window, instead of
  // 428 (469) at the page's foot.
  if (Variant().FinalPanelAtBottom) {
    // The client height of the window less twice the panel's height, plus 2,
    // in the working page's coordinates.
    PADone->move(0, kClientHeight - 2 * PADone->height() + 2 - Panel1->y());
  }
}

String TMigrationMain::InputBox(const String& title, const String& prompt, const String& defaultText) {
  QInputDialog box(this);
  box.setWindowTitle(Q(title));
  box.setLabelText(Q(prompt));
  box.setTextValue(Q(defaultText));
  // A cancelled box answers with the default text, not an empty string.
  if (box.exec() != QDialog::Accepted) return defaultText;
  return S(box.textValue());
}

void TMigrationMain::closeEvent(QCloseEvent* event) {
  // Before the backup question's yes, and once the final status is shown
  // (only its box is left), there is nothing to stop: the window goes when
  // the run returns.
  std::function<bool()> ask;
  if (FRun->Running() && !FFinalShown)
    ask = [this] { return QuestionDlg(FRun->StopQuestionText(), false, qkExitQuestion | qkDefaultNo); };
  // When FRunner holds the close (the run goes on or is told to stop), the event is not passed to
  // the base class.
  if (FRunner.HoldClose(event, FRun->Confirmed(), ask, [this] { Stop(); })) return;
  QWidget::closeEvent(event);
}

void TMigrationMain::Stop() {
  FRun->RequestStop();
  // The stop text is shown only once the run is confirmed; before that the request leaves the
  // status line as it is.
  if (FRun->Confirmed()) LAProgressStatus->setText(QString::fromUtf8("Interruption demand\u00E9e..."));
}

// Used for the termination signal and for outside destruction: the run is stopped without any
// question.
void TMigrationMain::CloseWithoutAsking() { FRunner.CloseWithoutAsking(FRun->Confirmed(), [this] { Stop(); }); }

void TMigrationMain::BBStartClick() {
  // Start is disabled for the whole run, which also keeps a second click from starting a nested
  // run.
  if (!BBStart->isEnabled()) return;
  BBStart->setEnabled(false);
  // The exception is held rather than rethrown, so that the cursor is restored and Start
  // re-enabled before the crash report.
  std::exception_ptr failure;
  try {
    // The process ending during the run (the window server's connection
    // broken) stops it as a close that asks nothing would.
    FRunner.StopAtExit = [this] { Stop(); };
    // Returns only once the run has ended.
    FRunner.Execute([this] { FRun->Execute(); });
  } catch (...) {
    failure = std::current_exception();
  }
  // The wait cursor is set only by OnStarted, which does not happen when the backup was declined,
  // hence the check.
  if (QApplication::overrideCursor() != nullptr) QApplication::restoreOverrideCursor();
  // Declined backup: the welcome page stays, and Start with it.
  if (FRun->Outcome() == moNotStarted && PAWelcome->isVisible()) BBStart->setEnabled(true);
  // An exception of the run, raised on its thread, is reported here (the
  // crash window of these programs ends the process).
  if (failure) HandleApplicationException(failure);
  // The user asked to close during the run: now that it has ended, the window goes.
  FRunner.CloseIfAsked();
}

void TMigrationMain::BBViewLogClick() {
  // This run's record, where it went (beside the program or, when that
  // place refused it, in the private folder).
  const String path = MigrationLogToShow(FRunLogFile);
  // An empty path means no log was found for this run; an error is shown instead of opening
  // anything.
  if (path.empty()) {
    ErrorDlg(u"Fichier Log introuvable");
    return;
  }
  // When Opener is not set or fails, the path is shown so the user can open the file without it.
  if (Opener && Opener(path)) return;
  ErrorDlg(u"Le fichier Log n'a pas pu \u00EAtre ouvert (xdg-open).\r\nOuvrez-le vous-m\u00EAme : " + path);
}

// The caption is both the suggested file name and the key the getter looks up; a cancelled
// question writes nothing.
void TMigrationMain::SaveEntry(const String& caption, RawByteString (*getter)(const String&)) {
  const std::optional<String> file = AskSaveFile(caption);
  if (!file) return;
  WriteRawFile(*file, getter(caption));
}

// The four handlers differ only in the getter that produces the saved text.
void TMigrationMain::SaveDBDClick(const String& caption) { SaveEntry(caption, &GetDBDText); }
void TMigrationMain::SaveFirebirdScriptClick(const String& caption) { SaveEntry(caption, &GetFirebirdScript); }
void TMigrationMain::SaveOracleScriptClick(const String& caption) { SaveEntry(caption, &GetOracleScript); }
void TMigrationMain::SaveMSSQLScriptClick(const String& caption) { SaveEntry(caption, &GetMSSQLScript); }

int RunMigrationProgram(int argc, char** argv, TMigrationVariant variant) {
  TProgramScope scope(argc, argv);
  // Crash handling is installed before the form exists, so a failure while building it is covered
  // too.
  InstallOlderBuildsCrashHandling();
  TMigrationMain form(std::move(variant));
  // A termination signal is a close that asks nothing.
  scope.SetTerminationHandler([&form] { form.CloseWithoutAsking(); });
  // So is the window destroyed from outside.
  TWindowDestroyedWatch destroyed(&form, [&form] { form.CloseWithoutAsking(); });
  form.show();
  const int code = scope.Exec();
  // A non-zero code from the event loop wins; otherwise the run's outcome decides the exit code.
  return code != 0 ? code : MigrationExitCode(form.Run().Outcome());
}

}  // namespace olvarn
