-- The DBModules row as a successful multi-module migration leaves it: DATA NULL.
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures. It is kept
-- as it was written: do not change it to fit the code.

INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (2, 'DBModules', NULL);
COMMIT;
