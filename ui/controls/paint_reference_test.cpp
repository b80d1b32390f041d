// A tree view and a virtual grid painted in the middle of many rows, compared
// pixel for pixel with reference pictures (testdata/*_reference.png), so that
// work on the painting's speed never changes what is painted. With
// OLVARN_UPDATE_REFERENCES=1 the pictures are written instead.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <string>

#include "core/format.h"
#include "ui/controls/interactive_tree_view.h"
#include "ui/controls/test_support/control_test_support.h"
#include "ui/controls/test_support/memory_tree_browser.h"
#include "ui/controls/virtual_grid.h"

namespace olvarn {
namespace {

// Compares with the reference of that name; on a difference the picture and
// the differing pixels (in red) go to the screenshots.
void ExpectReference(const QImage& painted, const std::string& name) {
  const QImage img = painted.convertToFormat(QImage::Format_RGB32);
  const QString file = QString::fromStdString(std::string(OLVARN_TESTDATA) + "/" + name + "_reference.png");
  const char* update = std::getenv("OLVARN_UPDATE_REFERENCES");
  if (update != nullptr && std::string(update) == "1") {
    ASSERT_TRUE(img.save(file));
    return;
  }
  const QImage reference = QImage(file).convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(reference.isNull()) << file.toStdString();
  ASSERT_EQ(img.size(), reference.size());
  QImage diff = img.copy();
  int differing = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixel(x, y) != reference.pixel(x, y)) {
        ++differing;
        diff.setPixel(x, y, qRgb(255, 0, 0));
      }
  EXPECT_EQ(differing, 0) << name;
  if (differing != 0) {
    SaveScreenshot(img, name + "_painted");
    SaveScreenshot(diff, name + "_difference");
  }
}

TEST(PaintReference, TreeViewInTheMiddleOfItsRows) {
  EnsureQtApp();
  TMemoryTreeBrowser browser;
  TMemoryTreeBrowser::Node* middle = nullptr;
  for (int i = 0; i < 300; ++i) {
    auto* n = browser.Add(nullptr, u"node " + IntToStr(i), {IntToStr(i * 37 % 1000), u"text of node " + IntToStr(i)});
    if (i % 7 == 0) {
      n->Expanded = true;
      for (int k = 0; k < 3; ++k) {
        auto* c = browser.Add(n, u"child " + IntToStr(i) + u"." + IntToStr(k), {IntToStr(k), u"a child"});
        if (k == 1 && i % 14 == 0) browser.Add(c, u"grandchild", {u"0", u"collapsed under its parent"});
      }
    }
    if (i == 150) middle = n;
  }
  TInteractiveTreeView view;
  view.resize(420, 260);
  view.SetGridLines(true);
  view.SetGridRowShading(true);
  view.SetRowSelect(true);
  view.Columns().Add(u"Name")->SetWidth(180);
  view.Columns().Add(u"Size")->SetWidth(60);
  view.Columns()[1]->SetAlignment(taRightJustify);
  view.Columns().Add(u"Text")->SetWidth(240);
  view.SetBrowser(&browser);
  view.SortByColumn(1, sdAscending);
  view.SetTopNode(middle);
  // The fifth row shown, a parent with its children open.
  view.SetFocusedNode(view.VisibleNodes()[static_cast<size_t>(view.RowIndexOf(middle) + 4)]);
  ExpectReference(view.PaintToImage(), "tree_view");
}

TEST(PaintReference, VirtualGridInTheMiddleOfItsLines) {
  EnsureQtApp();
  TIVirtualGrid grid;
  grid.resize(420, 260);
  for (const char16_t* caption : {u"Name", u"Size", u"Kind", u"Note"})
    grid.Columns().AddColumn(caption, taLeftJustify, iskText);
  grid.Columns()[1]->SetAlignment(taRightJustify);
  grid.SetGridRowShading(true);
  grid.BeginUpdate();
  grid.SetRowCount(1000);
  for (int r = 0; r < 1000; ++r) {
    TIVirtualGridLine* line = grid.Lines()[r];
    line->SetCellText(0, u"line " + IntToStr(r));
    line->SetCellText(1, IntToStr(r * 13 % 977));
    line->SetCellText(2, r % 3 == 0 ? u"file" : u"folder");
    if (r % 5 == 0) line->SetCellText(3, u"a longer note on line " + IntToStr(r) + u" that the column cuts");
  }
  grid.EndUpdate();
  grid.SetTopLine(grid.Lines()[500]);
  grid.SetFocusedLine(grid.Lines()[503]);
  ExpectReference(grid.PaintToImage(), "virtual_grid");
}

}  // namespace
}  // namespace olvarn
