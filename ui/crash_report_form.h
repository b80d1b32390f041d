// The crash window of the multi-module tools: the report of an unhandled
// exception is written as an XML file and shown in a modal window that tells
// the user the program is about to close, shows the error message and lets
// the user open the report, hand it to the mail program or copy it; when the
// window closes the process ends with kCrashExitCode.
//
// The report: root element "Root", "Version" ("1.00") first, then the
// "Exception" section once, then the registered reporters' sections; no
// "Timestamp"; the exception's "Ticks" is the 32-bit tick count.
#pragma once

#include <QDialog>
#include <functional>

#include "core/crash_report.h"
#include "core/types.h"

class QLineEdit;
class QWidget;

namespace olvarn {

class TBitBtn97;
class TLabel97;
class TScrollBox97;

// The XML report of e (UTF-8 document).
RawByteString GetCrashReportXML(const Exception& e);
// Creates a new report file in the per-user private folder (CrashReportFolder,
// 0700): "report-yyyymmdd-hhnnss.xml", or with "-2", "-3", ... when taken;
// mode 0600, never replacing or following what is there. Returns its name;
// raises EOSError when no file can be created.
String SaveCrashReportXML(const RawByteString& xml);

// The clipboard text the window copies: a notice in French and English, then
// the report file's text (nothing more when it cannot be read).
String CrashReportClipboardText(const String& reportFile);

// The argument vector of xdg-email for the report: the file attached and a
// mailto: address whose address, subject and body are percent-encoded. Class
// name and message lose their accents.
TStringDynArray CrashReportMailArguments(const String& supportAddress, const String& className,
                                         const String& message, const String& reportFile);

class TCrashReportForm : public QDialog {
  Q_OBJECT

 public:
  explicit TCrashReportForm(QWidget* parent = nullptr);
  ~TCrashReportForm() override;

  // How the report is opened (ShellOpen by default) and how programs are
  // started (ShellExecuteProgram by default); replaced in tests.
  std::function<bool(const String& document)> Opener;
  std::function<bool(const String& program, const TStringDynArray& arguments)> Spawner;
  // The support address of the mail ([CrashReport] SupportMail of the settings by default).
  String SupportAddress;

  // Keeps the three values, lays the message out and shows the window modally.
  void Show(const String& message, const String& className, const String& reportFile);
  // The same without showing the window (Show calls it first).
  void Prepare(const String& message, const String& className, const String& reportFile);

  void DetailsClick();
  // Opens the report; when the desktop cannot, a box names the file to open.
  // Hands the report to the mail program and closes the window; when the mail
  // program cannot take it, a box names the file and the address to send it
  // to, and the window stays open.
  void SendClick();
  void CopyClick();

  const String& Message() const { return FMessage; }
  const String& ClassName() const { return FClassName; }
  const String& ReportFile() const { return FReportFile; }
  TLabel97* Label2() const { return FLabel2; }
  TLabel97* LAMessage() const { return FLAMessage; }
  TLabel97* Label1() const { return FLabel1; }
  TBitBtn97* BBDetails() const { return FBBDetails; }
  TBitBtn97* BBSend() const { return FBBSend; }
  TBitBtn97* BBCopy() const { return FBBCopy; }
  TBitBtn97* BBQuit() const { return FBBQuit; }
  // The line under the message that says where the report is.
  QLineEdit* ReportPath() const { return FReportPath; }
  String ReportPathText() const;
  // Null unless the message needs scrolling.
  TScrollBox97* TextScrollBox() const { return FTextScrollBox; }

 private:
  void LayoutMessage();

  String FMessage, FClassName, FReportFile;
  QWidget* FMiddle = nullptr;
  TLabel97* FLabel2 = nullptr;
  TLabel97* FLAMessage = nullptr;
  TLabel97* FLabel1 = nullptr;
  QLineEdit* FReportPath = nullptr;
  QWidget* FPanel1 = nullptr;
  TBitBtn97* FBBDetails = nullptr;
  TBitBtn97* FBBSend = nullptr;
  TBitBtn97* FBBCopy = nullptr;
  TBitBtn97* FBBQuit = nullptr;
  TScrollBox97* FTextScrollBox = nullptr;
};

// The crash road of these builds: writes the XML report, shows the window
// (not in the silent mode, nor without a QApplication on this thread: the
// message and the report's path go to stderr instead) and, with endProcess,
// ends the process with kCrashExitCode when the window closes.
void WriteOlderBuildsCrashReport(const Exception& e, bool endProcess);

// Installs WriteOlderBuildsCrashReport as the crash writer of core's
// HandleApplicationException (the other dialog hooks are kept). The program
// entry of the multi-module tools calls it after creating its TProgramScope.
void InstallOlderBuildsCrashHandling();

}  // namespace olvarn
