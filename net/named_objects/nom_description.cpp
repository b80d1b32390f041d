/*
 * Keeps a name and description pair that records which half changed. The pair moves through the
 * binary filer, a hierarchical writer and the NOM and DESCRIPTION columns of a query. The file
 * also builds an object base class that names itself after its most derived class. Setters store
 * only differing values and set a change flag; reading from a filer clears the flags, while
 * reading a row leaves them alone. Length limits are enforced when parameters are written, by
 * asking the user to accept a cut. HTML display goes through one process-wide preview procedure
 * kept under a mutex, and that procedure must be set before any object is shown.
 */
#include "net/named_objects/nom_description.h"

#include <mutex>

#include "core/app_services.h"
#include "core/binary_filer.h"
#include "core/format.h"
#include "core/hierarchical_writer.h"
#include "core/multi_lang.h"
#include "core/resource_list.h"
#include "core/str_utils.h"
#include "core/string_iterator.h"
#include "data/sdb_query.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TBaseNomDescription, TClipBoardAble)
OLVARN_IMPLEMENT_CLASS(TNomDescription, TBaseNomDescription)
OLVARN_IMPLEMENT_CLASS(THTMLAbleObject, TClipBoardAble)
OLVARN_IMPLEMENT_CLASS(TPolymorphicNamedObject, THTMLAbleObject)

namespace {
// Registers the four classes when this file's statics are initialised, so they are known to the
// class registry without any explicit call.
struct TRegistrar {
  TRegistrar() {
    RegisterClass(&TBaseNomDescription::StaticClass());
    RegisterClass(&TNomDescription::StaticClass());
    RegisterClasses({&TPolymorphicNamedObject::StaticClass(), &THTMLAbleObject::StaticClass()});
  }
} GRegistrar;

// Guards GPreview, which is only set and read while this lock is held.
std::mutex GPreviewLock;
THTMLReportPreviewProc GPreview;
}  // namespace

String TruncateText(const String& text, int32_t length) {
  // A negative length is treated as zero and gives an empty text.
  if (length < 0) length = 0;
  if (static_cast<size_t>(length) >= text.size()) return text;
  size_t cut = static_cast<size_t>(length);
  // When the last kept unit is a high surrogate whose low half would be cut off, the whole pair is
  // dropped. For example, "a", U+1F600, "b" with length 2 keeps only "a", while length 3 keeps the
  // pair. text[cut] is in range here because cut is below the size.
  if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF && text[cut] >= 0xDC00 && text[cut] <= 0xDFFF)
    --cut;
  return text.substr(0, cut);
}

// ---- TBaseNomDescription -------------------------------------------------------------

void TBaseNomDescription::SetNom(const String& value) {
  // An equal value returns without setting the flag, so Changes reports only real differences;
  // Assign and SetNomDescr rely on this.
  if (value == FNom) return;
  FNom = value;
  FChanges |= ndcNom;
}

void TBaseNomDescription::SetDescription(const String& value) {
  if (value == FDescription) return;
  FDescription = value;
  FChanges |= ndcDescription;
}

void TBaseNomDescription::SetNomDescr(const String& nom, const String& description) {
  SetNom(nom);
  SetDescription(description);
}

void TBaseNomDescription::Assign(const TPersistent* source) {
  // A null source goes through Clear, which flags each half that was not already empty.
  if (!source) {
    Clear();
    return;
  }
  auto* other = dynamic_cast<const TBaseNomDescription*>(source);
  Check(other != nullptr, ClassName() + u".Assign: got wrong class type : " + source->ClassName() + u"!");
  // Copying through the setters flags only the halves that differ from the source.
  SetNomDescr(other->FNom, other->FDescription);
}

void TBaseNomDescription::WriteToFiler(TVirtualWriter& writer, const String& nom, const String& description) {
  // One non-empty half is enough to write both strings; only a fully empty pair uses the short
  // Boolean form.
  if (!nom.empty() || !description.empty()) {
    writer.WriteString(u"Name", nom);
    writer.WriteString(u"Description", description);
  } else {
    writer.WriteBoolean(u"NotEmpty", false);
  }
}

