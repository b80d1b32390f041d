// Tests, tolerant conversions and a display text for variants, and the
// reference-counted variant box that the formula engine carries values in.
#pragma once

#include <memory>

#include "core/types.h"
#include "core/variant.h"

namespace olvarn {

class IVariant : public IInterface {
 public:
  virtual Variant GetValue() const = 0;
  virtual bool IsArray() const = 0;
  virtual int32_t LowBound() const = 0;
  virtual int32_t HighBound() const = 0;
  virtual Variant GetItem(int32_t index) const = 0;
  virtual void SetItem(int32_t index, const Variant& value) = 0;
  // JavaScript-style literal text of the value (see TBoxedVariant::ToJSON).
  virtual String ToJSON() const = 0;
};

class TBoxedVariant : public IVariant {
 public:
  explicit TBoxedVariant(Variant value) : FValue(std::move(value)) {}
  explicit TBoxedVariant(const String& text) : FValue(text) {}

  const Variant& Value() const { return FValue; }
  void SetValue(Variant value) { FValue = std::move(value); }

  Variant GetValue() const override { return FValue; }
  bool IsArray() const override { return FValue.IsArray(); }
  // Bounds of the first dimension; a value that is no array has 0..-1.
  int32_t LowBound() const override { return 0; }
  int32_t HighBound() const override { return FValue.IsArray() ? FValue.ArrayLength() - 1 : -1; }
  // EVariantBadIndexError outside the bounds or on a value that is no array.
  Variant GetItem(int32_t index) const override;
  void SetItem(int32_t index, const Variant& value) override;
  // Arrays as [a,b], strings in double quotes with JavaScript escapes, dates
  // as (new Date(ms)), empty as "", Null as null, NaN and infinities by name,
  // other types as "#VAL!". Not JSON: it is read by script engines.
  String ToJSON() const override;

 private:
  Variant FValue;
};

// The JavaScript literal of a variant, as TBoxedVariant::ToJSON.
String VariantToJSON(const Variant& v);

// The shared boxes of the empty variant and of the empty text.
std::shared_ptr<IVariant> EmptyBoxedVariant();
std::shared_ptr<IVariant> EmptyTextBoxedVariant();

bool VariantHasValue(const Variant& v);
String VariantToDisplayString(const Variant& v, const String& defaultText);
inline String VariantToDisplayString(const Variant& v) { return VariantToDisplayString(v, String()); }
bool VariantTryToFloat(const Variant& v, double& value);
bool VariantToBooleanDef(const Variant& v, bool def);
// A text variant of the form "#", three characters, "!", anything.
bool VariantIsErrorText(const Variant& v);

}  // namespace olvarn
