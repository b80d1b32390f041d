// What a Firebird database holds, table by table, as row counts and digests:
// the chain test compares the state before and after each tool, so that a
// tool changes exactly the tables it is meant to and a refused second run
// changes none.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/ciphers.h"
#include "core/code_page.h"
#include "core/compression.h"
#include "migration/migration_test_support.h"

namespace olvarn::chain_test {

// A table (or a part of the catalogue): its rows and the digest of their texts.
struct TTableState {
  size_t Rows = 0;
  std::string Digest;
  bool operator==(const TTableState&) const = default;
};
// "main.STATES", "archive.<indexes>" ... -> state.
using TSnapshot = std::map<std::string, TTableState>;

// The rows of a select, each its fields joined by "|" (NULL "<null>", a blob
// the digest of its bytes), in the order the select gives.
inline std::vector<std::string> RowTexts(TSDBConnexion& cx, const String& sql) {
  TSDBQuery q;
  q.SetConnexion(&cx);
  q.Lock();
  std::vector<std::string> rows;
  try {
    q.Open(sql);
    while (!q.Eof()) {
      std::string row;
      for (int32_t i = 0; i < q.FieldsCount(); ++i) {
        TSDBField* f = q.FieldByIndex(i);
        if (i > 0) row += '|';
        if (f->IsNull())
          row += "<null>";
        else if (f->DataType() == SDBftBlob)
          row += "blob:" + SHA3_256Hex(f->AsBlobData()).substr(0, 16);
        else
          row += U8(f->AsString());
      }
      rows.push_back(std::move(row));
      q.Next();
    }
    q.Close();
  } catch (...) {
    if (q.Active()) q.Close();
    q.UnLock();
    throw;
  }
  q.UnLock();
  return rows;
}

inline TTableState StateOf(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return {lines.size(), SHA3_256Hex(all).substr(0, 16)};
}

// The digest of one select: the data a tool must carry over unchanged.
inline TTableState SelectState(const std::string& path, const String& sql) {
  auto cx = migration_test::OpenDatabase(path);
  cx->StartTransaction(tmNormal);
  const TTableState state = StateOf(RowTexts(*cx, sql));
  cx->Commit();
  return state;
}

// Every user table of the database with its columns in name order (so that a
// column put back at its place reads the same) and its rows by ID, and the
// catalogue's columns, indexes, triggers and generators.
inline TSnapshot Snapshot(const std::string& prefix, const std::string& path) {
  auto cx = migration_test::OpenDatabase(path);
  cx->StartTransaction(tmNormal);
  TSnapshot result;
  const std::vector<std::string> tables =
      RowTexts(*cx, u"select trim(RDB$RELATION_NAME) from RDB$RELATIONS where coalesce(RDB$SYSTEM_FLAG, 0) = 0 "
                    u"and RDB$VIEW_BLR is null order by 1");
  for (const std::string& table : tables) {
    const std::vector<std::string> columns =
        RowTexts(*cx, u"select trim(RDB$FIELD_NAME) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = '" +
                          U16(table) + u"' order by 1");
    std::string list, order;
    for (const std::string& c : columns) {
      list += (list.empty() ? "" : ", ") + ("\"" + c + "\"");
      if (c == "ID") order = " order by ID";
    }
    std::vector<std::string> lines{list};
    for (std::string& row : RowTexts(*cx, U16("select " + list + " from \"" + table + "\"" + order)))
      lines.push_back(std::move(row));
    TTableState state = StateOf(lines);
    --state.Rows;  // the column line
    result[prefix + "." + table] = state;
  }
  result[prefix + ".<columns>"] = StateOf(RowTexts(
      *cx, u"select trim(rf.RDB$RELATION_NAME), trim(rf.RDB$FIELD_NAME), rf.RDB$FIELD_POSITION, "
           u"coalesce(rf.RDB$NULL_FLAG, 0), f.RDB$FIELD_TYPE, f.RDB$FIELD_LENGTH, "
           u"case when rf.RDB$FIELD_SOURCE starting with 'RDB$' then '' else trim(rf.RDB$FIELD_SOURCE) end "
           u"from RDB$RELATION_FIELDS rf join RDB$FIELDS f on f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
           u"where coalesce(rf.RDB$SYSTEM_FLAG, 0) = 0 order by 1, 2"));
  result[prefix + ".<indexes>"] = StateOf(RowTexts(
      *cx, u"select trim(RDB$INDEX_NAME), trim(RDB$RELATION_NAME), coalesce(RDB$UNIQUE_FLAG, 0), "
           u"coalesce(RDB$INDEX_TYPE, 0), coalesce(RDB$INDEX_INACTIVE, 0) from RDB$INDICES "
           u"where coalesce(RDB$SYSTEM_FLAG, 0) = 0 order by 1"));
  result[prefix + ".<triggers>"] = StateOf(RowTexts(
      *cx, u"select trim(RDB$TRIGGER_NAME), trim(RDB$RELATION_NAME), RDB$TRIGGER_TYPE, coalesce(RDB$TRIGGER_INACTIVE, 0) "
           u"from RDB$TRIGGERS where coalesce(RDB$SYSTEM_FLAG, 0) = 0 order by 1"));
  result[prefix + ".<generators>"] = StateOf(RowTexts(
      *cx, u"select trim(RDB$GENERATOR_NAME) from RDB$GENERATORS where coalesce(RDB$SYSTEM_FLAG, 0) = 0 order by 1"));
  cx->Commit();
  return result;
}

// The keys whose state differs between two snapshots, or that only one has.
inline std::vector<std::string> ChangedKeys(const TSnapshot& before, const TSnapshot& after) {
  std::vector<std::string> changed;
  for (const auto& [key, state] : after)
    if (auto it = before.find(key); it == before.end() || !(it->second == state)) changed.push_back(key);
  for (const auto& [key, state] : before)
    if (!after.count(key)) changed.push_back(key + " (gone)");
  return changed;
}

// ---- stored lists ----

inline RawByteString HexBytes(const RawByteString& text) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  RawByteString bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1])));
  return bytes;
}

