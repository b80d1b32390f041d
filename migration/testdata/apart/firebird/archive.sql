-- The archive database (alias "TavorArchive") of the Tavor 1.31 installation
-- of main.sql, on Firebird.
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures. It is kept
-- as it was written: do not change it to fit the code.
--
-- As an isql-fb script it began with "SET SQL DIALECT 3", "SET NAMES UTF8"
-- and "CREATE DATABASE ... DEFAULT CHARACTER SET UTF8"; the test makes the
-- database itself (see main.sql). The archived documents had a text column
-- RUD, which no module names; it was taken out.

-- Kolvane makes its three spooler tables here, of these domains; none of
-- MESSAGE_ROUTES, SPOOLER, SPOOLER_LOG or their generators is there yet.
CREATE DOMAIN DKEY AS BIGINT;
CREATE DOMAIN DNOM AS VARCHAR(64);
CREATE DOMAIN DDESCRIPTION AS VARCHAR(255);
CREATE DOMAIN DOBJECT AS BLOB SUB_TYPE 0;
CREATE DOMAIN DDATE AS TIMESTAMP;
-- The archived documents: ID is the identifier the earlier migrations took
-- the auto-increment of; rows no updater may touch.
CREATE TABLE DOCUMENTS (
  ID  DKEY NOT NULL PRIMARY KEY
);
COMMIT;
INSERT INTO DOCUMENTS VALUES (1);
INSERT INTO DOCUMENTS VALUES (4294967298);
INSERT INTO DOCUMENTS VALUES (3);
COMMIT;
