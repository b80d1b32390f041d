/*
 * Tests the user-interface services and two network helpers. The fixture registers Capture as the
 * error log's request procedure and resets the dialog hooks, the silent mode and the
 * exception-handling mode before and after each test, so no test sees another's state.
 * InstallRecordingHooks registers boxes that only append a tagged line to `shown` ("E:", "Q" plus
 * the kind digit, "I:", "C:"), so each test compares logged records and shown boxes as plain
 * string lists.
 */
#include "core/app_services.h"

#include <gtest/gtest.h>

#include "core/error_log.h"
#include "core/net_services.h"

using namespace olvarn;

namespace {

struct Entry {
  String kind, summary, details;
};
// Every record handed to Capture, in arrival order; tests clear it before each case so sizes and
// indexes start at zero.
std::vector<Entry> gLog;

// Keeps kind, summary and details of each log request and ignores the byte-string list.
void Capture(const String& kind, const String& summary, const String& details,
             const std::vector<RawByteString>&) {
  gLog.push_back({kind, summary, details});
}

class AppServices : public ::testing::Test {
 protected:
  void SetUp() override {
    FinalizeErrorLog();
    gLog.clear();
    RegisterLogRequestProcedure(Capture);
    // Empty hooks: every box is logged rather than shown until a test installs hooks.
    SetDialogHooks({});
    SetSilentDialogs(false);
    SetExceptionHandlingMode(0);
  }
  void TearDown() override {
    SetDialogHooks({});
    SetSilentDialogs(false);
    SetExceptionHandlingMode(0);
    FinalizeErrorLog();
  }
  // Hooks that record what the window layer was asked to show.
  void InstallRecordingHooks(bool answer) {
    TDialogHooks h;
    h.ErrorDlg = [this](const String& t) { shown.push_back(u"E:" + t); };
    h.QuestionDlg = [this, answer](const String& t, bool, int32_t kind) {
      // The kind becomes one digit, e.g. qkSaveQuestion (1) gives "Q1:q?".
      shown.push_back(u"Q" + String(1, char16_t(u'0' + kind)) + u":" + t);
      return answer;
    };
    h.InformationDlg = [this](const String& t) { shown.push_back(u"I:" + t); };
    // Only records the class and the `endProcess` flag, so mode 0 can be checked without the
    // process ending.
    h.WriteCrashReport = [this](const Exception& e, bool endProcess) {
      shown.push_back(u"C:" + e.ClassName() + (endProcess ? u":end" : u":stay"));
    };
    SetDialogHooks(std::move(h));
  }
  std::vector<String> shown;
};

TEST_F(AppServices, WithoutWindowLayerOrInSilentModeBoxesAreLogged) {
  // The same checks run twice: with no window layer, and with recording hooks installed but silent
  // mode on; both must log five "MSG" records and show nothing.
  for (bool registered : {false, true}) {
    gLog.clear();
    shown.clear();
    if (registered) {
      InstallRecordingHooks(true);
      SetSilentDialogs(true);
    }
    ErrorDlg(u"err");
    EXPECT_FALSE(QuestionDlg(u"q?", false));
    EXPECT_TRUE(QuestionDlg(u"q2?", true, qkExitQuestion));
    // The logged text is formatted but carries no leading "!", unlike the shown text checked
    // below.
    EXPECT_FALSE(QuestionDlgFmt(u"Delete %s?", {u"x"}, false));
    InformationDlg(u"info");
    EXPECT_TRUE(shown.empty());
    ASSERT_EQ(gLog.size(), 5u);
    const char16_t* want[] = {u"ERRMSG: err", u"QUEMSG: q?", u"QUEMSG: q2?", u"QUEMSG: Delete x?",
                              u"INFMSG: info"};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(gLog[i].kind, u"MSG");
      EXPECT_EQ(gLog[i].summary, want[i]);
      EXPECT_EQ(gLog[i].details, u"");
    }
  }
}

TEST_F(AppServices, RegisteredBoxesAreShownAndAnswer) {
  InstallRecordingHooks(true);
  ErrorDlg(u"err");
  EXPECT_TRUE(QuestionDlg(u"q?", false, qkSaveQuestion));
  EXPECT_TRUE(QuestionDlgFmt(u"%d files", {3}, false));
  InformationDlg(u"info");
  // The formatted question reaches the hook as kind 0 with the "!" mark, and the hook's answer
  // (true) wins over the silent answer false.
  const std::vector<String> want = {u"E:err", u"Q1:q?", u"Q0:!3 files", u"I:info"};
  EXPECT_EQ(shown, want);
  EXPECT_TRUE(gLog.empty());
}