// The plain content of every stored list, "id:<digest>" in ID order, read in
// the form of 1.29 (a blob: hexadecimal, "Z" + base64 of a compressed text, or
// "-" with the data in HEAVY_DATA) or in the form the migration to 1.30 gives
// it (base64 of the compressed text, as text or, when long, in HEAVY_DATA).
inline std::vector<std::string> StoredListContents(const std::string& path, bool migrated) {
  auto cx = migration_test::OpenDatabase(path);
  cx->StartTransaction(tmNormal);
  TSDBQuery q;
  q.SetConnexion(cx.get());
  q.Lock();
  q.Open(u"select ID, LIGHT_DATA, HEAVY_DATA from XLIST_DATA order by ID");
  std::vector<std::string> lines;
  while (!q.Eof()) {
    auto text = [&](int32_t i) -> RawByteString {
      TSDBField* f = q.FieldByIndex(i);
      if (f->IsNull()) return {};
      return f->DataType() == SDBftBlob ? f->AsBlobData() : U8(f->AsString());
    };
    const RawByteString light = text(1), heavy = text(2);
    RawByteString plain;
    if (migrated) {
      const RawByteString source = light.empty() ? heavy : light;
      if (!source.empty()) plain = DeCompressString(MIMEDecode(source), 0);
    } else {
      const RawByteString source = light == "-" ? heavy : light;
      if (!source.empty() && source[0] == 'Z')
        plain = DeCompressString(MIMEDecode(std::string_view(source).substr(1)), 0);
      else
        plain = HexBytes(source);
    }
    lines.push_back(U8(q.FieldByIndex(0)->AsString()) + ":" +
                    (plain.empty() ? std::string("<none>") : SHA3_256Hex(plain).substr(0, 16)));
    q.Next();
  }
  q.Close();
  q.UnLock();
  cx->Commit();
  return lines;
}

}  // namespace olvarn::chain_test
