#include "migration/updater_form.h"

#include <cmath>

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>

#include "core/app_services.h"
#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/error_log.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/x_string_list.h"
#include "migration/updater_database.h"

namespace olvarn {

namespace {

QString Q(const String& s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }
String S(const QString& s) { return String(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size())); }

const char16_t kIntroText[] =
    u"This utility will perform the creation of additionnal DB Structures for \u00A4MODULE\u00A4. \r\n"
    u"If the database is not a v\u00A4VER\u00A4, this utility will report an error and do nothing more.";
const char16_t kBackupQuestion[] =
    u"Assurez-vous d'avoir bien sauvegard\u00E9 vos bases,\r\nsi un probl\u00E8me survient, il faudra repartir d'une\r\n"
    u"version sauvegard\u00E9e avant de migrer \u00E0 nouveau.\r\n\r\nD\u00E9marrer maintenant?";
const char16_t kModulesSQL[] = u"select DATA from sys_values where nom = 'DBModules'";

// Closes and unlocks a query opened with LockOpen, whatever way the scope is left.
class TLockedOpen {
 public:
  explicit TLockedOpen(TSDBQuery& query) : FQuery(query) {}
  ~TLockedOpen() {
    try {
      if (FQuery.Active()) FQuery.Close();
    } catch (const Exception& e) {
      LogException(e, u"Close");
    }
    if (FQuery.Locked()) {
      try {
        FQuery.UnLock();
      } catch (const Exception& e) {
        LogException(e, u"UnLock");
      }
    }
  }
  TLockedOpen(const TLockedOpen&) = delete;
  TLockedOpen& operator=(const TLockedOpen&) = delete;

 private:
  TSDBQuery& FQuery;
};

// Connexion work on a road out must not hide the failure that took it.
template <class F>
void Quietly(const char16_t* what, F&& call) {
  try {
    call();
  } catch (const Exception& e) {
    LogException(e, what);
  }
}

// Password and user of one connexion before it is opened.
void SetLogin(TSDBConnexion& cx, const String& password, const String& defaultPassword) {
  TXStringList& params = cx.Params();
  if (password != defaultPassword || params.GetValue(u"Password").empty()) {
    params.SetValue(u"Password", password);
    if (params.GetValue(u"user_name").empty()) params.SetValue(u"USER_NAME", u"sysdba");
  }
}

}  // namespace

TForm1::TForm1(TUpdaterConstants constants, QWidget* parent) : QWidget(parent), FConstants(std::move(constants)) {
  setFixedSize(503, 207);
  setWindowTitle(Q(FConstants.FormCaption));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Base));
  setPalette(pal);
  QFont f(QStringLiteral("Arial"));
  f.setPixelSize(11);
  setFont(f);

  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(8, 8, 379, 72);
  Label1->setWordWrap(true);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QPalette navy = Label1->palette();
  navy.setColor(QPalette::WindowText, QColor(0, 0, 128));
  Label1->setPalette(navy);
  Label1->setText(Q(kIntroText));

  LbAliasInfo = new QLabel(this);
  LbAliasInfo->setObjectName(QStringLiteral("LbAliasInfo"));
  LbAliasInfo->setGeometry(6, 120, 489, 41);
  LbAliasInfo->setAlignment(Qt::AlignRight | Qt::AlignTop);

  LAProgress = new QLabel(this);
  LAProgress->setObjectName(QStringLiteral("LAProgress"));
  LAProgress->setGeometry(9, 157, 300, 14);
  LAProgress->hide();

  ProgressBar = new QProgressBar(this);
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  ProgressBar->setGeometry(9, 172, 297, 16);
  ProgressBar->setRange(0, 100);
  ProgressBar->setTextVisible(false);
  ProgressBar->hide();

  ACPerformMigration = new QAction(QStringLiteral("&Start Migration !"), this);
  ACPerformMigration->setObjectName(QStringLiteral("ACPerformMigration"));
  ACExit = new QAction(QStringLiteral("&Exit"), this);
  ACExit->setObjectName(QStringLiteral("ACExit"));
  QObject::connect(ACPerformMigration, &QAction::triggered, this, [this] { ACPerformMigrationExecute(); });
  QObject::connect(ACExit, &QAction::triggered, this, [this] { ACExitExecute(); });

  QFont bold = font();
  bold.setBold(true);
  BUStart = new QPushButton(this);
  BUStart->setObjectName(QStringLiteral("BUStart"));
  BUStart->setGeometry(321, 167, 113, 25);
  BUStart->setFont(bold);
  BindButton(BUStart, ACPerformMigration);
  BUExit = new QPushButton(this);
  BUExit->setObjectName(QStringLiteral("BUExit"));
  BUExit->setGeometry(449, 167, 49, 25);
  BUExit->setFont(bold);
  BindButton(BUExit, ACExit);

  QUGetDBCompat.Name = u"QUGetDBCompat";
  QUGetDBCompat.SetAlias(u"Tavor");
  QUGetDBCompat.SetSQLText(u"select nom from sys_values where nom like 'DB_COMPAT%'");
  QUTavor.Name = u"QUTavor";
  QUTavor.SetAlias(u"Tavor");
  QUArchive.Name = u"QUArchive";
  QUArchive.SetAlias(u"TavorArchive");
}

