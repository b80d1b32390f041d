-- The DBModules row of main.sql, as written: EF BB BF and the UTF-8 of
--   DB_UniqueUnits=ok,"DB_Note=Müller & Søn ""quoted""",DB_Dessary=,Schlüssel=Straße€,DB_漢字=𝄞ok,DB_Tail=ok
-- a quoted item with blanks and doubled quotes, an empty value (DB_Dessary=:
-- named but not declared), keys and values that are not ASCII.
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures. It is kept
-- as it was written: do not change it to fit the code.

INSERT INTO SYS_VALUES (ID, NOM, DATA) VALUES (2, 'DBModules',
  x'EFBBBF44425F556E69717565556E6974733D6F6B2C2244425F4E6F74653D4DC3BC6C6C657220262053C3B86E20222271756F7465642222222C44425F446573736172793D2C5363686CC3BC7373656C3D53747261C39F65E282AC2C44425FE6BCA2E5AD973DF09D849E6F6B2C44425F5461696C3D6F6B');
COMMIT;
