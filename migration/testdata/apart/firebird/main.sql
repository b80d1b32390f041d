-- The main database (alias "Tavor") of a Tavor 1.31 installation for the four
-- single-module updaters (Ostrel, Pimlow, Dessary, Kolvane), on Firebird.
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures, and was run
-- through the four programs in their windows before it was kept here. It is
-- kept as it was written: do not change it to fit the code. A table holds only
-- the columns some module statement names; the comments say which.
--
-- As it was written it was an isql-fb script; for the tests' loader (one
-- statement per ";" at a line end, a COMMIT line between batches, through the
-- FDB driver) it differs only in this:
--   - "SET SQL DIALECT 3", "SET NAMES UTF8" and "CREATE DATABASE ... USER
--     'SYSDBA' DEFAULT CHARACTER SET UTF8" are gone: the test makes the
--     database itself, in dialect 3 with that character set, and its
--     connexions speak UTF-8;
--   - the version placeholder is filled in (1.31);
--   - the driver gives UPPER's argument the collation UNICODE_CI_AI on a UTF8
--     database, so DOC_RUC_CI_IDX is made on UPPER((RUD) COLLATE UNICODE_CI_AI)
--     where isql-fb made it on UPPER(RUD); still not unique, still on the
--     upper-cased reference.

-- The domains of the product's databases. DOBJECT and DDATE are what Dessary's
-- two new columns are made of, and Kolvane's spooler tables are made of all
-- five; DKEY is a 64-bit identifier.
CREATE DOMAIN DKEY AS BIGINT;
CREATE DOMAIN DNOM AS VARCHAR(64);
CREATE DOMAIN DDESCRIPTION AS VARCHAR(255);
CREATE DOMAIN DOBJECT AS BLOB SUB_TYPE 0;
CREATE DOMAIN DDATE AS TIMESTAMP;

