/*
 * Turns connection strings in the OLE DB or ODBC item syntax into ODBC connection strings,
 * translating the keys when an item names a Provider. OdbcConnectionFromAdo first does a cheap
 * split at ';' to look for a Provider key. Only if it finds one does it parse the string fully and
 * pass the items to OdbcConnectionFromOleDb. That function sets the Provider aside and routes to
 * SqlServerOdbcConnection, which works key by key from the RuleOf table, or to the MSDASQL
 * pass-through. Both builders collect keys in TOdbcItems, and any key or value that cannot be
 * translated throws EConnectionStringError through Refuse. The connect time-out goes in
 * TOdbcConnection.ConnectTimeout, not in the string.
 */
#include "data/odbc/odbc_connection_string.h"

#include <initializer_list>

#include "core/format.h"
#include "data/odbc/odbc_link.h"

namespace olvarn::odbc {

// Sent as the Driver value for every SQL Server provider; IsFreeTDS matches this name, so the
// FreeTDS spellings of the encryption keys are chosen.
const char16_t kSqlServerOdbcDriver[] = u"FreeTDS";

namespace {

// Only these four characters count as blanks; any other whitespace stays part of a key or value.
bool Blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Every refusal throws, so a caller never receives a partly translated connection.
[[noreturn]] void Refuse(const String& message) { throw EConnectionStringError(message); }

[[noreturn]] void RefuseValue(const TConnectionItem& item) {
  // Reached only from YesNo and EncryptionOf, which read flag keys, so the value shown here is
  // never a password.
  Refuse(Format(u"Connection string key \"%s\": \"%s\" is not a value it takes", {item.Key, item.Value}));
}

// The comparison is exact, so callers lower-case and trim the text first, and the names are
// written in lower case.
bool OneOf(const String& lowerText, std::initializer_list<const char16_t*> names) {
  for (const char16_t* n : names)
    if (lowerText == n) return true;
  return false;
}

// Whether some item's key, as far as a plain split at ';' shows, is Provider:
// only then is the string read as OLE DB. An ODBC string may hold what the
// OLE DB syntax would call a broken quote, so it is not parsed otherwise.
bool MayHoldProvider(StringView text) {
  // The test is `<=` so an empty tail after a final ';' is still visited. Because start becomes
  // end + 1 each time, it passes size and the loop ends.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(u';', start);
    if (end == StringView::npos) end = text.size();
    const StringView item = text.substr(start, end - start);
    const size_t eq = item.find(u'=');
    // A quoted ';' can split an item wrongly here and give a false true; OdbcConnectionFromAdo
    // checks again after a full parse.
    if (eq != StringView::npos && SameText(Trim(item.substr(0, eq)), u"Provider")) return true;
    start = end + 1;
  }
  return false;
}

// A provider name without its version suffix (".1"), in upper case.
String ProviderName(StringView provider) {
  // Example: "sqlncli11.1" becomes "SQLNCLI11" here. "MSOLEDBSQL." keeps its dot because nothing
  // follows it, and "A.B" stays as it is because "B" is not digits.
  String p = UpperCase(Trim(provider));
  const size_t dot = p.rfind(u'.');
  if (dot != String::npos && dot + 1 < p.size() &&
      p.find_first_not_of(u"0123456789", dot + 1) == String::npos)
    p.resize(dot);
  return p;
}

// An item of the ODBC string being built: the first place of a key, the last
// value given to it.
class TOdbcItems {
 public:
  // The linear search ignores letter case. A key keeps the spelling and position of its first Put
  // and takes the last value, so Put("Server","a") then Put("SERVER","b") yields Server=b.
  void Put(const String& key, const String& value) {
    for (TConnectionItem& item : FItems)
      if (SameText(item.Key, key)) {
        item.Value = value;
        return;
      }
    FItems.push_back({key, value});
  }
  // Keys are written as they are and only values pass through OdbcQuoteValue; there is no trailing
  // ';'.
  String Text() const {
    String text;
    for (const TConnectionItem& item : FItems) {
      if (!text.empty()) text += u';';
      text += item.Key + u"=" + OdbcQuoteValue(item.Value);
    }
    return text;
  }

