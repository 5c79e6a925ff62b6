select * from A_stat1
where maj=1
order by nationcode,gender