void TBaseNomDescription::ReadFromFiler(TVirtualReader& reader, String& nom, String& description) {
  // The reader looks ahead at the next value's type. A false Boolean can only be the empty marker,
  // because the full form starts with a string.
  if (reader.NextValue() == vaFalse) {
    reader.ReadBoolean(u"NotEmpty");
    nom.clear();
    description.clear();
  } else {
    nom = reader.ReadString(u"Name");
    description = reader.ReadString(u"Description");
  }
}

void TBaseNomDescription::WriteToFiler(TVirtualWriter& writer) const {
  TClipBoardAble::WriteToFiler(writer);
  WriteToFiler(writer, FNom, FDescription);
}

void TBaseNomDescription::ReadFromFiler(TVirtualReader& reader) {
  TClipBoardAble::ReadFromFiler(reader);
  ReadFromFiler(reader, FNom, FDescription);
  // The fields were filled directly from storage rather than edited, so no change flag should
  // remain.
  FChanges = 0;
}

void TBaseNomDescription::SaveToHierarchicalWriter(THierarchicalWriter& writer) const {
  if (!FNom.empty()) writer.SetAttribute(u"Nom", FNom);
  if (!FDescription.empty()) writer.SetAttribute(u"Description", FDescription);
}

// ---- TNomDescription -----------------------------------------------------------------

void TNomDescription::ReadFromDataSet(TSDBQuery& src) { DoReadFromDataSet(src, FNom, FDescription); }
void TNomDescription::WriteToParams(TSDBQuery& dest) { DoWriteToParams(dest, FNom, FDescription); }

void TNomDescription::DoReadFromDataSet(TSDBQuery& src, String& nom, String& description) {
  // Fixed-width columns come back padded with blanks, so only NOM is trimmed and DESCRIPTION keeps
  // its trailing blanks. The fields are written directly, so Changes is untouched.
  nom = TrimRight(src.GetStringField(u"NOM"));
  description = src.GetStringField(u"DESCRIPTION");
}

namespace {
// Shortens the text in place when the user accepts the cut shown in the question, then checks
// again: a refusal leaves the text over its limit and raises. Sizes are widened to 64 bits before
// they are compared with the signed limit. Example: 61 characters against a limit of 60 are
// offered as 60, and a cut through a surrogate pair would give 59.
void Limit(String& text, int32_t limit, const char16_t* question) {
  if (static_cast<int64_t>(text.size()) > limit) {
    const String cut = TruncateText(text, limit);
    if (QuestionDlgFmt(TranslateThreadText(question), {text, limit, cut}, true)) text = cut;
  }
  if (static_cast<int64_t>(text.size()) > limit)
    throw EAssertionFailed(Format(TranslateThreadText(u"La Chaine %0:s (%1:d cars) ne doit pas faire plus de %2:d de longueur"),
                                  {text, static_cast<int64_t>(text.size()), limit}));
}
}  // namespace

// The strings are taken by reference, so an accepted cut also shortens the caller's fields without
// touching Changes. If the name is refused, the description is never checked and neither parameter
// is set.
void TNomDescription::DoWriteToParams(TSDBQuery& dest, String& nom, String& description) {
  Limit(nom, NomMaxLength,
        u"Le nom \"%0:s\"\r\nest plus long que les %1:d caract\u00E8res autoris\u00E9s et va \u00EAtre raccourci en "
        u":\r\n%2:s\r\nAutorisez-vous la troncature ?");
  Limit(description, DescriptionMaxLength,
        u"La description \"%0:s\"\r\nest plus longue que les %1:d caract\u00E8res autoris\u00E9s et va \u00EAtre "
        u"raccourcie en :\r\n%2:s\r\nAutorisez-vous la troncature ?");
  dest.SetStringParam(u"NOM", nom);
  dest.SetStringParam(u"DESCRIPTION", description);
}

// ---- THTMLAbleObject -----------------------------------------------------------------

bool THTMLAbleObject::Edit(bool) {
  ErrorDlg(Format(u"\"%s\" cannot be edited, yet.", {ClassName()}));
  return false;
}
String THTMLAbleObject::GetAsHTML(TWebRessourceList*) { return {}; }
bool THTMLAbleObject::ExecuteHTMLAction(const String&) { return false; }

void THTMLAbleObject::DisplayAsHTML(const String& formCaption) {
  // The resources gathered by GetAsHTML travel with the wrapped page to the preview procedure.
  TWebRessourceList resources;
  const String body = GetAsHTML(&resources);
  const String caption = formCaption.empty() ? String(u"Rapport") : formCaption;
  ShowHTMLReportPreview(caption, MakeHTMLPage(body, caption), resources);
}