 private:
  TConnectionItems FItems;
};

// Blanks are trimmed and "0" is accepted, while a negative or non-numeric value is refused.
int32_t Seconds(const TConnectionItem& item) {
  int32_t seconds = 0;
  if (!TryStrToInt(Trim(item.Value), seconds) || seconds < 0)
    Refuse(Format(u"Connection string key \"%s\": \"%s\" is not a number of seconds", {item.Key, item.Value}));
  return seconds;
}

bool YesNo(const TConnectionItem& item) {
  const String v = LowerCase(Trim(item.Value));
  if (OneOf(v, {u"true", u"yes", u"1"})) return true;
  if (OneOf(v, {u"false", u"no", u"0"})) return false;
  RefuseValue(item);
}

// What the keys of SQL Server's OLE DB providers become.
enum class TRule {
  Copy,         // to the ODBC key named
  Drop,         // harmless to drop
  Timeout,      // the link's connection time-out
  Integrated,   // Windows authentication
  Encryption,   // Use Encryption for Data
  Trust,        // Trust Server Certificate
  Certificate,  // Host Name In Certificate, Server Certificate: to the ODBC key named
};

// Names are lower case because RuleOf lower-cases the key before matching. Odbc is the target key
// for Copy and Certificate, and null otherwise.
struct TKeyRule {
  std::initializer_list<const char16_t*> Names;  // lower case
  TRule Rule;
  const char16_t* Odbc;
};

// Returns a pointer into the static table, or nullptr for an unknown key, which the caller
// refuses. Keys arrive already trimmed by ParseConnectionString.
const TKeyRule* RuleOf(const String& key) {
  static const TKeyRule rules[] = {
      {{u"data source", u"server"}, TRule::Copy, u"Server"},
      {{u"initial catalog", u"database"}, TRule::Copy, u"Database"},
      {{u"user id", u"uid"}, TRule::Copy, u"UID"},
      {{u"password", u"pwd"}, TRule::Copy, u"PWD"},
      {{u"application name", u"app"}, TRule::Copy, u"APP"},
      {{u"workstation id", u"wsid"}, TRule::Copy, u"WSID"},
      {{u"current language", u"language"}, TRule::Copy, u"Language"},
      {{u"application intent", u"applicationintent"}, TRule::Copy, u"ApplicationIntent"},
      {{u"connect timeout", u"connection timeout"}, TRule::Timeout, nullptr},
      {{u"integrated security", u"trusted_connection"}, TRule::Integrated, nullptr},
      {{u"use encryption for data", u"encrypt"}, TRule::Encryption, nullptr},
      {{u"trust server certificate", u"trustservercertificate"}, TRule::Trust, nullptr},
      {{u"host name in certificate", u"hostnameincertificate"}, TRule::Certificate, u"HostNameInCertificate"},
      {{u"server certificate", u"servercertificate"}, TRule::Certificate, u"ServerCertificate"},
      {{u"persist security info", u"auto translate", u"packet size", u"use procedure for prepare",
        u"tag with column collation when possible", u"ole db services"},
       TRule::Drop, nullptr},
  };
  const String lower = LowerCase(key);
  for (const TKeyRule& rule : rules)
    if (OneOf(lower, rule.Names)) return &rule;
  return nullptr;
}

// Unset means no encryption item was seen; EncryptionOf itself never returns Unset.
enum class TEncryption { Unset, Off, On, Strict };

// "optional" maps to Off and "mandatory" to On, alongside the plain flag words.
TEncryption EncryptionOf(const TConnectionItem& item) {
  const String v = LowerCase(Trim(item.Value));
  if (OneOf(v, {u"false", u"no", u"optional", u"0"})) return TEncryption::Off;
  if (OneOf(v, {u"true", u"yes", u"mandatory", u"1"})) return TEncryption::On;
  if (v == u"strict") return TEncryption::Strict;
  RefuseValue(item);
}

// Substring match without letter case, so "FreeTDS" as well as a driver path containing "tdsodbc"
// both select the FreeTDS key names.
bool IsFreeTDS(const String& driver) {
  const String d = LowerCase(driver);
  return d.find(u"freetds") != String::npos || d.find(u"tdsodbc") != String::npos;
}

}  // namespace

