// The binary filer reader over arbitrary bytes, as object files, archive
// catalogues and peer-to-peer packets are read. Three passes over the input:
// - a sequence of typed reads, each kind chosen by a selector byte taken
//   from the input itself, until the first error;
// - one variant, and when it reads, the check that writing and reading it
//   again is stable (write(read(x)) == write(read(write(read(x)))));
// - one string list in either of its two forms.
#include <cstddef>
#include <cstdint>

#include "core/binary_filer.h"
#include "core/exceptions.h"
#include "core/streams.h"
#include "core/x_string_list.h"

using namespace olvarn;

namespace {

void ReadOne(TBinaryReader& r, uint8_t selector) {
  switch (selector % 22) {
    case 0: r.ReadInt64(u""); break;
    case 1: r.ReadInteger(u""); break;
    case 2: r.ReadVersion(); break;
    case 3: r.ReadBoolean(u""); break;
    case 4: r.ReadChar(u""); break;
    case 5: r.ReadDataString(u""); break;
    case 6: r.ReadString(u""); break;
    case 7: r.ReadWideString(u""); break;
    case 8: r.ReadCurrency(u""); break;
    case 9: r.ReadSingle(u""); break;
    case 10: r.ReadFloat(u""); break;
    case 11: r.ReadDate(u""); break;
    case 12: r.ReadGUID(u""); break;
    case 13: r.ReadListBegin(u""); break;
    case 14: r.ReadListEnd(); break;
    case 15: r.EndOfList(); break;
    case 16: r.NextValue(); break;
    case 17: r.ReadVariant(u""); break;
    case 18: {
      TXStringList list;
      r.ReadStrings(u"", list);
      break;
    }
    case 19: {
      uint8_t buf[16];
      r.Read(buf, selector % 17);
      break;
    }
    case 20: r.ReadObjectBegin(u""); break;
    default: r.ReadObjectEnd(); break;
  }
}

RawByteString WriteVariant(const Variant& v) {
  TBlockStringStream out;
  TBinaryWriter w(&out, 16384);
  w.WriteVariant(u"", v);
  return out.ToDataString();
}

Variant ReadVariant(const RawByteString& bytes) {
  TReadOnlyStream in(bytes);
  TBinaryReader r(&in, 16384);
  return r.ReadVariant(u"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  const int32_t n = static_cast<int32_t>(size);

  {
    TReadOnlyStream in(data, n);
    TBinaryReader r(&in, 16384);
    try {
      for (int i = 0; i < 4096 && in.Position() < in.Size(); ++i) {
        uint8_t selector;
        r.Read(&selector, 1);
        ReadOne(r, selector);
      }
    } catch (const Exception&) {
    }
  }

  {
    TReadOnlyStream in(data, n);
    TBinaryReader r(&in, 16384);
    bool read = false;
    Variant v;
    try {
      v = r.ReadVariant(u"");
      read = true;
    } catch (const Exception&) {
    }
    if (read) {
      const RawByteString once = WriteVariant(v);
      const RawByteString twice = WriteVariant(ReadVariant(once));
      if (once != twice) __builtin_trap();
    }
  }

  {
    TReadOnlyStream in(data, n);
    TBinaryReader r(&in, 16384);
    TXStringList list;
    try {
      r.ReadStrings(u"", list);
    } catch (const Exception&) {
    }
  }
  return 0;
}
