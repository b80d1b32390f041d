// Blocking HTTP and HTTPS requests for occasional downloads (dictionaries,
// translation answers), through libcurl with certificates verified. The
// answer is kept in memory: body, content type, status code and text, and
// the raw response headers.
//
// Network failures never raise: they show as status code 0 (no request, the
// deadline passed, or a body shorter than its announced Content-Length) or as
// the status received.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/content_data.h"
#include "core/app_services.h"
#include "core/types.h"
#include "core/x_string_list.h"

namespace olvarn {

// One URL taken apart.
struct TServerPortAuth {
  String Server;
  int32_t Port = 0;
  String Obj;  // the path and query, with its leading "/"
  String AuthUser;
  String AuthPass;
  bool Secure = false;  // the scheme is https, in any letter case
};

// Splits the URL into info, which holds the caller's credentials on entry:
// port 443 for https, else 80; the host part follows the first "//"; "user:
// pass@" before the host replaces the credentials (a user without ':' is a
// user name with an empty password); ":port" sets the port when it is a
// number.
void SplitURL(const String& url, TServerPortAuth& info);


// The process-wide limit of simultaneous connections per server (6 at start).
void SetMaxConnectionsPerServer(int32_t count);
int32_t MaxConnectionsPerServer();

// Makes this unit the dictionaries' translation-server client
// (SetTranslationServerClient of core/multi_lang.h): the text is posted as
// plain text, no time-out beyond libcurl's. Done at start-up whenever this
// unit is linked; a program may call it again after replacing the client.
void RegisterTranslationServerClient();

class TWinInetDownloader {
 public:
  TWinInetDownloader();
  ~TWinInetDownloader();
  TWinInetDownloader(const TWinInetDownloader&) = delete;
  TWinInetDownloader& operator=(const TWinInetDownloader&) = delete;

  // The status code. timeout in ms: 0 or less, no deadline (libcurl's own
  // connection time-out); a negative value asks for a cached copy only, and
  // with no cache of answers here that request is never sent (status 0).
  // Upload data with a body makes the default verb "POST", else "GET".
  int32_t DownloadURL(const String& url, int32_t timeout, const TContentData* upload = nullptr,
                      const String& verb = {});

  const String& UserAgent() const { return FUserAgent; }
  void SetUserAgent(const String& v) { FUserAgent = v; }
  const String& Referrer() const { return FReferrer; }
  void SetReferrer(const String& v) { FReferrer = v; }
  int64_t ProgressDataSize() const { return FProgressDataSize; }
  const TContentData& ContentData() const { return FContentData; }
  const RawByteString& Data() const { return FContentData.Data; }
  const RawByteString& ContentType() const { return FContentData.MimeType; }
  String ContentTypeU() const;
  int64_t ContentSize() const { return FContentSize; }
  int32_t StatusCode() const { return FStatusCode; }
  const String& StatusText() const { return FStatusText; }
  bool BypassProxy() const { return FBypassProxy; }
  void SetBypassProxy(bool v) { FBypassProxy = v; }
  const String& ProxyUser() const { return FProxyUser; }
  void SetProxyUser(const String& v) { FProxyUser = v; }
  const String& ProxyPass() const { return FProxyPass; }
  void SetProxyPass(const String& v) { FProxyPass = v; }
  const String& AuthUser() const { return FAuthUser; }
  void SetAuthUser(const String& v) { FAuthUser = v; }
  const String& AuthPass() const { return FAuthPass; }
  void SetAuthPass(const String& v) { FAuthPass = v; }
  // Asks for gzip/deflate bodies and decodes them (on at creation).
  bool HttpDecoding() const { return FHttpDecoding; }
  void SetHttpDecoding(bool v) { FHttpDecoding = v; }
  // Called after each chunk received, ProgressDataSize holding the bytes so far.
  std::function<void(TWinInetDownloader* sender)> OnProgress;
  // Extra request header lines, one per item; made on first use.
  TXStringList& AdditionnalHeaders();
  // The response's status line and headers, one per line.
  const TXStringList& ResponseRawHeaders() const { return *FResponseRawHeaders; }

 private:
  struct TTransfer;

  String FUserAgent;
  String FReferrer;
  int64_t FProgressDataSize = 0;
  TContentData FContentData;
  int64_t FContentSize = 0;
  int32_t FStatusCode = 0;
  String FStatusText;
  bool FBypassProxy = false;
  String FProxyUser, FProxyPass, FAuthUser, FAuthPass;
  bool FHttpDecoding = true;
  std::unique_ptr<TXStringList> FAdditionalHeaders;
  std::unique_ptr<TXStringList> FResponseRawHeaders;
};

}  // namespace olvarn
