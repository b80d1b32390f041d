// Named resources: ordered names with a byte-string datum each, optional
// xxHash32 hashes of the data, and for web content a MIME type per entry.
// Names, data, hashes (when on) and MIME types always have the same count
// and order.
#pragma once

#include <cstdint>
#include <memory>

#include "core/object_list.h"
#include "core/persistent.h"
#include "core/x_string_list.h"

namespace olvarn {

class TRessourceList : public TClipBoardAble {
  OLVARN_CLASS(TRessourceList)
 public:
  TRessourceList();
  ~TRessourceList() override;

  int Count() const { return FNames->Count(); }
  // Case-insensitive unless CaseSensitive.
  int IndexOf(const String& name) const { return FNames->IndexOf(name); }
  const String& Names(int index) const { return FNames->Get(index); }
  const TXStringList& NameList() const { return *FNames; }
  String NamesAsText() const { return FNames->Text(); }
  String NamesAsCommaText() const { return FNames->CommaText(); }
  bool CaseSensitive() const { return FNames->CaseSensitive(); }
  void SetCaseSensitive(bool value) { FNames->SetCaseSensitive(value); }
  const String& RessourceNameFormat() const { return FRessourceNameFormat; }
  void SetRessourceNameFormat(const String& value) { FRessourceNameFormat = value; }

  // The name is stamped with the time it was added (milliseconds of the
  // system's uptime, as its tag).
  virtual int AddName(const String& name);
  virtual int InsertName(int index, const String& name);
  virtual void Delete(int index);
  virtual void Move(int curIndex, int newIndex);
  virtual void Exchange(int indexA, int indexB);
  virtual void Clear();

  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

 protected:
  std::unique_ptr<TXStringList> FNames;
  String FRessourceNameFormat = u"RES%d";
  int32_t FNameID = 0;
};

class TStringRessourceList : public TRessourceList {
  OLVARN_CLASS(TStringRessourceList)
 public:
  TStringRessourceList();
  ~TStringRessourceList() override;

  // Names may repeat: no check for an existing one.
  int AddNamedRessource(const String& name, const RawByteString& data, TObject* object = nullptr);
  int AddNamedRessourceUTF8(const String& name, const String& text);
  // Replaces the datum of an existing name (DataChanged is not called), or adds.
  void SetNamedRessource(const String& name, const RawByteString& data);
  // The datum of the first entry of that name, or ''.
  RawByteString DataFromName(const String& name) const;
  void SetDataFromName(const String& name, const RawByteString& data);
  const RawByteString& Data(int index) const { return FData->Get(index); }
  void SetData(int index, const RawByteString& data);
  TObject* Objects(int index) const { return FData->GetObject(index); }
  // The datum decoded from UTF-8.
  String Values(const String& name) const;
  void SetValues(const String& name, const String& value);
  String ValueFromIndex(int index) const;
  void AddStringsAsUTF8(const TXStringList& strings);
  void SetStringsAsUTF8(const TXStringList& strings);
  void SetDatas(const TStringRessourceList& other);

  bool HashData() const { return FHash != nullptr; }
  void SetHashData(bool value);
  // The hash of entry index; HashData must be on.
  int32_t Hash(int index) const { return (*FHash)[index]; }
  static int32_t HashOf(std::string_view data);

  // name=datum lines (datum in the system code page), CR LF after each.
  String NameValuesText() const;
  void SetNameValuesText(StringView text);
  String NameValuesCommaText() const;
  void SetNameValuesCommaText(StringView text);

  // Called after SetData.
  virtual void DataChanged(int index);

  void Delete(int index) override;
  void Move(int curIndex, int newIndex) override;
  void Exchange(int indexA, int indexB) override;
  void Clear() override;
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

 protected:
  std::unique_ptr<TRawByteStringList> FData;
  std::unique_ptr<TIntegerList> FHash;
};

class TWebRessourceList : public TStringRessourceList {
  OLVARN_CLASS(TWebRessourceList)
 public:
  TWebRessourceList();
  ~TWebRessourceList() override;

  // A new entry starts with an empty MIME type.
  const String& MimeType(int index) const { return FMimeType->Get(index); }
  void SetMimeType(int index, const String& mimeType) { FMimeType->Put(index, mimeType); }

  int AddName(const String& name) override;
  int InsertName(int index, const String& name) override;
  void Delete(int index) override;
  void Move(int curIndex, int newIndex) override;
  void Exchange(int indexA, int indexB) override;
  void Clear() override;
  void WriteToFiler(TVirtualWriter& writer) const override;
  void ReadFromFiler(TVirtualReader& reader) override;

 private:
  std::unique_ptr<TXStringList> FMimeType;
};

}  // namespace olvarn
