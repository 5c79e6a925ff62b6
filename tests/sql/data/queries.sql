# Query cases over a small points-list database.
#
# Format: blocks separated by a line "----"; lines starting with "#" outside
# a rows block are comments. A block starts with its kind:
#   statement        SQL run once (tables, indexes)
#   rows TABLE       a header line of column names, then one line of
#                    tab-separated values per row ("NULL" for NULL)
#   query            SQL, then a line "expect", then the result: the column
#                    names and one line per row, tab-separated, in result
#                    order ("NULL" for NULL); or "error CODE" for a query
#                    that must fail with that engine code.

statement
create table A_listdef(recid autoinc, Seasoncode integer not null, Listnumber integer not null,
  Listname char(20) default null, Fisid integer not null, primary key (recid))
----
statement
create table A_competitor(Competitorid integer not null, Lastname char(20) default null,
  Firstname char(20) default null, Gender char(1) default null, Nationcode char(5) default null,
  Birthdate date default null, primary key (competitorid))
----
statement
create table A_fispoints(recid autoinc, listid integer not null, competitorid integer not null,
  d1_Fispoints integer default null, d1_Rank integer default null, primary key (recid))
----
statement
CREATE INDEX competpts ON A_fispoints (competitorid,listid)
----
rows A_listdef
Seasoncode	Listnumber	Listname	Fisid
2024	1	first 24	7001
2025	2	second 25	7012
2025	1	first 25	7011
----
rows A_competitor
Competitorid	Lastname	Firstname	Gender	Nationcode	Birthdate
180322	Meier	Anna	L	SUI	2001-04-05
180400	Abt	Ben	M	AUT	1999-01-01
180500	Zeller	Carl	M	AUT	NULL
180600	Berger	Dora	L	NULL	2003-03-03
----
rows A_fispoints
listid	competitorid	d1_Fispoints	d1_Rank
7012	180322	12	3
7012	180400	NULL	NULL
7011	180322	15	5
7001	180322	20	9
7012	180500	30	1
----

