-- Added to main.sql: no version marker (no DB_COMPAT row).
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures. It is kept
-- as it was written: do not change it to fit the code.

DELETE FROM SYS_VALUES WHERE ID = 1;
