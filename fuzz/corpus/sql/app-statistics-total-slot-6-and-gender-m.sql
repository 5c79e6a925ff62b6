select count(nationcode) as tt1 from A_stat1
where d6_count<>'---'
and maj=1
and gender='M'