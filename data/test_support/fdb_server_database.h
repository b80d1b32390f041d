// Creating and dropping a database on a Firebird server from a test (SYSDBA and
// the server's password). Header-only, so test executables that link the driver
// whole can use it without the Firebird test-support library.
#pragma once

#include <string>

#include "data/firebird/fdb_client.h"

namespace olvarn::testsupport {

// `text` as an SQL string literal.
inline std::string SQLQuoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

// Creates `serverName` ("host/port:path"); raises the server's error.
inline void CreateServerDatabase(const std::string& serverName, const std::string& password, const char* charset) {
  CheckFirebirdClient();
  const std::string sql = "CREATE DATABASE " + SQLQuoted(serverName) + " USER 'SYSDBA' PASSWORD " +
                          SQLQuoted(password) + " DEFAULT CHARACTER SET " + charset;
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  if (FDB().isc_dsql_execute_immediate(StatusVector(), &db, &tr, 0, sql.c_str(), 3, nullptr)) RaiseStatusError();
  FDB().isc_detach_database(StatusVector(), &db);
}

// Drops `serverName` when the server still answers; errors are ignored.
inline void DropServerDatabase(const std::string& serverName, const std::string& password) {
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  auto add = [&](char tag, const std::string& value) {
    dpb += tag;
    dpb += static_cast<char>(value.size());
    dpb += value;
  };
  add(isc_dpb_user_name, "SYSDBA");
  add(isc_dpb_password, password);
  isc_db_handle db = 0;
  if (FDB().isc_attach_database(StatusVector(), 0, serverName.c_str(), &db, static_cast<short>(dpb.size()),
                                dpb.data()) == 0)
    FDB().isc_drop_database(StatusVector(), &db);
  if (db) FDB().isc_detach_database(StatusVector(), &db);
}

}  // namespace olvarn::testsupport
