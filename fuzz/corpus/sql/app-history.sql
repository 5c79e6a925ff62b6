select * from A_competitor,A_fispoints,A_listdef
where A_competitor.competitorid=A_fispoints.competitorid
and A_competitor.competitorid=180322
and A_Fispoints.listid=A_listdef.fisid
order by A_listdef.seasoncode desc,A_listdef.listnumber