# The main list: competitors joined to their points of one list, by name.
query
select * from A_competitor,A_fispoints
where A_competitor.competitorid=A_fispoints.competitorid
and listid=7012
order by lastname, firstname
expect
Competitorid	Lastname	Firstname	Gender	Nationcode	Birthdate	recid	listid	competitorid_1	d1_Fispoints	d1_Rank
180400	Abt	Ben	M	AUT	01.01.1999	2	7012	180400	NULL	NULL
180322	Meier	Anna	L	SUI	05.04.2001	1	7012	180322	12	3
180500	Zeller	Carl	M	AUT	NULL	5	7012	180500	30	1
----
# The history of one competitor over every list, newest season first.
query
select * from A_competitor,A_fispoints,A_listdef
where A_competitor.competitorid=A_fispoints.competitorid
and A_competitor.competitorid=180322
and A_Fispoints.listid=A_listdef.fisid
order by A_listdef.seasoncode desc,A_listdef.listnumber
expect
Competitorid	Lastname	Firstname	Gender	Nationcode	Birthdate	recid	listid	competitorid_1	d1_Fispoints	d1_Rank	recid_1	Seasoncode	Listnumber	Listname	Fisid
180322	Meier	Anna	L	SUI	05.04.2001	3	7011	180322	15	5	3	2025	1	first 25	7011
180322	Meier	Anna	L	SUI	05.04.2001	1	7012	180322	12	3	2	2025	2	second 25	7012
180322	Meier	Anna	L	SUI	05.04.2001	4	7001	180322	20	9	1	2024	1	first 24	7001
----
# The statistics: ranked competitors of a list per nation and gender.
query
select nationcode,gender,cast(count(d1_rank) as char(8))as aa from A_competitor,A_fispoints
where A_competitor.competitorid=A_fispoints.competitorid
and listid=7012
and d1_rank >= 1
and d1_rank <= 30
group by nationcode,gender
expect
Nationcode	Gender	aa
AUT	M	1
SUI	L	1
----
# The comparison of two lists: the same table twice under two aliases.
query
select year(c.birthdate) as dt,c.lastname,a.d1_Rank as col1,b.d1_Rank as col2,(b.d1_Rank - a.d1_Rank) as meil
from A_competitor as c,A_fispoints as a,A_fispoints as b
where c.competitorid=a.competitorid
and a.listid=7012
and b.listid=7011
and b.competitorid=a.competitorid
and (a.d1_Rank<b.d1_Rank)
and a.d1_Rank<=30
and c.nationcode='SUI'
order by meil desc
expect
dt	Lastname	col1	col2	meil
2001	Meier	3	5	2
----
# The list of lists, as the main window shows it.
query
select* from A_listdef
order by seasoncode desc,listnumber desc
expect
recid	Seasoncode	Listnumber	Listname	Fisid
2	2025	2	second 25	7012
3	2025	1	first 25	7011
1	2024	1	first 24	7001
----
# Expressions, labels, the "_1" suffix chosen ignoring case, t.*.
query
select c.lastname, d1_fispoints * 2 as Dbl, p.*, d1_rank LASTNAME from A_competitor c, A_fispoints p
where c.competitorid = p.competitorid and p.listid = 7012 and d1_rank > 2
expect
Lastname	Dbl	recid	listid	competitorid	d1_Fispoints	d1_Rank	LASTNAME_1
Meier	24	1	7012	180322	12	3	3
----
# Index ranges: the loops read only the keys the conditions allow, with
# their bounds inclusive or exclusive as written (competitorid is the primary
# key, Lastname and Birthdate have indexes, A_fispoints is read through
# competpts for each competitor of the outer loop).
statement
create index byname on A_competitor (Lastname)
----
statement
create index byborn on A_competitor (Birthdate)
----
query
select competitorid from A_competitor where competitorid > 180322 and competitorid <= 180500
expect
Competitorid
180400
180500
----
query
select lastname from A_competitor where lastname >= 'b' and lastname < 'MEIER' order by 1
expect
Lastname
Berger
----
query
select lastname from A_competitor where lastname like 'ze%'
expect
Lastname
Zeller
----
query
select lastname from A_competitor where birthdate between 01.01.1999 and 05.04.2001 order by birthdate
expect
Lastname
Abt
Meier
----
query
select c.lastname, p.listid from A_competitor c, A_fispoints p
where p.competitorid = c.competitorid and c.competitorid = 180322 and p.listid >= 7011
order by 2
expect
Lastname	listid
Meier	7011
Meier	7012
----
query
select lastname from A_competitor where competitorid = 1
expect
Lastname
----
# WHERE with a NULL: unknown drops the row; IS NULL finds it.
query
select lastname from A_competitor where nationcode <> 'AUT' order by 1
expect
Lastname
Meier
----
query
select lastname from A_competitor where nationcode is null
expect
Lastname
Berger
----
# TOP applies to the sorted result, not to the first rows found.
query
select top 2 competitorid, d1_fispoints from A_fispoints order by d1_fispoints desc
expect
competitorid	d1_Fispoints
180500	30
180322	20
----
# ORDER BY a column that is not selected.
query
select lastname from A_competitor order by birthdate desc
expect
Lastname
Berger
Meier
Abt
Zeller
----
# ORDER BY: a label wins over a base column of the same name.
query
select lastname as firstname, firstname as x from A_competitor order by firstname
expect
firstname	x
Abt	Ben
Berger	Dora
Meier	Anna
Zeller	Carl
----
# An unqualified name found in two tables is refused.
query
select competitorid from A_competitor, A_fispoints
expect
error 174
----
query
select x.* from A_competitor
expect
error 50
----
query
select lastname from A_competitor order by nosuchcolumn
expect
error 50
----
# DISTINCT: each value once, in value order; NULLs are one value.
query
select distinct nationcode from A_competitor
expect
Nationcode
NULL
AUT
SUI
----
# Joins: LEFT keeps every left row; an ON condition on the left side only
# decides which right rows pair up.
query
select c.lastname, p.listid from A_competitor c left outer join A_fispoints p
  on c.competitorid = p.competitorid and p.listid = 7012
order by c.lastname
expect
Lastname	listid
Abt	7012
Berger	NULL
Meier	7012
Zeller	7012
----
query
select c.lastname, p.listid from A_competitor c left join A_fispoints p on c.nationcode = 'AUT' and p.listid = 7011
order by c.lastname
expect
Lastname	listid
Abt	7011
Berger	NULL
Meier	NULL
Zeller	7011
----
# RIGHT OUTER JOIN gives the rows of the swapped LEFT OUTER JOIN.
query
select c.lastname, p.listid from A_fispoints p right outer join A_competitor c
  on c.competitorid = p.competitorid and p.listid = 7012
