/*
 * Builds and presents crash reports. GetCrashReportXML turns an exception and the registry's
 * sections into an XML tree through TXMLReportWriter, and SaveCrashReportXML writes it to a new
 * file. TCrashReportForm shows the message and the saved path; its buttons open the file, start a
 * mail with the file attached through xdg-email, or copy the file's text to the clipboard.
 * WriteOlderBuildsCrashReport ties these together: it saves the report, shows the form only on the
 * GUI thread of a QApplication, and otherwise writes a summary to stderr, then ends the process
 * when asked. InstallOlderBuildsCrashHandling puts it into the dialog hooks.
 */
#include "ui/crash_report_form.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QThread>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/app_services.h"
#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/date_time.h"
#include "core/error_log.h"
#include "core/format.h"
#include "core/str_utils.h"
#include "core/xml_hierarchical_writer.h"
#include "ui/bit_btn97.h"
#include "ui/graphic_utils.h"
#include "ui/hint_window97.h"
#include "ui/label97.h"
#include "ui/multi_lang_hook.h"
#include "ui/safe_clipboard.h"

namespace olvarn {

// ------------------------------------------------------------------ the report

namespace {

// The report's members as a tree of XML nodes: an object is a node of its
// member's name, a value a child node holding it. The top object is the root.
class TXMLReportWriter final : public IReportWriter {
 public:
  explicit TXMLReportWriter(THierarchicalWriter* root) : FRoot(root) {}

  // Members of the top object left out (the sections of the report start
  // elsewhere).
  std::vector<String> SkipAtTop;

  // Objects and arrays both become nodes, so an array is a node whose elements are children named
  // after their member, or "Item" when no name is pending.
  void BeginObject() override { Open(); }
  void EndObject() override { Close(); }
  void BeginArray() override { Open(); }
  void EndArray() override { Close(); }
  void WriteName(StringView name) override { FName = String(name); }
  void WriteString(StringView value) override {
    // Only the members of the top object, at path depth 1, can be skipped; nested members are
    // always written.
    if (Skipped()) return;
    // The tick count of these reports is the 32-bit one.
    if (FName == u"Ticks" && FPath.size() == 2 && FPath.back().second == u"Exception") {
      Current()->AddChild(u"Ticks", UIntToStr(GetTickCount()));
      return;
    }
    Current()->AddChild(NextName(), value);
  }
  void WriteInteger(int64_t value) override {
    if (!Skipped()) Current()->AddChild(NextName(), value);
  }

 private:
  THierarchicalWriter* Current() const { return FPath.empty() ? FRoot : FPath.back().first; }
  String NextName() {
    // Each name is used only once: a value or node written without a fresh WriteName gets "Item".
    String n = FName.empty() ? String(u"Item") : FName;
    FName.clear();
    return n;
  }
  // Only the scalar writes check this. Matching a name clears it, so the pending name cannot carry
  // over to the next value.
  bool Skipped() {
    if (FPath.size() != 1) return false;
    for (const String& s : SkipAtTop)
      if (s == FName) {
        FName.clear();
        return true;
      }
    return false;
  }
  void Open() {
    // The first Open uses the root itself instead of adding a child, so the top object's members
    // sit directly under "Root".
    if (FPath.empty() && !FOpenedRoot) {
      FOpenedRoot = true;
      FPath.push_back({FRoot, u"Root"});
      return;
    }
    const String name = NextName();
    FPath.push_back({Current()->AddChild(name), name});
  }
  void Close() {
    // Closing more often than opening is ignored instead of popping an empty path.
    if (!FPath.empty()) FPath.pop_back();
  }

