// The drop-down list of the fast combo box: rows of a string list with their
// own scroll bar, hover selection and owner drawing, shown in a frameless,
// non-activating top-level window framed by a one-pixel line.
#pragma once

#include <functional>

#include "core/multi_lang.h"
#include "core/x_string_list.h"
#include "ui/controls/interactive_control.h"

namespace olvarn {

class TPopupListBox;

using TPopupDrawItemEvent = std::function<void(TPopupListBox* sender, int32_t index, bool selected, const TRect& r)>;

class TPopupListBox : public TInteractiveCustomControl {
  Q_OBJECT

 public:
  explicit TPopupListBox(QWidget* parent = nullptr);
  ~TPopupListBox() override;

  TXStringList* Items = nullptr;  // not owned
  TAlignment Alignment = taLeftJustify;
  TNotifyEvent OnSelect, OnCancel, OnChange;
  bool ItemPressed = false;
  TPopupDrawItemEvent OnDrawItem;
  TCanvas* DrawCanvas = nullptr;
  // Free for the owner (the combo box keeps itself here).
  void* Tag = nullptr;

  int32_t ItemIndex() const { return FItemIndex; }
  int32_t TopIndex() const { return FTopIndex; }
  int32_t ItemHeight() const { return FItemHeight; }
  int32_t VisibleCount() const { return FVisibleCount; }
  bool MultiLang() const { return FMultiLang; }
  TICCScrollBar* ScrollBar() const { return FScrollBar; }
  int32_t Count() const { return Items != nullptr ? Items->Count() : 0; }

  void SetItemIndex(int32_t index);
  void SetTopIndex(int32_t index);
  void SetItemHeight(int32_t h);
  void SetVisibleCount(int32_t n);
  void SetMultiLang(bool multiLang, TDictionaryType type);
  void FreeScrollBar();
  // The rows shown: never past the end of the items, which may have changed
  // since the list was sized.
  int32_t RowsShown() const;

  virtual void DoSelect();
  virtual void DoCancel();
  virtual void DoChange();

  void PaintContent(TCanvas& canvas, TBMPWRRenderer* renderer) override;
  bool DoMouseWheel(int32_t delta) override;

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  friend class TICCItemAreaBase;
  friend class TICCItemAreaDefault;
  void Resize();
  int32_t FItemIndex = -1;
  int32_t FTopIndex = 0;
  int32_t FItemHeight = 13;
  int32_t FVisibleCount = 0;
  bool FMultiLang = false;
  TDictionaryType FMultiLangType = dtApplication;
  TICCScrollBar* FScrollBar = nullptr;
};

class TICCItemAreaBase : public TICCSquareArea {
 public:
  TICCItemAreaBase(TPopupListBox* list, const TRect& r) : TICCSquareArea(list, r), List(list) {}
  TPopupListBox* List;
  void LeftDown(int32_t x, int32_t y) override;
  void MouseMove(int32_t x, int32_t y) override;
  void Paint(TCanvas& canvas, TBMPWRRenderer* renderer) override;
};

class TICCItemAreaDefault : public TICCItemAreaBase {
 public:
  using TICCItemAreaBase::TICCItemAreaBase;
  void Paint(TCanvas& canvas, TBMPWRRenderer* renderer) override;
};

class TICCItemAreaCustom : public TICCItemAreaBase {
 public:
  using TICCItemAreaBase::TICCItemAreaBase;
  void Paint(TCanvas& canvas, TBMPWRRenderer* renderer) override;
};

// The window of the list: frameless, on top, never activated, framed in FrameColor.
class TPopupListBoxForm : public QWidget {
  Q_OBJECT

 public:
  TPopupListBoxForm();
  TColor FrameColor = clWindowFrame;
  int32_t Tag = 0;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

}  // namespace olvarn
