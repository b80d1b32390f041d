-- Added to main.sql: row 1's reference in other letter case, so that UPPER(RUD)
-- is not unique and Ostrel's unique index cannot be made.
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures. It is kept
-- as it was written: do not change it to fit the code.

INSERT INTO DOCUMENTS VALUES (11, 'doc-0001', 1, 1, 4, NULL, NULL);
