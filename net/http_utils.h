// Value types of the HTTP layer: the parsed request with its header table,
// the request wrapper handlers read parameters from, the reply builder with
// its cookies, and the URL and date helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/content_data.h"
#include "core/exceptions.h"
#include "core/property_publisher.h"
#include "core/resource_list.h"
#include "core/types.h"
#include "core/x_string_list.h"

namespace olvarn {

struct THTTPField {
  RawByteString Name;
  RawByteString Value;
};

// Header lines in arrival order, duplicates kept; names compared without
// regard to case.
class THTTPFields {
 public:
  void Add(const RawByteString& fieldName, const RawByteString& fieldValue);
  int Count() const { return static_cast<int>(FItems.size()); }
  void Clear() { FItems.clear(); }
  int IndexOfName(std::string_view name) const;
  // name=value lines, read as UTF-8.
  void AddToStrings(TXStringList& dest) const;
  RawByteString GetValue(std::string_view name) const;
  void SetValue(std::string_view name, const RawByteString& value);
  RawByteString GetName(int index) const;
  RawByteString GetValueFromIndex(int index) const;
  bool SameValueStr(int index, std::string_view value) const;

 private:
  std::vector<THTTPField> FItems;
};
using IHTTPFields = std::shared_ptr<THTTPFields>;

// The largest "content-length" the record holds.
constexpr int32_t cMaxContentLength = 0x7FFFFFFF;

// Why a request head cannot frame its body safely; the server refuses such a
// request and closes the connection. When several apply the larger wins.
enum THTTPHeadFault : uint8_t {
  hhfNone,
  // 413: a "content-length" of digits beyond 32 bits.
  hhfContentTooLarge,
  // 501: a "transfer-encoding" (coded bodies are not read here).
  hhfTransferEncoding,
  // 400: a "content-length" that is not digits, lengths that disagree,
  // "content-length" together with "transfer-encoding", a header line that is
  // no token, ":" and value, a bare CR or LF, a NUL byte.
  hhfMalformed,
};

struct THTTPRequest {
  IHTTPFields FFields;
  String FMethod;
  RawByteString FScheme;
  RawByteString FRawHost;
  RawByteString FRawURL;
  RawByteString FHTTPVersion;
  bool FSecure = false;
  RawByteString FExpect, FAccept, FAcceptLanguage, FAcceptEncoding, FAcceptCharSet, FRawReferrer,
      FRawOrigin, FCookie, FCacheControl, FRawIfModifiedSince, FRawIfNoneMatch, FConnection,
      FProxyConnection, FVia, FUserAgent, FContentType;
  int32_t FContentLength = 0;
  RawByteString FTransferEncoding;
  THTTPHeadFault FHeadFault = hhfNone;
  // Whether a "content-length" or a "transfer-encoding" was recorded: the
  // next one is checked against it without looking through every header.
  bool FContentLengthSeen = false, FTransferEncodingSeen = false;
  RawByteString FContentData;
  uint32_t FRequestID = 0;
  String RemoteAddr;

  // request: the request line and header (the parser stops at the first NUL).
  void Parse(std::string_view request);
  void ParseHeader(std::string_view request);
  // Records one header; "content-length" and "transfer-encoding" also update
  // FHeadFault (whatever order they come in).
  void SetHeaderByName(const RawByteString& key, const RawByteString& value);
  void AddHeadFault(THTTPHeadFault fault);
  void Clear();
  String Host() const;
  String DecodedURL() const;
  String Referrer() const;
};

// The process-wide request counter (first request gets 1).
uint32_t NextHTTPRequestID();

// A reply header line that would break the reply's header apart.
OLVARN_DECLARE_EXCEPTION(EHTTPInvalidHeader, Exception)
// EHTTPInvalidHeader "Reply header \"%s\" holds CR, LF or NUL" when the name
// or the value of a reply header line holds one of them.
void CheckReplyHeaderText(std::string_view name, std::string_view value);
// The same for one whole "name: value" line.
void CheckReplyHeaderLine(std::string_view line);
// Extra reply header lines as a handler gives them, each ending in CR LF (the
// last one may lack it): every line is checked as above, an empty line (which
// would end the header early) is refused too; the result has every line
// ending in CR LF.
RawByteString CheckedReplyHeaderLines(std::string_view lines);

enum TCookieSameSite { cssUnspecified, cssStrict, cssLax };

class TCookie {
 public:
  String Name, Value, Path, Domain, Comment;
  int32_t MaxAgeInSecond = -1;
  bool HttpOnly = false;
  bool Secure = false;
  TCookieSameSite SameSite = cssUnspecified;

