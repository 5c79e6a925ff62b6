currentrecordid(t) + COUNT(*) + NOW + TODAY + CURRENT_DATE + "c:/data/t.dat".col + [a b] + $field + a-b + RANDOM(10) -- trailing comment
/* block
comment */ // line