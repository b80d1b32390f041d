// The owner-drawn tree and list control: a header of columns, images, tree
// connectors, row shading, multi-selection, type-ahead search, in-place cell
// editors, a copy menu and cut marks. It holds no nodes: every question about
// a node goes to its tree browser (tree_browser.h), which it does not own.
//
// Each paint walks the rows from the top node down to the bottom of the
// control and registers the areas the base control hit-tests afterwards:
// rows, expanders, header buttons, resize handles and the header filler
// (their Kind below, their Data the node or the column).
#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "core/multi_lang.h"
#include "core/x_string_list.h"
#include "ui/controls/image_list.h"
#include "ui/controls/interactive_control.h"
#include "ui/controls/tree_browser.h"
#include "ui/controls/popup_list_box.h"

class QLineEdit;
class QMenu;
class QAction;

namespace olvarn {

class TInteractiveTreeView;
class TITVColumns;
class TITVColumn;
class TITVCellEditor;
class TITVRowRenderInformation;

enum TITVColumnEditorMode : uint8_t { cemAuto, cemText, cemCombo, cemDateTime };

// The class of a cell editor: makes one for a node, a column (nullptr when
// the view has no columns) and a view.
using TITVCellEditorClass = std::unique_ptr<TITVCellEditor> (*)(TTreeNode node, TITVColumn* column,
                                                                 TInteractiveTreeView* view);
template <class T>
std::unique_ptr<TITVCellEditor> MakeCellEditor(TTreeNode node, TITVColumn* column, TInteractiveTreeView* view) {
  return std::make_unique<T>(node, column, view);
}
template <class T>
constexpr TITVCellEditorClass CellEditorClassOf() {
  return &MakeCellEditor<T>;
}

using TNeedCellEditorClassEvent = std::function<TITVCellEditorClass(TITVColumn* sender)>;
using TColumnResizeEvent = std::function<void(TITVColumn* column)>;
// The view's notifications: the sender is the view.
using TITVNotifyEvent = std::function<void(QObject* sender)>;

// The class of the columns a view's collection makes.
using TITVColumnClass = std::unique_ptr<TITVColumn> (*)(TITVColumns* owner);
// The class of the per-paint row renderer.
using TITVRowRenderInformationClass = std::unique_ptr<TITVRowRenderInformation> (*)(TInteractiveTreeView* view,
                                                                                     TCanvas* canvas,
                                                                                     const TRect& clip);

// ------------------------------------------------------------------ columns

constexpr int32_t ITVMaxColumnWidth = 32000;

class TITVColumn {
 public:
  explicit TITVColumn(TITVColumns* owner);
  virtual ~TITVColumn();
  TITVColumn(const TITVColumn&) = delete;
  TITVColumn& operator=(const TITVColumn&) = delete;

  TITVColumns* Collection() const { return FCollection; }
  TInteractiveTreeView* View() const;
  // The collection index.
  int32_t Index() const;

  // "Column" followed by the index when no name was given.
  String Name() const;
  void SetName(const String& v) { FName = v; }
  bool IsNameStored() const { return !FName.empty(); }
  const String& Caption() const { return FCaption; }
  void SetCaption(const String& v);
  void SetText(const String& v) { SetCaption(v); }
  String Hint;
  int32_t Width() const { return FWidth; }
  // Clamped to MinWidth..32000.
  void SetWidth(int32_t v);
  int32_t MinWidth() const { return FMinWidth; }
  void SetMinWidth(int32_t v);
  bool AutoWidth() const { return FAutoWidth; }
  void SetAutoWidth(bool v);
  bool Visible() const { return FVisible; }
  // Column 0 cannot be hidden.
  void SetVisible(bool v);
  TAlignment Alignment() const { return FAlignment; }
  void SetAlignment(TAlignment v);
  int32_t Rank() const { return FRank; }
  void SetRank(int32_t v);
  bool IsRankStored() const { return FRank != Index() + 1; }
  TColor Color() const { return FColor; }
  void SetColor(TColor v);
  TITVSortKind SortKind() const { return FSortKind; }
  // Re-sorts the view when this is its sort column.
  virtual void SetSortKind(TITVSortKind v);
  TITVSortDirection DefaultSortDirection = sdAscending;
  bool ReadOnly = true;
  TITVColumnEditorMode EditorMode = cemAuto;
  // Created on first read.
  TXStringList& Items();
  bool HasItems() const { return FItems != nullptr && FItems->Count() > 0; }
  bool IsItemsStored() const { return HasItems(); }
  // A non-empty list is copied in; an empty list or nullptr frees the column's list.
  void SetItems(const TXStringList* items);
  bool CanCopyValue = false;
  int64_t Tag = 0;
  TITVNotifyEvent OnBeforeSort;
  TNeedCellEditorClassEvent OnNeedCellEditorClass;

