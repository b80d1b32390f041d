// Objects that carry a name and a description: the pair itself (remembering
// which of the two changed), its columns NOM and DESCRIPTION in a database
// row, and a base class for objects that name themselves after their class
// and can be shown as HTML.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/persistent.h"
#include "core/types.h"

namespace olvarn {

class THierarchicalWriter;
class TSDBQuery;
class TWebRessourceList;

enum TNomDescriptionChange : uint8_t { ndcNom = 1, ndcDescription = 2 };
using TNomDescriptionChanges = uint8_t;  // a set of TNomDescriptionChange

class TBaseNomDescription : public TClipBoardAble {
  OLVARN_CLASS(TBaseNomDescription)
 public:
  TBaseNomDescription() = default;

  const String& Nom() const { return FNom; }
  const String& Description() const { return FDescription; }
  // A value that differs from the stored one is stored and marked changed.
  virtual void SetNom(const String& value);
  virtual void SetDescription(const String& value);
  virtual void SetNomDescr(const String& nom, const String& description);
  void Clear() { SetNomDescr({}, {}); }
  TNomDescriptionChanges Changes() const { return FChanges; }
  void SetChanges(TNomDescriptionChanges changes) { FChanges = changes; }

  // Nothing clears; another TBaseNomDescription is copied through SetNomDescr.
  void Assign(const TPersistent* source) override;
  // "Name" and "Description", or the single Boolean "NotEmpty" = false when both are empty.
  static void WriteToFiler(TVirtualWriter& writer, const String& nom, const String& description);
  static void ReadFromFiler(TVirtualReader& reader, String& nom, String& description);
  void WriteToFiler(TVirtualWriter& writer) const override;
  // Changes is cleared after reading.
  void ReadFromFiler(TVirtualReader& reader) override;
  // Attributes "Nom" and "Description", each when not empty.
  void SaveToHierarchicalWriter(THierarchicalWriter& writer) const;

 protected:
  String FNom, FDescription;
  TNomDescriptionChanges FChanges = 0;
};

class TNomDescription : public TBaseNomDescription {
  OLVARN_CLASS(TNomDescription)
 public:
  static constexpr int32_t NomMaxLength = 60;
  static constexpr int32_t DescriptionMaxLength = 255;

  // NOM without trailing blanks, DESCRIPTION as it stands; Changes is left alone.
  virtual void ReadFromDataSet(TSDBQuery& src);
  // The string parameters NOM and DESCRIPTION, after the length checks.
  virtual void WriteToParams(TSDBQuery& dest);
  static void DoReadFromDataSet(TSDBQuery& src, String& nom, String& description);
  // A text over its limit is cut when the user agrees (never inside a
  // surrogate pair); a refusal raises EAssertionFailed and sets nothing.
  static void DoWriteToParams(TSDBQuery& dest, String& nom, String& description);
};

class THTMLAbleObject : public TClipBoardAble {
  OLVARN_CLASS(THTMLAbleObject)
 public:
  // The error box "\"<class>\" cannot be edited, yet."; false.
  virtual bool Edit(bool readOnly);
  virtual String GetAsHTML(TWebRessourceList* additionnalRessources);
  virtual bool ExecuteHTMLAction(const String& href);
  // The page of GetAsHTML handed to ShowHTMLReportPreview ("Rapport" without caption).
  void DisplayAsHTML(const String& formCaption);
};

// The preview procedure (none by default; showing without one is an assertion failure).
using THTMLReportPreviewProc = std::function<int32_t(const String& caption, const RawByteString& page,
                                                     TWebRessourceList& resources)>;
void SetHTMLReportPreviewProc(THTMLReportPreviewProc proc);
int32_t ShowHTMLReportPreview(const String& caption, const RawByteString& page, TWebRessourceList& resources);

class TPolymorphicNamedObject : public THTMLAbleObject {
  OLVARN_CLASS(TPolymorphicNamedObject)
 public:
  TPolymorphicNamedObject();
  ~TPolymorphicNamedObject() override;

  TNomDescription& NomDescr() {
    EnsureInit();
    return *FNomDescr;
  }
  // Copies the given description into the owned one.
  virtual void SetNomDescr(const TNomDescription& value);
  const String& Name() const {
    EnsureInit();
    return FNomDescr->Nom();
  }
  // The name compared with a text without regard to case.
  int32_t CompareName(StringView text) const;
  // The first 60 characters of FriendlyName and 255 of FriendlyDescription; Changes cleared.
  virtual void InitNomDescr();
  virtual String FriendlyName() const { return ClassName(); }
  virtual String FriendlyDescription() const { return FriendlyName(); }

  // Version -1, then the description.
  void WriteToFiler(TVirtualWriter& writer) const override;
  // Version 0 or -1; any other raises the filer's version error.
  void ReadFromFiler(TVirtualReader& reader) override;
  void WriteToHierarchicalWriter(THierarchicalWriter& writer) const;
  bool Edit(bool readOnly) override;
  String GetAsHTML(TWebRessourceList* additionnalRessources) override;

 private:
  // The description takes the names of the most derived class: it is set up
  // on first use, once the object is fully constructed.
  void EnsureInit() const;
  std::unique_ptr<TNomDescription> FNomDescr;
  mutable bool FInitDone = false;
};

// The first `length` UTF-16 units of the text, one less when the cut would
// split a surrogate pair.
String TruncateText(const String& text, int32_t length);

}  // namespace olvarn