TForm1::~TForm1() = default;

void TForm1::BindButton(QPushButton* button, QAction* action) {
  auto sync = [button, action] {
    button->setText(action->text());
    button->setEnabled(action->isEnabled());
  };
  sync();
  QObject::connect(action, &QAction::changed, button, sync);
  QObject::connect(button, &QPushButton::clicked, action, [action] { action->trigger(); });
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!FShown) {
    FShown = true;
    FormShow();
  }
}

void TForm1::FormShow() {
  setWindowTitle(Q(WindowTitleText()));
  String intro = StringReplace(kIntroText, u"\u00A4VER\u00A4", FConstants.VersionText);
  intro = StringReplace(intro, u"\u00A4MODULE\u00A4", FConstants.ModuleKey);
  Label1->setText(Q(intro));
  LbAliasInfo->setText(Q(UpdaterAliasInfoText()));
  LbAliasInfo->show();
}

void TForm1::ShowProgress(const String& text) {
  LAProgress->setText(Q(text));
  ProcessMigrationMessages();
}

void TForm1::MigrationProgress(const String& status, float percent) {
  LAProgress->setText(Q(status));
  // Halves go to the even neighbour (the default rounding mode).
  ProgressBar->setValue(static_cast<int>(std::nearbyint(percent)));
  ProcessMigrationMessages();
}

void TForm1::ACExitExecute() { close(); }

void TForm1::ACPerformMigrationExecute() {
  if (!QuestionDlg(kBackupQuestion, false, qkQuestion)) return;
  ACPerformMigration->setEnabled(false);
  ACExit->setEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  std::exception_ptr failure;
  String failureText;
  try {
    PerformMigration();
  } catch (const Exception& e) {
    failure = std::current_exception();
    failureText = e.Message();
  } catch (const std::exception& e) {
    failure = std::current_exception();
    failureText = Utf8ToUtf16(e.what());
  }
  QApplication::restoreOverrideCursor();
  ACExit->setEnabled(true);
  // One run per program start: Start stays disabled.
  if (failure) {
    LAProgress->hide();
    LogMessage(u"Update failed : " + failureText);
    HandleApplicationException(failure);
  }
}

String TForm1::InputPassword() {
  QInputDialog box(this);
  box.setWindowTitle(QStringLiteral("Password"));
  box.setLabelText(QStringLiteral("Enter Password"));
  box.setInputMode(QInputDialog::TextInput);
  box.setTextEchoMode(QLineEdit::Password);
  box.setTextValue(QString());
  if (box.exec() != QDialog::Accepted) return {};
  return S(box.textValue());
}

