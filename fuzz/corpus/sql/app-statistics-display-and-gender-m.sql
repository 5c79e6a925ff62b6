select * from A_stat1
where maj=1
and gender='M'
order by nationcode,gender