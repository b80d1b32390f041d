// The library's own message box: an icon, a text that scrolls when it does
// not fit, and a row of buttons whose captions are the answers. The layout is
// computed when the window is first shown, for the monitor it is on, by
// LayoutMessageDlg (a pure function, so it can be checked without a window).
#pragma once

#include <QDialog>
#include <functional>
#include <vector>

#include "core/types.h"
#include "ui/graphics.h"

namespace olvarn {

class TBitBtn97;
class TLabel97;
class TScrollBox97;

// ------------------------------------------------------------------ layout

struct TMessageDlgMetrics {
  int32_t PixelsPerInch = DesignPixelsPerInch;
  int32_t ScreenWidth = 1920;
  int32_t ScreenHeight = 1080;
  int32_t VScrollBarWidth = 17;
  int32_t HScrollBarHeight = 17;
  // Width of each caption on the dialog canvas.
  std::vector<int32_t> CaptionWidths;
  // The text measured without word wrapping (line breaks only).
  TSize TextSize;
  // The text measured with word wrapping in the given width.
  std::function<TSize(int32_t width)> MeasureWrapped;
};

struct TMessageDlgLayout {
  int32_t Margin = 0;      // FMargin
  int32_t IconSize = 0;
  int32_t ClientWidth = 0, ClientHeight = 0;
  bool Clipped = false;    // text wider than 32000 pixels
  bool UseScrollBox = false;
  TRect ScrollBox;         // in client coordinates, when UseScrollBox
  TRect Label;             // in the scroll box or in the client area
  bool LabelWordWrap = false;
  bool LabelCentredVertically = false;
  int32_t ButtonAreaHeight = 0;  // FButtonAreaHeight
  std::vector<TRect> Buttons;
  int32_t TextWidth = 0, TextHeight = 0;  // T and H after measuring
};

TMessageDlgLayout LayoutMessageDlg(const TMessageDlgMetrics& m);

// ------------------------------------------------------------------ captions

// Entry 1..7 of the caption table ("Oui", "Non", "Abandon", "Tous",
// "Recommencer", "Erreur", "Problème", or their English form). The language
// row is chosen at the first call: English when the user-interface language
// is 1033.
const String& DlgCaption(int32_t entry);
// Chooses the row again (tests).
void ResetDlgCaptionLanguage();

// ------------------------------------------------------------------ dialog

class TStdMessageDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TStdMessageDlg(QWidget* parent = nullptr);
  ~TStdMessageDlg() override;

  // Shows the dialog modally; the caption of the button pressed, or empty
  // when it was closed otherwise.
  // `defaultButton`: the button that Return answers and that has the focus.
  static String ExecuteDlg(const String& captionText, const String& messageText,
                           const std::vector<String>& buttons, const String& iconName, size_t defaultButton = 0);

  String MessageText;
  String MessageTextTranslated;
  String IconName;
  bool FMultiLang = true;
  size_t DefaultButton = 0;

  void SetupDlg(const std::vector<String>& buttons);
  // Builds the labels and buttons for the monitor the dialog is on (done on
  // the first show).
  void DoSetupDlg(const std::vector<String>& buttons);
  String Execute();
  const std::vector<TBitBtn97*>& Buttons() const { return FButtonControls; }
  TLabel97* TextLabel() const { return FTextLabel; }
  TScrollBox97* TextScrollBox() const { return FTextScrollBox; }
  const TMessageDlgLayout& Layout() const { return FLayout; }
  // The answer so far (the caption of the pressed button).
  const String& Answer() const { return FAnswer; }
  // Pixels per inch for the layout: the monitor's unless set.
  void SetPixelsPerInch(int32_t ppi) { FPPIOverride = ppi; }
  int32_t CurrentPPI() const;
  TFont DialogFont() const;

 protected:
  void showEvent(QShowEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void ButtonClick(TBitBtn97* sender);
  bool HandleKey(QKeyEvent* e);

  std::vector<String> FButtons;
  std::vector<TBitBtn97*> FButtonControls;
  TLabel97* FTextLabel = nullptr;
  TScrollBox97* FTextScrollBox = nullptr;
  TMessageDlgLayout FLayout;
  String FAnswer;
  bool FSetupDone = false;
  int32_t FPPIOverride = 0;
};

// The error, question and information boxes of the library.
void StdErrorDlg(const String& messageText);
bool StdQuestionDlg(const String& messageText, bool defaultAnswer, int32_t kind);
void StdInformationDlg(const String& messageText);
// Makes them the display of ErrorDlg / QuestionDlg / InformationDlg (core),
// keeping the other hooks as they are.
void RegisterStdDialogs();

}  // namespace olvarn
