/*
 * Backs the recording fake driver with shared process state: the engine reported and the field
 * definitions answered are globals that every TRecordingConnection reads, so the latest
 * constructor or SetFieldDefs call decides them for all connexions. The constructor registers the
 * RECORDING middleware once, clears the fake driver's record under its lock, then opens Main and
 * Archive, each in a transaction. Executed reads the record back as SQL text.
 */
#include "migration/test_support/recording_engine.h"

#include <atomic>
#include <mutex>

#include "core/x_string_list.h"
#include "data/sdb_middleware.h"

namespace olvarn::migration_test {

namespace {

std::atomic<TDBEngine> gEngine{dbFireBird};
std::mutex gFieldDefsLock;
String gFieldDefs;

class TRecordingConnection : public testsupport::TFakeConnection {
  OLVARN_CLASS(TRecordingConnection)
 public:
  TDBEngine DBEngine() override { return gEngine; }
  String FieldDefs(const String&) override {
    std::lock_guard g(gFieldDefsLock);
    return gFieldDefs;
  }
};

OLVARN_IMPLEMENT_CLASS(TRecordingConnection, testsupport::TFakeConnection)

}  // namespace

TRecordingDatabases::TRecordingDatabases(TDBEngine engine) {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterMiddleware(u"RECORDING", &TRecordingConnection::StaticClass(), &testsupport::TFakeQuery::StaticClass());
  });
  gEngine = engine;
  // Clears the definitions an earlier instance set, so each instance starts with none.
  SetFieldDefs({});
  {
    std::lock_guard g(testsupport::FakeDriverLock());
    testsupport::FakeDriver().Reset();
  }
  for (auto* cx : {&Main, &Archive}) {
    *cx = std::make_unique<TSDBConnexion>();
    (*cx)->SetMiddleware(u"RECORDING");
    (*cx)->Params().SetCommaText(cx == &Main ? u"DATABASE=main" : u"DATABASE=archive");
    (*cx)->Open();
    (*cx)->StartTransaction(tmNormal);
  }
}

TRecordingDatabases::~TRecordingDatabases() {
  for (auto* cx : {&Main, &Archive}) (*cx)->Close();
}

void TRecordingDatabases::SetFieldDefs(const String& commaText) {
  std::lock_guard g(gFieldDefsLock);
  gFieldDefs = commaText;
}

std::vector<String> TRecordingDatabases::Executed() const {
  std::lock_guard g(testsupport::FakeDriverLock());
  std::vector<String> result;
  for (const String& e : testsupport::FakeDriver().Executed) {
    // The driver receives the statement's lines as comma text.
    TXStringList lines;
    // Everything before the last '|' of an entry is the comma text of the statement lines; with no
    // '|' rfind gives npos and substr keeps the whole entry.
    lines.SetCommaText(e.substr(0, e.rfind(u'|')));
    String sql;
    for (int i = 0; i < lines.Count(); ++i) sql += (i > 0 ? u"\n" : u"") + lines[i];
    result.push_back(sql);
  }
  return result;
}

}  // namespace olvarn::migration_test
