/*
 * Keeps one table of published properties for each class in a process-wide map guarded by a mutex,
 * and lets a publisher bound to an owner object list, read and write those properties by name. A
 * name is split at its first dot: the part before the dot picks the property, searched
 * case-insensitively over the class and its ancestors, and the rest addresses an item inside a
 * string-list or resource-list property. Values pass through the property's std::function
 * accessors. Byte strings map one byte to one character, in both directions. The mode bits gate
 * every read and write.
 */
#include "core/property_publisher.h"

#include <map>
#include <mutex>

#include "core/code_page.h"
#include "core/format.h"
#include "core/resource_list.h"
#include "core/str_utils.h"
#include "core/x_string_list.h"

namespace olvarn {

OLVARN_IMPLEMENT_CLASS(TVYXPropertiesPublisher, TNonRefCountedObject)

EVYXPropertiesNotReadableException EVYXPropertiesNotReadableException::ForProperty(const String& propertyName) {
  return EVYXPropertiesNotReadableException(Format(u"Property \"%s\" is not readable.", {propertyName}));
}

namespace {
// Keyed by class record; one mutex covers both the registration and the lookup of tables.
struct TPropertyTables {
  std::mutex Lock;
  std::map<TClass, std::vector<TPublishedProperty>> Tables;
};
// The table is a function-local static, so it exists on first use, even when
// RegisterPublishedProperties is called from another file's static initializer.
TPropertyTables& Tables() {
  static TPropertyTables tables;
  return tables;
}

// Bytes as characters of the same codes (0 to 255), and back.
String BytesAsChars(std::string_view b) {
  String r;
  r.reserve(b.size());
  // Example: byte 0xE9 becomes the character U+00E9.
  for (unsigned char c : b) r += static_cast<char16_t>(c);
  return r;
}
RawByteString CharsAsBytes(StringView s) {
  RawByteString r;
  r.reserve(s.size());
  // Only the low eight bits of each character are kept, so U+0141 becomes byte 0x41; characters
  // above 255 do not come back unchanged.
  for (char16_t c : s) r += static_cast<char>(c & 0xFF);
  return r;
}

bool IsTextKind(TPublishedPropertyKind k) { return k == pkString || k == pkShortString; }
}  // namespace

void RegisterPublishedProperties(TClass cls, std::vector<TPublishedProperty> properties) {
  auto& t = Tables();
  std::lock_guard guard(t.Lock);
  // Registering a class again replaces its whole table.
  t.Tables[cls] = std::move(properties);
}

std::vector<const TPublishedProperty*> PublishedProperties(TClass cls) {
  std::vector<TClass> chain;
  // The chain runs from the class up to the root and is then walked backwards, so ancestors'
  // properties come first. Classes without a table add nothing, and a null class gives an empty
  // list.
  for (TClass c = cls; c; c = c->Parent) chain.push_back(c);
  std::vector<const TPublishedProperty*> r;
  auto& t = Tables();
  std::lock_guard guard(t.Lock);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto found = t.Tables.find(*it);
    if (found == t.Tables.end()) continue;
    for (const auto& p : found->second) r.push_back(&p);
  }
  return r;
}

const TPublishedProperty* TVYXPropertiesPublisher::Find(StringView name) const {
  if (!FOwner) return nullptr;
  for (const TPublishedProperty* p : PublishedProperties(FOwner->ClassType()))
    if (SameText(p->Name, name)) return p;
  return nullptr;
}

void TVYXPropertiesPublisher::Collect(TXStringList& strings, bool readable) {
  if (!FOwner) return;
  for (const TPublishedProperty* p : PublishedProperties(FOwner->ClassType())) {
    // Readable listing needs a getter and writable listing needs a setter. SetPropertyAsVariant
    // also accepts object properties that have only a getter, and this listing leaves those out of
    // the writable list.
    if (readable ? !p->HasGetter() : !p->HasSetter()) continue;
    if (IsTextKind(p->Kind) || p->Kind == pkAnsiString) {
      strings.Add(p->Name);
      continue;
    }
    // Integer and other kinds are never listed. An object is listed only when it is a resource
    // list, which is tested first, or a string list.
    if (p->Kind != pkClass || !p->GetObject) continue;
    TObject* obj = p->GetObject(FOwner);
    if (auto* res = dynamic_cast<TStringRessourceList*>(obj)) {
      strings.Add(p->Name);
      for (int i = 0; i < res->Count(); ++i) {
        // Entries with empty names are skipped. Each named resource gives two names: the entry and
        // its ".data" form.
        if (res->Names(i).empty()) continue;
        strings.Add(p->Name + u'.' + res->Names(i));
        strings.Add(p->Name + u'.' + res->Names(i) + u".data");
      }
    } else if (auto* list = dynamic_cast<TXStringList*>(obj)) {
      strings.Add(p->Name);
      for (int i = 0; i < list->Count(); ++i) {
        String itemName = list->GetName(i);
        if (!itemName.empty()) strings.Add(p->Name + u'.' + itemName);
      }
    }
  }
}

