select * from A_competitor,A_fispoints
where A_competitor.competitorid=A_fispoints.competitorid
and listid=7012
and nationcode='SUI'
and gender in ('L','W')
and d1_rank>0
and( ( d3_fispointsstr <> ''and d3_penalty = '') or  ( d2_fispointsstr <> ''and d2_penalty = '' )or ( d4_fispointsstr <> ''and d4_penalty = ''))
and year(birthdate) >= 1985
and year(birthdate) <= 2005
order by d1_rank