-- DB_Other=ok,DB_Pimlow=no (EF BB BF and UTF-8): any value that is not empty declares.
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures. It is kept
-- as it was written: do not change it to fit the code.

INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (2, 'DBModules', '\xEFBBBF44425F4F746865723D6F6B2C44425F50696D6C6F773D6E6F');
