/*
 * Tests the message dialog in two layers. LayoutMessageDlg is checked as a pure function of
 * hand-made metrics for a 1920 × 1080 screen, and the caption table is checked for when its
 * language gets fixed. The fixture tests then show real modal dialogs with a memory clipboard and
 * a translator swapped in. Each test queues an action with WhenShown before the blocking call, and
 * that action inspects and closes the dialog from inside its modal loop.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QScreen>
#include <QStyle>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <thread>

#include "core/app_services.h"
#include "core/code_page.h"
#include "ui/bit_btn97.h"
#include "ui/clipboard.h"
#include "ui/label97.h"
#include "ui/multi_lang_hook.h"
#include "ui/test_support/qt_app.h"
#include "ui/std_message_dlg.h"

namespace olvarn {
namespace {

// ------------------------------------------------------------------ layout

TMessageDlgMetrics Metrics(TSize text, int buttons = 2) {
  TMessageDlgMetrics m;
  m.ScreenWidth = 1920;
  m.ScreenHeight = 1080;
  // One 20-pixel caption per button, so the number of laid-out buttons follows this vector's size.
  m.CaptionWidths.assign(static_cast<size_t>(buttons), 20);
  m.TextSize = text;
  // Wrapping at width w keeps at most w pixels per line and adds one line per full w of text:
  // {5000, 15} at 1350 gives 5000 / 1350 + 1 = 4 lines, 60 high; max(w, 1) keeps a zero width from
  // dividing by zero.
  m.MeasureWrapped = [text](int32_t w) { return TSize{std::min(w, text.cx), text.cy * (text.cx / std::max(w, 1) + 1)}; };
  return m;
}

TEST(MessageDlgLayout, ShortTextGetsRoomForTheButtonsAndIsCentred) {
  const TMessageDlgLayout l = LayoutMessageDlg(Metrics({50, 15}));
  EXPECT_EQ(l.Margin, 12);
  EXPECT_EQ(l.IconSize, 32);
  EXPECT_EQ(l.ClientWidth, 278);  // 3m + (2 * 96 + 16) + i, + 2
  EXPECT_EQ(l.ClientHeight, 94);  // 5m + i, + 2
  EXPECT_GE(l.ClientWidth, 2 * 100);
  EXPECT_FALSE(l.UseScrollBox);
  EXPECT_EQ(l.Label, Bounds(56, 12, 210, 34));
  EXPECT_TRUE(l.LabelWordWrap);
  EXPECT_TRUE(l.LabelCentredVertically);
  EXPECT_EQ(l.ButtonAreaHeight, 58);
  ASSERT_EQ(l.Buttons.size(), 2u);
  EXPECT_EQ(l.Buttons[0], Bounds(59, 65, 96, 24));
  EXPECT_EQ(l.Buttons[1], Bounds(173, 65, 96, 24));
}

TEST(MessageDlgLayout, LongAndWideTexts) {
  struct Case {
    const char* what;
    TSize text;
    bool scroll, clipped, wrap;
    int32_t width, height;
  } const cases[] = {
      // Hundreds of lines: screen height - 128, + 2, + the scroll-bar allowance.
      {"many lines", {200, 5000}, true, false, false, 278, 952 + 2 + 17 + 8},
      // One long line wraps on the dialog at 90/128 of the screen width.
      {"long line", {5000, 15}, false, false, true, 1350 + 2, 60 + 15 * 4 + 2},
      // Wider than 32000 pixels: clipped, and shown in the scroll box.
      {"huge line", {40000, 15}, true, true, false, 1350 + 2, 0},
  };
  for (const Case& c : cases) {
    TMessageDlgMetrics m = Metrics(c.text);
    // The replacement ignores the width it is given, so wrapping can never narrow the text below
    // 40000 and the layout has to clip it to 32000.
    if (c.clipped) m.MeasureWrapped = [](int32_t) { return TSize{40000, 15}; };  // one word, no break
    const TMessageDlgLayout l = LayoutMessageDlg(m);
    EXPECT_EQ(l.UseScrollBox, c.scroll) << c.what;
    EXPECT_EQ(l.Clipped, c.clipped) << c.what;
    EXPECT_EQ(l.LabelWordWrap, c.wrap) << c.what;
    // A zero width or height in a case means that size is not checked.
    if (c.width) {
      EXPECT_EQ(l.ClientWidth, c.width) << c.what;
    }
    if (c.height) {
      EXPECT_EQ(l.ClientHeight, c.height) << c.what;
    }
    EXPECT_LE(l.ClientHeight, 1080 - 128 + 2 + 17 + 8) << c.what;
    if (l.UseScrollBox) {
      // The scroll box starts 2 pixels left of the label's usual left edge: 2 × 12 + 32 = 56, less
      // 2 = 54.
      EXPECT_EQ(l.ScrollBox.Left, 2 * 12 + 32 - 2) << c.what;
      EXPECT_EQ(l.ScrollBox.Width(), l.ClientWidth - 3 * 12 - 32 + 2) << c.what;
      EXPECT_EQ(l.Label.Width(), c.clipped ? 32000 : c.text.cx) << c.what;
    }
  }
}

TEST(MessageDlgLayout, ScalesWithPixelsPerInch) {
  TMessageDlgMetrics m = Metrics({50, 15}, 1);
  // At 144 every measure grows by half: margin 12 to 18, icon 32 to 48, button height 24 to 36.
  m.PixelsPerInch = 144;
  const TMessageDlgLayout l = LayoutMessageDlg(m);
  EXPECT_EQ(l.Margin, 18);
  EXPECT_EQ(l.IconSize, 48);
  ASSERT_EQ(l.Buttons.size(), 1u);
  EXPECT_EQ(l.Buttons[0].Height(), 36);
}

// ------------------------------------------------------------------ captions

TEST(MessageDlgCaptions, LanguageRowChosenOnce) {
  uimultilang::SetUserInterfaceLanguage(1033);
  // The caption row is picked on the first DlgCaption call after a reset, so the language must be
  // set before resetting.
  ResetDlgCaptionLanguage();
  EXPECT_EQ(DlgCaption(6), u"Error");
  EXPECT_EQ(DlgCaption(1), u"Yes");
  EXPECT_EQ(DlgCaption(2), u"No");
  uimultilang::SetUserInterfaceLanguage(1036);
  EXPECT_EQ(DlgCaption(6), u"Error");  // fixed at the first use
  // Only a reset lets the next call pick the row for the language now set.
  ResetDlgCaptionLanguage();
  EXPECT_EQ(DlgCaption(6), u"Erreur");
  EXPECT_EQ(DlgCaption(1), u"Oui");
  EXPECT_EQ(DlgCaption(2), u"Non");
  EXPECT_EQ(DlgCaption(7), u"Probl\u00E8me");
  EXPECT_EQ(DlgCaption(8), u"");
}

// ------------------------------------------------------------------ windows

QString ScreenshotFolder() {
  const char* env = std::getenv("OLVARN_SCREENSHOTS");
  // An unset or empty variable falls back to a folder under the system temp path.
  QString dir = env && *env ? QString::fromUtf8(env) : QDir::tempPath() + QStringLiteral("/olvarn_ui_screenshots");
  QDir().mkpath(dir);
  return dir;
}

void SaveDialogScreenshot(QWidget* w, const char* name) {
  w->grab().save(ScreenshotFolder() + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

class MessageDlg : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureQtApp();
    uimultilang::SetUserInterfaceLanguage(1036);
    ResetDlgCaptionLanguage();
    // The fixture keeps a raw pointer to count and read writes, while ownership passes to
    // SetClipboard.
    auto mem = std::make_unique<TMemoryClipboard>();
    FClipboard = mem.get();
    SetClipboard(std::move(mem));
    // Only two texts are changed and any other comes back unchanged, so a test can tell translated
    // text from the text passed in.
    uimultilang::SetTranslator([](StringView t, uimultilang::TDictionaryType) {
      if (t == u"Base sauvegard\u00E9e ?") return String(u"Database saved?");
      if (t == u"Supprimer Oui ?") return String(u"TRANSLATED AGAIN");
      return String(t);
    });
    // Hooks are saved before RegisterStdDialogs, and TearDown puts them back for later tests.
    FSavedHooks = DialogHooks();
    RegisterStdDialogs();
  }
  void TearDown() override {
    SetDialogHooks(FSavedHooks);
    uimultilang::SetTranslator(nullptr);
    SetClipboard(nullptr);
  }
  // Runs `act` on the modal dialog once it is shown.
  static void WhenShown(std::function<void(TStdMessageDlg*)> act) {
    // A zero-delay timer fires only once an event loop runs, which here is the modal loop of the
    // dialog opened by the blocking call that follows.
    QTimer::singleShot(0, [act] {
      auto* d = qobject_cast<TStdMessageDlg*>(QApplication::activeModalWidget());
      ASSERT_NE(d, nullptr);
      act(d);
    });
  }
  TMemoryClipboard* FClipboard = nullptr;
  TDialogHooks FSavedHooks;
};

TEST_F(MessageDlg, QuestionAnswers) {
  bool shownWithButtons = false;
  WhenShown([&](TStdMessageDlg* d) {
    shownWithButtons = d->Buttons().size() == 2 && d->Buttons()[0]->Caption() == u"Oui" &&
                       d->Buttons()[1]->Caption() == u"Non" && d->IconName == u"png_SaveQuestion";
    SaveDialogScreenshot(d, "question");
    QTest::keyClick(d->Buttons()[0], Qt::Key_Return);  // the first button is the default
  });
  EXPECT_TRUE(QuestionDlg(u"Enregistrer les modifications ?", false, qkSaveQuestion));
  EXPECT_TRUE(shownWithButtons);

  // Escape answers no even while the first button has focus.
  WhenShown([](TStdMessageDlg* d) { QTest::keyClick(d->Buttons()[0], Qt::Key_Escape); });
  EXPECT_FALSE(QuestionDlg(u"Quitter ?", true, qkExitQuestion));

  WhenShown([](TStdMessageDlg* d) { d->Buttons()[1]->click(); });
  EXPECT_FALSE(QuestionDlg(u"Continuer ?", true));

  WhenShown([](TStdMessageDlg* d) { d->close(); });  // the close box
  EXPECT_FALSE(QuestionDlg(u"Continuer ?", true));
}

TEST_F(MessageDlg, CopiesTheDisplayedTextWithCtrlCOnly) {
  WhenShown([&](TStdMessageDlg* d) {
    // Ctrl+Shift+C must not copy, so the clipboard still has no writes.
    QTest::keyClick(d->Buttons()[0], Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(FClipboard->Writes(), 0);
    QTest::keyClick(d->Buttons()[0], Qt::Key_C, Qt::ControlModifier);
    // What is copied is the translated text as displayed, not the text passed in.
    EXPECT_EQ(FClipboard->GetText(), u"Database saved?");
    // Ctrl+Insert copies as well, making the second write.
    QTest::keyClick(d, Qt::Key_Insert, Qt::ControlModifier);
    EXPECT_EQ(FClipboard->Writes(), 2);
    EXPECT_EQ(d->TextLabel()->DisplayText(), u"Database saved?");
    SaveDialogScreenshot(d, "information");
    QTest::keyClick(d->Buttons()[0], Qt::Key_Space);
  });
  InformationDlg(u"Base sauvegard\u00E9e ?");
}

TEST_F(MessageDlg, FormattedQuestionIsNotTranslatedTwice) {
  String shown;
  WhenShown([&](TStdMessageDlg* d) {
    shown = d->TextLabel()->DisplayText();
    QTest::keyClick(d, Qt::Key_Escape);
  });
  // The formatted result has its own translation in the fixture, so seeing it unchanged shows it
  // is not passed to the translator again.
  EXPECT_FALSE(QuestionDlgFmt(u"Supprimer %s ?", {u"Oui"}, true));
  EXPECT_EQ(shown, u"Supprimer Oui ?");
}

TEST_F(MessageDlg, ErrorBoxInEnglishAndLongTextScrolls) {
  uimultilang::SetUserInterfaceLanguage(1033);
  ResetDlgCaptionLanguage();
  String title, button;
  WhenShown([&](TStdMessageDlg* d) {
    title = FromQString(d->windowTitle());
    button = d->Buttons()[0]->Caption();
    EXPECT_EQ(d->IconName, u"png_error_red_32");
    SaveDialogScreenshot(d, "error");
    QTest::keyClick(d, Qt::Key_Escape);
  });
  ErrorDlg(u"Connexion perdue");
  EXPECT_EQ(title, u"Error");
  EXPECT_EQ(button, u"Ok");

  String many;
  // Three hundred lines are far taller than the screen, forcing the scroll box.
  for (int i = 0; i < 300; ++i) many += u"Ligne " + ToString16(std::to_string(i)) + u"\r\n";
  WhenShown([&](TStdMessageDlg* d) {
    EXPECT_NE(d->TextScrollBox(), nullptr);
    const int screenH = d->screen()->geometry().height();
    // The style's scroll-bar width plus 8 plays the part of the fixed 17 + 8 in the layout tests.
    const int scrollAllowance = d->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 8;
    EXPECT_EQ(d->height(), screenH - 128 + 2 + scrollAllowance);
    SaveDialogScreenshot(d, "long_text");
    QTest::keyClick(d, Qt::Key_Escape);
  });
  ErrorDlg(many);
}

TEST_F(MessageDlg, OffTheWindowThreadTheAnswerIsTheSilentOne) {
  bool answer = false;
  // No action is queued, so the call must return an answer without waiting for a click.
  std::thread t([&] { answer = StdQuestionDlg(u"Depuis un fil ?", true, qkQuestion); });
  t.join();
  EXPECT_TRUE(answer);
}

}  // namespace
}  // namespace olvarn
