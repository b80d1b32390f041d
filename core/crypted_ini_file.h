// The settings-file class: an ini file held wholly in memory, read at creation
// and written back in one go by UpdateFile, plain or in the protected "!CP"
// form.
//
// "!CP" form (bytes, no byte-order mark):
//   "!CP " + UTF-8 user name + " on " + computer name + CR LF   (for people only)
//   base64 of the protected payload, lines of 76 characters joined by CR LF,
//   no line break after the last line.
// The payload is ProtectData (core/data_protection.h, bound to the current
// user) of a zlib stream (RFC 1950, level 9) of the UTF-8 ini text. The ini
// text is the same as the plain form's: lines ended by CR LF.
//
// Plain form: UTF-8 without byte-order mark when written; read by the rule of
// every text file (DecodeTextFileBytes: byte-order mark, else UTF-8 when
// valid, else the system code page). A text holding a lone surrogate, which
// UTF-8 cannot carry, is written as UTF-16LE with its byte-order mark instead
// (inside the "!CP" payload too), so the file keeps what it read.
//
// Not guarded: callers sharing one object hold their own lock.
#pragma once

#include <memory>
#include <vector>

#include "core/object.h"
#include "core/types.h"

namespace olvarn {

// The ini-file base: the file name, the string operations a concrete class
// supplies, and the typed readers and writers built on them.
class TCustomIniFile : public TObject {
  OLVARN_CLASS(TCustomIniFile)

 public:
  explicit TCustomIniFile(String fileName) : FFileName(std::move(fileName)) {}
  ~TCustomIniFile() override = default;

  const String& FileName() const { return FFileName; }

  virtual String ReadString(const String& section, const String& ident, const String& defaultValue) = 0;
  virtual void WriteString(const String& section, const String& ident, const String& value) = 0;
  virtual void ReadSection(const String& section, TStringDynArray& list) = 0;
  virtual void ReadSections(TStringDynArray& list) = 0;
  virtual void ReadSectionValues(const String& section, TStringDynArray& list) = 0;
  virtual void EraseSection(const String& section) = 0;
  virtual void DeleteKey(const String& section, const String& ident) = 0;
  virtual void UpdateFile() = 0;

  // Decimal or hexadecimal ("0x", "$") integer; the default for other text.
  int32_t ReadInteger(const String& section, const String& ident, int32_t defaultValue);
  void WriteInteger(const String& section, const String& ident, int32_t value);
  // An integer other than 0 is true; "1"/"0" on writing.
  bool ReadBool(const String& section, const String& ident, bool defaultValue);
  void WriteBool(const String& section, const String& ident, bool value);
  // True when the section holds at least one line.
  bool SectionExists(const String& section);
  bool ValueExists(const String& section, const String& ident);

 private:
  String FFileName;
};

class TCryptedIniFile : public TCustomIniFile {
  OLVARN_CLASS(TCryptedIniFile)

 public:
  // Reads the file at once; a missing file gives an empty object. A file that
  // cannot be read raises the system error; a "!CP" file that cannot be
  // decoded raises "Unable to read crypted ini file \"<name>\" (<reason>)".
  explicit TCryptedIniFile(const String& fileName);
  ~TCryptedIniFile() override;

  bool Crypted() const { return FCrypted; }
  void SetCrypted(bool value) { FCrypted = value; }
  // Time of the last load, whole seconds since 1970-01-01 UTC.
  int64_t LoadTimeStamp() const { return FLoadTimeStamp; }

  void Clear();
  String ReadString(const String& section, const String& ident, const String& defaultValue) override;
  // An empty value deletes the key; the section is created when missing.
  void WriteString(const String& section, const String& ident, const String& value) override;
  // Names of the section's lines ('' for a line without '=').
  void ReadSection(const String& section, TStringDynArray& list) override;
  void ReadSections(TStringDynArray& list) override;
  // The section's lines as name=value.
  void ReadSectionValues(const String& section, TStringDynArray& list) override;
  void EraseSection(const String& section) override;
  void DeleteKey(const String& section, const String& ident) override;
  // Writes the whole content in the form Crypted says, replacing the file in
  // one step (the protected form with mode 0600). Raises EFileSave or the
  // protection's error; in both cases the file on disk is untouched.
  void UpdateFile() override;

  // The content as ini lines: "[name]", the lines, one empty line per section.
  void GetStrings(TStringDynArray& list) const;
  // Replaces the content by parsing the lines.
  void SetStrings(const TStringDynArray& lines);

 private:
  struct TSection {
    String Name;
    std::vector<String> Lines;  // "name=value", or a line without '='
  };
  void LoadFile();
  TSection* FindSection(const String& name);

  bool FCrypted = false;
  std::vector<std::unique_ptr<TSection>> FSections;
  int64_t FLoadTimeStamp = 0;
};

// Build and read the "!CP" form. entropy: extra secret bound into the
// protection (TCryptedIniFile passes none).
RawByteString EncodeCryptedIniText(const String& text, const RawByteString& entropy = {});
// The bytes must begin with "!CP" (checked assertion).
String DecodeCryptedIniText(const RawByteString& bytes, const RawByteString& entropy = {});

}  // namespace olvarn
