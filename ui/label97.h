// The library's label: translated caption, hover highlighting and link
// behaviour, frames, a pill-shaped background with an optional standard icon,
// automatic size. Drawn into a back buffer.
#pragma once

#include <QWidget>
#include <functional>

#include "ui/graphics.h"
#include "ui/multi_lang_hook.h"

namespace olvarn {

enum TLabelBorderStyle { lbsNone, lbsSingle, lbsSunken, lbsRaised, lbsFlat };
enum TTextLayout { tlTop, tlCenter, tlBottom };

class TLabel97 : public QWidget, public uimultilang::TLiveTextControl {
  Q_OBJECT

 public:
  explicit TLabel97(QWidget* parent = nullptr);
  ~TLabel97() override;

  const String& Caption() const { return FCaption; }
  void SetCaption(const String& caption);
  // A text shown as it stands (no translation); assigning it clears the caption.
  const String& UntranslatedText() const { return FUntranslated; }
  void SetUntranslatedText(const String& text);

  bool Active() const { return FActive; }
  void SetActive(bool v);
  TLabelBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TLabelBorderStyle s) { FBorderStyle = s; Changed(); }
  bool MultiLang() const { return FMultiLang; }
  void SetMultiLang(bool v) { FMultiLang = v; Changed(); }
  uimultilang::TDictionaryType MultiLangType() const { return FMultiLangType; }
  void SetMultiLangType(uimultilang::TDictionaryType t) { FMultiLangType = t; Changed(); }
  TColor HotColor = clActiveCaption;
  bool HotUnderline = true;
  String URL;
  bool Transparent() const { return FTransparent; }
  void SetTransparent(bool v) { FTransparent = v; update(); }
  bool Rounded() const { return FRounded; }
  void SetRounded(bool v) { FRounded = v; Changed(); }
  const String& StdIcon() const { return FStdIcon; }
  void SetStdIcon(const String& name) { FStdIcon = name; Changed(); }
  // Long text cut at a word with an ellipsis.
  bool Ellipsis() const { return FEllipsis; }
  void SetEllipsis(bool v) { FEllipsis = v; update(); }

  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment a) { FAlignment = a; Changed(); }
  TTextLayout Layout() const { return FLayout; }
  void SetLayout(TTextLayout l) { FLayout = l; update(); }
  bool AutoSize() const { return FAutoSize; }
  void SetAutoSize(bool v) { FAutoSize = v; Changed(); }
  bool WordWrap() const { return FWordWrap; }
  void SetWordWrap(bool v) { FWordWrap = v; Changed(); }
  bool ShowAccelChar() const { return FShowAccelChar; }
  void SetShowAccelChar(bool v) { FShowAccelChar = v; Changed(); }
  // Background colour (when not transparent) and pill colour.
  TColor Color = clBtnFace;
  TFont Font;
  void SetFont(const TFont& f) { Font = f; Changed(); }
  // While a form is being read the size is left alone.
  void SetLoading(bool loading) { FLoading = loading; if (!loading) Changed(); }

  bool Hovered() const { return FHover; }
  // Clicks; without a handler an Active label with a URL opens it, and an
  // error box names the URL when the desktop could not.
  std::function<void()> OnClick;
  // How a URL is opened, true when the desktop took it (the shell by default;
  // replaced in tests).
  static std::function<bool(const String&)>& ShellOpenHandler();

  int32_t CurrentPPI() const;
  void SetPixelsPerInch(int32_t ppi) { FPPIOverride = ppi; Changed(); }

  // The text as drawn: untranslated text, else the translated caption.
  String DisplayText() const;
  QImage PaintToImage();
  // Applies the automatic size now (does nothing unless AutoSize is on).
  void AdjustBounds();
  // Measured size of the text in the font (the way AdjustBounds measures it).
  TSize MeasureText(int32_t width) const;

  void LanguageChanged() override { Changed(); }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void Changed();
  void DrawLabel(QImage& img);
  uint32_t TextFormat() const;

  String FCaption, FUntranslated, FStdIcon;
  bool FActive = false, FMultiLang = true, FTransparent = true, FRounded = false, FEllipsis = false;
  bool FAutoSize = true, FWordWrap = false, FShowAccelChar = true, FHover = false, FLoading = false;
  TLabelBorderStyle FBorderStyle = lbsNone;
  uimultilang::TDictionaryType FMultiLangType = uimultilang::dtApplication;
  TAlignment FAlignment = taLeftJustify;
  TTextLayout FLayout = tlTop;
  int32_t FPPIOverride = 0;
  static constexpr int32_t kIconGap = 7;
};

}  // namespace olvarn
