update A_stat1
set d2_count = '12' ,maj=1
where nationcode='SUI' and gender='L'