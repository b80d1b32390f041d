/* ------------------------------------------------------

   DataBase : SHOP

   History : 05/03/24 - DBG - Created by RAVer ( Oracle )

   ------------------------------------------------------ */

/* --------------- DOMAINS --------------- */

/* WARNING : Domains/Types are not supported by database, */
/*           reverting to per-field declarations mode     */


/* --------------------------------------
   TABLE CUSTOMER
   -------------------------------------- */

CREATE TABLE CUSTOMER (
   ID INTEGER NOT NULL PRIMARY KEY,
   NAME VARCHAR2(50 CHAR) NOT NULL,
   CODE CHAR(8 CHAR) NOT NULL UNIQUE
   ) ROWDEPENDENCIES;

CREATE SEQUENCE GEN_CUSTOMER_ID NOCACHE ORDER;

SET TERM !! ;

CREATE TRIGGER ADD_CUSTOMER_ID BEFORE INSERT
ON CUSTOMER FOR EACH ROW
BEGIN
   select GEN_CUSTOMER_ID.nextval into :new.ID from DUAL;
END; !!

SET TERM ; !!

CREATE INDEX IDX_CUSTOMER_NAME
   ON CUSTOMER  (UPPER(NAME));



/* --------------------------------------
   TABLE TMP_WORK
   -------------------------------------- */

CREATE GLOBAL TEMPORARY TABLE TMP_WORK (
   ID INTEGER NOT NULL PRIMARY KEY,
   NOTE VARCHAR2(50 CHAR)
   );

CREATE INDEX IDX_TMP_NOTE
   ON TMP_WORK (NOTE);



/* --------------------------------------
   TABLE ORDERS
   -------------------------------------- */

CREATE TABLE ORDERS (
   ID INTEGER NOT NULL PRIMARY KEY,
   CUSTOMER_ID INTEGER NOT NULL,
   ORDERED DATE,
   QTY INTEGER
   ) ROWDEPENDENCIES;

ALTER TABLE ORDERS
   ADD CONSTRAINT FK_ORDERS_CUSTOMER_ID FOREIGN KEY(CUSTOMER_ID) REFERENCES CUSTOMER;

CREATE SEQUENCE GEN_ORDERS_ID NOCACHE ORDER;

/* WARNING : descending index requested but not supported by database */
CREATE INDEX IDX_ORDERS_DATE
   ON ORDERS (ORDERED, CUSTOMER_ID);

CREATE INDEX IFK_ORDERS_CUSTOMER_ID ON ORDERS(CUSTOMER_ID);

/* ---------------------
   V_CUSTOMER
   --------------------- */
CREATE VIEW V_CUSTOMER ( ID, NAME )
AS
SELECT ID, NAME FROM CUSTOMER;

/* ---------------------
   P_NOTHING
   --------------------- */

SET TERM !! ;

CREATE PROCEDURE P_NOTHING ( A INTEGER )
AS
BEGIN
END !!

SET TERM ; !!

/* --------------- GRANTS --------------- */

/*
CREATE ROLE TAVOR_RW_ROLE
CREATE ROLE TAVOR_RO_ROLE

GRANT ALL ON ORDERS, CUSTOMER, TMP_WORK
   TO TAVOR_RW_ROLE;
GRANT TAVOR_RW_ROLE TO alice, bob;
GRANT SELECT ON ORDERS, CUSTOMER, TMP_WORK
   TO TAVOR_RO_ROLE;
GRANT TAVOR_RO_ROLE TO carol;

*/

/* --------------- SAMPLES --------------- */

INSERT INTO CUSTOMER (ID, NAME, CODE)
  VALUES (1, 'Dupont', 'C001');
INSERT INTO CUSTOMER (ID, NAME, CODE)
  VALUES (2, 'O''Hara', 'C002');

INSERT INTO ORDERS (ID, CUSTOMER_ID, ORDERED, QTY)
  VALUES (10, 1, '2024-01-02 10:00:00', 3);
INSERT INTO ORDERS (ID, CUSTOMER_ID, ORDERED, QTY)
  VALUES (7, 2, '2024-02-03', 0);
DROP SEQUENCE GEN_ORDERS_ID;
CREATE SEQUENCE GEN_ORDERS_ID START WITH 11 ORDER;

