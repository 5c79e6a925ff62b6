delete from A_stat1
where maj=0