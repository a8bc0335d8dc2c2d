select case when a is not null then cast(a as char(10)) else convert(b using utf8mb4) end, now() - interval 1 day, `q``n`, @v, -~!x from t -- c
/* b */ # h
