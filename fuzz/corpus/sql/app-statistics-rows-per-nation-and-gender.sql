INSERT INTO [A_stat1]
(nationcode,gender)
SELECT nationcode,gender from A_competitor
group by nationcode,gender