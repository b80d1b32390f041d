-- Added to main.sql: ORDRE_FAB without DATE_DEMARRAGE, so that Pimlow's index
-- cannot be made.
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures. It is kept
-- as it was written: do not change it to fit the code.

ALTER TABLE ORDRE_FAB DROP DATE_DEMARRAGE;
COMMIT;
