-- Added to archive.sql: SPOOLER alone, as Kolvane makes it, without the route
-- and log tables.
--
-- This installation was written from the modules' published behaviour by
-- someone who had not seen the code or the project's own fixtures. It is kept
-- as it was written: do not change it to fit the code.

CREATE TABLE SPOOLER ( ID DKEY NOT NULL PRIMARY KEY, STATUS INTEGER NOT NULL, DATA DOBJECT NOT NULL, CREATION_DATE DDATE NOT NULL, LAST_STATUS_CHANGE DDATE NOT NULL, ROUTE_ID DKEY NOT NULL, RECIPIENT DDESCRIPTION NOT NULL, DESCRIPTION DDESCRIPTION NOT NULL, SEND_COUNT INTEGER NOT NULL, NEXT_SEND_DATE DDATE NOT NULL );
COMMIT;
