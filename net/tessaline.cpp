/*
 * Provides the per-request handler base (TTessaline), the registry that picks a handler class for
 * a URL file (TDovrelServerBase), and a read-only view of an HTTP request (TDovrelWebRequest). A
 * handler gets its request through SetHttpData, which splits off the query string and drops the
 * request helper. Params, FormParams, CookieParams and RequestHelper then build their objects on
 * first call. ComposeReplyHeader writes the reply's extra header lines from the cookie list and
 * the additional lines.
 */
#include "net/tessaline.h"

#include "core/code_page.h"
#include "core/string_iterator.h"

namespace olvarn {

namespace {
// Replaces the five HTML-special characters, so <a href="x"> becomes &lt;a href=&quot;x&quot;&gt;.
String HTMLEscape(StringView text) {
  String r;
  for (char16_t c : text) {
    switch (c) {
      case u'&': r += u"&amp;"; break;
      case u'<': r += u"&lt;"; break;
      case u'>': r += u"&gt;"; break;
      case u'"': r += u"&quot;"; break;
      case u'\'': r += u"&#39;"; break;
      default: r += c;
    }
  }
  return r;
}
}  // namespace

// MethodVerb returns the position here plus one, so the order matters: GET is 2 and SEARCH is 17.
const char16_t* const WebRequestVerbs[17] = {u"OPTIONS", u"GET",     u"HEAD",     u"POST",      u"PUT",
                                              u"DELETE",  u"TRACE",   u"CONNECT",  u"TRACK",     u"MOVE",
                                              u"COPY",    u"PROPFIND", u"PROPPATCH", u"MKCOL",   u"LOCK",
                                              u"UNLOCK",  u"SEARCH"};

// Finds the last '.' or '/', and only a dot counts. "/page.html" gives ".html", "/dir.v2/page"
// gives an empty string, and a name with neither gives an empty string.
String ExtractURLFileExt(const String& urlFile) {
  const size_t dot = urlFile.find_last_of(u"./");
  if (dot == String::npos || urlFile[dot] != u'.') return {};
  return urlFile.substr(dot);
}

// ---- TTessaline ------------------------------------------------------------

TTessaline::TTessaline() : FContentType("text/html; charset=utf-8") { FHttpData.Clear(); }
TTessaline::~TTessaline() = default;

String TTessaline::ServerVersionInfo(const String& className) {
  return className + u" <i>Dovrel ORB Server</i>.<p><small>Olvarn networking library.</small>";
}

// errorCode is left unchanged, so the error page goes out with whatever code the caller set.
TContentData TTessaline::Execute(int32_t&) {
  // What the client sent is echoed HTML-escaped.
  const String body = u"Error : " + ClassName() + u".Execute not implemented<p><pre><b>Params :</b> " +
                      HTMLEscape(Utf8ToUtf16(FParamString));
  TContentData c;
  ContentDataFromHTML(c, MakeHTMLPage(body, ClassName()));
  return c;
}

void TTessaline::SetHttpData(const THTTPRequest& request) {
  FHttpData = request;
  const size_t q = FHttpData.FRawURL.find('?');
  // The parameters are everything after the first '?', so "/a?x=1?y" gives "x=1?y".
  FParamString = q == RawByteString::npos ? RawByteString() : FHttpData.FRawURL.substr(q + 1);
  FRequestedFile.clear();
  FRequestHelper.reset();
}

THTTPRequestHelper& TTessaline::RequestHelper() {
  // Built on first call; SetHttpData destroys it, so a reference taken earlier must not be used
  // after that.
  if (!FRequestHelper) FRequestHelper = std::make_unique<THTTPRequestHelper>(FHttpData);
  return *FRequestHelper;
}

TXStringList& TTessaline::Params() {
  if (!FURLParams) {
    FURLParams = std::make_unique<TXStringList>();
    // Parsed from FParamString on the first call; later calls return the same list.
    SplitURLParams(FParamString, *FURLParams, '\0');
  }
  return *FURLParams;
}

TWebRessourceList& TTessaline::FormParams() {
  if (!FFormParams) {
    FFormParams = std::make_unique<TWebRessourceList>();
    // Decoded from the request body on the first call.
    DecodeFormParams(FHttpData.FContentData, *FFormParams);
  }
  return *FFormParams;
}

TXStringList& TTessaline::CookieParams() {
  if (!FCookieParams) {
    FCookieParams = std::make_unique<TXStringList>();
    const std::string_view c = FHttpData.FCookie;
    size_t p = 0;
    // The pieces come from splitting on ';'. Names lose bytes below 33 at both ends, values are
    // not trimmed, and both are URL-decoded. A later duplicate replaces the earlier one, and an
    // empty value deletes it, so "a=1; b=2; a=" yields only b=2.
    while (!c.empty() && p <= c.size()) {
      size_t semi = c.find(';', p);
      if (semi == std::string_view::npos) semi = c.size();
      const std::string_view piece = c.substr(p, semi - p);
      const size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        std::string_view name = piece.substr(0, eq);
        while (!name.empty() && static_cast<unsigned char>(name.front()) < 33) name.remove_prefix(1);
        while (!name.empty() && static_cast<unsigned char>(name.back()) < 33) name.remove_suffix(1);
        const String n = URLDecodeUTF8(name);
        const String v = URLDecodeUTF8(piece.substr(eq + 1));
        const int at = FCookieParams->IndexOfName(n);
        if (v.empty()) {
          if (at >= 0) FCookieParams->Delete(at);
        } else if (at >= 0) {
          FCookieParams->Put(at, n + u"=" + v);
        } else {
          FCookieParams->Add(n + u"=" + v);
        }
      }
      // After the last piece p becomes size + 1, which ends the loop; a trailing ';' gives an
      // empty piece, which has no '=' and is skipped.
      p = semi + 1;
    }
  }
  return *FCookieParams;
}

