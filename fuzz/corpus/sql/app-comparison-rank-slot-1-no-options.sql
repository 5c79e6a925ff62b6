select year(c.birthdate) as dt,c.nationcode,c.gender,c.fiscode,a.competitorid,c.lastname,c.firstname,b.competitorid,c.competitorid,a.listid,b.listid,
a.d1_Rank as col1,b.d1_Rank as col2,(b.d1_Rank - a.d1_Rank) as meil 
from A_competitor as c,A_fispoints as a,A_fispoints as b
where c.competitorid=a.competitorid
and a.listid=7012
and b.listid=2025
and b.competitorid=a.competitorid
and (a.d1_Rank<b.d1_Rank)
and b.d1_Rank<>99999
order by meil desc