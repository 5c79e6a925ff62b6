select * from A_fispoints
where competitorid=180322
and listid=7012