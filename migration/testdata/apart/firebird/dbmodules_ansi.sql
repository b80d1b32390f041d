-- The DBModules row without a byte-order mark, in Windows-1252 (é = E9, € = 80):
--   DB_Café=€ok,DB_UniqueUnits=ok
-- read as the system code page, since no mark says UTF-8.
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures. It is kept
-- as it was written: do not change it to fit the code.

INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (2, 'DBModules',
  x'44425F436166E93D806F6B2C44425F556E69717565556E6974733D6F6B');
COMMIT;