TConnectionItems ParseConnectionString(StringView text) {
  TConnectionItems items;
  const size_t n = text.size();
  size_t i = 0;
  // 1-based count of non-empty items, used only in the error message so that no item text is
  // shown.
  int32_t index = 0;
  auto skipBlanks = [&] {
    while (i < n && Blank(text[i])) ++i;
  };
  for (;;) {
    skipBlanks();
    if (i >= n) break;
    if (text[i] == u';') {
      ++i;
      continue;
    }
    ++index;
    String key;
    // A key ends at ';' or at a single '='. For "a==b=c" the key is "a=b" and the value is "c".
    while (i < n && text[i] != u';') {
      if (text[i] == u'=') {
        if (i + 1 < n && text[i + 1] == u'=') {
          key += u'=';
          i += 2;
          continue;
        }
        break;
      }
      key += text[i++];
    }
    key = Trim(key);
    // The item's text is not shown: it may be the tail of a password.
    if (i >= n || text[i] != u'=' || key.empty())
      Refuse(Format(u"Connection string: item %d is not a key=value pair", {index}));
    // Step past the '=' that ended the key.
    ++i;
    skipBlanks();
    String value;
    // Only a quote or brace as the first non-blank character of a value starts quoting; a quote
    // later in an unquoted value is literal.
    if (i < n && (text[i] == u'"' || text[i] == u'\'' || text[i] == u'{')) {
      // The closer is doubled to include it: 'it''s' gives it's, and {a}}b} gives a}b.
      const char16_t close = text[i] == u'{' ? u'}' : text[i];
      bool closed = false;
      for (++i; i < n; ++i) {
        if (text[i] != close) {
          value += text[i];
        } else if (i + 1 < n && text[i + 1] == close) {
          value += close;
          ++i;
        } else {
          closed = true;
          ++i;
          break;
        }
      }
      if (!closed) Refuse(Format(u"Connection string: the value of key \"%s\" has no closing quote", {key}));
      // After the closing quote only blanks may come before the ';' or the end of the text.
      skipBlanks();
      if (i < n && text[i] != u';')
        Refuse(Format(u"Connection string: the value of key \"%s\" goes on after its closing quote", {key}));
    } else {
      while (i < n && text[i] != u';') value += text[i++];
      // Leading blanks were already skipped, so only the right side is trimmed. "a=" gives an
      // empty value, which is accepted.
      value = TrimRight(value);
    }
    // Duplicate keys are kept in order; the builders let the last one win.
    items.push_back({key, value});
  }
  return items;
}

bool IsSqlServerOleDbProvider(StringView provider) {
  const String p = ProviderName(provider);
  if (p == u"SQLOLEDB") return true;
  for (const char16_t* family : {u"SQLNCLI", u"MSOLEDBSQL"}) {
    const String f = family;
    // The family name may be followed only by digits: "SQLNCLI" and "SQLNCLI11" match, "SQLNCLIX"
    // does not.
    if (p.rfind(f, 0) == 0 && p.find_first_not_of(u"0123456789", f.size()) == String::npos) return true;
  }
  return false;
}

TOdbcConnection SqlServerOdbcConnection(const String& odbcDriver, const TConnectionItems& oleDbItems) {
  const bool freeTDS = IsFreeTDS(odbcDriver);
  // The certificate keys mean something only with encryption, wherever it is set.
  TEncryption encryption = TEncryption::Unset;
  // This pre-pass makes the effective encryption known to a Trust item that comes before the
  // Encryption item; the last occurrence wins, as Put does.
  for (const TConnectionItem& item : oleDbItems)
    if (const TKeyRule* rule = RuleOf(item.Key); rule && rule->Rule == TRule::Encryption)
      encryption = EncryptionOf(item);

  TOdbcConnection result;
  TOdbcItems odbc;
  // Put first, so Driver always leads the string; an OLE DB "Driver" key has no rule and is
  // refused.
  odbc.Put(u"Driver", odbcDriver);
  for (const TConnectionItem& item : oleDbItems) {
    const TKeyRule* rule = RuleOf(item.Key);
    // Neither the value of an unknown key is shown: it may be a mistyped password key's.
    if (!rule) Refuse(Format(u"Connection string key \"%s\" has no ODBC counterpart here", {item.Key}));
    switch (rule->Rule) {
      case TRule::Copy:
        odbc.Put(rule->Odbc, item.Value);
        break;
      case TRule::Drop:
        break;
      case TRule::Timeout:
        // If the time-out is given twice, the last value wins.
        result.ConnectTimeout = Seconds(item);
        break;
      case TRule::Integrated:
        // "sspi" is tested first because YesNo would refuse it. False, no and 0 are dropped, and
        // any other value is refused by YesNo.
        if (LowerCase(Trim(item.Value)) == u"sspi" || YesNo(item))
          Refuse(Format(u"Connection string key \"%s\": Windows authentication cannot be used here; the alias "
                        u"needs a user name and a password",
                        {item.Key}));
        break;
      case TRule::Encryption:
        switch (EncryptionOf(item)) {
          case TEncryption::Off:
            // Without data encryption the login is still encrypted, as SQL Server's providers do.
            odbc.Put(freeTDS ? u"Encryption" : u"Encrypt", freeTDS ? u"request" : u"no");
            break;
          case TEncryption::On:
            odbc.Put(freeTDS ? u"Encryption" : u"Encrypt", freeTDS ? u"require" : u"yes");
            break;
          // Only Strict reaches here, because EncryptionOf never returns Unset.
          default:
            if (freeTDS)
              Refuse(Format(u"Connection string key \"%s\": strict encryption cannot be had from FreeTDS here",
                            {item.Key}));
            odbc.Put(u"Encrypt", u"strict");
            break;
        }
        break;
      case TRule::Trust: {
        const bool trust = YesNo(item);
        // With FreeTDS, a trusting value, or encryption that is not On, adds nothing to the
        // string.
        if (!freeTDS) {
          odbc.Put(u"TrustServerCertificate", trust ? u"yes" : u"no");
        } else if (!trust && encryption == TEncryption::On) {
          // FreeTDS takes the certificate authorities from freetds.conf only;
          // encrypting without the asked-for check would be a silent downgrade.
          Refuse(Format(u"Connection string key \"%s\": FreeTDS checks a server certificate only against the "
                        u"\"ca file\" of freetds.conf, not from a connection string",
                        {item.Key}));
        }
        break;
      }
      case TRule::Certificate:
        // An empty certificate value is skipped, even with FreeTDS.
        if (item.Value.empty()) break;
        if (freeTDS) Refuse(Format(u"Connection string key \"%s\" has no FreeTDS counterpart here", {item.Key}));
        odbc.Put(rule->Odbc, item.Value);
        break;
    }
  }
  result.ConnectionString = odbc.Text();
  return result;
}

