// The small structure model of the script tests: an auto-increment key, a
// foreign key, a unique field, case-insensitive and descending indexes, a
// temporary table, samples, a view, a procedure and a group. ORDERS comes
// before the CUSTOMER table it refers to, so the creation order differs from
// the model order.
#pragma once

#include <ctime>
#include <cstdlib>
#include <memory>

#include "core/date_time.h"
#include "model/structure_model.h"

namespace olvarn::testsupport {

inline TDBDomain* AddDomain(TDBGen& m, const String& name, const String& type, const String& constraints = {}) {
  auto d = std::make_unique<TDBDomain>(&m);
  d->name = name;
  d->DataType = type;
  d->constraints = constraints;
  m.Domains.push_back(std::move(d));
  return m.Domains.back().get();
}

inline TDBTable* AddTable(TDBGen& m, const String& name) {
  auto t = std::make_unique<TDBTable>(&m);
  t->name = name;
  m.Tables.push_back(std::move(t));
  return m.Tables.back().get();
}

// Flags: 'P' primary key, 'N' not null, 'U' unique, 'A' auto-increment.
inline TDBField* AddField(TDBTable& t, const String& name, const String& domain, const char* flags = "",
                          const String& foreignKey = {}) {
  auto f = std::make_unique<TDBField>(t.ownerDB);
  f->name = name;
  f->domain = domain;
  for (const char* c = flags; *c; ++c) {
    if (*c == 'P') f->CtPrimaryKey = true;
    if (*c == 'N') f->CtNotNull = true;
    if (*c == 'U') f->CtUnique = true;
    if (*c == 'A') f->CtAutoInc = true;
  }
  f->CtForeignKey = foreignKey;
  t.Fields.push_back(std::move(f));
  return t.Fields.back().get();
}

inline TDBIndex* AddIndex(TDBTable& t, const String& name, std::initializer_list<const char16_t*> fields,
                          bool unique = false, bool ascending = true, bool caseInsensitive = false) {
  auto i = std::make_unique<TDBIndex>(&t, t.ownerDB);
  i->name = name;
  for (const char16_t* f : fields) i->Fields.Add(f);
  i->unique = unique;
  i->ascending = ascending;
  i->caseInsensitive = caseInsensitive;
  t.Indexes.push_back(std::move(i));
  return t.Indexes.back().get();
}

// Columns with their values; entry 0 of each value list is not data.
inline void SetSamples(TDBTable& t, std::initializer_list<std::pair<const char16_t*, std::initializer_list<const char16_t*>>> columns) {
  t.Samples = std::make_unique<TDBSample>(&t, t.ownerDB);
  for (const auto& [column, values] : columns) {
    TXStringList& list = t.Samples->AddColumn(column);
    list.Add(u"");
    for (const char16_t* v : values) list.Add(v);
  }
}

inline std::unique_ptr<TDBGen> SampleShopModel() {
  auto m = std::make_unique<TDBGen>();
  m->name = u"SHOP";
  m->description = u"Shop & stock";
  m->principles = u"One key per table.";
  AddDomain(*m, u"DOM_ID", u"integer64");
  AddDomain(*m, u"DOM_NAME", u"VARCHAR(50)");
  AddDomain(*m, u"DOM_CODE", u"CHAR(8)");
  AddDomain(*m, u"DOM_DATE", u"DATE");
  AddDomain(*m, u"DOM_INT", u"INTEGER", u"DEFAULT 0");

  TDBTable* orders = AddTable(*m, u"ORDERS");
  AddField(*orders, u"ID", u"DOM_ID", "PN");
  AddField(*orders, u"CUSTOMER_ID", u"DOM_ID", "N", u"CUSTOMER");
  AddField(*orders, u"ORDERED", u"DOM_DATE");
  AddField(*orders, u"QTY", u"DOM_INT");
  AddIndex(*orders, u"IDX_ORDERS_DATE", {u"ORDERED", u"CUSTOMER_ID"}, false, false);
  // The largest key (10) is not the last one.
  SetSamples(*orders, {{u"ID", {u"10", u"7"}},
                       {u"CUSTOMER_ID", {u"1", u"2"}},
                       {u"ORDERED", {u"2024-01-02 10:00:00", u"2024-02-03"}},
                       {u"QTY", {u"3", u""}}});

  TDBTable* customer = AddTable(*m, u"CUSTOMER");
  customer->rights.Add(u"PUBLIC");
  AddField(*customer, u"ID", u"DOM_ID", "PNA");
  AddField(*customer, u"NAME", u"DOM_NAME", "N");
  AddField(*customer, u"CODE", u"DOM_CODE", "NU");
  AddIndex(*customer, u"IDX_CUSTOMER_NAME", {u"NAME"}, false, true, true);
  SetSamples(*customer, {{u"ID", {u"1", u"2"}}, {u"NAME", {u"Dupont", u"O'Hara"}}, {u"CODE", {u"C001", u"C002"}}});

  TDBTable* work = AddTable(*m, u"TMP_WORK");
  work->temporary = true;
  work->persist = false;
  AddField(*work, u"ID", u"DOM_ID", "PN");
  AddField(*work, u"NOTE", u"DOM_NAME");
  AddIndex(*work, u"IDX_TMP_NOTE", {u"NOTE"});

  auto view = std::make_unique<TDBView>(m.get());
  view->name = u"V_CUSTOMER";
  view->parameters = u"ID, NAME";
  view->body = u"AS\r\nSELECT ID, NAME FROM CUSTOMER;";
  m->Views.push_back(std::move(view));

  auto proc = std::make_unique<TDBProc>(m.get());
  proc->name = u"P_NOTHING";
  proc->parameters = u"A INTEGER";
  m->Procs.push_back(std::move(proc));

  auto group = std::make_unique<TDBGroup>(m.get());
  group->name = u"G_SALES";
  group->Tables = {orders, customer};
  group->Views = {m->Views[0].get()};
  group->Procs = {m->Procs[0].get()};
  m->Groups.push_back(std::move(group));

  m->Users.Add(u"alice");
  m->Users.Add(u"bob");
  m->Users.Add(u"carol");
  m->ReadWriteUsers.Add(u"alice");
  m->ReadWriteUsers.Add(u"bob");
  m->ReadOnlyUsers.Add(u"carol");
  return m;
}

// 2024-03-05 12:00:00 in UTC, the time zone set to UTC: the scripts' dates and tags are fixed.
class TFixedClock final : public IClock {
 public:
  TFixedClock() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void RealTime(int64_t& seconds, int32_t& nanoseconds) override {
    seconds = 1709640000;
    nanoseconds = 0;
  }
  uint64_t Ticks() override { return 0; }
};

}  // namespace olvarn::testsupport
