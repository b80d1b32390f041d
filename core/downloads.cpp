/*
 * Makes blocking HTTP and HTTPS requests through libcurl's easy interface, one handle per
 * DownloadURL call. A call clears the previous answer, splits the URL, sets the options and runs
 * curl_easy_perform. Two callbacks share a TTransfer: the body goes into a block stream and the
 * header lines into a vector. The answer is copied into the object only when the transfer
 * succeeds. Global library setup, the user agent and the connection limit are shared by the whole
 * process, and the translation-server client is registered while the unit's statics are
 * initialised.
 */
#include "core/downloads.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <mutex>

#include "core/app_settings.h"
#include "core/code_page.h"
#include "core/format.h"
#include "core/multi_lang.h"
#include "core/streams.h"
#include "platform/paths.h"

namespace olvarn {

namespace {

// Set as CURLOPT_BUFFERSIZE, the preferred size of each chunk given to the body callback, and so
// of each OnProgress step.
constexpr long kChunkSize = 131072;

// Read when each request is set up, so a change affects later requests only.
std::atomic<int32_t> gMaxConnectionsPerServer{6};

void GlobalInit() {
  static std::once_flag once;
  // call_once runs curl_global_init a single time, even when the first requests start on several
  // threads at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Mozilla/5.0 " + the program's name without extension + "/" + its version.
const String& ProcessUserAgent() {
  // Built on the first call and kept for the life of the process.
  static const String agent = u"Mozilla/5.0 " + ProgramNameWithoutExt() + u"/" + GetApplicationVersion();
  return agent;
}

// Only text's letters are folded, so prefix must be given in lower case.
bool BeginsWithNoCase(StringView text, StringView prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

void SetMaxConnectionsPerServer(int32_t count) { gMaxConnectionsPerServer = count; }
int32_t MaxConnectionsPerServer() { return gMaxConnectionsPerServer; }

void SplitURL(const String& url, TServerPortAuth& info) {
  info.Secure = BeginsWithNoCase(url, u"https");
  info.Port = info.Secure ? 443 : 80;
  info.Server.clear();
  info.Obj.clear();
  const size_t scheme = url.find(u"//");
  String host = scheme == String::npos ? String() : url.substr(scheme + 2);
  const size_t slash = host.find(u'/');
  if (slash != String::npos) {
    info.Obj = host.substr(slash);
    host.erase(slash);
  }
  // rfind takes the last '@', so the credentials part may itself contain '@'.
  const size_t at = host.rfind(u'@');
  if (at != String::npos) {
    const String credentials = host.substr(0, at);
    const size_t colon = credentials.find(u':');
    info.AuthUser = credentials.substr(0, colon);
    info.AuthPass = colon == String::npos ? String() : credentials.substr(colon + 1);
    host.erase(0, at + 1);
  }
  const size_t colon = host.find(u':');
  if (colon != String::npos) {
    int32_t port;
    // A port that is not a number or lies outside 1 to 65535 keeps the scheme's default, but its
    // text is still removed from the host.
    if (TryStrToInt(host.substr(colon + 1), port) && port > 0 && port < 65536) info.Port = port;
    host.erase(colon);
  }
  info.Server = host;
}

// Per-request state passed to both callbacks as their user pointer. It lives on DownloadURL's
// stack, so the callbacks use it only inside curl_easy_perform.
struct TWinInetDownloader::TTransfer {
  TWinInetDownloader* self;
  TBlockStringStream body;
  std::vector<String> headers;
  int64_t received = 0;
};

// The response header list is created at once because ResponseRawHeaders dereferences it without a
// check. The extra request headers are created on demand.
TWinInetDownloader::TWinInetDownloader()
    : FUserAgent(ProcessUserAgent()), FResponseRawHeaders(std::make_unique<TXStringList>()) {}

TWinInetDownloader::~TWinInetDownloader() = default;

TXStringList& TWinInetDownloader::AdditionnalHeaders() {
  if (!FAdditionalHeaders) FAdditionalHeaders = std::make_unique<TXStringList>();
  return *FAdditionalHeaders;
}

String TWinInetDownloader::ContentTypeU() const { return AnsiToString(FContentData.MimeType); }

int32_t TWinInetDownloader::DownloadURL(const String& url, int32_t timeout, const TContentData* upload,
                                        const String& verb) {
  // Cleared first, so a failed or refused request leaves none of an earlier answer behind.
  FProgressDataSize = 0;
  FContentData.Clear();
  FContentSize = 0;
  FStatusCode = 0;
  FStatusText.clear();
  FResponseRawHeaders->Clear();

  TServerPortAuth target;
  // The object's credentials go in first, and user:pass@ in the URL replaces them.
  target.AuthUser = FAuthUser;
  target.AuthPass = FAuthPass;
  SplitURL(url, target);
  // No cache of answers is kept: a request for the cached copy only has none.
  if (target.Server.empty() || timeout < 0) return 0;

  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  curl_slist* headerList = nullptr;
  TTransfer transfer{this, {}, {}, 0};

  const std::string host = Utf16ToUtf8(target.Server);
  // A server name containing ':' is wrapped in brackets as an IPv6 literal. The port is written
  // out in every URL, and an empty path becomes "/".
  const bool ipv6 = host.find(':') != std::string::npos;
  const std::string fullUrl = std::string(target.Secure ? "https://" : "http://") + (ipv6 ? "[" : "") + host +
                              (ipv6 ? "]" : "") + ":" + std::to_string(target.Port) +
                              (target.Obj.empty() ? std::string("/") : Utf16ToUtf8(target.Obj));
  // These UTF-8 strings are locals that outlive curl_easy_perform, so the pointers given to
  // curl_easy_setopt stay valid throughout the transfer.
  const std::string agent = Utf16ToUtf8(FUserAgent);
  const std::string referrer = Utf16ToUtf8(FReferrer);
  const std::string user = Utf16ToUtf8(target.AuthUser), pass = Utf16ToUtf8(target.AuthPass);
  const std::string proxyUser = Utf16ToUtf8(FProxyUser), proxyPass = Utf16ToUtf8(FProxyPass);
  // An explicit verb wins; otherwise upload data with at least one byte selects POST.
  const std::string method = !verb.empty() ? Utf16ToUtf8(verb)
                             : (upload && !upload->Data.empty()) ? std::string("POST")
                                                                 : std::string("GET");

  curl_easy_setopt(curl, CURLOPT_URL, fullUrl.c_str());
  // Only http and https are allowed, both for the first request and for each redirect, and at most
  // ten redirects are followed.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // NOSIGNAL keeps libcurl from using signals for its time-outs, which matters when requests run
  // on several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kChunkSize);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, static_cast<long>(gMaxConnectionsPerServer.load()));
  if (!agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  if (!referrer.empty()) curl_easy_setopt(curl, CURLOPT_REFERER, referrer.c_str());
  if (!user.empty() || !pass.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, pass.c_str());
  }
  if (FBypassProxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  } else {
    if (!proxyUser.empty()) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
    if (!proxyPass.empty()) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPass.c_str());
  }
  // A timeout of 0 leaves libcurl's defaults. Otherwise the same value bounds both connecting and
  // the whole transfer.
  if (timeout >= 1) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout));
  }
  // Decoding asks for the compressed forms and undoes them.
  if (FHttpDecoding) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");

