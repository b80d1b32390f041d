-- The archive database (alias "TavorArchive") of the Tavor 1.31 installation
-- of main.sql, on PostgreSQL.
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures. It is kept
-- as it was written: do not change it to fit the code.
--
-- As a psql script it began with "\set ON_ERROR_STOP on" and
-- "SET client_encoding = 'UTF8'" (see main.sql). The archived documents had a
-- text column RUD, which no module names; it was taken out.

-- Kolvane makes its three spooler tables here, of these domains; none of
-- MESSAGE_ROUTES, SPOOLER, SPOOLER_LOG or their sequences is there yet. The
-- archived documents: ID is the identifier the earlier migrations took the
-- auto-increment of; rows no updater may touch.
CREATE DOMAIN DKEY AS BIGINT;
CREATE DOMAIN DNOM AS VARCHAR(64);
CREATE DOMAIN DDESCRIPTION AS VARCHAR(255);
CREATE DOMAIN DOBJECT AS BYTEA;
CREATE DOMAIN DDATE AS TIMESTAMP;
CREATE TABLE DOCUMENTS (
  ID  DKEY NOT NULL PRIMARY KEY
);
INSERT INTO DOCUMENTS VALUES (1), (4294967298), (3);