  // Set when the header button was clicked; cleared when the header is painted next.
  bool HeaderPressed = false;
  // The collection index, renumbered before the rows are painted.
  int32_t Position = 0;

  // "0 [100] caption", "Auto" in place of the width when AutoWidth.
  String DisplayName() const;
  // The view's object name, "." and Name.
  String NamePath() const;
  virtual void Assign(const TITVColumn& source);

  int32_t Left() const;
  int32_t Right() const { return Left() + FWidth; }
  int32_t Center() const { return Left() + FWidth / 2; }
  TITVColumn* NextColumn() const;
  TITVColumn* PrevColumn() const;
  TITVColumn* NextEditableColumn() const;
  TITVColumn* PrevEditableColumn() const;
  void ToggleSort();
  void ToggleVisible() { SetVisible(!FVisible); }

 protected:
  void Invalidate() const;

 private:
  friend class TITVColumns;
  friend class TInteractiveTreeView;
  TITVColumns* FCollection;
  String FName, FCaption;
  int32_t FWidth = 100, FMinWidth = 0, FRank = 0;
  bool FAutoWidth = false, FVisible = true;
  TAlignment FAlignment = taLeftJustify;
  TColor FColor = clNone;
  TITVSortKind FSortKind = iskSmartText;
  std::unique_ptr<TXStringList> FItems;
};

using TITVColumnList = std::vector<TITVColumn*>;

class TITVColumns {
 public:
  explicit TITVColumns(TInteractiveTreeView* view);
  ~TITVColumns();
  TITVColumns(const TITVColumns&) = delete;
  TITVColumns& operator=(const TITVColumns&) = delete;

  TInteractiveTreeView* View() const { return FView; }
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  TITVColumn* Items(int32_t index) const { return FItems.at(static_cast<size_t>(index)).get(); }
  TITVColumn* operator[](int32_t index) const { return Items(index); }
  bool IsColumn(int32_t index) const { return index >= 0 && index < Count(); }
  int32_t IndexOf(const TITVColumn* column) const;

  // The new column's Rank is the new count.
  TITVColumn* Add();
  TITVColumn* Add(const String& caption);
  TITVColumn* AddColumn(const String& caption, TAlignment alignment, TITVSortKind sortKind);
  void Delete(int32_t index);
  void Clear();
  // Copies every column (the view's column class makes them).
  void Assign(const TITVColumns& source);

  // Rank ascending; visibleOnly takes the columns that are Visible and wider than 0.
  void OrderedByRank(TITVColumnList& list, bool visibleOnly) const;
  int32_t MaxRank() const;
  TITVColumn* FirstColumn() const { return FItems.empty() ? nullptr : FItems.front().get(); }
  TITVColumn* LastColumnByRank() const;
  int32_t TotalVisibleWidth() const;
  // Minus the horizontal scroll position.
  int32_t Origin() const;
  int32_t RightEdge() const { return Origin() + TotalVisibleWidth(); }
  // 0 for an empty collection, -1 left of the origin or past the last column.
  int32_t ColumnIndexAt(int32_t x) const;
  TITVColumn* ColumnAt(int32_t x) const;
  // Column a takes the rank of b; every other column at or above it moves up by 1.
  void MoveColumn(TITVColumn* a, TITVColumn* b);
  // a takes MaxRank + 1 unless it already has the highest rank.
  void MoveColumnToEnd(TITVColumn* a);

