-- Main database of a Tavor installation at version 1.31, as Dessary reads
-- and changes it: the version marker and the declaration row in sys_values,
-- the identifier generator of sys_values, the two domains the container
-- module's columns use, and the table CONTAINER.
-- Fed to isql-fb after CREATE DATABASE (see create_installation.sh), which
-- also replaces @ROWS@ (bulk containers) and @MARKER@ (the version marker).

CREATE DOMAIN DOBJECT AS BLOB SUB_TYPE 0 SEGMENT SIZE 80;
CREATE DOMAIN DDATE AS TIMESTAMP;

CREATE TABLE SYS_VALUES (
  ID BIGINT,
  NOM VARCHAR(100),
  DATA DOBJECT
);

-- The next identifier drawn for sys_values is the largest 64-bit value.
CREATE GENERATOR GEN_SYS_VALUES_ID;
SET GENERATOR GEN_SYS_VALUES_ID TO 9223372036854775806;

CREATE TABLE CONTAINER (
  OWNER BIGINT
);
COMMIT;

INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (9223372036854775805, '@MARKER@', NULL);

-- The declaration row as another updater wrote it: UTF-8 mark, then the comma
-- text
--   DB_Ostrel=ok,DB_Kolvane=ok,"Remarque=été à Noël, «ça va»",DB_Dessary=,
--   中文模块=完成,"Emoji=🚀 ""fusée""",Vide=,DB_Pimlow=,Long=é…é
-- (no line break; the last item has 40000 letters é, 80000 bytes, so the blob
-- spans several segments). DB_Dessary has an empty value: not declared yet.
SET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE b BLOB SUB_TYPE 0;
  DECLARE i INTEGER = 0;
BEGIN
  b = x'EFBBBF44425F4F737472656C3D6F6B2C44425F4B6F6C76616E653D6F6B2C2252656D61727175653DC3A974C3A920C3A0204E6FC3AB6C2C20C2ABC3A761207661C2BB222C44425F446573736172793D2CE4B8ADE69687E6A8A1E59D973DE5AE8CE688902C22456D6F6A693DF09F9A80202222667573C3A9652222222C566964653D2C44425F50696D6C6F773D';
  b = b || ',Long=';
  WHILE (i < 10) DO
  BEGIN
    b = b || RPAD('', 4000, 'é');
    i = i + 1;
  END
  INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (-9223372036854775808, 'DBModules', :b);
END^
SET TERM ; ^
COMMIT;

-- Containers: the extremes of a 64-bit identifier, zero, NULLs, then @ROWS@
-- ordinary ones.
INSERT INTO CONTAINER (OWNER) VALUES (9223372036854775807);
INSERT INTO CONTAINER (OWNER) VALUES (9223372036854775806);
INSERT INTO CONTAINER (OWNER) VALUES (-9223372036854775808);
INSERT INTO CONTAINER (OWNER) VALUES (0);
INSERT INTO CONTAINER (OWNER) VALUES (NULL);
INSERT INTO CONTAINER (OWNER) VALUES (NULL);
SET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE i BIGINT = 1;
BEGIN
  WHILE (i <= @ROWS@) DO
  BEGIN
    INSERT INTO CONTAINER (OWNER) VALUES (9223372036854775000 - :i * 1000003);
    i = i + 1;
  END
END^
SET TERM ; ^
COMMIT;