void TVYXPropertiesPublisher::CollectReadableProperties(TXStringList& strings) {
  // Without the read bit, the list is left as it was.
  if (FMode & (1u << ppmRead)) Collect(strings, true);
}

void TVYXPropertiesPublisher::CollectWriteableProperties(TXStringList& strings) {
  if (FMode & (1u << ppmWrite)) Collect(strings, false);
}

Variant TVYXPropertiesPublisher::GetPropertyAsVariant(const String& name) {
  if (!(FMode & (1u << ppmRead))) throw EVYXPropertiesNotReadableException::ForProperty(name);
  // Example: "Res.logo.data" gives the property "Res" and the sub-name "logo.data". A name without
  // a dot gives an empty sub-name.
  size_t dot = name.find(u'.');
  StringView propName = StringView(name).substr(0, dot);
  String sub = dot == String::npos ? String() : name.substr(dot + 1);
  const TPublishedProperty* p = Find(propName);
  if (!p || !p->HasGetter()) return {};
  // Text and byte properties take no sub-name; with one, the result is empty. Integer kinds fall
  // through to an empty result below.
  if (IsTextKind(p->Kind) && p->GetText) return sub.empty() ? Variant(p->GetText(FOwner)) : Variant();
  if (p->Kind == pkAnsiString && p->GetBytes)
    return sub.empty() ? Variant(BytesAsChars(p->GetBytes(FOwner))) : Variant();
  if (p->Kind != pkClass || !p->GetObject) return {};
  TObject* obj = p->GetObject(FOwner);
  if (auto* res = dynamic_cast<TStringRessourceList*>(obj)) {
    if (sub.empty()) {
      TXStringList items;
      // Without a sub-name the whole resource list is returned as comma text of name=value pairs.
      for (int i = 0; i < res->Count(); ++i) items.Add(res->Names(i) + u'=' + res->ValueFromIndex(i));
      return Variant(items.CommaText());
    }
    // For "logo.data" the entry name runs up to the first dot, giving "logo". A sub-name ending in
    // "_DATA" is passed on whole.
    if (StrIEndsWith(sub, u".data")) return Variant(BytesAsChars(res->DataFromName(sub.substr(0, sub.find(u'.')))));
    if (StrIEndsWith(sub, u"_DATA")) return Variant(BytesAsChars(res->DataFromName(sub)));
    return Variant(res->Values(sub));
  }
  if (auto* list = dynamic_cast<TXStringList*>(obj))
    return sub.empty() ? Variant(list->CommaText()) : Variant(list->GetValue(sub));
  return {};
}

bool TVYXPropertiesPublisher::SetPropertyAsVariant(const String& name, const Variant& value) {
  // Returns false, not an exception, when the write bit is missing, unlike the read path.
  if (!(FMode & (1u << ppmWrite))) return false;
  size_t dot = name.find(u'.');
  StringView propName = StringView(name).substr(0, dot);
  String sub = dot == String::npos ? String() : name.substr(dot + 1);
  const TPublishedProperty* p = Find(propName);
  if (!p) return false;
  const bool objectWithGetter = p->Kind == pkClass && p->GetObject;
  // An object property with only a getter is still writable, because its items are changed in
  // place.
  if (!p->HasSetter() && !objectWithGetter) return false;
  switch (p->Kind) {
    case pkInteger:
    case pkInt64:
      if (!sub.empty() || !p->SetInt) return false;
      // A 32-bit property takes the value converted to 32 bits.
      p->SetInt(FOwner, p->Kind == pkInteger ? int64_t(value.AsInteger()) : value.AsInt64());
      return true;
    case pkString:
    case pkShortString:
      if (!sub.empty() || !p->SetText) return false;
      // A Variant conversion error from AsString or AsInteger propagates out of this method rather
      // than becoming false.
      p->SetText(FOwner, value.AsString());
      return true;
    case pkAnsiString:
      if (!sub.empty() || !p->SetBytes) return false;
      p->SetBytes(FOwner, CharsAsBytes(value.AsString()));
      return true;
    case pkClass: {
      if (!p->GetObject) return false;
      TObject* obj = p->GetObject(FOwner);
      if (auto* res = dynamic_cast<TStringRessourceList*>(obj)) {
        if (sub.empty()) {
          TXStringList items;
          items.SetCommaText(value.AsString());
          // The whole-list form clears the resource list first, so entries missing from the new
          // text are dropped.
          res->Clear();
          for (int i = 0; i < items.Count(); ++i) res->SetValues(items.GetName(i), items.ValueFromIndex(i));
        } else if (StrIEndsWith(sub, u".data")) {
          res->SetDataFromName(sub.substr(0, sub.find(u'.')), StringToAnsi(value.AsString()));
        } else {
          res->SetValues(sub, value.AsString());
        }
        return true;
      }
      if (auto* list = dynamic_cast<TXStringList*>(obj)) {
        if (sub.empty()) list->SetCommaText(value.AsString());
        else list->SetValue(sub, value.AsString());
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace olvarn
