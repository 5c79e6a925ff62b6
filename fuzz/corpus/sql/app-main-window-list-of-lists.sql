select* from A_listdef
order by seasoncode desc,listnumber desc