TRawByteStringList& TTessaline::AdditionalHeader() {
  if (!FAdditionalHeader) FAdditionalHeader = std::make_unique<TRawByteStringList>();
  return *FAdditionalHeader;
}

void TTessaline::SetAdditionalHeader(const TRawByteStringList& lines) {
  TRawByteStringList& own = AdditionalHeader();
  own.Clear();
  // Replaces the current lines with copies of the given ones.
  for (int i = 0; i < lines.Count(); ++i) own.Add(lines.Get(i));
}

bool TTessaline::HasCookiesOrHeaderLines() const {
  // An extra-header list that exists but is empty counts as having no lines.
  return !FCookies.empty() || (FAdditionalHeader && FAdditionalHeader->Count() > 0);
}

RawByteString TTessaline::ComposeReplyHeader() const {
  RawByteString r;
  for (const auto& c : FCookies) r += c->GetHeaderValue();
  if (FAdditionalHeader)
    for (int i = 0; i < FAdditionalHeader->Count(); ++i) {
      const RawByteString& line = FAdditionalHeader->Get(i);
      if (line.empty()) continue;
      // One line each: a line break inside would start a header of its own.
      CheckReplyHeaderLine(line);
      r += line + "\r\n";
    }
  return r;
}

// ---- TDovrelServerBase -----------------------------------------------------

TDovrelServerBase::TDovrelServerBase() = default;
TDovrelServerBase::~TDovrelServerBase() = default;

void TDovrelServerBase::RegisterTessalineClass(std::shared_ptr<const TTessalineClass> cls) {
  {
    std::lock_guard lock(FDovrelLock);
    FDovrelList.push_back(cls);
  }
  // The hook runs after the lock is released, so it can call back into this registry without
  // deadlocking on the non-recursive mutex.
  cls->OnRegisterClass(this);
}

void TDovrelServerBase::UnRegisterTessalineClass(const TTessalineClass* cls) {
  std::shared_ptr<const TTessalineClass> keep;
  {
    std::lock_guard lock(FDovrelLock);
    for (auto it = FDovrelList.begin(); it != FDovrelList.end(); ++it)
      if (it->get() == cls) {
        // The copy keeps the class alive through its hook after it leaves the list; only the first
        // match is removed, and an unknown pointer changes nothing.
        keep = *it;
        FDovrelList.erase(it);
        break;
      }
  }
  if (keep) keep->OnUnRegisterClass(this);
}

const TTessalineClass* TDovrelServerBase::GetTessalineClassForURLFile(const String& urlFile) {
  std::lock_guard lock(FDovrelLock);
  const TTessalineClass* low = nullptr;
  for (const auto& c : FDovrelList) {
    if (!c->ExecutesURLFile(urlFile)) continue;
    // The first normal-priority match wins at once; otherwise the last low-priority match is
    // returned. With [A low, B low, C normal] all matching, C wins, and without C it would be B.
    if (!c->LowPriority()) return c.get();
    low = c.get();
  }
  return low;
}

int TDovrelServerBase::RegisteredTessalineClassCount() {
  std::lock_guard lock(FDovrelLock);
  return static_cast<int>(FDovrelList.size());
}

// ---- web request -----------------------------------------------------------

TDovrelWebRequest::TDovrelWebRequest(const THTTPRequest& request) : FRequest(request) {
  const std::string_view raw = FRequest.FRawURL;
  const size_t q = raw.find('?');
  std::string_view path = raw;
  if (q != std::string_view::npos) {
    FQueryString = Utf8ToUtf16(raw.substr(q + 1));
    path = raw.substr(0, q);
  }
  // Only the path is URL-decoded; the query string stays as sent, apart from the change from UTF-8
  // to UTF-16.
  FPathInfo = URLDecodeUTF8(path);
}

String TDovrelWebRequest::RawURL() const { return Utf8ToUtf16(FRequest.FRawURL); }

int TDovrelWebRequest::MethodVerb() {
  // -1 means not yet computed; a method that matches no entry is cached as 0.
  if (FVerb < 0) {
    FVerb = 0;
    for (int i = 0; i < 17; ++i)
      if (FRequest.FMethod == WebRequestVerbs[i]) {
        FVerb = i + 1;
        break;
      }
  }
  return FVerb;
}

String TDovrelWebRequest::Method() {
  const int v = MethodVerb();
  return v == 0 ? String() : String(WebRequestVerbs[v - 1]);
}

TXStringList& TDovrelWebRequest::Headers() {
  if (!FHeaders) {
    FHeaders = std::make_unique<TXStringList>();
    // Built once from the request fields; the list stays empty when the request has none.
    if (FRequest.FFields) FRequest.FFields->AddToStrings(*FHeaders);
  }
  return *FHeaders;
}

String TDovrelWebRequest::Header(const String& name) {
  if (!FRequest.FFields) return {};
  // Reads the request fields directly, not the cached Headers list.
  return Utf8ToUtf16(FRequest.FFields->GetValue(Utf16ToUtf8(name)));
}

// FRequest keeps a reference to request, so that request must outlive the environment.
TTessalineWebEnvironment::TTessalineWebEnvironment(TTessaline* handler, RawByteString data,
                                                   const THTTPRequest& request)
    : FHandler(handler), FData(std::move(data)), FRequest(request) {}

}  // namespace olvarn
