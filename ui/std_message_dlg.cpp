/*
 * Implements the library's message box in three parts. LayoutMessageDlg turns measured sizes into
 * window, label, scroll box and button rectangles without touching any widget. A caption table
 * picks its French or English row once, under a mutex. TStdMessageDlg stores its text and buttons
 * in SetupDlg and builds the widgets from the layout on its first showEvent. It paints the icon
 * and the button band itself, and Execute returns the caption of the pressed button. The Std*Dlg
 * functions wrap the dialog and log the text instead when they are not on the GUI thread;
 * RegisterStdDialogs installs them as hooks.
 */
#include "ui/std_message_dlg.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QThread>
#include <algorithm>
#include <mutex>

#include "core/app_services.h"
#include "core/error_log.h"
#include "ui/bit_btn97.h"
#include "ui/safe_clipboard.h"
#include "ui/color.h"
#include "ui/hint_window97.h"
#include "ui/label97.h"
#include "ui/multi_lang_hook.h"
#include "ui/standard_icons.h"

namespace olvarn {

// ------------------------------------------------------------------ layout

TMessageDlgLayout LayoutMessageDlg(const TMessageDlgMetrics& m) {
  const int32_t ppi = m.PixelsPerInch;
  const auto n = static_cast<int32_t>(m.CaptionWidths.size());
  TMessageDlgLayout l;

  // Button width starts at 96 scaled pixels and grows to the widest caption plus 2.
  int32_t bw = ScaleByPPI(96, ppi);
  for (int32_t w : m.CaptionWidths) bw = std::max(bw, w + 2);
  const int32_t mg = ScaleByPPI(12, ppi);
  const int32_t i = ScaleByPPI(32, ppi);
  l.Margin = mg;
  l.IconSize = i;

  int32_t T = m.TextSize.cx, H = m.TextSize.cy;
  // Widths past 32000 are capped and flagged. The label then draws with an ellipsis, and the
  // wrapped measurement below no longer changes T.
  if (T > 32000) {
    T = 32000;
    l.Clipped = true;
  }
  H = std::max(H, i);

  // Width is the larger of the button row and the text; margins and the icon are added, at least
  // 100 per button is kept, and the result is capped at 90/128 of the screen. Example at 96 ppi,
  // with two 96-pixel buttons and 400-pixel text on a 1920 screen: W = max(208, 100, 400) = 400,
  // W2 = max(36 + 400 + 32, 200) = 468, CW = min(468, 1350) = 468.
  int32_t W = std::max(n * bw + 16, 100);
  W = std::max(W, T);
  const int32_t W2 = std::max(3 * mg + W + i, n * 100);
  int32_t CW = std::min(W2, m.ScreenWidth * 90 / 128);

  // When the unwrapped text is too wide, it is measured again, wrapped. The width used is what
  // remains after margins, icon, a vertical scroll bar and 8 pixels, and this measurement gives
  // the new height H.
  if (CW < 3 * mg + T + i && m.MeasureWrapped) {
    const TSize wrapped = m.MeasureWrapped(CW - 3 * mg - i - m.VScrollBarWidth - 8);
    H = wrapped.cy;
    if (!l.Clipped) T = wrapped.cx;
    H = std::max(H, i);
  }

  // Height is five margins plus the text or the icon, whichever is taller, capped at the screen
  // height minus 128. Both sizes then gain 2 pixels.
  int32_t CH = std::min(5 * mg + std::max(H, i), m.ScreenHeight - 128);
  CW += 2;
  CH += 2;

  // If the text still does not fit after wrapping, it goes into a scroll box over the text column.
  // The window grows by a horizontal scroll bar plus 8.
  if (3 * mg + T + i > CW || 5 * mg + H > CH) {
    CH += m.HScrollBarHeight + 8;
    l.UseScrollBox = true;
    l.ScrollBox = Bounds(2 * mg + i - 2, mg, CW - 3 * mg - i + 2, CH - 5 * mg);
  }
  l.ClientWidth = CW;
  l.ClientHeight = CH;

  if (l.UseScrollBox) {
    // In the scroll box the label takes the measured T × H and does not wrap again. Otherwise it
    // fills the text column and wraps itself.
    l.Label = Bounds(2, 0, T, H);
    l.LabelWordWrap = false;
  } else {
    l.Label = Bounds(2 * mg + i, mg, CW - 3 * mg - i, CH - 5 * mg);
    l.LabelWordWrap = true;
  }
  // Text shorter than 48 scaled pixels is centred vertically in its rectangle.
  l.LabelCentredVertically = H < ScaleByPPI(48, ppi);
  l.TextWidth = T;
  l.TextHeight = H;

  if (n > 0) {
    // Buttons shrink so the row fits CW minus the icon. The gap is the leftover split into n + 1
    // parts, at most the icon size. Example with CW 470, i 32, n 2 and bw 96: g = min(246 / 3, 32)
    // = 32 and left = 470 - 256 + 16 = 230, so the buttons start at x = 230 and 358.
    bw = std::min(bw, (CW - i) / n);
    const int32_t g = std::min(((CW - i) - n * bw) / (n + 1), i);
    int32_t left = CW - n * (bw + g) + g / 2;
    // The band starts three margins above the bottom. Buttons are two margins tall and sit half a
    // margin plus one pixel below the band's top.
    l.ButtonAreaHeight = CH - 3 * mg;
    const int32_t top = l.ButtonAreaHeight + mg / 2 + 1;
    for (int32_t k = 0; k < n; ++k, left += bw + g) l.Buttons.push_back(Bounds(left, top, bw, 2 * mg));
  } else {
    l.ButtonAreaHeight = CH - 3 * mg;
  }
  return l;
}

// ------------------------------------------------------------------ captions

namespace {

const String kCaptions[2][7] = {
    {u"Oui", u"Non", u"Abandon", u"Tous", u"Recommencer", u"Erreur", u"Probl\u00E8me"},
    {u"Yes", u"No", u"Cancel", u"All", u"Retry", u"Error", u"Problem"},
};

std::mutex gRowLock;
int gRow = -1;

int CaptionRow() {
  std::lock_guard<std::mutex> g(gRowLock);
  // The row is chosen once and cached until ResetDlgCaptionLanguage sets it back to -1. Only the
  // value 1033 selects the English row.
  if (gRow < 0) gRow = uimultilang::UserInterfaceLanguage() == 1033 ? 1 : 0;
  return gRow;
}

}  // namespace

const String& DlgCaption(int32_t entry) {
  static const String empty;
  // Entries outside 1 to 7 get an empty string, which is static so the returned reference stays
  // valid.
  if (entry < 1 || entry > 7) return empty;
  return kCaptions[CaptionRow()][entry - 1];
}

void ResetDlgCaptionLanguage() {
  std::lock_guard<std::mutex> g(gRowLock);
  gRow = -1;
}

// ------------------------------------------------------------------ dialog

TStdMessageDlg::TStdMessageDlg(QWidget* parent) : QDialog(parent) {}

TStdMessageDlg::~TStdMessageDlg() = default;

int32_t TStdMessageDlg::CurrentPPI() const { return FPPIOverride > 0 ? FPPIOverride : WidgetPixelsPerInch(this); }

TFont TStdMessageDlg::DialogFont() const {
  // The face the dialogs were laid out for is not installed on Linux; DejaVu Sans at the same size.
  TFont f;
  f.Name = u"DejaVu Sans";
  f.Size = 9;
  f.PixelsPerInch = CurrentPPI();
  f.Color = clWindowText;
  return f;
}

void TStdMessageDlg::SetupDlg(const std::vector<String>& buttons) {
  FButtons = buttons;
  // Only stores the buttons and flags. Clearing FSetupDone defers building the widgets to the next
  // showEvent, when the screen is known.
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setModal(true);
  FSetupDone = false;
}

void TStdMessageDlg::showEvent(QShowEvent* e) {
  // Built only on the first show, because the layout depends on the dialog's screen and its pixels
  // per inch.
  if (!FSetupDone) {
    FSetupDone = true;
    DoSetupDlg(FButtons);
    // Centred on the screen.
    if (const QScreen* s = screen()) {
      const QRect g = s->availableGeometry();
      // Centred on the available area, using the size that DoSetupDlg has just fixed.
      move(g.center() - QPoint(width() / 2, height() / 2));
    }
  }
  QDialog::showEvent(e);
}

void TStdMessageDlg::DoSetupDlg(const std::vector<String>& buttons) {
  if (IconName.empty()) IconName = u"png_information_blue_32";
  const int32_t ppi = CurrentPPI();
  const TFont font = DialogFont();

  // Translated here, so the text that is measured is the same text Ctrl+C copies.
  if (!MessageText.empty()) MessageTextTranslated = uimultilang::TranslateIfMultiLang(MessageText, FMultiLang);

  // A 1×1 image gives a canvas with the dialog font for measuring text without showing anything.
  QImage probe(1, 1, QImage::Format_ARGB32);
  TCanvas canvas(&probe);
  canvas.Font = font;

  TMessageDlgMetrics metrics;
  metrics.PixelsPerInch = ppi;
  if (const QScreen* s = screen()) {
    metrics.ScreenWidth = s->geometry().width();
    metrics.ScreenHeight = s->geometry().height();
  }
  // The style's scroll bar extent is used for both directions.
  metrics.VScrollBarWidth = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  metrics.HScrollBarHeight = metrics.VScrollBarWidth;
  for (const String& b : buttons)
    metrics.CaptionWidths.push_back(canvas.TextWidth(uimultilang::TranslateIfMultiLang(b, FMultiLang)));
  {
    TRect r{0, 0, 0, 0};
    canvas.DrawText(MessageTextTranslated, r, DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS);
    metrics.TextSize = {r.Width(), r.Height()};
  }
  // The lambda holds the canvas by reference. LayoutMessageDlg calls it before returning, while
  // the canvas still exists.
  metrics.MeasureWrapped = [&](int32_t width) {
    TRect r{0, 0, std::max(width, 1), 0};
    canvas.DrawText(MessageTextTranslated, r, DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS | DT_WORDBREAK);
    return TSize{r.Width(), r.Height()};
  };
  FLayout = LayoutMessageDlg(metrics);
  setFixedSize(FLayout.ClientWidth, FLayout.ClientHeight);

  QWidget* labelParent = this;
  if (FLayout.UseScrollBox) {
    // The label sits on an inner widget sized to the label's right and bottom edges, so the box
    // scrolls exactly over the text.
    FTextScrollBox = new TScrollBox97(this);
    FTextScrollBox->setFrameShape(QFrame::NoFrame);
    QPalette pal = FTextScrollBox->palette();
    pal.setColor(QPalette::Window, ToQColor(clWindow));
    FTextScrollBox->setPalette(pal);
    FTextScrollBox->setGeometry(FLayout.ScrollBox.ToQRect());
    auto* inner = new QWidget();
    inner->resize(FLayout.Label.Right, FLayout.Label.Bottom);
    FTextScrollBox->setWidget(inner);
    FTextScrollBox->show();
    labelParent = inner;
  }
  FTextLabel = new TLabel97(labelParent);
  FTextLabel->SetMultiLang(true);
  FTextLabel->SetShowAccelChar(false);
  FTextLabel->SetEllipsis(FLayout.Clipped);
  FTextLabel->SetAutoSize(false);
  FTextLabel->SetFont(font);
  FTextLabel->SetPixelsPerInch(ppi);
  FTextLabel->SetWordWrap(FLayout.LabelWordWrap);
  FTextLabel->SetLayout(FLayout.LabelCentredVertically ? tlCenter : tlTop);
  FTextLabel->setGeometry(FLayout.Label.ToQRect());
  // Only when MessageText is empty does the label show MessageTextTranslated as given, without
  // translating it.
  if (!MessageText.empty())
    FTextLabel->SetCaption(MessageText);
  else
    FTextLabel->SetUntranslatedText(MessageTextTranslated);
  // Made while the dialog is being shown: they must be shown themselves.
  FTextLabel->show();

  // Stops at the shorter of the two lists; the layout normally gives one rectangle per caption.
  for (size_t k = 0; k < buttons.size() && k < FLayout.Buttons.size(); ++k) {
    auto* b = new TBitBtn97(this);
    b->SetMultiLang(true);
    b->Font = font;
    b->SetPixelsPerInch(ppi);
    b->SetCaption(buttons[k]);
    b->setGeometry(FLayout.Buttons[k].ToQRect());
    b->setAutoDefault(true);
    // The filter lets HandleKey see Ctrl+C and Escape before the focused button does.
    b->installEventFilter(this);
    // Capturing b lets a single slot report which button was pressed.
    connect(b, &QPushButton::clicked, this, [this, b] { ButtonClick(b); });
    b->show();
    FButtonControls.push_back(b);
  }
  if (!FButtonControls.empty()) {
    // An out-of-range DefaultButton falls back to the first button.
    TBitBtn97* def = FButtonControls[DefaultButton < FButtonControls.size() ? DefaultButton : 0];
    def->setDefault(true);
    def->setFocus();
  }
}

void TStdMessageDlg::ButtonClick(TBitBtn97* sender) {
  FAnswer = sender->Caption();
  done(QDialog::Accepted);
}

String TStdMessageDlg::Execute() {
  // Cleared first, so closing by the title bar or by Escape gives an empty answer.
  FAnswer.clear();
  exec();
  return FAnswer;
}

bool TStdMessageDlg::HandleKey(QKeyEvent* e) {
  // The keypad flag is masked out, so Insert on the numeric keypad counts too.
  const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
  if ((e->key() == Qt::Key_C || e->key() == Qt::Key_Insert) && mods == Qt::ControlModifier) {
    SafeClipboard::SetAsText(MessageTextTranslated);
    return true;
  }
  if (e->key() == Qt::Key_Escape && mods == Qt::NoModifier) {
    FAnswer.clear();
    done(QDialog::Rejected);
    return true;
  }
  return false;
}

void TStdMessageDlg::keyPressEvent(QKeyEvent* e) {
  if (!HandleKey(e)) QDialog::keyPressEvent(e);
}

// Keys reach the dialog before the focused button (keyboard preview).
bool TStdMessageDlg::eventFilter(QObject* watched, QEvent* e) {
  // Keys that HandleKey consumes never reach the button; all other events go on as usual.
  if (e->type() == QEvent::KeyPress && HandleKey(static_cast<QKeyEvent*>(e))) return true;
  return QDialog::eventFilter(watched, e);
}

void TStdMessageDlg::paintEvent(QPaintEvent*) {
  // Painted into an image of at least 1×1 first, so a dialog that is not yet sized still gives a
  // valid image.
  QImage img(std::max(width(), 1), std::max(height(), 1), QImage::Format_RGB32);
  TCanvas c(&img);
  c.Brush.Color = clWindow;
  c.FillRect({0, 0, img.width(), img.height()});
  const int32_t ppi = CurrentPPI();
  const int32_t m = FLayout.Margin;
  // Fetched at 96 ppi and scaled here with the same integer formula that GetStandardIcon uses.
  if (IBitmapPtr icon = GetStandardIcon(IconName, DesignPixelsPerInch)) {
    if (ppi != DesignPixelsPerInch) {
      icon = icon->Clone();
      icon->Resize(icon->Width() * ppi / DesignPixelsPerInch, icon->Height() * ppi / DesignPixelsPerInch);
    }
    icon->BlendTo(c, m, m);
  }
  // A blend of the window and button-face colours at 0.66 fills the band. The second rectangle
  // draws a 1-pixel line two pixels above it.
  const TColor band = BlendColors(clWindow, clBtnFace, 0.66);
  c.Brush.Color = band;
  c.FillRect({0, FLayout.ButtonAreaHeight, img.width(), img.height()});
  c.FillRect({0, FLayout.ButtonAreaHeight - 2, img.width(), FLayout.ButtonAreaHeight - 1});
  QPainter p(this);
  p.drawImage(0, 0, img);
}

String TStdMessageDlg::ExecuteDlg(const String& captionText, const String& messageText,
                                  const std::vector<String>& buttons, const String& iconName, size_t defaultButton) {
  // A dialog on the stack for each call. SetupDlg only prepares it; the widgets are built when
  // exec shows it.
  TStdMessageDlg dlg;
  dlg.IconName = iconName;
  dlg.DefaultButton = defaultButton;
  dlg.setWindowTitle(ToQString(uimultilang::TranslateIfMultiLang(captionText, dlg.FMultiLang)));
  dlg.MessageText = messageText;
  dlg.SetupDlg(buttons);
  return dlg.Execute();
}

// ------------------------------------------------------------------ boxes

namespace {

// Windows exist only on the thread of the QApplication. Anywhere else a box
// cannot be shown; the text is logged as in the silent mode instead of
// taking the process down.
bool CanShowDialogs() {
  // A plain QCoreApplication fails the cast, so programs without widgets also take the logging
  // path.
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  return app && QThread::currentThread() == app->thread();
}

}  // namespace

void StdErrorDlg(const String& messageText) {
  if (!CanShowDialogs()) {
    LogMsg(u"ERRMSG: " + messageText);
    return;
  }
  // Caption entry 6 (Erreur or Error) titles the box.
  TStdMessageDlg::ExecuteDlg(DlgCaption(6), messageText, {u"Ok"}, u"png_error_red_32");
}

bool StdQuestionDlg(const String& messageText, bool defaultAnswer, int32_t kind) {
  if (!CanShowDialogs()) {
    LogMsg(u"QUEMSG: " + messageText);
    return defaultAnswer;
  }
  // The default-no flag is removed so the rest picks the icon; any other value gets the green
  // question icon.
  const int32_t icons = kind & ~qkDefaultNo;
  const String icon = icons == qkSaveQuestion   ? u"png_SaveQuestion"
                      : icons == qkExitQuestion ? u"png_ExitQuestion"
                                                : u"png_question_green_32";
  const String yes = DlgCaption(1);
  // True only when the pressed caption equals the Yes caption. No, Escape or the close button give
  // false.
  return TStdMessageDlg::ExecuteDlg(u"Confirmation", messageText, {yes, DlgCaption(2)}, icon,
                                    (kind & qkDefaultNo) != 0 ? 1 : 0) == yes;
}

void StdInformationDlg(const String& messageText) {
  if (!CanShowDialogs()) {
    LogMsg(u"INFMSG: " + messageText);
    return;
  }
  // An empty icon name becomes the blue information icon in DoSetupDlg.
  TStdMessageDlg::ExecuteDlg(u"Information", messageText, {u"Ok"}, String());
}

void RegisterStdDialogs() {
  // Starts from the current hooks, so only the three display functions are replaced.
  TDialogHooks hooks = DialogHooks();
  hooks.ErrorDlg = StdErrorDlg;
  hooks.QuestionDlg = StdQuestionDlg;
  hooks.InformationDlg = StdInformationDlg;
  SetDialogHooks(std::move(hooks));
}

}  // namespace olvarn
