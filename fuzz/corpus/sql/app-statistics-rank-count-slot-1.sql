select nationcode,gender,cast(count(d1_rank) as char(8))as aa from A_competitor,A_fispoints
where A_competitor.competitorid=A_fispoints.competitorid
and listid=7012
and d1_rank >= 1
and d1_rank <= 30
group by nationcode,gender