select nationcode,gender,cast(count(d4_fispointsstr) as char(8))as aa from A_competitor,A_fispoints
where A_competitor.competitorid=A_fispoints.competitorid
and listid=7012
and cast(d4_fispointsstr as real) >= 0
and cast(d4_fispointsstr as real) <= 20
group by nationcode,gender