  // The view clamps its horizontal scroll and repaints.
  void Changed();

 private:
  TInteractiveTreeView* FView;
  std::vector<std::unique_ptr<TITVColumn>> FItems;
};

struct TLeftRight {
  int32_t Left = 0, Right = 0;
};
using TLeftRightDynArray = std::vector<TLeftRight>;

// ------------------------------------------------------------------ options and areas

enum TITVOption : uint8_t {
  itoMultiSelect,
  itoRowSelect,
  itoHideRoot,
  itoConnectorsAtTextEdge,
  itoGridLines,
  itoGridColumns,
  itoGridRowShading,
  itoAllowCut,
  itoEditAlways,
  itoHotTrack,
  itoNoLongClickEdit,
  itoNoSortedColumnShading
};
// A set of TITVOption, bit n for member n.
using TITVOptions = uint16_t;
constexpr TITVOptions ItoBit(TITVOption o) { return static_cast<TITVOptions>(1u << o); }

// Kinds of the areas a paint registers.
constexpr int32_t itvaExpander = 1;
constexpr int32_t itvaRow = 2;
constexpr int32_t itvaResize = 3;
constexpr int32_t itvaHeaderButton = 4;
constexpr int32_t itvaHeaderFiller = 5;

// Messages the view posts to itself.
constexpr uint32_t WM_ITV_EDITCANCEL = WM_USER + 3;
constexpr uint32_t WM_ITV_EDITNEXT = WM_USER + 4;
constexpr uint32_t WM_ITV_EDITPREV = WM_USER + 5;
constexpr uint32_t WM_ITV_EDITDOWN = WM_USER + 6;
constexpr uint32_t WM_ITV_EDITUP = WM_USER + 7;
constexpr uint32_t WM_ITV_SETFOCUSEDNODE = WM_USER + 8;
constexpr uint32_t WM_ITV_EDITCELL = WM_USER + 9;

// ------------------------------------------------------------------ row renderer

class TITVRowRenderInformation {
 public:
  TITVRowRenderInformation(TInteractiveTreeView* view, TCanvas* canvas, const TRect& clip);
  virtual ~TITVRowRenderInformation();

  TInteractiveTreeView* View;
  TAbstractTreeBrowser* Browser;
  TImageList* Images;
  TImageList* StateImages;
  TCanvas* Canvas;
  // The row being painted; its Left is the tree indent of the current level.
  TRect Row;
  TRect Clip;
  // Index among the visible rows; its parity drives row shading.
  int32_t RowNumber = 0;
  int32_t Level = 0;
  // Every column in rank order, hidden ones included, with their bounds and
  // collection indexes by displayed position.
  TITVColumnList Columns;
  TLeftRightDynArray Bounds;
  std::vector<int32_t> ColumnIndexes;
  // The node being painted (nullptr on empty rows).
  TTreeNode Node = nullptr;
  bool Selected = false, Cut = false, Hot = false;
  TColor SelectionColor = clHighlight;

  int32_t PositionCount() const { return static_cast<int32_t>(Bounds.size()); }
  // The view's colour with row shading applied when the row calls for it.
  TColor ShadedColor(TColor color) const;

  virtual TColor GetCellBackgroundColor(int32_t position);
  virtual TColor GetCellFontColor(int32_t position);
  virtual void ApplyCellFont(int32_t position);
  virtual void PaintCell(int32_t position, const String& text, int32_t imageIndex);
  void PaintCellBackground(int32_t position);
  void PaintCellContent(int32_t position, const String& text, int32_t imageIndex);
  TRect CellRect(int32_t position) const;
};

// ------------------------------------------------------------------ the view

class TInteractiveTreeView : public TInteractiveCustomControl {
  Q_OBJECT

