-- Every module declared, each key in another letter case (the list ignores case):
--   db_dessary=ok,DB_KOLVANE=ok,Db_Ostrel=ok,db_pimlow=ok   (EF BB BF and UTF-8)
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures. It is kept
-- as it was written: do not change it to fit the code.

INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (2, 'DBModules',
  '\xEFBBBF64625F646573736172793D6F6B2C44425F4B4F4C56414E453D6F6B2C44625F4F737472656C3D6F6B2C64625F70696D6C6F773D6F6B');
