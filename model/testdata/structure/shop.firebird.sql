/* ------------------------------------------------------

   DataBase : SHOP

   History : 05/03/24 - DBG - Created by RAVer ( FireBird )

   ------------------------------------------------------ */

SET SQL DIALECT 3;
CREATE DATABASE 'SHOP.fdb'
   USER 'SYSDBA' PASSWORD '<password>'
   PAGE_SIZE 4096   DEFAULT CHARACTER SET UTF8;

/* --------------- DOMAINS --------------- */

CREATE DOMAIN DOM_ID AS BIGINT;
CREATE DOMAIN DOM_NAME AS VARCHAR(50);
CREATE DOMAIN DOM_CODE AS CHAR(8);
CREATE DOMAIN DOM_DATE AS TIMESTAMP;
CREATE DOMAIN DOM_INT AS INTEGER DEFAULT 0;


/* --------------------------------------
   TABLE CUSTOMER
   -------------------------------------- */

CREATE TABLE CUSTOMER (
   ID DOM_ID NOT NULL PRIMARY KEY,
   NAME DOM_NAME NOT NULL,
   CODE DOM_CODE NOT NULL UNIQUE
   );

CREATE GENERATOR GEN_CUSTOMER_ID;

SET TERM !! ;

CREATE TRIGGER ADD_CUSTOMER_ID FOR CUSTOMER
ACTIVE BEFORE INSERT POSITION 0
AS BEGIN
   NEW.ID = GEN_ID(GEN_CUSTOMER_ID, 1);
END !!

SET TERM ; !!

/* WARNING : this index works for Firebird for versions up to 2.0 */
CREATE ASCENDING INDEX IDX_CUSTOMER_NAME
   ON CUSTOMER  COMPUTED BY (UPPER(NAME COLLATE UNICODE_CI_AI));



/* --------------------------------------
   TABLE TMP_WORK
   -------------------------------------- */

CREATE GLOBAL TEMPORARY TABLE TMP_WORK (
   ID DOM_ID NOT NULL PRIMARY KEY,
   NOTE DOM_NAME
   );

CREATE ASCENDING INDEX IDX_TMP_NOTE
   ON TMP_WORK (NOTE);



/* --------------------------------------
   TABLE ORDERS
   -------------------------------------- */

CREATE TABLE ORDERS (
   ID DOM_ID NOT NULL PRIMARY KEY,
   CUSTOMER_ID DOM_ID NOT NULL,
   ORDERED DOM_DATE,
   QTY DOM_INT
   );

ALTER TABLE ORDERS
   ADD CONSTRAINT FK_ORDERS_CUSTOMER_ID FOREIGN KEY(CUSTOMER_ID) REFERENCES CUSTOMER;

CREATE GENERATOR GEN_ORDERS_ID;

CREATE DESCENDING INDEX IDX_ORDERS_DATE
   ON ORDERS (ORDERED, CUSTOMER_ID);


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
SET GENERATOR GEN_ORDERS_ID TO 11;