 public:
  explicit TInteractiveTreeView(QWidget* parent = nullptr);
  ~TInteractiveTreeView() override;

  // ---- published properties
  int32_t HeaderHeight() const { return FHeaderHeight; }
  void SetHeaderHeight(int32_t v);
  TITVColumns& Columns() { return *FColumns; }
  const TITVColumns& Columns() const { return *FColumns; }
  void SetColumns(const TITVColumns& v) { FColumns->Assign(v); }
  bool IsColumnsStored() const { return FColumns->Count() > 0; }
  const TFont& HeaderFont() const { return FHeaderFont; }
  // Clears HeaderParentFont.
  void SetHeaderFont(const TFont& v);
  bool HeaderParentFont() const { return FHeaderParentFont; }
  void SetHeaderParentFont(bool v);
  bool HeaderVisible() const { return FHeaderVisible; }
  void SetHeaderVisible(bool v);
  bool HeaderMultiLang = true;
  bool HeaderFitWidth = false;
  TDictionaryType HeaderMultiLangType = dtApplication;
  int32_t RowHeight() const { return FRowHeight; }
  void SetRowHeight(int32_t v);
  int32_t RowIndent() const { return FRowIndent; }
  void SetRowIndent(int32_t v);
  TColor ConnectorsColor() const { return FConnectorsColor; }
  void SetConnectorsColor(TColor v);
  TColor GridColor() const { return FGridColor; }
  void SetGridColor(TColor v);
  bool ShadeSortedColumn() const { return !HasOption(itoNoSortedColumnShading); }
  void SetShadeSortedColumn(bool v);
  TImageList* Images() const { return FImages.data(); }
  void SetImages(TImageList* v) { FImages = v; }
  TImageList* StateImages() const { return FStateImages.data(); }
  void SetStateImages(TImageList* v) { FStateImages = v; }
  // Pressing a row and moving drags the control (BeginDrag), when
  // DoCanDragNode allows it for the row's node.
  bool AutoDrag = false;
  bool ShowRoot() const { return !HasOption(itoHideRoot); }
  void SetShowRoot(bool v);
  TITVNotifyEvent OnSelectionChanged;
  TITVNotifyEvent OnScrolled;
  TITVNotifyEvent OnAfterCutAction;
  TColumnResizeEvent OnColumnResize;
  TColor Color() const { return FColor; }
  void SetColor(TColor v);

  // ---- options
  TITVOptions Options() const { return FOptions; }
  void SetOptions(TITVOptions v);
  bool HasOption(TITVOption o) const { return (FOptions & ItoBit(o)) != 0; }
  bool RowSelect() const { return HasOption(itoRowSelect); }
  void SetRowSelect(bool v) { SetOptionBit(itoRowSelect, v, true); }
  bool GridLines() const { return HasOption(itoGridLines); }
  void SetGridLines(bool v) { SetOptionBit(itoGridLines, v, true); }
  bool GridColumns() const { return HasOption(itoGridColumns); }
  void SetGridColumns(bool v) { SetOptionBit(itoGridColumns, v, true); }
  bool GridRowShading() const { return HasOption(itoGridRowShading); }
  void SetGridRowShading(bool v) { SetOptionBit(itoGridRowShading, v, true); }
  bool EditAlways() const { return HasOption(itoEditAlways); }
  void SetEditAlways(bool v) { SetOptionBit(itoEditAlways, v, false); }