void SetHTMLReportPreviewProc(THTMLReportPreviewProc proc) {
  std::lock_guard<std::mutex> g(GPreviewLock);
  GPreview = std::move(proc);
}

int32_t ShowHTMLReportPreview(const String& caption, const RawByteString& page, TWebRessourceList& resources) {
  // The procedure is copied under the lock and called after the lock is released. A long preview
  // therefore does not hold the mutex, and the procedure may itself call SetHTMLReportPreviewProc
  // without deadlocking.
  THTMLReportPreviewProc proc;
  {
    std::lock_guard<std::mutex> g(GPreviewLock);
    proc = GPreview;
  }
  Check(static_cast<bool>(proc), u"ShowHTMLReportPreview: no preview procedure registered");
  return proc(caption, page, resources);
}

// ---- TPolymorphicNamedObject ---------------------------------------------------------

TPolymorphicNamedObject::TPolymorphicNamedObject() : FNomDescr(std::make_unique<TNomDescription>()) {}
TPolymorphicNamedObject::~TPolymorphicNamedObject() = default;

void TPolymorphicNamedObject::EnsureInit() const {
  // The virtual FriendlyName cannot give the derived name during construction, so the description
  // is filled on first use instead. The flag is set before InitNomDescr runs, so a FriendlyName
  // that reads Name does not recurse.
  if (FInitDone) return;
  FInitDone = true;
  const_cast<TPolymorphicNamedObject*>(this)->InitNomDescr();
}

void TPolymorphicNamedObject::InitNomDescr() {
  FInitDone = true;
  FNomDescr->SetNomDescr(TruncateText(FriendlyName(), TNomDescription::NomMaxLength),
                         TruncateText(FriendlyDescription(), TNomDescription::DescriptionMaxLength));
  // The initial naming is not an edit, so its flags are cleared.
  FNomDescr->SetChanges(0);
}

void TPolymorphicNamedObject::SetNomDescr(const TNomDescription& value) {
  // Initialising first stops a later lazy initialisation from overwriting the assigned value.
  // Assign then flags only the halves that differ from the friendly names.
  EnsureInit();
  FNomDescr->Assign(&value);
}

int32_t TPolymorphicNamedObject::CompareName(StringView text) const { return CompareText(Name(), text); }

void TPolymorphicNamedObject::WriteToFiler(TVirtualWriter& writer) const {
  THTMLAbleObject::WriteToFiler(writer);
  writer.WriteVersion(-1);
  // The lazy setup runs before the description is written, so an object that was never touched
  // still stores its friendly names.
  EnsureInit();
  FNomDescr->WriteToFiler(writer);
}

void TPolymorphicNamedObject::ReadFromFiler(TVirtualReader& reader) {
  THTMLAbleObject::ReadFromFiler(reader);
  const int64_t version = reader.ReadVersion();
  // Both accepted versions are read the same way from here on.
  if (version != 0 && version != -1) TReadWriteAble::RaiseFilerException(ClassName(), version);
  // Marking the object as initialised keeps the values just read from being replaced by friendly
  // names on first use.
  FInitDone = true;
  FNomDescr->ReadFromFiler(reader);
}

void TPolymorphicNamedObject::WriteToHierarchicalWriter(THierarchicalWriter& writer) const {
  EnsureInit();
  FNomDescr->SaveToHierarchicalWriter(writer);
  // The three class attributes are always written, unlike Nom and Description, which are skipped
  // when empty.
  writer.SetAttribute(u"ClassName", ClassName());
  writer.SetAttribute(u"FriendlyName", FriendlyName());
  writer.SetAttribute(u"FriendlyDescription", FriendlyDescription());
}

bool TPolymorphicNamedObject::Edit(bool) {
  ErrorDlg(Format(u"\"%s\" cannot be edited, yet.", {FriendlyName()}));
  return false;
}

String TPolymorphicNamedObject::GetAsHTML(TWebRessourceList*) {
  EnsureInit();
  // Each half is escaped by TextToHTML before the two are joined with a line break; the sample
  // class gives "TSample<br>TSample".
  return TextToHTML(FNomDescr->Nom(), false) + u"<br>" + TextToHTML(FNomDescr->Description(), false);
}

}  // namespace olvarn
