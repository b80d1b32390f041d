/*
 * Maps the core's object clipboard onto QClipboard. Private format names get process-wide numbers
 * from a locked table shared by all instances. Each name is stored on the clipboard under a MIME
 * type made of a fixed prefix and the name. Every operation first asks SystemClipboard, which
 * returns the clipboard only when a QGuiApplication exists and the caller is on its thread.
 * Otherwise writes do nothing and reads give empty results. Formats maps the prefixed MIME types
 * present back to numbers.
 */
#include "ui/qt_object_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>

#include <map>
#include <memory>
#include <mutex>

#include "core/code_page.h"

namespace olvarn {

namespace {

// Numbers of registered formats, process-wide, as the system hands them out.
struct FormatTable {
  std::mutex lock;
  std::map<String, uint32_t> byName;
  std::map<uint32_t, String> byNumber;
  // Numbers are handed out upward from this start, one per new name, and never reused.
  uint32_t next = 0xC000;
};

FormatTable& TheFormatTable() {
  static FormatTable t;
  return t;
}

QString MimeOf(const String& name) {
  return QStringLiteral("application/x-olvarn-") +
         QString::fromUtf16(reinterpret_cast<const char16_t*>(name.data()), static_cast<qsizetype>(name.size()));
}

QClipboard* SystemClipboard() {
  // Without a GUI application object, plain QCoreApplication included, there is no clipboard.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
  // Off the application's thread the clipboard is reported absent.
  if (QThread::currentThread() != QCoreApplication::instance()->thread()) return nullptr;
  return QGuiApplication::clipboard();
}

// Builds the String straight from the UTF-16 units, with no conversion.
String ClipboardString(const QString& s) { return String(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size())); }

}  // namespace

bool TQtObjectClipboard::Open() { return SystemClipboard() != nullptr; }

uint32_t TQtObjectClipboard::RegisterFormat(const String& name) {
  auto& t = TheFormatTable();
  std::lock_guard g(t.lock);
  auto it = t.byName.find(name);
  // Registering a name twice returns its first number.
  if (it != t.byName.end()) return it->second;
  const uint32_t n = t.next++;
  t.byName[name] = n;
  t.byNumber[n] = name;
  return n;
}

String TQtObjectClipboard::FormatName(uint32_t format) const {
  auto& t = TheFormatTable();
  std::lock_guard g(t.lock);
  auto it = t.byNumber.find(format);
  // An unknown number yields an empty name, which SetData and GetData treat as failure.
  return it == t.byNumber.end() ? String() : it->second;
}

void TQtObjectClipboard::Clear() {
  // An empty QMimeData replaces every format, text included; the clipboard takes ownership of it.
  if (QClipboard* cb = SystemClipboard()) cb->setMimeData(new QMimeData);
}

void TQtObjectClipboard::SetText(const String& text) {
  if (QClipboard* cb = SystemClipboard()) {
    // Unlike SetData, this replaces every format on the clipboard, private data included, with the
    // text alone.
    auto* mime = new QMimeData;
    mime->setText(QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())));
    cb->setMimeData(mime);
  }
}

String TQtObjectClipboard::GetText() const {
  if (QClipboard* cb = SystemClipboard()) return ClipboardString(cb->text());
  return {};
}

void TQtObjectClipboard::SetData(uint32_t format, const RawByteString& data) {
  QClipboard* cb = SystemClipboard();
  const String name = FormatName(format);
  if (!cb || name.empty()) return;
  // Adds to what the clipboard holds: copy the current content, then add.
  auto* mime = new QMimeData;
  if (const QMimeData* current = cb->mimeData()) {
    // Every format present is copied, so earlier text and data survive. A format with the same
    // MIME type is then overwritten by the new data.
    for (const QString& f : current->formats()) mime->setData(f, current->data(f));
  }
  mime->setData(MimeOf(name), QByteArray(data.data(), static_cast<qsizetype>(data.size())));
  cb->setMimeData(mime);
}

bool TQtObjectClipboard::GetData(uint32_t format, RawByteString& data) const {
  QClipboard* cb = SystemClipboard();
  const String name = FormatName(format);
  if (!cb || name.empty()) return false;
  const QMimeData* current = cb->mimeData();
  const QString mime = MimeOf(name);
  // Missing data returns false and leaves `data` unchanged.
  if (!current || !current->hasFormat(mime)) return false;
  const QByteArray bytes = current->data(mime);
  data.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
  return true;
}

std::vector<uint32_t> TQtObjectClipboard::Formats() const {
  std::vector<uint32_t> out;
  QClipboard* cb = SystemClipboard();
  if (!cb || !cb->mimeData()) return out;
  const QString prefix = QStringLiteral("application/x-olvarn-");
  for (const QString& f : cb->mimeData()->formats()) {
    // Only formats with the private prefix count; plain text and other types are skipped.
    if (!f.startsWith(prefix)) continue;
    const String name = ClipboardString(f.mid(prefix.size()));
    auto& t = TheFormatTable();
    std::lock_guard g(t.lock);
    auto it = t.byName.find(name);
    // A prefixed name this process never registered gets no number and is left out.
    if (it != t.byName.end()) out.push_back(it->second);
  }
  return out;
}

void RegisterQtObjectClipboard() { SetObjectClipboard(std::make_unique<TQtObjectClipboard>()); }

}  // namespace olvarn