  // ---- state
  TAbstractTreeBrowser* Browser() const { return FBrowser; }
  void SetBrowser(TAbstractTreeBrowser* v);
  TTreeNode TopNode() const { return FTopNode; }
  void SetTopNode(TTreeNode v);
  TTreeNode FocusedNode() const { return FFocusedNode; }
  void SetFocusedNode(TTreeNode v);
  TTreeNode HotNode() const { return FHotNode; }
  // The rows shown by the last rebuild.
  const TTreeNodeList& VisibleNodes() const { return FVisibleNodes; }
  // The index of the node among the visible rows, -1 when it is none.
  int32_t RowIndexOf(TTreeNode node) const;
  int32_t TreeLeftMargin = 0;
  TICCScrollBar* VertScrollBar() const { return FVertScrollBar; }
  TICCScrollBar* HorzScrollBar() const { return FHorzScrollBar; }
  int32_t SortColumnIndex() const { return FSortColumnIndex; }
  TITVColumn* SortColumn() const { return FSortColumn; }
  TITVSortDirection SortDirection() const { return FSortDirection; }
  int32_t MouseDownColumnIndex() const { return FMouseDownColumnIndex; }
  bool ReadOnly = true;
  TITVCellEditor* CellEditor() const { return FCellEditor.get(); }
  int32_t GetSelectedCount() const;
  // Drops every reference to a column that is going away.
  void ForgetColumn(TITVColumn* column);

  // ---- virtual operations
  virtual void DoSelectionChanged(QObject* sender);
  virtual TITVColumnClass GetColumnClass() const;
  virtual TITVRowRenderInformationClass GetRowRenderInformationClass() const;
  virtual void DoBeforePaintNode(TTreeNode node) { (void)node; }
  virtual void DoNodeClick(TTreeNode node, int32_t columnIndex) { (void)node; (void)columnIndex; }
  virtual void DoNodeDblClick(TTreeNode node, int32_t columnIndex) { (void)node; (void)columnIndex; }
  virtual void DoCanDragNode(TTreeNode node, bool& allow) { (void)node; (void)allow; }
  virtual void DoEditing(TTreeNode node, TITVColumn* column, bool& allow) { (void)node; (void)column; (void)allow; }
  virtual void DoEdited(TTreeNode node, TITVColumn* column) { (void)node; (void)column; }
  virtual void DoAfterCutAction();
  virtual void BeginUpdate() {}
  virtual void EndUpdate() {}
  virtual void EditCell(int32_t columnIndex, TITVCellEditorClass editorClass = nullptr);

  // ---- layout
  TRect GetCellRect(TTreeNode node, int32_t columnIndex);
  TRect GetCellTextRect(TTreeNode node, int32_t columnIndex);
  TTreeNode GetNodeAtY(int32_t y);
  int32_t GetPageRowCount() const;
  void MakeNodeVisible(TTreeNode node);
  void ClampHorizontalScroll();
  void AutoSizeColumns();
  int32_t GetBestColumnWidth(int32_t index);
  // Rebuilds the visible rows from the browser.
  void GetVisibleNodes();
  // Rebuilds them when they may be out of date: none collected yet, the
  // view changed the tree since, or the browser's rows version moved.
  void EnsureVisibleNodes();
  // The rows of the last collection are the browser's rows now (only a
  // browser with a rows version can tell).
  bool VisibleNodesCurrent();
  // Whether the header takes room above the rows.
  bool HeaderShown() const { return FHeaderVisible && FHeaderHeight > 0 && FColumns->Count() > 0; }
  // Set by each paint: the number of paints, for tests and measures.
  int32_t PaintCount = 0;

  // ---- selection and focus
  void ExtendSelectionTo(TTreeNode node);
  void SelectAll();
  void MoveFocusDown(int32_t n);
  void MoveFocusUp(int32_t n);
  void CutSelection();
  void CancelCut();

  // ---- sorting
  void SortByColumn(int32_t index, TITVSortDirection direction);
  void Resort();

  // ---- copying
  // The copy menu's captions for the interface language.
  static String CopyCellCaption();
  static String CopyLineCaption();
  static String CopyLinesCaption();
  // The built-in copy menu, or the assigned PopupMenu.
  QMenu* GetPopupMenu();
  void CopyCellToClipboard();
  void CopyLinesToClipboard();
  // The text copy-lines puts on the clipboard.
  String SelectedLinesText();
  String CellText(TTreeNode node, int32_t columnIndex);

