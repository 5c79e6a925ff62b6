select * from A_stat1
where maj=1
and gender in ('L','W')
order by nationcode,gender