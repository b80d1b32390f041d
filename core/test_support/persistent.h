// Shared by the object-model tests: hexadecimal views of byte strings and a
// small persistent class with two stored versions.
#pragma once

#include <string>
#include <string_view>

#include "core/binary_filer.h"
#include "core/persistent.h"

namespace olvarn::testing_support {

inline RawByteString Hex(std::string_view hex) {
  RawByteString out;
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Version 0 stored only the name; version 1 adds the amount.
class TPersistTestItem : public TClipBoardAble {
  OLVARN_CLASS(TPersistTestItem)
 public:
  TPersistTestItem() = default;
  TPersistTestItem(String name, int64_t amount) : Name(std::move(name)), Amount(amount) {}
  ~TPersistTestItem() override {
    if (Destroyed) ++*Destroyed;
  }
  void WriteToFiler(TVirtualWriter& writer) const override {
    TClipBoardAble::WriteToFiler(writer);
    writer.WriteVersion(WriteAsVersion);
    writer.WriteString(u"Name", Name);
    if (WriteAsVersion >= 1) writer.WriteInteger(u"Amount", Amount);
    writer.WriteVersionEnd();
  }
  void ReadFromFiler(TVirtualReader& reader) override {
    TClipBoardAble::ReadFromFiler(reader);
    int64_t version = reader.ReadVersion();
    if (version > 1) RaiseFilerException(version);
    Name = reader.ReadString(u"Name");
    Amount = version >= 1 ? reader.ReadInteger(u"Amount") : -1;
    reader.ReadVersionEnd();
  }

  String Name;
  int64_t Amount = 0;
  int32_t WriteAsVersion = 1;
  int* Destroyed = nullptr;
};

// A second class of the object model, for lists of mixed classes.
class TPersistTestOther : public TClipBoardAble {
  OLVARN_CLASS(TPersistTestOther)
 public:
  void WriteToFiler(TVirtualWriter& writer) const override {
    writer.WriteVersion(0);
    writer.WriteBoolean(u"Flag", Flag);
  }
  void ReadFromFiler(TVirtualReader& reader) override {
    if (int64_t v = reader.ReadVersion(); v != 0) RaiseFilerException(v);
    Flag = reader.ReadBoolean(u"Flag");
  }
  bool Flag = false;
};

}  // namespace olvarn::testing_support
