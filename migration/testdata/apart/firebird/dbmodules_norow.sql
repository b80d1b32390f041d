-- No DBModules row: the first updater inserts one, its ID the next value of
-- GEN_SYS_VALUES_ID (4294967338).
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures. It is kept
-- as it was written: do not change it to fit the code.

COMMIT;
