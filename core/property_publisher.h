// Reading and writing an object's published properties by name, as
// variants, without knowing its class. String-list and resource-list
// properties open up one level further: "Lines.name", "Res.entry",
// "Res.entry.data".
//
// A class publishes its properties with a table registered next to its class
// record (RegisterPublishedProperties), in declared order; a class's table
// follows those of its ancestors.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/exceptions.h"
#include "core/object.h"
#include "core/persistent.h"
#include "core/variant.h"

namespace olvarn {

class TXStringList;

enum TPublishedPropertyKind {
  pkString,       // text
  pkShortString,  // short text
  pkAnsiString,   // byte string
  pkInteger,      // 32-bit
  pkInt64,
  pkClass,        // an object: string lists and resource lists are opened up
  pkOther,
};

// One published property. A getter or setter left empty means the property
// cannot be read or written that way; only those of its kind are used.
struct TPublishedProperty {
  String Name;
  TPublishedPropertyKind Kind = pkOther;
  std::function<String(TObject*)> GetText;
  std::function<void(TObject*, const String&)> SetText;
  std::function<RawByteString(TObject*)> GetBytes;
  std::function<void(TObject*, const RawByteString&)> SetBytes;
  std::function<int64_t(TObject*)> GetInt;
  std::function<void(TObject*, int64_t)> SetInt;
  std::function<TObject*(TObject*)> GetObject;
  std::function<void(TObject*, TObject*)> SetObject;

  bool HasGetter() const { return GetText || GetBytes || GetInt || GetObject; }
  bool HasSetter() const { return SetText || SetBytes || SetInt || SetObject; }
};

void RegisterPublishedProperties(TClass cls, std::vector<TPublishedProperty> properties);
// The properties of the class and its ancestors, ancestors first.
std::vector<const TPublishedProperty*> PublishedProperties(TClass cls);

OLVARN_DECLARE_EXCEPTION(EVYXPropertiesException, Exception)
class EVYXPropertiesNotReadableException : public EVYXPropertiesException {
  OLVARN_EXCEPTION_BODY(EVYXPropertiesNotReadableException, EVYXPropertiesException)
 public:
  // "Property \"%s\" is not readable."
  static EVYXPropertiesNotReadableException ForProperty(const String& propertyName);
};

class IVYXProperties {
 public:
  virtual void CollectReadableProperties(TXStringList& strings) = 0;
  virtual void CollectWriteableProperties(TXStringList& strings) = 0;
  virtual Variant GetPropertyAsVariant(const String& name) = 0;
  virtual bool SetPropertyAsVariant(const String& name, const Variant& value) = 0;

 protected:
  ~IVYXProperties() = default;
};

enum TVYXPropertiesPublisherMode { ppmRead, ppmWrite };
using TVYXPropertiesPublisherModes = uint8_t;  // bit set of TVYXPropertiesPublisherMode
constexpr TVYXPropertiesPublisherModes ppmReadWrite = (1u << ppmRead) | (1u << ppmWrite);

class TVYXPropertiesPublisher : public TNonRefCountedObject, public IVYXProperties {
  OLVARN_CLASS(TVYXPropertiesPublisher)
 public:
  TVYXPropertiesPublisher() = default;
  TVYXPropertiesPublisher(TObject* owner, TVYXPropertiesPublisherModes modes) : FOwner(owner), FMode(modes) {}

  TObject* Owner() const { return FOwner; }
  void SetOwner(TObject* owner) { FOwner = owner; }

  void CollectReadableProperties(TXStringList& strings) override;
  void CollectWriteableProperties(TXStringList& strings) override;
  // EVYXPropertiesNotReadableException without ppmRead; empty for a name
  // that does not resolve.
  Variant GetPropertyAsVariant(const String& name) override;
  // False when not stored (also without ppmWrite).
  bool SetPropertyAsVariant(const String& name, const Variant& value) override;

 private:
  const TPublishedProperty* Find(StringView name) const;
  void Collect(TXStringList& strings, bool readable);

  TObject* FOwner = nullptr;
  TVYXPropertiesPublisherModes FMode = 0;
};

}  // namespace olvarn
