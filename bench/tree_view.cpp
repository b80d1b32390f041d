// The interactive tree view against QTreeView over a simple table model, both
// showing the same flat rows (a caption and two sub-items) in an 800 × 600
// window: the time of one full repaint of the visible page, at the top and in
// the middle of 1,000, 10,000 and 100,000 lines, and the heap each view adds
// per line (the rows themselves are shared and not counted).
//
// The tree view keeps its list of shown rows (one pointer per expanded row)
// between paints while the browser's rows version stays the same, as
// QTreeView keeps its row layout while the model signals no change; over a
// browser that tells no version (third argument 0) it collects them on every
// paint, which grows with the number of lines. The heap figures hold a fixed
// part (the buffers of the window); the difference between the 10,000- and
// the 100,000-line runs gives the cost of a line.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QTreeView>
#include <memory>
#include <vector>

#include "core/format.h"
#include "core/x_string_list.h"
#include "ui/controls/interactive_tree_view.h"

namespace olvarn {
namespace {

QApplication* App() {
  static int argc = 1;
  static char arg0[] = "bench_tree_view";
  static char* argv[] = {arg0, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

struct TRow {
  String Caption;
  std::unique_ptr<TXStringList> SubItems = std::make_unique<TXStringList>();
  bool Selected = false;
};

std::vector<TRow>& Rows(int n) {
  static std::vector<TRow> rows;
  if (static_cast<int>(rows.size()) != n) {
    rows.clear();
    rows.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      rows[static_cast<size_t>(i)].Caption = u"line " + IntToStr(i);
      rows[static_cast<size_t>(i)].SubItems->Add(IntToStr(i * 7));
      rows[static_cast<size_t>(i)].SubItems->Add(u"text of line " + IntToStr(i));
    }
  }
  return rows;
}

// A flat list of rows, every move in constant time. Its rows never change
// once made, which it tells the view through its rows version (unless made
// without one, as a browser that does not tell).
class TFlatBrowser : public TAbstractTreeBrowser {
 public:
  explicit TFlatBrowser(std::vector<TRow>& rows, bool tellsRows = true) : FRows(rows), FTellsRows(tellsRows) {}
  uint64_t VisibleNodesVersion() override { return FTellsRows ? 1 : 0; }
  void GoFirst() override { FIndex = FRows.empty() ? -1 : 0; }
  void GoToNode(TTreeNode node) override {
    FIndex = node == nullptr ? -1 : static_cast<ptrdiff_t>(static_cast<const TRow*>(node) - FRows.data());
  }
  TTreeNode CurrentNode() override { return FIndex < 0 ? nullptr : &FRows[static_cast<size_t>(FIndex)]; }
  bool HasNextSibling() override { return FIndex >= 0 && FIndex + 1 < static_cast<ptrdiff_t>(FRows.size()); }
  void GoNextSibling() override { FIndex = HasNextSibling() ? FIndex + 1 : -1; }
  bool HasPrevSibling() override { return FIndex > 0; }
  void GoPrevSibling() override { FIndex = FIndex > 0 ? FIndex - 1 : -1; }
  void GetCaption(String& text) override { text = FIndex < 0 ? String() : FRows[static_cast<size_t>(FIndex)].Caption; }
  const TXStringList* GetSubItems() override {
    return FIndex < 0 ? nullptr : FRows[static_cast<size_t>(FIndex)].SubItems.get();
  }
  bool IsSelected() override { return FIndex >= 0 && FRows[static_cast<size_t>(FIndex)].Selected; }
  void SetSelected(bool v) override {
    if (FIndex >= 0) FRows[static_cast<size_t>(FIndex)].Selected = v;
  }

 private:
  std::vector<TRow>& FRows;
  bool FTellsRows;
  ptrdiff_t FIndex = -1;
};

class TRowModel : public QAbstractTableModel {
 public:
  explicit TRowModel(std::vector<TRow>& rows) : FRows(rows) {}
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : static_cast<int>(FRows.size()); }
  int columnCount(const QModelIndex&) const override { return 3; }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole) return {};
    const TRow& r = FRows[static_cast<size_t>(index.row())];
    return index.column() == 0 ? ToQString(r.Caption) : ToQString(r.SubItems->Get(index.column() - 1));
  }
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == 0 ? QStringLiteral("Name") : section == 1 ? QStringLiteral("Size") : QStringLiteral("Text");
  }

 private:
  std::vector<TRow>& FRows;
};