  // ---- column menus and drags
  void ColumnAutoWidth(TITVColumn* column);
  void ColumnMinWidth(TITVColumn* column);
  void ColumnCustomWidth(TITVColumn* column);
  // Asks for the custom width: answers false when cancelled. Tests replace it.
  static std::function<bool(const String& caption, const String& prompt, String& value)> InputQuery;
  // The column-drag state.
  QWidget* DragForm() const { return FDragForm; }
  void ColumnDragMove(int32_t x);
  void ColumnDragEnd(int32_t x, bool overView);
  int32_t DropColumnIndexAt(int32_t x) const;
  // The menu chosen by the last right press on an area (nullptr when none).
  QMenu* ChosenMenu() const { return FChosenMenu; }

  // ---- editing
  bool IsEditing() const { return FCellEditor != nullptr; }
  void BeginEdit(int32_t columnIndex, TITVCellEditorClass editorClass);
  void ApplyEdit();
  void EndEdit();
  void ApplyAndEndEdit();
  // The editor class a column asks for.
  static TITVCellEditorClass ColumnEditorClass(TITVColumn* column);

  // ---- handlers, callable directly
  void KeyDown(int key, Qt::KeyboardModifiers modifiers);
  void KeyPress(char16_t c);
  void TakeFocus();

  // ---- base hooks
  void PaintContent(TCanvas& canvas, TBMPWRRenderer* renderer) override;
  void DoAreaMouseDown(TICCArea* area) override;
  void DoAreaClick(TICCArea* area) override;
  void DoAreaLongClick(TICCArea* area) override;
  void DoBackgroundMouseDown() override;
  void DoAreaContextPopup(TICCArea* area, bool& allowPopup) override;
  void DoBackgroundContextPopup(bool& allowPopup) override;
  void DoAreaDblClick(TICCArea* area) override;
  void DoControlMouseLeave() override;
  void DoDblClickArea(bool& allowDblClick) override;
  bool DoMouseWheel(int32_t delta) override;

