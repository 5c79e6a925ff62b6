select * from A_listdef
where fisid=7012