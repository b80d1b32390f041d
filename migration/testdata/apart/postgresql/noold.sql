-- Added to main.sql: the old index DOC_RUC_CI_IDX is not there (nor is
-- DOC_RUD_CI_IDX).
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures. It is kept
-- as it was written: do not change it to fit the code.

DROP INDEX DOC_RUC_CI_IDX;