size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_TreeViewRepaint(benchmark::State& state) {
  App();
  const int n = static_cast<int>(state.range(0));
  std::vector<TRow>& rows = Rows(n);
  const size_t before = HeapInUse();
  auto browser = std::make_unique<TFlatBrowser>(rows, state.range(2) != 0);
  auto view = std::make_unique<TInteractiveTreeView>();
  view->resize(800, 600);
  view->SetShowRoot(false);
  view->Columns().Add(u"Name")->SetWidth(200);
  view->Columns().Add(u"Size")->SetWidth(100);
  view->Columns().Add(u"Text")->SetWidth(300);
  view->SetBrowser(browser.get());
  view->PaintToImage();
  const size_t after = HeapInUse();
  if (state.range(1) != 0) {
    view->SetTopNode(&rows[static_cast<size_t>(n / 2)]);
    view->PaintToImage();
  }
  for (auto _ : state) {
    view->InvalidateContent();
    QImage img = view->PaintToImage();
    benchmark::DoNotOptimize(img.constBits());
  }
  state.counters["heap_bytes_per_line"] = static_cast<double>(after - before) / n;
}
BENCHMARK(BM_TreeViewRepaint)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}, {1}})
    ->Args({100000, 1, 0})
    ->Unit(benchmark::kMillisecond);

// The two halves of a repaint: the view's own drawing of rows, header and
// areas into the back buffer, and the base control's composing of that buffer
// with the areas into the picture shown.
void BM_TreeViewPaintContent(benchmark::State& state) {
  App();
  const int n = static_cast<int>(state.range(0));
  std::vector<TRow>& rows = Rows(n);
  auto browser = std::make_unique<TFlatBrowser>(rows);
  auto view = std::make_unique<TInteractiveTreeView>();
  view->resize(800, 600);
  view->SetShowRoot(false);
  view->Columns().Add(u"Name")->SetWidth(200);
  view->Columns().Add(u"Size")->SetWidth(100);
  view->Columns().Add(u"Text")->SetWidth(300);
  view->SetBrowser(browser.get());
  if (state.range(1) != 0) view->SetTopNode(&rows[static_cast<size_t>(n / 2)]);
  TBitmap buffer(pf32bit);
  buffer.SetSize(800, 600);
  for (auto _ : state) {
    view->FreeTransientAreas();
    view->AttachSurface(&buffer);
    view->PaintContent(buffer.Canvas(), view->Renderer());
    for (TICCArea* a : view->Areas())
      if (a != nullptr) a->Paint(buffer.Canvas(), view->Renderer());
    view->AttachSurface(nullptr);
    benchmark::DoNotOptimize(buffer.Image().constBits());
  }
}
BENCHMARK(BM_TreeViewPaintContent)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_TreeViewCompose(benchmark::State& state) {
  App();
  std::vector<TRow>& rows = Rows(static_cast<int>(state.range(0)));
  auto browser = std::make_unique<TFlatBrowser>(rows);
  auto view = std::make_unique<TInteractiveTreeView>();
  view->resize(800, 600);
  view->Columns().Add(u"Name")->SetWidth(200);
  view->SetBrowser(browser.get());
  view->PaintToImage();
  for (auto _ : state) {
    QImage img = view->PaintToImage();  // no rebuild: the areas over the cached content
    benchmark::DoNotOptimize(img.constBits());
  }
}
BENCHMARK(BM_TreeViewCompose)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_QTreeViewRepaint(benchmark::State& state) {
  App();
  const int n = static_cast<int>(state.range(0));
  std::vector<TRow>& rows = Rows(n);
  const size_t before = HeapInUse();
  auto model = std::make_unique<TRowModel>(rows);
  auto view = std::make_unique<QTreeView>();
  view->setRootIsDecorated(false);
  view->setUniformRowHeights(true);
  view->setModel(model.get());
  view->resize(800, 600);
  view->header()->resizeSection(0, 200);
  view->header()->resizeSection(1, 100);
  view->header()->resizeSection(2, 300);
  QImage img(800, 600, QImage::Format_RGB32);
  view->render(&img);
  const size_t after = HeapInUse();
  if (state.range(1) != 0) {
    view->scrollTo(model->index(n / 2, 0), QAbstractItemView::PositionAtTop);
    view->render(&img);
  }
  for (auto _ : state) {
    view->render(&img);
    benchmark::DoNotOptimize(img.constBits());
  }
  state.counters["heap_bytes_per_line"] = static_cast<double>(after - before) / n;
}
BENCHMARK(BM_QTreeViewRepaint)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace olvarn

BENCHMARK_MAIN();
