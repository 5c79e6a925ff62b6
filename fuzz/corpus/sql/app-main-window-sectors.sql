Select * from A_sector
where fispoints>0
order by Displayorder