  THierarchicalWriter* FRoot;
  std::vector<std::pair<THierarchicalWriter*, String>> FPath;
  String FName;
  bool FOpenedRoot = false;
};

}  // namespace

RawByteString GetCrashReportXML(const Exception& e) {
  auto root = TXMLHierarchicalWriter::CreateNamed(u"Root");
  TXMLReportWriter w(root.get());
  w.BeginObject();
  w.WriteName(u"Version");
  w.WriteString(u"1.00");
  // The exception first, as the handler of these builds puts its reporter at
  // the front of the registry; the registry's sections follow.
  TExceptionCrashReporter(e).Report(w);
  // Set only after the exception's members are written, so it drops just the sections' top-level
  // Version and Timestamp. This leaves the Version written above as the report's only one.
  w.SkipAtTop = {u"Version", u"Timestamp"};
  WriteCrashReportSections(w);
  w.EndObject();
  return root->AsXMLDocumentUTF8(String(), XMLOptions({xmlgoXMLify, xmlgoBeautify}));
}

String SaveCrashReportXML(const RawByteString& xml) { return SaveNewCrashReportFile(xml, u".xml"); }

// Starts with two notice lines. The saved report's bytes follow, read as UTF-8, and are left out
// when the name is empty or the file cannot be opened.
String CrashReportClipboardText(const String& reportFile) {
  String text =
      u"Merci de ne pas envoyer une capture d'écran mais le rapport ci-dessous.\r\n"
      u"Please don't send a screenshot but the report below.\r\n\r\n";
  QFile f(ToQString(reportFile));
  if (!reportFile.empty() && f.open(QIODevice::ReadOnly)) text += FromQString(QString::fromUtf8(f.readAll()));
  return text;
}

namespace {

// Everything but the unreserved characters of a URI (and keep) as %XX of its
// UTF-8 bytes.
String PercentEncode(StringView text, char keep = 0) {
  static const char* hex = "0123456789ABCDEF";
  String out;
  for (unsigned char c : U8(text)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keep != 0 && c == static_cast<unsigned char>(keep))) {
      out += static_cast<char16_t>(c);
    } else {
      out += u'%';
      out += static_cast<char16_t>(hex[c >> 4]);
      out += static_cast<char16_t>(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

TStringDynArray CrashReportMailArguments(const String& supportAddress, const String& className,
                                         const String& message, const String& reportFile) {
  // Accents are removed from the class name and message only; the accented text of the body and
  // the file name are still percent-encoded as UTF-8.
  const String cls = RemoveAccents(className), msg = RemoveAccents(message);
  const String subject = u"ERR : " + cls;
  const String body = u"**Saisissez ici vos details sur le contexte de l'erreur**\r\n\r\n"
                      u"**Vérifiez que la pièce jointe " + reportFile + u" est bien présente**\r\n\r\n"
                      u"Message de l'erreur : \r\n" + msg;
  // The address keeps its "@" (a delimiter of the address itself); anything
  // that could start a header or another address is encoded.
  const String uri = u"mailto:" + PercentEncode(supportAddress, '@') + u"?subject=" + PercentEncode(subject) +
                     u"&body=" + PercentEncode(body);
  TStringDynArray args{u"--utf8"};
  if (!reportFile.empty()) {
    args.push_back(u"--attach");
    args.push_back(reportFile);
  }
  args.push_back(uri);
  return args;
}

// ------------------------------------------------------------------ the window

namespace {

bool English() { return uimultilang::UserInterfaceLanguage() == 1033; }

// Each visible text is picked at call time, so the window follows the interface language in effect
// when it is built or prepared.
String Text(const char16_t* french, const char16_t* english) { return English() ? english : french; }

// Arial of the given size in points (8: 11 pixels, 9: 12 pixels at 96 pixels per inch).
TFont ArialFont(int32_t size) {
  TFont f;
  f.Name = u"Arial";
  f.Size = size;
  f.Color = clWindowText;
  return f;
}

// The client area is laid out in fixed pixels: the inner width is 618 − 2·10 = 598.
constexpr int32_t kClientWidth = 618, kClientHeight = 418, kBorder = 10;
constexpr int32_t kInnerWidth = kClientWidth - 2 * kBorder;
constexpr int32_t kTopHeight = 33, kBottomHeight = 82, kPanelHeight = 25, kPathHeight = 20;
constexpr int32_t kMiddleTop = kBorder + kTopHeight;
// The middle gives the line of the report's path its height.
constexpr int32_t kMiddleHeight =
    kClientHeight - 2 * kBorder - kTopHeight - kBottomHeight - kPanelHeight - kPathHeight;

}  // namespace

TCrashReportForm::TCrashReportForm(QWidget* parent) : QDialog(parent) {
  // Opening and mail starting go through these replaceable callbacks. The defaults call ShellOpen
  // and ShellExecuteProgram.
  Opener = [](const String& document) { return ShellOpen(document); };
  Spawner = [](const String& program, const TStringDynArray& args) { return ShellExecuteProgram(program, args); };
  // A failure to read the settings must not stop the crash window, so it falls back to an empty
  // address.
  try {
    SupportAddress = ReadSettingsString(u"CrashReport", u"SupportMail", String());
  } catch (...) {
    SupportAddress.clear();
  }
  setWindowTitle(ToQString(Text(u"Rapport d'erreur", u"Error report")));
  setFixedSize(kClientWidth, kClientHeight);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, ToQColor(clBtnFace));
  setPalette(pal);
  setAutoFillBackground(true);

  FLabel2 = new TLabel97(this);
  FLabel2->SetAutoSize(false);
  FLabel2->SetWordWrap(true);
  FLabel2->SetAlignment(taCenter);
  FLabel2->SetFont(ArialFont(8));
  FLabel2->SetUntranslatedText(
      Text(u"Un événement imprévu vient d'avoir lieu, le système d'exploitation et/ou l'application sont "
           u"potentiellement devenus instable, afin de préserver l'intégrité des données déjà enregistrées, "
           u"l'application va être fermée.",
           u"An unexpected event has just occurred; the operating system and/or the application may have become "
           u"unstable. To preserve the integrity of the data already saved, the application is going to close."));
  FLabel2->setGeometry(kBorder, kBorder, kInnerWidth, kTopHeight);

  FMiddle = new QWidget(this);
  FMiddle->setGeometry(kBorder, kMiddleTop, kInnerWidth, kMiddleHeight);
  // The message label starts directly in the middle area. LayoutMessage may later move it into a
  // scroll box and back.
  FLAMessage = new TLabel97(FMiddle);
  FLAMessage->SetAutoSize(false);
  FLAMessage->SetTransparent(false);
  FLAMessage->Color = clHighlight;
  FLAMessage->SetShowAccelChar(false);
  FLAMessage->SetMultiLang(false);
  FLAMessage->SetLayout(tlCenter);
  TFont messageFont = ArialFont(9);
  messageFont.Color = clHighlightText;
  FLAMessage->SetFont(messageFont);
  FLAMessage->setGeometry(0, 0, kInnerWidth, kMiddleHeight);

  // Where the report is: selectable, so that it can be copied into a mail or
  // a file manager.
  FReportPath = new QLineEdit(this);
  FReportPath->setReadOnly(true);
  FReportPath->setFrame(false);
  FReportPath->setAlignment(Qt::AlignCenter);
  FReportPath->setFont(ArialFont(8).ToQFont());
  QPalette pathPalette = FReportPath->palette();
  pathPalette.setColor(QPalette::Base, ToQColor(clBtnFace));
  FReportPath->setPalette(pathPalette);
  FReportPath->setGeometry(kBorder, kMiddleTop + kMiddleHeight + 2, kInnerWidth, kPathHeight - 2);

  FLabel1 = new TLabel97(this);
  FLabel1->SetAutoSize(false);
  FLabel1->SetWordWrap(true);
  FLabel1->SetAlignment(taCenter);
  FLabel1->SetFont(ArialFont(8));
  FLabel1->SetUntranslatedText(Text(
      u"Un rapport contenant des détails sur l'erreur a été généré, vous pouvez le consulter à l'aide des boutons "
      u"ci-dessous ou l'envoyer au support technique Olvarn pour investigations. Dans ce dernier cas, merci de "
      u"préciser au mieux le contexte et les actions qui ont conduit à cette erreur.\r\n\r\n"
      u"Merci de ne pas envoyer une capture d'écran de cet écran mais bien le rapport d'erreur.",
      u"A report with details on the error has been written; you can read it with the buttons below or send it "
      u"to Olvarn technical support for investigation. In that case, please describe as well as you can the "
      u"context and the actions that led to this error.\r\n\r\n"
      u"Please do not send a screenshot of this window but the error report itself."));
  FLabel1->setGeometry(kBorder, kMiddleTop + kMiddleHeight + kPathHeight, kInnerWidth, kBottomHeight);

  FPanel1 = new QWidget(this);
  FPanel1->setGeometry(kBorder, kClientHeight - kBorder - kPanelHeight, kInnerWidth, kPanelHeight);
  auto button = [&](const String& caption, int32_t rightOffset, int32_t width) {
    auto* b = new TBitBtn97(FPanel1);
    b->SetMultiLang(false);
    b->SetCaption(caption);
    b->Font = ArialFont(9);
    // Placed from the panel's right edge, as the buttons are anchored there.
    b->setGeometry(kInnerWidth - rightOffset, 0, width, kPanelHeight);
    return b;
  };
  FBBCopy = button(Text(u"Copier le rapport", u"Copy the report"), 577, 155);
  FBBDetails = button(Text(u"Consulter les détails...", u"View the details..."), 410, 155);
  FBBSend = button(Text(u"Envoyer le rapport...", u"Send the report..."), 243, 155);
  FBBQuit = button(Text(u"Quitter", u"Quit"), 75, 75);
  // Send is the default button, so Enter sends the report.
  FBBSend->setDefault(true);
  FBBSend->setAutoDefault(true);
  connect(FBBDetails, &QPushButton::clicked, this, [this] { DetailsClick(); });
  connect(FBBSend, &QPushButton::clicked, this, [this] { SendClick(); });
  connect(FBBCopy, &QPushButton::clicked, this, [this] { CopyClick(); });
  connect(FBBQuit, &QPushButton::clicked, this, [this] { accept(); });
}

TCrashReportForm::~TCrashReportForm() = default;

// Must run before the window is shown: it sets the message, the path line and the message layout.
// Calling it again replaces all three.
void TCrashReportForm::Prepare(const String& message, const String& className, const String& reportFile) {
  setWindowTitle(ToQString(Text(u"Rapport d'erreur", u"Error report")));
  FMessage = uimultilang::TranslateIfMultiLang(message, true);
  FClassName = className;
  FReportFile = reportFile;
  FReportPath->setText(ToQString(ReportPathText()));
  // Shows the start of a path that is longer than the line.
  FReportPath->setCursorPosition(0);
  LayoutMessage();
}

void TCrashReportForm::Show(const String& message, const String& className, const String& reportFile) {
  Prepare(message, className, reportFile);
  exec();
}

void TCrashReportForm::LayoutMessage() {
  String text = FMessage;
  // The search restarts after the three inserted spaces, so "a\tb\tc" becomes "a   b   c" without
  // rescanning the spaces.
  for (size_t at = text.find(u'\t'); at != String::npos; at = text.find(u'\t', at + 3)) text.replace(at, 1, u"   ");

  QImage probe(1, 1, QImage::Format_RGB32);
  TCanvas measure(&probe);
  measure.Font = FLAMessage->Font;
  TSize size = CalcTextSize(measure, text);
  // A one-line message still gets at least 32 pixels of height.
  size.cy = std::max(size.cy, 32);

  // Text wider than 598 or taller than 238 pixels goes into a scroll box. There it is unwrapped
  // and sized to its full extent, so it scrolls instead of being cut.
  const bool tooBig = size.cx > kInnerWidth || size.cy > kMiddleHeight;
  if (tooBig) {
    // The scroll box is made once and reused while messages stay too big.
    if (!FTextScrollBox) {
      FTextScrollBox = new TScrollBox97(FMiddle);
      FTextScrollBox->setFrameShape(QFrame::NoFrame);
      QPalette pal = FTextScrollBox->palette();
      pal.setColor(QPalette::Window, ToQColor(clHighlight));
      FTextScrollBox->setPalette(pal);
      FTextScrollBox->setGeometry(0, 0, kInnerWidth, kMiddleHeight);
    }
    FLAMessage->setParent(nullptr);
    FLAMessage->SetWordWrap(false);
    FLAMessage->resize(size.cx, size.cy);
    FTextScrollBox->setWidget(FLAMessage);
    FTextScrollBox->setWidgetResizable(false);
    FTextScrollBox->show();
  } else {
    // When a smaller message follows a big one, the label is taken back from the scroll box before
    // the box is deleted, so the label survives the deletion.
    if (FTextScrollBox) {
      FTextScrollBox->takeWidget();
      FLAMessage->setParent(FMiddle);
      FLAMessage->setGeometry(0, 0, kInnerWidth, kMiddleHeight);
      FLAMessage->show();
      delete FTextScrollBox;
      FTextScrollBox = nullptr;
    }
  }
  // Text narrower than the label is centred; otherwise it starts at the left. Likewise, text
  // shorter than the label is centred vertically, and otherwise starts at the top.
  FLAMessage->SetAlignment(size.cx < FLAMessage->width() ? taCenter : taLeftJustify);
  FLAMessage->SetLayout(size.cy < FLAMessage->height() ? tlCenter : tlTop);
  FLAMessage->SetUntranslatedText(text);
}

String TCrashReportForm::ReportPathText() const {
  if (FReportFile.empty())
    return Text(u"Le rapport n'a pas pu être enregistré.", u"The report could not be saved.");
  return Text(u"Rapport enregistré sous : ", u"Report saved as: ") + FReportFile;
}

void TCrashReportForm::DetailsClick() {
  if (FReportFile.empty()) {
    ErrorDlg(Text(u"Le rapport n'a pas pu être ouvert : il n'a pas été enregistré.",
                  u"The report could not be opened: it was not saved."));
    return;
  }
  // Returns with no message only when an opener is set and reports success; otherwise the error
  // gives the path so the user can open it.
  if (Opener && Opener(FReportFile)) return;
  ErrorDlg(Text(u"Le rapport n'a pas pu être ouvert (xdg-open).\r\nOuvrez-le vous-même : ",
                u"The report could not be opened (xdg-open).\r\nOpen it yourself: ") +
           FReportFile);
}

void TCrashReportForm::SendClick() {
  const TStringDynArray args = CrashReportMailArguments(SupportAddress, FClassName, FMessage, FReportFile);
  // The window goes only once the mail program has the report.
  if (Spawner && Spawner(u"xdg-email", args)) {
    accept();
    return;
  }
  const String where = FReportFile.empty() ? Text(u"(non enregistré)", u"(not saved)") : FReportFile;
  const String to = SupportAddress.empty() ? Text(u"au support technique Olvarn", u"to Olvarn technical support")
                                           : Text(u"à ", u"to ") + SupportAddress;
  ErrorDlg(Text(u"Le rapport n'a pas été envoyé : le programme de messagerie n'a pas pu le prendre (xdg-email).\r\n"
                u"Envoyez-le vous-même ",
                u"The report was not sent: the mail program could not take it (xdg-email).\r\nSend it yourself ") +
           to + u" : " + where);
}

void TCrashReportForm::CopyClick() { SafeClipboard::SetAsText(CrashReportClipboardText(FReportFile)); }

// ------------------------------------------------------------------ the handler

namespace {

// Writes straight to the stderr descriptor, one UTF-8 line. It handles partial writes and retries
// after EINTR, and stops on any other error or a zero-byte write.
void WriteStderr(const String& text) {
  const RawByteString line = U8(text) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t k = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    done += static_cast<size_t>(k);
  }
}

bool CanShowWindows() {
  // Windows are shown only when the application is a QApplication, the caller is on its thread,
  // and dialogs are not silenced.
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  return app && QThread::currentThread() == app->thread() && !SilentDialogs();
}

}  // namespace

void WriteOlderBuildsCrashReport(const Exception& e, bool endProcess) {
  String fileName, failure;
  try {
    fileName = SaveCrashReportXML(GetCrashReportXML(e));
  } catch (...) {
    // The exception is logged, then rethrown inside this handler only to turn it into a text for
    // the summary.
    LogException(std::current_exception(), u"WriteCrashReport");
    try {
      throw;
    } catch (const Exception& x) {
      failure = x.Message();
    } catch (const std::exception& x) {
      failure = Utf8ToUtf16(x.what());
    } catch (...) {
      failure = u"unknown error";
    }
    // When the process is not to end, the save failure goes back to the caller and nothing is
    // shown.
    if (!endProcess) throw;
  }
  const String summary = e.ClassName() + u": " + e.Message() + u"\r\n" +
                         (fileName.empty() ? u"The crash report could not be saved: " + failure
                                           : u"The crash report is saved as " + fileName);
  // If the form itself throws, the failure is logged and the summary still reaches stderr.
  if (CanShowWindows()) {
    try {
      TCrashReportForm form;
      form.Show(e.Message(), e.ClassName(), fileName);
    } catch (...) {
      LogException(std::current_exception(), u"TCrashReportForm");
      WriteStderr(summary);
    }
  } else {
    WriteStderr(summary);
  }
  // A crash is not a success: the process ends with a failure code, at once,
  // without running finalization (the program's state is not to be trusted).
  if (endProcess) ::_exit(kCrashExitCode);
}

void InstallOlderBuildsCrashHandling() {
  // Changes only the WriteCrashReport hook and keeps every other hook already set.
  TDialogHooks hooks = DialogHooks();
  hooks.WriteCrashReport = WriteOlderBuildsCrashReport;
  SetDialogHooks(std::move(hooks));
}

}  // namespace olvarn
