#!/usr/bin/env bash
# Writes a text dump of the main database of an installation made by
# create_installation.sh, to compare before and after a run:
#   dump_installation.sh DIR [DBFILE] > dump.txt
# sys_values (identifier, name, the DATA bytes in hex), the generator, the
# columns and indexes of CONTAINER, then every container's owner in order
# (NULL first) and how many rows have a TIME_STAMP and a DATA value.
set -euo pipefail
dir="$(cd "${1:?usage: dump_installation.sh DIR [DBFILE]}" && pwd)"
db="${2:-$(sed -n 's/^SERVER_NAME=\(.*\)\r$/\1/p' "$dir/SDBAliases.ini" | head -1)}"
export FIREBIRD_LOCK="$dir/firebird-lock" FIREBIRD_TMP="$dir/firebird-tmp"
has_ts=$(echo "SET LIST ON; SELECT COUNT(*) C FROM RDB\$RELATION_FIELDS WHERE RDB\$RELATION_NAME='CONTAINER' AND RDB\$FIELD_NAME='TIME_STAMP';" |
  isql-fb -q -user SYSDBA "$db" | awk '/^C /{print $2}')
has_data=$(echo "SET LIST ON; SELECT COUNT(*) C FROM RDB\$RELATION_FIELDS WHERE RDB\$RELATION_NAME='CONTAINER' AND RDB\$FIELD_NAME='DATA';" |
  isql-fb -q -user SYSDBA "$db" | awk '/^C /{print $2}')
{
  echo "SET LIST ON;"
  echo "SELECT ID, NOM, OCTET_LENGTH(DATA) LEN FROM SYS_VALUES ORDER BY ID;"
  for start in 1 30001 60001; do
    echo "SELECT NOM, CAST(SUBSTRING(DATA FROM $start FOR 30000) AS VARCHAR(30000) CHARACTER SET OCTETS) HEX$start FROM SYS_VALUES ORDER BY ID;"
  done
  echo "SELECT GEN_ID(GEN_SYS_VALUES_ID, 0) GEN FROM RDB\$DATABASE;"
  echo "SELECT TRIM(RDB\$FIELD_NAME) FIELD, TRIM(RDB\$FIELD_SOURCE) SRC, RDB\$NULL_FLAG NOTNULL FROM RDB\$RELATION_FIELDS WHERE RDB\$RELATION_NAME='CONTAINER' ORDER BY RDB\$FIELD_POSITION;"
  echo "SELECT TRIM(RDB\$INDEX_NAME) IDX FROM RDB\$INDICES WHERE RDB\$RELATION_NAME='CONTAINER' ORDER BY 1;"
  [ "$has_ts" = 1 ] && echo "SELECT COUNT(TIME_STAMP) WITH_TIME_STAMP FROM CONTAINER;"
  [ "$has_data" = 1 ] && echo "SELECT COUNT(DATA) WITH_DATA FROM CONTAINER;"
  echo "SET LIST OFF; SET HEADING OFF;"
  echo "SELECT COUNT(*) FROM CONTAINER;"
  echo "SELECT OWNER FROM CONTAINER ORDER BY OWNER NULLS FIRST;"
} | isql-fb -q -user SYSDBA -ch UTF8 "$db" | sed -e 's/[[:space:]]*$//' | grep -v '^$'
