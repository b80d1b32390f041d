// The request broker: per-request handler classes chosen by URL file, the
// server base that keeps them, and the web request/response adapter handlers
// and the request log see.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/content_data.h"
#include "core/resource_list.h"
#include "core/types.h"
#include "core/x_string_list.h"
#include "net/http_utils.h"

namespace olvarn {

class TDovrelServerBase;

// One handler object per request, freed after it.
class TTessaline {
 public:
  TTessaline();
  virtual ~TTessaline();
  TTessaline(const TTessaline&) = delete;
  TTessaline& operator=(const TTessaline&) = delete;

  // The name of the handler's class, as its class reference registered it.
  const String& ClassName() const { return FClassName; }
  void SetClassName(const String& name) { FClassName = name; }
  // Class operations; a handler class hides them with its own statics.
  static bool ExecutesExtension(const String&) { return false; }
  static bool LowPriority() { return false; }
  static String ServerStatus() { return u"Ok."; }
  static String RefreshServer() { return u"<i>N/A<i>"; }
  static String ServerVersionInfo(const String& className);

  // The reply body; errorCode starts at 200.
  virtual TContentData Execute(int32_t& errorCode);
  virtual bool LogAsException() { return false; }

  void* ServerObject = nullptr;
  int32_t HttpPort = 0;
  String LocalBasePath;
  int32_t Expiration = 0;
  void* OwnerThread = nullptr;
  TDateTime LastModified = 0;
  String AllowCORS;
  bool RequestHTTPCompression = false;
  int64_t RequestID = 0;

  const THTTPRequest& HttpData() const { return FHttpData; }
  void SetHttpData(const THTTPRequest& request);
  THTTPRequestHelper& RequestHelper();
  const RawByteString& ParamString() const { return FParamString; }
  const RawByteString& ContentType() const { return FContentType; }
  void SetContentType(const RawByteString& v) { FContentType = v; }
  TXStringList& Params();
  TWebRessourceList& FormParams();
  TXStringList& CookieParams();
  TRawByteStringList& AdditionalHeader();
  void SetAdditionalHeader(const TRawByteStringList& lines);
  std::vector<std::unique_ptr<TCookie>>& CookieList() { return FCookies; }
  bool HasCookiesOrHeaderLines() const;
  // Every cookie's Set-Cookie line, then every non-empty extra header line.
  // EHTTPInvalidHeader when a line or a cookie's domain or path holds CR, LF
  // or NUL.
  RawByteString ComposeReplyHeader() const;

 private:
  String FClassName = u"TTessaline";
  THTTPRequest FHttpData;
  std::unique_ptr<THTTPRequestHelper> FRequestHelper;
  RawByteString FParamString;
  RawByteString FContentType;
  String FRequestedFile;
  std::unique_ptr<TXStringList> FURLParams, FCookieParams;
  std::unique_ptr<TWebRessourceList> FFormParams;
  std::unique_ptr<TRawByteStringList> FAdditionalHeader;
  std::vector<std::unique_ptr<TCookie>> FCookies;
};

// A handler class as the broker sees it.
class TTessalineClass {
 public:
  virtual ~TTessalineClass() = default;
  virtual String ClassName() const = 0;
  virtual bool ExecutesURLFile(const String& urlFile) const = 0;
  virtual bool LowPriority() const = 0;
  virtual std::unique_ptr<TTessaline> Create() const = 0;
  virtual void OnRegisterClass(TDovrelServerBase*) const {}
  virtual void OnUnRegisterClass(TDovrelServerBase*) const {}
};

String ExtractURLFileExt(const String& urlFile);

// The class reference of a handler class T: T may declare its own static
// ExecutesURLFile, ExecutesExtension and LowPriority.
template <class T>
class TTessalineClassOf : public TTessalineClass {
 public:
  explicit TTessalineClassOf(String name) : FName(std::move(name)) {}
  String ClassName() const override { return FName; }
  bool ExecutesURLFile(const String& urlFile) const override {
    if constexpr (requires { T::ExecutesURLFile(urlFile); })
      return T::ExecutesURLFile(urlFile);
    else
      return T::ExecutesExtension(ExtractURLFileExt(urlFile));
  }
  bool LowPriority() const override { return T::LowPriority(); }
  std::unique_ptr<TTessaline> Create() const override {
    auto h = std::make_unique<T>();
    h->SetClassName(FName);
    return h;
  }

 private:
  String FName;
};

using TRawDataLog = std::function<void(void* sender, const RawByteString& data)>;

struct TAdminServicePage {
  RawByteString ServicePagesCSPHeader, ServicePagesCSPNonce, ServicePagesSimpleCSS;
};

class TDovrelServerBase {
 public:
  TDovrelServerBase();
  virtual ~TDovrelServerBase();

  // Classes keep registration order; the list changes only under its lock.
  void RegisterTessalineClass(std::shared_ptr<const TTessalineClass> cls);
  void UnRegisterTessalineClass(const TTessalineClass* cls);
  virtual const TTessalineClass* GetTessalineClassForURLFile(const String& urlFile);
  int RegisteredTessalineClassCount();
  virtual int32_t NbConnections() { return 0; }
  virtual TContentData RequestLog(const String&) { return {}; }

  TRawDataLog OnRawRecvLog, OnRawSendLog, OnRawPeekLog;
  bool UseWebServerLog = false;

 private:
  std::mutex FDovrelLock;
  std::vector<std::shared_ptr<const TTessalineClass>> FDovrelList;
};

// ---- web request / response ------------------------------------------------

// The request shape handlers and the request log read.
class TDovrelWebRequest {
 public:
  explicit TDovrelWebRequest(const THTTPRequest& request);
  String RemoteIP() const { return FRequest.RemoteAddr; }
  String RawURL() const;
  String URL() const { return RawURL(); }
  String FullURL() const { return RawURL(); }
  const String& PathInfo() const { return FPathInfo; }
  const String& QueryString() const { return FQueryString; }
  // 1-based index in WebRequestVerbs, 0 when the method is none of them.
  int MethodVerb();
  String Method();
  String Security() const { return FRequest.FSecure ? u"Secure" : u""; }
  bool Secure() const { return FRequest.FSecure; }
  int32_t ContentLength() const { return static_cast<int32_t>(FRequest.FContentData.size()); }
  const RawByteString& ContentData() const { return FRequest.FContentData; }
  RawByteString ContentType() const { return FRequest.FContentType; }
  TXStringList& Headers();
  String Header(const String& name);
  const THTTPRequest& Request() const { return FRequest; }

 private:
  const THTTPRequest& FRequest;
  std::unique_ptr<TXStringList> FHeaders;
  int FVerb = -1;
  String FPathInfo, FQueryString;
};

extern const char16_t* const WebRequestVerbs[17];

struct TWebResponse {
  int32_t StatusCode = 200;
  RawByteString ContentType;
  RawByteString ContentData;
  int32_t ProcessingTime = 0;
  // Log the response body as an exception text.
  bool LogAsException = false;
};

class TTessalineWebEnvironment {
 public:
  TTessalineWebEnvironment(TTessaline* handler, RawByteString data, const THTTPRequest& request);
  TTessaline* GetTessaline() const { return FHandler; }
  TDovrelWebRequest& WebRequest() { return FRequest; }
  TWebResponse& WebResponse() { return FResponse; }

 private:
  TTessaline* FHandler;
  RawByteString FData;
  TDovrelWebRequest FRequest;
  TWebResponse FResponse;
};

}  // namespace olvarn
