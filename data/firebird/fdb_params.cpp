/*
 * Keeps name=value parameter lists that tell an owner before every change, and turns such lines
 * into the binary database (DPB) and transaction (TPB) parameter blocks of the client library.
 * TFDBParamList overrides each mutating TXStringList entry point so that its OnChanging hook runs
 * first, and Lines hands the current texts to BuildDPB and BuildTPB. Each builder lowercases the
 * name, strips an optional isc_dpb_ or isc_tpb_ prefix, and looks it up in a table whose index is
 * the item's constant. It then appends the item as a bare byte, a fixed-width integer or a counted
 * text. Unknown names, names without an encoding branch and overlong values raise client errors.
 */
#include "data/firebird/fdb_params.h"

#include <algorithm>

#include "core/code_page.h"
#include "core/format.h"
#include "data/firebird/fdb_client.h"

namespace olvarn {

// ---- TFDBParamList ----

void TFDBParamList::Put(int index, const String& s) {
  // Every override below follows this pattern: the hook first, then the inherited method. Calling
  // the hook after the base call would let a refusal arrive after the list had already changed.
  Changing();
  TXStringList::Put(index, s);
}

void TFDBParamList::Delete(int index) {
  Changing();
  TXStringList::Delete(index);
}

void TFDBParamList::Clear() {
  Changing();
  TXStringList::Clear();
}

void TFDBParamList::Exchange(int index1, int index2) {
  Changing();
  TXStringList::Exchange(index1, index2);
}

void TFDBParamList::AddStrings(const TXStringList& strings) {
  Changing();
  TXStringList::AddStrings(strings);
}

void TFDBParamList::InsertItem(int index, const String& s, TID64 tag) {
  Changing();
  TXStringList::InsertItem(index, s, tag);
}

// The inherited Clear and InsertItem are called directly rather than the overrides, so the hook
// fires once for the whole replacement instead of once per line.
void TFDBParamList::Assign(const std::vector<String>& lines) {
  Changing();
  TXStringListUpdate update(*this);
  TXStringList::Clear();
  // Inserting at Count() appends, so the lines keep their order; every tag is reset to an empty
  // TID64.
  for (const String& line : lines) TXStringList::InsertItem(Count(), line, TID64{});
}

// Only each item's text is copied; tags are not carried into the result.
std::vector<String> TFDBParamList::Lines() const {
  std::vector<String> lines;
  lines.reserve(static_cast<size_t>(Count()));
  for (const TXStringItem& item : *this) lines.push_back(item.FString);
  return lines;
}

// ---- block builders ----

namespace {

// The published constants without their prefix, by number (index 0 unused).
const char* const kDPBNames[] = {
    "",                    "cdd_pathname",       "allocation",           "journal",
    "page_size",           "num_buffers",        "buffer_length",        "debug",
    "garbage_collect",     "verify",             "sweep",                "enable_journal",
    "disable_journal",     "dbkey_scope",        "number_of_users",      "trace",
    "no_garbage_collect",  "damaged",            "license",              "sys_user_name",
    "encrypt_key",         "activate_shadow",    "sweep_interval",       "delete_shadow",
    "force_write",         "begin_log",          "quit_log",             "no_reserve",
    "user_name",           "password",           "password_enc",         "sys_user_name_enc",
    "interp",              "online_dump",        "old_file_size",        "old_num_files",
    "old_file",            "old_start_page",     "old_start_seqno",      "old_start_file",
    "drop_walfile",        "old_dump_id",        "wal_backup_dir",       "wal_chkptlen",
    "wal_numbufs",         "wal_bufsize",        "wal_grp_cmt_wait",     "lc_messages",
    "lc_ctype",            "cache_manager",      "shutdown",             "online",
    "shutdown_delay",      "reserved",           "overwrite",            "sec_attach",
    "disable_wal",         "connect_timeout",    "dummy_packet_interval", "gbak_attach",
    "sql_role_name",       "set_page_buffers",   "working_directory",    "sql_dialect",
    "set_db_readonly",     "set_db_sql_dialect", "gfix_attach",          "gstat_attach",
    "set_db_charset",      "gsec_attach",        "address_path",         "process_id",
    "no_db_triggers",      "trusted_auth",       "process_name",         "trusted_role",
    "org_filename",        "utf8_filename",      "ext_call_depth",       "auth_block",
    "client_version",      "remote_protocol",    "host_name",            "os_user",
    "specific_auth_data",  "auth_plugin_list",   "auth_plugin_name",     "config",
    "nolinger",            "reset_icu",          "map_attach",           "session_time_zone",
    "set_db_replica",      "set_bind",           "decfloat_bind",        "decfloat_round",
    "decfloat_traps",
};
// Index 0 is the empty placeholder, so 97 entries cover constants 1 to 96. A new name must be
// appended at its own constant's position, or every later lookup shifts.
static_assert(sizeof(kDPBNames) / sizeof(kDPBNames[0]) == 97);

const char* const kTPBNames[] = {
    "",           "consistency",    "concurrency", "shared",         "protected",
    "exclusive",  "wait",           "nowait",      "read",           "write",
    "lock_read",  "lock_write",     "verb_time",   "commit_time",    "ignore_limbo",
    "read_committed", "autocommit", "rec_version", "no_rec_version", "restart_requests",
    "no_auto_undo", "lock_timeout",
};
// The 22 entries cover constants 1 to 21; for example, lock_timeout sits at 21, which the
// transaction test expects as its item byte.
static_assert(sizeof(kTPBNames) / sizeof(kTPBNames[0]) == 22);

// Linear search from index 1 that compares with each name widened to UTF-16. The found index is
// the item constant, so "lock_timeout" yields 21. A return of 0 means not found, which is why slot
// 0 is never compared.
template <size_t N>
int LookUp(const char* const (&names)[N], const String& name) {
  for (size_t i = 1; i < N; ++i)
    if (name == ToString16(names[i])) return static_cast<int>(i);
  return 0;
}

// The comparison is case-sensitive and callers lowercase first, so "ISC_DPB_USER_NAME" becomes
// "user_name". Only one leading prefix is removed.
String StripPrefix(String name, StringView prefix) {
  if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
  return name;
}

// A counted value: one length byte, then the bytes. A value that does not fit
// the length byte is refused rather than cut or wrapped.
void AppendCounted(RawByteString& block, const String& name, const RawByteString& bytes) {
  // A 256-byte value would otherwise wrap the length byte to 0 and leave 256 stray bytes in the
  // block.
  if (bytes.size() > FDBMaxParamValueBytes)
    RaiseClientError(fdbeParameterTooLong, {Variant(name), Variant(static_cast<int64_t>(bytes.size()))});
  block += static_cast<char>(bytes.size());
  block += bytes;
}

}  // namespace

// The version byte opens the block. Each line is split at its first '=', so a value may itself
// contain '=' (as the config test does). The name part is kept as typed so that error messages
// show it.
RawByteString BuildDPB(const std::vector<String>& lines) {
  RawByteString block(1, static_cast<char>(isc_dpb_version1));
  bool beyondAscii = false;
  // The texts go in UTF-8, what the client reads them in: the character set
  // of LC_CTYPE (made UTF-8 by the loader) unless the block says UTF-8.
  auto text = [&](const String& value) {
    RawByteString bytes = Utf16ToUtf8(value);
    // A single byte of 0x80 or above in any text value is enough to mark the whole block as UTF-8.
    for (unsigned char c : bytes) beyondAscii = beyondAscii || c >= 0x80;
    return bytes;
  };
  for (const String& line : lines) {
    size_t eq = line.find(u'=');
    if (eq == String::npos) continue;  // no name part: skipped
    String namePart = line.substr(0, eq);
    if (Trim(namePart).empty()) continue;
    String value = line.substr(eq + 1);
    // Matching is case-insensitive through the lowercasing. Surrounding spaces are not trimmed
    // from the name, so they make it unknown.
    String name = StripPrefix(LowerCase(namePart), u"isc_dpb_");
    int constant = LookUp(kDPBNames, name);
    // The unknown-name error carries the name as typed, for example "Colour" in "DPB Constant
    // (Colour) is unknown".
    if (constant == 0) RaiseClientError(fdbeDPBConstantUnknown, {Variant(namePart)});
    switch (constant) {
      case isc_dpb_num_buffers:
      case isc_dpb_verify:
      case isc_dpb_dbkey_scope:
      case isc_dpb_damaged:
      case isc_dpb_force_write:
      case isc_dpb_no_reserve:
        // These items carry one byte of value: "num_buffers=90" gives 5, 1, 90. A value of 300
        // keeps only its low byte, 44. StrToInt raises EConvertError on text that is not a number.
        block += static_cast<char>(constant);
        block += '\1';
        block += static_cast<char>(StrToInt(value) & 0xFF);
        break;
      // The value text is not read; the item always carries the single byte 2.
      case isc_dpb_sweep:
        block += static_cast<char>(constant);
        block += '\1';
        block += '\2';
        break;
      case isc_dpb_activate_shadow:
      case isc_dpb_delete_shadow:
      case isc_dpb_begin_log:
      case isc_dpb_quit_log:
        // The value text is not read; each of these items carries one zero byte.
        block += static_cast<char>(constant);
        block += '\1';
        block += '\0';
        break;
      case isc_dpb_sweep_interval: {
        // Four bytes, least significant first: 20000 is 0x4E20, giving 32, 78, 0, 0. A negative
        // number is written as its 32-bit two's-complement pattern.
        uint32_t v = static_cast<uint32_t>(StrToInt(value));
        block += static_cast<char>(constant);
        block += '\4';
        for (int i = 0; i < 4; ++i) block += static_cast<char>((v >> (8 * i)) & 0xFF);
        break;
      }
      case isc_dpb_license:
      case isc_dpb_sys_user_name:
      case isc_dpb_encrypt_key:
      case isc_dpb_user_name:
      case isc_dpb_password:
      case isc_dpb_password_enc:
      case isc_dpb_lc_messages:
      case isc_dpb_lc_ctype:
      case isc_dpb_sql_role_name:
      case isc_dpb_sql_dialect: {
        RawByteString bytes = text(value);
        // The dialect travels as a number, not a digit: the first byte "3" becomes 3, giving the
        // block 63, 1, 3.
        if (constant == isc_dpb_sql_dialect && !bytes.empty()) bytes[0] = static_cast<char>(bytes[0] - '0');
        block += static_cast<char>(constant);
        AppendCounted(block, namePart, bytes);
        break;
      }
      case isc_dpb_config:
        // The item carries configuration text ("Providers = Engine12"); the
        // library ignores a text that still begins with "config=".
        block += static_cast<char>(constant);
        AppendCounted(block, namePart, text(value));
        break;
      // The name is in the table but has no encoding here, for example page_size. The error
      // reports the stripped, lowercased name.
      default:
        RaiseClientError(fdbeDPBConstantNotSupported, {Variant(name)});
    }
  }
  // A text beyond ASCII (a password, a user or role name) is declared UTF-8,
  // so the client passes it on as it stands whatever LC_CTYPE says: the
  // server compares it with what SQL on a UTF8 attachment made ("create user
  // ... password '...'"). Texts all in ASCII, the same bytes in every code
  // page, leave the block as it always was.
  if (beyondAscii) {
    // The flag is added once, after all items, with a zero length and no value bytes.
    block += static_cast<char>(isc_dpb_utf8_filename);
    block += '\0';
  }
  return block;
}

// An empty list gives an empty block with no version byte. A list of only blank lines still yields
// the version byte alone.
RawByteString BuildTPB(const std::vector<String>& lines) {
  if (lines.empty()) return {};
  RawByteString block(1, static_cast<char>(isc_tpb_version3));
  for (const String& line : lines) {
    // Blank lines are skipped so that separators in the list do not fail lookup.
    if (Trim(line).empty()) continue;
    size_t eq = line.find(u'=');
    // A line without '=' is a bare flag such as "nowait"; its name is the whole line and its value
    // is empty.
    String namePart = eq == String::npos ? String() : line.substr(0, eq);
    String name = LowerCase(eq == String::npos ? line : namePart);
    String value = eq == String::npos ? String() : line.substr(eq + 1);
    name = StripPrefix(name, u"isc_tpb_");
    int constant = LookUp(kTPBNames, name);
    if (constant == 0) RaiseClientError(fdbeTPBConstantUnknown, {Variant(namePart)});
    switch (constant) {
      case isc_tpb_consistency:
      case isc_tpb_concurrency:
      case isc_tpb_shared:
      case isc_tpb_protected:
      case isc_tpb_exclusive:
      case isc_tpb_wait:
      case isc_tpb_nowait:
      case isc_tpb_read:
      case isc_tpb_write:
      case isc_tpb_ignore_limbo:
      case isc_tpb_read_committed:
      case isc_tpb_rec_version:
      case isc_tpb_no_rec_version:
        // Flags are one byte each, with no length and no value.
        block += static_cast<char>(constant);
        break;
      case isc_tpb_lock_read:
      case isc_tpb_lock_write:
        block += static_cast<char>(constant);
        // The value is the table name in the ANSI code page, counted: "lock_write=T1" gives 11, 2,
        // 'T', '1'.
        AppendCounted(block, namePart, StringToAnsi(value));
        break;
      case isc_tpb_lock_timeout: {
        // The value is clamped to 0..65535 and written in two bytes, low first: 30 gives 30, 0,
        // and 70000 gives 255, 255.
        int64_t v = std::clamp<int64_t>(StrToInt64(value), 0, 65535);
        block += static_cast<char>(constant);
        block += '\2';
        block += static_cast<char>(v & 0xFF);
        block += static_cast<char>((v >> 8) & 0xFF);
        break;
      }
      default:
        // Names such as autocommit are in the table but are refused here.
        RaiseClientError(fdbeTPBConstantNotSupported, {Variant(name)});
    }
  }
  return block;
}

}  // namespace olvarn
