with recursive c (n) as (select 1 union all select n + 1 from c where n < 10) select * from c;
with x as (select id from t where ts < now()) delete from t;
with x as (select id from u) update t join x on t.id = x.id set t.a = 1;
insert into t with x as (select 1) select * from x;
select * from t where a = any (select b from u) and c > all ((select d from v));
select row_number() over (partition by a order by b desc) rn, sum(x) over w from t window w as (rows between 1 preceding and current row);
select doc->'$.a', doc->>'$.b' from t where name collate utf8mb4_bin like 'x%';
select trim(leading 'x' from a), substring(a from 2 for 3), position('@' in a) from t;
truncate table t;
DELIMITER $$
create procedure p() begin select 1; end$$
DELIMITER ;