order by c.lastname
expect
Lastname	listid
Abt	7012
Berger	NULL
Meier	7012
Zeller	7012
----
query
select c.lastname, l.fisid from A_competitor c inner join A_fispoints p on c.competitorid = p.competitorid
  inner join A_listdef l on p.listid = l.fisid
where l.seasoncode = 2024
expect
Lastname	Fisid
Meier	7001
----
# FULL OUTER JOIN: unpaired rows of both sides.
query
select l.fisid, p.competitorid from A_listdef l full outer join A_fispoints p
  on l.fisid = p.listid and p.d1_rank > 4
order by 1, 2
expect
Fisid	competitorid
NULL	180322
NULL	180400
NULL	180500
7001	180322
7011	180322
7012	NULL
----
query
select * from A_listdef l right join (A_fispoints p inner join A_competitor c on p.competitorid = c.competitorid)
  on l.fisid = p.listid
expect
error 187
----
# Grouping: one row per pair, in grouping order; all NULLs form one group.
query
select nationcode, gender, count(*) from A_competitor group by nationcode, gender
expect
Nationcode	Gender	COUNT
NULL	L	1
AUT	M	2
SUI	L	1
----
query
select competitorid, count(d1_fispoints) as n, count(*) as cnt, sum(d1_fispoints) as s, max(d1_rank) as m
from A_fispoints group by competitorid having count(*) > 0 order by s desc
expect
competitorid	n	cnt	s	m
180322	3	3	47	9
180500	1	1	30	1
180400	0	1	NULL	NULL
----
# A computed column without label is named after its function, or EXPR;
# equal names get the "_1" suffix, and ORDER BY finds them.
query
select count(*), count(d1_rank), (max(d1_rank)), max(d1_rank) + 1, -min(d1_rank), upper(gender)
from A_competitor, A_fispoints where A_competitor.competitorid = A_fispoints.competitorid
group by upper(gender)
order by count desc
expect
COUNT	COUNT_1	MAX	EXPR	EXPR_1	UPPER
3	3	9	10	-3	L
2	1	1	2	-1	M
----
query
select count(*) as n, sum(d1_fispoints) as s from A_fispoints where listid = 1
expect
n	s
0	NULL
----
# COUNT(*) of a whole table is its record count; HAVING still decides, and
# a plain column of an aggregate row is read from its last row.
query
select count(*) as n, count(*) * 2 as twice from A_fispoints
expect
n	twice
5	10
----
query
select count(*) as n from A_fispoints having count(*) > 5
expect
n
----
query
select count(*) as n, max(competitorid) as m from A_fispoints
expect
n	m
5	180500
----
query
select competitorid, cast(count(d1_rank) as char(8)) as n from A_fispoints group by competitorid
expect
competitorid	n
180322	3
180400	0
180500	1
----
query
select lastname from A_competitor group by gender
expect
error 172
----
query
select gender, lastname, count(*) from A_competitor group by gender
expect
error 172
----
query
select gender from A_competitor group by gender, lastname
expect
error 172
----
# UNION removes equal rows; UNION ALL keeps them; each column takes the
# common type of its operands.
query
select gender from A_competitor union select gender from A_competitor order by 1
expect
Gender
L
M
----
query
select competitorid from A_competitor where competitorid = 180322
union all select competitorid from A_fispoints where listid = 7011
expect
Competitorid
180322
180322
----
query
select d1_rank from A_fispoints where d1_rank = 9 union select 2.5 from A_listdef where fisid = 7001
expect
d1_Rank
9
2.5
----
query
select lastname, firstname from A_competitor union select lastname from A_competitor
expect
error 57
----
# EXCEPT and INTERSECT: the first operand's rows found, or not found, in
# the second, in value order; without ALL each once; NULL equals NULL.
query
select nationcode from A_competitor except select nationcode from A_competitor where competitorid = 180600
expect
Nationcode
AUT
SUI
----
query
select gender from A_competitor except all select gender from A_competitor where nationcode = 'SUI'
expect
Gender
M
M
----
query
select nationcode from A_competitor intersect select nationcode from A_competitor where gender = 'M'
expect
Nationcode
AUT
----
query
select nationcode from A_competitor intersect all select nationcode from A_competitor where gender = 'M'
union select 'XYZ' from A_listdef where fisid = 7001
order by 1 desc
expect
Nationcode
XYZ
AUT
----
# CORRESPONDING: only the columns of the same name (labels count, case is
# ignored) take part, in the left operand's order; BY names them and their
# order. The operands may then differ in their number of columns.
query
select competitorid, lastname from A_competitor where competitorid = 180400
union corresponding select listid, competitorid from A_fispoints where d1_rank = 1
expect
Competitorid
180400
180500
----
query
select lastname, firstname, gender from A_competitor where nationcode = 'AUT'
union corresponding by (gender, LASTNAME) select gender, 'Xaver' as lastname from A_competitor where competitorid = 180322
order by 2
expect
Gender	Lastname
M	Abt
L	Xaver
M	Zeller
----
query
select competitorid, nationcode from A_competitor
except corresponding by (competitorid) select d1_rank, competitorid from A_fispoints where listid = 7012
expect
Competitorid
180600
----
query
select nationcode, gender from A_competitor intersect corresponding select 'AUT' as NATIONCODE, listname from A_listdef
expect
Nationcode
AUT
----
# No common column; a BY column missing in an operand; a BY column twice.
query
select lastname from A_competitor union corresponding select listid from A_fispoints
expect
error 57
----
query
select lastname, gender from A_competitor union corresponding by (gender) select lastname from A_competitor
expect
error 50
----
query
select lastname from A_competitor except corresponding by (lastname, Lastname) select lastname from A_competitor
expect
error 71
----
# A parenthesised operand is evaluated first: (A UNION B) EXCEPT C, where
# without parentheses the text reads A UNION (B EXCEPT C).
query
(select nationcode from A_competitor union select 'XYZ' from A_listdef)
except select nationcode from A_competitor where gender = 'M'
expect
Nationcode
NULL
SUI
XYZ
----
query
select nationcode from A_competitor union select 'XYZ' from A_listdef
except select nationcode from A_competitor where gender = 'M'
order by 1
expect
Nationcode
NULL
AUT
SUI
XYZ
----
query
select gender from A_competitor intersect (select 'L' from A_listdef union select 'X' from A_listdef)
expect
Gender
L
----
# The columns of a nested operand are those of its own set operation.
query
(select competitorid, lastname from A_competitor except corresponding select competitorid from A_fispoints)
union select 1 from A_listdef where fisid = 7001 order by competitorid
expect
Competitorid
1
180600
----
# A query that is only a parenthesised body is refused.
query
(select lastname from A_competitor)
expect
error 187
----
# Subqueries: IN, EXISTS, correlated.
query
select lastname from A_competitor where competitorid in (select competitorid from A_fispoints where d1_rank < 4)
order by lastname
expect
Lastname
Meier
Zeller
----
query
select lastname from A_competitor c
where not exists (select * from A_fispoints p where p.competitorid = c.competitorid and p.listid = 7012)
expect
Lastname
Berger
----
# TABLE name gives the whole table.
query
table A_listdef
expect
recid	Seasoncode	Listnumber	Listname	Fisid
1	2024	1	first 24	7001
2	2025	2	second 25	7012
3	2025	1	first 25	7011
----
# Memo values have no index key: they cannot order a result.
statement
create table M(a integer, note longvarchar)
----
rows M
a	note
1	first
2	second
----
query
select a, note from M order by note
expect
error 162
----
query
select note from M where a = 2
expect
note
second
----
# Integer comparisons with a constant, which a loop tests on the record's
# bytes: every width, signed values, NULL (passes no comparison), the
# constant on either side, and a comparison after another one.
statement
create table W(k integer, s smallint, b byte, g bigint, n integer not null)
----
rows W
k	s	b	g	n
1	-5	0	-9000000000	7
2	300	255	9000000000	7
3	NULL	NULL	NULL	8
4	-32768	200	0	7
----
query
select k from W where s < 0 order by k
expect
k
1
4
----
query
select k from W where b >= 200 order by k
expect
k
2
4
----
query
select k from W where g <> 0 order by k
expect
k
1
2
----
query
select k from W where 9000000000 <= g
expect
k
2
----
query
select k from W where 0 > s order by k
expect
k
1
4
----
query
select k from W where n = 7 and s > -100 order by k
expect
k
1
2
----
query
select k from W where n = 8 and s = 300
expect
k
----
query
select k from W where b <> 0 and k > 1 order by k
expect
k
2
4
----
# Text comparisons with a constant, which a loop also tests on the record's
# bytes: the collation decides (case-insensitive, accent- and
# ligature-sensitive), NULL passes no comparison, one-byte and long fields,
# the constant on either side; a text test runs ahead of an integer column
# comparison written before it, never ahead of a condition that can fail.
statement
create table X(k integer, c char(5), t char(1), v varchar(300), n integer)
----
rows X
k	c	t	v	n
1	SUI	M	Straße	1
2	sui	m	STRASSE	2
3	SÜI	W	strasse	3
4	NULL	NULL	NULL	4
5	AUT		Sui	5
6	Sui^	M	x	6
----
query
select k from X where c = 'Sui' order by k
expect
k
1
2
----
query
select k from X where 'SUI' <> c order by k
expect
k
3
5
6
----
query
select k from X where c < 'SUI' order by k
expect
k
5
----
query
select k from X where c >= 'sui' order by k
expect
k
1
2
3
6
----
query
select k from X where c = 'SUI ' order by k
expect
k
6
----
query
select k from X where t = 'm' order by k
expect
k
1
2
6
----
query
select k from X where t = '' order by k
expect
k
5
----
query
select k from X where v = 'strasse' order by k
expect
k
2
3
----
query
select k from X where n > 0 and v > 'strasse' and c = 'sui' order by k
expect
k
----
query
select k from X where n > 0 and v >= 'strasse' and c = 'sui' order by k
expect
k
2
----
query
select k from X where k = X.n and c = 'SUI' order by k
expect
k
1
2
----
query
select k from X where 1 / (k - 1) = 1 and k = 100
expect
error 178
----
# A join's result columns are nullable where the tables' columns are not:
# values of every such column type come through unchanged, texts of another
# collation included.
statement
create table Y(k integer not null, s smallint not null, f float not null, d date not null, b boolean not null,
  t char(6) not null, c char(4) collate de_DE not null, primary key (k))
