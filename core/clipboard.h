// The one clipboard interface of the library: named formats, each holding a
// block of bytes, plus one text. Persistent objects, SafeClipboard and the
// dialogs' text copy all go through ObjectClipboard(). Programs install the
// window toolkit's clipboard at start-up (RegisterQtObjectClipboard); without
// one, an in-memory clipboard of the process is used.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/exceptions.h"
#include "core/scope_exit.h"
#include "core/types.h"

namespace olvarn {

// Raised when the clipboard cannot be opened for writing.
OLVARN_DECLARE_EXCEPTION(EClipboardException, Exception)

class IObjectClipboard {
 public:
  virtual ~IObjectClipboard() = default;
  // False when another user holds the clipboard.
  virtual bool Open() = 0;
  virtual void Close() = 0;
  // The same name always gives the same number (never 0).
  virtual uint32_t RegisterFormat(const String& name) = 0;
  // '' for a number that was never registered.
  virtual String FormatName(uint32_t format) const = 0;
  // Empties the clipboard: no text, no data.
  virtual void Clear() = 0;
  // Empties the clipboard, then holds the text.
  virtual void SetText(const String& text) = 0;
  virtual String GetText() const = 0;
  virtual void SetData(uint32_t format, const RawByteString& data) = 0;
  // False when the clipboard holds nothing under that format.
  virtual bool GetData(uint32_t format, RawByteString& data) const = 0;
  // The formats held, in the order they were put on it.
  virtual std::vector<uint32_t> Formats() const = 0;
};

// One opening of a clipboard: Opened() tells whether Open succeeded, and an
// opened clipboard is closed once when the scope ends, on every road out. An
// error of Close goes to the caller on a normal road out; while an exception
// leaves the scope, that one is reported and the Close error is logged and
// dropped (the rule of TScopeExit).
class TOpenClipboard {
 public:
  explicit TOpenClipboard(IObjectClipboard& clipboard)
      : FClipboard(clipboard), FOpened(clipboard.Open()), FClose(TClose{*this}) {}
  bool Opened() const { return FOpened; }

 private:
  struct TClose {
    TOpenClipboard& Open;
    void operator()() const {
      if (Open.FOpened) Open.FClipboard.Close();
    }
  };
  IObjectClipboard& FClipboard;
  bool FOpened;
  TScopeExit<TClose> FClose;
};

class TMemoryObjectClipboard final : public IObjectClipboard {
 public:
  bool Open() override { return !FBusy; }
  void Close() override {}
  uint32_t RegisterFormat(const String& name) override;
  String FormatName(uint32_t format) const override;
  void Clear() override;
  void SetText(const String& text) override;
  String GetText() const override { return FText; }
  // How many times a text was put on it.
  int32_t Writes() const { return FWrites; }
  void SetData(uint32_t format, const RawByteString& data) override;
  bool GetData(uint32_t format, RawByteString& data) const override;
  std::vector<uint32_t> Formats() const override;

  // Makes Open fail, as when another program holds the clipboard.
  void SetBusy(bool busy) { FBusy = busy; }

 private:
  std::map<String, uint32_t> FNames;
  std::vector<std::pair<uint32_t, RawByteString>> FData;
  String FText;
  int32_t FWrites = 0;
  bool FBusy = false;
};

// The clipboard in use (the process's in-memory one unless replaced).
IObjectClipboard& ObjectClipboard();
// Replaces it (nullptr: back to the in-memory one); returns the previous one.
std::unique_ptr<IObjectClipboard> SetObjectClipboard(std::unique_ptr<IObjectClipboard> clipboard);

}  // namespace olvarn
