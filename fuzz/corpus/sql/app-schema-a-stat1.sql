create table A_stat1(
recid autoinc ,
Nationcode char(3) not null,
d1_count char(18) default '---',
d2_count char(18) default '---',
d3_count char(18) default '---',
d4_count char(18) default '---',
d5_count char(18) default '---',
d6_count char(18) default '---',
gender char(1),
maj integer default 0,
Primary key (recid))