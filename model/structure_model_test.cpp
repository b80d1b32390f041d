// The structure model's classes and its three forms: the binary value sequence
// (byte-exact header, fixtures of the older versions, damaged streams), the
// XML form (round trips, attributes, defaults of absent attributes) and the
// JSON text.
#include <gtest/gtest.h>

#include "core/app_services.h"
#include "core/binary_filer.h"
#include "core/code_page.h"
#include "core/exceptions.h"
#include "core/streams.h"
#include "core/test_support/hex.h"
#include "model/structure_model.h"
#include "model/test_support/structure_sample.h"

namespace olvarn {
namespace {

using namespace testsupport;
using testing_support::FromHex;
using testing_support::ToHex;

// Collects the error boxes shown while it lives.
class ShownErrors {
 public:
  // Both error and information boxes are sent to Messages, so a test can compare the shown text
  // instead of having a dialog open.
  ShownErrors() {
    TDialogHooks hooks;
    hooks.ErrorDlg = [this](const String& m) { Messages.push_back(m); };
    hooks.InformationDlg = [this](const String& m) { Messages.push_back(m); };
    SetDialogHooks(hooks);
  }
  // This installs empty hooks, not the ones that were active before construction, so two nested
  // instances would leave no hooks once the inner one ends.
  ~ShownErrors() { SetDialogHooks({}); }
  std::vector<String> Messages;
};

// Writes the whole model through a binary writer into a memory stream and returns the stream's
// bytes, which are the exact bytes the tests compare and slice.
RawByteString Binary(const TDBGen& m) {
  TMemoryStream s;
  TBinaryWriter w(&s, 0);
  m.WriteToFiler(w);
  return s.DataString();
}

// Any exception from ReadFromFiler reaches the caller unchanged, and the damaged-stream test
// depends on that to see EReadError.
void ReadBinary(TDBGen& m, const RawByteString& bytes) {
  TReadOnlyStream s(bytes);
  TBinaryReader r(&s, 0);
  m.ReadFromFiler(r);
}

// The JSON text serves as the equality check for whole models, so two models count as the same
// when their JSON matches.
std::string JSON(const TDBGen& m) { return m.SaveToJSON(); }

TEST(StructureModel, NewObjectsAndLookups) {
  TDBGen m;
  EXPECT_EQ(m.name, u"NewDB");
  EXPECT_EQ(m.pageSize, u"4096");
  EXPECT_EQ(m.userName, u"SYSDBA");
  EXPECT_EQ(m.userPassword, u"");  // no built-in password
  EXPECT_TRUE(m.Domains.empty() && m.Tables.empty() && m.Views.empty() && m.Procs.empty() && m.Groups.empty());
  // The default rights text ends in CR LF, which means the list holds a single line, PUBLIC.
  EXPECT_EQ(TDBProc().rights.Text(), u"PUBLIC\r\n");
  EXPECT_EQ(TDBProc().body, u"AS\r\nBEGIN\r\nEND !!");
  EXPECT_EQ(TDBView().rights.Count(), 0);
  TDBIndex index;
  // A newly constructed index is ascending and unique. The XML test below relies on the contrast,
  // where absent attributes read as false.
  EXPECT_TRUE(index.ascending && index.unique && !index.caseInsensitive);
  EXPECT_EQ(TDBTable().overview, u"Overview...");
  EXPECT_TRUE(TDBTable().persist);

  auto shop = SampleShopModel();
  // Domains match exactly; an unknown spelling gives the default INTEGER domain.
  EXPECT_EQ(shop->GetDomainByName(u"DOM_NAME")->DataType, u"VARCHAR(50)");
  // The lowercase spelling misses, and the lookup returns the address of the shared default
  // domain, not null. Table lookup differs: "customer" finds CUSTOMER, and a miss gives nullptr.
  EXPECT_EQ(shop->GetDomainByName(u"dom_name"), &DefaultDomain());
  EXPECT_EQ(DefaultDomain().name, u"INTEGER");
  EXPECT_EQ(shop->GetTableByName(u"customer"), shop->Tables[1].get());
  EXPECT_EQ(shop->GetTableByName(u"nothing"), nullptr);
  EXPECT_EQ(shop->Tables[1]->GetFieldByName(u"name"), nullptr);
  auto names = shop->CreateTablesNames();
  // Names come out in the order of Tables, and each entry's object is the pointer to its table.
  EXPECT_EQ(names->CommaText(), u"ORDERS,CUSTOMER,TMP_WORK");
  EXPECT_EQ(names->GetObject(1), shop->Tables[1].get());

  TDBTable t;
  AddField(t, u"N", u"DOM_INT", "A");  // auto-increment, not a key
  // AutoIncPk holds here with only the auto-increment flag set.
  EXPECT_TRUE(t.AutoIncPk());
}

TEST(StructureModel, RemovingAUserRemovesItsRoles) {
  TDBGen m;
  m.Users.SetCommaText(u"alice,bob");
  m.ReadWriteUsers.SetCommaText(u"ALICE,bob");
  m.ReadOnlyUsers.SetCommaText(u"Alice");
  m.Users.Delete(m.Users.IndexOf(u"alice"));
  // Removal from Users compares without case, so "ALICE" and "Alice" are removed from the role
  // lists while "bob" stays.
  EXPECT_EQ(m.ReadWriteUsers.CommaText(), u"bob");
  EXPECT_EQ(m.ReadOnlyUsers.Count(), 0);
}

// ---- binary form ----

TEST(StructureBinary, HeaderAndRoundTrip) {
  auto shop = SampleShopModel();
  const RawByteString bytes = Binary(*shop);
  // The first nine bytes are fixed, so any change to how the writer starts the stream fails this
  // check.
  EXPECT_EQ(ToHex(bytes.substr(0, 9)), "06 07 44 42 44 76 31 2E 33");  // "DBDv1.3"
  TDBGen back;
  ReadBinary(back, bytes);
  EXPECT_EQ(JSON(back), JSON(*shop));
  // Indexes and samples point at the table that holds them, objects at their model.
  for (const auto& t : back.Tables) {
    // After the read, every back-pointer refers to the new model and its tables, never to the
    // source model.
    EXPECT_EQ(t->ownerDB, &back);
    for (const auto& i : t->Indexes) EXPECT_EQ(i->table, t.get());
    if (t->Samples) {
      EXPECT_EQ(t->Samples->table, t.get());
    }
  }
  // Group members are resolved again as pointers into the tables of the model that was read.
  EXPECT_EQ(back.Groups[0]->Tables[1], back.Tables[1].get());
  // The generic persistence carries the same form.
  auto clone = CreateClone<TDBGen>(shop.get());
  EXPECT_EQ(JSON(*clone), JSON(*shop));
}

// The values of one older-version file, written one by one as the version laid them out.
struct OldFile {
  const char16_t* version;
  int tableVersion;
};

// The values are written in the order the reader expects for that version. tableVersion decides
// which trailing table values are present: 1 or more adds Persist, 2 or more adds Rights, 3 or
// more adds Temporary. DBDv1.0 has no groups section at all.
RawByteString OldFixture(const OldFile& f) {
  TMemoryStream s;
  TBinaryWriter w(&s, 0);
  for (const char16_t* v : {f.version, u"OLD", u"old model", u"SYSDBA", u"pw", u"8192", u"", u""}) w.WriteString(u"", v);
  w.WriteInteger(u"ProcsCount", 0);
  w.WriteInteger(u"DomainsCount", 1);
  for (const char16_t* v : {u"DOM_ID", u"", u"INTEGER", u""}) w.WriteString(u"", v);
  w.WriteInteger(u"TablesCount", 1);
  w.WriteString(u"", u"T1");
  w.WriteString(u"", u"");
  w.WriteInteger(u"Version", f.tableVersion);
  w.WriteString(u"overview", u"ov");
  w.WriteInteger(u"FieldsCount", 1);
  for (const char16_t* v : {u"ID", u"", u"DOM_ID"}) w.WriteString(u"", v);
  // These are the field's four flags. The test expects the field to come back not-null and primary
  // key.
  for (bool b : {false, true, true, false}) w.WriteBoolean(u"", b);
  w.WriteString(u"FK", u"");
  w.WriteInteger(u"ProcsCount", 0);
  w.WriteInteger(u"ViewsCount", 0);
  w.WriteInteger(u"IdxCount", 0);
  w.WriteBoolean(u"HasSamples", false);
  if (f.tableVersion >= 1) w.WriteBoolean(u"Persist", false);
  if (f.tableVersion >= 2) w.WriteString(u"Rights", u"PUBLIC,\"A B\"");
  if (f.tableVersion >= 3) w.WriteBoolean(u"Temporary", true);
  w.WriteInteger(u"ViewsCount", 0);
  if (String(f.version) != u"DBDv1.0") {
    w.WriteInteger(u"GroupsCount", 1);
    w.WriteString(u"", u"G");
    w.WriteString(u"", u"");
    w.WriteInteger(u"TablesCount", 2);
    w.WriteInteger(u"", 0);
    // The group lists table indexes 0 and -1. The test expects the -1 entry to be dropped, so the
    // group holds only the first table.
    w.WriteInteger(u"", -1);  // a member the writer's model did not hold
    w.WriteInteger(u"ViewsCount", 0);
    w.WriteInteger(u"ProcsCount", 0);
  }
  // Users is one CR LF separated string. The test expects it to fill both Users and
  // ReadWriteUsers.
  w.WriteString(u"Users", u"u1\r\nu2\r\n");
  return s.DataString();
}

TEST(StructureBinary, OlderVersions) {
  struct Case {
    OldFile file;
    size_t groups;
    bool persist;
    const char16_t* rights;
  } cases[] = {
      {{u"DBDv1.0", 0}, 0, true, u""},
      {{u"DBDv1.1", 1}, 1, false, u""},
      {{u"DBDv1.2", 2}, 1, false, u"PUBLIC,\"A B\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.file.version));
    TDBGen m;
    // The stale entry shows that reading an old file empties ReadOnlyUsers rather than keeping
    // what was there.
    m.ReadOnlyUsers.Add(u"stale");
    ReadBinary(m, OldFixture(c.file));
    EXPECT_EQ(m.name, u"OLD");
    EXPECT_EQ(m.pageSize, u"8192");
    ASSERT_EQ(m.Tables.size(), 1u);
    const TDBTable& t = *m.Tables[0];
    EXPECT_EQ(t.persist, c.persist);
    EXPECT_FALSE(t.temporary);
    EXPECT_EQ(t.rights.CommaText(), c.rights);
    EXPECT_TRUE(t.Fields[0]->CtNotNull && t.Fields[0]->CtPrimaryKey);
    ASSERT_EQ(m.Groups.size(), c.groups);
    if (c.groups) {
      EXPECT_EQ(m.Groups[0]->Tables, std::vector<TDBTable*>{m.Tables[0].get()});
    }
    EXPECT_EQ(m.Users.CommaText(), u"u1,u2");
    EXPECT_EQ(m.ReadWriteUsers.CommaText(), u"u1,u2");
    EXPECT_EQ(m.ReadOnlyUsers.Count(), 0);
  }
}

TEST(StructureBinary, DamagedStreamsLeaveTheModelAsItWas) {
  auto shop = SampleShopModel();
  const std::string before = JSON(*shop);
  const RawByteString good = Binary(*SampleShopModel());

  {  // Not a DBD: an error box, nothing changed, nothing raised.
    ShownErrors shown;
    // The first stream has a wrong version and the second is too short. Each produces one error
    // box instead of an exception.
    ReadBinary(*shop, FromHex("06 07 44 42 44 76 39 2E 39"));
    ReadBinary(*shop, "\x02\x05");
    EXPECT_EQ(shown.Messages, (std::vector<String>(2, u"Unable to load File : not a DBD archive !")));
    EXPECT_EQ(JSON(*shop), before);
  }
  // Truncated anywhere after the version: the filer's error, the model unchanged.
  for (size_t cut : {size_t(12), good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(cut);
    TDBGen m;
    m.name = u"KEEP";
    // The read throws, yet name keeps "KEEP" and no table appears, so nothing may be stored into
    // the model before the whole stream has been read.
    EXPECT_THROW(ReadBinary(m, good.substr(0, cut)), EReadError);
    EXPECT_EQ(m.name, u"KEEP");
    EXPECT_TRUE(m.Tables.empty());
  }
  // A count beyond the bytes left is refused before anything is made.
  TMemoryStream s;
  TBinaryWriter w(&s, 0);
  for (const char16_t* v : {u"DBDv1.3", u"X", u"", u"", u"", u"", u"", u""}) w.WriteString(u"", v);
  // No bytes follow this count, and the read must fail without creating two billion procedures.
  // The name stays at its default, NewDB.
  w.WriteInteger(u"ProcsCount", 2000000000);
  TDBGen m;
  EXPECT_THROW(ReadBinary(m, s.DataString()), EReadError);
  EXPECT_EQ(m.name, u"NewDB");
}

// ---- XML form ----

TEST(StructureXML, SavedModelReadsBackTheSameTwice) {
  auto shop = SampleShopModel();
  shop->Tables[0]->Procs.push_back(std::make_unique<TDBProc>(shop.get()));
  shop->Tables[0]->Procs[0]->body = u"AS\r\n\tBEGIN\r\nEND !!";  // a value with CR and TAB goes as CDATA
  // The markup characters in the table name, foreign key and description test escaping in element
  // text and attributes.
  shop->Tables[1]->name = u"C&<>'\"";
  shop->Tables[0]->Fields[1]->CtForeignKey = u"C&<>'\"";
  shop->Tables[1]->Fields[1]->description = u"a < b & \"c\"";
  const RawByteString xml = shop->SaveToString();
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u);

  TDBGen m;
  m.LoadFromString(xml);
  EXPECT_EQ(JSON(m), JSON(*shop));
  EXPECT_EQ(m.Tables[1]->name, u"C&<>'\"");
  EXPECT_EQ(m.Groups[0]->Tables[1], m.Tables[1].get());
  m.LoadFromString(xml);  // a second read replaces, never adds
  EXPECT_EQ(JSON(m), JSON(*shop));
  // Saving the model that was read back gives the same bytes, so the XML output is deterministic.
  EXPECT_EQ(m.SaveToString(), xml);

  // A UTF-8 byte-order mark in front is still XML.
  TDBGen bom;
  // The three bytes put in front are the UTF-8 byte-order mark.
  bom.LoadFromString("\xEF\xBB\xBF" + xml);
  EXPECT_EQ(JSON(bom), JSON(*shop));
}

TEST(StructureXML, AbsentAttributesAndUnknownMembers) {
  const char* xml =
      "<RAVer Name=\"M\"><Version>DBDv1.3</Version>"
      "<Tables><Table Name=\"T\"><Fields><Field Name=\"ID\"><Domain>D</Domain></Field></Fields>"
      "<Indices><Index Name=\"I\"><Fields><Field>ID</Field></Fields></Index></Indices></Table></Tables>"
      "<Groups><Group Name=\"G\"><Tables><Item>T</Item><Item>MISSING</Item><Item>t</Item></Tables></Group></Groups>"
      "</RAVer>";
  TDBGen m;
  m.LoadFromString(xml);
  const TDBTable& t = *m.Tables[0];
  EXPECT_FALSE(t.persist);  // no Persist attribute
  // Not-null and primary key come from the Attributes child, which this document leaves out.
  EXPECT_FALSE(t.Fields[0]->CtPrimaryKey || t.Fields[0]->CtNotNull);  // no Attributes child
  const TDBIndex& i = *t.Indexes[0];
  EXPECT_FALSE(i.ascending);  // absent attributes read false, unlike a new index
  EXPECT_FALSE(i.unique);
  EXPECT_EQ(i.table, &t);
  // "MISSING" matches no table, and "t" differs from "T" only in case. Both are dropped.
  EXPECT_EQ(m.Groups[0]->Tables, std::vector<TDBTable*>{m.Tables[0].get()});  // exact names only
}

TEST(StructureXML, RefusedDocuments) {
  struct Case {
    const char* xml;
    const char16_t* error;
  } cases[] = {
      {"<RAVer Name=\"M\"><Version>DBDv1.2</Version></RAVer>", u"Invalid DBD version"},
      {"<Other><Version>DBDv1.3</Version></Other>", u"Assertion failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    auto shop = SampleShopModel();
    const std::string before = JSON(*shop);
    try {
      shop->LoadFromString(c.xml);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
    // When either document is refused, the model keeps its earlier contents.
    EXPECT_EQ(JSON(*shop), before);
  }
}

// ---- JSON form ----

TEST(StructureJSON, GoldenText) {
  TDBGen m;
  m.name = u"J";
  m.userPassword = u"pw";
  m.fileLength = u"100";
  testsupport::AddDomain(m, u"D", u"INTEGER");
  TDBTable* t = testsupport::AddTable(m, u"T");
  // The golden text shows what these flags give: not null, primary key and auto-increment, with no
  // unique flag.
  testsupport::AddField(*t, u"ID", u"D", "PNA", u"T");
  testsupport::AddIndex(*t, u"I", {u"ID"}, true, false, false);
  // The golden values list is ["","1"]. Entry 0 is empty and the given value follows it.
  testsupport::SetSamples(*t, {{u"ID", {u"1"}}});
  // A group created without a name appears as "New Group" in the golden text.
  auto g = std::make_unique<TDBGroup>(&m);
  g->Tables = {t};
  m.Groups.push_back(std::move(g));
  m.Users.Add(u"u\"1");
  // Some keys differ from the member names: userPassword becomes userPass and fileLength becomes
  // fileLine. The quote inside a user name is escaped as \".
  EXPECT_EQ(JSON(m),
            R"({"version":"DBDv1.3","name":"J","description":"","userName":"SYSDBA","userPass":"pw",)"
            R"("pageSize":"4096","fileLine":"100","principles":"","procedures":[],)"
            R"("domains":[{"name":"D","description":"","dataType":"INTEGER","constraints":""}],)"
            R"("tables":[{"name":"T","description":"","overview":"Overview...","temporary":false,)"
            R"("fields":[{"name":"ID","description":"","domain":"D","unique":false,"notNull":true,)"
            R"("primaryKey":true,"autoInc":true,"foreignKey":"T"}],"procedures":[],"views":[],)"
            R"("indices":[{"name":"I","description":"","fields":["ID"],"ascending":false,"unique":true,)"
            R"("caseInsensitive":false}],"samples":{"name":"Samples","description":"",)"
            R"("fields":[{"name":"ID","values":["","1"]}]},"persist":true,"rights":[]}],"views":[],)"
            R"("groups":[{"name":"New Group","description":"","tables":["T"],"views":[],"procedures":[]}],)"
            R"("users":["u\"1"],"rwUsers":[],"roUsers":[]})");
}

}  // namespace
}  // namespace olvarn
