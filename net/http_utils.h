// Value types of the HTTP layer: the parsed request with its header table,
// the request wrapper handlers read parameters from, the reply builder with
// its cookies, and the URL and date helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/content_data.h"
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

// Limits the parser enforces on a request before the server reads its body.
constexpr int32_t cMaxContentLength = 0x7FFFFFFF;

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
  // The "content-length" header held digits whose value does not fit 32 bits
  // (or was negative): the server refuses such a request.
  bool FContentLengthInvalid = false;
  RawByteString FContentData;
  uint32_t FRequestID = 0;
  String RemoteAddr;

  // request: the request line and header (the parser stops at the first NUL).
  void Parse(std::string_view request);
  void ParseHeader(std::string_view request);
  void SetHeaderByName(const RawByteString& key, const RawByteString& value);
  void Clear();
  String Host() const;
  String DecodedURL() const;
  String Referrer() const;
};

// The process-wide request counter (first request gets 1).
uint32_t NextHTTPRequestID();

enum TCookieSameSite { cssUnspecified, cssStrict, cssLax };

class TCookie {
 public:
  String Name, Value, Path, Domain, Comment;
  int32_t MaxAgeInSecond = -1;
  bool HttpOnly = false;
  bool Secure = false;
  TCookieSameSite SameSite = cssUnspecified;

  // The whole "Set-Cookie: ..." line with its CR LF.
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

class THTTPRequestHelper {
 public:
  THTTPRequestHelper();
  explicit THTTPRequestHelper(const THTTPRequest& aRequest);
  ~THTTPRequestHelper();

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

 private:
  THTTPRequest FRequest;
  std::unique_ptr<TXStringList> FCookieParams, FURLParams;
  std::unique_ptr<TStringRessourceList> FFormParams, FParams, FPrivateParams;
  RawByteString FCSRF;
};

class THTTPReply {
 public:
  THTTPReply() = default;
  int32_t ErrorCode = 0;
  TContentData Content;
  RawByteString ContentDispositionUTF8;
  RawByteString AdditionalHeaderUTF8;
  String CookieDomain;
  int32_t Expire = 0;
  TDateTime LastModified = 0;
  String AllowCORS;
  bool LogAsException = false;

  void SetContentDisposition(StringView v);
  void SetAdditionalHeader(StringView v);
  // Replaces any cookie of the same name (any case), then appends.
  void AddCookie(std::unique_ptr<TCookie> aCookie);
  const std::vector<std::unique_ptr<TCookie>>& Cookies() const { return FCookies; }
  // Property write: "Cookies.<name>" sets a 90-day cookie on "/"; the
  // status and content type are the other names understood. True when known.
  bool SetProperty(const String& name, const String& value);

 private:
  std::vector<std::unique_ptr<TCookie>> FCookies;
};

}  // namespace olvarn