  // The whole "Set-Cookie: ..." line with its CR LF. Domain and path are
  // written as they are: EHTTPInvalidHeader when they hold CR, LF or NUL.
  RawByteString GetHeaderValue() const;
};

// URL coding.
constexpr int cURLKeepFirstEquals = 1;
constexpr int cURLKeepAmpersand = 2;
constexpr int cURLPathStyle = 4;
RawByteString URLDecodeRaw(std::string_view data);
String URLDecodeUTF8(std::string_view data);
RawByteString URLEncodeRaw(std::string_view data, int flags);
RawByteString URLEncodeUTF8(StringView text, int flags);

// Splits at "&" and ";" outside a stretch quoted by quoteChar (literal or
// percent-encoded); each piece is URL-decoded, read as UTF-8 and added.
void SplitURLParams(std::string_view data, TXStringList& list, char quoteChar);
void DecodeFormParams(const RawByteString& body, TStringRessourceList& list);
void DecodeMultipartForm(const RawByteString& body, TStringRessourceList& list);

// Dates. LocalToGMT converts with the offset in force at that date.
TDateTime LocalToGMT(TDateTime localTime);
String FormatHTTPDate(TDateTime gmt);
RawByteString DateTimeToHTTPDate(TDateTime localDateTime);

// The request as handlers read it; its published properties are read (and
// its lists written) by name through IVYXProperties.
class THTTPRequestHelper : public TClipBoardAble, public IVYXProperties {
  OLVARN_CLASS(THTTPRequestHelper)
 public:
  THTTPRequestHelper();
  explicit THTTPRequestHelper(const THTTPRequest& aRequest);
  ~THTTPRequestHelper() override;

  const THTTPRequest& Request() const { return FRequest; }
  String URL() const { return FRequest.DecodedURL(); }
  String Referrer() const { return FRequest.Referrer(); }
  String Referer() const { return Referrer(); }
  String Origin() const;
  String Host() const { return FRequest.Host(); }
  const String& RemoteAddr() const { return FRequest.RemoteAddr; }
  const String& Method() const { return FRequest.FMethod; }
  String UserAgent() const;
  String FileName() const;
  String ContentType() const;
  const RawByteString& ContentData() const { return FRequest.FContentData; }
  TXStringList& Cookies();
  TXStringList& URLParams();
  TStringRessourceList& FormParams();
  TStringRessourceList& Params();
  TStringRessourceList& PrivateParams();
  const RawByteString& CSRF() const { return FCSRF; }
  void SetCSRF(const RawByteString& v) { FCSRF = v; }
  TVYXPropertiesPublisher& Properties() { return FProperties; }

  void CollectReadableProperties(TXStringList& strings) override { FProperties.CollectReadableProperties(strings); }
  void CollectWriteableProperties(TXStringList& strings) override {
    FProperties.CollectWriteableProperties(strings);
  }
  Variant GetPropertyAsVariant(const String& name) override { return FProperties.GetPropertyAsVariant(name); }
  bool SetPropertyAsVariant(const String& name, const Variant& value) override {
    return FProperties.SetPropertyAsVariant(name, value);
  }

 private:
  THTTPRequest FRequest;
  std::unique_ptr<TXStringList> FCookieParams, FURLParams;
  std::unique_ptr<TStringRessourceList> FFormParams, FParams, FPrivateParams;
  TVYXPropertiesPublisher FProperties{this, ppmReadWrite};
  RawByteString FCSRF;
};

// A reply as handlers build it. Published: StatusCode, ContentType, the
// write-only ContentDisposition and AdditionalHeader, and CustomHeaders
// (name=value lines, "CustomHeaders.<name>" by name).
class THTTPReply : public TClipBoardAble, public IVYXProperties {
  OLVARN_CLASS(THTTPReply)
 public:
  THTTPReply() = default;
  ~THTTPReply() override;
  int32_t ErrorCode = 0;
  TContentData Content;
  RawByteString ContentDispositionUTF8;
  RawByteString AdditionalHeaderUTF8;
  String CookieDomain;
  int32_t Expire = 0;
  TDateTime LastModified = 0;
  String AllowCORS;
  TXStringList CustomHeaders;
  bool LogAsException = false;

  void SetContentDisposition(StringView v);
  void SetAdditionalHeader(StringView v);
  // Replaces any cookie of the same name (any case), then appends.
  void AddCookie(std::unique_ptr<TCookie> aCookie);
  const std::vector<std::unique_ptr<TCookie>>& Cookies() const { return FCookies; }
  TVYXPropertiesPublisher& Properties() { return FProperties; }

  void CollectReadableProperties(TXStringList& strings) override { FProperties.CollectReadableProperties(strings); }
  void CollectWriteableProperties(TXStringList& strings) override {
    FProperties.CollectWriteableProperties(strings);
  }
  Variant GetPropertyAsVariant(const String& name) override { return FProperties.GetPropertyAsVariant(name); }
  // "Cookies.<name>" sets a 90-day cookie on "/" in CookieDomain (and
  // succeeds); every other name goes to the publisher.
  bool SetPropertyAsVariant(const String& name, const Variant& value) override;

 private:
  std::vector<std::unique_ptr<TCookie>> FCookies;
  TVYXPropertiesPublisher FProperties{this, ppmReadWrite};
};

}  // namespace olvarn