 protected:
  bool event(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  friend class TITVRowRenderInformation;
  friend class TITVCellEditor;
  void SetOptionBit(TITVOption o, bool v, bool invalidate);
  void Invalidate() { InvalidateContent(); }
  // The view expanded or collapsed nodes: the rows are collected again.
  void TreeChanged() {
    FRowsStale = true;
    InvalidateContent();
  }
  void UpdateScrollBars(const TRect& client, TRect& content, int32_t rowCount, int32_t topIndex);
  void PaintHeader(TCanvas& canvas, const TRect& header);
  void PaintRows(TCanvas& canvas, const TRect& content, int32_t topIndex);
  void PaintNodeRow(TITVRowRenderInformation& info);
  void VertScrolled();
  void HorzScrolled();
  void MoveToRow(TTreeNode node, Qt::KeyboardModifiers modifiers);
  void StartColumnDrag(TITVColumn* column, TICCSquareArea* button);
  // With AutoDrag: the drag of the control, when DoCanDragNode allows it.
  void StartNodeDrag(TTreeNode node);
  void ColumnResizing(TICCResize* handle, TITVColumn* column);
  void FillColumnMenu();
  void HandleMessage(uint32_t msg, intptr_t wParam, intptr_t lParam);
  void EditNextCell(bool forward);
  bool IsLiveNodeArea(const TICCArea* area);

  TAbstractTreeBrowser* FBrowser = nullptr;
  std::unique_ptr<TITVColumns> FColumns;
  TFont FHeaderFont;
  int32_t FHeaderHeight = 18, FRowHeight = 18, FRowIndent = 20;
  bool FHeaderParentFont = true, FHeaderVisible = true;
  TColor FConnectorsColor = clBtnShadow, FGridColor = clBtnFace, FColor = clWindow;
  QPointer<TImageList> FImages, FStateImages;
  TITVOptions FOptions = 0;
  TTreeNode FTopNode = nullptr, FFocusedNode = nullptr, FHotNode = nullptr;
  // The node of the row pressed last.
  TTreeNode FPressedNode = nullptr;
  TTreeNodeList FVisibleNodes;
  // The browser's rows version at the last collection; set when the view
  // itself changed the tree since.
  uint64_t FRowsVersion = 0;
  bool FRowsStale = false;
  // The last rows found by RowIndexOf: checked against the rows, so never wrong.
  mutable int32_t FRowHints[2] = {-1, -1};
  TICCScrollBar* FVertScrollBar = nullptr;
  TICCScrollBar* FHorzScrollBar = nullptr;
  int32_t FSortColumnIndex = -1;
  TITVColumn* FSortColumn = nullptr;
  TITVSortDirection FSortDirection = sdAscending;
  int32_t FMouseDownColumnIndex = -1;
  int32_t FSelectionChangedLevel = 0;
  String FSearchText;
  int64_t FSearchTime = INT64_MIN / 2;
  std::unique_ptr<TITVCellEditor> FCellEditor;
  QWidget* FDragForm = nullptr;
  TITVColumn* FDragColumn = nullptr;
  TPoint FDragStart;
  int32_t FDragOffset = 0;
  bool FDragShown = false;
  QMenu* FPopup = nullptr;
  QAction* FCopyCellItem = nullptr;
  QAction* FCopyLinesItem = nullptr;
  QMenu* FChosenMenu = nullptr;
  TITVColumn* FMenuColumn = nullptr;
  int32_t FResizeStartWidth = 0;
  bool FDestroying = false;
  static constexpr int32_t NoDropEdge = INT32_MIN;
  int32_t FDropEdge = NoDropEdge;
  bool FContextHandled = false;
  // An editor was open when the current press began / at the last right press.
  bool FEditingAtPress = false, FEditingWasOpen = false;
  // The editor lost the focus to a click on the view.
  bool FEditorClosedByClick = false;
  // The shift state of the key or press being handled.
  Qt::KeyboardModifiers FKeyModifiers;
};

// ------------------------------------------------------------------ cell editors

class TITVCellEditor {
 public:
  TITVCellEditor(TTreeNode node, TITVColumn* column, TInteractiveTreeView* view);
  virtual ~TITVCellEditor();
  TITVCellEditor(const TITVCellEditor&) = delete;
  TITVCellEditor& operator=(const TITVCellEditor&) = delete;

  TInteractiveTreeView* View;
  TTreeNode Node;
  TITVColumn* Column;
  int32_t ColumnIndex;
  QWidget* Control = nullptr;
  // The class that made this editor (set by the view).
  TITVCellEditorClass EditorClass = nullptr;

  virtual void CreateControl() = 0;
  virtual void ShowControl();
  virtual void DestroyControl();
  virtual String GetText() = 0;
  virtual bool ApplyValue();
  // The caption or sub-item of the cell, empty when the node has gone.
  String GetCellValue();

  // Keys an edit control hands over.
  enum : uint8_t { ekEnter = 1, ekEscape = 2, ekTab = 4, ekUpDown = 8 };
  // Answers whether the key was taken.
  bool HandleKey(int key, Qt::KeyboardModifiers modifiers, uint8_t mask);
  // The control lost the focus (to a click of the mouse: byMouse).
  void ControlFocusLost(bool byMouse = false);
};

class TITVTextCellEditor : public TITVCellEditor {
 public:
  using TITVCellEditor::TITVCellEditor;
  void CreateControl() override;
  String GetText() override;
};

class TITVTextComboEditor : public TITVCellEditor {
 public:
  using TITVCellEditor::TITVCellEditor;
  void CreateControl() override;
  String GetText() override;
};

class TITVDateEditor : public TITVCellEditor {
 public:
  using TITVCellEditor::TITVCellEditor;
  void CreateControl() override;
  String GetText() override;
  // Writes back only after the user changed the date.
  bool ApplyValue() override;
  bool Changed = false;
};

}  // namespace olvarn
