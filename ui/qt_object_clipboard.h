// The system clipboard (QClipboard) behind the core's object clipboard, so
// that persistent objects copy and paste through the desktop's clipboard.
// Private formats travel as MIME types "application/x-olvarn-<name>"; the
// text is the clipboard's plain text.
#pragma once

#include "core/clipboard.h"

namespace olvarn {

class TQtObjectClipboard final : public IObjectClipboard {
 public:
  // The clipboard has no lock of its own in Qt: Open fails only without a
  // running QGuiApplication or off its thread.
  bool Open() override;
  void Close() override {}
  uint32_t RegisterFormat(const String& name) override;
  String FormatName(uint32_t format) const override;
  void Clear() override;
  void SetText(const String& text) override;
  String GetText() const override;
  void SetData(uint32_t format, const RawByteString& data) override;
  bool GetData(uint32_t format, RawByteString& data) const override;
  std::vector<uint32_t> Formats() const override;
};

// Installs the Qt clipboard as the process's object clipboard.
void RegisterQtObjectClipboard();

}  // namespace olvarn
