-- Guest comments already in the demo messages database. The server hands its texts to the
-- database as characters, which SQLite stores in UTF-8, as here. The server creates the
-- other tables itself (CreateTables=1 in the demo settings).
CREATE TABLE DISHCOMMENT (ID INTEGER PRIMARY KEY AUTOINCREMENT, ISDEL INTEGER DEFAULT 0 NOT NULL,
  MSGDATE TIMESTAMP, WAITERID INTEGER, WAITERNAME TEXT, TABLEID TEXT, DISHID INTEGER,
  DISHNAME TEXT, MSGFROM TEXT, MARK INTEGER, MSGTEXT TEXT);
INSERT INTO DISHCOMMENT (MSGDATE, WAITERID, WAITERNAME, TABLEID, DISHID, DISHNAME, MSGFROM, MARK,
                         MSGTEXT) VALUES
  ('2012-07-30 13:05:00', 1, 'Анна', '5', 1001, 'Салат Цезарь', 'Гость', 5, 'Очень вкусно!'),
  ('2012-07-31 19:40:00', 1, 'Анна', '7', 1001, 'Салат Цезарь', 'Guest', 4, 'Fresh and crisp'),
  ('2012-07-31 20:15:00', 2, 'Иван', '3', 1005, '', 'Guest', 3, 'A bit too salty');