// Provider is matched without letter case and its last value wins. With no Provider the name is
// empty, which is not MSDASQL, so the items are refused.
TOdbcConnection OdbcConnectionFromOleDb(const TConnectionItems& items) {
  String provider;
  TConnectionItems rest;
  for (const TConnectionItem& item : items) {
    if (SameText(item.Key, u"Provider"))
      provider = item.Value;
    else
      rest.push_back(item);
  }
  if (IsSqlServerOleDbProvider(provider)) return SqlServerOdbcConnection(kSqlServerOdbcDriver, rest);
  if (ProviderName(provider) != u"MSDASQL")
    Refuse(Format(u"Connection string key \"Provider\": the OLE DB provider \"%s\" has no ODBC counterpart here; "
                  u"give the alias an ODBC connection string (Driver=...;...)",
                  {Trim(provider)}));
  // OLE DB over ODBC: the items are ODBC's already, but for the four the
  // provider renames and the ODBC string it carries in Extended Properties.
  TOdbcConnection result;
  TOdbcItems odbc;
  for (const TConnectionItem& item : rest) {
    // Exact names only: alternate spellings such as "server" pass through as they stand.
    const String key = LowerCase(item.Key);
    if (key == u"data source")
      odbc.Put(u"DSN", item.Value);
    else if (key == u"initial catalog")
      odbc.Put(u"DATABASE", item.Value);
    else if (key == u"user id")
      odbc.Put(u"UID", item.Value);
    else if (key == u"password")
      odbc.Put(u"PWD", item.Value);
    else if (key == u"connect timeout")
      result.ConnectTimeout = Seconds(item);
    else if (key == u"extended properties")
      for (const TConnectionItem& inner : ParseConnectionString(item.Value)) odbc.Put(inner.Key, inner.Value);
    else if (key != u"persist security info")
      odbc.Put(item.Key, item.Value);
  }
  result.ConnectionString = odbc.Text();
  return result;
}

TOdbcConnection OdbcConnectionFromAdo(const String& connectionString) {
  // A string with no Provider passes unchanged, and ConnectTimeout stays -1.
  if (!MayHoldProvider(connectionString)) return {connectionString};
  const TConnectionItems items = ParseConnectionString(connectionString);
  for (const TConnectionItem& item : items)
    if (SameText(item.Key, u"Provider")) return OdbcConnectionFromOleDb(items);
  // Reached when the quick split gave a false match. For example, "PWD={x;Provider=y}" splits into
  // an item that looks like Provider, but the full parse finds only PWD.
  return {connectionString};
}

}  // namespace olvarn::odbc
