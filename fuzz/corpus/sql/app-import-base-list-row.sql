select * from A_listdef
where seasoncode=2025
and listnumber=0