select year(c.birthdate) as dt,c.nationcode,c.gender,c.fiscode,a.competitorid,c.lastname,c.firstname,b.competitorid,c.competitorid,a.listid,b.listid,
a.d4_Rank as col1,b.d4_Rank as col2,(b.d4_Rank - a.d4_Rank) as meil 
from A_competitor as c,A_fispoints as a,A_fispoints as b
where c.competitorid=a.competitorid
and a.listid=7012
and b.listid=2025
and b.competitorid=a.competitorid
and (a.d4_Rank<b.d4_Rank)
and b.d4_Rank<>99999
and a.d4_Rank<=30
and c.nationcode='SUI'
and c.gender='M'
order by meil desc