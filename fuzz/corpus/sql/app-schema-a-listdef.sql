create table A_listdef(
recid autoinc ,
Sectorcode char(3) not null,
Seasoncode integer not null,
Listnumber integer not null,
Listname char(50) default null,
Validfrom date not null,
Validto date not null,
Startracedate date not null,
Endracedate date not null,
Calculationdate date not null,
Fisid integer not null,
Primary key (recid))