void TForm1::PerformMigration() {
  ProgressBar->show();
  LAProgress->show();
  ShowProgress(u"Check Databases Version...");

  const String defaultPassword = ReadSettingsString(kDefaultPasswordSection, kDefaultPasswordKey, {});
  String password;
  if (QuestionDlg(u"Utiliser le mot de passe par d\u00E9faut?", false, qkQuestion))
    password = defaultPassword;
  else
    password = InputPassword();

  TSDBConnexion* mainDB = QUTavor.GetConnexion();
  SetLogin(*mainDB, password, defaultPassword);
  TSDBConnexion* archiveDB = QUArchive.GetConnexion();
  SetLogin(*archiveDB, password, defaultPassword);

  mainDB->Open();
  try {
    archiveDB->Open();
  } catch (...) {
    // The main connexion is not left open behind a failed start.
    Quietly(u"Close main", [&] { mainDB->Close(); });
    throw;
  }

  auto closeBoth = [&] {
    Quietly(u"Close main", [&] { mainDB->Close(); });
    Quietly(u"Close archive", [&] { archiveDB->Close(); });
  };
  try {
    SetUpdaterDefaultEngine(mainDB->DBEngine());
    if (FConstants.CheckDBCompat)
      FConstants.CheckDBCompat(*this);
    else
      CheckDBCompat();
    if (!CheckDBModuleNotDeclared()) RaiseError(FConstants.ModuleKey + u" Module already exists");
    mainDB->StartTransaction(tmNormal);
    archiveDB->StartTransaction(tmNormal);
    try {
      std::unique_ptr<TMigrationModule> module = FConstants.CreateModule();
      ShowProgress(u"Apply " + module->ClassName() + u" Transformation...");
      module->MainDB = mainDB;
      module->ArchiveDB = archiveDB;
      module->OnProgress = [this](const String& status, float percent) { MigrationProgress(status, percent); };
      String answer = module->CheckIfModuleCanBeApplied();
      if (!answer.empty()) RaiseError(u"Check: " + answer);
      answer = module->ApplyModule();
      if (!answer.empty()) RaiseError(u"Apply: " + answer);
      mainDB->Commit();
      archiveDB->Commit();
      mainDB->StartTransaction(tmNormal);
      archiveDB->StartTransaction(tmNormal);
      answer = module->CheckIfModuleAppliedCorrectly();
      if (!answer.empty()) RaiseError(u"Verify: " + answer);
      ShowProgress(u"Write " + FConstants.ModuleKey + u" Module Declaration...");
      WriteDBModuleDeclaration();
      mainDB->Commit();
      archiveDB->Commit();
      ShowProgress(FConstants.ModuleKey + u" Module created.");
    } catch (...) {
      Quietly(u"Rollback main", [&] { if (mainDB->InTransaction()) mainDB->Rollback(); });
      Quietly(u"Rollback archive", [&] { if (archiveDB->InTransaction()) archiveDB->Rollback(); });
      throw;
    }
  } catch (...) {
    closeBoth();
    throw;
  }
  mainDB->Close();
  archiveDB->Close();
  ShowProgress(u"DB Tavor Closed.");
  ShowProgress(u"Module Declaration Successfull.");
  ProgressBar->hide();
}

void TForm1::CheckDBCompat() {
  try {
    String value;
    {
      QUGetDBCompat.Lock();
      TLockedOpen scope(QUGetDBCompat);
      QUGetDBCompat.Open();
      value = QUGetDBCompat.FieldByName(u"NOM").AsString();
    }
    if (value != u"DB_COMPATv" + FConstants.Version1 && value != u"DB_COMPATv" + FConstants.Version2)
      RaiseError(Format(u"Your Tavor DataBase is NOT a v%s or v%s,\r\nbut a \"%s\".",
                        {FConstants.Version1, FConstants.Version2, value}));
  } catch (const Exception& e) {
    RaiseError(u"Failed to Check DBCompat \r\n       " + e.Message());
  }
}

bool TForm1::CheckDBModuleNotDeclared() {
  QUTavor.Lock();
  TLockedOpen scope(QUTavor);
  QUTavor.Open(kModulesSQL);
  if (QUTavor.Eof()) return true;
  TXStringList items;
  items.SetCommaText(QUTavor.GetBlobTextField(u"DATA"));
  return items.GetValue(FConstants.ModuleKey).empty();
}

void TForm1::WriteDBModuleDeclaration() {
  QUTavor.Lock();
  TLockedOpen scope(QUTavor);
  TXStringList items;
  QUTavor.Open(kModulesSQL);
  const bool hasRow = !QUTavor.Eof();
  if (hasRow) items.SetCommaText(QUTavor.GetBlobTextField(u"DATA"));
  QUTavor.Close();
  items.SetValue(FConstants.ModuleKey, u"ok");
  if (hasRow) {
    QUTavor.SetSQLText(u"update sys_values set data=:data where nom='DBModules'");
  } else {
    QUTavor.SetSQLText(u"insert into sys_values(id, nom,data) values(:id,'DBModules',:data)");
    QUTavor.SetID64Param(u"id", UpdaterNextTableID(u"Tavor", u"sys_values"));
  }
  QUTavor.SetBlobTextParam(u"data", items.CommaText());
  QUTavor.ExecSQL();
}

}  // namespace olvarn
