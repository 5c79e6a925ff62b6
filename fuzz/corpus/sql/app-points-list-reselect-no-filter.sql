select * from A_competitor,A_fispoints
where A_competitor.competitorid=A_fispoints.competitorid
and listid=7012
order by Lastname,firstname