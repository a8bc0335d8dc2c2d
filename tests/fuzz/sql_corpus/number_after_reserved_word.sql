with recursive c (n) as (select 1 union all select n + 1 from c where n <! .0) select * from c;
with x as (select row_numselect * frober() over (partiti