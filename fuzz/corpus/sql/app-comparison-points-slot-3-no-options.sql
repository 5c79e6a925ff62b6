select year(c.birthdate) as dt,c.nationcode,c.gender,c.fiscode,a.competitorid,c.lastname,c.firstname,b.competitorid,c.competitorid,a.listid,b.listid,
str(a.d3_fispoints/100,2,2,'') as col1,str(b.d3_fispoints/100,2,2,'') as col2,str((b.d3_fispoints - a.d3_fispoints)/100,2,2,'') as meil, 
(b.d3_fispoints - a.d3_fispoints) as coco
from A_competitor as c,A_fispoints as a,A_fispoints as b
where c.competitorid=a.competitorid
and a.listid=7012
and b.listid=2025
and b.competitorid=a.competitorid
and (a.d3_fispoints<b.d3_fispoints)
and a.d3_fispoints<>99999
order by coco desc