/*
 * Tests the Qt clipboard in two ways. First, a small persistent class is copied, detected and
 * pasted through the global object clipboard. A scope object swaps that clipboard to a
 * TQtObjectClipboard for the test and puts the old one back afterwards. Second, text, format names
 * and raw data are checked directly on one opened clipboard. Both tests need EnsureQtApp to run
 * first.
 */
#include "ui/qt_object_clipboard.h"

#include <gtest/gtest.h>

#include "core/binary_filer.h"
#include "core/persistent.h"
#include "ui/test_support/qt_app.h"

namespace olvarn {
namespace {

// A persistent class with one string field, so a round trip is visible. The base-class part is
// written before its own versioned block and read back in the same order.
class TClipNote : public TClipBoardAble {
  OLVARN_CLASS(TClipNote)
 public:
  void WriteToFiler(TVirtualWriter& writer) const override {
    TClipBoardAble::WriteToFiler(writer);
    writer.WriteVersion(0);
    writer.WriteString(u"Text", Text);
    writer.WriteVersionEnd();
  }
  void ReadFromFiler(TVirtualReader& reader) override {
    TClipBoardAble::ReadFromFiler(reader);
    if (reader.ReadVersion() != 0) RaiseFilerException(1);
    Text = reader.ReadString(u"Text");
    reader.ReadVersionEnd();
  }
  String Text;
};

}  // namespace
OLVARN_IMPLEMENT_CLASS(TClipNote, TClipBoardAble)

namespace {

struct QtClipboardScope {
  // Keeps whatever SetObjectClipboard hands back, so the destructor can reinstall it even when an
  // assertion ends the test early.
  QtClipboardScope() : previous(SetObjectClipboard(std::make_unique<TQtObjectClipboard>())) {}
  ~QtClipboardScope() { SetObjectClipboard(std::move(previous)); }
  std::unique_ptr<IObjectClipboard> previous;
};

TEST(QtObjectClipboard, PersistentObjectsCopyAndPasteThroughTheSystemClipboard) {
  EnsureQtApp();
  QtClipboardScope scope;
  TClipNote a;
  // A non-ASCII letter and angle brackets check that the text comes back unchanged through the
  // clipboard.
  a.Text = u"caf\u00E9 <1>";
  a.CopyToClipBoard();
  EXPECT_TRUE(TClipBoardAble::HeldByClipBoard(&TClipNote::StaticClass()));
  TClipNote b;
  b.PasteFromClipBoard();
  EXPECT_EQ(b.Text, a.Text);
  auto c = TClipBoardAble::CreateFromClipBoard();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ClassName(), u"TClipNote");
}

TEST(QtObjectClipboard, TextReplacesWhatTheClipboardHeldAndDataAddsToIt) {
  EnsureQtApp();
  TQtObjectClipboard cb;
  ASSERT_TRUE(cb.Open());
  const uint32_t f = cb.RegisterFormat(u"CF_Test");
  EXPECT_EQ(cb.RegisterFormat(u"CF_Test"), f);
  EXPECT_EQ(cb.FormatName(f), u"CF_Test");
  EXPECT_EQ(cb.FormatName(12345), u"");
  cb.SetText(u"hello");
  // The explicit length 3 keeps the embedded zero byte, and 0xFF is a high byte, so all three
  // bytes must survive.
  cb.SetData(f, std::string("\0\x01\xFF", 3));
  EXPECT_EQ(cb.GetText(), u"hello");
  RawByteString got;
  ASSERT_TRUE(cb.GetData(f, got));
  EXPECT_EQ(got, std::string("\0\x01\xFF", 3));
  EXPECT_EQ(cb.Formats(), std::vector<uint32_t>{f});
  // Setting text after data drops the data under the registered format, as the next check shows.
  cb.SetText(u"other");
  EXPECT_FALSE(cb.GetData(f, got));
  // Clear takes the text and every format away.
  cb.SetData(f, "x");
  cb.Clear();
  EXPECT_EQ(cb.GetText(), u"");
  EXPECT_TRUE(cb.Formats().empty());
  EXPECT_FALSE(cb.GetData(f, got));
  cb.Close();
}

}  // namespace
}  // namespace olvarn
