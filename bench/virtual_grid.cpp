// The virtual grid against QTableView and QTreeView over a simple table model
// with the same rows: the repaint of one visible page at 1,000, 10,000 and
// 100,000 lines, the memory per line, and sorting 100,000 lines. Run on the
// offscreen platform.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QTableView>
#include <QTreeView>
#include <memory>
#include <vector>

#include "core/format.h"
#include "ui/controls/virtual_grid.h"

namespace olvarn {
namespace {

constexpr int kColumns = 5;
constexpr int kWidth = 800;
constexpr int kHeight = 600;

// The heap in use: the small blocks and the large ones, which the allocator
// maps apart (picture buffers, arrays of lines or of strings). main() fixes
// the size from which blocks are mapped, which the allocator otherwise moves
// after a mapped block is freed, so that a figure does not depend on what ran
// before it.
size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

String CellText(int row, int col) { return u"r" + IntToStr(row) + u"c" + IntToStr(col); }

std::unique_ptr<TIVirtualGrid> MakeGrid(int rows) {
  auto grid = std::make_unique<TIVirtualGrid>();
  for (int c = 0; c < kColumns; ++c) grid->Columns().AddColumn(u"Column " + IntToStr(c), taLeftJustify, iskText);
  grid->resize(kWidth, kHeight);
  grid->BeginUpdate();
  grid->SetRowCount(rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < kColumns; ++c) grid->Lines()[r]->SetCellText(c, CellText(r, c));
  grid->EndUpdate();
  return grid;
}

// The same rows, as the strings a simple model would hold.
class TTableModel : public QAbstractTableModel {
 public:
  explicit TTableModel(int rows) {
    FCells.reserve(static_cast<size_t>(rows) * kColumns);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < kColumns; ++c) FCells.push_back(QString("r%1c%2").arg(r).arg(c));
  }
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(FCells.size() / kColumns);
  }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : kColumns; }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole) return {};
    return FCells[static_cast<size_t>(index.row()) * kColumns + static_cast<size_t>(index.column())];
  }
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    if (role != Qt::DisplayRole || o != Qt::Horizontal) return {};
    return QString("Column %1").arg(section);
  }

 private:
  std::vector<QString> FCells;
};

struct TTreeViewSetup {
  explicit TTreeViewSetup(int rows) : Model(rows) {
    View.setModel(&Model);
    View.setRootIsDecorated(false);
    View.setUniformRowHeights(true);
    View.resize(kWidth, kHeight);
  }
  TTableModel Model;
  QTreeView View;
};

// A table view as a grid of rows 18 pixels high, like the grid's.
struct TTableViewSetup {
  explicit TTableViewSetup(int rows) : Model(rows) {
    View.setModel(&Model);
    View.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    View.verticalHeader()->setDefaultSectionSize(18);
    View.verticalHeader()->hide();
    View.resize(kWidth, kHeight);
  }
  TTableModel Model;
  QTableView View;
};

void BM_GridPaintPage(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  auto grid = MakeGrid(rows);
  grid->PaintToImage();
  for (auto _ : state) {
    grid->InvalidateContent();
    QImage img = grid->PaintToImage();
    benchmark::DoNotOptimize(img.constBits());
  }
}
BENCHMARK(BM_GridPaintPage)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One page of a Qt item view, painted again and again (the first paint lays it out).
template <class Setup>
void PaintQtViewPage(benchmark::State& state) {
  Setup setup(static_cast<int>(state.range(0)));
  QImage img(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  setup.View.render(&img);
  for (auto _ : state) {
    setup.View.viewport()->update();
    setup.View.render(&img);
    benchmark::DoNotOptimize(img.constBits());
  }
}

void BM_QTreeViewPaintPage(benchmark::State& state) { PaintQtViewPage<TTreeViewSetup>(state); }
BENCHMARK(BM_QTreeViewPaintPage)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_QTableViewPaintPage(benchmark::State& state) { PaintQtViewPage<TTableViewSetup>(state); }
BENCHMARK(BM_QTableViewPaintPage)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The heap a filled, painted control takes, per line.
void BM_GridMemoryPerLine(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  double perLine = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto grid = MakeGrid(rows);
    grid->PaintToImage();
    perLine = static_cast<double>(HeapInUse() - before) / rows;
    benchmark::DoNotOptimize(grid.get());
  }
  state.counters["bytes_per_line"] = perLine;
}
BENCHMARK(BM_GridMemoryPerLine)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_QTreeViewMemoryPerLine(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  double perLine = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto setup = std::make_unique<TTreeViewSetup>(rows);
    QImage img(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    setup->View.render(&img);
    perLine = static_cast<double>(HeapInUse() - before - img.sizeInBytes()) / rows;
    benchmark::DoNotOptimize(setup.get());
  }
  state.counters["bytes_per_line"] = perLine;
}
BENCHMARK(BM_QTreeViewMemoryPerLine)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_QTableViewMemoryPerLine(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  double perLine = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto setup = std::make_unique<TTableViewSetup>(rows);
    QImage img(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    setup->View.render(&img);
    perLine = static_cast<double>(HeapInUse() - before - img.sizeInBytes()) / rows;
    benchmark::DoNotOptimize(setup.get());
  }
  state.counters["bytes_per_line"] = perLine;
}
BENCHMARK(BM_QTableViewMemoryPerLine)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Sorting 100,000 lines by a text column and by a numeric one.
void BM_GridSortLines(benchmark::State& state) {
  const auto kind = static_cast<TITVSortKind>(state.range(0));
  constexpr int rows = 100000;
  TIVirtualGridLines lines;
  TATBVirtualGrid browser(&lines);
  lines.SetCount(rows);
  uint32_t seed = 12345;
  for (int r = 0; r < rows; ++r) {
    seed = seed * 1103515245u + 12345u;
    lines[r]->SetCellText(1, IntToStr(static_cast<int64_t>(seed >> 8)));
  }
  uint32_t flags = 0;
  for (auto _ : state) {
    browser.Sort(1, kind, flags);
    flags ^= sfDescending;
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_GridSortLines)->Arg(iskText)->Arg(iskNumeric)->Arg(iskSmartText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace olvarn

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
