/*
 * Exercises the button, label and hint-window controls in a Qt application with a translator that
 * wraps every looked-up text as T[...], so translation is visible in the results. The cases cover
 * glyphs taken and scaled from standard icons, painted pixel positions and colours, caption
 * translation and shortcut splitting, label sizing, the live control registry, link opening and
 * its failure message, and popup-menu notices to the active window. Global settings changed by a
 * case are put back before its expectations run.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QMenu>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/app_services.h"
#include "core/code_page.h"
#include "core/multi_lang.h"
#include "ui/bit_btn97.h"
#include "ui/bitmap_scanline.h"
#include "ui/color.h"
#include "ui/hint_window97.h"
#include "ui/label97.h"
#include "ui/test_support/qt_app.h"
#include "ui/standard_icons.h"

namespace olvarn {
namespace {

namespace fs = std::filesystem;
using uimultilang::SetTranslator;
using uimultilang::TDictionaryType;

class ControlSet : public ::testing::Test {
 protected:
  // Each case starts from the same state: a Qt application, the icon archive reset with nullptr,
  // and the marking translator.
  void SetUp() override {
    EnsureQtApp();
    SetStandardIconArchive(nullptr);
    SetTranslator([](StringView t, TDictionaryType) { return u"T[" + String(t) + u"]"; });
  }
  void TearDown() override { SetTranslator(nullptr); }
};

// Inclusive range check that accepts its bounds in either order, because per channel the shadow
// colour may lie above or below the face colour.
bool Between(uint32_t v, uint32_t a, uint32_t b) { return v >= std::min(a, b) && v <= std::max(a, b); }

TEST_F(ControlSet, ButtonTakesTheFirstImageOfAStandardStrip) {
  TBitBtn97 btn;
  btn.SetPixelsPerInch(96);
  // The strip is 64 pixels wide, two 32-pixel images side by side; the prepared glyph must equal
  // the left one pixel for pixel.
  btn.SetGlyphStandard(u"png_start_strip_32");
  IBitmapPtr strip = GetStandardIcon(u"png_start_strip_32");
  ASSERT_TRUE(strip);
  ASSERT_EQ(strip->Width(), 64);
  std::unique_ptr<TBitmap> glyph = btn.PreparedGlyph();
  ASSERT_TRUE(glyph);
  EXPECT_EQ(glyph->Width(), 32);
  EXPECT_EQ(glyph->Height(), 32);
  EXPECT_EQ(glyph->Image(), strip->Bitmap().Image().copy(0, 0, 32, 32));

  // Disabled: every colour lies between the shadow and face colours, alpha kept.
  btn.setEnabled(false);
  // Greying keeps each pixel's alpha and puts every colour channel between the shadow and face
  // colours. sawOpaque makes sure the check did not pass on a fully transparent image.
  glyph = btn.PreparedGlyph();
  const TPixelARGB dark = ColorToPixel(clBtnShadow), light = ColorToPixel(clBtnFace);
  bool sawOpaque = false;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const uint32_t p = glyph->Image().pixel(x, y);
      EXPECT_EQ(p >> 24, strip->Bitmap().Image().pixel(x, y) >> 24);
      for (int shift : {0, 8, 16})
        ASSERT_TRUE(Between((p >> shift) & 0xFF, (dark >> shift) & 0xFF, (light >> shift) & 0xFF)) << x << "," << y;
      sawOpaque |= (p >> 24) == 255;
    }
  EXPECT_TRUE(sawOpaque);
}

TEST_F(ControlSet, ButtonGlyphScalesWithPixelsPerInch) {
  TBitBtn97 btn;
  btn.SetGlyphStandard(u"png_ok_16");
  // At 144 ppi a 16-pixel icon scales by 144 / 96 = 1.5, giving 24 pixels.
  btn.SetPixelsPerInch(144);
  auto glyph = btn.PreparedGlyph();
  ASSERT_TRUE(glyph);
  EXPECT_EQ(glyph->Width(), 24);
  EXPECT_EQ(glyph->Height(), 24);
  // An own glyph replaces the standard name only when set; a name empties the glyph.
  TBitmap own(pf32bit);
  own.SetSize(10, 10);
  // A standard name set after an own glyph clears the own one, so the glyph again comes from
  // png_ok_16 at the 144-ppi size.
  btn.SetGlyph(own);
  btn.SetGlyphStandard(u"png_ok_16");
  EXPECT_TRUE(btn.Glyph().Empty());
  EXPECT_EQ(btn.PreparedGlyph()->Width(), 24);
}

TEST_F(ControlSet, ButtonPaintsTheGlyphCentredOnePixelLow) {
  TBitBtn97 btn;
  btn.SetPixelsPerInch(96);
  btn.resize(100, 40);
  btn.SetShowCaption(false);
  btn.SetGlyphStandard(u"png_ok_16");
  const QImage img = btn.PaintToImage();
  auto glyph = btn.PreparedGlyph();
  // Content 2..98 x 2..38: glyph at (2 + (96 - 16) / 2, 2 + (36 - 16) / 2) = (42, 12), drawn at y 13.
  int checked = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const QRgb g = glyph->Image().pixel(x, y);
      // Only fully opaque glyph pixels are compared, since partly transparent ones mix with the
      // face behind them; more than ten must match.
      if (qAlpha(g) != 255) continue;
      EXPECT_EQ(img.pixel(42 + x, 13 + y) & 0xFFFFFF, g & 0xFFFFFF) << x << "," << y;
      ++checked;
    }
  EXPECT_GT(checked, 10);
}

TEST_F(ControlSet, ButtonCaptionIsTranslatedUnlessToldOtherwise) {
  TBitBtn97 btn;
  btn.SetCaption(u"Fermer");
  // Translation is on by default, so the translator's T[...] wrapping appears; SetMultiLang(false)
  // shows the caption exactly as set.
  EXPECT_EQ(btn.DisplayCaption(), u"T[Fermer]");
  btn.SetMultiLang(false);
  EXPECT_EQ(btn.DisplayCaption(), u"Fermer");
  // Classic frames paint too, and the caption shows in the button text colour.
  SetUseVisualStyles(false);
  btn.resize(80, 24);
  const QImage img = btn.PaintToImage();
  // Restored straight after painting, so a failing expectation below cannot leave classic frames
  // on for later cases.
  SetUseVisualStyles(true);
  EXPECT_EQ(img.pixel(0, 0) & 0xFFFFFF, static_cast<QRgb>(ColorToPixel(cl3DLight) & 0xFFFFFF));
  EXPECT_EQ(img.pixel(79, 23) & 0xFFFFFF, static_cast<QRgb>(ColorToPixel(clBtnHighlight) & 0xFFFFFF));
}

TEST_F(ControlSet, HintKeepsTheShortcutApart) {
  // A trailing parenthesised part stays out of translation and is set off by one space, even when
  // the source had none (Fin(x)). A hint that is only the parentheses is translated whole.
  struct Case {
    const char16_t* hint;
    const char16_t* shown;
  } const cases[] = {
      {u"Enregistrer (Ctrl+S)", u"T[Enregistrer] (Ctrl+S)"},
      {u"(Ctrl+S)", u"T[(Ctrl+S)]"},
      {u"Ouvrir", u"T[Ouvrir]"},
      {u"Fin(x)", u"T[Fin] (x)"},
      {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(THintWindow97::HintText(c.hint), c.shown) << U8(c.hint);
  THintWindow97 hint;
  // The hint rectangle is the text's size in the hint font plus 6 pixels across and 2 down,
  // measured on a 1 × 1 probe canvas.
  const TRect r = hint.CalcHintRect(1000, u"abc");
  QImage probe(1, 1, QImage::Format_ARGB32);
  TCanvas c(&probe);
  c.Font = hint.Font;
  EXPECT_EQ(r.Width(), c.TextWidth(u"abc") + 6);
  EXPECT_EQ(r.Height(), c.TextHeight(u"abc") + 2);
}

TEST_F(ControlSet, LabelMeasuresALoneAmpersandAsABlank) {
  TLabel97 label;
  label.SetPixelsPerInch(96);
  label.SetMultiLang(false);
  label.SetCaption(u"&");
  QImage probe(1, 1, QImage::Format_ARGB32);
  TCanvas c(&probe);
  c.Font = label.Font;
  // While accelerator characters are shown, a lone & is measured as one blank; with them off, it
  // is measured as itself.
  EXPECT_EQ(label.MeasureText(0).cx, c.TextWidth(u" "));
  EXPECT_GT(label.MeasureText(0).cx, 0);
  label.SetShowAccelChar(false);
  EXPECT_EQ(label.MeasureText(0).cx, c.TextWidth(u"&"));
}

TEST_F(ControlSet, LabelAutoSizeWithBorderAndPill) {
  TLabel97 label;
  label.SetPixelsPerInch(96);
  label.SetMultiLang(false);
  label.SetCaption(u"Base principale");
  const TSize text = label.MeasureText(0);
  EXPECT_EQ(label.width(), text.cx);
  EXPECT_EQ(label.height(), text.cy);
  // A sunken border adds 6 to the width and 4 to the height of the autosized label.
  label.SetBorderStyle(lbsSunken);
  EXPECT_EQ(label.width(), text.cx + 6);
  EXPECT_EQ(label.height(), text.cy + 4);
  label.SetBorderStyle(lbsNone);
  TFont bold = label.Font;
  bold.Style = fsBold;
  label.SetFont(bold);
  const TSize boldText = label.MeasureText(0);
  // The pill adds 3 to the height and half of that new height to the width. For example, a text 16
  // high gives 19 and 9 more pixels across.
  label.SetRounded(true);
  EXPECT_EQ(label.height(), boldText.cy + 3);
  EXPECT_EQ(label.width(), boldText.cx + (boldText.cy + 3) / 2);
  // Right-aligned: grows to the left, the right edge stays.
  label.SetRounded(false);
  label.setGeometry(100, 10, label.width(), label.height());
  const int right = label.x() + label.width();
  // Autosize after the alignment change keeps x + width fixed; the expected width still carries
  // half the text height beyond the bold text.
  label.SetAlignment(taRightJustify);
  EXPECT_EQ(label.x() + label.width(), right);
  EXPECT_EQ(label.width(), boldText.cx + boldText.cy / 2);
}

TEST_F(ControlSet, LabelTextsAndLiveList) {
  // Counts are taken relative to the starting value because other live controls may exist; leaving
  // the scope must unregister the label.
  const int before = uimultilang::LiveControlCount();
  {
    TLabel97 label;
    EXPECT_EQ(uimultilang::LiveControlCount(), before + 1);
    label.SetCaption(u"Bonjour");
    EXPECT_EQ(label.DisplayText(), u"T[Bonjour]");
    // Untranslated text clears the caption and shows as is. A caption beginning with ! shows
    // without the mark and untranslated.
    label.SetUntranslatedText(u"Bonjour");
    EXPECT_TRUE(label.Caption().empty());
    EXPECT_EQ(label.DisplayText(), u"Bonjour");
    label.SetUntranslatedText(u"");
    label.SetCaption(u"!Tel quel");
    EXPECT_EQ(label.DisplayText(), u"Tel quel");
  }
  EXPECT_EQ(uimultilang::LiveControlCount(), before);
}

// The window layer keeps no language or label list of its own: both are
// the core's, and without a translator the core dictionaries answer.
TEST_F(ControlSet, TranslationHookForwardsToTheCoreDictionaries) {
  // Setting the interface language sets the thread language; thread language 0 then makes
  // UserInterfaceLanguage report 1036.
  SetTranslator(nullptr);
  uimultilang::SetUserInterfaceLanguage(1033);
  EXPECT_EQ(GetThreadLangID(), 1033);
  SetThreadLangID(0);
  EXPECT_EQ(uimultilang::UserInterfaceLanguage(), 1036);
  {
    TLabel97 label;
    const std::vector<void*> labels = RegisteredLabels();
    // The registry holds TLiveTextControl addresses, so the label is converted through that base
    // before searching.
    EXPECT_NE(std::find(labels.begin(), labels.end(), static_cast<void*>(static_cast<uimultilang::TLiveTextControl*>(&label))),
              labels.end());
    // Debug mode shows translated captions as [#text#]. TranslateIfMultiLang with false leaves
    // text unchanged even then, and with true strips a leading !.
    SetMultiLangDebugMode(true);
    label.SetCaption(u"Bonjour");
    EXPECT_EQ(label.DisplayText(), u"[#Bonjour#]");
    EXPECT_EQ(uimultilang::TranslateIfMultiLang(u"Bonjour", false), u"Bonjour");
    SetMultiLangDebugMode(false);
    EXPECT_EQ(uimultilang::TranslateIfMultiLang(u"!Tel quel", true), u"Tel quel");
  }
  uimultilang::SetUserInterfaceLanguage(1036);
}

TEST_F(ControlSet, ActiveLabelOpensItsUrlOnClick) {
  std::vector<String> opened;
  // The shell-open hook is global; it is saved here and put back at the end.
  auto saved = TLabel97::ShellOpenHandler();
  TLabel97::ShellOpenHandler() = [&](const String& u) {
    opened.push_back(u);
    return true;
  };
  TLabel97 label;
  label.SetCaption(u"Site");
  label.resize(60, 20);
  label.URL = u"https://example.invalid/";
  QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(opened.empty());  // not active
  label.SetActive(true);
  QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], u"https://example.invalid/");
  int clicks = 0;
  // Once OnClick is set, a click runs it instead of opening the URL.
  label.OnClick = [&] { ++clicks; };
  QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(opened.size(), 1u);  // a handler takes precedence
  TLabel97::ShellOpenHandler() = saved;
}

// The desktop cannot open the link (no xdg-open, or one that fails): a box
// names the address in the dialogs' language, so that the user can open it.
TEST_F(ControlSet, LinkThatCannotBeOpenedIsNamed) {
  // Two PATH directories under a per-process temporary folder: one empty, so no xdg-open is found,
  // and one whose xdg-open script exits with 1.
  const fs::path bins = fs::temp_directory_path() / ("label97_" + std::to_string(::getpid()));
  fs::create_directories(bins / "failing");
  fs::create_directories(bins / "none");
  std::ofstream(bins / "failing" / "xdg-open") << "#!/bin/sh\nexit 1\n";
  fs::permissions(bins / "failing" / "xdg-open", fs::perms::owner_all);
  const std::string savedPath = std::getenv("PATH");
  const TDialogHooks savedHooks = DialogHooks();
  std::vector<String> errors;
  TDialogHooks hooks = savedHooks;
  // The error hook records each message instead of showing a box; silent dialogs are off so that
  // the hook is reached.
  hooks.ErrorDlg = [&](const String& text) { errors.push_back(text); };
  SetDialogHooks(hooks);
  SetSilentDialogs(false);
  TLabel97 label;
  label.SetCaption(u"Site");
  label.resize(60, 20);
  label.URL = u"https://example.invalid/aide";
  label.SetActive(true);
  // Four clicks in order: French with no xdg-open, French with the failing one, then the same two
  // in English, matching the four expected messages.
  for (int32_t language : {1036, 1033}) {
    uimultilang::SetUserInterfaceLanguage(language);
    for (const char* bin : {"none", "failing"}) {
      setenv("PATH", (bins / bin).c_str(), 1);
      QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(5, 5));
    }
  }
  // PATH, language, hooks and the temporary folder are restored before any expectation is checked.
  setenv("PATH", savedPath.c_str(), 1);
  uimultilang::SetUserInterfaceLanguage(1036);
  SetDialogHooks(savedHooks);
  fs::remove_all(bins);
  const String french =
      u"Le lien n'a pas pu \u00EAtre ouvert (xdg-open).\r\nOuvrez-le vous-m\u00EAme : https://example.invalid/aide";
  const String english = u"The link could not be opened (xdg-open).\r\nOpen it yourself: https://example.invalid/aide";
  EXPECT_EQ(errors, (std::vector<String>{french, french, english, english}));
}

TEST_F(ControlSet, DisabledLabelAndPillColours) {
  TLabel97 label;
  label.SetPixelsPerInch(96);
  label.SetMultiLang(false);
  label.SetAutoSize(false);
  label.resize(80, 20);
  label.SetRounded(true);
  label.Color = clRed;
  QImage img = label.PaintToImage();
  EXPECT_EQ(img.pixel(40, 1), 0xFFFF0000u);   // band
  EXPECT_EQ(img.pixel(0, 0) >> 24, 0u);       // outside the left disc
  EXPECT_EQ(img.pixel(79, 0) >> 24, 0u);      // outside the right disc
  label.setEnabled(false);
  img = label.PaintToImage();
  // Disabled, the band is painted in the shadow colour, and the disabled text colour is the
  // half-way blend of face and text colours.
  EXPECT_EQ(img.pixel(40, 1) & 0xFFFFFF, static_cast<QRgb>(ColorToPixel(clBtnShadow) & 0xFFFFFF));
  EXPECT_EQ(DisabledTextColor(), BlendColors(clBtnFace, clBtnText, 0.5));
}

// Records the message number of each TMessageEvent it receives and passes all other events on to
// QWidget.
class TMessageCatcher : public QWidget {
 public:
  std::vector<uint32_t> Messages;
  bool event(QEvent* e) override {
    if (e->type() == TMessageEvent::EventType()) {
      Messages.push_back(static_cast<TMessageEvent*>(e)->Msg);
      return true;
    }
    return QWidget::event(e);
  }
};

TEST_F(ControlSet, PopupMenusAreReportedToTheActiveWindow) {
  // The control set is initialized first, and the catcher is made the active window so that popup
  // notices reach it.
  InitializeControlSet();
  TMessageCatcher form;
  form.resize(200, 200);
  form.show();
  QApplication::setActiveWindow(&form);
  ASSERT_EQ(QApplication::activeWindow(), &form);
  QMenu menu;
  menu.addAction(QStringLiteral("Un"));
  menu.popup(QPoint(10, 10));
  // Events are processed after showing and again after hiding, so both notices arrive before the
  // messages are filtered for the two popup ones.
  QCoreApplication::processEvents();
  menu.hide();
  QCoreApplication::processEvents();
  std::vector<uint32_t> popupMsgs;
  for (uint32_t m : form.Messages)
    if (m == WM_POPUPMENU_ENTER || m == WM_POPUPMENU_EXIT) popupMsgs.push_back(m);
  EXPECT_EQ(popupMsgs, (std::vector<uint32_t>{WM_POPUPMENU_ENTER, WM_POPUPMENU_EXIT}));
}

}  // namespace
}  // namespace olvarn
