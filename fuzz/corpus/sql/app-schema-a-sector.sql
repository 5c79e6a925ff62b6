create table A_sector(
recid autoinc ,
Sectorcode char(3) not null,
Description char(30)  default '',
Iocsector char(3)  default '',
Fispoints integer default 0,
Displayorder integer default 0,
Others integer default 0,
Lastupdate timestamp,
Primary key (recid))