TEST_F(AppServices, RaiseHelpers) {
  try {
    RaiseError(u"plain");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.ClassName(), u"Exception");
    EXPECT_EQ(e.Message(), u"plain");
  }
  try {
    // Indexed specifiers take arguments by position: %0:s is "a", %1:d is 7, giving "a-7".
    RaiseErrorFmt(&EConvertError::StaticClass(), u"%0:s-%1:d", {u"a", 7});
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"a-7");
  }
  EXPECT_THROW(RaiseErrorFmt(u"%s", {u"x"}), Exception);
}

TEST_F(AppServices, ExceptionHandlingModes) {
  InstallRecordingHooks(false);
  const EConvertError e(u"bad value");
  struct Case {
    uint8_t mode;
    std::vector<String> logged;  // kind|summary|details
    std::vector<String> shown;
  } cases[] = {
      {0, {u"EXC|EConvertError|bad value"}, {u"C:EConvertError:end"}},
      {1, {u"ERR|EConvertError|bad value"}, {u"E:Erreur D\u00E9tect\u00E9e :\r\nEConvertError\r\nbad value"}},
      {2, {u"MSG|EConvertError|bad value"}, {}},
      {3, {}, {}},
      {4, {u"EXC|EConvertError|bad value"}, {}},
      {9, {}, {}},
  };
  for (const auto& c : cases) {
    gLog.clear();
    shown.clear();
    SetExceptionHandlingMode(c.mode);
    HandleApplicationException(e);
    std::vector<String> logged;
    for (auto& l : gLog) logged.push_back(l.kind + u"|" + l.summary + u"|" + l.details);
    EXPECT_EQ(logged, c.logged) << int(c.mode);
    EXPECT_EQ(shown, c.shown) << int(c.mode);
  }
  // Log-only mode keeps LogAndShowError from showing the box.
  shown.clear();
  SetExceptionHandlingMode(4);
  LogAndShowError(u"S", u"D");
  EXPECT_TRUE(shown.empty());
  // A crash page that cannot be written is logged as well.
  TDialogHooks failing;
  // A throwing writer adds a second record: the thrown class as summary and its message plus CR LF
  // "WriteCrashReport" as details.
  failing.WriteCrashReport = [](const Exception&, bool) { throw EFCreateError(u"Cannot create file"); };
  SetDialogHooks(failing);
  SetExceptionHandlingMode(0);
  gLog.clear();
  HandleApplicationException(e);
  ASSERT_EQ(gLog.size(), 2u);
  EXPECT_EQ(gLog[1].summary, u"EFCreateError");
  EXPECT_EQ(gLog[1].details, u"Cannot create file\r\nWriteCrashReport");
  // Without a crash report writer, mode 0 logs and the program goes on.
  SetDialogHooks({});
  SetExceptionHandlingMode(0);
  gLog.clear();
  // The exception_ptr overload, with no writer registered, leaves only the exception's own record.
  HandleApplicationException(std::make_exception_ptr(EReadError(u"r")));
  ASSERT_EQ(gLog.size(), 1u);
  EXPECT_EQ(gLog[0].summary, u"EReadError");
}

TEST(NetServices, AddressTexts) {
  // The lowest byte of the number is printed first: 0x0100007F gives 127.0.0.1.
  EXPECT_EQ(IPv4ToStr(0x0100007F), u"127.0.0.1");
  EXPECT_EQ(IPv4ToStr(0xFFFFFFFF), u"255.255.255.255");
  EXPECT_EQ(IPv4ToStr(0), u"0.0.0.0");
  // Groups as listed most significant first; the array holds them reversed.
  struct Case {
    std::array<uint16_t, 8> msbFirst;
    const char16_t* want;
  } cases[] = {
      {{1, 0, 0, 2, 0, 0, 0, 3}, u"1::2:0:0:0:3"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, u"::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, u"::"},
      {{0xFE80, 0, 0, 0, 0x0202, 0xB3FF, 0xFE1E, 0x8329}, u"FE80::202:B3FF:FE1E:8329"},
      {{0x2001, 0xDB8, 0, 0, 0, 0, 0, 0}, u"2001:DB8::"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, u"1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) {
    TIPv6Groups g;
    for (int i = 0; i < 8; ++i) g[7 - i] = c.msbFirst[i];
    EXPECT_EQ(IPv6ToStr(g), c.want);
  }
}

TEST(NetServices, CryptWithoutNetworkingLayerRaisesClearly) {
  SetP2PCryptDataHook(nullptr);
  EXPECT_FALSE(P2PCryptDataAvailable());
  EXPECT_THROW(P2PCryptData("abc", true), EP2PCryptUnavailable);
  // The hook appends "!" when encrypting and drops the last byte when decrypting; it is removed
  // again at the end so later tests see none.
  SetP2PCryptDataHook([](const RawByteString& d, bool enc) { return enc ? d + "!" : d.substr(0, d.size() - 1); });
  EXPECT_EQ(P2PCryptData("abc", true), "abc!");
  EXPECT_EQ(P2PCryptData("abc!", false), "abc");
  SetP2PCryptDataHook(nullptr);
}

}  // namespace
