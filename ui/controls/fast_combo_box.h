// An owner-drawn drop-down list box: paints its text area and drop-down
// button itself and opens a TPopupListBox in a TPopupListBoxForm below the
// control, or above it when the screen's work area ends first.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "core/multi_lang.h"
#include "core/x_string_list.h"
#include "ui/controls/popup_list_box.h"
#include "ui/graphics.h"

namespace olvarn {

// cbvsDefault and cbvsFlat are picked through SetVisualStyle, which repaints at once.
enum TFastComboBoxVisualStyle : uint8_t { cbvsDefault, cbvsFlat };
enum TComboBoxStyle : uint8_t { csDropDown, csSimple, csDropDownList, csOwnerDrawFixed, csOwnerDrawVariable };

// Each flag is a separate bit, so several can be ORed into one TOwnerDrawState value, the state
// passed to OnDrawItem.
enum TOwnerDrawStateFlag : uint16_t {
  odSelected = 1,
  odDisabled = 4,
  odFocused = 16,
  odComboBoxEdit = 4096,
};
using TOwnerDrawState = uint16_t;

class TFastComboBox;
using TComboDrawItemEvent =
    std::function<void(TFastComboBox* sender, int32_t index, const TRect& r, TOwnerDrawState state)>;
using TComboMeasureItemEvent = std::function<void(TFastComboBox* sender, int32_t index, int32_t& height)>;

// DroppedDown() is true exactly while FDropForm is non-null, so the drop form and FDropForm are
// tied together. The items live in the owned FItems, and Sorted and Duplicates are forwarded to
// that list.
class TFastComboBox : public QWidget {
  Q_OBJECT

 public:
  explicit TFastComboBox(QWidget* parent = nullptr);
  ~TFastComboBox() override;

  TFont Font;
  TColor Color = clWindow;
  TNotifyEvent OnDropDown, OnCancelDropDown, OnChange, OnClick;
  TComboDrawItemEvent OnDrawItem;
  TComboMeasureItemEvent OnMeasureItem;  // kept, never called
  TCanvas* DrawCanvas = nullptr;
  bool ButtonHot = false;
  bool ButtonPressed = false;
  // A fixed pixels-per-inch for the rows (0: the screen's).
  int32_t PixelsPerInch = 0;

  TAlignment Alignment() const { return FAlignment; }
  // The alignment, visual style and style setters each call update(), so the next paint shows the
  // new value.
  void SetAlignment(TAlignment a) { FAlignment = a; update(); }
  TFastComboBoxVisualStyle VisualStyle() const { return FVisualStyle; }
  void SetVisualStyle(TFastComboBoxVisualStyle s) { FVisualStyle = s; update(); }
  // Hands out the owned list itself, not a copy.
  TXStringList& Items() { return *FItems; }
  // Takes the content of the list.
  void SetItems(const TXStringList& items);
  int32_t ItemIndex() const { return FItemIndex; }
  void SetItemIndex(int32_t index);
  int32_t ItemHeight() const { return FItemHeight; }
  void SetItemHeight(int32_t h);
  int32_t DropdownCount() const { return FDropdownCount; }
  // Clamped to at least one row: 0 or -5 becomes 1.
  void SetDropdownCount(int32_t n) { FDropdownCount = std::max(n, 1); }
  TComboBoxStyle Style() const { return FStyle; }
  void SetStyle(TComboBoxStyle s) { FStyle = s; update(); }
  bool Sorted() const { return FItems->Sorted(); }
  // Only the item list changes here; no repaint is requested, unlike the style setters.
  void SetSorted(bool v) { FItems->SetSorted(v); }
  TDuplicates Duplicates() const { return FItems->Duplicates(); }
  void SetDuplicates(TDuplicates d) { FItems->SetDuplicates(d); }
  String Text() const;
  void SetText(const String& text);
  bool ShowHighLight = true;
  bool MultiLang = false;
  TDictionaryType MultiLangType = dtApplication;

  TPopupListBoxForm* DropForm() const { return FDropForm; }
  TPopupListBox* ListBox() const { return FListBox; }
  // Derived from FDropForm only, so the drop form pointer must be reset to null when the list
  // closes.
  bool DroppedDown() const { return FDropForm != nullptr; }

  void DropDown();
  void CloseUp();
  void CloseUpDeferred();
  void ChangeDeferred();
  void StepIndex(int32_t n);
  virtual void Change();

  // The button's rectangle for the client rectangle r.
  TRect ButtonRect(const TRect& r) const;
  QImage PaintToImage();

  // The key handlers, callable directly.
  void KeyDown(int key, Qt::KeyboardModifiers modifiers);
  void KeyPress(char16_t c);

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void ItemsChanged();
  void PaintTo(TCanvas& canvas);

  // Items(), Sorted() and Duplicates() dereference this pointer without a check, so it must hold a
  // list before any of them is used.
  std::unique_ptr<TXStringList> FItems;
  TAlignment FAlignment = taLeftJustify;
  TFastComboBoxVisualStyle FVisualStyle = cbvsDefault;
  // Starts at -1, outside every valid index of the item list.
  int32_t FItemIndex = -1;
  int32_t FItemHeight = 13;
  int32_t FDropdownCount = 16;
  TComboBoxStyle FStyle = csDropDownList;
  // Raw, non-owning as declared; its null state is what DroppedDown reports.
  TPopupListBoxForm* FDropForm = nullptr;
  TPopupListBox* FListBox = nullptr;
  // FSearchText is the typed text gathered for searching, together with FSearchTime.
  String FSearchText;
  // Half of INT64_MIN marks a time far in the past, yet a current time minus it still fits in
  // int64_t, which INT64_MIN itself would overflow.
  int64_t FSearchTime = INT64_MIN / 2;
  // The cursor, from the mouse events (for the hot button).
  bool FMouseInside = false;
  TPoint FMousePos;
};

}  // namespace olvarn
