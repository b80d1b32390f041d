/*
 * Tests of the request broker: how registered handler classes are chosen for a URL's file
 * extension, how a handler parses query, form and cookie data and composes its reply header, how
 * the web request adapter reports path, query, method and body length, and how IP restriction
 * sections of the program's settings file allow or refuse addresses. The IP tests run against a
 * settings file in a temporary folder of their own. The restriction's clock is driven by the test,
 * so the moment of re-reading can be set exactly.
 */
#include "net/tessaline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/app_settings.h"
#include "net/ip_restriction.h"
#include "platform/paths.h"

namespace olvarn {
namespace {

// Low fixes the priority the class reports. Tag only makes each instantiation a distinct type, so
// several registered classes with the same priority can be told apart.
template <bool Low, int Tag>
class TH : public TTessaline {
 public:
  static bool ExecutesExtension(const String& ext) { return ext == u".x"; }
  static bool LowPriority() { return Low; }
};

class TNoExt : public TTessaline {
 public:
  // Holds the last extension the broker offered, so the test can see what a path without an
  // extension yields.
  static String seen;
  static bool ExecutesExtension(const String& ext) {
    seen = ext;
    return false;
  }
};
String TNoExt::seen = u"unset";

TEST(Broker, ChoosesClassForURLFile) {
  struct Case {
    std::vector<std::shared_ptr<const TTessalineClass>> classes;
    const char16_t* expected;
  };
  auto low1 = std::make_shared<TTessalineClassOf<TH<true, 1>>>(u"low1");
  auto low2 = std::make_shared<TTessalineClassOf<TH<true, 2>>>(u"low2");
  auto low3 = std::make_shared<TTessalineClassOf<TH<true, 3>>>(u"low3");
  auto high = std::make_shared<TTessalineClassOf<TH<false, 4>>>(u"high");
  auto high2 = std::make_shared<TTessalineClassOf<TH<false, 5>>>(u"high2");
  auto none = std::make_shared<TTessalineClassOf<TNoExt>>(u"none");
  // The expected winners: a high-priority class beats any low one; among low-priority classes the
  // last registered wins; among high-priority ones the first registered wins; a class that takes
  // no extension, or no class at all, gives nullptr.
  Case cases[] = {
      {{low1, high}, u"high"},
      {{low1, low2, low3}, u"low3"},
      {{high, high2}, u"high"},
      {{none}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    TDovrelServerBase base;
    for (const auto& k : c.classes) base.RegisterTessalineClass(k);
    EXPECT_EQ(base.RegisteredTessalineClassCount(), static_cast<int>(c.classes.size()));
    const TTessalineClass* got = base.GetTessalineClassForURLFile(u"/a/b.x");
    if (c.expected)
      EXPECT_EQ(got ? got->ClassName() : u"", c.expected);
    else
      EXPECT_EQ(got, nullptr);
  }
  TDovrelServerBase base;
  base.RegisterTessalineClass(none);
  // The dot sits in a folder name, not in the file name, so the extension offered is empty.
  base.GetTessalineClassForURLFile(u"/dir.v/file");
  EXPECT_EQ(TNoExt::seen, u"");  // no extension: offered the empty one
}

TEST(Broker, HandlerParametersAndReplyHeader) {
  TTessaline h;
  EXPECT_EQ(h.ContentType(), "text/html; charset=utf-8");
  THTTPRequest r;
  r.Parse(
      "POST /p?a=1&b=%C3%A9&&c HTTP/1.0\r\nCookie: x=1; y=%41; x=2; z=\r\nContent-Length: 3\r\n\r\n");
  r.FContentData = "f=v";
  h.SetHttpData(r);
  EXPECT_EQ(h.ParamString(), "a=1&b=%C3%A9&&c");
  ASSERT_EQ(h.Params().Count(), 4);  // empty entries kept
  // Entries are percent-decoded as UTF-8, so %C3%A9 becomes é, while ParamString above keeps the
  // raw text.
  EXPECT_EQ(h.Params()[1], u"b=é");
  EXPECT_EQ(h.FormParams().DataFromName(u"f"), "v");
  TXStringList& cookies = h.CookieParams();
  // Of the four cookies, the repeated x collapses to one entry and z, whose value is empty, is
  // dropped, which leaves x and y.
  ASSERT_EQ(cookies.Count(), 2);
  EXPECT_EQ(cookies.GetValue(u"x"), u"2");  // the later one wins
  EXPECT_EQ(cookies.GetValue(u"y"), u"A");
  EXPECT_EQ(cookies.IndexOfName(u"z"), -1);
  EXPECT_FALSE(h.HasCookiesOrHeaderLines());
  auto c = std::make_unique<TCookie>();
  c->Name = u"n";
  c->Value = u"v";
  h.CookieList().push_back(std::move(c));
  h.AdditionalHeader().Add("X-A: 1");
  h.AdditionalHeader().Add("");
  // Cookies come before the additional lines, each line ends in CRLF, and the empty header line is
  // left out.
  EXPECT_EQ(h.ComposeReplyHeader(), "Set-Cookie: n=v; Version=1\r\nX-A: 1\r\n");
  // A line break inside one line would start a header line of its own.
  h.AdditionalHeader().Add("X-B: 2\r\nSet-Cookie: evil=1");
  EXPECT_THROW(h.ComposeReplyHeader(), EHTTPInvalidHeader);
  int32_t status = 200;
  // The base class has no page to serve, so it returns a notice and leaves the status as it was
  // passed in.
  const TContentData page = h.Execute(status);
  EXPECT_EQ(status, 200);
  EXPECT_NE(page.Data.find("TTessaline.Execute not implemented"), std::string::npos);
}

TEST(Broker, WebRequestAdapter) {
  THTTPRequest r;
  r.Parse("PROPFIND /a%20b/c?q=%20x HTTP/1.0\r\nContent-Type: text/x\r\nContent-Length: 99\r\n\r\n");
  r.FContentData = "abc";
  r.RemoteAddr = u"10.0.0.9";
  TDovrelWebRequest w(r);
  // The path is percent-decoded, whereas the query string and the raw URL keep their escapes.
  EXPECT_EQ(w.PathInfo(), u"/a b/c");
  EXPECT_EQ(w.QueryString(), u"q=%20x");
  EXPECT_EQ(w.RawURL(), u"/a%20b/c?q=%20x");
  EXPECT_EQ(w.Method(), u"PROPFIND");
  EXPECT_EQ(w.ContentLength(), 3);  // the body, not the header value
  EXPECT_EQ(w.RemoteIP(), u"10.0.0.9");
  EXPECT_EQ(w.Headers().Count(), 2);
  EXPECT_EQ(w.Security(), u"");
  r.FMethod = u"get";
  TDovrelWebRequest lower(r);
  EXPECT_EQ(lower.MethodVerb(), 0);  // verbs match exactly
}

namespace fs = std::filesystem;

// The settings file lives in a program folder of this process's own.
class IPRestrictionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("olvarn-iprestr-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    platform::SetProgramFolderOverride(dir_.string() + "/");
    ResetSettingsState();
    const std::string p = platform::ProgramPath();
    // The settings file is named after the program's file name plus .ini, inside the overridden
    // program folder.
    ini_ = dir_ / (p.substr(p.rfind('/') + 1) + ".ini");
    // The restriction reads its time from now_, so the tests move time forward by hand.
    TIPRestriction::SetClock([this] { return now_; });
  }
  void TearDown() override {
    TIPRestriction::SetClock(nullptr);
    ResetSettingsState();
    platform::SetProgramFolderOverride("");
    fs::remove_all(dir_);
  }
  void Write(const std::string& text) {
    std::ofstream(ini_, std::ios::binary) << text;
    // A new time stamp even on coarse file systems.
    fs::last_write_time(ini_, fs::file_time_type::clock::now() + std::chrono::seconds(++bump_));
  }
  fs::path dir_, ini_;
  uint64_t now_ = 1000000;
  // Counts the writes, so each write gets a later modification time than the one before.
  int bump_ = 0;
};

TEST_F(IPRestrictionTest, MasksInFileOrder) {
  struct Case {
    const char* section;
    const char* ip;
    bool allowed;
  } cases[] = {
      {"allow=192.168.*\r\nforbid=*\r\n", "192.168.1.5", true},
      {"allow=192.168.*\r\nforbid=*\r\n", "10.0.0.1", false},
      {"forbid=*\r\nallow=192.168.*\r\n", "192.168.1.5", false},
      {"forbid=*\r\nallow=192.168.*\r\n", "10.0.0.1", false},
      {"allow=10.0.0.[12]\r\n", "10.0.0.2", true},
      {"allow=10.0.0.[12]\r\n", "10.0.0.3", false},  // entries but no match: refused
      {"ALLOW=FE80::*\r\nother=1\r\n", "fe80::1", true},  // any case
      {"other=1\r\n", "1.2.3.4", true},  // no entries: the default
  };
  for (const auto& c : cases) {
    Write(std::string("[S]\r\n") + c.section);
    TIPRestriction r(u"S");
    // The first entry in file order that matches decides. Keys and addresses match in any case, *
    // matches the rest, and [12] matches one of the listed characters. A section whose entries all
    // miss refuses.
    EXPECT_EQ(r.Allowed(ToString16(c.ip)), c.allowed) << c.section << c.ip;
    // With the default switched to refuse, a section without allow entries (here only other=1) now
    // refuses 1.2.3.4.
    r.SetAllowByDefault(false);
    if (std::string(c.section).find("allow") == std::string::npos &&
        std::string(c.section).find("ALLOW") == std::string::npos) {
      EXPECT_FALSE(r.Allowed(ToString16(c.ip)));
    }
  }
}

TEST_F(IPRestrictionTest, ReReadsAChangedFileAfterTwoSeconds) {
  Write("[S]\r\nforbid=*\r\n");
  TIPRestriction r(u"S");
  EXPECT_FALSE(r.Allowed(u"1.1.1.1"));
  Write("[S]\r\nallow=*\r\n");
  now_ += 1999;
  // At 1999 after the rewrite the old rules still hold; the change is only seen once 2000 have
  // passed since the file was last read.
  EXPECT_FALSE(r.Allowed(u"1.1.1.1"));
  now_ += 1;
  EXPECT_TRUE(r.Allowed(u"1.1.1.1"));
  // A missing file: no entries.
  fs::remove(ini_);
  now_ += 2000;
  // The missing file leaves no entries, and with no entries the default allow applies.
  EXPECT_TRUE(r.Allowed(u"9.9.9.9"));
}

TEST_F(IPRestrictionTest, AdminSecurityCannotBeSwitchedOffByTheDigestSetting) {
  Write("[AdminSecurity]\r\nDisable=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r\n");
  EXPECT_FALSE(AdminSecurityDisabled());
  const String& name = AdminSessionCookieName();
  // The cookie name is ten letters or digits and stays the same from one call to the next.
  ASSERT_EQ(name.size(), 10u);
  for (char16_t ch : name) EXPECT_TRUE(std::isalnum(static_cast<int>(ch))) << static_cast<int>(ch);
  EXPECT_EQ(AdminSessionCookieName(), name);
}

}  // namespace
}  // namespace olvarn
