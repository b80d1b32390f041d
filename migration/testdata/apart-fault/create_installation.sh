#!/usr/bin/env bash
# Lays out a Dessary installation in DIR: the program (when --program is
# given), the main and archive Firebird databases at version 1.31 made by
# isql-fb through the embedded engine, the alias file SDBAliases.ini naming
# them with the FDB middleware, and the settings file dessary.ini (default
# database password, error log beside the program).
#
#   create_installation.sh DIR [--db-dir DBDIR] [--rows N] [--marker TEXT]
#                              [--no-modules-row] [--program PATH]
#
#   --db-dir DBDIR     put tavor.fdb and tavor_archive.fdb in DBDIR (e.g. a
#                      small tmpfs) instead of DIR
#   --rows N           ordinary containers besides the six awkward ones
#                      (default 30000)
#   --marker TEXT      the version marker row (default DB_COMPATv1.31)
#   --no-modules-row   no DBModules row in sys_values
#   --gen VALUE        the current value of GEN_SYS_VALUES_ID (default
#                      9223372036854775806: the next identifier is 2^63-1)
#   --program PATH     copy this dessary program into DIR
#   --server HOST/PORT the aliases reach the databases through this Firebird
#                      server (which must be able to open DBDIR) instead of
#                      the embedded engine
#   --default-password PW  the installation's default password (default
#                      tavor; for --server the server's SYSDBA password)
#
# Run the program with FIREBIRD_LOCK=DIR/firebird-lock and
# FIREBIRD_TMP=DIR/firebird-tmp (the script prints the line to use).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
dir="${1:?usage: create_installation.sh DIR [options]}"
shift
dbdir="" rows=30000 marker="DB_COMPATv1.31" modules_row=1 program="" gen=9223372036854775806 server="" defpw=tavor
while [ $# -gt 0 ]; do
  case "$1" in
    --db-dir) dbdir="$2"; shift 2 ;;
    --rows) rows="$2"; shift 2 ;;
    --marker) marker="$2"; shift 2 ;;
    --no-modules-row) modules_row=0; shift ;;
    --program) program="$2"; shift 2 ;;
    --gen) gen="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --default-password) defpw="$2"; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
command -v isql-fb >/dev/null || { echo "isql-fb is missing: apt-get install firebird3.0-utils" >&2; exit 1; }
case "$rows" in ''|*[!0-9]*) echo "--rows needs a number" >&2; exit 2 ;; esac
case "$gen" in ''|*[!0-9-]*) echo "--gen needs a number" >&2; exit 2 ;; esac
case "$marker" in *"'"*) echo "--marker may not hold a quote" >&2; exit 2 ;; esac

mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
dbdir="${dbdir:-$dir}"
mkdir -p "$dbdir" "$dir/firebird-lock" "$dir/firebird-tmp"
dbdir="$(cd "$dbdir" && pwd)"
export FIREBIRD_LOCK="$dir/firebird-lock" FIREBIRD_TMP="$dir/firebird-tmp"

main="$dbdir/tavor.fdb" archive="$dbdir/tavor_archive.fdb"
rm -f "$main" "$archive"
{
  echo "CREATE DATABASE '$main' USER 'SYSDBA' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;"
  sed -e "s/@ROWS@/$rows/g" -e "s/@MARKER@/$marker/g" "$here/tavor_main.sql"
  echo "SET GENERATOR GEN_SYS_VALUES_ID TO $gen;"
  echo "COMMIT;"
  if [ "$modules_row" = 0 ]; then
    echo "DELETE FROM SYS_VALUES WHERE NOM = 'DBModules';"
    echo "COMMIT;"
  fi
} | isql-fb -q -bail -user SYSDBA -ch UTF8
# The archive database: Dessary only opens it and runs its transactions.
echo "CREATE DATABASE '$archive' USER 'SYSDBA' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;" |
  isql-fb -q -bail -user SYSDBA

printf '[Tavor]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=%s\r\nUSER_NAME=SYSDBA\r\n\r\n[TavorArchive]\r\nMIDDLEWARE=FDB\r\nSERVER_NAME=%s\r\nUSER_NAME=SYSDBA\r\n' \
  "${server:+$server:}$main" "${server:+$server:}$archive" >"$dir/SDBAliases.ini"
printf '[FDB]\r\nDefaultPassword=%s\r\n\r\n[Error.log]\r\nPath=%s/\r\n' "$defpw" "$dir" >"$dir/dessary.ini"
chmod 600 "$dir/dessary.ini"
if [ -n "$program" ]; then
  cp "$program" "$dir/dessary"
fi
echo "Installation: $dir (databases in $dbdir)"
echo "Run: FIREBIRD_LOCK=$FIREBIRD_LOCK FIREBIRD_TMP=$FIREBIRD_TMP $dir/dessary"
