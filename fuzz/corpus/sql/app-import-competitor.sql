select * from A_competitor
where competitorid=180322