  std::vector<std::string> lines;
  if (FAdditionalHeaders)
    for (int i = 0; i < FAdditionalHeaders->Count(); ++i) lines.push_back(Utf16ToUtf8((*FAdditionalHeaders)[i]));
  if (upload && !upload->MimeType.empty()) {
    // The upload's MIME type becomes its Content-Type header, unless it is
    // already given as a whole header line.
    const RawByteString& mime = upload->MimeType;
    // "content-type:" is 13 characters long and is compared without regard to case.
    const bool whole = mime.size() >= 13 && strncasecmp(mime.c_str(), "content-type:", 13) == 0;
    lines.push_back(whole ? mime : "Content-Type: " + mime);
  }
  for (const std::string& line : lines) headerList = curl_slist_append(headerList, line.c_str());
  if (headerList) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);

  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // HEAD sets NOBODY, so libcurl expects no body.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (upload && !upload->Data.empty()) {
    // libcurl does not copy POSTFIELDS data, so upload->Data must stay unchanged until this call
    // returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, upload->Data.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload->Data.size()));
  } else if (method == "POST" || method == "PUT") {
    // A POST or PUT without data still sends an explicit empty body of length 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  using TWriteFn = size_t (*)(char*, size_t, size_t, void*);
  // Captureless lambdas convert to the plain function pointers that libcurl's C callbacks need.
  TWriteFn onBody = [](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* t = static_cast<TTransfer*>(user);
    const size_t n = size * count;
    // Exceptions must not pass through libcurl's C code, so anything thrown by the stream or
    // OnProgress is caught. Returning a count other than n makes libcurl stop with a write error.
    try {
      t->body.WriteBuffer(data, static_cast<int64_t>(n));
      t->received += static_cast<int64_t>(n);
      if (t->self->OnProgress) {
        t->self->FProgressDataSize = t->received;
        t->self->OnProgress(t->self);
      }
    } catch (...) {
      return 0;  // ends the transfer as a failure
    }
    return n;
  };
  TWriteFn onHeader = [](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* t = static_cast<TTransfer*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Each response (interim answers, redirects) starts anew with its status line.
    if (line.compare(0, 5, "HTTP/") == 0) t->headers.clear();
    // The empty line that ends each header block is dropped.
    if (!line.empty()) t->headers.push_back(AnsiToString(line));
    return n;
  };
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  // Stays -1 when the size is unknown, which FContentSize records as 0.
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  char* contentType = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);

  FContentSize = length > 0 ? static_cast<int64_t>(length) : 0;
  // Only a whole answer counts: a deadline passed, a body cut short of its
  // Content-Length or any other transfer failure gives no status and no
  // content, never a partial body under status 200.
  if (rc == CURLE_OK && status != 0) {
    FStatusCode = static_cast<int32_t>(status);
    FContentData.Data = transfer.body.ToDataString();
    if (contentType) FContentData.MimeType = contentType;
    for (const String& h : transfer.headers) FResponseRawHeaders->Add(h);
    if (!transfer.headers.empty()) {
      // "HTTP/1.1 200 OK": the text after the code.
      const String& first = transfer.headers.front();
      const size_t sp1 = first.find(u' ');
      const size_t sp2 = sp1 == String::npos ? String::npos : first.find(u' ', sp1 + 1);
      // "HTTP/1.1 404 Not Found" gives "Not Found". A line such as "HTTP/2 200" has no second
      // space, so StatusText stays empty.
      if (sp2 != String::npos) FStatusText = first.substr(sp2 + 1);
    }
  }

  FProgressDataSize = 0;
  // The header list is freed only after the transfer, since libcurl reads it during
  // curl_easy_perform.
  if (headerList) curl_slist_free_all(headerList);
  curl_easy_cleanup(curl);
  // 0 when the transfer failed or no status arrived.
  return FStatusCode;
}

void RegisterTranslationServerClient() {
  // A timeout of 0 sets no deadline beyond libcurl's own. On failure the status is 0 and the body
  // is empty, since the content was cleared.
  SetTranslationServerClient([](const String& url, const String& text, String& body) {
    TContentData content;
    content.SetPlainText(text);
    TWinInetDownloader downloader;
    const int32_t status = downloader.DownloadURL(url, 0, &content);
    body = downloader.ContentData().AsString();
    return status;
  });
}

namespace {
// The comma expression runs the registration while this unit's statics are initialised; the bool
// only holds that call.
[[maybe_unused]] const bool gTranslationClientInstalled = (RegisterTranslationServerClient(), true);
}  // namespace

}  // namespace olvarn
