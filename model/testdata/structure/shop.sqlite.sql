/* ------------------------------------------------------

   DataBase : SHOP

   History : 05/03/24 - DBG - Created by RAVer ( SQLite )

   ------------------------------------------------------ */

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

