// Name=value parameter lines of attachments and transactions, and the builders
// that turn them into the binary parameter blocks of the client library.
#pragma once

#include <functional>
#include <vector>

#include "core/types.h"
#include "core/x_string_list.h"

namespace olvarn {

// The name=value lines of an attachment or a transaction: the maker's string
// list, whose owner may refuse any change (OnChanging raises before the list is
// touched) and learns of every change (OnChange, from the list).
class TFDBParamList : public TXStringList {
 public:
  std::function<void()> OnChanging;

  int Add(const String& s) override { return TXStringList::Add(s); }
  void Put(int index, const String& s) override;
  void Delete(int index) override;
  void Clear() override;
  void Exchange(int index1, int index2) override;
  void AddStrings(const TXStringList& strings) override;
  void InsertItem(int index, const String& s, TID64 tag) override;

  // Replaces the lines.
  void Assign(const std::vector<String>& lines);
  using TXStringList::Assign;
  // The lines as they stand.
  std::vector<String> Lines() const;

 private:
  void Changing() {
    if (OnChanging) OnChanging();
  }
};

// Largest value a parameter block item can carry behind its one-byte length.
constexpr size_t FDBMaxParamValueBytes = 255;

// The database parameter block for the lines (version byte first). Its texts
// (user, password, role, ...) are UTF-8; a block with a text beyond ASCII ends
// with isc_dpb_utf8_filename, which tells the client they are.
// Raises client error 9 (unsupported), 112 (unknown) or 118 (value too long);
// integer values that are not numbers raise EConvertError.
RawByteString BuildDPB(const std::vector<String>& lines);
// The transaction parameter block; empty for an empty list.
// Raises client error 11 (unsupported), 113 (unknown) or 118 (value too long).
RawByteString BuildTPB(const std::vector<String>& lines);
inline RawByteString BuildDPB(const TFDBParamList& params) { return BuildDPB(params.Lines()); }
inline RawByteString BuildTPB(const TFDBParamList& params) { return BuildTPB(params.Lines()); }

}  // namespace olvarn