-- SYS_VALUES: the version marker is read from NOM ("select nom from
-- sys_values where nom like 'DB_COMPAT%'"); the declaration of the modules is
-- the DATA blob of the row named DBModules, read, updated in place, or
-- inserted with ID, NOM and DATA when missing. The primary key is the
-- writer's choice.
CREATE TABLE SYS_VALUES (
  ID   DKEY NOT NULL PRIMARY KEY,
  NOM  DNOM,
  DATA DOBJECT
);
-- The identifier of a new DBModules row is the next value of the generator
-- "GEN_" + table + "_ID" (folded to upper case), set past 2^32.
CREATE GENERATOR GEN_SYS_VALUES_ID;
SET GENERATOR GEN_SYS_VALUES_ID TO 4294967337;

-- CONTAINER: Dessary adds DATA and TIME_STAMP and fills TIME_STAMP in every
-- row; OWNER is the column an earlier migration added, which must come
-- through untouched. No statement names another column.
CREATE TABLE CONTAINER (
  OWNER DKEY
);

-- DOCUMENTS: Ostrel indexes UPPER(RUD); ID, RUD, MAJOR, MINOR and ETAT are
-- what the document hashes of the earlier migrations read, APPROVAL_HASH and
-- DATA_HASH what they added. RUD's type is the writer's choice.
CREATE TABLE DOCUMENTS (
  ID            DKEY NOT NULL PRIMARY KEY,
  RUD           DNOM,
  MAJOR         INTEGER,
  MINOR         INTEGER,
  ETAT          INTEGER,
  APPROVAL_HASH DNOM,
  DATA_HASH     DNOM
);
-- The old case-insensitive index on the reference, which Ostrel drops; how the
-- product made it is not known: on UPPER(RUD), not unique (the writer's choice).
CREATE INDEX DOC_RUC_CI_IDX ON DOCUMENTS COMPUTED BY (UPPER(RUD));

-- ORDRE_FAB: Pimlow indexes DATE_DEMARRAGE; TIME_STAMP was added NOT NULL by
-- an earlier migration. No statement names another column.
CREATE TABLE ORDRE_FAB (
  DATE_DEMARRAGE DDATE,
  TIME_STAMP     DDATE NOT NULL
);
COMMIT;

-- The version marker.
INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (1, 'DB_COMPATv1.31', NULL);
-- Rows the updaters must leave alone:
-- the planned-transport screens (an ID past 2^32, UTF-8 JSON with accents,
-- CJK and a character outside the BMP):
--   [{"name":"Écran 1 – ß","title":"漢字 𝄞 €"}]
INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (4294967303, 'PlannedTransportScreens',
  x'5B7B226E616D65223A22C3896372616E203120E2809320C39F222C227469746C65223A22E6BCA2E5AD9720F09D849E20E282AC227D5D');
-- a NOM of exactly 64 characters with accents, CJK and a character outside
-- the BMP; a blob of zero bytes and bytes that are not UTF-8
-- (00 FF FE 00 C3 28 80 00)
INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (3,
  'Clé€漢字𝄞xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx', x'00FFFE00C3288000');
-- an empty NOM and an empty blob
INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (4, '', '');
-- a NULL NOM and a NULL blob
INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (5, NULL, NULL);

-- CONTAINER: NULL, 0, past 2^32, negative, the largest BIGINT.
INSERT INTO CONTAINER (OWNER) VALUES (NULL);
INSERT INTO CONTAINER (OWNER) VALUES (0);
INSERT INTO CONTAINER (OWNER) VALUES (4294967297);
INSERT INTO CONTAINER (OWNER) VALUES (-1);
INSERT INTO CONTAINER (OWNER) VALUES (9223372036854775807);

-- DOCUMENTS: the keys of UPPER(RUD) see every one of them.
INSERT INTO DOCUMENTS VALUES (1, 'DOC-0001', 1, 0, 4, NULL, NULL);
INSERT INTO DOCUMENTS VALUES (4294967301, 'Crème brûlée ÉTÉ', 2, 1, 0, 'abc', NULL);
INSERT INTO DOCUMENTS VALUES (3, 'Straße', 1, 0, 1, NULL, NULL);
INSERT INTO DOCUMENTS VALUES (4, 'STRASSE', 1, 0, 1, NULL, NULL);
INSERT INTO DOCUMENTS VALUES (5, '€ 100 – 漢字テスト', NULL, NULL, NULL, NULL, NULL);
INSERT INTO DOCUMENTS VALUES (6, '𝄞 clef', 0, 0, 0, '', '');
-- a RUD of exactly 64 characters (68 bytes), not ASCII at both ends
INSERT INTO DOCUMENTS VALUES (7, 'Éxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx𝄞', 1, 1, 1, NULL, NULL);
INSERT INTO DOCUMENTS VALUES (8, NULL, 1, 0, 0, NULL, NULL);
INSERT INTO DOCUMENTS VALUES (9, NULL, 1, 0, 0, NULL, NULL);
INSERT INTO DOCUMENTS VALUES (10, '', 1, 0, 0, NULL, NULL);
-- row 1's reference in other letter case: the same UPPER(RUD). Ostrel's index
-- is not unique on Firebird, so it must take it.
INSERT INTO DOCUMENTS VALUES (11, 'doc-0001', 1, 1, 4, NULL, NULL);

-- ORDRE_FAB: a NULL start date, the extreme dates, the same date twice, a
-- fraction of a second.
INSERT INTO ORDRE_FAB VALUES (NULL, TIMESTAMP '2024-01-01 00:00:00');
INSERT INTO ORDRE_FAB VALUES (TIMESTAMP '0001-01-01 00:00:00', TIMESTAMP '2024-01-01 00:00:00');
INSERT INTO ORDRE_FAB VALUES (TIMESTAMP '1899-12-30 00:00:00', TIMESTAMP '2024-01-01 00:00:00');
INSERT INTO ORDRE_FAB VALUES (TIMESTAMP '2000-01-01 00:00:00', TIMESTAMP '2024-01-01 00:00:00');
INSERT INTO ORDRE_FAB VALUES (TIMESTAMP '2000-01-01 00:00:00', TIMESTAMP '2024-06-30 23:59:59');
INSERT INTO ORDRE_FAB VALUES (TIMESTAMP '2024-02-29 12:34:56.7890', TIMESTAMP '2024-01-01 00:00:00');
INSERT INTO ORDRE_FAB VALUES (TIMESTAMP '9999-12-31 23:59:59', TIMESTAMP '2024-01-01 00:00:00');
COMMIT;
