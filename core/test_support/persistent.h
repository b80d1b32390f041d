// Shared by the object-model tests: a small persistent class with two stored
// versions (and the hexadecimal views of core/test_support/hex.h).
#pragma once

#include <string>
#include <string_view>

#include "core/binary_filer.h"
#include "core/test_support/hex.h"
#include "core/persistent.h"

namespace olvarn::testing_support {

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