----
rows Y
k	s	f	d	b	t	c
1	-3	2.5	2024-02-29	True	Mülle	Öl
2	32767	-0.125	1901-01-01	False	x	ab
----
statement
create table Z(k integer not null, note char(3))
----
rows Z
k	note
1	one
2	two
----
query
select Y.*, Z.note from Y, Z where Y.k = Z.k order by Y.k
expect
k	s	f	d	b	t	c	note
1	-3	2.5	29.02.2024	True	Mülle	Öl	one
2	32767	-0.125	01.01.1901	False	x	ab	two
----
# Names of FROM items: an item with an alias is known by its alias alone;
# a qualifier is looked up from the innermost query outward, and a table's
# own name still qualifies it where no query knows that name otherwise.
statement
create table pts(id autoinc, listid integer, cid integer, rank integer, primary key (id))
----
rows pts
listid	cid	rank
1	10	1
1	11	2
1	12	3
2	10	3
2	11	9
2	13	1
----
query
select id from pts where listid = 1 and exists (select * from pts q where q.cid = pts.cid and q.listid = 2 and q.rank <= 5)
expect
id
1
----
query
select p.id from pts p where exists (select * from pts where pts.cid = p.cid and pts.listid = 2) order by 1
expect
id
1
2
4
5
6
----
query
select pts.id from pts q where q.listid = 2 order by 1
expect
id
4
5
6
----
statement
delete from pts where listid = 1 and exists (select * from pts q where q.cid = pts.cid and q.listid = 2 and q.rank <= 5)
----
query
select listid, cid from pts order by id
expect
listid	cid
1	11
1	12
2	10
2	11
2	13
----
# UPDATE ... SET with a subquery that reads the updated row by the table's
# name; a row without a match gets NULL.
statement
create table upd_t(id integer, n integer)
----
statement
create table upd_u(id integer, v integer)
----
rows upd_t
id	n
1	0
2	0
3	0
----
rows upd_u
id	v
1	5
1	7
3	2
----
statement
update upd_t set n = (select max(v) from upd_u where upd_u.id = upd_t.id)
----
query
select id, n from upd_t order by id
expect
id	n
1	7
2	NULL
3	2
----
statement
update upd_t set n = (select v from upd_u where upd_u.id = upd_t.id order by v) where id = 1
----
query
select n from upd_t where id = 1
expect
n
5
----
# EXCHANGE, FILLSTR and NTIMES as result columns.
statement
create table T_text(b char(5))
----
rows T_text
b
abc
by
----
query
select exchange(b, 'b', 'x'), fillstr(b, '-', 5), ntimes(b, 2) from T_text order by b
expect
EXCHANGE	FILLSTR	NTIMES
axc	abc--	abcabc
xy	by---	byby
