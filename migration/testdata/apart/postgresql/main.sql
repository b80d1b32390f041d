-- The main database (alias "Tavor") of a Tavor 1.31 installation for the four
-- single-module updaters (Ostrel, Pimlow, Dessary, Kolvane), on PostgreSQL.
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures, and was run
-- through the four programs in their windows before it was kept here. It is
-- kept as it was written: do not change it to fit the code. A table holds only
-- the columns some module statement names; the comments say which.
--
-- As it was written it was a psql script, run in a database made with
-- ENCODING 'UTF8'; for the tests' loader (one statement per ";" at a line end,
-- through the pgSQL driver, in one transaction) it differs only in this:
--   - "\set ON_ERROR_STOP on" and "SET client_encoding = 'UTF8'" are gone:
--     the loader stops at the first failure, and the driver's connexions
--     speak UTF-8 (the test server's databases are UTF8);
--   - the version placeholder is filled in (1.31).

-- The domains of the product's databases. DOBJECT and DDATE are what Dessary's
-- two new columns are made of, and Kolvane's spooler tables are made of all
-- five; DKEY is a 64-bit identifier, DOBJECT bytes.
CREATE DOMAIN DKEY AS BIGINT;
CREATE DOMAIN DNOM AS VARCHAR(64);
CREATE DOMAIN DDESCRIPTION AS VARCHAR(255);
CREATE DOMAIN DOBJECT AS BYTEA;
CREATE DOMAIN DDATE AS TIMESTAMP;

-- SYS_VALUES: the version marker is read from NOM ("select nom from
-- sys_values where nom like 'DB_COMPAT%'"); the declaration of the modules is
-- the DATA of the row named DBModules, read, updated in place, or inserted
-- with ID, NOM and DATA when missing. The primary key is the writer's choice.
CREATE TABLE SYS_VALUES (
  ID   DKEY NOT NULL PRIMARY KEY,
  NOM  DNOM,
  DATA DOBJECT
);
-- The identifier of a new DBModules row is the next value of the sequence
-- "GEN_" + table + "_ID" (unquoted, so gen_sys_values_id), set past 2^32.
CREATE SEQUENCE GEN_sys_values_ID;
SELECT setval('GEN_sys_values_ID', 4294967337);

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
CREATE INDEX DOC_RUC_CI_IDX ON DOCUMENTS (UPPER(RUD));

-- ORDRE_FAB: Pimlow indexes DATE_DEMARRAGE; TIME_STAMP was added NOT NULL by
-- an earlier migration. No statement names another column.
CREATE TABLE ORDRE_FAB (
  DATE_DEMARRAGE DDATE,
  TIME_STAMP     DDATE NOT NULL
);

-- The rows are those of the Firebird installation (see its comments): the
-- version marker, then rows every updater must leave alone.
INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (1, 'DB_COMPATv1.31', NULL);
--   [{"name":"Écran 1 – ß","title":"漢字 𝄞 €"}]
INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (4294967303, 'PlannedTransportScreens',
  '\x5B7B226E616D65223A22C3896372616E203120E2809320C39F222C227469746C65223A22E6BCA2E5AD9720F09D849E20E282AC227D5D');
INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (3,
  'Clé€漢字𝄞xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx', '\x00FFFE00C3288000');
INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (4, '', '\x');
INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (5, NULL, NULL);

INSERT INTO CONTAINER (OWNER) VALUES (NULL), (0), (4294967297), (-1), (9223372036854775807);

INSERT INTO DOCUMENTS VALUES (1, 'DOC-0001', 1, 0, 4, NULL, NULL);
INSERT INTO DOCUMENTS VALUES (4294967301, 'Crème brûlée ÉTÉ', 2, 1, 0, 'abc', NULL);
INSERT INTO DOCUMENTS VALUES (3, 'Straße', 1, 0, 1, NULL, NULL);
INSERT INTO DOCUMENTS VALUES (4, 'STRASSE', 1, 0, 1, NULL, NULL);
INSERT INTO DOCUMENTS VALUES (5, '€ 100 – 漢字テスト', NULL, NULL, NULL, NULL, NULL);
INSERT INTO DOCUMENTS VALUES (6, '𝄞 clef', 0, 0, 0, '', '');
INSERT INTO DOCUMENTS VALUES (7, 'Éxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx𝄞', 1, 1, 1, NULL, NULL);
INSERT INTO DOCUMENTS VALUES (8, NULL, 1, 0, 0, NULL, NULL);
INSERT INTO DOCUMENTS VALUES (9, NULL, 1, 0, 0, NULL, NULL);
INSERT INTO DOCUMENTS VALUES (10, '', 1, 0, 0, NULL, NULL);
-- (no row 11 here: Ostrel's index is unique on PostgreSQL; dupes.sql adds it)

INSERT INTO ORDRE_FAB VALUES (NULL, '2024-01-01 00:00:00');
INSERT INTO ORDRE_FAB VALUES ('0001-01-01 00:00:00', '2024-01-01 00:00:00');
INSERT INTO ORDRE_FAB VALUES ('1899-12-30 00:00:00', '2024-01-01 00:00:00');
INSERT INTO ORDRE_FAB VALUES ('2000-01-01 00:00:00', '2024-01-01 00:00:00');
INSERT INTO ORDRE_FAB VALUES ('2000-01-01 00:00:00', '2024-06-30 23:59:59');
INSERT INTO ORDRE_FAB VALUES ('2024-02-29 12:34:56.789', '2024-01-01 00:00:00');
INSERT INTO ORDRE_FAB VALUES ('9999-12-31 23:59:59', '2024-01-01 00:00:00');
